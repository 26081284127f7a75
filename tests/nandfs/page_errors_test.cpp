// Bit errors over whole pages of the current format: what the sector codes and the page's
// checksum together let through (nothing), and what they mend (everything within the
// codes' strength), counted over many random pages and over patterns made to beat them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "sim/nandfs/bytes.h"
#include "sim/nandfs/ecc.h"
#include "sim/nandfs/pages.h"
#include "sim/nandfs/sector_code.h"

using namespace nandfs;

namespace {

const Geometry kDefault{2048, 64, 64, 2048};
constexpr uint32_t kSector = kEccSectorBytes;

struct Page {
    std::vector<uint8_t> data, spare;
};

PageBinding bindingFor(uint32_t place, uint32_t stamp, bool strong) {
    PageBinding b{place, true, stamp};
    b.strong = strong;
    return b;
}

Page sealed(const Geometry& g, std::mt19937& rng, const PageBinding& binding) {
    Page p{std::vector<uint8_t>(g.pageSize), std::vector<uint8_t>(g.spareSize)};
    for (auto& b : p.data) {
        b = uint8_t(rng());
    }
    sealPage(g, p.data.data(), PageTag{kPageData, 7, 3, 5}, p.spare.data(), binding);
    return p;
}

void flipBit(Page& p, uint32_t bit) {
    const uint32_t byte = bit / 8;
    uint8_t* at = byte < p.data.size() ? &p.data[byte] : &p.spare[byte - p.data.size()];
    *at ^= uint8_t(1u << (bit % 8));
}

// Which code guards a bit of the page (data then spare) in format 5: the sector's run,
// or -1 for the bytes no code covers (the spare area's unused tail, the codes' padding).
int runOf(const Geometry& g, uint32_t bit) {
    const uint32_t byte = bit / 8, sectors = g.pageSize / kSector;
    if (byte < g.pageSize) {
        return int(byte / kSector);
    }
    const uint32_t s = byte - g.pageSize;
    if (s < kStrongSpareHead) {
        return int(sectors - 1);
    }
    const SectorCode& code = SectorCode::ofStrength(strongStrength(g));
    const uint32_t each = code.checkBytes(), k = (s - kStrongSpareHead) / each;
    if (k >= sectors) {
        return -1;
    }
    const uint32_t within = (s - kStrongSpareHead) % each;
    const uint32_t at = 8 * (each - 1 - within) + bit % 8;  // in the padded check value
    return at < 8 * each - code.checkBits() ? -1 : int(k);
}

uint32_t pagesToTry() {
    const char* soak = std::getenv("VARDO_SOAK");
    return soak != nullptr && *soak != '\0' ? 100000 : 10000;
}

}  // namespace

// Random errors of 1 to 16 bits per page, anywhere in its data and spare bytes: no page
// opens with one wrong byte, and every page whose runs each hold at most the bits the
// codes correct opens with its own bytes again.
TEST(PageErrors, RandomErrorsUpTo16BitsPerPageNeverPassAsData) {
    const Geometry& g = kDefault;
    ASSERT_EQ(strongStrength(g), 7u);
    const uint32_t corrects = SectorCode::ofStrength(strongStrength(g)).corrects();
    const uint32_t sectors = g.pageSize / kSector;
    std::mt19937 rng(2027);
    const uint32_t pages = pagesToTry();
    uint64_t withinStrength = 0, corrected = 0, beyond = 0, refused = 0, wrongBytes = 0, mended = 0;
    for (uint32_t n = 0; n < pages; n++) {
        const uint32_t place = rng() % g.pageCount(), stamp = rng();
        const PageBinding binding = bindingFor(place, stamp, true);
        const Page good = sealed(g, rng, binding);
        Page bad = good;
        const uint32_t flips = 1 + n % 16;
        std::set<uint32_t> at;
        while (at.size() < flips) {
            at.insert(rng() % ((g.pageSize + g.spareSize) * 8));
        }
        std::vector<uint32_t> perRun(sectors, 0);
        for (uint32_t bit : at) {
            flipBit(bad, bit);
            const int run = runOf(g, bit);
            if (run >= 0) {
                perRun[uint32_t(run)]++;
            }
        }
        bool within = true;
        for (uint32_t c : perRun) {
            within &= c <= corrects;
        }
        const PageCheck check = openPage(g, bad.data.data(), bad.spare.data(), binding);
        if (check.intact) {
            for (size_t i = 0; i < g.pageSize; i++) {
                wrongBytes += bad.data[i] != good.data[i];
            }
            mended += check.corrected;
        }
        if (within) {
            withinStrength++;
            corrected += check.intact && bad.data == good.data;
        } else {
            beyond++;
            refused += !check.intact;
        }
    }
    std::printf(
        "pages %u: %llu within the codes' strength, %llu of them corrected; %llu "
        "beyond it, %llu refused; %llu bits mended; %llu wrong bytes returned\n",
        pages, (unsigned long long)withinStrength, (unsigned long long)corrected,
        (unsigned long long)beyond, (unsigned long long)refused, (unsigned long long)mended,
        (unsigned long long)wrongBytes);
    EXPECT_EQ(wrongBytes, 0u);
    EXPECT_EQ(corrected, withinStrength);
    EXPECT_GT(beyond, 0u);  // the sample reaches past the strength
}

