// The memory and string routines the monitor carries itself. They also serve the calls
// the compiler emits for copies and clears, so none of them may be turned back into a
// call to itself: GCC would otherwise recognise the loops below as memcpy/memset.
#include "runtime/string/string.h"

#include <stdint.h>

#if defined(__GNUC__) && !defined(__clang__)
#define PLAIN_LOOPS __attribute__((optimize("no-tree-loop-distribute-patterns")))
#else
#define PLAIN_LOOPS
#endif

namespace {

// A word that may stand for bytes of any type. Words move only when both ends are
// word-aligned: the target's older core does not do unaligned word accesses, and on the
// target every store is costly, so a word store does the work of four byte stores.
typedef uint32_t __attribute__((may_alias)) Word;

bool alignedAlike(const void* a, const void* b) {
    return (((uintptr_t)a ^ (uintptr_t)b) & 3) == 0;
}

PLAIN_LOOPS inline __attribute__((always_inline)) void copyForward(unsigned char* d,
                                                                   const unsigned char* s,
                                                                   size_t n) {
    if (alignedAlike(d, s)) {
        for (; n > 0 && ((uintptr_t)d & 3) != 0; n--) {
            *d++ = *s++;
        }
        for (; n >= 4; n -= 4, d += 4, s += 4) {
            *(Word*)d = *(const Word*)s;
        }
    }
    for (; n > 0; n--) {
        *d++ = *s++;
    }
}

// Fills n bytes with value.
PLAIN_LOOPS inline __attribute__((always_inline)) void fill(unsigned char* d, unsigned char value,
                                                            size_t n) {
    for (; n > 0 && ((uintptr_t)d & 3) != 0; n--) {
        *d++ = value;
    }
    Word word = value * 0x01010101u;
    for (; n >= 4; n -= 4, d += 4) {
        *(Word*)d = word;
    }
    for (; n > 0; n--) {
        *d++ = value;
    }
}

}  // namespace

extern "C" {

PLAIN_LOOPS void* memcpy(void* dst, const void* src, size_t n) {
    copyForward((unsigned char*)dst, (const unsigned char*)src, n);
    return dst;
}

PLAIN_LOOPS void* memmove(void* dst, const void* src, size_t n) {
    unsigned char* d = (unsigned char*)dst;
    const unsigned char* s = (const unsigned char*)src;
    // overlapping with the source ahead of us? copy from the end
    if ((uintptr_t)d > (uintptr_t)s && (uintptr_t)d < (uintptr_t)s + n) {
        d += n;
        s += n;
        if (alignedAlike(d, s)) {
            for (; n > 0 && ((uintptr_t)d & 3) != 0; n--) {
                *--d = *--s;
            }
            for (; n >= 4; n -= 4) {
                d -= 4;
                s -= 4;
                *(Word*)d = *(const Word*)s;
            }
        }
        for (; n > 0; n--) {
            *--d = *--s;
        }
    } else {
        // a word is read whole before it is written, so a forward overlap is safe too
        copyForward(d, s, n);
    }
    return dst;
}

PLAIN_LOOPS void* memset(void* dst, int value, size_t n) {
    fill((unsigned char*)dst, (unsigned char)value, n);
    return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
    const unsigned char* x = (const unsigned char*)a;
    const unsigned char* y = (const unsigned char*)b;
    for (size_t i = 0; i < n; i++) {
        if (x[i] != y[i]) {
            return x[i] < y[i] ? -1 : 1;
        }
    }
    return 0;
}

size_t strlen(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') {
        n++;
    }
    return n;
}

size_t strnlen(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n] != '\0') {
        n++;
    }
    return n;
}

PLAIN_LOOPS char* strncpy(char* dst, const char* src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i] != '\0'; i++) {
        dst[i] = src[i];
    }
    // the rest of the field is filled with NULs, as the standard routine does
    fill((unsigned char*)dst + i, 0, n - i);
    return dst;
}

int strncmp(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        unsigned char x = (unsigned char)a[i];
        unsigned char y = (unsigned char)b[i];
        if (x != y) {
            return x < y ? -1 : 1;
        }
        if (x == '\0') {
            break;
        }
    }
    return 0;
}

int strcmp(const char* a, const char* b) {
    for (size_t i = 0;; i++) {
        unsigned char x = (unsigned char)a[i];
        unsigned char y = (unsigned char)b[i];
        if (x != y) {
            return x < y ? -1 : 1;
        }
        if (x == '\0') {
            return 0;
        }
    }
}

char* strrchr(const char* s, int c) {
    const char* last = nullptr;
    for (;; s++) {
        if (*s == (char)c) {
            last = s;
        }
        if (*s == '\0') {
            return (char*)last;
        }
    }
}
}
