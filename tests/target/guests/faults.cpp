// One fault per entry argument (the entry hands r0 on to main unchanged).
#include <stdint.h>

#include "tests/target/guests/guest_io.h"

typedef void (*Entry)(void);
static Entry volatile nothing;

int main(int which) {
    guestPut("before the fault\n");
    switch (which) {
        case 0:
            nothing();
            break;
        case 1:
            asm volatile("svc 0x42");
            break;
        case 2:
            asm volatile(".inst 0xe7f000f0");  // permanently undefined
            break;
        case 3:
            *(volatile uint32_t*)0x0E000000u = 1;
            break;
        case 4:
            *(volatile uint32_t*)0x00010000u = 1;  // the image's code
            break;
        case 5:
            (void)*(volatile uint32_t*)0xFFFFFFF0u;
            break;
    }
    guestPut("after the fault\n");
    return 0;
}
