// Repair of a damaged file system: start from the newest state that can be read, keep
// every file and folder whose metadata keeps the structural rules and whose data reads
// whole, drop the rest, free what nothing owns, and write the result as one checkpoint.
#include <algorithm>
#include <cstring>

#include "sim/nandfs/volume.h"

namespace nandfs {
namespace detail {
namespace {

// What may be wrong with a node by itself (its place in the tree aside); empty if nothing.
std::string nodeFault(const Node& n) {
    // Free slots would fail this test as well, so loadForRepair passes in only nodes that are not
    // kNodeFree.
    if (n.type != kNodeFile && n.type != kNodeDir) {
        return "an unknown node type";
    }
    if (n.ownerAccess > 3 || n.groupAccess > 3 || n.otherAccess > 3) {
        return "an access value above 3";
    }
    // A name shorter than kNameMax must leave the last byte of its field zero; only a name that
    // fills the field may use that byte.
    if (!validName(n.nameString()) ||
        (n.nameString().size() < kNameMax && n.name[kNameMax - 1] != 0)) {
        return "an invalid name";
    }
    return "";
}

}  // namespace

bool Volume::loadForRepair(std::vector<std::string>& changes, std::string& error) {
    MetaPosition pos;
    PageStats stats;
    if (!loadState(*flash_, meta_, state_, pos, error, &damage_, &stats)) {
        return false;
    }
    // The state's own ring where it names one that holds it; else the blocks found.
    std::string why;
    if (!adoptRing(meta_[pos.ring], why)) {
        ring_ = pos.ring;
    }
    flash_->hintMetadata(meta_, meta_[ring_]);
    metaPage_ = pos.nextPage;
    seq_ = pos.nextSeq;
    version_ = pos.version;
    stampNow_ = pos.nextStamp;
    needCheckpoint_ = true;
    noteReads(stats);
    prepare();
    deferred_ = true;
    scrubbing_ = true;
    if (!damage_.report.empty()) {
        changes.push_back("kept the newest whole state: " + damage_.report);
    }
    if (!damage_.redundancy.empty()) {
        changes.push_back("wrote the metadata again, each page twice: " + damage_.redundancy);
        deferredChanged_ = true;
    }
    if (!anchors_.empty() && (anchor_.damaged[0] || anchor_.damaged[1])) {
        changes.push_back("wrote the anchor again in both copies: " + std::string(kAnchorLost));
        deferredChanged_ = true;
    }
    const size_t count = state_.nodes.size();
    const State before = state_;  // paths are named as the damaged state had them
    auto name = [&](size_t i) {
        std::string path;
        size_t at = i;
        for (size_t steps = 0; at != 0 && at < count && steps < 16; steps++) {
            path = "/" + before.nodes[at].nameString() + path;
            at = before.nodes[at].parent;
        }
        return at == 0 && !path.empty() ? path : "node " + std::to_string(i);
    };
    std::vector<bool> unusable(g_.blockCount, false);
    for (uint32_t b : reservedBlocks()) {
        unusable[b] = true;
    }
    for (uint32_t b = 0; b < g_.blockCount; b++) {
        unusable[b] = unusable[b] || flash_->isBad(b);
    }

    Node root = state_.nodes[0];
    if (root.type != kNodeDir || root.parent != 0 || root.name[0] != 0 || root.size != 0 ||
        root.head != kFatEnd || root.tailFrom != 0 || root.tailAt != 0 || root.ownerAccess > 3 ||
        root.groupAccess > 3 || root.otherAccess > 3) {
        Node fixed;
        fixed.type = kNodeDir;
        fixed.ownerAccess = fixed.groupAccess = fixed.otherAccess = 3;
        setNode(0, fixed);
        changes.push_back("restored the root folder");
    }
    // Nodes: sound by themselves, in a folder that is kept, under a name not taken
    // before them. Repeated until nothing more goes (a dropped folder takes its entries).
    std::vector<std::string> fault(count);
    std::vector<bool> keep(count, false);
    keep[0] = true;
    for (size_t i = 1; i < count; i++) {
        if (state_.nodes[i].type != kNodeFree) {
            fault[i] = nodeFault(state_.nodes[i]);
            keep[i] = fault[i].empty();
        }
    }
    for (bool changed = true; changed;) {
        changed = false;
        std::vector<std::pair<uint32_t, std::string>> seen;
        for (size_t i = 1; i < count; i++) {
            if (!keep[i]) {
                continue;
            }
            const Node& n = state_.nodes[i];
            // Reaches the root through kept folders, without a cycle?
            size_t up = n.parent, steps = 0;
            while (up != 0 && up < count && keep[up] && state_.nodes[up].type == kNodeDir &&
                   steps++ <= count) {
                up = state_.nodes[up].parent;
            }
            bool reached = up == 0 && steps <= count && n.parent < count && n.parent != i &&
                           state_.nodes[n.parent].type == kNodeDir && keep[n.parent];
            std::pair<uint32_t, std::string> key{n.parent, n.nameString()};
            bool repeated = std::find(seen.begin(), seen.end(), key) != seen.end();
            if (!reached || repeated) {
                keep[i] = false;
                fault[i] = !reached ? "not reachable from the root" : "a name taken before it";
                changed = true;
                continue;
            }
            seen.push_back(key);
        }
    }
    // Files: a chain as long as the size needs, of data blocks in use and owned by no
    // file kept before, a valid tail, and every page readable with its owner's tag.
    std::vector<bool> owned(g_.blockCount, false);
    const uint32_t blockBytes = g_.blockSize();
    for (size_t i = 1; i < count; i++) {
        Node n = state_.nodes[i];
        if (!keep[i]) {
            continue;
        }
        if (n.type == kNodeDir) {
            if (n.size != 0 || n.head != kFatEnd || n.tailFrom != 0 || n.tailAt != 0) {
                n.size = 0;
                n.head = kFatEnd;
                n.tailFrom = n.tailAt = 0;
                setNode(uint32_t(i), n);
                changes.push_back("cleared the data fields of folder " + name(i));
            }
            continue;
        }
        uint64_t want = (uint64_t(n.size) + blockBytes - 1) / blockBytes;
        std::vector<uint32_t> blocks;
        uint32_t b = n.head;
        std::string why;
        while (blocks.size() < want) {
            if (b >= g_.blockCount || unusable[b] || !blockInUse(state_.fat[b]) || owned[b] ||
                std::find(blocks.begin(), blocks.end(), b) != blocks.end()) {
                why = "its chain of blocks is broken";
                break;
            }
            blocks.push_back(b);
            b = state_.fat[b];
        }
        if (why.empty() && n.size == 0 && n.head != kFatEnd) {
            why = "an empty file that holds blocks";
        }
        if (why.empty() && (n.tailFrom != 0 || n.tailAt != 0)) {
            uint64_t inLast = n.size == 0 ? 0 : (uint64_t(n.size) - 1) % blockBytes + 1;
            uint64_t lastPage = inLast == 0 ? 0 : (inLast - 1) / g_.pageSize;
            if (n.tailAt <= n.tailFrom || inLast == 0 || lastPage < n.tailFrom ||
                n.tailAt + (lastPage - n.tailFrom) >= g_.pagesPerBlock) {
                why = "an invalid tail mapping";
            }
        }
        if (why.empty()) {
            std::vector<uint8_t> page(g_.pageSize);
            uint64_t pages = (uint64_t(n.size) + g_.pageSize - 1) / g_.pageSize;
            for (uint64_t k = 0; k < pages && why.empty(); k++) {
                uint32_t bi = uint32_t(k / g_.pagesPerBlock);
                uint32_t pg = uint32_t(k % g_.pagesPerBlock);
                if (readDataPage(blocks[bi], physical(n, blocks.size(), bi, pg), pg, page.data(),
                                 uint32_t(i), bi) != kOk) {
                    why = "its data cannot be read (block " + std::to_string(blocks[bi]) +
                          " page " + std::to_string(pg) + ")";
                }
            }
        }
        if (!why.empty()) {
            keep[i] = false;
            fault[i] = why;
            continue;
        }
        for (uint32_t k : blocks) {
            owned[k] = true;
        }
        if (!blocks.empty() && state_.fat[blocks.back()] != kFatEnd) {
            setFat(blocks.back(), kFatEnd);
            changes.push_back("ended the chain of " + name(i) + " after its last block");
        }
    }
    // A folder dropped for its own fault takes its entries with it.
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t i = 1; i < count; i++) {
            const Node& n = state_.nodes[i];
            if (keep[i] && n.parent < count && !keep[n.parent]) {
                keep[i] = false;
                fault[i] = "in a dropped folder";
                changed = true;
            }
        }
    }
    for (size_t i = 1; i < count; i++) {
        if (state_.nodes[i].type != kNodeFree && !keep[i]) {
            changes.push_back("dropped " + name(i) + ": " + fault[i]);
            setNode(uint32_t(i), Node{});
        }
    }
    // The block table: metadata and bad blocks unusable, kept chains as they are, every
    // other block free.
    uint32_t freed = 0, marked = 0;
    for (uint32_t b = 0; b < g_.blockCount; b++) {
        if (unusable[b]) {
            if (state_.fat[b] != kFatUnusable) {
                setFat(b, kFatUnusable);
                marked++;
            }
        } else if (!owned[b] && state_.fat[b] != kFatFree && state_.fat[b] != kFatBad) {
            setFat(b, kFatFree);
            freed++;
        }
    }
    if (freed > 0) {
        changes.push_back("freed " + std::to_string(freed) + (freed == 1 ? " block" : " blocks") +
                          " that no kept file owns");
    }
    if (marked > 0) {
        changes.push_back("marked " + std::to_string(marked) +
                          (marked == 1 ? " metadata or bad block" : " metadata or bad blocks") +
                          " unusable");
    }
    commit();
    return true;
}

