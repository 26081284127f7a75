// Recurses without end on the monitor's own entry and stack: the page below the stack
// must stop it with a fault.
#include "tests/target/guests/guest_io.h"

static int deeper(volatile int* n) {
    volatile int frame[16];
    if (*n < 0) {
        return 0;  // never: the count only grows
    }
    frame[0] = *n + 1;
    return deeper(&frame[0]) + frame[0];
}

int main(void) {
    guestPut("recursing\n");
    volatile int start = 0;
    return deeper(&start);
}
