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

TEST_F(Corruption, DamagedDataPageReadsAsCorruptNeverAsData) {
    uint32_t page = findPage(*flash, "ONE:");
    ASSERT_NE(page, UINT32_MAX);
    for (uint32_t offset : {10u, 511u, 512u + 2u}) {  // data, last data byte, spare
        flash->corrupt(page, offset, 0x04);
        EXPECT_EQ(readFile(*fs, "/d/one"), "error " + std::to_string(kErrCorrupt)) << offset;
        auto findings = fs->check();
        ASSERT_EQ(findings.size(), 1u) << offset;
        EXPECT_NE(findings[0].find("damaged"), std::string::npos);
        EXPECT_EQ(readFile(*fs, "/d/two"), "TWO:" + std::string(700, '2'));
        flash->corrupt(page, offset, 0x04);  // repaired
        EXPECT_EQ(fs->check(), std::vector<std::string>{});
    }
    // A write that has to copy the damaged page fails and changes nothing.
    flash->corrupt(page, 100, 0x80);
    int32_t fd = fs->openFile(kRoot, "/d/one", kOpenReadWrite);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fs->seek(fd, 5, 0), 5);
    EXPECT_EQ(fs->write(fd, reinterpret_cast<const uint8_t*>("x"), 1), kErrCorrupt);
    ASSERT_EQ(fs->close(fd), kOk);
    flash->corrupt(page, 100, 0x80);
    EXPECT_EQ(readFile(*fs, "/d/one"), "ONE:" + std::string(3000, '1'));
}

TEST_F(Corruption, DamagedNewestRecordFallsBackToThePreviousState) {
    auto before = dumpTree(*fs);
    ASSERT_EQ(fs->createDir(kRoot, "/late", access(3, 3, 3)), kOk);
    State state;
    MetaPosition pos;
    std::string error;
    auto meta = metadataBlocks(*flash);
    ASSERT_TRUE(loadState(*flash, meta, state, pos, error)) << error;
    uint32_t last = meta[pos.ring] * flash->geometry().pagesPerBlock + pos.nextPage - 1;
    flash->corrupt(last, 40, 0x01);
    fs = remount(flash);
    ASSERT_TRUE(fs);
    EXPECT_EQ(dumpTree(*fs), before);
    EXPECT_EQ(fs->check(), std::vector<std::string>{});
    // The torn record's page is skipped: the next commits go to a fresh checkpoint.
    ASSERT_EQ(fs->createDir(kRoot, "/later", access(3, 3, 3)), kOk);
    fs = remount(flash);
    Attr a;
    EXPECT_EQ(fs->getAttr(kRoot, "/later", a), kOk);
    EXPECT_EQ(fs->check(), std::vector<std::string>{});
}

TEST_F(Corruption, DamagedOnlyCheckpointIsRefusedAtMount) {
    flash->corrupt(0, 100, 0x10);  // part 0 of the one checkpoint there is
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

TEST_F(Corruption, ReadBitErrorsAreRetriedOrReported) {
    const std::string one = "ONE:" + std::string(3000, '1');
    flash->setBitErrors(99, 3);
    int good = 0;
    for (int i = 0; i < 50; i++) {
        std::string r = readFile(*fs, "/d/one");
        if (r == one) {
            good++;
        } else {
            EXPECT_EQ(r, "error " + std::to_string(kErrCorrupt));
        }
    }
    EXPECT_GT(good, 25);
    flash->setBitErrors(0, 0);
    fs = remount(flash);
    EXPECT_EQ(readFile(*fs, "/d/one"), one);
}

}  // namespace
}  // namespace nandfs
