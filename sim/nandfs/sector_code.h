// The multi-bit code kept for each 512-byte sector in format 5: a binary BCH code over
// GF(2^13) (field polynomial x^13 + x^4 + x^3 + x + 1), shortened to the run it guards
// (at most kSectorCodeMaxBytes). A code of design strength t keeps 13 t check bits, the
// remainder of the run (times x^(13 t)) divided by the product of the minimal
// polynomials of alpha^1 .. alpha^(2t); its codewords lie at least 2t + 1 bits apart.
// The reader corrects at most t - 1 flipped bits, so that every pattern of t or t + 1
// flipped bits is still detected: (t - 1) + (t + 1) < 2t + 1, no codeword lies within
// reach of both.
//
// Bit order: the run's byte 0 comes first, each byte from its most significant bit; the
// check bits follow, stored from the most significant, padded with ones to whole bytes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nandfs {

constexpr uint32_t kSectorCodeFieldBits = 13;
constexpr uint32_t kSectorCodeMaxStrength = 16;
constexpr size_t kSectorCodeMaxBytes = 1024;
// The most runs encodeRuns, correctRuns and foldRuns take: the sectors of the largest page.
constexpr uint32_t kSectorCodeMaxRuns = 32;

// A polynomial over GF(2) of degree below 256: bit i of word i / 64 is the coefficient
// of x^i.
using Poly256 = std::array<uint64_t, 4>;

// Four runs folded side by side (sector_fold.h): data, stride, words, after, the
// constants, r, mu, the word folds; out the remainders and the runs' checksum registers.
using FoldFour = void (*)(const uint8_t*, size_t, size_t, const size_t*, const uint64_t*, uint32_t,
                          uint64_t, const Poly256*, Poly256*, uint32_t*);

class SectorCode {
  public:
    // The code of design strength t, 1 <= t <= kSectorCodeMaxStrength (built once each).
    static const SectorCode& ofStrength(uint32_t t);

    uint32_t strength() const { return t_; }
    // Flipped bits a read corrects at most: strength - 1.
    uint32_t corrects() const { return t_ - 1; }
    uint32_t checkBits() const { return r_; }
    uint32_t checkBytes() const { return (r_ + 7) / 8; }
    const Poly256& generator() const { return g_; }

    // The ways the check bits can be computed; kBest takes the fastest the processor has.
    enum class Engine { kBest, kTwoWords, kBytes };
    // The check bytes (checkBytes()) of len bytes, len <= kSectorCodeMaxBytes.
    void encode(const uint8_t* data, size_t len, uint8_t* check) const;
    // The same for a run kept in two pieces: len bytes, then tailLen bytes elsewhere.
    void encode(const uint8_t* data, size_t len, const uint8_t* tail, size_t tailLen,
                uint8_t* check) const;
    // The same by a chosen engine (kTwoWords falls back to kBytes where the processor has no
    // carry-less multiply): for the tests, which compare them.
    void encodeWith(Engine engine, const uint8_t* data, size_t len, uint8_t* check) const;

    // Checks a run read back against its stored check bytes and corrects in place (data
    // or check bytes) up to corrects() flipped bits. Returns the number corrected (0:
    // clean), or -1 when the run cannot be trusted: more flips than that were detected.
    int correct(uint8_t* data, size_t len, uint8_t* check) const;
    // The same for a run in two pieces, as encode takes it.
    int correct(uint8_t* data, size_t len, uint8_t* tail, size_t tailLen, uint8_t* check) const;

    // The sectors of a page: runs runs of len bytes one after the other, the last one
    // continued over tail (tailLen bytes), their check bytes one after the other in checks,
    // runs <= kSectorCodeMaxRuns. The same as encode and correct run by run, in fewer
    // passes.
    void encodeRuns(const uint8_t* data, size_t len, uint32_t runs, const uint8_t* tail,
                    size_t tailLen, uint8_t* checks) const;
    struct RunsChecked {
        uint32_t corrected = 0;      // bits corrected over all runs
        bool uncorrectable = false;  // a run had more flips than corrects()
    };
    RunsChecked correctRuns(uint8_t* data, size_t len, uint32_t runs, uint8_t* tail, size_t tailLen,
                            uint8_t* checks) const;

    // The same in two steps, for a tail that is known only after the runs' checksum (a
    // page's spare area holds it): foldRuns reads the runs once, finishEncode or
    // finishCheck then takes the tail.
    struct RunSums {
        uint32_t runs = 0;
        size_t len = 0, tailLen = 0;
        Poly256 rem[kSectorCodeMaxRuns];  // the last run's as if its tail were zeros
        // Asked for and made in the same pass (where the processor folds four runs at
        // once): each run's CRC-32C register fed its bytes from 0, for checksumOfRuns.
        bool crcMade = false;
        uint32_t crc[kSectorCodeMaxRuns];
    };
    void foldRuns(const uint8_t* data, size_t len, uint32_t runs, size_t tailLen, bool withCrc,
                  RunSums& out) const;
    void finishEncode(RunSums& sums, const uint8_t* tail, uint8_t* checks) const;
    RunsChecked finishCheck(RunSums& sums, uint8_t* data, uint8_t* tail, uint8_t* checks) const;

  private:
    explicit SectorCode(uint32_t t);
    Poly256 remainder(const uint8_t* data, size_t len, const uint8_t* tail, size_t tailLen,
                      Engine engine) const;
    Poly256 remainderPortable(const uint8_t* data, size_t len) const;
    void fold(const uint8_t* data, size_t words, size_t after, bool wide, uint64_t sum[5]) const;
    bool clean(const Poly256& rem, const uint8_t* check) const;

    uint32_t t_, r_, limbs_;
    bool clmul_ = false, wideClmul_ = false;  // what the processor multiplies with
    // The fold of four runs at once for this code's width, without and with checksums.
    FoldFour foldFour_[2] = {nullptr, nullptr};
    // x^(r + 64) / g without its leading term x^64.
    uint64_t muLow_ = 0;
    Poly256 g_{};
    // x^(r + 8 b) times a byte value, modulo g: the byte-at-a-time divider.
    std::vector<Poly256> byteTable_;
    // kWordFold[d]: x^(64 d + r) mod g, for each 64-bit word d words before a run's end.
    std::vector<Poly256> wordFold_;
    // kTop[k][v]: v x^(r + 8 k) mod g: reduces the 64 bits a fold leaves above r.
    std::vector<Poly256> topTable_;
    // wordFold_ two words at a time, limb by limb (sector_code.cpp).
    std::vector<uint64_t> pairWords_;
    // and four at a time, for the processors that multiply two pairs at once.
    std::vector<uint64_t> quadWords_;
    // For codes of two limbs, the constants of pairs of words (sector_fold.cpp), and the
    // table the fold of four runs at once reads.
    std::vector<uint64_t> pairChunks_;
    const uint64_t* fourTable_ = nullptr;
    // The syndromes' share of each byte of a run's error bits (sector_code.cpp).
    std::vector<uint16_t> syndromeTable_;
};

// The generator of the binary BCH code of design strength t over GF(2^m) with the given
// primitive field polynomial (bit i: coefficient of x^i), m <= 16, 13 t < 256. For the
// tests, which compare it with published small codes.
Poly256 bchGenerator(uint32_t m, uint32_t fieldPoly, uint32_t t);

}  // namespace nandfs
