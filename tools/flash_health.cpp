/*
 * Walks the block map of an image once and makes records for blocks that are bad, worn or holding
 * bits that needed correcting. The map gives state and wear; only blocks with data or metadata are
 * then read page by page through needsScrubbing. A bad block gets one record and is not looked at
 * further, while a block both worn and due for scrubbing gets two, the worn one first.
 */
#include "tools/flash_health.h"

#include <algorithm>
#include <string>

#include "sim/nandfs/metadata.h"
#include "sim/nandfs/pages.h"
#include "tools/nand_map.h"

namespace tools {

namespace {

Finding blockRecord(const char* kind, uint32_t block, const std::string& text) {
    Finding f;
    f.kind = kind;
    f.block = block;
    f.text = "block " + std::to_string(block) + ": " + text;
    return f;
}

// The first page of the block whose stored bits needed correcting, if any; erased pages
// are skipped (the code of an erased page is no code).
bool needsScrubbing(nandfs::Flash& flash, uint32_t block, bool strong, uint32_t& page) {
    const nandfs::Geometry& g = flash.geometry();
    std::vector<uint8_t> data(g.pageSize), spare(g.spareSize);
    for (uint32_t p = 0; p < g.pagesPerBlock; p++) {
        // Pages are numbered through the whole flash: with 64 pages to a block, page 3 of block 2
        // is 2 * 64 + 3 = 131.
        const uint32_t at = block * g.pagesPerBlock + p;
        if (flash.read(at, data.data(), spare.data()) != nandfs::FlashResult::kOk) {
            return false;
        }
        // Data and spare must both be all ones: a single programmed byte in either makes it a page
        // to be tested.
        auto ones = [](uint8_t b) { return b == 0xff; };
        if (std::all_of(data.begin(), data.end(), ones) &&
            std::all_of(spare.begin(), spare.end(), ones)) {
            continue;
        }
        if (nandfs::storedBitsFlipped(flash, at, strong)) {
            page = p;
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<Finding> flashHealth(nandfs::Flash& flash) {
    const BlockMap map = blockMap(flash);
    const uint32_t endurance = map.geometry.endurance;
    const bool strong = map.version >= nandfs::kFormatVersionStrong;
    std::vector<Finding> found;
    for (uint32_t b = 0; b < map.geometry.blockCount; b++) {
        const BlockState s = map.states[b];
        const uint32_t wear = map.wear[b];
        if (s == BlockState::kFactoryBad) {
            found.push_back(blockRecord("factory-bad", b, "factory bad"));
            continue;
        }
        if (s == BlockState::kGrownBad) {
            found.push_back(blockRecord(
                "grown-bad", b,
                "grown bad after " + std::to_string(wear) + (wear == 1 ? " erase" : " erases") +
                    " (a program or erase of it failed); never used again"));
            continue;
        }
        // Multiplied out in 64 bits, so nothing is rounded and nothing overflows. For an endurance
        // of 100000, 90000 erases are worn (900000 >= 900000) and 89999 are not.
        if (uint64_t(wear) * kWornDenominator >= uint64_t(endurance) * kWornNumerator) {
            found.push_back(blockRecord("worn", b,
                                        "worn: " + std::to_string(wear) + " erases of the " +
                                            std::to_string(endurance) + " it is rated for"));
        }
        uint32_t page = 0;
        if ((s == BlockState::kData || s == BlockState::kMetadata) &&
            needsScrubbing(flash, b, strong, page)) {
            Finding f = blockRecord("scrub", b,
                                    "page " + std::to_string(page) +
                                        " needed correcting in its stored bits: the block is "
                                        "due to be rewritten elsewhere (scrubbing)");
            f.page = page;
            found.push_back(f);
        }
    }
    return found;
}

}  // namespace tools
