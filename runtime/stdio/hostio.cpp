// Console line input and host files, one debug-host request each.
#include <stddef.h>
#include <stdint.h>

#include "runtime/stdio/stdio.h"
#include "runtime/stdio/vio.h"
#include "runtime/string/string.h"

#define CONSOLE_LINE_MAX 128

static int32_t handleOf(FILE* file) {
    return (int32_t)(intptr_t)file;
}

extern "C" {

// Reads one console line (one read of at most 128 bytes) into buf without its newline,
// NUL-terminated; buf must hold 129 bytes. Returns buf; an unreadable console gives "".
char* gets(char* buf) {
    char in[CONSOLE_LINE_MAX];
    uint32_t got = 0;
    int32_t console = vioOpen(":tt", 0);
    if (console != -1) {
        int32_t left = vioRead(console, in, CONSOLE_LINE_MAX);
        // a console that cannot be read delivers an empty line
        if (left >= 0 && left <= CONSOLE_LINE_MAX) {
            got = CONSOLE_LINE_MAX - (uint32_t)left;
        }
        vioClose(console);
    }
    // the carriage return of a CR LF line stays part of the line
    uint32_t n = 0;
    while (n < got && in[n] != '\n' && in[n] != '\0') {
        buf[n] = in[n];
        n++;
    }
    buf[n] = '\0';
    return buf;
}

// Opens a host file; the mode text becomes the semihosting open mode number (w 4, a 8,
// else 0; then b +1 or + +2; a third b +1). Returns the handle, or null on failure.
FILE* fopen(const char* path, const char* mode) {
    uint32_t number = 0;
    if (mode[0] == 'w') {
        number = 4;
    } else if (mode[0] == 'a') {
        number = 8;
    }
    if (mode[0] != '\0') {
        if (mode[1] == 'b') {
            number += 1;
        } else if (mode[1] == '+') {
            number += 2;
        }
        if (mode[1] != '\0' && mode[2] == 'b') {
            number += 1;
        }
    }
    int32_t handle = vioOpen(path, number);
    if (handle == -1 || handle == 0) {
        return nullptr;
    }
    return (FILE*)(intptr_t)handle;
}

// Reads size * count bytes in one request. Returns count when all arrived, else 0;
// bytes that arrived stay in buf, the others are left untouched.
size_t fread(void* buf, size_t size, size_t count, FILE* file) {
    if (file == nullptr) {
        return 0;
    }
    // one request carries a 32-bit length; more than that cannot be asked for
    if (size != 0 && count > 0xFFFFFFFFu / size) {
        return 0;
    }
    int32_t left = vioRead(handleOf(file), buf, (uint32_t)(size * count));
    return left == 0 ? count : 0;
}

// Length of an open host file in bytes, or -1.
int32_t flen(FILE* file) {
    if (file == nullptr) {
        return -1;
    }
    return vioFlen(handleOf(file));
}

// Closes a host file: 0, or -1 on failure.
int fclose(FILE* file) {
    if (file == nullptr) {
        return -1;
    }
    return vioClose(handleOf(file));
}
}
