// File data: block chains, allocation, and the pages of files with their owner tags.
#include "sim/nandfs/volume.h"

#include <algorithm>
#include <cstring>

#include "sim/nandfs/bytes.h"
#include "sim/nandfs/pages.h"

namespace nandfs::detail {

// The blocks of a file, first to last. A copy loop asks for the chains of two files in
// turn while the table changes under one of them, so two chains are kept; one that the
// table may have changed under since it was last seen is checked link by link (loads
// that do not wait on each other) before it is reused.
const std::vector<uint32_t>& Volume::chain(const Node& n) const {
    const std::vector<uint32_t>& fat = state_.fat;
    for (ChainCache& c : chains_) {
        if (c.head != n.head || c.blocks.empty() || fat.size() != c.tableSize) {
            continue;
        }
        const std::vector<uint32_t>& b = c.blocks;
        bool intact = c.epoch == fatEpoch_;
        if (!intact) {
            intact = true;
            for (size_t i = 0; i + 1 < b.size(); i++) {
                intact &= fat[b[i]] == b[i + 1];
            }
            uint32_t next = fat[b.back()];
            intact &= next == kFatEnd || next >= fat.size() || b.size() >= fat.size();
        }
        if (intact) {
            c.epoch = fatEpoch_;
            lastChain_ = size_t(&c - chains_);
            return b;
        }
    }
    ChainCache& c = chains_[lastChain_ ^ 1];
    lastChain_ ^= 1;
    c.head = n.head;
    c.tableSize = fat.size();
    c.epoch = fatEpoch_;
    c.blocks.clear();
    for (uint32_t b = n.head; b != kFatEnd && b < fat.size() && c.blocks.size() < fat.size();
         b = fat[b]) {
        c.blocks.push_back(b);
    }
    return c.blocks;
}

void Volume::freeChain(uint32_t node) {
    for (uint32_t b : chain(state_.nodes[node])) {
        setFat(b, kFatFree);
    }
}

// The blocks whose file space a long write takes at once (4 MiB of pages).
constexpr uint32_t kAheadBlocks = 32;

// A block free in both the committed and the working tables, erased for use, with the
// stamp of the commit in flight. One that an uncommitted request already wrote under that
// stamp is taken only when no other block is left.
int32_t Volume::allocate(uint32_t& out) {
    // Cold data goes to the most worn free block: where it stays, that block rests.
    // A ring block's role goes to the least worn one: it rests the block that leaves.
    uint32_t worn = kFatEnd;
    for (uint32_t b = 0; (preferWorn_ || preferFresh_) && b < g_.blockCount; b++) {
        if (state_.fat[b] == kFatFree && committedFat_[b] == kFatFree && !flash_->isBad(b) &&
            (worn == kFatEnd || (preferWorn_ ? flash_->wear(b) > flash_->wear(worn)
                                             : flash_->wear(b) < flash_->wear(worn)))) {
            worn = b;
        }
    }
    for (int pass = 0; pass < 2; pass++) {
        for (uint32_t k = 0; k < g_.blockCount; k++) {
            uint32_t b = worn != kFatEnd && k == 0 ? worn : (cursor_ + k) % g_.blockCount;
            if (state_.fat[b] != kFatFree || committedFat_[b] != kFatFree) {
                continue;
            }
            if (pass == 0 && writtenUnderStampNow(b)) {
                continue;
            }
            FlashResult erased = flash_->erase(b);
            if (erased == FlashResult::kEraseFailed) {
                // Nothing lives there: marked bad in this transaction, and on to the next.
                setFat(b, kFatBad);
                if (std::find(failed_.begin(), failed_.end(), b) == failed_.end()) {
                    failed_.push_back(b);
                }
                continue;
            }
            if (erased != FlashResult::kOk) {
                continue;
            }
            programmedTo_[b] = 0;
            if (b != worn) {
                cursor_ = b + 1;  // the worn block is out of turn: the rest keep theirs
            }
            setFat(b, kFatEnd);
            state_.stamps[b] = stampNow_;
            out = b;
            return kOk;
        }
        if (version_ < kFormatVersionStamped) {
            break;
        }
    }
    return kErrNoSpace;
}

void Volume::keepSpaceAhead(uint32_t count) {
    std::vector<uint32_t> ahead;
    for (uint32_t k = 0; k < g_.blockCount && ahead.size() < count; k++) {
        uint32_t b = (cursor_ + k) % g_.blockCount;
        if (state_.fat[b] == kFatFree && committedFat_[b] == kFatFree && !flash_->isBad(b)) {
            ahead.push_back(b);
        }
    }
    std::sort(ahead.begin(), ahead.end());
    flash_->keepSpace(ahead);
}

bool Volume::writtenUnderStampNow(uint32_t block) {
    if (version_ < kFormatVersionStamped) {
        return false;
    }
    const uint32_t page = block * g_.pagesPerBlock;
    std::vector<uint8_t> data(g_.pageSize);
    readSpare_.resize(g_.spareSize);
    if (flash_->read(page, data.data(), readSpare_.data()) != FlashResult::kOk) {
        return false;
    }
    PageBinding now{page, true, stampNow_};
    now.strong = version_ >= kFormatVersionStrong;
    return openPage(g_, data.data(), readSpare_.data(), now).intact;
}

PageBinding Volume::bindingOf(uint32_t block, uint32_t page) const {
    PageBinding b{page, version_ >= kFormatVersionStamped, state_.stamps[block]};
    b.strong = version_ >= kFormatVersionStrong;
    return b;
}

// Where logical page pg of file block bi lies in its erase block, for a file of
// blockCount blocks: only the last block's tail may be moved.
uint32_t Volume::physical(const Node& n, size_t blockCount, uint32_t bi, uint32_t pg) {
    if (n.tailAt != n.tailFrom && bi + 1 == blockCount && pg >= n.tailFrom) {
        return n.tailAt + (pg - n.tailFrom);
    }
    return pg;
}

// Programs count whole pages into a file's block from data, from physical page at on,
// each with its checksum and owner tag (node, file block, logical page) in the spare.
int32_t Volume::programData(uint32_t block, uint32_t at, uint32_t logical, uint32_t count,
                            const uint8_t* data, uint32_t node, uint32_t fileBlock) {
    if (count == 0) {
        return kOk;
    }
    spares_.resize(size_t(count) * g_.spareSize);
    sealData(block, at, logical, count, data, node, fileBlock, spares_.data());
    programmedTo_[block] = std::max<int32_t>(programmedTo_[block], int32_t(at + count));
    FlashResult r = flash_->programRun(block * g_.pagesPerBlock + at, count, data, spares_.data());
    if (r == FlashResult::kProgramFailed) {
        return programFailed(block);
    }
    return r == FlashResult::kOk ? kOk : kErrIo;
}

void Volume::sealData(uint32_t block, uint32_t at, uint32_t logical, uint32_t count,
                      const uint8_t* data, uint32_t node, uint32_t fileBlock, uint8_t* spares) {
    std::memset(spares, 0xff, size_t(count) * g_.spareSize);
    for (uint32_t k = 0; k < count; k++) {
        uint8_t* spare = spares + size_t(k) * g_.spareSize;
        const uint8_t* page = data + size_t(k) * g_.pageSize;
        if (version_ != kFormatVersionPlain) {
            const uint32_t place = block * g_.pagesPerBlock + at + k;
            const PageTag tag{kPageData, uint16_t(node), fileBlock, uint8_t(logical + k)};
            if (version_ >= kFormatVersionPlaced) {
                sealPage(g_, page, tag, spare, bindingOf(block, place));
            } else {
                sealPage(g_, page, tag, spare);
            }
            continue;
        }
        store32(spare + 4, node);
        store32(spare + 8, fileBlock);
        store16(spare + 12, uint16_t(logical + k));
        store16(spare + 14, kDataTag);
        uint32_t crc = checksum(page, g_.pageSize);
        store32(spare, checksum(spare + 4, kDataSpareBytes - 4, crc));
    }
}

int32_t Volume::programBlocks(uint32_t first, uint32_t count, const uint8_t* data, uint32_t node,
                              uint32_t fileBlock) {
    const uint32_t ppb = g_.pagesPerBlock;
    const size_t blockSpares = size_t(ppb) * g_.spareSize;
    spares_.resize(size_t(count) * blockSpares);
    for (uint32_t k = 0; k < count; k++) {
        sealData(first + k, 0, 0, ppb, data + size_t(k) * g_.blockSize(), node, fileBlock + k,
                 &spares_[size_t(k) * blockSpares]);
        programmedTo_[first + k] = int32_t(ppb);
    }
    FlashResult r = flash_->programRun(first * ppb, count * ppb, data, spares_.data());
    if (r == FlashResult::kProgramFailed) {
        return programFailed(flash_->lastFailedPage() / ppb);
    }
    return r == FlashResult::kOk ? kOk : kErrIo;
}

// Reads physical page at of a data block, corrected by its code and checked by its
// checksum and owner tag (a read may flip a bit: tried again). A page of another owner
// is damage too. A correction that a second read needs as well is in the stored bits:
// the block is queued to be rewritten elsewhere.
int32_t Volume::readDataPage(uint32_t block, uint32_t at, uint32_t logical, uint8_t* out,
                             uint32_t node, uint32_t fileBlock, bool readAlready) {
    std::vector<uint8_t>& spare = readSpare_;
    spare.resize(g_.spareSize);
    const uint32_t page = block * g_.pagesPerBlock + at;
    bool uncorrectable = false;
    for (int attempt = 0; attempt < kReadAttempts; attempt++) {
        if ((attempt > 0 || !readAlready) &&
            flash_->read(page, out, spare.data()) != FlashResult::kOk) {
            return kErrIo;
        }
        if (version_ == kFormatVersionPlain) {
            uint32_t crc = checksum(out, g_.pageSize);
            if (checksum(spare.data() + 4, kDataSpareBytes - 4, crc) == load32(spare.data())) {
                bool mine = load16(&spare[14]) == kDataTag && load32(&spare[4]) == node &&
                            load32(&spare[8]) == fileBlock && load16(&spare[12]) == logical;
                return mine ? kOk : kErrCorrupt;
            }
            continue;
        }
        PageCheck check = version_ >= kFormatVersionPlaced
                              ? openPage(g_, out, spare.data(), bindingOf(block, page))
                              : openPage(g_, out, spare.data());
        uncorrectable |= check.uncorrectable;
        if (!check.intact) {
            continue;
        }
        PageTag tag = pageTag(spare.data());
        bool mine = tag.kind == kPageData && tag.node == node && tag.fileBlock == fileBlock &&
                    tag.page == logical && node < 0x10000;
        if (check.corrected > 0) {
            eccCorrected_ += check.corrected;
            if (mine && (!scrubbing_ || checking_) &&
                storedBitsFlipped(*flash_, page, version_ >= kFormatVersionStrong)) {
                if (checking_) {
                    // The check moves nothing; it names the block.
                    if (std::find(toScrub_.begin(), toScrub_.end(), block) == toScrub_.end()) {
                        toScrub_.push_back(block);
                    }
                } else {
                    queueScrub(node, fileBlock);
                }
            }
        }
        return mine ? kOk : kErrCorrupt;
    }
    eccUncorrectable_ += uncorrectable;
    return kErrCorrupt;
}

int32_t Volume::readDataRun(uint32_t block, uint32_t at, uint32_t logical, uint32_t count,
                            uint8_t* out, uint32_t node, uint32_t fileBlock) {
    runSpares_.resize(size_t(count) * g_.spareSize);
    const bool read = flash_->readRun(block * g_.pagesPerBlock + at, count, out,
                                      runSpares_.data()) == FlashResult::kOk;
    for (uint32_t k = 0; k < count; k++) {
        // A refused run is read again page by page, each page answering for itself.
        if (read) {
            const uint8_t* spare = &runSpares_[size_t(k) * g_.spareSize];
            readSpare_.assign(spare, spare + g_.spareSize);
        }
        int32_t rc = readDataPage(block, at + k, logical + k, out + size_t(k) * g_.pageSize, node,
                                  fileBlock, read);
        if (rc != kOk) {
            return rc;
        }
    }
    return kOk;
}

void Volume::queueScrub(uint32_t node, uint32_t fileBlock) {
    std::pair<uint32_t, uint32_t> entry{node, fileBlock};
    if (std::find(scrub_.begin(), scrub_.end(), entry) == scrub_.end()) {
        scrub_.push_back(entry);
    }
}

// Rewrites the queued blocks elsewhere, one commit each; one that finds no room stays
// where it is (its pages still read, corrected).
void Volume::scrubQueued() {
    std::vector<std::pair<uint32_t, uint32_t>> queued;
    queued.swap(scrub_);
    scrubbing_ = true;
    for (auto [node, bi] : queued) {
        if (state_.nodes[node].type == kNodeFile && bi < chain(state_.nodes[node]).size()) {
            blocksScrubbed_ += moveBlock(node, bi) == kOk;
        }
    }
    scrubbing_ = false;
}

// File block bi of node into a fresh block, in a commit of its own; a block that fails
// under the copy is retired in it.
int32_t Volume::moveBlock(uint32_t node, uint32_t bi) {
    return retiring([&] {
        Node n = state_.nodes[node];
        std::vector<uint32_t> blocks = chain(n);
        int32_t rc = copyBlock(node, n, blocks, bi);
        if (rc != kOk) {
            return rc;
        }
        setNode(node, n);
        return commit();
    });
}

int32_t Volume::readData(const Node& n, uint32_t node, uint32_t offset, uint8_t* out,
                         uint32_t len) {
    const uint32_t blockBytes = g_.blockSize();
    const std::vector<uint32_t>& blocks = chain(n);
    std::vector<uint8_t> page(g_.pageSize);
    while (len > 0) {
        uint32_t bi = offset / blockBytes;
        uint32_t pg = offset % blockBytes / g_.pageSize;
        uint32_t within = offset % g_.pageSize;
        uint32_t take = std::min(len, g_.pageSize - within);
        if (bi >= blocks.size()) {
            return kErrCorrupt;
        }
        bool direct = within == 0 && take == g_.pageSize;
        const uint32_t at = physical(n, blocks.size(), bi, pg);
        // Whole pages that follow each other in the block are read in one go.
        uint32_t run = 1;
        while (direct && pg + run < g_.pagesPerBlock && uint64_t(run + 1) * g_.pageSize <= len &&
               physical(n, blocks.size(), bi, pg + run) == at + run) {
            run++;
        }
        if (run > 1) {
            int32_t rc = readDataRun(blocks[bi], at, pg, run, out, node, bi);
            if (rc != kOk) {
                return rc;
            }
            out += size_t(run) * g_.pageSize;
            offset += run * g_.pageSize;
            len -= run * g_.pageSize;
            continue;
        }
        int32_t rc = readDataPage(blocks[bi], at, pg, direct ? out : page.data(), node, bi);
        if (rc != kOk) {
            return rc;
        }
        if (!direct) {
            std::memcpy(out, page.data() + within, take);
        }
        out += take;
        offset += take;
        len -= take;
    }
    return kOk;
}

// Pages from first on in the block are erased (checked on flash once after a mount).
bool Volume::erasedFrom(uint32_t block, uint32_t first) {
    if (first >= g_.pagesPerBlock) {
        return false;
    }
    if (programmedTo_[block] < 0) {
        for (uint32_t p = first; p < g_.pagesPerBlock; p++) {
            if (!pageErased(*flash_, block * g_.pagesPerBlock + p)) {
                return false;
            }
        }
        programmedTo_[block] = int32_t(first);
    }
    return programmedTo_[block] <= int32_t(first);
}

// Puts fresh in the place of file block bi in the chain.
void Volume::replaceBlock(Node& n, std::vector<uint32_t>& blocks, uint32_t bi, uint32_t fresh) {
    setFat(fresh, state_.fat[blocks[bi]]);
    setFat(blocks[bi], kFatFree);
    if (bi == 0) {
        n.head = fresh;
    } else {
        setFat(blocks[bi - 1], fresh);
    }
    blocks[bi] = fresh;
}

// Copies file block bi into a fresh block, pages in place (a moved tail of the last
// block comes back in place).
int32_t Volume::copyBlock(uint32_t node, Node& n, std::vector<uint32_t>& blocks, uint32_t bi) {
    const uint32_t P = g_.pageSize;
    uint64_t inBlock =
        std::min<uint64_t>(uint64_t(n.size) - uint64_t(bi) * g_.blockSize(), g_.blockSize());
    uint32_t valid = uint32_t((inBlock + P - 1) / P);
    uint32_t fresh = 0;
    int32_t rc = allocate(fresh);
    std::vector<uint8_t> page(P);
    for (uint32_t pg = 0; rc == kOk && pg < valid; pg++) {
        rc =
            readDataPage(blocks[bi], physical(n, blocks.size(), bi, pg), pg, page.data(), node, bi);
        if (rc == kOk) {
            rc = programData(fresh, pg, pg, 1, page.data(), node, bi);
        }
    }
    if (rc != kOk) {
        return rc;
    }
    bool last = bi + 1 == blocks.size();
    replaceBlock(n, blocks, bi, fresh);
    if (last) {
        n.tailFrom = n.tailAt = 0;
    }
    return kOk;
}

// Writes len bytes at offset (at most the file's size) into the working tables.
int32_t Volume::writeData(uint32_t node, uint32_t offset, const uint8_t* data, uint32_t len) {
    const uint32_t blockBytes = g_.blockSize();
    const uint32_t P = g_.pageSize;
    const uint32_t ppb = g_.pagesPerBlock;
    Node n = state_.nodes[node];
    std::vector<uint32_t> blocks = chain(n);
    uint64_t end = uint64_t(offset) + len;
    uint64_t newSize = std::max<uint64_t>(n.size, end);
    // Enough free blocks for the growth at least?
    uint64_t grow = (newSize + blockBytes - 1) / blockBytes;
    if (grow > blocks.size()) {
        Stats s = currentStats();
        if (grow - blocks.size() > s.freeBlocks) {
            return kErrNoSpace;
        }
    }
    int32_t rc;
    // A moved tail may only stay in the last block: put it back before the file grows
    // past that block.
    if (n.tailAt != n.tailFrom && end > uint64_t(blocks.size()) * blockBytes) {
        if ((rc = copyBlock(node, n, blocks, uint32_t(blocks.size() - 1))) != kOk) {
            return rc;
        }
    }
    const Node old = n;  // where the pages lie before this write
    const size_t oldCount = blocks.size();
    std::vector<uint8_t> page(P);
    uint64_t pos = offset;
    uint32_t ahead = 0;  // blocks of the window whose file space was taken
    while (pos < end) {
        uint32_t bi = uint32_t(pos / blockBytes);
        uint64_t blockStart = uint64_t(bi) * blockBytes;
        uint64_t chunkEnd = std::min<uint64_t>(end, blockStart + blockBytes);
        uint32_t p0 = uint32_t((pos - blockStart) / P);
        uint32_t p1 = uint32_t((chunkEnd - blockStart + P - 1) / P);
        uint32_t whole = uint32_t((chunkEnd - blockStart) / P);  // pages filled to the end
        uint64_t oldBytes =
            n.size > blockStart ? std::min<uint64_t>(n.size - blockStart, blockBytes) : 0;
        uint32_t valid = uint32_t((oldBytes + P - 1) / P);
        // Fills logical page pg of this block: old contents under the new bytes.
        auto compose = [&](uint32_t source, uint32_t pg) -> int32_t {
            uint64_t pageStart = blockStart + uint64_t(pg) * P;
            if (pg < valid) {
                int32_t rc = readDataPage(source, physical(old, oldCount, bi, pg), pg, page.data(),
                                          node, bi);
                if (rc != kOk) {
                    return rc;
                }
            } else {
                std::memset(page.data(), 0xff, P);
            }
            uint64_t from = std::max<uint64_t>(pageStart, offset);
            uint64_t to = std::min<uint64_t>(pageStart + P, end);
            if (from < to) {
                std::memcpy(page.data() + (from - pageStart), data + (from - offset),
                            size_t(to - from));
            }
            return kOk;
        };
        // Logical pages first.. of the chunk that lie under new data only go in one
        // run from at on; the page after them, if the chunk ends inside it, is merged.
        auto programTail = [&](uint32_t block, uint32_t first, uint32_t at) -> int32_t {
            if (whole > first) {
                const uint8_t* src = data + (blockStart + uint64_t(first) * P - offset);
                int32_t rc = programData(block, at, first, whole - first, src, node, bi);
                if (rc != kOk) {
                    return rc;
                }
            }
            uint32_t last = std::max(whole, first);
            if (last < p1) {
                int32_t rc = compose(block, last);
                if (rc == kOk) {
                    rc = programData(block, at + (last - first), last, 1, page.data(), node, bi);
                }
                return rc;
            }
            return kOk;
        };
        bool inLast = bi + 1 == blocks.size();
        if (inLast && pos == n.size && oldBytes % P != 0 && chunkEnd == end &&
            (n.tailAt == n.tailFrom || n.tailFrom == valid - 1)) {
            // Appending to a partly filled last page: the merged page and what
            // follows go to the erased pages after it, and the tail is moved there.
            uint32_t tail = valid - 1;
            uint32_t at = physical(n, blocks.size(), bi, tail) + 1;
            if (at + (p1 - 1 - tail) < ppb && erasedFrom(blocks[bi], at)) {
                if ((rc = compose(blocks[bi], tail)) != kOk ||
                    (rc = programData(blocks[bi], at, tail, 1, page.data(), node, bi)) != kOk ||
                    (p1 > tail + 1 && (rc = programTail(blocks[bi], tail + 1, at + 1)) != kOk)) {
                    return rc;
                }
                n.tailFrom = uint8_t(tail);
                n.tailAt = uint8_t(at);
                pos = chunkEnd;
                continue;
            }
        }
        if (bi < blocks.size() && (pos - blockStart) % P == 0 && p0 == valid) {
            // Whole pages appended at the committed end: in place, after the tail.
            uint32_t at = physical(n, blocks.size(), bi, p0);
            if (at + (p1 - 1 - p0) < ppb && erasedFrom(blocks[bi], at)) {
                if ((rc = programTail(blocks[bi], p0, at)) != kOk) {
                    return rc;
                }
                pos = chunkEnd;
                continue;
            }
        }
        // Whole blocks the write adds: a window of them is erased first, then those that
        // are neighbours on the flash are programmed in one run (their pages, and their
        // spare areas, lie together in the image).
        if (bi >= blocks.size() && pos == blockStart && end - pos >= blockBytes) {
            uint32_t count = uint32_t(std::min<uint64_t>((end - pos) / blockBytes, kAheadBlocks));
            if (count > 1) {
                keepSpaceAhead(count);
            }
            std::vector<uint32_t> fresh(count);
            for (uint32_t& f : fresh) {
                if ((rc = allocate(f)) != kOk) {
                    return rc;
                }
            }
            const uint8_t* src = data + (pos - offset);
            for (uint32_t k = 0; k < count;) {
                uint32_t j = k + 1;
                while (j < count && fresh[j] == fresh[j - 1] + 1) {
                    j++;
                }
                if ((rc = programBlocks(fresh[k], j - k, src + uint64_t(k) * blockBytes, node,
                                        bi + k)) != kOk) {
                    return rc;
                }
                k = j;
            }
            for (uint32_t f : fresh) {
                if (blocks.empty()) {
                    n.head = f;
                } else {
                    setFat(blocks.back(), f);
                }
                blocks.push_back(f);
            }
            ahead = 0;
            pos += uint64_t(count) * blockBytes;
            continue;
        }
        // Copy on write: a fresh block gets the old pages merged with the new, in place.
        // Blocks the write adds are given their file space a window at a time: one call
        // for many erases, and little taken ahead of what the write reaches.
        if (bi >= oldCount && ahead == 0) {
            ahead = uint32_t(std::min<uint64_t>((end - 1) / blockBytes + 1 - bi, kAheadBlocks));
            if (ahead > 1) {
                keepSpaceAhead(ahead);
            }
        }
        ahead -= ahead > 0 ? 1 : 0;
        uint32_t fresh;
        if ((rc = allocate(fresh)) != kOk) {
            return rc;
        }
        uint32_t source = bi < blocks.size() ? blocks[bi] : kFatEnd;
        uint64_t runFrom = std::max<uint64_t>(offset, blockStart);
        uint32_t runFirst = uint32_t((runFrom - blockStart + P - 1) / P);
        for (uint32_t pg = 0; pg < std::max(valid, p1); pg++) {
            if (pg == runFirst && whole > runFirst) {
                const uint8_t* src = data + (blockStart + uint64_t(pg) * P - offset);
                if ((rc = programData(fresh, pg, pg, whole - runFirst, src, node, bi)) != kOk) {
                    return rc;
                }
                pg = whole - 1;
                continue;
            }
            if ((rc = compose(source, pg)) != kOk ||
                (rc = programData(fresh, pg, pg, 1, page.data(), node, bi)) != kOk) {
                return rc;
            }
        }
        if (bi < blocks.size()) {
            if (bi + 1 == blocks.size()) {
                n.tailFrom = n.tailAt = 0;
            }
            replaceBlock(n, blocks, bi, fresh);
        } else {
            if (blocks.empty()) {
                n.head = fresh;
            } else {
                setFat(blocks.back(), fresh);
            }
            blocks.push_back(fresh);
        }
        pos = chunkEnd;
    }
    n.size = uint32_t(newSize);
    setNode(node, n);
    return kOk;
}

}  // namespace nandfs::detail
