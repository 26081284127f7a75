// Title index, list, view and delete: not built yet.
#include "titles/titles.h"

alignas(32) uint64_t titleIds[256];
uint32_t titleIdCount;

int titleListAll(char*, uintptr_t) {
    return 0;
}
int titleView(char*, uintptr_t) {
    return 0;
}
int titleDelete(char*, uintptr_t) {
    return 0;
}
