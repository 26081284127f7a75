/*
 * Draws a NAND image as an SVG picture with two panels, one coloured by block state and one by
 * wear, plus legends and a histogram. blockMap gathers the data from the flash into a BlockMap: a
 * state and a wear per block, counts per state and the result of wearFigures. mapSvg turns that
 * into text without touching the flash again, placing both cells of a block through mapCell.
 * writeFlashMap ties them together, from opening the image to writing the picture. The metadata
 * need not be loadable; blocks it would have explained are then shown as not known.
 */
#include "tools/nand_map.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "sim/nandfs/metadata.h"
#include "tools/cli.h"
#include "tools/nand_paths.h"

namespace tools {

const char* blockStateName(BlockState state) {
    switch (state) {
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
        case BlockState::kUnknown:
            return "not known";
        case BlockState::kAnchor:
            return "anchor";
    }
    return "not known";
}

uint32_t blockStateColour(BlockState state) {
    switch (state) {
        case BlockState::kFree:
            return 0xdddddd;
        case BlockState::kData:
            return 0x4e79a7;
        case BlockState::kMetadata:
            return 0x59a14f;
        case BlockState::kFactoryBad:
            return 0x000000;
        case BlockState::kGrownBad:
            return 0xe15759;
        case BlockState::kUnknown:
            return 0x9c755f;
        case BlockState::kAnchor:
            return 0xf28e2b;
    }
    return 0x9c755f;
}

// Counts a block unless isBad reports it, so blocks that blockMap calls grown bad are still in the
// figures.
WearFigures wearFigures(const nandfs::Flash& flash) {
    const nandfs::Geometry& g = flash.geometry();
    WearFigures f;
    f.endurance = g.endurance;
    f.buckets.assign(kWearBuckets, 0);
    uint64_t total = 0;
    f.min = UINT32_MAX;
    for (uint32_t b = 0; b < g.blockCount; b++) {
        if (flash.isBad(b)) {
            continue;
        }
        uint32_t w = flash.wear(b);
        f.blocks++;
        total += w;
        f.min = std::min(f.min, w);
        f.max = std::max(f.max, w);
        // The last bucket takes wear at or past the endurance; the others split it evenly. With 11
        // buckets and an endurance of 100000, 25000 erases give 2 and 250000 give 25, cut to 10.
        // The product is 64-bit, and an endurance of 0 divides by 1.
        uint64_t k = uint64_t(w) * (kWearBuckets - 1) / std::max<uint32_t>(g.endurance, 1);
        f.buckets[std::min<uint64_t>(k, kWearBuckets - 1)]++;
    }
    // Without a counted block min would still be UINT32_MAX, and the mean would divide by zero.
    if (f.blocks == 0) {
        f.min = 0;
    } else {
        f.mean = double(total) / f.blocks;
    }
    return f;
}

nlohmann::json wearJson(const WearFigures& f) {
    nlohmann::json histogram = nlohmann::json::array();
    for (uint32_t k = 0; k < kWearBuckets; k++) {
        // Bucket edges in erases: the smallest wear w with w * 10 / endurance >= k.
        auto edge = [&](uint32_t i) {
            // Rounds up. With 11 buckets and an endurance of 25, edge(1) is (25 + 9) / 10 = 3: 3
            // erases give 30 / 25 = 1, while 2 still fall in bucket 0.
            return (uint64_t(i) * f.endurance + kWearBuckets - 2) / (kWearBuckets - 1);
        };
        nlohmann::json bucket = {{"from", edge(k)}, {"blocks", f.buckets[k]}};
        // "to" is the first wear of the next bucket and so not part of this one; the last bucket
        // is open and has none.
        if (k + 1 < kWearBuckets) {
            bucket["to"] = edge(k + 1);
        }
        histogram.push_back(bucket);
    }
    return {{"endurance", f.endurance}, {"blocks", f.blocks}, {"min", f.min},
            {"mean", f.mean},           {"max", f.max},       {"histogram", histogram}};
}

BlockMap blockMap(nandfs::Flash& flash) {
    BlockMap map;
    map.geometry = flash.geometry();
    const uint32_t n = map.geometry.blockCount;
    nandfs::State state;
    nandfs::MetaPosition position;
    std::string error;
    // The size test is what allows state.fat to be indexed by block number below, so each use of
    // it is guarded by known.
    bool known = nandfs::loadState(flash, nandfs::findMetadata(flash), state, position, error) &&
                 state.fat.size() == n;
    std::vector<bool> ring(n, false), anchor(n, false);
    nandfs::Anchor a;
    // Read apart from the metadata, so anchor blocks can be shown even when known is false.
    if (nandfs::readAnchor(flash, a)) {
        for (uint32_t b : a.places) {
            if (b < n) {
                anchor[b] = true;
            }
        }
    }
    if (known) {
        for (uint32_t b : nandfs::ringOf(state, flash, a.places)) {
            ring[b] = b < n;
        }
    }
    map.states.resize(n);
    map.wear.resize(n);
    for (uint32_t b = 0; b < n; b++) {
        // The first match wins, so a worn-out anchor block shows as grown bad, not as anchor. What
        // no test claims stays not known, such as an entry that is neither bad, free nor in use.
        BlockState s = BlockState::kUnknown;
        if (flash.isBad(b)) {
            s = BlockState::kFactoryBad;
        } else if (flash.wornOut(b) || (known && state.fat[b] == nandfs::kFatBad)) {
            s = BlockState::kGrownBad;
        } else if (anchor[b]) {
            s = BlockState::kAnchor;
        } else if (known && ring[b]) {
            s = BlockState::kMetadata;
        } else if (known && state.fat[b] == nandfs::kFatFree) {
            s = BlockState::kFree;
        } else if (known && nandfs::blockInUse(state.fat[b])) {
            s = BlockState::kData;
        }
        map.states[b] = s;
        map.wear[b] = flash.wear(b);
        map.counts[int(s)]++;
    }
    map.figures = wearFigures(flash);
    return map;
}

// Fills rows from left to right: with 64 columns, block 130 would be column 2 of row 2, counted
// from 0. dx leads from a cell in the state panel to the same block's cell in the wear panel.
MapCell mapCell(const nandfs::Geometry&, uint32_t block) {
    return {kMapMargin + block % kMapColumns * kMapCell, kMapTop + block / kMapColumns * kMapCell,
            kMapColumns * kMapCell + kMapGap};
}

uint32_t wearColour(uint32_t wear, uint32_t endurance) {
    static constexpr uint8_t kStops[3][3] = {{255, 255, 204}, {253, 141, 60}, {189, 0, 38}};
    // t runs from 0 to 2 across the three stops. At 25000 of 100000 erases it is 0.5, halfway
    // between the first two, which gives 254, 198, 132 or 0xfec684. At or past the endurance t is
    // 2, and i is held at 1 so that i + 1 stays in the table.
    double t = std::min(1.0, double(wear) / std::max<uint32_t>(endurance, 1)) * 2;
    int i = std::min(int(t), 1);
    double f = t - i;
    uint32_t rgb = 0;
    for (int c = 0; c < 3; c++) {
        double v = kStops[i][c] + (kStops[i + 1][c] - kStops[i][c]) * f;
        rgb = rgb << 8 | uint32_t(v + 0.5);
    }
    return rgb;
}

namespace {

std::string colour(uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "#%06x", rgb & 0xffffff);
    return text;
}

// Works one character at a time, so the & of an entity just written is not escaped again. The
// title needs this, as it holds the image's path.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void rect(std::ostream& out, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t rgb) {
    out << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << w << "\" height=\"" << h
        << "\" fill=\"" << colour(rgb) << "\"/>\n";
}

