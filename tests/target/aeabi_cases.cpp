// Division, modulo and 64-bit shifts over a table of operands, printed in hexadecimal.
// Built twice: for the target guest (where the operators go through the runtime's
// helpers) and for the host (whose own arithmetic gives the reference output).
#include "tests/target/aeabi_cases.h"

// Keeps the compiler from folding an operation on table values at build time.
#define OPAQUE(x) asm volatile("" : "+r"(x))

#if defined(VARDO_TARGET)
extern "C" {
// The helpers are called by name because a compiler may expand a 64-bit shift inline, which would
// leave them untested.
uint64_t __aeabi_llsl(uint64_t v, int n);
uint64_t __aeabi_llsr(uint64_t v, int n);
int64_t __aeabi_lasr(int64_t v, int n);
}
#define SHL64(v, n) __aeabi_llsl(v, n)
#define SHR64(v, n) __aeabi_llsr(v, n)
#define ASR64(v, n) __aeabi_lasr(v, n)
#else
#define SHL64(v, n) ((v) << (n))
#define SHR64(v, n) ((v) >> (n))
// Relies on the host's right shift of a negative value copying the sign bit, which is what the
// reference needs.
#define ASR64(v, n) ((v) >> (n))
#endif

namespace {

// Read as signed, the entries from 0x80000000 up give negative operands, including -1 and the most
// negative value.
const uint32_t kWords[] = {0u,          1u,          2u,          3u,          7u,
                           10u,         100u,        0x7FFFFFFFu, 0x80000000u, 0x80000001u,
                           0xFFFFFFFFu, 0xFFFFFFFEu, 0x12345678u, 0xDEADBEEFu, 0x0000FFFFu,
                           0x00010000u, 0x55555555u, 1000000007u};

// Values on both sides of 2^32 give operands with a zero or nonzero upper word, and so different
// paths through a 32-bit division routine.
const uint64_t kLongs[] = {0ull,
                           1ull,
                           3ull,
                           10ull,
                           0xFFFFFFFFull,
                           0x100000000ull,
                           0x100000001ull,
                           0x7FFFFFFFFFFFFFFFull,
                           0x8000000000000000ull,
                           0xFFFFFFFFFFFFFFFFull,
                           0x123456789ABCDEF0ull,
                           0xFEDCBA9876543210ull,
                           0x00000000DEADBEEFull,
                           0x0000000100000000ull * 7 + 5,
                           1000000000000000003ull,
                           0x8000000000000001ull};

// At 32 a whole word moves into the other half, so its neighbours are tested too. Counts must stay
// within 0 to 63, as the host operators are undefined beyond that.
const int kShifts[] = {0, 1, 4, 31, 32, 33, 47, 63};

// The longest line takes 6 + 4 * 17 + 1 characters and a NUL, 76 bytes in all. The add functions
// do not check the size, so a longer format needs a larger buffer.
char text[128];
int length;

void add(const char* s) {
    while (*s != '\0') {
        text[length++] = *s++;
    }
}

// Writes a fixed width with leading zeros, highest digit first: 0x1F in 4 digits gives " 001f".
void addHex(uint64_t v, int digits) {
    add(" ");
    for (int i = digits - 1; i >= 0; i--) {
        text[length++] = "0123456789abcdef"[(v >> (4 * i)) & 0xF];
    }
}

void line(const char* op, uint64_t a, uint64_t b, uint64_t q, uint64_t r, int digits) {
    length = 0;
    add(op);
    addHex(a, digits);
    addHex(b, digits);
    addHex(q, digits);
    addHex(r, digits);
    add("\n");
    text[length] = '\0';
    casesPut(text);
}

// The most negative value divided by -1 gives 2^31, which does not fit; the operation is undefined
// in C++ and may trap on the host.
bool signedOverflow32(int32_t a, int32_t b) {
    return a == (int32_t)0x80000000u && b == -1;
}

bool signedOverflow64(int64_t a, int64_t b) {
    return a == (int64_t)0x8000000000000000ull && b == -1;
}

}  // namespace

void runAeabiCases(void) {
    for (uint32_t a : kWords) {
        for (uint32_t b : kWords) {
            if (b == 0) {
                continue;
            }
            // Working copies go through OPAQUE, while a and b stay as they were for printing.
            uint32_t x = a, y = b;
            OPAQUE(x);
            OPAQUE(y);
            line("udiv32", a, b, x / y, x % y, 8);
            // With no remainder wanted, the compiler can choose a quotient-only helper. Fresh
            // opaque copies keep it from reusing the result above.
            uint32_t qx = a, qy = b;
            OPAQUE(qx);
            OPAQUE(qy);
            line("uquo32", a, b, qx / qy, 0, 8);
            int32_t sx = (int32_t)a, sy = (int32_t)b;
            OPAQUE(sx);
            OPAQUE(sy);
            if (!signedOverflow32(sx, sy)) {
                line("sdiv32", a, b, (uint32_t)(sx / sy), (uint32_t)(sx % sy), 8);
                int32_t tx = (int32_t)a, ty = (int32_t)b;
                OPAQUE(tx);
                OPAQUE(ty);
                line("squo32", a, b, (uint32_t)(tx / ty), 0, 8);
            }
            // Makes a negative dividend from each entry, 7 becoming -7. Clearing the top bit first
            // keeps the negation in range: 0xFFFFFFFF gives -0x7FFFFFFF.
            int32_t nx = -(int32_t)(a & 0x7FFFFFFF), ny = (int32_t)b;
            OPAQUE(nx);
            OPAQUE(ny);
            if (!signedOverflow32(nx, ny)) {
                line("ndiv32", (uint32_t)nx, b, (uint32_t)(nx / ny), (uint32_t)(nx % ny), 8);
            }
        }
    }
    for (uint64_t a : kLongs) {
        for (uint64_t b : kLongs) {
            if (b == 0) {
                continue;
            }
            uint64_t x = a, y = b;
            OPAQUE(x);
            OPAQUE(y);
            line("udiv64", a, b, x / y, x % y, 16);
            int64_t sx = (int64_t)a, sy = (int64_t)b;
            OPAQUE(sx);
            OPAQUE(sy);
            if (!signedOverflow64(sx, sy)) {
                line("sdiv64", a, b, (uint64_t)(sx / sy), (uint64_t)(sx % sy), 16);
            }
        }
    }
    for (uint64_t a : kLongs) {
        for (int n : kShifts) {
            uint64_t v = a;
            int s = n;
            OPAQUE(v);
            OPAQUE(s);
            int64_t sv = (int64_t)v;
            // The quotient and remainder columns hold the left and the logical right shift: 1 by
            // 33 gives 0x200000000 and 0.
            line("shl64", a, (uint64_t)n, SHL64(v, s), SHR64(v, s), 16);
            // The sign fills in from the top: 0x8000000000000000 by 63 gives all ones, where the
            // logical shift gives 1.
            line("asr64", a, (uint64_t)n, (uint64_t)ASR64(sv, s), 0, 16);
        }
    }
}
