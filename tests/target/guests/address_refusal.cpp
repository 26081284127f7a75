// Requests whose buffers stray outside guest memory: the kernel must refuse each one
// without the service seeing it, and the guest goes on running. One request with every
// buffer inside shows what the service does receive.
#include "runtime/tarn.h"
#include "tests/target/guests/guest_io.h"

static IoVector vectors[2] __attribute__((aligned(32)));
static char question[32] __attribute__((aligned(32))) = "inside";
static char reply[32] __attribute__((aligned(32)));

static void report(const char* what, int32_t rc) {
    guestPut(what);
    guestPut(rc < 0 ? " refused\n" : " accepted\n");
}

int main(void) {
    int32_t fd = TARN_Open("/dev/test", 0);
    guestPut(fd >= 0 ? "open ok\n" : "open failed\n");
    vectors[0].base = deviceAddress(question);
    vectors[0].length = 6;
    vectors[1].base = deviceAddress(reply);
    vectors[1].length = 8;
    int32_t rc = TARN_Ioctlv(fd, 7, 1, 1, vectors);
    guestPut("inside answered ");
    guestPutDec(rc);
    guestPut(" ");
    guestPut(reply);
    guestPut("\n");

    vectors[1].base = 0x0E000000u;  // no region there
    report("vector base outside", TARN_Ioctlv(fd, 7, 1, 1, vectors));
    vectors[1].base = 0x00010000u;  // the image's text: not writable
    report("output vector into text", TARN_Ioctlv(fd, 7, 1, 1, vectors));
    report("vector array outside", TARN_Ioctlv(fd, 7, 1, 0, (IoVector*)0x0E000000u));
    report("vector array at null", TARN_Ioctlv(fd, 7, 1, 0, (IoVector*)0));
    report("buffer past the end", TARN_Ioctl(fd, 7, question, 0x7FFFFFFFu, 0, 0));
    report("read into the tick counter", TARN_Read(fd, (void*)0x0D800010u, 4));
    TARN_Close(fd);
    guestPut("still running\n");
    return 0;
}
