// Process start-up: not built yet; enters the prompt loop directly.
#include "monitor/vardo.h"
#include "monitor/fscmd.h"

int vardoCmdInit(void) {
    return 0;
}

int main(void) {
    promptLoop();
    return 0;
}
