// The picture of a NAND image's flash: each erase block by its state and by its wear,
// drawn as SVG, and the wear figures that info --json gives.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/nandfs/flash.h"

namespace tools {

// What an erase block holds, as the block table of the newest metadata state and the
// flash's own records tell it.
enum class BlockState : uint8_t {
    kFree,
    kData,
    kMetadata,
    kFactoryBad,
    kGrownBad,  // a program or erase of it failed, or it wore out
    kUnknown,   // no metadata state reads: only the flash's own records are known
    kAnchor,    // holds a copy of the anchor, which names the metadata ring
};
inline constexpr int kBlockStates = 7;

// A state's name in the legend and in JSON ("free", "data", "metadata", "factory bad",
// "grown bad", "not known", "anchor").
const char* blockStateName(BlockState state);
// Its colour in the picture, as 0xRRGGBB.
uint32_t blockStateColour(BlockState state);

struct WearFigures {
    uint32_t endurance = 0;
    uint32_t blocks = 0;  // blocks the figures cover: all but factory bad ones
    uint32_t min = 0, max = 0;
    double mean = 0;
    // kWearBuckets buckets: bucket k < 10 holds the blocks with k/10 <= wear/endurance <
    // (k+1)/10; the last holds those at or past their endurance.
    std::vector<uint32_t> buckets;
};
inline constexpr uint32_t kWearBuckets = 11;

struct BlockMap {
    nandfs::Geometry geometry;
    std::vector<BlockState> states;
    std::vector<uint32_t> wear;  // erases of each block
    uint32_t counts[kBlockStates] = {};
    WearFigures figures;
};

// Reads the block states and the wear of every block.
BlockMap blockMap(nandfs::Flash& flash);

// The wear figures of the flash's blocks, factory bad ones left out (never erased).
WearFigures wearFigures(const nandfs::Flash& flash);
// {"endurance", "min", "mean", "max", "histogram": [{"from", "to", "blocks"}]}: erase
// counts, a bucket from "from" up to but not including "to"; the last has no "to".
nlohmann::json wearJson(const WearFigures& figures);

// Where block b's cell lies in the picture: the state panel on the left, the wear panel
// on its right, kMapColumns cells a row, block 0 at the top left.
inline constexpr uint32_t kMapColumns = 32, kMapCell = 14, kMapMargin = 20, kMapGap = 40,
                          kMapTop = 60;
struct MapCell {
    uint32_t x, y;  // top-left corner of the state cell; the wear cell is dx to the right
    uint32_t dx;
};
MapCell mapCell(const nandfs::Geometry& g, uint32_t block);

// The colour of a wear on the scale (fresh pale yellow to red at the endurance and past).
uint32_t wearColour(uint32_t wear, uint32_t endurance);

// The whole picture: both panels, the legend of each, and the figures.
std::string mapSvg(const BlockMap& map, const std::string& title);

// vardo-nand map: the picture of the image's flash, to out ("-": standard output). The
// image is read, never mounted: one whose metadata no longer reads is drawn too, with
// what the flash itself records. Failure when it is no image or cannot be read.
void writeFlashMap(const std::filesystem::path& image, const std::filesystem::path& out);

}  // namespace tools
