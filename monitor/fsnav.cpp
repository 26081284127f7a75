// Working directory and navigation: not built yet.
#include "monitor/fscmd.h"

char cur[64] = "/";
alignas(64) uint8_t buf[16384];

int isfsCmdInit(void) {
    return 0;
}
int cd(char*, uintptr_t) {
    return 0;
}
int ls(char*, uintptr_t) {
    return 0;
}
int mkdir(char*, uintptr_t) {
    return 0;
}
int rm(char*, uintptr_t) {
    return 0;
}
