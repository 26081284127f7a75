// Number parsing: the one reading of numbers typed at the console.
#include "monitor/apputils.h"

static int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

uint32_t atou32(const char* text) {
    uint32_t value = 0;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        for (const char* p = text + 2; hexDigit(*p) >= 0; p++) {
            value = value * 16 + (uint32_t)hexDigit(*p);
        }
        return value;
    }
    // no sign, no leading spaces, no octal: anything else is 0
    for (const char* p = text; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (uint32_t)(*p - '0');
    }
    return value;
}

uint32_t asciiToInt(const char* text) {
    return atou32(text);
}
