// The sector code: every single flipped bit corrected (data and code bits, exhaustively),
// double flips detected (sampled), and the page seal around it.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "sim/nandfs/bytes.h"
#include "sim/nandfs/ecc.h"
#include "sim/nandfs/pages.h"

namespace nandfs {
namespace {

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) {
        b = uint8_t(rng());
    }
    return v;
}

// Sizes the file system codes: a sector, a sector with the page tag, and odd lengths
// whose last word is partial.
class EccSizes : public ::testing::TestWithParam<size_t> {};

TEST_P(EccSizes, EverySingleFlippedBitIsCorrected) {
    const size_t len = GetParam();
    const std::vector<uint8_t> good = randomBytes(len, uint32_t(len));
    const uint32_t code = eccCode(good.data(), len);
    for (size_t bit = 0; bit < len * 8; bit++) {
        std::vector<uint8_t> data = good;
        data[bit / 8] ^= uint8_t(1u << (bit % 8));
        uint32_t c = code;
        ASSERT_EQ(eccCorrect(data.data(), len, c), EccResult::kCorrected) << bit;
        ASSERT_EQ(data, good) << bit;
        ASSERT_EQ(c, code) << bit;
    }
    for (uint32_t bit = 0; bit < 26; bit++) {
        std::vector<uint8_t> data = good;
        uint32_t c = code ^ (1u << bit);
        ASSERT_EQ(eccCorrect(data.data(), len, c), EccResult::kCorrected) << "code bit " << bit;
        ASSERT_EQ(data, good);
        ASSERT_EQ(c & 0x3ffffff, code & 0x3ffffff);
    }
    std::vector<uint8_t> data = good;
    uint32_t c = code;
    EXPECT_EQ(eccCorrect(data.data(), len, c), EccResult::kClean);
}

TEST_P(EccSizes, TwoFlippedBitsAreDetectedNeverMiscorrected) {
    const size_t len = GetParam();
    const std::vector<uint8_t> good = randomBytes(len, uint32_t(len) + 7);
    const uint32_t code = eccCode(good.data(), len);
    const size_t bits = len * 8 + 26;  // data bits, then code bits
    std::mt19937 rng(5);
    auto flip = [&](std::vector<uint8_t>& data, uint32_t& c, size_t bit) {
        if (bit < len * 8) {
            data[bit / 8] ^= uint8_t(1u << (bit % 8));
        } else {
            c ^= 1u << (bit - len * 8);
        }
    };
    for (int sample = 0; sample < 20000; sample++) {
        size_t a = rng() % bits, b = rng() % bits;
        if (a == b) {
            continue;
        }
        std::vector<uint8_t> data = good;
        uint32_t c = code;
        flip(data, c, a);
        flip(data, c, b);
        ASSERT_EQ(eccCorrect(data.data(), len, c), EccResult::kUncorrectable) << a << " " << b;
    }
    // Neighbours and the far ends, where address patterns are closest.
    for (size_t a : {size_t(0), size_t(1), size_t(7), size_t(8), len * 8 - 1}) {
        for (size_t b = 0; b < bits; b++) {
            if (a == b) {
                continue;
            }
            std::vector<uint8_t> data = good;
            uint32_t c = code;
            flip(data, c, a);
            flip(data, c, b);
            ASSERT_EQ(eccCorrect(data.data(), len, c), EccResult::kUncorrectable) << a << " " << b;
        }
    }
}

std::string sizeName(const ::testing::TestParamInfo<size_t>& info) {
    return "Bytes" + std::to_string(info.param);
}

INSTANTIATE_TEST_SUITE_P(Lengths, EccSizes, ::testing::Values(512, 524, 1, 13, 1024), sizeName);

// The code does not depend on how the data is cut into words.
TEST(Ecc, CodeOfAnAllZeroOrAllOneSectorIsFixed) {
    std::vector<uint8_t> zeros(512, 0), ones(512, 0xff);
    // No bit set: every parity zero; the unused top bits are written as ones.
    EXPECT_EQ(eccCode(zeros.data(), 512), 0xfc000000u);
    // 4096 bits set: each address bit is set in half of them, an even count.
    EXPECT_EQ(eccCode(ones.data(), 512), 0xfc000000u);
    // One bit at address 0x1234 sets exactly the parities that spell it.
    std::vector<uint8_t> one(1024, 0);
    one[0x1234 / 8] = uint8_t(1u << (0x1234 % 8));
    EXPECT_EQ(eccCode(one.data(), 1024) & 0x3ffffff, 0x1234u | (0x1fffu & ~0x1234u) << 13);
}

// The code as it is defined, bit by bit: for each address bit the parity of the set bits
// whose address has it set, and of those whose address has it clear.
uint32_t codeByDefinition(const std::vector<uint8_t>& data) {
    uint32_t set = 0, clear = 0;
    for (uint32_t a = 0; a < data.size() * 8; a++) {
        if (data[a / 8] >> (a % 8) & 1) {
            set ^= a;
            clear ^= ~a & 0x1fff;
        }
    }
    return set | clear << 13 | 0xfc000000u;
}

// Every way the code is computed (vector lanes where the processor has them, words
// otherwise) gives the defined code, at the lengths around a sector and two.
TEST(Ecc, EveryWayOfComputingGivesTheDefinedCode) {
    for (size_t len : {1, 7, 8, 9, 127, 128, 511, 512, 513, 524, 575, 576, 1023, 1024}) {
        for (uint32_t seed = 0; seed < 3; seed++) {
            std::vector<uint8_t> data = randomBytes(len, uint32_t(len * 3 + seed));
            uint32_t want = codeByDefinition(data);
            ASSERT_EQ(eccCode(data.data(), len), want) << len;
            ASSERT_EQ(eccCodePortable(data.data(), len), want) << len;
        }
    }
}

