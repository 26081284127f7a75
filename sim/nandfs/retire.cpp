// Grown bad blocks: a block whose program or erase failed is retired without loss, in
// the transaction of the request that met the failure.
#include <algorithm>

#include "sim/nandfs/volume.h"

namespace nandfs::detail {

int32_t Volume::programFailed(uint32_t block) {
    if (std::find(failed_.begin(), failed_.end(), block) == failed_.end()) {
        failed_.push_back(block);
    }
    retry_ = true;
    return kErrIo;
}

std::vector<uint32_t> Volume::grownBadBlocks() const {
    std::vector<uint32_t> bad;
    for (uint32_t b = 0; b < state_.fat.size(); b++) {
        if (state_.fat[b] == kFatBad) {
            bad.push_back(b);
        }
    }
    return bad;
}

bool Volume::ownerOf(uint32_t block, uint32_t& node, uint32_t& fileBlock) const {
    if (!blockInUse(state_.fat[block])) {
        return false;
    }
    for (uint32_t i = 0; i < state_.nodes.size(); i++) {
        const Node& n = state_.nodes[i];
        if (n.type != kNodeFile || n.head == kFatEnd) {
            continue;
        }
        const std::vector<uint32_t>& blocks = chain(n);
        auto at = std::find(blocks.begin(), blocks.end(), block);
        if (at != blocks.end()) {
            node = i;
            fileBlock = uint32_t(at - blocks.begin());
            return true;
        }
    }
    return false;
}

// The failed program went to pages past what the block's file committed (a new block is
// free in the committed tables, an append writes erased pages only), so what the block
// holds of the file still reads: it is copied into a fresh block, as a scrub does.
int32_t Volume::retireFailed() {
    for (size_t k = 0; k < failed_.size(); k++) {
        const uint32_t b = failed_[k];
        // An anchor place goes bad in the checkpoint that takes another.
        if (state_.fat[b] == kFatBad || anchorIndex(b) != kNoPlace) {
            continue;
        }
        uint32_t node = 0, fileBlock = 0;
        if (ownerOf(b, node, fileBlock)) {
            Node n = state_.nodes[node];
            std::vector<uint32_t> blocks = chain(n);
            int32_t rc = copyBlock(node, n, blocks, fileBlock);
            if (rc != kOk) {
                return rc;
            }
            setNode(node, n);
        }
        setFat(b, kFatBad);
    }
    return kOk;
}

// A request that failed after blocks went bad under it leaves the tables as the last
// commit did but for those blocks, which are retired in a commit of their own so that they
// are not met again. Without room to move what a failed block holds of a file, only the
// blocks that hold nothing are marked.
void Volume::keepRetired() {
    if (failed_.empty()) {
        return;
    }
    retry_ = false;
    if (retireFailed() != kOk || retry_) {
        rollback();
        for (uint32_t b : failed_) {
            if (state_.fat[b] == kFatFree && committedFat_[b] == kFatFree) {
                setFat(b, kFatBad);
            }
        }
    }
    retry_ = false;
    try {
        (void)commit();  // rolls back what it could not write
    } catch (const HostWriteError&) {
        rollback();  // the request's own answer stands
    }
}

uint32_t Volume::levelSpread() const {
    return std::max<uint32_t>(4, g_.endurance / 16);
}

// Only data left alone for as many commits as there are blocks counts as cold: a hot
// file's block, however little worn, is rewritten soon anyway, and moving it onto the
// most worn free block would only wear that block more.
bool Volume::coldBlock(uint32_t block) const {
    return uint32_t(seq_) - state_.stamps[block] >= g_.blockCount;
}

void Volume::levelCold() {
    const uint64_t erased = flash_->counters().blocksErased;
    if (erased < levelQuietUntil_) {
        return;
    }
    uint32_t most = 0, least = kFatEnd, lowest = UINT32_MAX, mostAll = 0;
    for (uint32_t b = 0; b < g_.blockCount; b++) {
        const uint32_t v = state_.fat[b];
        if (v == kFatBad || (v == kFatUnusable && flash_->isBad(b))) {
            continue;
        }
        const uint32_t w = flash_->wear(b);
        mostAll = std::max(mostAll, w);
        // The metadata ring wears on its own terms: cold data cannot rest its blocks.
        if (v == kFatUnusable) {
            continue;
        }
        most = std::max(most, w);
        lowest = std::min(lowest, w);
        if (blockInUse(v) && coldBlock(b) && (least == kFatEnd || w < flash_->wear(least))) {
            least = b;
        }
    }
    uint32_t node = 0, fileBlock = 0;
    if (least == kFatEnd || most - flash_->wear(least) <= levelSpread() ||
        !ownerOf(least, node, fileBlock)) {
        // Each erase wears one block by one, and a block that turns cold or leaves the
        // ring brings a wear within these bounds: until the gap between them has grown
        // past the threshold, there is nothing to look at.
        const uint32_t gap = lowest == UINT32_MAX ? 0 : mostAll - lowest;
        levelQuietUntil_ = gap <= levelSpread() ? erased + (levelSpread() - gap) + 1 : 0;
        return;
    }
    preferWorn_ = true;
    (void)moveBlock(node, fileBlock);
    preferWorn_ = false;
}

bool Volume::retireRing(uint32_t ring) {
    uint32_t fresh = 0;
    if (allocate(fresh) != kOk) {
        return false;
    }
    setFat(fresh, kFatUnusable);
    state_.stamps[fresh] = 0;
    setFat(meta_[ring], kFatBad);
    meta_[ring] = fresh;
    flash_->keepSpace({fresh});
    return true;
}

bool Volume::adoptRing(uint32_t live, std::string& error) {
    std::vector<uint32_t> ring = ringOf(state_, *flash_, anchors_);
    auto at = std::find(ring.begin(), ring.end(), live);
    if (at == ring.end() || ring.size() > kMetaBlocks) {
        error = "metadata damaged: the state's metadata blocks do not hold it";
        return false;
    }
    ring_ = uint32_t(at - ring.begin());
    meta_ = std::move(ring);
    return true;
}

}  // namespace nandfs::detail