int32_t Volume::finishRepair() {
    return guard([&]() -> int32_t {
        if (!deferred_) {
            return kErrInvalid;
        }
        deferred_ = false;
        scrubbing_ = false;
        if (!deferredChanged_ && damage_.report.empty()) {
            return kOk;  // nothing to write: the image stays as it is
        }
        const std::vector<uint32_t> junk = damage_.junkBlocks;
        int32_t rc = writeCheckpoint();
        if (rc == kOk) {
            // Ring blocks of junk left where the new checkpoint did not go: erased, so that
            // they no longer read as damage (the repaired state is whole elsewhere).
            for (uint32_t b : junk) {
                if (b != meta_[ring_] && std::find(meta_.begin(), meta_.end(), b) != meta_.end()) {
                    (void)flash_->erase(b);
                }
            }
            if (!mendAnchor()) {
                rc = kErrIo;
            }
            committedFat_ = state_.fat;
            damage_ = MetaDamage{};
            deferredChanged_ = false;
            commits_++;
        }
        return rc;
    });
}

}  // namespace detail

std::unique_ptr<FileSystem> FileSystem::mountForRepair(std::shared_ptr<Flash> flash,
                                                       std::vector<std::string>& changes,
                                                       std::string& error) {
    Anchor anchor;
    std::vector<uint32_t> meta = readAnchor(*flash, anchor) ? anchor.ring : findMetadata(*flash);
    if (meta.size() < kMetaBlocks) {
        error = "too few good blocks for the metadata";
        return nullptr;
    }
    auto volume =
        std::make_unique<detail::Volume>(std::move(flash), std::move(meta), std::move(anchor));
    try {
        if (!volume->loadForRepair(changes, error)) {
            return nullptr;
        }
    } catch (const PowerLoss&) {
        error = "power lost during the mount";
        return nullptr;
    }
    return volume;
}

}  // namespace nandfs
