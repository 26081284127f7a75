// vardo-nand get --salvage on a file with pages that no longer read: the first, a middle
// and the last (a part page), and all three at once; each damaged as a device meets it --
// a well-formed page of another file in its place, or more flipped bits in a sector than
// the code mends. Every other byte comes back, each lost page is named by its offset.
#include <gtest/gtest.h>

#include "sim/nandfs/flash.h"
#include "sim/nandfs/metadata.h"
#include "tests/nandfs/support.h"
#include "tests/tools/run.h"
#include "tools/cli.h"
#include "tools/nand_tool.h"

namespace tools::test {
namespace {

using nandfs::Flash;

// The flash page that holds byte offset of the file named name (written once: its pages
// are in place).
uint32_t pageOf(Flash& flash, const std::string& name, uint32_t offset) {
    nandfs::State s;
    nandfs::MetaPosition pos;
    std::string error;
    EXPECT_TRUE(nandfs::loadState(flash, nandfs::findMetadata(flash), s, pos, error)) << error;
    const nandfs::Geometry& g = flash.geometry();
    for (const nandfs::Node& n : s.nodes) {
        if (n.type == nandfs::kNodeFile && n.nameString() == name) {
            EXPECT_EQ(n.tailFrom, 0);
            EXPECT_EQ(n.tailAt, 0);
            uint32_t logical = offset / g.pageSize, b = n.head;
            for (uint32_t i = 0; i < logical / g.pagesPerBlock; i++) {
                b = s.fat[b];
            }
            return b * g.pagesPerBlock + logical % g.pagesPerBlock;
        }
    }
    ADD_FAILURE() << name << " not found";
    return 0;
}

enum class Damage { kMisplaced, kFlippedBits };

struct Case {
    const char* name;
    std::vector<uint32_t> pages;  // page indexes of the file
    Damage damage;
};

class Salvage : public ::testing::TestWithParam<Case> {};

TEST_P(Salvage, CopiesEveryReadablePageAndNamesEachLostOne) {
    const Case& c = GetParam();
    ScratchDir dir;
    const std::string image = dir / "s.img";
    std::vector<std::string> args{"create", image};
    for (const std::string& o : smallImageOptions()) {
        args.push_back(o);
    }
    ASSERT_EQ(nand(args).status, 0);
    // Two whole blocks and 300 bytes: 33 pages of 512 bytes, the last one part full.
    const std::vector<uint8_t> contents = pattern(2 * 16 * 512 + 300, 7);
    writeFile(dir / "f", contents);
    writeFile(dir / "other", pattern(3000, 9));
    ASSERT_EQ(nand({"put", image, dir / "f", "/f"}).status, 0);
    ASSERT_EQ(nand({"put", image, dir / "other", "/other"}).status, 0);
    {
        std::string error;
        std::shared_ptr<Flash> flash = Flash::open(image, error);
        ASSERT_TRUE(flash) << error;
        for (uint32_t p : c.pages) {
            const uint32_t at = pageOf(*flash, "f", p * 512);
            if (c.damage == Damage::kMisplaced) {
                nandfs::test::overwrite(
                    *flash, at, nandfs::test::readRaw(*flash, pageOf(*flash, "other", 512)));
            } else {
                for (uint32_t k = 0; k < 24; k++) {
                    flash->corrupt(at, 40 + 7 * k, 0x11);
                }
            }
        }
        ASSERT_TRUE(flash->sync());
    }
    // A plain get refuses the file and writes nothing.
    RunResult plain = nand({"get", image, "/f", dir / "plain"});
    EXPECT_EQ(plain.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "plain"));

    RunResult r = nand({"get", "--salvage", image, "/f", dir / "out"});
    EXPECT_EQ(r.status, 1);
    std::vector<uint8_t> want = contents;
    std::string lines;
    for (uint32_t p : c.pages) {
        const uint32_t length = p == 32 ? 300 : 512;
        std::fill_n(want.begin() + p * 512, length, uint8_t(0));
        lines += "vardo-nand: /f: the page at offset " + std::to_string(p * 512) + " (" +
                 std::to_string(length) + " bytes) could not be read, written as zeros: ";
        lines += nandError(nandfs::kErrCorrupt) + "\n";
    }
    lines += "vardo-nand: /f: " + std::to_string(c.pages.size()) +
             " of 33 pages lost; the rest copied to " + (dir / "out") + "\n";
    EXPECT_EQ(r.err, lines);
    EXPECT_EQ(readFile(dir / "out"), want);
    // The other file is whole, and salvages without a word.
    RunResult other = nand({"get", "--salvage", image, "/other", dir / "o"});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.err, "");
    EXPECT_EQ(readFile(dir / "o"), pattern(3000, 9));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Salvage,
    ::testing::Values(Case{"First", {0}, Damage::kMisplaced},
                      Case{"Middle", {16}, Damage::kFlippedBits},
                      Case{"Last", {32}, Damage::kMisplaced},
                      Case{"LastBits", {32}, Damage::kFlippedBits},
                      Case{"FirstMiddleAndLast", {0, 15, 32}, Damage::kMisplaced}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SalvageUsage, OneFileOnly) {
    ScratchDir dir;
    const std::string image = dir / "s.img";
    std::vector<std::string> args{"create", image};
    for (const std::string& o : smallImageOptions()) {
        args.push_back(o);
    }
    ASSERT_EQ(nand(args).status, 0);
    EXPECT_EQ(nand({"get", "--salvage", "-r", image, "/", dir / "x"}).status, 2);
    RunResult folder = nand({"get", "--salvage", image, "/sys", dir / "y"});
    EXPECT_EQ(folder.status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "y"));
}

}  // namespace
}  // namespace tools::test
