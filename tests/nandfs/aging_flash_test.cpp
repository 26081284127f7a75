// The flash model wears out: blocks rated for an endurance fail past it, failures are
// reported as a status and leave what a real chip leaves, can be injected, and the
// blocks' state outlives the process in the image file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "sim/nandfs/bytes.h"
#include "sim/nandfs/flash.h"
#include "tests/nandfs/support.h"

namespace nandfs {
namespace {

Geometry rated(uint32_t endurance) {
    Geometry g = test::smallGeometry();
    g.endurance = endurance;
    return g;
}

std::vector<uint8_t> bytesOf(uint32_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; i++) {
        v[i] = uint8_t(seed ^ (i * 13));
    }
    return v;
}

// Erases block b until its wear is `wear`.
void wearTo(Flash& flash, uint32_t b, uint32_t wear) {
    while (flash.wear(b) < wear) {
        ASSERT_EQ(flash.erase(b), FlashResult::kOk) << "block " << b << " at " << flash.wear(b);
    }
}

TEST(AgingFlash, AnEraseFailsOnlyPastTheBlocksLifetimeAndTheBlockStaysWornOut) {
    auto flash = Flash::createInMemory(rated(20), {});
    const Geometry& g = flash->geometry();
    for (uint32_t b : {0u, 7u, 63u}) {
        const uint32_t life = flash->lifetime(b);
        EXPECT_GE(life, 20u);
        EXPECT_LE(life, 20u + 20u / 16);
        // Every erase up to the lifetime succeeds, the one after fails.
        wearTo(*flash, b, life);
        EXPECT_FALSE(flash->wornOut(b));
        std::vector<uint8_t> data = bytesOf(g.pageSize, uint8_t(b));
        for (uint32_t p = 0; p < g.pagesPerBlock; p++) {
            (void)flash->program(b * g.pagesPerBlock + p, data.data(), nullptr);
        }
        EXPECT_EQ(flash->erase(b), FlashResult::kEraseFailed);
        EXPECT_TRUE(flash->wornOut(b));
        EXPECT_EQ(flash->wear(b), life + 1);
        // The failed erase cleared the first half of the block's pages only.
        EXPECT_TRUE(test::readRaw(*flash, b * g.pagesPerBlock).erased);
        EXPECT_TRUE(test::readRaw(*flash, b * g.pagesPerBlock + g.pagesPerBlock / 2 - 1).erased);
        EXPECT_FALSE(test::readRaw(*flash, b * g.pagesPerBlock + g.pagesPerBlock / 2).erased);
        // Worn out for good: every later erase and program of it fails.
        EXPECT_EQ(flash->erase(b), FlashResult::kEraseFailed);
        EXPECT_EQ(flash->program(b * g.pagesPerBlock, data.data(), nullptr),
                  FlashResult::kProgramFailed);
    }
    // The blocks' lifetimes are not all the same erase.
    std::set<uint32_t> lives;
    for (uint32_t b = 0; b < g.blockCount; b++) {
        lives.insert(flash->lifetime(b));
    }
    EXPECT_GT(lives.size(), 1u);
    EXPECT_FALSE(flash->wornOut(1));
}

TEST(AgingFlash, ProgramsFailOnlyOnceTheWearReachesTheEndurance) {
    struct Case {
        uint32_t wear;
        bool mayFail;
    } cases[] = {{0, false}, {29, false}, {30, true}, {31, true}};
    for (const Case& c : cases) {
        auto flash = Flash::createInMemory(rated(30), {});
        const Geometry& g = flash->geometry();
        uint32_t failed = 0;
        uint64_t programFailures = 0;
        std::vector<uint8_t> data = bytesOf(g.pageSize, 3);
        // Across a few blocks that live that long, so that one lucky block does not decide.
        uint32_t blocks = 0;
        for (uint32_t b = 0; b < g.blockCount && blocks < 4; b++) {
            if (flash->lifetime(b) < c.wear) {
                continue;
            }
            blocks++;
            wearTo(*flash, b, c.wear);
            const uint64_t before = flash->failures();
            for (uint32_t p = 0; p < g.pagesPerBlock; p++) {
                FlashResult r = flash->program(b * g.pagesPerBlock + p, data.data(), nullptr);
                ASSERT_TRUE(r == FlashResult::kOk || r == FlashResult::kProgramFailed);
                failed += r == FlashResult::kProgramFailed;
            }
            programFailures += flash->failures() - before;
        }
        ASSERT_EQ(blocks, 4u);
        EXPECT_EQ(failed > 0, c.mayFail) << "wear " << c.wear << ": " << failed << " failed";
        EXPECT_EQ(programFailures, failed);
    }
}

TEST(AgingFlash, AFailedProgramLeavesThePageProgrammedAndUnreliable) {
    auto flash = Flash::createInMemory(rated(100), {});
    const Geometry& g = flash->geometry();
    std::vector<uint8_t> data = bytesOf(g.pageSize, 0x5a), spare = bytesOf(g.spareSize, 0x11);
    flash->armFailure(1);
    EXPECT_EQ(flash->program(40, data.data(), spare.data()), FlashResult::kProgramFailed);
    test::RawPage back = test::readRaw(*flash, 40);
    // Some bits the program should have cleared stayed set; none it left set got cleared.
    EXPECT_NE(back.data, data);
    for (uint32_t i = 0; i < g.pageSize; i++) {
        ASSERT_EQ(back.data[i] & data[i], data[i]) << "byte " << i;
    }
    EXPECT_EQ(flash->program(40, data.data(), spare.data()), FlashResult::kAlreadyProgrammed);
    // The failure was one operation's: the next program and the erase succeed, and the
    // block is not worn out by it.
    EXPECT_EQ(flash->program(41, data.data(), spare.data()), FlashResult::kOk);
    EXPECT_FALSE(flash->wornOut(40 / g.pagesPerBlock));
    EXPECT_EQ(flash->failures(), 1u);
}

TEST(AgingFlash, AnInjectedFailureHitsTheChosenOperationAndNoOther) {
    for (uint64_t at : {1u, 5u, 6u}) {
        auto flash = Flash::createInMemory(rated(100), {});
        const Geometry& g = flash->geometry();
        std::vector<uint8_t> data = bytesOf(g.pageSize, 1);
        flash->armFailure(at);
        // Operations 1..8: erase, program, erase, program ... on blocks 10, 11, ...
        for (uint64_t op = 1; op <= 8; op++) {
            uint32_t b = 10 + uint32_t(op / 2);
            FlashResult r = op % 2 == 1 ? flash->erase(b)
                                        : flash->program(b * g.pagesPerBlock, data.data(), nullptr);
            FlashResult failure =
                op % 2 == 1 ? FlashResult::kEraseFailed : FlashResult::kProgramFailed;
            EXPECT_EQ(r, op == at ? failure : FlashResult::kOk) << "armed " << at << ", op " << op;
        }
        EXPECT_EQ(flash->failures(), 1u);
    }
}

TEST(AgingFlash, RandomFailuresAreSeeded) {
    auto run = [](uint64_t seed) {
        auto flash = Flash::createInMemory(rated(100000), {});
        const Geometry& g = flash->geometry();
        std::vector<uint8_t> data = bytesOf(g.pageSize, 7);
        flash->setFailures(seed, 8);
        std::vector<bool> failed;
        for (uint32_t p = 0; p < 8 * g.pagesPerBlock; p++) {
            failed.push_back(flash->program(p, data.data(), nullptr) != FlashResult::kOk);
        }
        return failed;
    };
    std::vector<bool> a = run(1), b = run(1), c = run(2);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    size_t n = size_t(std::count(a.begin(), a.end(), true));
    // 128 programs at one in eight: far from none and far from all.
    EXPECT_GT(n, 4u);
    EXPECT_LT(n, 40u);
}

TEST(AgingFlash, ARunStopsAtItsFailedPageAsProgramsInTurnWould) {
    auto flash = Flash::createInMemory(rated(100), {});
    const Geometry& g = flash->geometry();
    const uint32_t count = g.pagesPerBlock;
    std::vector<uint8_t> data(size_t(count) * g.pageSize, 0x21),
        spares(size_t(count) * g.spareSize, 0x43);
    flash->armFailure(5);
    EXPECT_EQ(flash->programRun(2 * g.pagesPerBlock, count, data.data(), spares.data()),
              FlashResult::kProgramFailed);
    for (uint32_t k = 0; k < count; k++) {
        test::RawPage page = test::readRaw(*flash, 2 * g.pagesPerBlock + k);
        EXPECT_EQ(page.erased, k > 4) << "page " << k;
        if (k < 4) {
            EXPECT_EQ(page.data, std::vector<uint8_t>(g.pageSize, 0x21));
        }
    }
    // A block worn past its endurance is programmed page by page too: a run into it
    // meets the failures programs in turn meet.
    wearTo(*flash, 3, 100);
    FlashResult r = flash->programRun(3 * g.pagesPerBlock, count, data.data(), spares.data());
    EXPECT_EQ(r, FlashResult::kProgramFailed);
}

TEST(AgingFlash, WearOutAndEnduranceLiveInTheImageFile) {
    std::string path = ::testing::TempDir() + "/aging_" + std::to_string(getpid()) + ".nand";
    std::string error;
    {
        auto flash = Flash::create(path, rated(12), {3}, error);
        ASSERT_TRUE(flash) << error;
        wearTo(*flash, 5, flash->lifetime(5));
        EXPECT_EQ(flash->erase(5), FlashResult::kEraseFailed);
        wearTo(*flash, 6, 4);
        ASSERT_TRUE(flash->sync());
    }
    {
        auto flash = Flash::open(path, error);
        ASSERT_TRUE(flash) << error;
        EXPECT_EQ(flash->geometry().endurance, 12u);
        EXPECT_TRUE(flash->wornOut(5));
        EXPECT_EQ(flash->wear(5), flash->lifetime(5) + 1);
        EXPECT_FALSE(flash->wornOut(6));
        EXPECT_EQ(flash->wear(6), 4u);
        EXPECT_EQ(flash->erase(5), FlashResult::kEraseFailed);
        EXPECT_TRUE(flash->isBad(3));
    }
    std::remove(path.c_str());
}

// The header an image file of version 1 has: no endurance, and room for one bad block
// more in its list; its pages in that version's layout.
std::vector<uint8_t> asVersionOne(std::vector<uint8_t> image, bool clearEndurance = true) {
    if (clearEndurance) {
        store32(&image[4088], 0);
    }
    return test::inEarlierLayout(image, 1);
}

TEST(AgingFlash, ImagesOfTheFirstVersionStillOpenAtTheDefaultEndurance) {
    std::string error;
    auto made = Flash::createInMemory(test::smallGeometry(), {2, 9});
    ASSERT_EQ(made->erase(4), FlashResult::kOk);
    auto old = Flash::fromBytes(asVersionOne(made->imageBytes()), error);
    ASSERT_TRUE(old) << error;
    EXPECT_EQ(old->geometry().endurance, 100000u);
    EXPECT_EQ(old->wear(4), 1u);
    EXPECT_TRUE(old->isBad(9));
    // A full first-version list (1014 blocks) reaches where the endurance now lies: it is
    // read as a list there, and a list that long in the new version is refused.
    Geometry g = test::smallGeometry();
    g.blockCount = 2048;
    std::vector<uint32_t> bad;
    for (uint32_t b = 0; b < Flash::kMaxFactoryBad; b++) {
        bad.push_back(b * 2 + 1);
    }
    auto most = Flash::createInMemory(g, bad);
    ASSERT_TRUE(most);
    std::vector<uint8_t> image = most->imageBytes();
    bad.push_back(2000);
    EXPECT_FALSE(Flash::createInMemory(g, bad));
    store32(&image[32], 1014);
    store32(&image[36 + 4 * 1013], 2000);
    store32(&image[4092], checksum(image.data(), 4092));
    EXPECT_FALSE(Flash::fromBytes(image, error));
    EXPECT_NE(error.find("bad-block list"), std::string::npos) << error;
    auto first = Flash::fromBytes(asVersionOne(image, false), error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(first->badBlockCount(), 1014u);
    EXPECT_TRUE(first->isBad(2000));
    EXPECT_EQ(first->geometry().endurance, 100000u);
}

TEST(AgingFlash, EnduranceIsAcceptedFromOneToTheLimit) {
    struct Case {
        uint32_t endurance;
        bool accepted;
    } cases[] = {{0, false}, {1, true}, {kMaxEndurance, true}, {kMaxEndurance + 1, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(Flash::createInMemory(rated(c.endurance), {}) != nullptr, c.accepted)
            << c.endurance;
    }
    // Rated for one erase: the first erase may pass, the lifetime's next one fails.
    auto flash = Flash::createInMemory(rated(1), {});
    EXPECT_EQ(flash->lifetime(0), 1u);
    EXPECT_EQ(flash->erase(0), FlashResult::kOk);
    EXPECT_EQ(flash->erase(0), FlashResult::kEraseFailed);
}

}  // namespace
}  // namespace nandfs
