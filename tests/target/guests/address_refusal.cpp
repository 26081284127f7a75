// Requests whose buffers stray outside guest memory: the kernel must refuse each one,
// and the guest goes on running.
#include "runtime/tarn.h"
#include "tests/target/guests/guest_io.h"

static IoVector outside[1] __attribute__((aligned(32)));
static uint8_t inside[64] __attribute__((aligned(32)));

static void report(const char* what, int32_t rc) {
    guestPut(what);
    guestPut(rc < 0 ? " refused\n" : " accepted\n");
}

int main(void) {
    int32_t fd = TARN_Open("/dev/fs", 0);
    guestPut(fd >= 0 ? "open ok\n" : "open failed\n");
    outside[0].base = 0x0C000000u;  // no region there
    outside[0].length = 32;
    report("vector base outside", TARN_Ioctlv(fd, 1, 1, 0, outside));
    report("vector array outside", TARN_Ioctlv(fd, 1, 1, 0, (IoVector*)0x0C000000u));
    report("vector array at null", TARN_Ioctlv(fd, 1, 1, 0, (IoVector*)0));
    // Starts inside the last page of the image but runs past the end of guest memory.
    report("buffer past the end", TARN_Ioctl(fd, 1, inside, 0x7FFFFFFFu, 0, 0));
    report("read into the tick counter", TARN_Read(fd, (void*)0x0D800010u, 4));
    TARN_Close(fd);
    guestPut("still running\n");
    return 0;
}
