// The carry-less folds behind the sector codes, for the processors that have the
// instruction (sector_fold.cpp); SectorCode keeps the tables they read and takes byte
// tables elsewhere. A run's words are big-endian: byte 0 is the most significant.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sim/nandfs/sector_code.h"

namespace nandfs {

inline void storeBig64(uint8_t* p, uint64_t w) {
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    std::memcpy(p, &w, 8);
}

inline uint64_t loadBig64(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

#if defined(__x86_64__)
namespace sectorfold {

bool hasClmul();      // the carry-less multiply, two words to a vector
bool hasWideClmul();  // and four, with the checksum instruction beside it

// The sum (below x^(r + 64)) of the words of a run of words words followed by after more,
// each times x^(64 d + r) mod g (d: the words after it). folds[d] holds that constant,
// pairs and quads the same two and four to a vector (SectorCode's tables).
void foldRun(uint32_t limbs, bool wide, const uint8_t* data, size_t words, size_t after,
             const Poly256* folds, const uint64_t* pairs, const uint64_t* quads, uint64_t sum[5]);
// Such a sum modulo g, with low = x^r mod g and muLow = x^(r + 64) / g - x^64.
Poly256 reduce(const uint64_t sum[5], uint32_t r, uint32_t limbs, uint64_t muLow,
               const Poly256& low);
// Four runs of words words, stride bytes apart, after[i] words following run i: their
// remainders, and with a checksum fold each run's CRC-32C register fed from 0. Its
// constants: SectorCode's fourTable_ (quads, or for two limbs the pairs' chunks).
FoldFour foldFour(uint32_t limbs, bool crc);

}  // namespace sectorfold
#endif

}  // namespace nandfs
