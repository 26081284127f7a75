// CRC-32C: the processor's instruction where it has one, a table otherwise. Both give
// the same value.
#include <array>

#include "sim/nandfs/bytes.h"

namespace nandfs {
namespace {

constexpr uint32_t kPoly = 0x82f63b78;  // 0x1edc6f41 reflected

constexpr std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) {
            c = c & 1 ? (c >> 1) ^ kPoly : c >> 1;
        }
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kTable = makeTable();

uint32_t crcTable(const uint8_t* p, size_t n, uint32_t crc) {
    while (n-- > 0) {
        crc = kTable[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    }
    return crc;
}

// What feeding a run of zero bytes does to a CRC register, as four byte tables: the
// register is linear in its start value, so a stream begun at 0 can be joined to the one
// before it by moving that one's value over the stream's length.
struct ZeroRun {
    std::array<std::array<uint32_t, 256>, 4> byte;
    constexpr uint32_t apply(uint32_t c) const {
        return byte[0][c & 0xff] ^ byte[1][(c >> 8) & 0xff] ^ byte[2][(c >> 16) & 0xff] ^
               byte[3][c >> 24];
    }
};

// The register after n zero bytes fed from start (bit by bit: at compile time only).
constexpr uint32_t feedZeros(uint32_t c, size_t n) {
    for (size_t i = 0; i < n * 8; i++) {
        c = c & 1 ? (c >> 1) ^ kPoly : c >> 1;
    }
    return c;
}

constexpr ZeroRun makeZeroRun(size_t n) {
    // the operator is linear: its value on each single bit gives all the rest
    uint32_t column[32]{};
    for (int b = 0; b < 32; b++) {
        column[b] = feedZeros(1u << b, n);
    }
    ZeroRun z{};
    for (int k = 0; k < 4; k++) {
        for (uint32_t v = 0; v < 256; v++) {
            uint32_t r = 0;
            for (int b = 0; b < 8; b++) {
                if (v & (1u << b)) {
                    r ^= column[8 * k + b];
                }
            }
            z.byte[size_t(k)][v] = r;
        }
    }
    return z;
}

constexpr size_t kStride = 128;  // bytes of each of three streams run side by side

// The same on every run, so made by the compiler: a start-up builds nothing.
constexpr ZeroRun kOnce = makeZeroRun(kStride);
constexpr ZeroRun kTwice = makeZeroRun(2 * kStride);
static_assert(kOnce.apply(0x80000001u) == feedZeros(0x80000001u, kStride));
static_assert(kTwice.apply(0x1234abcdu) == feedZeros(0x1234abcdu, 2 * kStride));
// A sector's worth, for the checksums made beside the sector codes.
constexpr size_t kSectorRun = 512;
constexpr ZeroRun kSector = makeZeroRun(kSectorRun);

#if defined(__x86_64__)

__attribute__((target("sse4.2"))) uint32_t crcHardware(const uint8_t* p, size_t n, uint32_t crc) {
    uint64_t c = crc;
    // The instruction takes three cycles to give its result but can start one each cycle,
    // so three independent streams keep it busy; each round joins them again.
    if (n >= 3 * kStride) {
        while (n >= 3 * kStride) {
            uint64_t a = c, b = 0, d = 0;
            for (size_t i = 0; i < kStride; i += 8) {
                uint64_t x, y, z;
                __builtin_memcpy(&x, p + i, 8);
                __builtin_memcpy(&y, p + kStride + i, 8);
                __builtin_memcpy(&z, p + 2 * kStride + i, 8);
                a = __builtin_ia32_crc32di(a, x);
                b = __builtin_ia32_crc32di(b, y);
                d = __builtin_ia32_crc32di(d, z);
            }
            c = kTwice.apply(uint32_t(a)) ^ kOnce.apply(uint32_t(b)) ^ uint32_t(d);
            p += 3 * kStride;
            n -= 3 * kStride;
        }
    }
    while (n >= 8) {
        uint64_t v;
        __builtin_memcpy(&v, p, 8);
        c = __builtin_ia32_crc32di(c, v);
        p += 8;
        n -= 8;
    }
    uint32_t c32 = uint32_t(c);
    while (n-- > 0) {
        c32 = __builtin_ia32_crc32qi(c32, *p++);
    }
    return c32;
}
#endif

}  // namespace

uint32_t checksumOfRuns(const uint32_t* registers, uint32_t runs, size_t len, uint32_t crc) {
    uint32_t c = ~crc;
    for (uint32_t i = 0; i < runs; i++) {
        if (len == kSectorRun) {
            c = kSector.apply(c);
        } else {
            for (size_t n = 0; n < len; n += kStride) {
                c = kOnce.apply(c);
            }
        }
        c ^= registers[i];
    }
    return ~c;
}

uint32_t checksumPortable(const uint8_t* data, size_t len, uint32_t crc) {
    return ~crcTable(data, len, ~crc);
}

uint32_t checksum(const uint8_t* data, size_t len, uint32_t crc) {
    crc = ~crc;
#if defined(__x86_64__)
    static const bool hardware = (__builtin_cpu_init(), __builtin_cpu_supports("sse4.2"));
    if (hardware) {
        return ~crcHardware(data, len, crc);
    }
#endif
    return ~crcTable(data, len, crc);
}

}  // namespace nandfs
