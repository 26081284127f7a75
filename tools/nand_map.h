// vardo-nand map and the wear figures of info: every block of the flash by its state and
// its wear.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/nandfs/nandfs.h"

namespace tools {

enum class BlockState { kFree, kData, kMetadata, kFactoryBad, kGrownBad };

struct BlockView {
    BlockState state;
    uint32_t wear;
};

// The state of each block in the newest metadata state that reads (free where none
// does) and its wear.
std::vector<BlockView> viewBlocks(nandfs::FileSystem& fs);

// The wear histogram: ten bins of a tenth of the endurance each (the last one also
// holds blocks worn past it), with the least, mean and most wear.
nlohmann::json wearHistogram(const nandfs::Geometry& g, const std::vector<BlockView>& blocks);

// An SVG picture: the blocks in rows of 32 by state (left) and by wear against the
// endurance (right), a legend and the figures. Block b's square in the left panel is the
// 11-pixel square from (kMapLeft + b % 32 * 12, kMapTop + b / 32 * 12); in the right
// panel the same, kMapPanel pixels to the right.
constexpr uint32_t kMapLeft = 10, kMapTop = 40, kMapCell = 12, kMapPanel = 32 * 12 + 20;
std::string flashMapSvg(const nandfs::Geometry& g, const std::vector<BlockView>& blocks);

// The colours of the picture, as "#rrggbb": a block's state, and a wear of numerator /
// denominator of the endurance (clamped to 1).
const char* stateColour(BlockState state);
std::string wearColour(uint64_t wear, uint64_t endurance);

}  // namespace tools
