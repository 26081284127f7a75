// vardo-nand map draws the flash as it is: the SVG rendered by a real renderer, and the
// picture's pixels checked block by block against the image's state and wear.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "sim/nandfs/flash.h"
#include "sim/nandfs/nandfs.h"
#include "tests/tools/run.h"
#include "tools/nand_map.h"

namespace tools::test {
namespace {

struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    uint32_t at(uint32_t x, uint32_t y) const {
        const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
};

bool decodePng(const std::string& path, Picture& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return false;
    }
    image.format = PNG_FORMAT_RGB;
    out.width = image.width;
    out.height = image.height;
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) != 0;
}

uint32_t hex(const std::string& colour) {
    return uint32_t(std::stoul(colour.substr(1), nullptr, 16));
}

// The pixel in the middle of block b's square, in the state panel or the wear panel.
uint32_t blockPixel(const Picture& p, uint32_t b, bool wear) {
    uint32_t x = kMapLeft + b % 32 * kMapCell + 5 + (wear ? kMapPanel : 0);
    uint32_t y = kMapTop + b / 32 * kMapCell + 5;
    return p.at(x, y);
}

TEST(MapPicture, EveryBlockIsDrawnInTheColourOfItsStateAndItsWear) {
    if (std::system("command -v rsvg-convert >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "rsvg-convert (Debian package librsvg2-bin) is not installed: the "
                        "picture cannot be rendered";
    }
    ScratchDir dir;
    const std::string image = dir / "map.img", svg = dir / "map.svg", png = dir / "map.png";
    RunResult r = nand({"create", image, "--page-size", "512", "--spare-size", "16",
                        "--pages-per-block", "16", "--blocks", "64", "--max-nodes", "64",
                        "--bad-blocks", "9", "--endurance", "20"});
    ASSERT_EQ(r.status, 0) << r.err;
    uint32_t grown = 0;
    {
        std::string error;
        std::shared_ptr<nandfs::Flash> flash = nandfs::Flash::open(image, error);
        ASSERT_TRUE(flash) << error;
        auto fs = nandfs::FileSystem::mount(flash, error);
        ASSERT_TRUE(fs) << error;
        const nandfs::Identity root{0, 0};
        ASSERT_EQ(fs->createFile(root, "/f", nandfs::Attr{0, 0, 3, 3, 3, 0}), nandfs::kOk);
        int32_t fd = fs->openFile(root, "/f", nandfs::kOpenWrite);
        std::string data(20000, 'x');
        flash->armFailure(3);
        ASSERT_EQ(fs->write(fd, reinterpret_cast<const uint8_t*>(data.data()), 20000), 20000);
        ASSERT_EQ(fs->close(fd), nandfs::kOk);
        ASSERT_EQ(fs->grownBadBlocks().size(), 1u);
        grown = fs->grownBadBlocks()[0];
        // Free blocks at no wear, half the endurance and all of it.
        for (auto [b, wear] : {std::pair{50u, 10u}, std::pair{51u, 20u}}) {
            while (flash->wear(b) < wear) {
                ASSERT_EQ(flash->erase(b), nandfs::FlashResult::kOk);
            }
        }
        ASSERT_EQ(fs->sync(), nandfs::kOk);
    }
    r = nand({"map", image, "-o", svg});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run("/bin/sh", {"-c", "rsvg-convert -o '" + png + "' '" + svg + "'"});
    ASSERT_EQ(r.status, 0) << r.err;
    Picture p;
    ASSERT_TRUE(decodePng(png, p));
    ASSERT_GT(p.width, kMapPanel * 2);
    // Which block is in which state, from info and the test's own doing.
    r = nand({"info", "--json", image});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json info = nlohmann::json::parse(r.out);
    std::vector<uint32_t> meta = info["metadata"]["blocks"].get<std::vector<uint32_t>>();
    struct Case {
        uint32_t block;
        BlockState state;
    };
    std::vector<Case> cases = {{9, BlockState::kFactoryBad},
                               {grown, BlockState::kGrownBad},
                               {50, BlockState::kFree},
                               {63, BlockState::kFree}};
    for (uint32_t b : meta) {
        cases.push_back({b, BlockState::kMetadata});
    }
    uint32_t dataBlocks = 0;
    for (uint32_t b = 0; b < 64; b++) {
        uint32_t pixel = blockPixel(p, b, false);
        dataBlocks += pixel == hex(stateColour(BlockState::kData));
    }
    // The image's own files (create puts the title service's in) and 20000 bytes in 8 KiB
    // blocks.
    const uint32_t occupied = info["statistics"]["occupiedBlocks"];
    EXPECT_GE(occupied, 3u);
    EXPECT_EQ(dataBlocks, occupied);
    for (const Case& c : cases) {
        EXPECT_EQ(blockPixel(p, c.block, false), hex(stateColour(c.state))) << "block " << c.block;
    }
    EXPECT_EQ(blockPixel(p, 63, true), hex(wearColour(0, 20)));
    EXPECT_EQ(blockPixel(p, 50, true), hex(wearColour(10, 20)));
    EXPECT_EQ(blockPixel(p, 51, true), hex(wearColour(20, 20)));
    EXPECT_NE(wearColour(10, 20), wearColour(20, 20));
    // The legend names the counts.
    RunResult text = run("/bin/sh", {"-c", "cat '" + svg + "'"});
    EXPECT_NE(text.out.find("grown bad: 1<"), std::string::npos);
    EXPECT_NE(text.out.find("factory bad: 1<"), std::string::npos);
    EXPECT_NE(text.out.find("data: " + std::to_string(occupied) + "<"), std::string::npos);
    // info --json's histogram: bins of 2 erases; 51 in the last, 50 in the middle.
    nlohmann::json h = info["wear"]["histogram"];
    EXPECT_EQ(h["binWidth"], 2);
    EXPECT_EQ(h["most"], 20);
    EXPECT_EQ(h["bins"][9], 1);
    EXPECT_EQ(h["bins"][5], 1);
    uint32_t total = 0;
    for (uint32_t n : h["bins"].get<std::vector<uint32_t>>()) {
        total += n;
    }
    EXPECT_EQ(total, 64u);
}

}  // namespace
}  // namespace tools::test
