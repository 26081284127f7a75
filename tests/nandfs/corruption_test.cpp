#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "sim/nandfs/metadata.h"
#include "tests/nandfs/support.h"

namespace nandfs {
namespace {

using namespace test;

// The first page whose data begins with the text.
uint32_t findPage(Flash& flash, const std::string& text) {
    std::vector<uint8_t> data(flash.geometry().pageSize);
    for (uint32_t p = 0; p < flash.geometry().pageCount(); p++) {
        if (flash.read(p, data.data(), nullptr) == FlashResult::kOk &&
            std::memcmp(data.data(), text.data(), text.size()) == 0) {
            return p;
        }
    }
    return UINT32_MAX;
}

class Corruption : public ::testing::Test {
  protected:
    void SetUp() override {
        fs = freshFs(flash);
        ASSERT_EQ(fs->createDir(kRoot, "/d", access(3, 3, 3)), kOk);
        putFile(*fs, "/d/one", "ONE:" + std::string(3000, '1'));
        putFile(*fs, "/d/two", "TWO:" + std::string(700, '2'));
    }
    std::shared_ptr<Flash> flash;
    std::unique_ptr<FileSystem> fs;
};

// Two flipped bits in one 512-byte sector are more than the code corrects: the page is
// damaged, and its data is never returned.
TEST_F(Corruption, DamagedDataPageReadsAsCorruptNeverAsData) {
    uint32_t page = findPage(*flash, "ONE:");
    ASSERT_NE(page, UINT32_MAX);
    for (uint32_t offset : {10u, 511u, 512u + 2u}) {  // data, last data byte, spare tag
        flash->corrupt(page, offset, 0x05);
        EXPECT_EQ(readFile(*fs, "/d/one"), "error " + std::to_string(kErrCorrupt)) << offset;
        auto findings = fs->check();
        ASSERT_EQ(findings.size(), 1u) << offset;
        EXPECT_NE(findings[0].find("damaged"), std::string::npos);
        EXPECT_EQ(readFile(*fs, "/d/two"), "TWO:" + std::string(700, '2'));
        flash->corrupt(page, offset, 0x05);  // repaired
        EXPECT_EQ(fs->check(), std::vector<std::string>{});
    }
    EXPECT_GT(fs->counters().eccUncorrectable, 0u);
    // A write that has to copy the damaged page fails and changes nothing.
    flash->corrupt(page, 100, 0x81);
    int32_t fd = fs->openFile(kRoot, "/d/one", kOpenReadWrite);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fs->seek(fd, 5, 0), 5);
    EXPECT_EQ(fs->write(fd, reinterpret_cast<const uint8_t*>("x"), 1), kErrCorrupt);
    ASSERT_EQ(fs->close(fd), kOk);
    flash->corrupt(page, 100, 0x81);
    EXPECT_EQ(readFile(*fs, "/d/one"), "ONE:" + std::string(3000, '1'));
}

// One flipped bit per sector, in the data, the tag or the code itself, is corrected and
// counted; a block whose stored bits needed it is rewritten elsewhere after the read.
TEST_F(Corruption, StoredSingleBitErrorsAreCorrectedCountedAndScrubbed) {
    const std::string one = "ONE:" + std::string(3000, '1');
    uint32_t page = findPage(*flash, "ONE:");
    ASSERT_NE(page, UINT32_MAX);
    flash->corrupt(page, 3, 0x10);             // data
    flash->corrupt(page + 1, 512 + 13, 0x40);  // the sector's code
    flash->corrupt(page + 2, 512 + 5, 0x01);   // the tag (the last sector's code covers it)
    flash->corrupt(page + 3, 200, 0x02);
    EXPECT_EQ(readFile(*fs, "/d/one"), one);
    Counters c = fs->counters();
    EXPECT_GE(c.eccCorrected, 4u);
    EXPECT_EQ(c.eccUncorrectable, 0u);
    EXPECT_EQ(c.blocksScrubbed, 1u);
    EXPECT_EQ(fs->check(), std::vector<std::string>{});
    // The file's block was rewritten elsewhere: nothing needs correcting any more.
    fs = remount(flash);
    EXPECT_EQ(readFile(*fs, "/d/one"), one);
    EXPECT_EQ(fs->counters().eccCorrected, 0u);
    EXPECT_EQ(fs->check(), std::vector<std::string>{});
}

// Read errors of the flash model (a bit flipped in the copy returned, not in the stored
// page) are corrected on the first read: never an error, never a rewrite.
TEST_F(Corruption, ReadBitErrorsAreCorrectedWithoutRewriting) {
    const std::string one = "ONE:" + std::string(3000, '1');
    flash->setBitErrors(99, 3);
    for (int i = 0; i < 50; i++) {
        ASSERT_EQ(readFile(*fs, "/d/one"), one) << i;
    }
    EXPECT_GT(fs->counters().eccCorrected, 10u);
    EXPECT_EQ(fs->counters().blocksScrubbed, 0u);
    // The metadata too: a mount under read errors finds the same tree.
    auto before = dumpTree(*fs);
    fs = remount(flash);
    ASSERT_TRUE(fs);
    EXPECT_EQ(dumpTree(*fs), before);
    EXPECT_EQ(fs->damageReport(), "");
    flash->setBitErrors(0, 0);
    EXPECT_EQ(fs->check(), std::vector<std::string>{});
}

// Most pages of the metadata ring are erased, and a read may flip a bit of an erased
// page too: a sound image mounted and checked under read errors reports no damage and
// shows its tree, however often the erased pages read with a bit flipped.
TEST_F(Corruption, ErasedMetadataPagesReadWithAFlippedBitAreNoDamage) {
    const std::string more = "MORE:" + std::string(300, 'm');
    putFile(*fs, "/d/three", more);  // records in the live block, erased pages after them
    const auto tree = dumpTree(*fs);
    for (uint32_t oneIn : {2u, 3u, 10u}) {
        for (uint64_t seed = 1; seed <= 20; seed++) {
            SCOPED_TRACE("a flipped bit in 1 of " + std::to_string(oneIn) + " reads, seed " +
                         std::to_string(seed));
            flash->setBitErrors(seed, oneIn);
            fs = remount(flash);
            ASSERT_TRUE(fs);
            EXPECT_EQ(fs->damageReport(), "");
            EXPECT_EQ(fs->check(), std::vector<std::string>{});
            EXPECT_TRUE(dumpTree(*fs) == tree);
            flash->setBitErrors(0, 0);
        }
    }
}

TEST(CorruptionAtFormat, DamagedOnlyCheckpointIsRefusedAtMount) {
    // Two bits of part 0 of the one checkpoint there is: nothing left to mount.
    std::shared_ptr<Flash> flash;
    auto fs = freshFs(flash);
    flash->corrupt(0, 100, 0x11);
    std::string error;
    EXPECT_FALSE(FileSystem::mount(flash, error));
    EXPECT_NE(error.find("no valid checkpoint"), std::string::npos) << error;
}

// Random damage anywhere in the used pages: the mount refuses or serves, and every file
// reads as one of its versions (absent, empty, complete) or as an error code.
TEST_F(Corruption, RandomDamageNeverYieldsGarbage) {
    const std::string one = "ONE:" + std::string(3000, '1');
    const std::string two = "TWO:" + std::string(700, '2');
    std::vector<uint8_t> pristine = flash->imageBytes();
    std::vector<uint32_t> used;
    {
        std::vector<uint8_t> data(512), spare(16);
        for (uint32_t p = 0; p < flash->geometry().pageCount(); p++) {
            (void)flash->read(p, data.data(), spare.data());
            if (std::any_of(data.begin(), data.end(), [](uint8_t b) { return b != 0xff; })) {
                used.push_back(p);
            }
        }
    }
    ASSERT_GT(used.size(), 4u);
    std::mt19937 rng(1234);
    int mounted = 0;
    for (int round = 0; round < 300; round++) {
        std::string error;
        std::shared_ptr<Flash> copy = Flash::fromBytes(pristine, error);
        ASSERT_TRUE(copy) << error;
        int flips = 1 + int(rng() % 4);
        for (int k = 0; k < flips; k++) {
            copy->corrupt(used[rng() % used.size()], rng() % 528, uint8_t(1u << (rng() % 8)));
        }
        auto damaged = FileSystem::mount(copy, error);
        if (!damaged) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        mounted++;
        std::string r1 = readFile(*damaged, "/d/one"), r2 = readFile(*damaged, "/d/two");
        std::set<std::string> ok1{one, "", "error -106", "error -103"};
        std::set<std::string> ok2{two, "", "error -106", "error -103"};
        EXPECT_TRUE(ok1.count(r1)) << "round " << round << ": " << r1.substr(0, 20);
        EXPECT_TRUE(ok2.count(r2)) << "round " << round << ": " << r2.substr(0, 20);
        (void)damaged->check();
        // Still usable for new work.
        putFile(*damaged, "/new", "fresh");
        EXPECT_EQ(readFile(*damaged, "/new"), "fresh");
    }
    EXPECT_GT(mounted, 0);
}

}  // namespace
}  // namespace nandfs
