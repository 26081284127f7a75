// Reads the hardware tick counter twice and prints both values.
#include "runtime/hw.h"
#include "tests/target/guests/guest_io.h"

int main(void) {
    uint32_t first = readTickCounter();
    uint32_t second = readTickCounter();
    guestPut("ticks ");
    guestPutHex(first);
    guestPut(" ");
    guestPutHex(second);
    guestPut("\n");
    return 0;
}
