// Calls through a null function pointer: the host must report the fault.
#include "tests/target/guests/guest_io.h"

typedef void (*Entry)(void);
static volatile Entry nothing;

int main(void) {
    guestPut("jumping to null\n");
    nothing();
    guestPut("still running\n");
    return 0;
}