// A sealed page of every page size opens intact; a flipped bit anywhere in data or spare
// is mended; two in one sector fail the page.
TEST(PageSeal, SealedPagesOpenAndSingleFlipsAnywhereAreMended) {
    for (uint32_t pageSize : {512u, 2048u, 4096u}) {
        Geometry g{pageSize, 0, 8, 8};
        g.spareSize = spareBytesNeeded(g);
        std::vector<uint8_t> data = randomBytes(pageSize, pageSize), spare(g.spareSize);
        PageTag tag{kPageData, 17, 3, 9};
        sealPage(g, data.data(), tag, spare.data());
        for (uint32_t bit = 0; bit < (pageSize + g.spareSize) * 8; bit += 7) {
            std::vector<uint8_t> d = data, s = spare;
            uint32_t spareByte = bit / 8 - pageSize;
            bool unusedCodeBit = bit / 8 >= pageSize && spareByte >= kPageTagBytes &&
                                 (spareByte - kPageTagBytes) % 4 == 3 && bit % 8 >= 2;
            if (unusedCodeBit) {
                continue;  // the top 6 bits of each code are not part of it
            }
            uint8_t* at = bit / 8 < pageSize ? &d[bit / 8] : &s[spareByte];
            *at ^= uint8_t(1u << (bit % 8));
            PageCheck check = openPage(g, d.data(), s.data());
            ASSERT_TRUE(check.intact) << pageSize << " bit " << bit;
            ASSERT_EQ(check.corrected, 1u);
            ASSERT_EQ(d, data);
            ASSERT_EQ(s, spare);
        }
        PageTag back = pageTag(spare.data());
        EXPECT_EQ(back.kind, kPageData);
        EXPECT_EQ(back.node, 17);
        EXPECT_EQ(back.fileBlock, 3u);
        EXPECT_EQ(back.page, 9);
        std::vector<uint8_t> d = data, s = spare;
        d[pageSize - 1] ^= 0x03;
        PageCheck check = openPage(g, d.data(), s.data());
        EXPECT_FALSE(check.intact);
        EXPECT_TRUE(check.uncorrectable);
        // An erased page is no sealed page.
        std::vector<uint8_t> erased(pageSize, 0xff), erasedSpare(g.spareSize, 0xff);
        EXPECT_FALSE(openPage(g, erased.data(), erasedSpare.data()).intact);
    }
}

// A page sealed with the bytes of a page just read (a copy inside the flash) gets the
// spare area a seal with nothing read before gives, whatever that read was: the same
// bytes, bytes that differ in one byte only, bytes a correction mended, a page of another
// strength. Each runs in a thread of its own, which has read nothing else.
TEST(PageSeal, APageSealedWithTheBytesOfAPageJustReadGetsTheSpareOfAFreshSeal) {
    const Geometry g;  // format 5 gives it t = 7
    Geometry other = g;
    other.spareSize = 128;  // t = 16
    const std::vector<uint8_t> a = randomBytes(g.pageSize, 41);
    PageBinding readAt{900, true, 77}, writeAt{4100, true, 78};
    readAt.strong = writeAt.strong = true;
    const PageTag tag{kPageData, 3, 12, 5};
    auto sealAlone = [&](const Geometry& geometry, std::vector<uint8_t> data, PageBinding at) {
        std::vector<uint8_t> spare(geometry.spareSize);
        std::thread([&] { sealPage(geometry, data.data(), tag, spare.data(), at); }).join();
        return spare;
    };
    struct Case {
        const char* what;
        const Geometry* readGeometry;
        size_t flipBit;     // a bit of the page read flipped (~0: none)
        size_t changeByte;  // a byte of the page written changed (~0: none)
        bool readIntact;    // what the read found
    };
    const size_t none = ~size_t(0);
    const Case cases[] = {
        {"the same bytes", &g, none, none, true},
        {"the last byte differs", &g, none, g.pageSize - 1, true},
        {"the first byte differs", &g, none, 0, true},
        {"a byte of the third sector differs", &g, none, 1100, true},
        {"the read was mended", &g, 8 * 600 + 3, none, true},
        {"the read was of another strength", &other, none, none, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> written = a;
        if (c.changeByte != none) {
            written[c.changeByte] ^= 0x40;
        }
        const std::vector<uint8_t> want = sealAlone(g, written, writeAt);
        std::vector<uint8_t> got(g.spareSize);
        bool intact = false;
        std::thread([&] {
            const Geometry& rg = *c.readGeometry;
            std::vector<uint8_t> d = a, sp(rg.spareSize);
            sealPage(rg, d.data(), tag, sp.data(), readAt);
            if (c.flipBit != none) {
                d[c.flipBit / 8] ^= uint8_t(1u << (c.flipBit % 8));
            }
            intact = openPage(rg, d.data(), sp.data(), readAt).intact;
            sealPage(g, written.data(), tag, got.data(), writeAt);
        }).join();
        EXPECT_EQ(intact, c.readIntact);
        EXPECT_EQ(got, want);
        std::vector<uint8_t> back = written;
        EXPECT_TRUE(openPage(g, back.data(), got.data(), writeAt).intact);
    }
}

}  // namespace
}  // namespace nandfs
