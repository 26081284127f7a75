// Kernel traps with every argument a distinct value: the host records what arrives.
#include "runtime/tarn.h"
#include "tests/target/guests/guest_io.h"

int main(void) {
    int32_t a = TARN_Ioctl((int32_t)0x11111111, 0x22222222u, (void*)0x33333333, 0x44444444u,
                           (void*)0x55555555, 0x66666666u);
    int32_t b = TARN_Ioctlv((int32_t)0x0A0A0A0A, 0x0B0B0B0Bu, 0x0C0C0C0Cu, 0x0D0D0D0Du,
                            (IoVector*)0x0E0E0E0E);
    int32_t c = TARN_GetProcessId();
    guestPut("ioctl ");
    guestPutHex((uint32_t)a);
    guestPut("\nioctlv ");
    guestPutHex((uint32_t)b);
    guestPut("\npid ");
    guestPutHex((uint32_t)c);
    guestPut("\n");
    return 0;
}