// At the limits, in one run and spread over all: as many bits as the code corrects in a
// sector are mended, one or two more are refused, and that many in every run at once is
// mended too.
TEST(PageErrors, EachSectorMendsUpToItsStrengthAndRefusesOneOrTwoMore) {
    const Geometry& g = kDefault;
    const uint32_t corrects = SectorCode::ofStrength(strongStrength(g)).corrects();
    ASSERT_EQ(corrects, 6u);
    struct Case {
        const char* what;
        std::vector<uint32_t> perSector;  // flips in the data of each sector
        bool opens;
    };
    const Case cases[] = {
        {"6 in the first sector", {6, 0, 0, 0}, true},
        {"7 in the first sector", {7, 0, 0, 0}, false},
        {"8 in the first sector", {8, 0, 0, 0}, false},
        {"6 in the last sector, which also guards the tag", {0, 0, 0, 6}, true},
        {"7 in the last sector", {0, 0, 0, 7}, false},
        {"6 in every sector", {6, 6, 6, 6}, true},
        {"6 in three sectors, 7 in one", {6, 6, 7, 6}, false},
    };
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        for (int trial = 0; trial < 40; trial++) {
            const PageBinding binding = bindingFor(100, 9, true);
            const Page good = sealed(g, rng, binding);
            Page bad = good;
            for (uint32_t s = 0; s < c.perSector.size(); s++) {
                std::set<uint32_t> at;
                while (at.size() < c.perSector[s]) {
                    at.insert(s * kSector * 8 + rng() % (kSector * 8));
                }
                for (uint32_t bit : at) {
                    flipBit(bad, bit);
                }
            }
            const PageCheck check = openPage(g, bad.data.data(), bad.spare.data(), binding);
            ASSERT_EQ(check.intact, c.opens) << c.what;
            if (c.opens) {
                ASSERT_EQ(bad.data, good.data) << c.what;
                ASSERT_EQ(bad.spare, good.spare) << c.what;
            } else {
                ASSERT_TRUE(check.uncorrectable) << c.what;
            }
        }
    }
}

