// Transactions: working changes with their undo, commits as delta records or whole
// checkpoints in the ring of metadata blocks.
#include "sim/nandfs/volume.h"

#include <algorithm>
#include <cstring>

#include "sim/nandfs/bytes.h"

namespace nandfs::detail {

// Runs a request; a power cut marks the volume lost and answers kErrIo.
int32_t Volume::guard(const std::function<int32_t()>& request) {
    if (lost_) {
        return kErrIo;
    }
    int32_t rc;
    try {
        rc = retiring(request);
    } catch (const HostWriteError&) {
        // The PC refused a write: the refused operation had no effect on the flash, so
        // the request rolls back as at a power cut, but the device stays up.
        rollback();
        retry_ = false;
        failed_.clear();
        return kErrIo;
    } catch (const PowerLoss&) {
        lost_ = true;
        return kErrIo;
    }
    if (levelling_ && scrub_.empty() && !deferred_ && !lost_ &&
        commits_ >= levelledAt_ + kLevelEvery) {
        levelledAt_ = commits_;
        try {
            levelCold();
        } catch (const HostWriteError&) {
            rollback();
        } catch (const PowerLoss&) {
            lost_ = true;
        }
        preferWorn_ = false;
        retry_ = false;
        failed_.clear();
    }
    // Blocks whose stored bits needed correcting move after the request, which is done
    // whatever becomes of them.
    if (!scrub_.empty()) {
        try {
            scrubQueued();
        } catch (const HostWriteError&) {
            // Left for a later request: the data is where it was, and the rewrite in
            // flight (a block taken, perhaps a chain changed) must not ride on the next
            // request's commit.
            rollback();
            scrubbing_ = false;
            retry_ = false;
            failed_.clear();
        } catch (const PowerLoss&) {
            lost_ = true;
        }
    }
    return rc;
}

// A block that failed is retired and the step runs again on the tables as they were
// before it, with the retirement in the same transaction. Each round retires a block
// more, so the rounds end: at the latest when no good block is left. A step that fails
// even so leaves the failed blocks retired (keepRetired).
int32_t Volume::retiring(const std::function<int32_t()>& step) {
    int32_t rc = step();
    for (uint32_t round = 0; retry_ && round <= g_.blockCount; round++) {
        rollback();
        retry_ = false;
        rc = retireFailed();
        if (retry_) {
            continue;
        }
        if (rc == kOk) {
            rc = step();
        }
    }
    retry_ = false;
    if (rc < 0) {
        rollback();
        keepRetired();
    }
    failed_.clear();
    return rc;
}

void Volume::prepare() {
    committedFat_ = state_.fat;
    nodeTouched_.assign(state_.nodes.size(), false);
    fatTouched_.assign(state_.fat.size(), false);
    programmedTo_.assign(g_.blockCount, -1);
    open_.assign(kMaxOpen, OpenFile{});
}

void Volume::emptyState(State& s) const {
    std::fill(s.nodes.begin(), s.nodes.end(), Node{});
    Node& root = s.nodes[0];
    root.type = kNodeDir;
    root.ownerAccess = root.groupAccess = root.otherAccess = 3;
    // Grown bad blocks stay bad (a format starts from the working tables' marks).
    for (uint32_t b = 0; b < s.fat.size(); b++) {
        s.fat[b] = b < state_.fat.size() && state_.fat[b] == kFatBad ? kFatBad : kFatFree;
    }
    for (uint32_t b : reservedBlocks()) {
        s.fat[b] = kFatUnusable;
    }
    s.stamps.assign(s.fat.size(), 0);
    for (uint32_t b = 0; b < g_.blockCount; b++) {
        if (flash_->isBad(b)) {
            s.fat[b] = kFatUnusable;
        }
    }
}

void Volume::setNode(uint32_t i, const Node& n) {
    if (!nodeTouched_[i]) {
        nodeTouched_[i] = true;
        nodeUndo_.push_back({i, state_.nodes[i]});
    }
    state_.nodes[i] = n;
}

void Volume::setFat(uint32_t b, uint32_t v) {
    fatEpoch_++;
    if (!fatTouched_[b]) {
        fatTouched_[b] = true;
        fatUndo_.push_back({b, state_.fat[b]});
    }
    state_.fat[b] = v;
}

void Volume::rollback() {
    for (auto it = nodeUndo_.rbegin(); it != nodeUndo_.rend(); ++it) {
        state_.nodes[it->first] = it->second;
    }
    for (auto [b, old] : fatUndo_) {
        state_.fat[b] = old;
    }
    fatEpoch_++;
    forget();
}

void Volume::forget() {
    for (auto& [i, n] : nodeUndo_) {
        nodeTouched_[i] = false;
    }
    for (auto [b, old] : fatUndo_) {
        fatTouched_[b] = false;
    }
    nodeUndo_.clear();
    fatUndo_.clear();
}

// Writes the transaction's changes to flash; the tables keep them only on success.
int32_t Volume::commit() {
    std::vector<uint32_t> nodes, fats;
    for (auto& [i, old] : nodeUndo_) {
        if (!(state_.nodes[i] == old)) {
            nodes.push_back(i);
        }
    }
    if (deferred_) {
        // A repair gathers its changes; finishRepair writes them in one checkpoint. The
        // blocks it frees stay taken in the committed table until then.
        deferredChanged_ |= !nodeUndo_.empty() || !fatUndo_.empty();
        forget();
        return kOk;
    }
    for (auto [b, old] : fatUndo_) {
        if (state_.fat[b] != committedFat_[b]) {
            fats.push_back(b);
        }
    }
    if (nodes.empty() && fats.empty()) {
        forget();
        return kOk;
    }
    std::sort(nodes.begin(), nodes.end());
    std::sort(fats.begin(), fats.end());
    uint64_t bytes = 4 + nodes.size() * (2 + kNodeBytes) + fats.size() * 8;
    int32_t rc = kErrIo;
    bool retireLive = false;
    const uint32_t copies = version_ == kFormatVersionPlain ? 1 : 2;
    // In format 4 a record gives the blocks it allocates the stamp of its own generation:
    // only when that is the stamp they were given does a record do.
    const bool stampsMatch = version_ < kFormatVersionStamped || uint32_t(seq_) == stampNow_;
    if (!needCheckpoint_ && stampsMatch && bytes <= g_.pageSize - kMetaHeaderBytes &&
        metaPage_ + copies <= g_.pagesPerBlock) {
        std::vector<uint8_t> payload(bytes);
        store16(&payload[0], uint16_t(nodes.size()));
        store16(&payload[2], uint16_t(fats.size()));
        uint8_t* p = &payload[4];
        for (uint32_t i : nodes) {
            store16(p, uint16_t(i));
            encodeNode(state_.nodes[i], p + 2);
            p += 2 + kNodeBytes;
        }
        for (uint32_t b : fats) {
            store32(p, b);
            store32(p + 4, state_.fat[b]);
            p += 8;
        }
        auto page = buildMetaPage(g_.pageSize, kMetaDelta, 0, 1, seq_, payload.data(),
                                  uint32_t(bytes), version_);
        uint32_t at = meta_[ring_] * g_.pagesPerBlock + metaPage_;
        FlashResult r = programMetaPage(*flash_, at, page);
        if (r == FlashResult::kOk) {
            // The first copy commits; the second keeps one damaged page from losing it.
            if (copies == 2 && !programCopy(at + 1, page)) {
                needCheckpoint_ = true;
            }
            metaPage_ += copies;
            seq_++;
            rc = kOk;
        } else {
            needCheckpoint_ = true;
            retireLive = r == FlashResult::kProgramFailed;
        }
    }
    if (rc != kOk) {
        rc = writeCheckpoint(retireLive || retireLiveNext_);
    }
    if (rc != kOk) {
        rollback();
        return rc;
    }
    for (uint32_t b : fats) {
        committedFat_[b] = state_.fat[b];
    }
    stampNow_ = uint32_t(seq_);
    forget();
    commits_++;
    if (!anchors_.empty() && (!anchor_.holds[0] || !anchor_.holds[1])) {
        (void)mendAnchor();  // the commit is done; this only restores the second copy
    }
    return kOk;
}

// The copy of a commit's last page only guards a commit already made: one the PC
// refuses is a copy missing (the next commit writes a checkpoint), not a failed request.
bool Volume::programCopy(uint32_t at, const std::vector<uint8_t>& page) {
    try {
        FlashResult r = programMetaPage(*flash_, at, page);
        // The block goes with the next checkpoint, which the failed copy calls for.
        retireLiveNext_ |= r == FlashResult::kProgramFailed;
        return r == FlashResult::kOk;
    } catch (const HostWriteError&) {
        return false;
    }
}

// The whole state into the next metadata block of the ring. A ring block whose erase or
// program fails is retired and its role given to a fresh block, in this commit; so is the
// live block when retireLive (a record's program failed in it: once the checkpoint is
// elsewhere, it holds older states only).
int32_t Volume::writeCheckpoint(bool retireLive) {
    const std::vector<uint32_t> ringBefore = meta_, anchorsBefore = anchors_;
    try {
        return writeRingCheckpoint(retireLive);
    } catch (const HostWriteError&) {
        // The request rolls back its marks: the ring as it was with them.
        meta_ = ringBefore;
        anchors_ = anchorsBefore;
        needCheckpoint_ = true;
        throw;
    }
}

int32_t Volume::writeRingCheckpoint(bool retireLive) {
    const uint32_t copies = version_ == kFormatVersionPlain ? 1 : 2;
    const std::vector<uint32_t> ringBefore = meta_;
    std::vector<uint32_t> moved;  // ring blocks retired, and those that took their role
    bool noRoom = false, copyFailed = false;
    auto retire = [&](uint32_t ring) {
        uint32_t old = meta_[ring];
        if (!retireRing(ring)) {
            noRoom = true;
            return false;
        }
        moved.push_back(old);
        moved.push_back(meta_[ring]);
        return true;
    };
    retireLiveNext_ = false;  // taken over by retireLive; a copy below may set it again
    if (retireLive) {
        (void)retire(ring_);
    }
    const std::vector<uint32_t> anchorsBefore = anchors_;
    const bool failedBefore[kAnchorCopies] = {anchorFailed_[0], anchorFailed_[1]};
    moveAnchor(moved);
    uint32_t retired = 0;
    bool levelled = false;
    for (uint32_t attempt = 1; attempt < meta_.size(); attempt++) {
        uint32_t ring = (ring_ + attempt) % uint32_t(meta_.size());
        uint32_t old = meta_[ring];
        // Once per checkpoint: the block it was to go to may give its role to a less worn
        // one, which the allocator has just erased.
        const bool fresh = !levelled && levelRing(ring);
        levelled = true;
        if (fresh) {
            moved.push_back(old);
            moved.push_back(meta_[ring]);
        }
        uint32_t block = meta_[ring];
        FlashResult erased = fresh ? FlashResult::kOk : flash_->erase(block);
        if (erased == FlashResult::kEraseFailed && retired++ < g_.blockCount && retire(ring)) {
            attempt--;  // the same place of the ring, in its new block
            continue;
        }
        if (erased != FlashResult::kOk) {
            continue;
        }
        const std::vector<std::vector<uint8_t>> pages =
            buildCheckpoint(g_.pageSize, state_, seq_, version_);
        const uint32_t parts = uint32_t(pages.size());
        bool ok = true, failed = false;
        for (uint32_t part = 0; part < parts && ok; part++) {
            const std::vector<uint8_t>& page = pages[part];
            uint32_t at = block * g_.pagesPerBlock + part;
            FlashResult r = programMetaPage(*flash_, at, page);
            ok = r == FlashResult::kOk;
            failed = r == FlashResult::kProgramFailed;
            // The last part is written twice, as the last page of every commit is.
            if (ok && part + 1 == parts && copies == 2) {
                copyFailed = !programCopy(at + 1, page);
            }
        }
        // The parity after the parts guards a checkpoint already made, as its copy does.
        const bool parity = checkpointHasParity(version_, parts);
        if (ok && parity) {
            copyFailed |= !programCopy(block * g_.pagesPerBlock + parts + copies - 1,
                                       buildParityPage(g_.pageSize, pages, version_));
        }
        // A checkpoint that changes the ring's blocks is not found until the anchor names
        // them: the commit is done when the first copy of the anchor holds the new ring.
        const uint64_t generation = seq_;
        seq_ += parts;
        if (ok && anchorBehind() && !writeAnchor(generation)) {
            // No block left for either copy: the ring cannot be named anywhere.
            noRoom |= std::all_of(anchors_.begin(), anchors_.end(),
                                  [](uint32_t b) { return b == kNoPlace; });
            break;
        }
        if (ok) {
            ring_ = ring;
            flash_->hintMetadata(meta_, block);
            metaPage_ = parts + copies - 1 + (parity ? 1 : 0);
            stampNow_ = uint32_t(seq_);
            needCheckpoint_ = copyFailed || anchorFailed_[0] || anchorFailed_[1];
            for (uint32_t b : moved) {
                committedFat_[b] = state_.fat[b];
            }
            return kOk;
        }
        if (failed && retired++ < g_.blockCount && retire(ring)) {
            attempt--;
        }
    }
    // The ring as it was (the caller rolls the marks back); the next commit must not add
    // records after a failed checkpoint's sequence numbers.
    meta_ = ringBefore;
    for (uint32_t k = 0; k < anchors_.size(); k++) {
        // A place taken in this checkpoint that failed too is given up with the next.
        anchorFailed_[k] =
            anchors_[k] == anchorsBefore[k] ? anchorFailed_[k] || failedBefore[k] : failedBefore[k];
    }
    anchors_ = anchorsBefore;
    retireLiveNext_ |= retireLive;
    needCheckpoint_ = true;
    return noRoom ? kErrNoSpace : kErrIo;
}

}  // namespace nandfs::detail