void text(std::ostream& out, uint32_t x, uint32_t y, const std::string& words) {
    out << "<text x=\"" << x << "\" y=\"" << y << "\">" << escaped(words) << "</text>\n";
}

}  // namespace

std::string mapSvg(const BlockMap& map, const std::string& title) {
    const nandfs::Geometry& g = map.geometry;
    const uint32_t n = g.blockCount;
    const uint32_t rows = (n + kMapColumns - 1) / kMapColumns;
    const uint32_t panel = kMapColumns * kMapCell;
    const uint32_t width = 2 * kMapMargin + 2 * panel + kMapGap;
    const uint32_t legendTop = kMapTop + rows * kMapCell + 24;
    const uint32_t height = legendTop + (kBlockStates + 2) * 18 + kMapMargin;
    const WearFigures& f = map.figures;
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << " " << height << "\">\n"
        << "<title>" << escaped(title) << "</title>\n"
        << "<g font-family=\"sans-serif\" font-size=\"12\" fill=\"#000000\">\n";
    // Comes first because SVG paints in document order, and a later background would cover the
    // cells.
    rect(out, 0, 0, width, height, 0xffffff);
    text(out, kMapMargin, 18,
         title + ": " + std::to_string(n) + " blocks of " + std::to_string(g.pagesPerBlock) +
             " pages, endurance " + std::to_string(g.endurance) + " erases");
    char figures[200];
    std::snprintf(figures, sizeof figures,
                  "wear of the %u blocks not factory bad: min %u, mean %.1f, max %u erases "
                  "(%.1f%% of the endurance)",
                  f.blocks, f.min, f.mean, f.max,
                  f.endurance == 0 ? 0.0 : 100.0 * f.max / f.endurance);
    text(out, kMapMargin, 34, figures);
    text(out, kMapMargin, kMapTop - 6, "state");
    text(out, kMapMargin + panel + kMapGap, kMapTop - 6, "wear");
    // One cell a block, a pixel of white between cells so that neighbours stay apart.
    for (uint32_t b = 0; b < n; b++) {
        MapCell c = mapCell(g, b);
        BlockState s = map.states[b];
        rect(out, c.x, c.y, kMapCell - 1, kMapCell - 1, blockStateColour(s));
        // Factory bad blocks are black in this panel too, in line with the figures, which leave
        // their wear out.
        rect(out, c.x + c.dx, c.y, kMapCell - 1, kMapCell - 1,
             s == BlockState::kFactoryBad ? blockStateColour(s)
                                          : wearColour(map.wear[b], g.endurance));
    }
    // The legends: each state with its count; the wear scale from 0 to the endurance.
    for (int i = 0; i < kBlockStates; i++) {
        uint32_t y = legendTop + uint32_t(i) * 18;
        rect(out, kMapMargin, y, 12, 12, blockStateColour(BlockState(i)));
        text(out, kMapMargin + 18, y + 11,
             std::string(blockStateName(BlockState(i))) + ": " + std::to_string(map.counts[i]));
    }
    const uint32_t scaleX = kMapMargin + panel + kMapGap, steps = 40;
    const uint32_t step = panel / steps;
    for (uint32_t i = 0; i < steps; i++) {
        // Dividing by steps - 1 lets the last step, 39, reach the full endurance: 100000 * 39 /
        // 39.
        rect(out, scaleX + i * step, legendTop, step, 12,
             wearColour(uint32_t(uint64_t(g.endurance) * i / (steps - 1)), g.endurance));
    }
    text(out, scaleX, legendTop + 28, "0");
    text(out, scaleX + panel / 2 - 20, legendTop + 28, std::to_string(g.endurance / 2));
    text(out, scaleX + steps * step - 60, legendTop + 28,
         std::to_string(g.endurance) + " and past");
    text(out, scaleX, legendTop + 46, "erases of a block; factory bad blocks black");
    std::string histogram = "blocks by tenth of the endurance:";
    for (uint32_t k : f.buckets) {
        histogram += " " + std::to_string(k);
    }
    text(out, scaleX, legendTop + 64, histogram);
    out << "</g>\n</svg>\n";
    return out.str();
}

void writeFlashMap(const std::filesystem::path& image, const std::filesystem::path& out) {
    std::string error;
    std::unique_ptr<nandfs::Flash> flash =
        nandfs::Flash::open(image.string(), error, nandfs::Access::kReadOnly);
    if (!flash) {
        throw Failure(inOurWords(error));  // names the file
    }
    // The picture is complete before writeHostFileAtomic is called, and svg has a name because the
    // span below only points into it.
    const std::string svg = mapSvg(blockMap(*flash), image.string());
    writeHostFileAtomic(out, std::span(reinterpret_cast<const uint8_t*>(svg.data()), svg.size()));
}

}  // namespace tools
