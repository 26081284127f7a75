#include "sim/nandfs/sector_code.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "sim/nandfs/bytes.h"

using namespace nandfs;

namespace {

uint32_t degreeOf(const Poly256& p) {
    for (int i = 255; i >= 0; i--) {
        if ((p[size_t(i) / 64] >> (i % 64)) & 1) {
            return uint32_t(i);
        }
    }
    return 0;
}

bool coefficient(const Poly256& p, uint32_t i) {
    return (p[i / 64] >> (i % 64)) & 1;
}

// The check bits by long division, one bit at a time: the definition, with none of the
// tables or folds of the code under test.
std::vector<uint8_t> checkByDivision(const SectorCode& code, const uint8_t* data, size_t len) {
    const uint32_t r = code.checkBits();
    std::vector<bool> rem(r, false);  // rem[i]: coefficient of x^i
    for (size_t i = 0; i < len; i++) {
        for (int b = 7; b >= 0; b--) {
            const bool in = (data[i] >> b) & 1;
            const bool top = rem[r - 1] ^ in;
            for (uint32_t k = r - 1; k > 0; k--) {
                rem[k] = rem[k - 1] ^ (top && coefficient(code.generator(), k));
            }
            rem[0] = top && coefficient(code.generator(), 0);
        }
    }
    std::vector<uint8_t> out(code.checkBytes(), 0);
    const uint32_t pad = 8 * code.checkBytes() - r;
    for (uint32_t at = 0; at < 8 * code.checkBytes(); at++) {
        const bool one = at < pad || rem[at - pad];
        out[code.checkBytes() - 1 - at / 8] |= uint8_t(one << (at % 8));
    }
    return out;
}

}  // namespace

// Generators of small binary BCH codes as the coding textbooks list them: length 15 over
// GF(16) with x^4 + x + 1.
TEST(SectorCode, GeneratorsOfPublishedSmallCodes) {
    struct Case {
        uint32_t t;
        uint64_t generator;
    } cases[] = {
        {1, 0x13},   // x^4 + x + 1: the single-error code (15, 11)
        {2, 0x1d1},  // x^8 + x^7 + x^6 + x^4 + 1: (15, 7)
        {3, 0x537},  // x^10 + x^8 + x^5 + x^4 + x^2 + x + 1: (15, 5)
    };
    for (const Case& c : cases) {
        const Poly256 g = bchGenerator(4, 0x13, c.t);
        EXPECT_EQ(g[0], c.generator) << c.t;
        EXPECT_EQ(g[1] | g[2] | g[3], 0u);
    }
}

// The sector codes' generators have degree 13 t and divide x^8191 + 1 (their roots are
// powers of alpha, whose order is 8191): computed here by repeated squaring of x modulo g.
TEST(SectorCode, GeneratorsDivideTheCyclicCodesPolynomial) {
    for (uint32_t t = 1; t <= kSectorCodeMaxStrength; t++) {
        const SectorCode& code = SectorCode::ofStrength(t);
        const Poly256& g = code.generator();
        ASSERT_EQ(degreeOf(g), 13 * t);
        const uint32_t r = 13 * t;
        // x^(2^13) mod g by 13 squarings of x; x^8192 = x iff g divides x^8191 + 1 (g has
        // no factor x: its constant term is 1).
        ASSERT_TRUE(coefficient(g, 0));
        std::vector<bool> v(r, false);
        v[1] = true;
        auto reduce = [&](std::vector<bool> p) {
            for (size_t i = p.size(); i-- > r;) {
                if (p[i]) {
                    for (uint32_t k = 0; k <= r; k++) {
                        if (coefficient(g, k)) {
                            p[i - r + k] = p[i - r + k] ^ true;
                        }
                    }
                }
            }
            p.resize(r);
            return p;
        };
        for (int s = 0; s < 13; s++) {
            std::vector<bool> sq(2 * r, false);
            for (uint32_t i = 0; i < r; i++) {
                sq[2 * i] = v[i];  // squaring over GF(2) spreads the coefficients
            }
            v = reduce(sq);
        }
        std::vector<bool> x(r, false);
        x[1] = true;
        EXPECT_EQ(v, x) << t;
    }
}

