// Command shell: not built yet.
#include "monitor/fscmd.h"

void promptLoop(void) {
    for (;;) {
    }
}
