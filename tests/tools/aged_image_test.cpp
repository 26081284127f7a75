// vardo-nand on aged flash: check names the blocks that went bad, that are worn near the
// end of their endurance or that need scrubbing, without calling them damage; and it
// reports what an interrupted put left behind. info counts what its mount's reads
// corrected.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/nandfs/flash.h"
#include "sim/nandfs/nandfs.h"
#include "tests/tools/run.h"

namespace tools::test {
namespace {

using nandfs::FileSystem;
using nandfs::Flash;

std::vector<std::string> withOptions(std::vector<std::string> args,
                                     const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const nandfs::Identity kRoot{0, 0};

void put(FileSystem& fs, const std::string& path, const std::string& data) {
    ASSERT_EQ(fs.createFile(kRoot, path, nandfs::Attr{0, 0, 3, 3, 3, 0}), nandfs::kOk) << path;
    int32_t fd = fs.openFile(kRoot, path, nandfs::kOpenWrite);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fs.write(fd, reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size())),
              int32_t(data.size()));
    ASSERT_EQ(fs.close(fd), nandfs::kOk);
}

TEST(AgedImage, CheckNamesBadWornAndScrubBlocksAndCallsNoneOfThemDamage) {
    ScratchDir dir;
    const std::string image = dir / "aged.img";
    // Factory bad blocks inside the image and at its last block.
    RunResult r = nand(withOptions({"create", image, "--endurance", "10", "--bad-blocks", "7,63"},
                                   smallImageOptions()));
    ASSERT_EQ(r.status, 0) << r.err;
    uint32_t grown = 0, scrubbed = 0;
    {
        std::string error;
        std::shared_ptr<Flash> flash = Flash::open(image, error);
        ASSERT_TRUE(flash) << error;
        auto fs = FileSystem::mount(flash, error);
        ASSERT_TRUE(fs) << error;
        // A program fails in the middle of a file's write: its block is retired.
        put(*fs, "/a", std::string(3000, 'a'));
        flash->armFailure(2);
        put(*fs, "/b", std::string(6000, 'b'));
        ASSERT_EQ(fs->grownBadBlocks().size(), 1u);
        grown = fs->grownBadBlocks()[0];
        // Two free blocks worn to either side of 90% of the endurance of 10.
        for (uint32_t b : {40u, 41u}) {
            while (flash->wear(b) < (b == 40 ? 8u : 9u)) {
                ASSERT_EQ(flash->erase(b), nandfs::FlashResult::kOk);
            }
        }
        // One stored bit of /a flipped: its reads need correcting.
        put(*fs, "/c", std::string(512, 'c'));
        ASSERT_EQ(fs->sync(), nandfs::kOk);
    }
    // Where /c lies: the block the tool's own listing names is not shown, so find it by
    // reading the image: the first page whose data is 512 'c's.
    {
        std::string error;
        std::shared_ptr<Flash> flash = Flash::open(image, error);
        ASSERT_TRUE(flash) << error;
        const nandfs::Geometry& g = flash->geometry();
        std::vector<uint8_t> data(g.pageSize);
        for (uint32_t p = 0; p < g.pageCount(); p++) {
            if (flash->read(p, data.data(), nullptr) == nandfs::FlashResult::kOk &&
                data == std::vector<uint8_t>(g.pageSize, 'c')) {
                flash->corrupt(p, 17, 0x04);
                scrubbed = p / g.pagesPerBlock;
                break;
            }
        }
        ASSERT_NE(scrubbed, 0u);
        ASSERT_TRUE(flash->sync());
    }
    const std::string at = image + ": ";
    for (int pass = 0; pass < 2; pass++) {  // the check moves nothing: the same twice
        r = nand({"check", image});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(
            r.out,
            at +
                "corrected on reading: 1 bits by the error-correcting code, 0 metadata "
                "pages from their copies (a commit rewrites them)\n" +
                at + "block 7 is factory bad\n" + at + "block 63 is factory bad\n" + at + "block " +
                std::to_string(grown) + " is bad: a program or erase of it failed\n" + at +
                "block 41 is worn past 90% of its endurance: 9 of 10 erases\n" + at + "block " +
                std::to_string(scrubbed) + " needs scrubbing: its stored bits needed correcting\n" +
                at + "consistent\n");
    }
    r = nand({"check", "--json", image});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["consistent"], true);
    ASSERT_EQ(j["blocks"].size(), 5u) << j.dump();
    const std::pair<const char*, uint32_t> expected[] = {
        {"factory", 7}, {"factory", 63}, {"bad", grown}, {"worn", 41}, {"scrub", scrubbed}};
    for (size_t k = 0; k < 5; k++) {
        EXPECT_EQ(j["blocks"][k]["kind"], expected[k].first) << k;
        EXPECT_EQ(j["blocks"][k]["block"], expected[k].second) << k;
    }
    EXPECT_EQ(j["blocks"][0]["text"], "block 7 is factory bad");
    // The statistics count the grown bad block.
    r = nand({"info", "--json", image});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["statistics"]["badBlocks"], 3);
}