// The dividers (carry-less products four or two words at a time where the processor has
// them, the byte table) and the long division agree on every strength, at lengths around
// the word size and the sector with its tag.
TEST(SectorCode, EveryDividerGivesTheCheckBitsOfLongDivision) {
    std::mt19937 rng(7);
    const size_t lengths[] = {1, 7, 8, 9, 63, 64, 65, 511, 512, 513, 527, 528, 529, 1024};
    for (uint32_t t : {1u, 2u, 4u, 5u, 7u, 8u, 10u, 15u, 16u}) {
        const SectorCode& code = SectorCode::ofStrength(t);
        for (size_t len : lengths) {
            std::vector<uint8_t> data(len);
            for (auto& b : data) {
                b = uint8_t(rng());
            }
            const std::vector<uint8_t> want = checkByDivision(code, data.data(), len);
            for (auto engine : {SectorCode::Engine::kBest, SectorCode::Engine::kTwoWords,
                                SectorCode::Engine::kBytes}) {
                std::vector<uint8_t> got(code.checkBytes());
                code.encodeWith(engine, data.data(), len, got.data());
                ASSERT_EQ(got, want) << "t " << t << " len " << len << " engine " << int(engine);
            }
            std::vector<uint8_t> plain(code.checkBytes());
            code.encode(data.data(), len, plain.data());
            ASSERT_EQ(plain, want);
        }
    }
}

// Up to t - 1 flipped bits anywhere in the run and its check bits are corrected; t and
// t + 1 are always detected (never "corrected" into other data).
TEST(SectorCode, CorrectsBelowTheStrengthAndDetectsUpToOneAbove) {
    std::mt19937 rng(11);
    for (uint32_t t : {2u, 4u, 7u, 9u, 16u}) {
        const SectorCode& code = SectorCode::ofStrength(t);
        for (size_t len : {size_t(512), size_t(528), size_t(100)}) {
            std::vector<uint8_t> data(len);
            for (auto& b : data) {
                b = uint8_t(rng());
            }
            std::vector<uint8_t> check(code.checkBytes());
            code.encode(data.data(), len, check.data());
            const uint32_t pad = 8 * code.checkBytes() - code.checkBits();
            const uint32_t bits = uint32_t(8 * len) + code.checkBits();
            for (int trial = 0; trial < 150; trial++) {
                const uint32_t flips = 1 + uint32_t(trial) % (t + 1);
                std::vector<uint8_t> d = data, c = check;
                std::set<uint32_t> at;
                while (at.size() < flips) {
                    at.insert(uint32_t(rng() % bits));
                }
                for (uint32_t p : at) {
                    if (p < 8 * len) {
                        d[p / 8] ^= uint8_t(1u << (p % 8));
                    } else {
                        // past the padding bits, which the code does not cover
                        const uint32_t q = p - uint32_t(8 * len) + pad;
                        c[c.size() - 1 - q / 8] ^= uint8_t(1u << (q % 8));
                    }
                }
                const int got = code.correct(d.data(), len, c.data());
                if (flips < t) {
                    ASSERT_EQ(got, int(flips)) << "t " << t << " len " << len;
                    ASSERT_EQ(d, data);
                    ASSERT_EQ(c, check);
                } else {
                    ASSERT_EQ(got, -1) << "t " << t << " flips " << flips;
                }
            }
            std::vector<uint8_t> d = data, c = check;
            EXPECT_EQ(code.correct(d.data(), len, c.data()), 0);
        }
    }
}

namespace {

// The bits of a run in two pieces and its check bytes, numbered as the run's bits: the
// data from byte 0, then the tail, then the check bits past their padding.
void flipRunBit(uint8_t* data, size_t len, uint8_t* tail, uint8_t* check, const SectorCode& code,
                size_t tailLen, uint32_t p) {
    const uint32_t bits = uint32_t(8 * (len + tailLen));
    if (p < 8 * len) {
        data[p / 8] ^= uint8_t(1u << (p % 8));
    } else if (p < bits) {
        tail[p / 8 - len] ^= uint8_t(1u << (p % 8));
    } else {
        const uint32_t q = p - bits + 8 * code.checkBytes() - code.checkBits();
        check[code.checkBytes() - 1 - q / 8] ^= uint8_t(1u << (q % 8));
    }
}

}  // namespace

