#include "tools/nand_map.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "sim/nandfs/metadata.h"

namespace tools {

namespace {

constexpr uint32_t kColumns = 32;  // blocks per row
constexpr uint32_t kCell = 12;     // pixels per block, the gap included
constexpr uint32_t kGap = 1;       // between blocks
constexpr uint32_t kMargin = 10;   // around each panel
constexpr uint32_t kLegendWidth = 250;

const char* stateName(BlockState s) {
    switch (s) {
        case BlockState::kFree:
            return "free";
        case BlockState::kData:
            return "data";
        case BlockState::kMetadata:
            return "metadata";
        case BlockState::kFactoryBad:
            return "factory bad";
        case BlockState::kGrownBad:
            return "grown bad";
    }
    return "";
}

}  // namespace

std::vector<BlockView> viewBlocks(nandfs::FileSystem& fs) {
    nandfs::Flash& flash = fs.flash();
    const nandfs::Geometry& g = flash.geometry();
    nandfs::State state;
    nandfs::MetaPosition pos;
    std::string error;
    bool loaded = nandfs::loadState(flash, nandfs::findMetadata(flash), state, pos, error) &&
                  state.fat.size() == g.blockCount;
    std::vector<BlockView> blocks(g.blockCount);
    for (uint32_t b = 0; b < g.blockCount; b++) {
        BlockState s = BlockState::kFree;
        if (flash.isBad(b)) {
            s = BlockState::kFactoryBad;
        } else if (loaded) {
            uint32_t v = state.fat[b];
            s = v == nandfs::kFatFree       ? BlockState::kFree
                : v == nandfs::kFatBad      ? BlockState::kGrownBad
                : v == nandfs::kFatUnusable ? BlockState::kMetadata
                                            : BlockState::kData;
        }
        blocks[b] = {s, flash.wear(b)};
    }
    return blocks;
}

nlohmann::json wearHistogram(const nandfs::Geometry& g, const std::vector<BlockView>& blocks) {
    std::vector<uint32_t> bins(10, 0);
    uint64_t least = UINT64_MAX, most = 0, total = 0;
    for (const BlockView& v : blocks) {
        uint64_t bin = uint64_t(v.wear) * 10 / g.endurance;
        bins[std::min<uint64_t>(bin, 9)]++;
        least = std::min<uint64_t>(least, v.wear);
        most = std::max<uint64_t>(most, v.wear);
        total += v.wear;
    }
    nlohmann::json j;
    j["binWidth"] = (g.endurance + 9) / 10;
    j["bins"] = bins;
    j["least"] = blocks.empty() ? 0 : least;
    j["most"] = most;
    j["mean"] = blocks.empty() ? 0.0 : double(total) / double(blocks.size());
    return j;
}

const char* stateColour(BlockState s) {
    switch (s) {
        case BlockState::kFree:
            return "#d8d8d8";
        case BlockState::kData:
            return "#3b6fd4";
        case BlockState::kMetadata:
            return "#2e9e4f";
        case BlockState::kFactoryBad:
            return "#111111";
        case BlockState::kGrownBad:
            return "#d62828";
    }
    return "#ffffff";
}

// From white (no wear) to a dark orange (the endurance reached).
std::string wearColour(uint64_t wear, uint64_t endurance) {
    double f = endurance == 0 ? 1.0 : std::min(1.0, double(wear) / double(endurance));
    auto mix = [&](int from, int to) { return int(from + (to - from) * f + 0.5); };
    char c[8];
    std::snprintf(c, sizeof c, "#%02x%02x%02x", mix(0xff, 0xb3), mix(0xff, 0x47), mix(0xff, 0x00));
    return c;
}

std::string flashMapSvg(const nandfs::Geometry& g, const std::vector<BlockView>& blocks) {
    const uint32_t rows = (uint32_t(blocks.size()) + kColumns - 1) / kColumns;
    const uint32_t panel = kColumns * kCell + 2 * kMargin;
    const uint32_t top = 30;
    const uint32_t width = 2 * panel + kLegendWidth;
    const uint32_t height = std::max<uint32_t>(top + rows * kCell + 2 * kMargin, 260);
    std::ostringstream svg;
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << " " << height << "\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
        << "<g font-family=\"sans-serif\" font-size=\"12\" fill=\"#000000\">\n"
        << "<text x=\"" << kMargin << "\" y=\"20\">blocks by state</text>\n"
        << "<text x=\"" << panel + kMargin << "\" y=\"20\">blocks by wear (of " << g.endurance
        << " erases)</text>\n</g>\n";
    auto cell = [&](uint32_t x0, uint32_t b, const std::string& fill) {
        // Wear cells get an outline: an unworn block is as white as the page.
        svg << "<rect x=\"" << x0 + kMargin + b % kColumns * kCell << "\" y=\""
            << top + kMargin + b / kColumns * kCell << "\" width=\"" << kCell - kGap
            << "\" height=\"" << kCell - kGap << "\" fill=\"" << fill
            << (x0 > 0 ? "\" stroke=\"#cccccc" : "") << "\"><title>block " << b << ": "
            << stateName(blocks[b].state) << ", " << blocks[b].wear << " erases</title></rect>\n";
    };
    for (uint32_t b = 0; b < blocks.size(); b++) {
        cell(0, b, stateColour(blocks[b].state));
        cell(panel, b, wearColour(blocks[b].wear, g.endurance));
    }
    // The legend: each state with its count, the wear ramp, and the figures.
    uint32_t count[5] = {};
    for (const BlockView& v : blocks) {
        count[int(v.state)]++;
    }
    const uint32_t lx = 2 * panel;
    svg << "<g font-family=\"sans-serif\" font-size=\"12\" fill=\"#000000\">\n";
    uint32_t y = top + kMargin;
    for (BlockState s : {BlockState::kFree, BlockState::kData, BlockState::kMetadata,
                         BlockState::kFactoryBad, BlockState::kGrownBad}) {
        svg << "<rect x=\"" << lx << "\" y=\"" << y << "\" width=\"14\" height=\"14\" fill=\""
            << stateColour(s) << "\"/>\n<text x=\"" << lx + 20 << "\" y=\"" << y + 12 << "\">"
            << stateName(s) << ": " << count[int(s)] << "</text>\n";
        y += 20;
    }
    nlohmann::json h = wearHistogram(g, blocks);
    y += 10;
    for (int k = 0; k <= 10; k += 5) {
        svg << "<rect x=\"" << lx << "\" y=\"" << y << "\" width=\"14\" height=\"14\" fill=\""
            << wearColour(uint64_t(g.endurance) * uint64_t(k) / 10, g.endurance)
            << "\" stroke=\"#888888\"/>\n<text x=\"" << lx + 20 << "\" y=\"" << y + 12 << "\">"
            << k * 10 << "% of the endurance</text>\n";
        y += 20;
    }
    char mean[32];
    std::snprintf(mean, sizeof mean, "%.1f", h["mean"].get<double>());
    svg << "<text x=\"" << lx << "\" y=\"" << y + 12 << "\">wear: least " << h["least"] << ", mean "
        << mean << ", most " << h["most"] << "</text>\n"
        << "<text x=\"" << lx << "\" y=\"" << y + 30 << "\">" << blocks.size() << " blocks of "
        << g.blockSize() << " bytes</text>\n</g>\n</svg>\n";
    return svg.str();
}

}  // namespace tools
