// Title package import: not built yet.
#include "titles/titles.h"

int titleImport(char*, uintptr_t) {
    return 0;
}