// A page's sectors coded side by side, the last one continued over bytes kept elsewhere
// (the spare area's head), give each run's check bits as long division of the joined run
// gives them; the groups of four, what is left after them and the lengths the wide fold
// does not take all agree.
TEST(SectorCode, RunsSideBySideGiveTheCheckBitsOfEachRunAlone) {
    std::mt19937 rng(23);
    struct Case {
        uint32_t t, runs;
        size_t len, tailLen;
    };
    const Case cases[] = {{7, 4, 512, 16}, {7, 1, 512, 16},  {7, 3, 512, 16}, {7, 5, 512, 16},
                          {7, 8, 512, 16}, {7, 32, 512, 16}, {7, 32, 64, 8},  {4, 4, 512, 0},
                          {1, 4, 512, 16}, {16, 4, 512, 16}, {10, 6, 64, 16}, {7, 4, 8, 16},
                          {7, 4, 520, 0},  {13, 2, 1008, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "t " << c.t << " runs " << c.runs << " len " << c.len
                                        << " tail " << c.tailLen);
        const SectorCode& code = SectorCode::ofStrength(c.t);
        std::vector<uint8_t> data(c.runs * c.len), tail(c.tailLen);
        for (auto& b : data) {
            b = uint8_t(rng());
        }
        for (auto& b : tail) {
            b = uint8_t(rng());
        }
        std::vector<uint8_t> want;
        for (uint32_t i = 0; i < c.runs; i++) {
            std::vector<uint8_t> run(data.begin() + ptrdiff_t(i * c.len),
                                     data.begin() + ptrdiff_t((i + 1) * c.len));
            if (i + 1 == c.runs) {
                run.insert(run.end(), tail.begin(), tail.end());
            }
            const std::vector<uint8_t> one = checkByDivision(code, run.data(), run.size());
            want.insert(want.end(), one.begin(), one.end());
        }
        std::vector<uint8_t> got(want.size(), 0);
        code.encodeRuns(data.data(), c.len, c.runs, tail.data(), c.tailLen, got.data());
        ASSERT_EQ(got, want);
        // In two steps, with the runs' checksum made on the way where the processor can.
        SectorCode::RunSums sums;
        code.foldRuns(data.data(), c.len, c.runs, c.tailLen, true, sums);
        if (sums.crcMade) {
            EXPECT_EQ(checksumOfRuns(sums.crc, c.runs, c.len), checksum(data.data(), data.size()));
        }
        std::fill(got.begin(), got.end(), 0);
        code.finishEncode(sums, tail.data(), got.data());
        ASSERT_EQ(got, want);
        std::vector<uint8_t> last(code.checkBytes());
        code.encode(data.data() + (c.runs - 1) * c.len, c.len, tail.data(), c.tailLen, last.data());
        ASSERT_EQ(last, std::vector<uint8_t>(want.end() - code.checkBytes(), want.end()));
    }
}

// Checked side by side, every run with up to t - 1 flips (in its data, the tail or its
// check bytes) is mended; a run with t or t + 1 flips is refused and left as read, while
// the runs around it are still mended.
TEST(SectorCode, RunsSideBySideCorrectEachRunAndRefuseOnlyTheOneBeyond) {
    std::mt19937 rng(29);
    for (uint32_t t : {2u, 7u, 16u}) {
        for (uint32_t runs : {1u, 4u, 6u, 8u}) {
            const size_t len = 512, tailLen = 16;
            const SectorCode& code = SectorCode::ofStrength(t);
            std::vector<uint8_t> data(runs * len), tail(tailLen);
            for (auto& b : data) {
                b = uint8_t(rng());
            }
            for (auto& b : tail) {
                b = uint8_t(rng());
            }
            std::vector<uint8_t> checks(runs * code.checkBytes());
            code.encodeRuns(data.data(), len, runs, tail.data(), tailLen, checks.data());
            for (uint32_t beyond = 0; beyond <= runs; beyond++) {  // runs: none beyond
                SCOPED_TRACE(testing::Message()
                             << "t " << t << " runs " << runs << " beyond " << beyond);
                std::vector<uint8_t> d = data, tl = tail, ch = checks;
                uint32_t flipped = 0;
                std::vector<uint8_t> readD, readTl, readCh;
                for (uint32_t i = 0; i < runs; i++) {
                    const bool last = i + 1 == runs;
                    const size_t extra = last ? tailLen : 0;
                    const uint32_t flips = i == beyond ? t + rng() % 2 : t - 1;
                    std::set<uint32_t> at;
                    const uint32_t bits = uint32_t(8 * (len + extra)) + code.checkBits();
                    while (at.size() < flips) {
                        at.insert(uint32_t(rng() % bits));
                    }
                    for (uint32_t p : at) {
                        flipRunBit(&d[i * len], len, tl.data(), &ch[i * code.checkBytes()], code,
                                   extra, p);
                    }
                    flipped += i == beyond ? 0 : flips;
                }
                readD = d, readTl = tl, readCh = ch;
                const SectorCode::RunsChecked r =
                    code.correctRuns(d.data(), len, runs, tl.data(), tailLen, ch.data());
                EXPECT_EQ(r.uncorrectable, beyond < runs);
                EXPECT_EQ(r.corrected, flipped);
                for (uint32_t i = 0; i < runs; i++) {
                    const auto from = ptrdiff_t(i * len), to = ptrdiff_t((i + 1) * len);
                    const auto& expect = i == beyond ? readD : data;
                    EXPECT_TRUE(std::equal(d.begin() + from, d.begin() + to, expect.begin() + from))
                        << "run " << i;
                }
                EXPECT_EQ(tl, beyond == runs - 1 ? readTl : tail);
            }
        }
    }
}
