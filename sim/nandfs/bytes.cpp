// CRC-32C: the processor's instruction where it has one, a table otherwise. Both give
// the same value.
#include <array>

#include "sim/nandfs/bytes.h"

namespace nandfs {
namespace {

constexpr uint32_t kPoly = 0x82f63b78;  // reflected Castagnoli polynomial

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

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crcHardware(const uint8_t* p, size_t n, uint32_t crc) {
    uint64_t c = crc;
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
