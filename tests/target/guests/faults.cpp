// One fault per entry argument (the entry hands r0 on to main unchanged).
#include <stdint.h>

#include "runtime/memmap.h"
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
        case 6:
            ((Entry)(VARDO_HEAP_BASE + 0x100))();  // heap 0 holds data, not code
            break;
        case 7:
            *(volatile uint32_t*)VARDO_TICK_COUNTER = 1;
            break;
        case 8:
            asm volatile("bkpt 0x12");
            break;
        // Instructions the core does not have (ARMv6 and later) and what user mode may
        // not do: each is an undefined instruction.
        case 9:
            asm volatile(".inst 0xe6bf0f30");  // rev r0, r0
            break;
        case 10:
            asm volatile(".inst 0xe6ef0070");  // uxtb r0, r0
            break;
        case 11:
            asm volatile(".inst 0xe19d0f9f");  // ldrex r0, [sp]
            break;
        case 12:
            asm volatile(".inst 0xee100f10" ::: "r0");  // mrc p15, 0, r0, c0, c0, 0
            break;
        case 13:
            asm volatile(".inst 0xf1010000");  // setend le
            break;
        case 14:
            asm volatile(".inst 0xe3000000" ::: "r0");  // movw r0, #0
            break;
        case 15:
            asm volatile(".inst 0xe14f0000" ::: "r0");  // mrs r0, spsr
            break;
        case 16:
            asm volatile(".inst 0xe8cd0003");  // stmia sp, {r0, r1}^
            break;
        case 17:
            // A word store that runs past the end of heap 0.
            asm volatile("str %0, [%1]" ::"r"(1), "r"(VARDO_HEAP_BASE + VARDO_HEAP_DEFAULT_SIZE - 2)
                         : "memory");
            break;
        case 18: {
            uint32_t half;
            asm volatile("ldrh %0, [%1]"
                         : "=r"(half)
                         : "r"(VARDO_HEAP_BASE + VARDO_HEAP_DEFAULT_SIZE - 1));
            break;
        }
        case 19: {
            // User mode writes only the flags: the data stay big-endian.
            static const uint8_t bytes[4] = {0x11, 0x22, 0x33, 0x44};
            asm volatile("mov r0, #0\n\tmsr cpsr_fsxc, r0" ::: "r0", "cc");
            guestPut(*(const volatile uint32_t*)bytes == 0x11223344u ? "big-endian\n"
                                                                     : "little-endian\n");
            return 0;
        }
        // The SVC numbers an engine may use to stand for instructions of its own stay the
        // guest's SVCs: unknown ones.
        case 20:
            asm volatile("svc 0xfffffe");
            break;
        case 21:
            asm volatile("svc 0xffffff");
            break;
    }
    guestPut("after the fault\n");
    return 0;
}
