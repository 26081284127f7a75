#include "sim/nandfs/ecc.h"

#include <cstring>

namespace nandfs {
namespace {

constexpr uint32_t kAddressBits = 13;
constexpr uint32_t kHalf = (1u << kAddressBits) - 1;  // one parity of each pair
constexpr uint32_t kUsed = (1u << (2 * kAddressBits)) - 1;

// Bits of a 64-bit word whose address (bit within the word) has bit j set, j = 0..5.
constexpr uint64_t kLaneMask[6] = {
    0xaaaaaaaaaaaaaaaaull, 0xccccccccccccccccull, 0xf0f0f0f0f0f0f0f0ull,
    0xff00ff00ff00ff00ull, 0xffff0000ffff0000ull, 0xffffffff00000000ull,
};

// Byte n of the data is bits 8n..8n+7 of the address space whatever the host's byte
// order: words are loaded little-endian.
inline uint64_t loadWord(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

inline uint32_t parity(uint64_t w) {
    return uint32_t(__builtin_parityll(w));
}

// The sums of one run of 64 words (a 512-byte sector) that the code is made of: sums[0]
// the XOR of every word, sums[1 + j] that of the words whose index has bit j set (j = 0..5).
// Four words to a vector: lanes hold index bits 0-1, the vector's number bits 2-5, folded
// by pairwise XORs as in the scalar loop below.
#if defined(__x86_64__)
typedef uint64_t Lanes __attribute__((vector_size(32)));

__attribute__((always_inline)) inline void blockSums(const uint8_t* p, uint64_t sums[7]) {
    Lanes v[16];
    for (size_t i = 0; i < 16; i++) {
        std::memcpy(&v[i], p + 32 * i, sizeof(Lanes));
    }
    Lanes pair[8], quad[4];
    Lanes odd1 = {}, odd2 = {};
    for (size_t i = 0; i < 8; i++) {
        pair[i] = v[2 * i] ^ v[2 * i + 1];
        odd1 ^= v[2 * i + 1];
    }
    for (size_t i = 0; i < 4; i++) {
        quad[i] = pair[2 * i] ^ pair[2 * i + 1];
        odd2 ^= pair[2 * i + 1];
    }
    Lanes low = quad[0] ^ quad[1], high = quad[2] ^ quad[3];
    Lanes bit4 = quad[1] ^ quad[3];
    Lanes all = low ^ high;
    sums[0] = all[0] ^ all[1] ^ all[2] ^ all[3];
    sums[1] = all[1] ^ all[3];
    sums[2] = all[2] ^ all[3];
    sums[3] = odd1[0] ^ odd1[1] ^ odd1[2] ^ odd1[3];
    sums[4] = odd2[0] ^ odd2[1] ^ odd2[2] ^ odd2[3];
    sums[5] = bit4[0] ^ bit4[1] ^ bit4[2] ^ bit4[3];
    sums[6] = high[0] ^ high[1] ^ high[2] ^ high[3];
}

#endif

// The code, from vector lanes for whole sectors (where the host has them) or from words.
// Inlined into each of the processor variants below.
template <bool kVectors>
__attribute__((always_inline)) inline uint32_t codeOf(const uint8_t* data, size_t len) {
    // all: XOR of every word; byWord[j]: XOR of the words whose index has bit j set. The
    // parities of the address bits within a word come from all, those of the word index
    // from byWord.
    uint64_t all = 0;
    uint64_t byWord[7] = {};
    size_t words = len / 8;
    auto take = [&](uint64_t w, size_t k) {
        all ^= w;
        for (uint32_t j = 0; j < 7; j++) {
            byWord[j] ^= w & (0 - uint64_t((k >> j) & 1));
        }
    };
    size_t k = 0;
#if defined(__x86_64__)
    // Whole sectors: word index bit 6 is the sector's number.
    for (; kVectors && k + 64 <= words; k += 64) {
        uint64_t sums[7];
        blockSums(data + 8 * k, sums);
        all ^= sums[0];
        for (uint32_t j = 0; j < 6; j++) {
            byWord[j] ^= sums[1 + j];
        }
        byWord[6] ^= sums[0] & (0 - uint64_t((k >> 6) & 1));
    }
#endif
    // Sixteen words at a time: their index bits 0-3 are the same in every group, so they
    // fold into fixed accumulators by pairwise XORs, and only bits 4-6 depend on the
    // group.
    for (; k + 16 <= words; k += 16) {
        uint64_t w[16];
        for (size_t i = 0; i < 16; i++) {
            w[i] = loadWord(data + 8 * (k + i));
        }
        uint64_t pair[8], quad[4];
        uint64_t odd1 = 0, odd2 = 0;
        for (size_t i = 0; i < 8; i++) {
            pair[i] = w[2 * i] ^ w[2 * i + 1];
            odd1 ^= w[2 * i + 1];
        }
        for (size_t i = 0; i < 4; i++) {
            quad[i] = pair[2 * i] ^ pair[2 * i + 1];
            odd2 ^= pair[2 * i + 1];
        }
        uint64_t low = quad[0] ^ quad[1], high = quad[2] ^ quad[3];
        uint64_t group = low ^ high;
        all ^= group;
        byWord[0] ^= odd1;
        byWord[1] ^= odd2;
        byWord[2] ^= quad[1] ^ quad[3];
        byWord[3] ^= high;
        for (uint32_t j = 4; j < 7; j++) {
            byWord[j] ^= group & (0 - uint64_t((k >> j) & 1));
        }
    }
    for (; k < words; k++) {
        take(loadWord(data + 8 * k), k);
    }
    if (len % 8 != 0) {
        uint8_t last[8] = {};
        std::memcpy(last, data + 8 * words, len % 8);
        take(loadWord(last), words);
    }
    uint32_t set = 0;
    for (uint32_t j = 0; j < 6; j++) {
        set |= parity(all & kLaneMask[j]) << j;
    }
    for (uint32_t j = 0; j < 7; j++) {
        set |= parity(byWord[j]) << (6 + j);
    }
    uint32_t total = parity(all);
    uint32_t clear = (total ? kHalf : 0) ^ set;  // the rest of the bits, per address bit
    return set | clear << kAddressBits | ~kUsed;
}

#if defined(__x86_64__)
// With the wide vectors and the bit-count instruction (the parities).
__attribute__((target("avx2,popcnt"))) uint32_t codeWide(const uint8_t* data, size_t len) {
    return codeOf<true>(data, len);
}
#endif

}  // namespace

uint32_t eccCode(const uint8_t* data, size_t len) {
#if defined(__x86_64__)
    static const bool wide =
        (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"));
    if (wide) {
        return codeWide(data, len);
    }
#endif
    return codeOf<true>(data, len);
}

uint32_t eccCodePortable(const uint8_t* data, size_t len) {
    return codeOf<false>(data, len);
}

EccResult eccCorrect(uint8_t* data, size_t len, uint32_t& code) {
    uint32_t syndrome = (eccCode(data, len) ^ code) & kUsed;
    if (syndrome == 0) {
        return EccResult::kClean;
    }
    if ((syndrome & (syndrome - 1)) == 0) {
        code ^= syndrome;  // a code bit flipped; the data is intact
        return EccResult::kCorrected;
    }
    uint32_t set = syndrome & kHalf;
    uint32_t clear = syndrome >> kAddressBits;
    if ((set ^ clear) != kHalf || set >= len * 8) {
        return EccResult::kUncorrectable;
    }
    data[set / 8] ^= uint8_t(1u << (set % 8));
    return EccResult::kCorrected;
}

}  // namespace nandfs
