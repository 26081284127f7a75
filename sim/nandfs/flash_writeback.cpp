// Write-backs of the image file: the steps that bring the PC's disk to the flash's state
// in an order a crash of the PC cannot turn into a mix, the held pages of reused metadata
// blocks, and the model of the disk that the crash tests use.
#include "sim/nandfs/flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "sim/nandfs/bytes.h"
#include "sim/nandfs/flash_detail.h"

namespace nandfs {

using flashdetail::kSector;
using flashdetail::splitmix;

namespace {

// Measurement only, in builds configured with VARDO_MEASURE_UNORDERED (never a board a
// user gets): with VARDO_UNORDERED_WRITEBACK set in the environment, no write-back is
// forced and none waits between its steps, as before write-backs were ordered. Unsafe
// at a crash of the PC; it lets a benchmark tell the ordering's cost apart.
bool unorderedForMeasures() {
#ifdef VARDO_MEASURE_UNORDERED
    static const bool on = std::getenv("VARDO_UNORDERED_WRITEBACK") != nullptr;
    return on;
#else
    return false;
#endif
}

}  // namespace

bool Flash::sync() {
    if (!backed()) {
        return true;
    }
    try {
        writeBack(true);
        return true;
    } catch (const HostWriteError&) {
        return false;
    }
}

void Flash::refuse(const std::string& reason) {
    hostError_ = reason;
    throw HostWriteError(reason);
}

// Waits until the disk has everything written so far: at the end of a write-back with a
// flush of the disk's own cache (fdatasync), in between with the system's write-out
// alone (the order holds; a flush per step would cost a disk flush each).
void Flash::waitForDisk(bool flush) {
    if (modelling_) {
        waits_.push_back(recorded_.size());
    } else if ((flush ? fdatasync(fd_)
                      : sync_file_range(fd_, 0, 0,
                                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                            SYNC_FILE_RANGE_WAIT_AFTER)) != 0) {
        // What the disk lost is unknown now: nothing more is written.
        broken_ = true;
        refuse(std::string("the PC's disk failed to store the NAND image: ") +
               std::strerror(errno));
    }
    unwaited_ = false;
    unflushed_ = !flush;
}

// Writes the sectors [fromSector, toSector) of a table where it differs from the file
// (all of them when unsure).
void Flash::writeTable(uint64_t offset, const std::vector<uint8_t>& now,
                       std::vector<uint8_t>& onDisk, size_t fromSector, size_t toSector, bool all) {
    toSector = std::min(toSector, (now.size() + kSector - 1) / kSector);
    size_t s = fromSector;
    while (s < toSector) {
        auto differs = [&](size_t k) {
            size_t at = k * kSector, len = std::min(kSector, now.size() - at);
            return all || std::memcmp(&now[at], &onDisk[at], len) != 0;
        };
        if (!differs(s)) {
            s++;
            continue;
        }
        size_t e = s + 1;
        while (e < toSector && differs(e)) {
            e++;
        }
        size_t at = s * kSector, len = std::min(e * kSector, now.size()) - at;
        writeFile(offset + at, &now[at], len);
        std::memcpy(&onDisk[at], &now[at], len);
        s = e;
    }
}

// Brings the file to the flash's state in steps, each waited for, so that a crash of
// the PC at any moment leaves the flash as it was before or after whole steps:
//  1. the bytes of the pages programmed since the last write-back (written when they
//     were programmed, into pages the file shows erased, so they were invisible), and
//     then those of the held pages of reused metadata blocks;
//  2. the bits of those pages, the front of the bitmap last: until it lands, the file
//     system finds its newest commits there missing and mounts the older state whole;
//  3. the erases and the wear: only pages that no state on the disk refers to any more.
// A page that the file still shows programmed is never rewritten before its erase is
// on the disk (beforeProgram). A held page whose block the disk still shows programmed
// (the block the disk's state lived in, reused) needs that erase first: the steps then
// run twice, first to a state without that block (the newest one in the other blocks of
// the ring, no data block erased), then to the flash as it is.
void Flash::writeBack(bool durable) {
    if (!backed()) {
        return;
    }
    if (broken_) {
        refuse(hostError_);
    }
    if (!dirty_) {
        if (durable && unflushed_) {
            waitForDisk(true);
        }
        newestOnDisk_ = newest_;
        return;
    }
    std::vector<uint32_t> blocked;
    for (const auto& [page, bytes] : held_) {
        uint32_t block = page / geometry_.pagesPerBlock;
        if ((bitmapOnDisk_[page / 8] >> (page % 8) & 1) &&
            std::find(blocked.begin(), blocked.end(), block) == blocked.end()) {
            blocked.push_back(block);
        }
    }
    if (!blocked.empty()) {
        std::vector<uint8_t> first(bitmap_.size());
        for (size_t i = 0; i < first.size(); i++) {
            first[i] = uint8_t(bitmapOnDisk_[i] | bitmap_[i]);  // sets only
        }
        for (uint32_t block : ring_) {
            bool out = std::find(blocked.begin(), blocked.end(), block) != blocked.end();
            for (uint32_t p = block * geometry_.pagesPerBlock;
                 p < (block + 1) * geometry_.pagesPerBlock; p++) {
                if (out || !programmed(p)) {
                    first[p / 8] &= uint8_t(~(1u << (p % 8)));
                }
            }
        }
        writeSteps(first, false);
    }
    writeSteps(bitmap_, durable);
    unsure_ = false;
    dirty_ = false;
    heldBlocks_.clear();
    // The disk holds the flash as it is: the file system's newest state with it.
    newestOnDisk_ = newest_;
    if (modelling_) {
        writeBacks_.push_back(recorded_.size());
    }
}

// The steps of a write-back that brings the file's bitmap to target.
void Flash::writeSteps(const std::vector<uint8_t>& target, bool durable) {
    std::vector<uint8_t> before = bitmapOnDisk_;
    std::vector<uint8_t> both = bitmapOnDisk_;
    for (size_t i = 0; i < both.size(); i++) {
        both[i] |= target[i];
    }
    const bool ordered = !unorderedForMeasures();
    try {
        if (unwaited_ && ordered) {
            waitForDisk(false);
        }
        // A held page whose bit lies beyond the front sector would otherwise go out with
        // the sets after it, unordered.
        if (writeHeld() && ordered) {
            waitForDisk(false);
        }
        size_t sectors = (both.size() + kSector - 1) / kSector;
        writeTable(bitmapOffset_, both, bitmapOnDisk_, 1, sectors, unsure_);
        if (unwaited_ && ordered) {
            waitForDisk(false);
        }
        // The front sector gets its sets and its erases in one write (a sector lands
        // whole): the erases there free only what the state it shows no longer uses.
        // Erases elsewhere wait until that state is on the disk.
        writeTable(bitmapOffset_, target, bitmapOnDisk_, 0, 1, unsure_);
        if (unwaited_ && ordered && bitmapOnDisk_ != target) {
            waitForDisk(false);
        }
        writeTable(bitmapOffset_, target, bitmapOnDisk_, 1, sectors, unsure_);
        writeTable(wearOffset_, wear_, wearOnDisk_, 0, (wear_.size() + kSector - 1) / kSector,
                   unsure_);
        if ((unwaited_ && ordered) || (durable && (unflushed_ || unwaited_))) {
            waitForDisk(durable);
        }
    } catch (const HostWriteError&) {
        // The disk holds some mix of the old and new tables: count every bit that may show.
        unsure_ = true;
        for (size_t i = 0; i < both.size(); i++) {
            bitmapOnDisk_[i] = uint8_t(before[i] | both[i]);
        }
        throw;
    }
}

// The held pages whose bits the disk shows clear go into the file, where they stay
// invisible until their bits land. True when one of them lies beyond the bitmap's front
// sector.
bool Flash::writeHeld() {
    const uint32_t ps = geometry_.pageSize, ss = geometry_.spareSize;
    auto writable = [&](uint32_t page) { return !(bitmapOnDisk_[page / 8] >> (page % 8) & 1); };
    bool beyond = false;
    // Neighbouring pages go in one write of their data and one of their spare areas.
    std::vector<uint8_t> data, spares;
    for (auto it = held_.begin(); it != held_.end();) {
        const uint32_t first = it->first;
        if (!writable(first)) {
            ++it;
            continue;
        }
        data.clear();
        spares.clear();
        uint32_t next = first;
        auto end = it;
        for (; end != held_.end() && end->first == next && writable(next); ++end, ++next) {
            data.insert(data.end(), end->second.begin(), end->second.begin() + ps);
            spares.insert(spares.end(), end->second.begin() + ps, end->second.begin() + ps + ss);
        }
        writeFile(dataAt(first), data.data(), data.size());
        writeFile(spareAt(first), spares.data(), spares.size());
        beyond |= (next - 1) / 8 >= kSector;
        it = held_.erase(it, end);
    }
    return beyond;
}

// A page the file may still show programmed (its erase not yet on the disk) is rewritten
// only after a write-back: a crash must not find new bytes under an old state's bit.
// True when the pages are to be held in memory instead (a reused metadata block).
bool Flash::beforeProgram(uint32_t first, uint32_t count) {
    if (access_ == Access::kReadOnly) {
        refuse("the NAND image is open for reading only");
    }
    if (!backed() || unorderedForMeasures()) {
        return false;
    }
    for (uint32_t p = first; p < first + count; p++) {
        uint32_t block = p / geometry_.pagesPerBlock;
        if (isHeld(block)) {
            return true;
        }
        if (bitmapOnDisk_[p / 8] >> (p % 8) & 1) {
            if (hold(block)) {
                return true;
            }
            writeBack(false);
            return false;
        }
    }
    return false;
}

// While the file system's newest state lives in the reused block the disk's state lived
// in, the write-back's first step shows the state the other ring blocks hold, which may
// still use a data block's pages programmed since the last write-back: on the disk they
// show only with that step, so their erase now would leave it pages erased or rewritten
// under it. Such a block waits for a write-back before its erase.
void Flash::beforeErase(uint32_t block) {
    if (!backed() || unorderedForMeasures() || newestOnDisk_ == kNoBlock ||
        newest_ != newestOnDisk_ || !isHeld(newestOnDisk_) || inRing(block)) {
        return;
    }
    for (uint32_t p = block * geometry_.pagesPerBlock; p < (block + 1) * geometry_.pagesPerBlock;
         p++) {
        if (programmed(p) && !(bitmapOnDisk_[p / 8] >> (p % 8) & 1)) {
            writeBack(false);
            return;
        }
    }
}

void Flash::hintMetadata(const std::vector<uint32_t>& ring, uint32_t newest) {
    ring_ = ring;
    newest_ = newest;
    if (!dirty_) {
        newestOnDisk_ = newest;  // the disk holds what the file system found
    }
}

bool Flash::inRing(uint32_t block) const {
    return std::find(ring_.begin(), ring_.end(), block) != ring_.end();
}

bool Flash::isHeld(uint32_t block) const {
    return std::find(heldBlocks_.begin(), heldBlocks_.end(), block) != heldBlocks_.end();
}

// A reused metadata block: its new pages are held in memory until the next write-back,
// so that nothing waits now. The state on the disk (that of the last write-back) lives
// whole in one ring block:
//  - in another one: it needs none of this block's pages, so the block's erase goes to
//    the disk now, the bitmap sectors that cover it as the disk has them with the
//    block's pages cleared. Not waited for: the write-back's first wait holds it before
//    the held pages are written;
//  - in this one: its erase waits for the write-back, which first puts a newer whole
//    state from the other blocks on the disk.
// False when the block must wait for a write-back now: a data block, or the disk's
// tables or state are not known.
bool Flash::hold(uint32_t block) {
    if (unsure_ || newestOnDisk_ == kNoBlock || !inRing(block) || !inRing(newestOnDisk_)) {
        return false;
    }
    if (broken_) {
        refuse(hostError_);
    }
    if (block != newestOnDisk_) {
        const uint32_t first = block * geometry_.pagesPerBlock;
        const uint32_t end = first + geometry_.pagesPerBlock;
        const size_t from = first / 8 / kSector, to = (end - 1) / 8 / kSector + 1;
        std::vector<uint8_t> target(bitmapOnDisk_);
        for (uint32_t p = first; p < end; p++) {
            if (!programmed(p)) {
                target[p / 8] &= uint8_t(~(1u << (p % 8)));
            }
        }
        try {
            writeTable(bitmapOffset_, target, bitmapOnDisk_, from, to, false);
        } catch (const HostWriteError&) {
            unsure_ = true;  // the sector may hold either: the next write-back rewrites all
            throw;
        }
        erasesAhead_++;
        if (modelling_) {
            aheads_.push_back(recorded_.size());
        }
    }
    heldBlocks_.push_back(block);
    return true;
}

// A page's bytes (data, then spare) into the file, or held in memory.
void Flash::putPage(uint32_t page, const uint8_t* data, const uint8_t* spare, bool held) {
    const uint32_t ps = geometry_.pageSize, ss = geometry_.spareSize;
    if (held) {
        std::vector<uint8_t>& bytes = held_[page];
        bytes.resize(ps + ss);
        std::memcpy(bytes.data(), data, ps);
        std::memcpy(bytes.data() + ps, spare, ss);
        return;
    }
    writeFile(dataAt(page), data, ps);
    writeFile(spareAt(page), spare, ss);
}

void Flash::modelWriteBack() {
    modelling_ = true;
    // The held pages count as on the disk from now on.
    for (const auto& [page, bytes] : held_) {
        std::memcpy(base_ + dataAt(page), bytes.data(), geometry_.pageSize);
        std::memcpy(base_ + spareAt(page), bytes.data() + geometry_.pageSize, geometry_.spareSize);
    }
    held_.clear();
    heldBlocks_.clear();
    modelBase_ = imageBytes();
    recorded_.clear();
    waits_.clear();
    writeBacks_.clear();
    aheads_.clear();
    newestOnDisk_ = newest_;
    bitmapOnDisk_ = bitmap_;
    wearOnDisk_ = wear_;
    dirty_ = unwaited_ = unsure_ = false;
}

std::vector<uint8_t> Flash::crashImage(uint64_t seed, size_t upTo, bool waiting) const {
    upTo = std::min(upTo, recorded_.size());
    std::vector<uint8_t> image = modelBase_;
    size_t durable = 0;
    for (size_t w : waits_) {
        if (w < upTo || (w == upTo && !waiting)) {
            durable = w;
        }
    }
    for (size_t i = 0; i < durable; i++) {
        std::copy(recorded_[i].bytes.begin(), recorded_[i].bytes.end(),
                  image.begin() + ptrdiff_t(recorded_[i].offset));
    }
    // The rest goes out sector by sector in any order, or not at all.
    struct Piece {
        size_t write;
        uint64_t from, length;
    };
    std::vector<Piece> pieces;
    for (size_t i = durable; i < upTo; i++) {
        uint64_t at = recorded_[i].offset, end = at + recorded_[i].bytes.size();
        while (at < end) {
            uint64_t next = std::min(end, (at / kSector + 1) * kSector);
            pieces.push_back({i, at - recorded_[i].offset, next - at});
            at = next;
        }
    }
    uint64_t rng = seed;
    for (size_t i = pieces.size(); i > 1; i--) {
        std::swap(pieces[i - 1], pieces[splitmix(rng) % i]);
    }
    for (const Piece& piece : pieces) {
        if (splitmix(rng) & 1) {
            const Write& w = recorded_[piece.write];
            std::copy(w.bytes.begin() + ptrdiff_t(piece.from),
                      w.bytes.begin() + ptrdiff_t(piece.from + piece.length),
                      image.begin() + ptrdiff_t(w.offset + piece.from));
        }
    }
    return image;
}

}  // namespace nandfs
