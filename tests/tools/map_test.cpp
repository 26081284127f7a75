// vardo-nand map on an image aged on purpose -- a factory bad block, a grown bad one,
// blocks worn to the edges of the wear buckets: the picture rendered by a real SVG
// renderer and read back pixel by pixel (each block's cell in the state panel and in the
// wear panel), and info --json's wear histogram.
#include <png.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/nandfs/flash.h"
#include "tests/nandfs/support.h"
#include "tests/tools/run.h"
#include "tools/nand_map.h"
#include "tools/nand_tool.h"

namespace tools::test {
namespace {

using nandfs::Flash;

struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    uint32_t at(uint32_t x, uint32_t y) const {
        const uint8_t* p = &rgb[3 * (size_t(y) * width + x)];
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
};

Picture readPng(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Picture pic;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        ADD_FAILURE() << path << ": " << image.message;
        return pic;
    }
    image.format = PNG_FORMAT_RGB;
    pic.width = image.width;
    pic.height = image.height;
    pic.rgb.resize(PNG_IMAGE_SIZE(image));
    // White behind anything the picture leaves transparent.
    png_color background{255, 255, 255};
    if (png_image_finish_read(&image, &background, pic.rgb.data(), 0, nullptr) == 0) {
        ADD_FAILURE() << path << ": " << image.message;
        pic.rgb.clear();
    }
    return pic;
}

// The colour of the middle of block b's cell, in the state panel or the wear panel.
uint32_t cellColour(const Picture& pic, const nandfs::Geometry& g, uint32_t b, bool wear) {
    MapCell c = mapCell(g, b);
    return pic.at(c.x + (wear ? c.dx : 0) + kMapCell / 2 - 1, c.y + kMapCell / 2 - 1);
}

bool near(uint32_t a, uint32_t b, int slack = 3) {
    for (int shift = 0; shift < 24; shift += 8) {
        if (std::abs(int(a >> shift & 0xff) - int(b >> shift & 0xff)) > slack) {
            return false;
        }
    }
    return true;
}

std::string hexColour(uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "%06x", rgb);
    return text;
}

// Erases a block until its wear reaches target (erasing a free block leaves it as it was:
// erased and free).
void wearTo(Flash& flash, uint32_t block, uint32_t target) {
    while (flash.wear(block) < target) {
        ASSERT_EQ(flash.erase(block), nandfs::FlashResult::kOk) << "block " << block;
    }
    ASSERT_EQ(flash.wear(block), target);
}

class NandMap : public ::testing::Test {
  protected:
    void SetUp() override {
        std::vector<std::string> args{"create", image, "--endurance", "200", "--bad-blocks", "10"};
        for (const std::string& o : smallImageOptions()) {
            args.push_back(o);
        }
        ASSERT_EQ(nand(args).status, 0);
        writeFile(dir / "f", pattern(20000, 1));
        ASSERT_EQ(nand({"put", image, dir / "f", "/f"}).status, 0);
        std::string error;
        std::shared_ptr<Flash> flash = Flash::open(image, error);
        ASSERT_TRUE(flash) << error;
        g = flash->geometry();
        {
            auto fs = mountFlash(flash);
            // The erase of the block a write takes fails: the block is retired as grown bad.
            ASSERT_EQ(fs->createFile(kToolIdentity, "/g", nandfs::Attr{}), nandfs::kOk);
            int32_t fd = fs->openFile(kToolIdentity, "/g", nandfs::kOpenWrite);
            ASSERT_GE(fd, 0);
            std::vector<uint8_t> bytes = pattern(9000, 2);
            flash->armFailure(1);
            ASSERT_EQ(fs->write(fd, bytes.data(), uint32_t(bytes.size())), int32_t(bytes.size()));
            ASSERT_EQ(fs->close(fd), nandfs::kOk);
            ASSERT_EQ(flash->failures(), 1u);
            grown = flash->lastFailedPage() / g.pagesPerBlock;
            ASSERT_LT(grown, 55u);  // below the blocks worn next
            putNandFile(*fs, "/h", pattern(100, 3), {});
            ASSERT_EQ(fs->check(), std::vector<std::string>{});
            ASSERT_EQ(fs->sync(), nandfs::kOk);
            nandfs::Stats s{};
            ASSERT_EQ(fs->getStats(s), nandfs::kOk);
            occupied = s.occupiedBlocks;
            free = s.freeBlocks;
        }
        // Free blocks at the top of the device, worn to the edges of the histogram's
        // buckets (a tenth of the endurance is 20 erases).
        for (size_t i = 0; i < std::size(worn); i++) {
            wearTo(*flash, worn[i].block, worn[i].wear);
        }
        ASSERT_TRUE(flash->sync());
    }

