// The metadata ring as it wears: a ring block that runs ahead of the free blocks hands its
// role to the least worn one, and the anchor names the ring so that the mount reads it
// and nothing else.
#include <algorithm>

#include "sim/nandfs/volume.h"

namespace nandfs::detail {

bool Volume::levelRing(uint32_t ring) {
    // No free block can be that far behind a block worn less than the threshold: most
    // checkpoints look no further.
    if (anchors_.empty() || anchorFailed_[0] || anchorFailed_[1] ||
        flash_->wear(meta_[ring]) <= levelSpread()) {
        return false;
    }
    uint32_t least = kFatEnd;
    for (uint32_t b = 0; b < g_.blockCount; b++) {
        if (state_.fat[b] == kFatFree && committedFat_[b] == kFatFree && !flash_->isBad(b) &&
            (least == kFatEnd || flash_->wear(b) < flash_->wear(least))) {
            least = b;
        }
    }
    const uint32_t old = meta_[ring];
    if (least == kFatEnd || flash_->wear(old) <= flash_->wear(least) + levelSpread()) {
        return false;
    }
    uint32_t fresh = 0;
    preferFresh_ = true;
    const int32_t rc = allocate(fresh);
    preferFresh_ = false;
    if (rc != kOk) {
        return false;
    }
    setFat(fresh, kFatUnusable);
    state_.stamps[fresh] = 0;
    setFat(old, kFatFree);
    meta_[ring] = fresh;
    flash_->keepSpace({fresh});
    return true;
}

std::vector<uint32_t> Volume::reservedBlocks() const {
    std::vector<uint32_t> reserved = meta_;
    for (uint32_t b : anchors_) {
        if (b != kNoPlace) {
            reserved.push_back(b);
        }
    }
    return reserved;
}

bool Volume::anchorBehind() const {
    if (anchors_.empty()) {
        return false;
    }
    std::vector<uint32_t> ring = meta_;
    std::sort(ring.begin(), ring.end());
    return ring != anchor_.ring || anchors_ != anchor_.places;
}

uint32_t Volume::anchorIndex(uint32_t block) const {
    auto at = std::find(anchors_.begin(), anchors_.end(), block);
    return at == anchors_.end() ? kNoPlace : uint32_t(at - anchors_.begin());
}

void Volume::moveAnchor(std::vector<uint32_t>& moved) {
    for (uint32_t k = 0; k < anchors_.size(); k++) {
        if (anchorFailed_[k] && anchors_[k] != kNoPlace) {
            setFat(anchors_[k], kFatBad);
            moved.push_back(anchors_[k]);
            anchors_[k] = kNoPlace;
            anchorFailed_[k] = false;
        }
        if (anchors_[k] != kNoPlace) {
            continue;
        }
        for (uint32_t b : anchorCandidates(*flash_)) {
            if (state_.fat[b] == kFatFree && committedFat_[b] == kFatFree) {
                setFat(b, kFatUnusable);
                state_.stamps[b] = 0;
                moved.push_back(b);
                anchors_[k] = b;
                anchor_.next[k] = g_.pagesPerBlock;  // erased before its first page
                anchor_.holds[k] = false;
                flash_->keepSpace({b});
                break;
            }
        }
    }
}

bool Volume::programAnchor(uint32_t k, const std::vector<uint8_t>& page, bool mayThrow) {
    const uint32_t block = anchors_[k];
    if (block == kNoPlace || anchorFailed_[k]) {
        return false;
    }
    FlashResult r = FlashResult::kOk;
    try {
        if (anchor_.next[k] >= g_.pagesPerBlock) {
            r = flash_->erase(block);
            if (r == FlashResult::kOk) {
                anchor_.next[k] = 0;
            }
        }
        // A page that fails is passed over: the next write goes to the one after it.
        if (r == FlashResult::kOk) {
            r = programMetaPage(*flash_, block * g_.pagesPerBlock + anchor_.next[k]++, page);
        }
    } catch (const HostWriteError&) {
        anchor_.holds[k] = false;
        if (mayThrow) {
            throw;
        }
        return false;
    }
    anchor_.holds[k] = r == FlashResult::kOk;
    if (r == FlashResult::kProgramFailed || r == FlashResult::kEraseFailed) {
        // The block goes bad with the next checkpoint, which a new place is taken in.
        anchorFailed_[k] = true;
        needCheckpoint_ = true;
    }
    return anchor_.holds[k];
}

bool Volume::writeAnchor(uint64_t seq) {
    std::vector<uint32_t> ring = meta_;
    std::sort(ring.begin(), ring.end());
    const std::vector<uint8_t> page = buildAnchorPage(g_.pageSize, seq, ring, anchors_, version_);
    const Anchor before = anchor_;
    uint32_t held = 0;
    for (uint32_t k = 0; k < kAnchorCopies; k++) {
        // Until one copy holds the page the commit is not made, and a refusal fails it;
        // after that the other copy only guards it.
        if (programAnchor(k, page, held == 0) && held++ == 0) {
            anchor_.found = true;
            anchor_.seq = seq;
            anchor_.ring = ring;
            anchor_.places = anchors_;
            anchor_.page = page;
        }
    }
    if (held == 0) {
        // The anchor on flash is as it was (the pages passed over stay passed over); the
        // request runs again once the failed places are given up.
        const Anchor failed = anchor_;
        anchor_ = before;
        for (uint32_t k = 0; k < kAnchorCopies; k++) {
            anchor_.next[k] = failed.next[k];
            if (anchorFailed_[k] && anchors_[k] != kNoPlace) {
                (void)programFailed(anchors_[k]);
            }
        }
    }
    return held > 0;
}

bool Volume::mendAnchor() {
    bool whole = true;
    for (uint32_t k = 0; k < anchors_.size() && anchor_.found; k++) {
        if (!anchor_.holds[k]) {
            whole &= programAnchor(k, anchor_.page, false);
        }
    }
    return whole;
}

void Volume::checkAnchor(std::vector<std::string>& findings) {
    if (anchors_.empty()) {
        return;
    }
    Anchor now;
    if (!readAnchor(*flash_, now)) {
        findings.push_back("anchor lost: neither copy names the metadata ring");
        return;
    }
    if (now.damaged[0] || now.damaged[1]) {
        findings.push_back(kAnchorLost);
    }
    if (anchorBehind() || now.ring != anchor_.ring) {
        findings.push_back("the anchor names other blocks than the metadata ring's");
    }
}

}  // namespace nandfs::detail
