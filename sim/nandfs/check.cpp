// The consistency check of a mounted file system and its statistics.
#include "sim/nandfs/volume.h"

#include <algorithm>
#include <cstring>

#include "sim/nandfs/bytes.h"

namespace nandfs::detail {

// Each table entry falls into at most one count: free, bad, occupied, or none when it is
// kFatUnusable. check() later requires the free, occupied, bad and reserved counts to add up to
// blockCount, so the unusable entries have to be matched by the flash's own bad count and the
// reserved blocks.
Stats Volume::currentStats() const {
    Stats s{};
    s.blockSize = g_.blockSize();
    s.badBlocks = flash_->badBlockCount();
    for (uint32_t v : state_.fat) {
        if (v == kFatFree) {
            s.freeBlocks++;
        } else if (v == kFatBad) {
            s.badBlocks++;
        } else if (v != kFatUnusable) {
            s.occupiedBlocks++;
        }
    }
    s.reservedBlocks = uint32_t(reservedBlocks().size());
    for (const Node& n : state_.nodes) {
        (n.type == kNodeFree ? s.freeInodes : s.occupiedInodes)++;
    }
    return s;
}

std::vector<std::string> Volume::check() {
    std::vector<std::string> findings;
    if (lost_) {
        return {"power was lost: the file system has to be mounted again"};
    }
    try {
        findings = validateState(state_, *flash_, reservedBlocks());
        scrubbing_ = true;  // a check reads; it moves nothing
        // With scrubbing_ alone, readDataPage would not test whether a corrected bit is wrong in
        // the stored page. With checking_ set as well it does, and puts the block in toScrub_
        // instead of queueing a move.
        checking_ = true;
        toScrub_.clear();
        checkData(findings);
        checking_ = false;
        scrubbing_ = false;
        // The metadata on flash must give back exactly the mounted state, and nothing
        // newer may be lost on the way to it.
        State onFlash;
        MetaPosition pos;
        std::string error;
        MetaDamage now;
        PageStats stats;
        bool loaded = loadState(*flash_, findMetadata(*flash_), onFlash, pos, error, &now, &stats);
        noteReads(stats);
        if (!damage_.report.empty()) {
            findings.push_back(damage_.report);
        }
        // Damage already known from the mount was added above, so the same text is not listed
        // twice.
        if (!now.report.empty() && now.report != damage_.report) {
            findings.push_back(now.report);
        }
        if (!now.redundancy.empty()) {
            findings.push_back(now.redundancy);
        }
        checkAnchor(findings);
        if (!loaded) {
            findings.push_back("metadata on flash: " + error);
        } else if (onFlash.nodes != state_.nodes || onFlash.fat != state_.fat) {
            findings.push_back("metadata on flash differs from the mounted state");
        } else {
            // Stamps are compared only for blocks in use; a difference on a free block is no
            // finding, and the first mismatch is enough.
            for (uint32_t b = 0; b < g_.blockCount; b++) {
                if (blockInUse(state_.fat[b]) && onFlash.stamps[b] != state_.stamps[b]) {
                    findings.push_back("metadata on flash differs from the mounted state");
                    break;
                }
            }
        }
        Stats s = currentStats();
        // Counted from the root, independently of the table: an occupied block that no reachable
        // chain holds leaves used too low, and one shared by two files is counted twice.
        uint32_t used = 0, nodes = 0;
        for (uint32_t i : subtree(0)) {
            nodes++;
            used += uint32_t(chain(state_.nodes[i]).size());
        }
        if (used != s.occupiedBlocks || nodes != s.occupiedInodes ||
            s.freeBlocks + s.occupiedBlocks + s.badBlocks + s.reservedBlocks != g_.blockCount) {
            findings.push_back("statistics do not match the tree");
        }
    } catch (const PowerLoss&) {
        scrubbing_ = false;
        // Later checks now return at once; what was found before the loss is still reported.
        lost_ = true;
        findings.push_back("power lost during the check");
    }
    return findings;
}

// Every data page of every file reads back with its checksum and its tag.
void Volume::checkData(std::vector<std::string>& findings) {
    std::vector<uint8_t> data(g_.pageSize);
    const uint32_t P = g_.pageSize;
    for (uint32_t i = 0; i < state_.nodes.size(); i++) {
        const Node& n = state_.nodes[i];
        if (n.type != kNodeFile) {
            continue;
        }
        std::vector<uint32_t> blocks = chain(n);
        // Rounded up in 64 bits so that a size near 4 GiB cannot wrap: with 2048-byte pages, 5000
        // bytes give 3 pages and an empty file gives 0.
        uint64_t pages = (uint64_t(n.size) + P - 1) / P;
        for (uint64_t k = 0; k < pages; k++) {
            uint32_t bi = uint32_t(k / g_.pagesPerBlock);
            uint32_t pg = uint32_t(k % g_.pagesPerBlock);
            // A chain shorter than the size ends the walk before blocks is indexed past its end.
            if (bi >= blocks.size()) {
                break;
            }
            std::string where = "node " + std::to_string(i) + " block " +
                                std::to_string(blocks[bi]) + " page " + std::to_string(pg);
            // The tag holds the logical page even where the tail was moved: with tailFrom 2 and
            // tailAt 3, logical page 2 of the last block is read from physical page 3.
            if (readDataPage(blocks[bi], physical(n, blocks.size(), bi, pg), pg, data.data(), i,
                             bi) != kOk) {
                findings.push_back(where + ": damaged (checksum or owner tag)");
            }
        }
    }
}

}  // namespace nandfs::detail