    ScratchDir dir;
    std::string image = dir / "m.img";
    nandfs::Geometry g;
    uint32_t grown = 0, occupied = 0, free = 0;
    struct Worn {
        uint32_t block, wear, bucket;
    };
    const Worn worn[8] = {{63, 200, 10}, {62, 199, 9}, {61, 21, 1},  {60, 20, 1},
                          {59, 19, 0},   {57, 179, 8}, {56, 180, 9}, {55, 181, 9}};
};

TEST_F(NandMap, RenderedCellsShowEachBlocksStateAndWear) {
    ASSERT_TRUE(grown > 5 && grown != 10) << grown;
    RunResult r = nand({"map", image, "-o", dir / "m.svg"});
    ASSERT_EQ(r.status, 0) << r.err;
    RunResult png = run("/usr/bin/rsvg-convert", {"-f", "png", "-o", dir / "m.png", dir / "m.svg"});
    ASSERT_EQ(png.status, 0) << png.err;
    Picture pic = readPng(dir / "m.png");
    ASSERT_FALSE(pic.rgb.empty());
    MapCell last = mapCell(g, g.blockCount - 1);
    ASSERT_GT(pic.width, last.x + last.dx + kMapCell);
    ASSERT_GT(pic.height, last.y + kMapCell);

    // Blocks 0 to 3 hold the ring, 4 and 5 the anchor; 10 is bad; the worn blocks were
    // never allocated.
    const std::pair<uint32_t, uint32_t> expect[] = {
        {10, 0x000000}, {grown, 0xe15759}, {0, 0x59a14f}, {3, 0x59a14f},
        {63, 0xdddddd}, {4, 0xf28e2b},     {5, 0xf28e2b},
    };
    for (const auto& [block, rgb] : expect) {
        EXPECT_TRUE(near(cellColour(pic, g, block, false), rgb))
            << "block " << block << ": " << hexColour(cellColour(pic, g, block, false)) << ", not "
            << hexColour(rgb);
    }
    // Every cell of the state panel is one of the state colours, as many of each as the
    // file system's statistics count.
    uint32_t data = 0, freeCells = 0, bad = 0, meta = 0, anchor = 0;
    for (uint32_t b = 0; b < g.blockCount; b++) {
        uint32_t c = cellColour(pic, g, b, false);
        data += near(c, 0x4e79a7);
        freeCells += near(c, 0xdddddd);
        bad += near(c, 0xe15759) || near(c, 0x000000);
        meta += near(c, 0x59a14f);
        anchor += near(c, 0xf28e2b);
    }
    EXPECT_EQ(data, occupied);
    EXPECT_EQ(freeCells, free);
    EXPECT_EQ(bad, 2u);
    EXPECT_EQ(meta, 4u);
    EXPECT_EQ(anchor, 2u);
    EXPECT_EQ(data + freeCells + bad + meta + anchor, g.blockCount);

    // The wear panel: fresh pale yellow, red at the endurance, factory bad black; a block
    // one erase short of the endurance is nearly as red, one at a tenth nearly as pale.
    EXPECT_TRUE(near(cellColour(pic, g, 63, true), 0xbd0026))
        << hexColour(cellColour(pic, g, 63, true));
    EXPECT_TRUE(near(cellColour(pic, g, 62, true), 0xbd0026, 6))
        << hexColour(cellColour(pic, g, 62, true));
    EXPECT_TRUE(near(cellColour(pic, g, 10, true), 0x000000));
    uint32_t fresh = cellColour(pic, g, 58, true);
    EXPECT_TRUE(near(fresh, 0xffffcc, 4)) << hexColour(fresh);
    EXPECT_FALSE(near(cellColour(pic, g, 59, true), fresh, 4));
    EXPECT_FALSE(near(cellColour(pic, g, 60, true), cellColour(pic, g, 59, true), 0));

    // The legend and the figures are in the text.
    std::vector<uint8_t> svg = readFile(dir / "m.svg");
    std::string text(svg.begin(), svg.end());
    EXPECT_NE(text.find(">grown bad: 1<"), std::string::npos);
    EXPECT_NE(text.find(">factory bad: 1<"), std::string::npos);
    EXPECT_NE(text.find(">anchor: 2<"), std::string::npos);
    EXPECT_NE(text.find(">data: " + std::to_string(occupied) + "<"), std::string::npos);
    EXPECT_NE(text.find("max 200 erases (100.0% of the endurance)"), std::string::npos);
}

