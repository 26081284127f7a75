// Runs until stopped from outside: a loop with no requests in it, for the debugger's
// interrupt. It says so first, then counts in a global the debugger can read.
#include <stdint.h>

#include "tests/target/guests/guest_io.h"

volatile uint32_t spinCount;

int main(void) {
    guestPut("spinning\n");
    for (;;) {
        spinCount = spinCount + 1;
    }
}