// info counts what the reads of its own mount corrected: none on a clean image; one
// stored bit flipped in every written page of the metadata blocks (the first four of a
// new image, where the state it mounts lives) is counted.
TEST(AgedImage, InfoCountsWhatTheReadsOfItsMountCorrected) {
    ScratchDir dir;
    const std::string image = dir / "info.img";
    ASSERT_EQ(nand(withOptions({"create", image}, smallImageOptions())).status, 0);
    auto corrected = [&](std::string& text) {
        RunResult r = nand({"info", image});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string label = "  Bits corrected:   ";
        size_t at = r.out.find(label);
        EXPECT_NE(at, std::string::npos) << r.out;
        text = at == std::string::npos
                   ? ""
                   : r.out.substr(at + label.size(), r.out.find('\n', at) - at - label.size());
        r = nand({"info", "--json", image});
        EXPECT_EQ(r.status, 0) << r.err;
        return nlohmann::json::parse(r.out)["errorCorrection"]["corrected"].get<uint64_t>();
    };
    std::string text;
    EXPECT_EQ(corrected(text), 0u);
    EXPECT_EQ(text, "0");
    uint32_t flipped = 0;
    {
        std::string error;
        std::shared_ptr<Flash> flash = Flash::open(image, error);
        ASSERT_TRUE(flash) << error;
        const nandfs::Geometry& g = flash->geometry();
        std::vector<uint8_t> data(g.pageSize);
        for (uint32_t p = 0; p < 4 * g.pagesPerBlock; p++) {
            if (flash->read(p, data.data(), nullptr) == nandfs::FlashResult::kOk &&
                data != std::vector<uint8_t>(g.pageSize, 0xff)) {
                flash->corrupt(p, 5, 0x10);
                flipped++;
            }
        }
        ASSERT_TRUE(flash->sync());
    }
    ASSERT_GT(flipped, 0u);
    const uint64_t count = corrected(text);
    EXPECT_GT(count, 0u);
    EXPECT_EQ(text, std::to_string(count));
}

TEST(AgedImage, CheckReportsWhatAnInterruptedPutLeftAndRepairRemovesIt) {
    ScratchDir dir;
    const std::string image = dir / "left.img";
    RunResult r = nand(withOptions({"create", image}, smallImageOptions()));
    ASSERT_EQ(r.status, 0) << r.err;
    {
        std::string error;
        std::shared_ptr<Flash> flash = Flash::open(image, error);
        ASSERT_TRUE(flash) << error;
        auto fs = FileSystem::mount(flash, error);
        ASSERT_TRUE(fs) << error;
        ASSERT_EQ(fs->createDir(kRoot, "/d", nandfs::Attr{0, 0, 3, 3, 3, 0}), nandfs::kOk);
        // What a put cut off leaves: its staging file beside the place; a folder of that
        // name is the user's.
        put(*fs, "/d/~put.tmp", std::string(700, 'p'));
        ASSERT_EQ(fs->createDir(kRoot, "/~put.tmp", nandfs::Attr{0, 0, 3, 3, 3, 0}), nandfs::kOk);
        ASSERT_EQ(fs->sync(), nandfs::kOk);
    }
    r = nand({"check", image});
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_EQ(r.out,
              image + ": /d/~put.tmp: left by an interrupted put (check --repair removes it)\n");
    r = nand({"check", "--json", image});
    nlohmann::json j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["findings"].size(), 1u);
    EXPECT_EQ(j["findings"][0]["kind"], "leftover");
    EXPECT_EQ(j["findings"][0]["path"], "/d/~put.tmp");
    r = nand({"check", "--repair", image});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    r = nand({"check", image});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, image + ": consistent\n");
}

}  // namespace
}  // namespace tools::test
