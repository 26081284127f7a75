// Little-endian load and store helpers and the checksum of the on-flash format.
#pragma once
#include <cstddef>
#include <cstdint>

namespace nandfs {

inline uint16_t load16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t load64(const uint8_t* p) {
    return uint64_t(load32(p)) | uint64_t(load32(p + 4)) << 32;
}
inline void store16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        p[i] = uint8_t(v >> (8 * i));
    }
}
inline void store64(uint8_t* p, uint64_t v) {
    store32(p, uint32_t(v));
    store32(p + 4, uint32_t(v >> 32));
}

// CRC-32C (polynomial 0x1edc6f41), continuing from crc (0 to start); bytes.cpp.
uint32_t checksum(const uint8_t* data, size_t len, uint32_t crc = 0);
// The checksum of runs laid one after the other, each len bytes (a multiple of 128),
// continuing from crc, from each run's own CRC-32C register: the register (not inverted
// before or after) fed the run's bytes from zero. What a caller that reads the runs side
// by side for other work (the sector codes) makes on the way.
uint32_t checksumOfRuns(const uint32_t* registers, uint32_t runs, size_t len, uint32_t crc = 0);
// The same by table only, whatever the processor offers.
uint32_t checksumPortable(const uint8_t* data, size_t len, uint32_t crc = 0);

}  // namespace nandfs
