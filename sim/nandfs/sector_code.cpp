#include "sim/nandfs/sector_code.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <mutex>

#include "sim/nandfs/sector_fold.h"

namespace nandfs {
namespace {

constexpr uint32_t kFieldPoly = 0x201b;  // x^13 + x^4 + x^3 + x + 1
constexpr size_t kMaxWords = kSectorCodeMaxBytes / 8;

// GF(2^m) by logarithms: exp[i] = alpha^i for i < 2 (2^m - 1), log[exp[i]] = i.
struct Field {
    uint32_t m = 0, n = 0;
    std::vector<uint16_t> exp, log;

    Field(uint32_t bits, uint32_t poly) : m(bits), n((1u << bits) - 1), exp(2 * n), log(n + 1) {
        uint32_t v = 1;
        for (uint32_t i = 0; i < n; i++) {
            exp[i] = exp[i + n] = uint16_t(v);
            log[v] = uint16_t(i);
            v <<= 1;
            if (v & (1u << m)) {
                v ^= poly;
            }
        }
    }
    uint32_t mul(uint32_t a, uint32_t b) const {
        return a == 0 || b == 0 ? 0 : exp[log[a] + log[b]];
    }
    uint32_t div(uint32_t a, uint32_t b) const { return a == 0 ? 0 : exp[log[a] + n - log[b]]; }
};

const Field& sectorField() {
    static const Field field(kSectorCodeFieldBits, kFieldPoly);
    return field;
}

bool bit(const Poly256& p, uint32_t i) {
    return (p[i / 64] >> (i % 64)) & 1;
}
void flip(Poly256& p, uint32_t i) {
    p[i / 64] ^= uint64_t(1) << (i % 64);
}
void xorInto(Poly256& a, const Poly256& b) {
    for (size_t i = 0; i < 4; i++) {
        a[i] ^= b[i];
    }
}

// p times x modulo g (degree r), p of degree below r.
Poly256 timesX(Poly256 p, const Poly256& g, uint32_t r) {
    const bool carry = bit(p, r - 1);
    for (size_t i = 3; i > 0; i--) {
        p[i] = p[i] << 1 | p[i - 1] >> 63;
    }
    p[0] <<= 1;
    if (carry) {
        xorInto(p, g);  // clears bit r too
    }
    return p;
}

}  // namespace

Poly256 bchGenerator(uint32_t m, uint32_t fieldPoly, uint32_t t) {
    const Field f(m, fieldPoly);
    std::vector<bool> taken(f.n, false);
    Poly256 g{};
    g[0] = 1;
    uint32_t degree = 0;
    for (uint32_t i = 1; i <= 2 * t; i++) {
        if (taken[i % f.n]) {
            continue;
        }
        // The minimal polynomial of alpha^i: the product of (x + alpha^j) over its
        // conjugates j = i 2^k; its coefficients come out in GF(2).
        std::vector<uint32_t> minimal{1};
        uint32_t j = i % f.n;
        do {
            taken[j] = true;
            std::vector<uint32_t> next(minimal.size() + 1, 0);
            for (size_t k = 0; k < minimal.size(); k++) {
                next[k + 1] ^= minimal[k];
                next[k] ^= f.mul(minimal[k], f.exp[j]);
            }
            minimal = next;
            j = (2 * j) % f.n;
        } while (j != i % f.n);
        Poly256 product{};
        for (size_t k = 0; k < minimal.size(); k++) {
            assert(minimal[k] <= 1);
            if (minimal[k] == 0) {
                continue;
            }
            for (uint32_t b = 0; b <= degree; b++) {
                if (bit(g, b)) {
                    flip(product, uint32_t(b + k));
                }
            }
        }
        g = product;
        degree += uint32_t(minimal.size() - 1);
    }
    return g;
}

const SectorCode& SectorCode::ofStrength(uint32_t t) {
    assert(t >= 1 && t <= kSectorCodeMaxStrength);
    // Built on first use, each strength once: a process needs one or two of them.
    static std::array<std::once_flag, kSectorCodeMaxStrength + 1> once;
    static std::array<std::unique_ptr<SectorCode>, kSectorCodeMaxStrength + 1> codes;
    std::call_once(once[t], [t] { codes[t].reset(new SectorCode(t)); });
    return *codes[t];
}

SectorCode::SectorCode(uint32_t t) : t_(t), r_(kSectorCodeFieldBits * t), limbs_((r_ + 63) / 64) {
    g_ = bchGenerator(kSectorCodeFieldBits, kFieldPoly, t);
    // x^(r + i) mod g for i = 0 .. 64 kMaxWords: the folds and the tables take theirs.
    Poly256 low = g_;
    flip(low, r_);  // x^r mod g: g without its leading term
    std::vector<Poly256> power(64 * kMaxWords + 1);
    power[0] = low;
    for (size_t i = 1; i < power.size(); i++) {
        power[i] = timesX(power[i - 1], g_, r_);
    }
    wordFold_.resize(kMaxWords);
    for (size_t d = 0; d < kMaxWords; d++) {
        wordFold_[d] = power[64 * d];
    }
    quadWords_.assign(kMaxWords * 16, 0);
    for (size_t d = 3; d < kMaxWords; d++) {
        for (size_t l = 0; l < 4; l++) {
            for (size_t q = 0; q < 4; q++) {
                quadWords_[(d - 3) * 16 + 4 * l + q] = wordFold_[d - q][l];
            }
        }
    }
    // For the fold two words at a time: the words d (low lane) and d - 1 (high lane).
    pairWords_.assign(kMaxWords * 8, 0);
    for (size_t d = 1; d < kMaxWords; d++) {
        for (size_t l = 0; l < 4; l++) {
            pairWords_[(d - 1) * 8 + 2 * l] = wordFold_[d][l];
            pairWords_[(d - 1) * 8 + 2 * l + 1] = wordFold_[d - 1][l];
        }
    }
    // mu = x^(r + 64) / g by long division, for the reduction after a fold: its
    // leading term x^64 is implied.
    // After its first step: x^(r + 64) - x^64 g, that is x^64 (g - x^r).
    std::array<uint64_t, 5> rest{};
    for (size_t w = 0; w < 4; w++) {
        rest[w + 1] = low[w];
    }
    for (uint32_t i = r_ + 64; i-- > r_;) {
        if (((rest[i / 64] >> (i % 64)) & 1) == 0) {
            continue;
        }
        muLow_ |= uint64_t(1) << (i - r_);
        for (uint32_t b = 0; b <= r_; b++) {
            if (bit(g_, b)) {
                const uint32_t at = b + i - r_;
                rest[at / 64] ^= uint64_t(1) << (at % 64);
            }
        }
    }
#if defined(__x86_64__)
    clmul_ = sectorfold::hasClmul();
    wideClmul_ = clmul_ && sectorfold::hasWideClmul();
    foldFour_[0] = sectorfold::foldFour(limbs_, false);
    foldFour_[1] = sectorfold::foldFour(limbs_, true);
    fourTable_ = quadWords_.data();
    if (limbs_ == 2) {
        // the pairs whose lower words lie b + 2 (low lane) and b (high lane) before the end
        pairChunks_.assign(kMaxWords * 8, 0);
        for (size_t b = 0; b + 2 < kMaxWords; b++) {
            const Poly256 &low = wordFold_[b + 2], &high = wordFold_[b];
            uint64_t* at = &pairChunks_[b * 8];
            at[0] = low[0], at[1] = low[1], at[2] = high[0], at[3] = high[1];
            at[4] = low[0] ^ low[1], at[6] = high[0] ^ high[1];
        }
        fourTable_ = pairChunks_.data();
    }
#endif
    // syndromeTable_[(j / 2) 256 + v]: the sum of alpha^(j k) over the bits k of v.
    const Field& f = sectorField();
    syndromeTable_.assign(size_t(t_) * 256, 0);
    for (uint32_t j = 1; j < 2 * t_; j += 2) {
        for (uint32_t v = 0; v < 256; v++) {
            uint32_t sum = 0;
            for (uint32_t k = 0; k < 8; k++) {
                if (v & (1u << k)) {
                    sum ^= f.exp[(j * k) % f.n];
                }
            }
            syndromeTable_[size_t(j / 2) * 256 + v] = uint16_t(sum);
        }
    }
    topTable_.assign(8 * 256, Poly256{});
    for (uint32_t k = 0; k < 8; k++) {
        for (uint32_t v = 0; v < 256; v++) {
            for (uint32_t b = 0; b < 8; b++) {
                if (v & (1u << b)) {
                    xorInto(topTable_[k * 256 + v], power[8 * k + b]);
                }
            }
        }
    }
}

Poly256 SectorCode::remainderPortable(const uint8_t* data, size_t len) const {
    // A divider fed a byte at a time: the byte meets the top 8 bits of the remainder.
    Poly256 s{};
    const uint32_t topAt = r_ - 8;
    for (size_t i = 0; i < len; i++) {
        uint32_t top = data[i];
        for (uint32_t b = 0; b < 8; b++) {
            top ^= uint32_t(bit(s, topAt + b)) << b;
        }
        for (size_t w = 3; w > 0; w--) {
            s[w] = s[w] << 8 | s[w - 1] >> 56;
        }
        s[0] <<= 8;
        for (uint32_t b = 0; b < 8; b++) {
            if (bit(s, r_ + b)) {
                flip(s, r_ + b);
            }
        }
        xorInto(s, topTable_[top]);
    }
    return s;
}

// The remainder of the run of whole words data followed by after words more (folded by
// the caller): its sum before the reduction.
void SectorCode::fold(const uint8_t* data, size_t words, size_t after, bool wide,
                      uint64_t sum[5]) const {
#if defined(__x86_64__)
    sectorfold::foldRun(limbs_, wide, data, words, after, wordFold_.data(), pairWords_.data(),
                        quadWords_.data(), sum);
#else
    (void)data, (void)words, (void)after, (void)wide, (void)sum;
#endif
}

namespace {

// The check bits as stored: the remainder shifted up to whole bytes, most significant
// byte first, the padding bits ones.
void storeCheck(const Poly256& rem, uint32_t r, uint8_t* out) {
    const uint32_t bytes = (r + 7) / 8, pad = 8 * bytes - r;
    uint8_t all[32];
    for (size_t w = 0; w < 4; w++) {
        uint64_t v = rem[w] << pad | (pad != 0 && w > 0 ? rem[w - 1] >> (64 - pad) : 0);
        if (w == 0) {
            v |= (uint64_t(1) << pad) - 1;
        }
        storeBig64(all + 8 * (3 - w), v);
    }
    std::memcpy(out, all + 32 - bytes, bytes);
}

Poly256 loadCheck(const uint8_t* in, uint32_t r) {
    const uint32_t bytes = (r + 7) / 8, pad = 8 * bytes - r;
    uint8_t all[32] = {};
    std::memcpy(all + 32 - bytes, in, bytes);
    uint64_t v[4];
    for (size_t w = 0; w < 4; w++) {
        v[w] = loadBig64(all + 8 * (3 - w));
    }
    Poly256 p{};
    for (size_t w = 0; w < 4; w++) {
        p[w] = v[w] >> pad | (pad != 0 && w < 3 ? v[w + 1] << (64 - pad) : 0);
    }
    return p;
}

}  // namespace

void SectorCode::foldRuns(const uint8_t* data, size_t len, uint32_t runs, size_t tailLen,
                          bool withCrc, RunSums& out) const {
    assert(runs <= kSectorCodeMaxRuns && len + tailLen <= kSectorCodeMaxBytes);
    out.runs = runs;
    out.len = len;
    out.tailLen = tailLen;
    out.crcMade = false;
    uint32_t i = 0;
#if defined(__x86_64__)
    const size_t words = len / 8;
    if (wideClmul_ && len % 32 == 0 && tailLen % 8 == 0 && words >= 4 && runs % 4 == 0) {
        out.crcMade = withCrc && len % 128 == 0;
        for (; i < runs; i += 4) {
            size_t after[4] = {0, 0, 0, 0};
            if (i + 4 == runs) {
                after[3] = tailLen / 8;
            }
            uint32_t* crc = out.crcMade ? out.crc + i : nullptr;
            foldFour_[out.crcMade](data + i * len, len, words, after, fourTable_, r_, muLow_,
                                   wordFold_.data(), out.rem + i, crc);
        }
    }
#endif
    // Elsewhere run by run; the last one as if zeros stood for its tail.
    static const uint8_t zeros[kSectorCodeMaxBytes] = {};
    for (; i < runs; i++) {
        const bool last = i + 1 == runs;
        out.rem[i] = remainder(data + i * len, len, last ? zeros : nullptr, last ? tailLen : 0,
                               Engine::kBest);
    }
}

void SectorCode::finishEncode(RunSums& sums, const uint8_t* tail, uint8_t* checks) const {
    if (sums.tailLen != 0) {
        xorInto(sums.rem[sums.runs - 1], remainder(tail, sums.tailLen, nullptr, 0, Engine::kBest));
    }
    for (uint32_t k = 0; k < sums.runs; k++) {
        storeCheck(sums.rem[k], r_, checks + k * checkBytes());
    }
}

SectorCode::RunsChecked SectorCode::finishCheck(RunSums& sums, uint8_t* data, uint8_t* tail,
                                                uint8_t* checks) const {
    if (sums.tailLen != 0) {
        xorInto(sums.rem[sums.runs - 1], remainder(tail, sums.tailLen, nullptr, 0, Engine::kBest));
    }
    RunsChecked result;
    for (uint32_t k = 0; k < sums.runs; k++) {
        uint8_t* check = checks + k * checkBytes();
        if (clean(sums.rem[k], check)) {
            continue;
        }
        const bool withTail = k + 1 == sums.runs;
        const int fixed = correct(data + k * sums.len, sums.len, withTail ? tail : nullptr,
                                  withTail ? sums.tailLen : 0, check);
        if (fixed < 0) {
            result.uncorrectable = true;
        } else {
            result.corrected += uint32_t(fixed);
        }
    }
    return result;
}

void SectorCode::encodeRuns(const uint8_t* data, size_t len, uint32_t runs, const uint8_t* tail,
                            size_t tailLen, uint8_t* checks) const {
    RunSums sums;
    foldRuns(data, len, runs, tailLen, false, sums);
    finishEncode(sums, tail, checks);
}

SectorCode::RunsChecked SectorCode::correctRuns(uint8_t* data, size_t len, uint32_t runs,
                                                uint8_t* tail, size_t tailLen,
                                                uint8_t* checks) const {
    RunSums sums;
    foldRuns(data, len, runs, tailLen, false, sums);
    return finishCheck(sums, data, tail, checks);
}

Poly256 SectorCode::remainder(const uint8_t* data, size_t len, const uint8_t* tail, size_t tailLen,
                              Engine engine) const {
#if defined(__x86_64__)
    if (len % 8 == 0 && tailLen % 8 == 0 && engine != Engine::kBytes && clmul_) {
        const bool wide = engine == Engine::kBest && wideClmul_;
        uint64_t sum[5];
        fold(data, len / 8, tailLen / 8, wide, sum);
        if (tailLen != 0) {
            uint64_t more[5];
            fold(tail, tailLen / 8, 0, wide, more);
            for (size_t w = 0; w < 5; w++) {
                sum[w] ^= more[w];
            }
        }
        return sectorfold::reduce(sum, r_, limbs_, muLow_, wordFold_[0]);
    }
#endif
    if (tailLen == 0) {
        return remainderPortable(data, len);
    }
    uint8_t run[kSectorCodeMaxBytes];
    std::memcpy(run, data, len);
    std::memcpy(run + len, tail, tailLen);
    return remainderPortable(run, len + tailLen);
}

void SectorCode::encode(const uint8_t* data, size_t len, uint8_t* check) const {
    assert(len <= kSectorCodeMaxBytes);
    storeCheck(remainder(data, len, nullptr, 0, Engine::kBest), r_, check);
}

void SectorCode::encode(const uint8_t* data, size_t len, const uint8_t* tail, size_t tailLen,
                        uint8_t* check) const {
    assert(len + tailLen <= kSectorCodeMaxBytes);
    storeCheck(remainder(data, len, tail, tailLen, Engine::kBest), r_, check);
}

void SectorCode::encodeWith(Engine engine, const uint8_t* data, size_t len, uint8_t* check) const {
    assert(len <= kSectorCodeMaxBytes);
    storeCheck(remainder(data, len, nullptr, 0, engine), r_, check);
}

bool SectorCode::clean(const Poly256& rem, const uint8_t* check) const {
    uint8_t now[32];
    storeCheck(rem, r_, now);
    const uint32_t bytes = checkBytes(), pad = 8 * bytes - r_;
    const uint8_t padMask = uint8_t((1u << pad) - 1);
    return std::memcmp(now, check, bytes - 1) == 0 &&
           ((now[bytes - 1] ^ check[bytes - 1]) & ~padMask) == 0;
}

int SectorCode::correct(uint8_t* data, size_t len, uint8_t* tail, size_t tailLen,
                        uint8_t* check) const {
    assert(len + tailLen <= kSectorCodeMaxBytes);
    // Clean, as nearly every read: told without joining the pieces.
    if (clean(remainder(data, len, tail, tailLen, Engine::kBest), check)) {
        return 0;
    }
    if (tailLen == 0) {
        return correct(data, len, check);
    }
    uint8_t run[kSectorCodeMaxBytes];
    std::memcpy(run, data, len);
    std::memcpy(run + len, tail, tailLen);
    const int fixed = correct(run, len + tailLen, check);
    std::memcpy(data, run, len);
    std::memcpy(tail, run + len, tailLen);
    return fixed;
}

int SectorCode::correct(uint8_t* data, size_t len, uint8_t* check) const {
    assert(len <= kSectorCodeMaxBytes);
    Poly256 e = remainder(data, len, nullptr, 0, Engine::kBest);
    // A clean run, by far the most common read: its check bytes as they would be stored
    // match the stored ones but for the padding bits.
    if (clean(e, check)) {
        return 0;
    }
    xorInto(e, loadCheck(check, r_));
    const Field& f = sectorField();
    // Syndromes S_j = e(alpha^j), j = 1 .. 2t; the even ones are squares of earlier ones.
    std::array<uint32_t, 2 * kSectorCodeMaxStrength + 1> syn{};
    // A byte at a time from the top (times alpha^(8 j), then the byte's part), that part
    // from a table, the syndromes side by side so that their chains of lookups overlap:
    // a bit at a time cost more than the rest of a refusal.
    std::array<uint32_t, 2 * kSectorCodeMaxStrength + 1> step{};
    for (uint32_t j = 1; j <= 2 * t_; j += 2) {
        step[j] = (8 * j) % f.n;
    }
    const uint32_t topByte = (r_ + 7) / 8;
    for (uint32_t b = topByte; b-- > 0;) {
        const uint32_t v = (e[b / 8] >> (8 * (b % 8))) & 0xff;
        for (uint32_t j = 1; j <= 2 * t_; j += 2) {
            uint32_t s = syn[j];
            if (s != 0) {
                s = f.exp[f.log[s] + step[j]];
            }
            syn[j] = s ^ syndromeTable_[size_t(j / 2) * 256 + v];
        }
    }
    for (uint32_t j = 2; j <= 2 * t_; j += 2) {
        syn[j] = f.mul(syn[j / 2], syn[j / 2]);
    }
    // The shortest error locator that explains the syndromes, grown one syndrome at a time.
    std::array<uint32_t, 2 * kSectorCodeMaxStrength + 2> lambda{}, prev{}, keep{};
    lambda[0] = prev[0] = 1;
    uint32_t errors = 0, gap = 1, last = 1;
    for (uint32_t k = 0; k < 2 * t_; k++) {
        uint32_t d = syn[k + 1];
        for (uint32_t i = 1; i <= errors; i++) {
            d ^= f.mul(lambda[i], syn[k + 1 - i]);
        }
        if (d == 0) {
            gap++;
            continue;
        }
        const uint32_t scale = f.div(d, last);
        keep = lambda;
        for (uint32_t i = 0; i + gap < lambda.size(); i++) {
            lambda[i + gap] ^= f.mul(scale, prev[i]);
        }
        if (2 * errors <= k) {
            errors = k + 1 - errors;
            prev = keep;
            last = d;
            gap = 1;
        } else {
            gap++;
        }
    }
    if (errors > corrects()) {
        return -1;
    }
    for (uint32_t i = errors + 1; i < lambda.size(); i++) {
        if (lambda[i] != 0) {
            return -1;
        }
    }
    // The error positions: degrees p of the run (check bits 0 .. r - 1, then the data from
    // its last byte's least significant bit) where the locator has the root alpha^-p.
    const uint32_t nbits = uint32_t(8 * len) + r_;
    std::array<uint32_t, kSectorCodeMaxStrength> found{};
    uint32_t roots = 0;
    if (errors == 1) {
        const uint32_t p = f.log[f.div(lambda[1], lambda[0])];
        if (p < nbits) {
            found[roots++] = p;
        }
    } else {
        std::array<int32_t, 2 * kSectorCodeMaxStrength + 2> term{};
        for (uint32_t i = 1; i <= errors; i++) {
            term[i] = lambda[i] == 0 ? -1 : int32_t(f.log[lambda[i]]);
        }
        for (uint32_t p = 0; p < nbits && roots < errors; p++) {
            uint32_t sum = lambda[0];
            for (uint32_t i = 1; i <= errors; i++) {
                if (term[i] >= 0) {
                    sum ^= f.exp[uint32_t(term[i])];
                    // alpha^(-i) for the next position
                    term[i] -= int32_t(i);
                    if (term[i] < 0) {
                        term[i] += int32_t(f.n);
                    }
                }
            }
            if (sum == 0) {
                found[roots++] = p;
            }
        }
    }
    if (roots != errors) {
        return -1;
    }
    for (uint32_t k = 0; k < roots; k++) {
        const uint32_t p = found[k];
        if (p < r_) {
            const uint32_t at = p + 8 * checkBytes() - r_;  // past the padding bits
            check[checkBytes() - 1 - at / 8] ^= uint8_t(1u << (at % 8));
        } else {
            const uint32_t q = p - r_;
            data[len - 1 - q / 8] ^= uint8_t(1u << (q % 8));
        }
    }
    return int(roots);
}

}  // namespace nandfs
