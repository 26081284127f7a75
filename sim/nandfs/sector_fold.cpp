// The carry-less folds behind the sector codes (sector_code.h): each 64-bit word of a run
// times the constant of its place, the products summed, the sum reduced by a precomputed
// quotient. The processor overlaps the independent products; where it multiplies two pairs
// at once, four words go to an instruction, and the four sectors of a page side by side.
#include "sim/nandfs/sector_fold.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstring>

namespace nandfs::sectorfold {
namespace {

// The run as a sum of 64-bit words, each times x^(64 d + r) mod g (d the words after it):
// independent carry-less products, so the processor overlaps them all; the sum is then
// at most 64 bits above r, for reduce.
// Two words to a vector: pairs[(d - 1) * 4 + l] holds limb l of the constants of the
// words d (low lane) and d - 1 (high lane) before the end; the words are byte-swapped in
// their lanes and each lane multiplied by its own constant.
template <uint32_t kLimbs>
__attribute__((target("pclmul,ssse3,sse4.1"))) void foldWords(const uint8_t* data, size_t words,
                                                              size_t after, const Poly256* fold,
                                                              const uint64_t* pairs,
                                                              uint64_t out[5]) {
    __m128i acc[kLimbs];
    for (uint32_t l = 0; l < kLimbs; l++) {
        acc[l] = _mm_setzero_si128();
    }
    const __m128i swap = _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    size_t j = 0;
    for (; j + 2 <= words; j += 2) {
        __m128i w;
        std::memcpy(&w, data + 8 * j, sizeof w);
        w = _mm_shuffle_epi8(w, swap);
        const uint64_t* k = pairs + (words - 2 - j + after) * 8;
        for (uint32_t l = 0; l < kLimbs; l++) {
            __m128i c;
            std::memcpy(&c, k + 2 * l, sizeof c);
            acc[l] = _mm_xor_si128(acc[l], _mm_clmulepi64_si128(w, c, 0x00));
            acc[l] = _mm_xor_si128(acc[l], _mm_clmulepi64_si128(w, c, 0x11));
        }
    }
    for (; j < words; j++) {
        const __m128i w = _mm_cvtsi64_si128(int64_t(loadBig64(data + 8 * j)));
        const Poly256& k = fold[words - 1 - j + after];
        for (uint32_t l = 0; l < kLimbs; l++) {
            const __m128i c = _mm_cvtsi64_si128(int64_t(k[l]));
            acc[l] = _mm_xor_si128(acc[l], _mm_clmulepi64_si128(w, c, 0x00));
        }
    }
    for (uint32_t l = 0; l < 5; l++) {
        out[l] = 0;
    }
    for (uint32_t l = 0; l < kLimbs; l++) {
        out[l] ^= uint64_t(_mm_cvtsi128_si64(acc[l]));
        out[l + 1] ^= uint64_t(_mm_extract_epi64(acc[l], 1));
    }
}

// Four words to a vector where the processor multiplies two pairs at once: quads[(d - 3) *
// 16 + 4 l ..] holds limb l of the constants of the words d, d - 1, d - 2, d - 3 before
// the end.
template <uint32_t kLimbs>
__attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1"))) void foldWordsWide(
    const uint8_t* data, size_t words, size_t after, const Poly256* fold, const uint64_t* quads,
    uint64_t out[5]) {
    __m256i acc[kLimbs];
    for (uint32_t l = 0; l < kLimbs; l++) {
        acc[l] = _mm256_setzero_si256();
    }
    const __m256i swap = _mm256_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                         10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    size_t j = 0;
    for (; j + 4 <= words; j += 4) {
        __m256i w;
        std::memcpy(&w, data + 8 * j, sizeof w);
        w = _mm256_shuffle_epi8(w, swap);
        const uint64_t* k = quads + (words - 4 - j + after) * 16;
        for (uint32_t l = 0; l < kLimbs; l++) {
            __m256i c;
            std::memcpy(&c, k + 4 * l, sizeof c);
            acc[l] = _mm256_xor_si256(acc[l], _mm256_clmulepi64_epi128(w, c, 0x00));
            acc[l] = _mm256_xor_si256(acc[l], _mm256_clmulepi64_epi128(w, c, 0x11));
        }
    }
    for (uint32_t l = 0; l < 5; l++) {
        out[l] = 0;
    }
    for (uint32_t l = 0; l < kLimbs; l++) {
        const __m128i both =
            _mm_xor_si128(_mm256_castsi256_si128(acc[l]), _mm256_extracti128_si256(acc[l], 1));
        out[l] ^= uint64_t(_mm_cvtsi128_si64(both));
        out[l + 1] ^= uint64_t(_mm_extract_epi64(both, 1));
    }
    for (; j < words; j++) {
        const uint64_t w = loadBig64(data + 8 * j);
        const Poly256& k = fold[words - 1 - j + after];
        for (uint32_t l = 0; l < kLimbs; l++) {
            const __m128i p = _mm_clmulepi64_si128(_mm_cvtsi64_si128(int64_t(w)),
                                                   _mm_cvtsi64_si128(int64_t(k[l])), 0x00);
            out[l] ^= uint64_t(_mm_cvtsi128_si64(p));
            out[l + 1] ^= uint64_t(_mm_extract_epi64(p, 1));
        }
    }
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i product(uint64_t a, uint64_t b) {
    return _mm_clmulepi64_si128(_mm_cvtsi64_si128(int64_t(a)), _mm_cvtsi64_si128(int64_t(b)), 0x00);
}

// The sum a fold leaves (below x^(r + 64)) modulo g, by a precomputed quotient: with mu
// = x^(r + 64) / g, the quotient of the part above x^r is (high mu) / x^64, and the remainder is
// the low r bits of the sum and of that quotient times g. Three products where byte
// tables took eight lookups of the whole width.
__attribute__((target("pclmul,sse4.1"), always_inline)) inline Poly256 reduceInline(
    const uint64_t sum[5], uint32_t r, uint32_t limbs, uint64_t muLow, const Poly256& low) {
    const uint32_t word = r / 64, shift = r % 64;
    uint64_t high = sum[word] >> shift;
    if (shift != 0) {
        high |= sum[word + 1] << (64 - shift);
    }
    // mu = x^64 + muLow
    const uint64_t q = high ^ uint64_t(_mm_extract_epi64(product(high, muLow), 1));
    uint64_t s[5] = {sum[0], sum[1], sum[2], sum[3], 0};
    for (uint32_t l = 0; l < limbs; l++) {
        const __m128i p = product(q, low[l]);
        s[l] ^= uint64_t(_mm_cvtsi128_si64(p));
        s[l + 1] ^= uint64_t(_mm_extract_epi64(p, 1));
    }
    Poly256 out{s[0], s[1], s[2], s[3]};
    for (uint32_t w = word + (shift != 0); w < 4; w++) {
        out[w] = 0;
    }
    if (shift != 0) {
        out[word] &= (uint64_t(1) << shift) - 1;
    }
    return out;
}

// Four runs of as many words side by side (the sectors of a page), so that their
// products and the reductions after them overlap: after[i] words follow run i.
// With crc: each run's CRC-32C register fed its bytes from 0 as well, in the same pass
// (the instruction runs beside the products, on other units).
template <uint32_t kLimbs, bool kCrc>
__attribute__((target("vpclmulqdq,avx2,pclmul,sse4.2"))) void foldFourWide(
    const uint8_t* data, size_t stride, size_t words, const size_t after[4], const uint64_t* quads,
    uint32_t r, uint64_t muLow, const Poly256* folds, Poly256 rem[4], uint32_t* crc) {
    uint64_t streams[4] = {0, 0, 0, 0};
    __m256i acc[4][kLimbs];
    for (uint32_t i = 0; i < 4; i++) {
        for (uint32_t l = 0; l < kLimbs; l++) {
            acc[i][l] = _mm256_setzero_si256();
        }
    }
    const __m256i swap = _mm256_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                         10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    // Unrolled whole, so that the accumulators stay in registers.
    for (size_t j = 0; j < words; j += 4) {
#pragma GCC unroll 4
        for (uint32_t i = 0; i < 4; i++) {
            __m256i w;
            std::memcpy(&w, data + i * stride + 8 * j, sizeof w);
            w = _mm256_shuffle_epi8(w, swap);
            if (kCrc) {
                const uint8_t* p = data + i * stride + 8 * j;
                for (size_t q = 0; q < 4; q++) {
                    uint64_t v;
                    std::memcpy(&v, p + 8 * q, 8);
                    streams[i] = _mm_crc32_u64(streams[i], v);
                }
            }
            const uint64_t* k = quads + (words - 4 - j + after[i]) * 16;
#pragma GCC unroll 4
            for (uint32_t l = 0; l < kLimbs; l++) {
                __m256i c;
                std::memcpy(&c, k + 4 * l, sizeof c);
                acc[i][l] = _mm256_xor_si256(acc[i][l], _mm256_clmulepi64_epi128(w, c, 0x00));
                acc[i][l] = _mm256_xor_si256(acc[i][l], _mm256_clmulepi64_epi128(w, c, 0x11));
            }
        }
    }
    // The four reductions inline, so that their chains of products overlap too.
#pragma GCC unroll 4
    for (uint32_t i = 0; i < 4; i++) {
        if (kCrc) {
            crc[i] = uint32_t(streams[i]);
        }
        uint64_t out[5] = {0, 0, 0, 0, 0};
        for (uint32_t l = 0; l < kLimbs; l++) {
            const __m128i both = _mm_xor_si128(_mm256_castsi256_si128(acc[i][l]),
                                               _mm256_extracti128_si256(acc[i][l], 1));
            out[l] ^= uint64_t(_mm_cvtsi128_si64(both));
            out[l + 1] ^= uint64_t(_mm_extract_epi64(both, 1));
        }
        rem[i] = reduceInline(out, r, kLimbs, muLow, folds[0]);
    }
}

__attribute__((target("avx2"), always_inline)) inline __m128i lanes(__m256i v) {
    return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// The same for codes of two limbs (64 < r <= 128, the default page's), a pair of words
// at a time: the pair (a_hi, a_lo) of words d + 1 and d before the end times c = x^(64 d +
// r) mod g (c_hi, c_lo) by three products where the word by word fold takes four:
// a_hi c_hi x^128 + ((a_hi + a_lo)(c_hi + c_lo) + a_hi c_hi + a_lo c_lo) x^64 + a_lo c_lo.
// chunks[b * 8 ..]: the c of the pairs whose lower words lie b + 2 and b words before the
// end (low lane first), then each one's c_lo + c_hi. The sum is up to 128 bits above r:
// its top 64 bits are folded down as a word once more before reduce.
template <bool kCrc>
__attribute__((target("vpclmulqdq,avx2,pclmul,sse4.2"))) void foldFourPairs(
    const uint8_t* data, size_t stride, size_t words, const size_t after[4], const uint64_t* chunks,
    uint32_t r, uint64_t muLow, const Poly256* folds, Poly256 rem[4], uint32_t* crc) {
    uint64_t streams[4] = {0, 0, 0, 0};
    __m256i lo[4], hi[4], mid[4];
    for (uint32_t i = 0; i < 4; i++) {
        lo[i] = hi[i] = mid[i] = _mm256_setzero_si256();
    }
    const __m256i swap = _mm256_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                         10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    for (size_t j = 0; j < words; j += 4) {
#pragma GCC unroll 4
        for (uint32_t i = 0; i < 4; i++) {
            const uint8_t* p = data + i * stride + 8 * j;
            __m256i w;
            std::memcpy(&w, p, sizeof w);
            if (kCrc) {
                for (size_t q = 0; q < 4; q++) {
                    uint64_t v;
                    std::memcpy(&v, p + 8 * q, 8);
                    streams[i] = _mm_crc32_u64(streams[i], v);
                }
            }
            // each lane: the earlier word (a_hi) low, the later (a_lo) high
            w = _mm256_shuffle_epi8(w, swap);
            const __m256i both = _mm256_xor_si256(w, _mm256_shuffle_epi32(w, 0x4e));
            const uint64_t* k = chunks + (words - 4 - j + after[i]) * 8;
            __m256i c, cx;
            std::memcpy(&c, k, sizeof c);
            std::memcpy(&cx, k + 4, sizeof cx);
            lo[i] = _mm256_xor_si256(lo[i], _mm256_clmulepi64_epi128(w, c, 0x01));
            hi[i] = _mm256_xor_si256(hi[i], _mm256_clmulepi64_epi128(w, c, 0x10));
            mid[i] = _mm256_xor_si256(mid[i], _mm256_clmulepi64_epi128(both, cx, 0x00));
        }
    }
    const uint32_t topWord = (r + 64) / 64, topShift = (r + 64) % 64;
#pragma GCC unroll 4
    for (uint32_t i = 0; i < 4; i++) {
        if (kCrc) {
            crc[i] = uint32_t(streams[i]);
        }
        const __m128i l = lanes(lo[i]), h = lanes(hi[i]);
        const __m128i x = _mm_xor_si128(_mm_xor_si128(lanes(mid[i]), h), l);
        uint64_t v[5] = {uint64_t(_mm_cvtsi128_si64(l)),
                         uint64_t(_mm_extract_epi64(l, 1)) ^ uint64_t(_mm_cvtsi128_si64(x)),
                         uint64_t(_mm_extract_epi64(x, 1)) ^ uint64_t(_mm_cvtsi128_si64(h)),
                         uint64_t(_mm_extract_epi64(h, 1)), 0};
        // top x^(r + 64) = top (x^(r + 64) mod g), below x^(r + 64) as reduce wants
        uint64_t top = v[topWord] >> topShift;
        if (topShift != 0) {
            top |= v[topWord + 1] << (64 - topShift);
        }
        v[topWord] &= topShift != 0 ? (uint64_t(1) << topShift) - 1 : 0;
        for (uint32_t w = topWord + 1; w < 5; w++) {
            v[w] = 0;
        }
        for (uint32_t limb = 0; limb < 2; limb++) {
            const __m128i p = product(top, folds[1][limb]);
            v[limb] ^= uint64_t(_mm_cvtsi128_si64(p));
            v[limb + 1] ^= uint64_t(_mm_extract_epi64(p, 1));
        }
        rem[i] = reduceInline(v, r, 2, muLow, folds[0]);
    }
}

}  // namespace

bool hasWideClmul() {
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("vpclmulqdq") &&
                                                       __builtin_cpu_supports("avx2") &&
                                                       __builtin_cpu_supports("sse4.2"));
    return has;
}

bool hasClmul() {
    static const bool has = (__builtin_cpu_init(),
                             __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"));
    return has;
}

void foldRun(uint32_t limbs, bool wide, const uint8_t* data, size_t words, size_t after,
             const Poly256* folds, const uint64_t* pairs, const uint64_t* quads, uint64_t sum[5]) {
    if (wide) {
        switch (limbs) {
            case 1:
                return foldWordsWide<1>(data, words, after, folds, quads, sum);
            case 2:
                return foldWordsWide<2>(data, words, after, folds, quads, sum);
            case 3:
                return foldWordsWide<3>(data, words, after, folds, quads, sum);
            default:
                return foldWordsWide<4>(data, words, after, folds, quads, sum);
        }
    }
    switch (limbs) {
        case 1:
            return foldWords<1>(data, words, after, folds, pairs, sum);
        case 2:
            return foldWords<2>(data, words, after, folds, pairs, sum);
        case 3:
            return foldWords<3>(data, words, after, folds, pairs, sum);
        default:
            return foldWords<4>(data, words, after, folds, pairs, sum);
    }
}

__attribute__((target("pclmul,sse4.1"))) Poly256 reduce(const uint64_t sum[5], uint32_t r,
                                                        uint32_t limbs, uint64_t muLow,
                                                        const Poly256& low) {
    return reduceInline(sum, r, limbs, muLow, low);
}

FoldFour foldFour(uint32_t limbs, bool crc) {
    switch (limbs) {
        case 1:
            return crc ? foldFourWide<1, true> : foldFourWide<1, false>;
        case 2:
            return crc ? foldFourPairs<true> : foldFourPairs<false>;
        case 3:
            return crc ? foldFourWide<3, true> : foldFourWide<3, false>;
        default:
            return crc ? foldFourWide<4, true> : foldFourWide<4, false>;
    }
}

}  // namespace nandfs::sectorfold
#endif
