// File commands: not built yet.
#include "monitor/fscmd.h"

int cp(char*, uintptr_t) {
    return 0;
}
int mv(char*, uintptr_t) {
    return 0;
}
int stat(char*, uintptr_t) {
    return 0;
}
int attr(char*, uintptr_t) {
    return 0;
}
int statfs(char*, uintptr_t) {
    return 0;
}
int format(char*, uintptr_t) {
    return 0;
}
