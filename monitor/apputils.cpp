// Number parsing: not built yet.
#include "monitor/apputils.h"

uint32_t atou32(const char*) {
    return 0;
}
uint32_t asciiToInt(const char* text) {
    return atou32(text);
}
