// Console and host-file requests of the runtime, run under any semihosting host. The
// test runs it in a folder holding semihost_input.txt (60 bytes: "0123456789" six times)
// with one console line on standard input; every result is printed so that two hosts
// can be compared line by line.
#include "runtime/stdio/stdio.h"
#include "runtime/stdio/vio.h"
#include "tests/target/guests/guest_io.h"

// Exercises the runtime's console and host-file requests and prints what comes back, one result to
// a line. main writes directly first, then runs console, files and stdioRoutines in a fixed order,
// so two hosts give comparable output. Reads and writes at the request level report the bytes not
// transferred, while fread reports the items read.
extern "C" int32_t vioRequest(uint32_t op, const void* block);

static int32_t request(uint32_t op, const void* block) {
    return vioRequest(op, block);
}

static void result(const char* what, int32_t value) {
    guestPut(what);
    guestPut(" ");
    guestPutDec(value);
    guestPut("\n");
}

static void bytes(const char* what, const uint8_t* data, uint32_t n) {
    char text[130];
    uint32_t i = 0;
    for (; i < n && i < sizeof text - 1; i++) {
        // Line ends become visible marks, so the data cannot break the one-line result.
        text[i] = data[i] == '\n' ? '|' : data[i] == '\r' ? '^' : (char)data[i];
    }
    text[i] = '\0';
    guestPut(what);
    guestPut(" [");
    guestPut(text);
    guestPut("]\n");
}

static void console(void) {
    uint8_t line[128];
    for (uint32_t i = 0; i < sizeof line; i++) {
        line[i] = 0;
    }
    int32_t tt = vioOpen(":tt", 0);
    result("console open ok", tt > 0);
    int32_t left = vioRead(tt, line, sizeof line);
    result("console read left", left);
    // The count left over gives the length: an 11-byte line read into 128 bytes leaves 117.
    bytes("console line", line, sizeof line - (uint32_t)left);
    result("console close", vioClose(tt));
}

static void files(void) {
    result("open missing", vioOpen("no_such_file.txt", 1));
    int32_t f = vioOpen("semihost_input.txt", 1);
    result("open input ok", f > 0);
    result("flen", vioFlen(f));
    uint32_t block[2] = {(uint32_t)f, 0};
    result("istty file", request(SYS_ISTTY, block));
    uint8_t data[100];
    // Filled with dots to show where a read stops: the 60-byte file leaves 40 of the 100 bytes
    // untouched.
    for (uint32_t i = 0; i < sizeof data; i++) {
        data[i] = '.';
    }
    result("read 100 left", vioRead(f, data, sizeof data));
    bytes("read data", data, sizeof data);
    result("read at end left", vioRead(f, data, 10));
    // The same block now carries the seek position. From 25 in the repeated digits, the next seven
    // bytes are 5678901.
    block[1] = 25;
    result("seek 25", request(SYS_SEEK, block));
    result("read 7 left", vioRead(f, data, 7));
    bytes("after seek", data, 7);
    result("close", vioClose(f));

    int32_t w = vioOpen("semihost_output.txt", 4);
    result("open output ok", w > 0);
    static const char message[] = "written by the guest\n";
    // The length leaves out the NUL, so 21 bytes are written and the reopened file should report
    // 21.
    uint32_t wblock[3] = {(uint32_t)w, (uint32_t)message, sizeof message - 1};
    result("write left", request(SYS_WRITE, wblock));
    result("close output", vioClose(w));
    int32_t r = vioOpen("semihost_output.txt", 1);
    result("reopen flen", vioFlen(r));
    for (uint32_t i = 0; i < sizeof data; i++) {
        data[i] = 0;
    }
    result("reread left", vioRead(r, data, sizeof message - 1));
    bytes("reread", data, sizeof message - 1);
    result("close reread", vioClose(r));
}

// The same file through the runtime's host-file routines, and formatted output.
static const char* volatile nothing;

static void stdioRoutines(void) {
    // Covers the edge forms too: a null pointer for %s, read through a volatile so the compiler
    // cannot see it, and the # flag with zero.
    printf("printf %d [%s] %#08x %#x %3d %016llx\n", -42, nothing, 0x1234, 0, 7,
           0x0123456789ABCDEFull);
    FILE* missing = fopen("no_such_file.txt", "rb");
    printf("fopen missing null %d\n", missing == 0);
    FILE* f = fopen("semihost_input.txt", "rb");
    printf("fopen ok %d flen %d\n", f != 0, (int)flen(f));
    char data[101];
    for (uint32_t i = 0; i < sizeof data; i++) {
        data[i] = '.';
    }
    // fread adds no terminator, and %s below needs one; the dots after the 60 bytes read are
    // printed as well.
    data[100] = 0;
    printf("fread 100 of 60 gives %u\n", (unsigned)fread(data, 1, 100, f));
    printf("fread data %s\n", data);
    char last = 'x';
    printf("fread at end gives %u, byte %c\n", (unsigned)fread(&last, 1, 1, f), last);
    printf("fclose %d\n", fclose(f));
}

int main(void) {
    guestPut("semihosting self-test\n");
    // A long text in one request, and single characters.
    vioWrite0("a text of more than fifteen characters in one piece\n");
    static const char c[] = "Z\n";
    // SYS_WRITEC takes the address of the character, not its value.
    request(SYS_WRITEC, &c[0]);
    request(SYS_WRITEC, &c[1]);
    console();
    files();
    stdioRoutines();
    guestPut("done\n");
    return 0;
}
