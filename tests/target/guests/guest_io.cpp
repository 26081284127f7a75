// Test guests' output: a line buffer written with SYS_WRITE0 at each newline.
#include "tests/target/guests/guest_io.h"

#include "runtime/stdio/vio.h"

// Collects text in one static buffer and hands it to the host at a newline or when full; the
// number routines format into local buffers and go through guestPut.
static char line[256];
static uint32_t used;

static void flushLine(void) {
    line[used] = '\0';
    vioWrite0(line);
    used = 0;
}

void guestPut(const char* text) {
    for (; *text != '\0'; text++) {
        line[used++] = *text;
        // The last byte is kept for the NUL, so a longer line goes out in pieces of 255
        // characters.
        if (*text == '\n' || used == sizeof line - 1) {
            flushLine();
        }
    }
}

void guestPutHex(uint32_t value) {
    char text[11] = "0x";
    for (int i = 0; i < 8; i++) {
        text[2 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 0xF];
    }
    text[10] = '\0';
    guestPut(text);
}

void guestPutHex64(uint64_t value) {
    guestPutHex((uint32_t)(value >> 32));
    guestPutHex((uint32_t)value);
}

void guestPutDec(int32_t value) {
    char text[12];
    int pos = 11;
    text[pos] = '\0';
    // Negated as unsigned, since -2147483648 has no positive int32_t.
    uint32_t v = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
    do {
        text[--pos] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0) {
        text[--pos] = '-';
    }
    guestPut(text + pos);
}