// Patterns made to beat the single-bit code: in each of two sectors a set of four bits
// whose addresses XOR to zero, chosen so that the eight flips leave the page checksum as
// it was. Three of each four flipped make that code "correct" the fourth; all four leave
// its syndrome clean. The older format returns the wrong bytes as data (the hole this
// format closes); the current format mends both patterns.
TEST(PageErrors, TwoSectorPatternsThatBeatTheSingleBitCodeAreMended) {
    const Geometry& g = kDefault;
    std::mt19937 rng(99);
    std::vector<uint8_t> data(g.pageSize);
    for (auto& b : data) {
        b = uint8_t(rng());
    }
    // What flipping each bit of the first two sectors does to the page's checksum: a
    // linear map, so a set of flips changes it by the XOR of their values.
    const uint32_t base = checksum(data.data(), g.pageSize);
    std::vector<uint32_t> effect(2 * kSector * 8);
    for (uint32_t bit = 0; bit < effect.size(); bit++) {
        data[bit / 8] ^= uint8_t(1u << (bit % 8));
        effect[bit] = checksum(data.data(), g.pageSize) ^ base;
        data[bit / 8] ^= uint8_t(1u << (bit % 8));
    }
    struct Quad {
        uint32_t a, b, c, d;  // bit addresses within the sector, d = a ^ b ^ c
    };
    auto randomQuad = [&] {
        for (;;) {
            Quad q{uint32_t(rng() % 4096), uint32_t(rng() % 4096), uint32_t(rng() % 4096), 0};
            q.d = q.a ^ q.b ^ q.c;
            std::set<uint32_t> distinct{q.a, q.b, q.c, q.d};
            if (distinct.size() == 4) {
                return q;
            }
        }
    };
    auto effectOf = [&](const Quad& q, uint32_t sector) {
        const uint32_t o = sector * kSector * 8;
        return effect[o + q.a] ^ effect[o + q.b] ^ effect[o + q.c] ^ effect[o + q.d];
    };
    // Meet in the middle: quads of the first sector by their effect, then quads of the
    // second until one cancels a first one's.
    std::unordered_map<uint32_t, Quad> first;
    while (first.size() < (1u << 18)) {
        Quad q = randomQuad();
        first.emplace(effectOf(q, 0), q);
    }
    Quad q0{}, q1{};
    bool found = false;
    for (uint32_t tries = 0; tries < (1u << 22) && !found; tries++) {
        q1 = randomQuad();
        auto it = first.find(effectOf(q1, 1));
        if (it != first.end()) {
            q0 = it->second;
            found = true;
        }
    }
    ASSERT_TRUE(found);
    struct Pattern {
        const char* what;
        std::vector<uint32_t> bits;  // page data bits
    };
    const uint32_t s1 = kSector * 8;
    const Pattern patterns[] = {
        {"3 + 3", {q0.a, q0.b, q0.c, s1 + q1.a, s1 + q1.b, s1 + q1.c}},
        {"4 + 4", {q0.a, q0.b, q0.c, q0.d, s1 + q1.a, s1 + q1.b, s1 + q1.c, s1 + q1.d}},
    };
    for (const Pattern& p : patterns) {
        for (bool strong : {false, true}) {
            SCOPED_TRACE(std::string(p.what) + (strong ? ", current format" : ", format 4"));
            const PageBinding binding = bindingFor(321, 17, strong);
            Page good{data, std::vector<uint8_t>(g.spareSize)};
            sealPage(g, good.data.data(), PageTag{kPageData, 7, 3, 5}, good.spare.data(), binding);
            Page bad = good;
            for (uint32_t bit : p.bits) {
                bad.data[bit / 8] ^= uint8_t(1u << (bit % 8));
            }
            const PageCheck check = openPage(g, bad.data.data(), bad.spare.data(), binding);
            ASSERT_TRUE(check.intact);
            size_t wrong = 0;
            for (size_t i = 0; i < g.pageSize; i++) {
                wrong += bad.data[i] != good.data[i];
            }
            if (strong) {
                EXPECT_EQ(wrong, 0u);
                EXPECT_EQ(check.corrected, p.bits.size());
            } else {
                EXPECT_GT(wrong, 0u) << "the pattern no longer beats the single-bit code";
            }
        }
    }
}

// Past the codes' reach: a sector changed by a whole codeword of its code (the generator,
// moved into the data) reads as clean to the code, and with up to as many flips more as
// the code corrects it is "corrected" into those wrong bytes. Only the page's checksum,
// computed after the correction, is left to see it: the page never opens.
TEST(PageErrors, ACodewordAddedToASectorIsCaughtByThePageChecksum) {
    const Geometry& g = kDefault;
    const SectorCode& code = SectorCode::ofStrength(strongStrength(g));
    const uint32_t r = code.checkBits();
    std::mt19937 rng(123);
    uint32_t weight = 0;
    for (uint32_t extra = 0; extra <= code.corrects(); extra++) {
        for (uint32_t sector : {0u, 2u}) {
            const PageBinding binding = bindingFor(77, 5, true);
            const Page good = sealed(g, rng, binding);
            Page bad = good;
            // g(x) x^shift lies wholly in the data degrees r .. r + 4095 of the run
            const uint32_t shift = r + rng() % (kSector * 8 - r - 1);
            weight = 0;
            std::set<uint32_t> flipped;
            for (uint32_t i = 0; i <= r; i++) {
                if ((code.generator()[i / 64] >> (i % 64)) & 1) {
                    const uint32_t q = shift + i - r;  // data degree: from the run's last bit
                    const uint32_t bit = (kSector - 1 - q / 8) * 8 + q % 8;
                    flipped.insert(sector * kSector * 8 + bit);
                    weight++;
                }
            }
            for (uint32_t bit : flipped) {
                flipBit(bad, bit);
            }
            std::set<uint32_t> more;
            while (more.size() < extra) {
                const uint32_t bit = sector * kSector * 8 + rng() % (kSector * 8);
                if (flipped.count(bit) == 0) {
                    more.insert(bit);
                }
            }
            for (uint32_t bit : more) {
                flipBit(bad, bit);
            }
            const PageCheck check = openPage(g, bad.data.data(), bad.spare.data(), binding);
            EXPECT_FALSE(check.intact) << "extra " << extra << " sector " << sector;
            EXPECT_FALSE(check.uncorrectable) << "the code should take it for its own";
            EXPECT_EQ(check.corrected, extra);
        }
    }
    std::printf("a codeword of weight %u added to a sector, with 0 to %u flips more: caught\n",
                weight, code.corrects());
}