TEST_F(NandMap, InfoGivesTheWearHistogramByTenthOfTheEndurance) {
    // The histogram before the blocks were worn: every block's wear as the flash keeps it.
    RunResult r = nand({"info", "--json", image});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json wear = nlohmann::json::parse(r.out)["wear"];
    EXPECT_EQ(wear["endurance"], 200);
    EXPECT_EQ(wear["blocks"], g.blockCount - 1);  // factory bad block 10 left out
    EXPECT_EQ(wear["max"], 200);
    const nlohmann::json& h = wear["histogram"];
    ASSERT_EQ(h.size(), 11u);
    for (uint32_t k = 0; k < 11; k++) {
        EXPECT_EQ(h[k]["from"], 20 * k);
        EXPECT_EQ(h[k].contains("to"), k < 10);
        if (k < 10) {
            EXPECT_EQ(h[k]["to"], 20 * (k + 1));
        }
    }
    // The other blocks were erased a few times each (far below a tenth): each worn block
    // sits in its own bucket, the edge blocks on the right side of the edge.
    std::vector<uint32_t> expect(11, 0);
    for (const Worn& w : worn) {
        expect[w.bucket]++;
    }
    expect[0] += g.blockCount - 1 - uint32_t(std::size(worn));
    for (uint32_t k = 0; k < 11; k++) {
        EXPECT_EQ(h[k]["blocks"], expect[k]) << "bucket " << k;
    }
}

// Every metadata page overwritten by a well-formed data page (from the wrong place): the
// image no longer mounts, and the map still draws what the flash itself records -- the
// factory bad block, the block whose erase failed, every block's wear.
TEST_F(NandMap, AnImageWhoseMetadataNoLongerReadsIsStillDrawn) {
    {
        std::string error;
        std::shared_ptr<Flash> flash = Flash::open(image, error);
        ASSERT_TRUE(flash) << error;
        BlockMap before = blockMap(*flash);
        uint32_t dataPage = UINT32_MAX, overwritten = 0;
        for (uint32_t b = 0; b < g.blockCount && dataPage == UINT32_MAX; b++) {
            if (before.states[b] == BlockState::kData) {
                dataPage = b * g.pagesPerBlock;
            }
        }
        ASSERT_NE(dataPage, UINT32_MAX);
        const nandfs::test::RawPage data = nandfs::test::readRaw(*flash, dataPage);
        for (uint32_t b = 0; b < g.blockCount; b++) {
            for (uint32_t p = 0; p < g.pagesPerBlock && before.states[b] == BlockState::kMetadata;
                 p++) {
                if (!nandfs::test::readRaw(*flash, b * g.pagesPerBlock + p).erased) {
                    nandfs::test::overwrite(*flash, b * g.pagesPerBlock + p, data);
                    overwritten++;
                }
            }
        }
        ASSERT_GT(overwritten, 0u);
        ASSERT_TRUE(flash->sync());
    }
    RunResult info = nand({"info", image});
    ASSERT_EQ(info.status, 1) << "still mounts: " << info.out;
    RunResult r = nand({"map", image, "-o", dir / "m.svg"});
    ASSERT_EQ(r.status, 0) << r.err;
    RunResult png = run("/usr/bin/rsvg-convert", {"-f", "png", "-o", dir / "m.png", dir / "m.svg"});
    ASSERT_EQ(png.status, 0) << png.err;
    Picture pic = readPng(dir / "m.png");
    ASSERT_FALSE(pic.rgb.empty());
    // The anchor reads by itself: its copies are drawn, the blocks it names are not known.
    for (uint32_t b = 0; b < g.blockCount; b++) {
        const uint32_t want = b == 10            ? 0x000000
                              : b == grown       ? 0xe15759
                              : b == 4 || b == 5 ? 0xf28e2b
                                                 : 0x9c755f;
        EXPECT_TRUE(near(cellColour(pic, g, b, false), want))
            << "block " << b << ": " << hexColour(cellColour(pic, g, b, false));
    }
    EXPECT_TRUE(near(cellColour(pic, g, 63, true), 0xbd0026));
    std::vector<uint8_t> svg = readFile(dir / "m.svg");
    EXPECT_NE(std::string(svg.begin(), svg.end()).find(">not known: 60<"), std::string::npos);
}

}  // namespace
}  // namespace tools::test
