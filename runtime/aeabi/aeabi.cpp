// Integer division, modulo and 64-bit shift helpers that the compiler calls on ARMv5TE,
// which has no divide instruction. The cross toolchain ships no big-endian libgcc, so
// the runtime carries its own. A division by zero gives quotient 0 and remainder n.
#include <stdint.h>

extern "C" {
uint32_t __vardo_udivmod32(uint32_t n, uint32_t d, uint32_t* rem);
uint64_t __vardo_udivmod64(uint64_t n, uint64_t d, uint64_t* rem);
int64_t __vardo_sdivmod64(int64_t n, int64_t d, int64_t* rem);
uint32_t __aeabi_uidiv(uint32_t n, uint32_t d);
int32_t __aeabi_idiv(int32_t n, int32_t d);
uint64_t __aeabi_uidivmod(uint32_t n, uint32_t d);
uint64_t __aeabi_idivmod(int32_t n, int32_t d);
uint64_t __aeabi_llsl(uint64_t v, int n);
uint64_t __aeabi_llsr(uint64_t v, int n);
int64_t __aeabi_lasr(int64_t v, int n);
}

// Two 32-bit results returned in r0 and r1: a 64-bit value travels in r0:r1 with the
// lower-addressed word in r0, which is the high half on a big-endian core.
static inline uint64_t registerPair(uint32_t r0, uint32_t r1) {
#if defined(__ARMEB__)
    return (uint64_t)r0 << 32 | r1;
#else
    return (uint64_t)r1 << 32 | r0;
#endif
}

static inline int leadingZeros64(uint64_t v) {
    uint32_t hi = (uint32_t)(v >> 32);
    return hi != 0 ? __builtin_clz(hi) : 32 + __builtin_clz((uint32_t)v);
}

static inline uint32_t negate32(uint32_t v, bool negative) {
    return negative ? 0u - v : v;
}

// Shift-and-subtract from the divisor aligned under the dividend's top bit.
uint32_t __vardo_udivmod32(uint32_t n, uint32_t d, uint32_t* rem) {
    if (d == 0 || d > n) {
        *rem = n;
        return 0;
    }
    int shift = __builtin_clz(d) - __builtin_clz(n);
    uint32_t dd = d << shift;
    uint32_t q = 0;
    for (;;) {
        if (n >= dd) {
            n -= dd;
            q |= 1u << shift;
        }
        if (shift == 0) {
            break;
        }
        dd >>= 1;
        shift--;
    }
    *rem = n;
    return q;
}

uint64_t __vardo_udivmod64(uint64_t n, uint64_t d, uint64_t* rem) {
    if ((n >> 32) == 0 && (d >> 32) == 0) {
        uint32_t r;
        uint32_t q = __vardo_udivmod32((uint32_t)n, (uint32_t)d, &r);
        *rem = r;
        return q;
    }
    if (d == 0 || d > n) {
        *rem = n;
        return 0;
    }
    // Only constant shifts here: a variable 64-bit shift would call back into the helpers.
    int shift = leadingZeros64(d) - leadingZeros64(n);
    uint64_t dd = d;
    for (int i = 0; i < shift; i++) {
        dd <<= 1;
    }
    uint64_t q = 0;
    for (int i = 0; i <= shift; i++) {
        q <<= 1;
        if (n >= dd) {
            n -= dd;
            q |= 1;
        }
        dd >>= 1;
    }
    *rem = n;
    return q;
}

int64_t __vardo_sdivmod64(int64_t n, int64_t d, int64_t* rem) {
    uint64_t un = n < 0 ? 0u - (uint64_t)n : (uint64_t)n;
    uint64_t ud = d < 0 ? 0u - (uint64_t)d : (uint64_t)d;
    uint64_t r;
    uint64_t q = __vardo_udivmod64(un, ud, &r);
    *rem = (int64_t)(n < 0 ? 0u - r : r);
    return (int64_t)((n < 0) != (d < 0) ? 0u - q : q);
}

uint32_t __aeabi_uidiv(uint32_t n, uint32_t d) {
    uint32_t r;
    return __vardo_udivmod32(n, d, &r);
}

int32_t __aeabi_idiv(int32_t n, int32_t d) {
    uint32_t r;
    uint32_t q = __vardo_udivmod32(negate32((uint32_t)n, n < 0), negate32((uint32_t)d, d < 0), &r);
    return (int32_t)negate32(q, (n < 0) != (d < 0));
}

uint64_t __aeabi_uidivmod(uint32_t n, uint32_t d) {
    uint32_t r;
    uint32_t q = __vardo_udivmod32(n, d, &r);
    return registerPair(q, r);
}

uint64_t __aeabi_idivmod(int32_t n, int32_t d) {
    uint32_t r;
    uint32_t q = __vardo_udivmod32(negate32((uint32_t)n, n < 0), negate32((uint32_t)d, d < 0), &r);
    return registerPair(negate32(q, (n < 0) != (d < 0)), negate32(r, n < 0));
}

uint64_t __aeabi_llsl(uint64_t v, int n) {
    uint32_t hi = (uint32_t)(v >> 32);
    uint32_t lo = (uint32_t)v;
    if (n >= 32) {
        hi = lo << (n - 32);
        lo = 0;
    } else if (n > 0) {
        hi = hi << n | lo >> (32 - n);
        lo <<= n;
    }
    return (uint64_t)hi << 32 | lo;
}

uint64_t __aeabi_llsr(uint64_t v, int n) {
    uint32_t hi = (uint32_t)(v >> 32);
    uint32_t lo = (uint32_t)v;
    if (n >= 32) {
        lo = hi >> (n - 32);
        hi = 0;
    } else if (n > 0) {
        lo = lo >> n | hi << (32 - n);
        hi >>= n;
    }
    return (uint64_t)hi << 32 | lo;
}

int64_t __aeabi_lasr(int64_t v, int n) {
    int32_t hi = (int32_t)((uint64_t)v >> 32);
    uint32_t lo = (uint32_t)v;
    if (n >= 32) {
        lo = (uint32_t)(hi >> (n - 32));
        hi >>= 31;
    } else if (n > 0) {
        lo = lo >> n | (uint32_t)hi << (32 - n);
        hi >>= n;
    }
    return (int64_t)((uint64_t)(uint32_t)hi << 32 | lo);
}
