// The NAND rules and wear: erase works on whole blocks and sets every bit, a page is
// programmed once between two erases of its block, factory bad blocks refuse both, and
// each erase wears its block.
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

using flashdetail::splitmix;

bool Flash::isBad(uint32_t block) const {
    return std::binary_search(bad_.begin(), bad_.end(), block);
}

uint32_t Flash::badBlockCount() const {
    return uint32_t(bad_.size());
}

// A wear count keeps the block's erases in its low 31 bits; the top bit is set once an
// erase of the block failed.
constexpr uint32_t kWornOut = Flash::kWornOutBit;

bool Flash::wornOut(uint32_t block) const {
    return block < geometry_.blockCount && (load32(&wear_[4 * size_t(block)]) & kWornOut) != 0;
}

uint32_t Flash::lifetime(uint32_t block) const {
    uint64_t state = 0x5eedb10c00000000ull ^ block;
    const uint32_t e = geometry_.endurance;
    return e + uint32_t(splitmix(state) % (e / 16 + 1));
}

bool Flash::programmed(uint32_t page) const {
    return bitmap_[page / 8] >> (page % 8) & 1;
}

void Flash::setProgrammed(uint32_t page, bool on) {
    if (on) {
        bitmap_[page / 8] |= uint8_t(1u << (page % 8));
    } else {
        bitmap_[page / 8] &= uint8_t(~(1u << (page % 8)));
    }
    dirty_ = true;
}

FlashResult Flash::read(uint32_t page, uint8_t* data, uint8_t* spare) {
    if (dead_) {
        throw PowerLoss();
    }
    if (page >= geometry_.pageCount()) {
        return FlashResult::kOutOfRange;
    }
    if (isBad(page / geometry_.pagesPerBlock)) {
        return FlashResult::kBadBlock;
    }
    counters_.pagesRead++;
    bool on = programmed(page);
    const uint8_t* held = nullptr;
    if (on && !held_.empty()) {
        auto it = held_.find(page);
        held = it != held_.end() ? it->second.data() : nullptr;
    }
    if (data != nullptr) {
        if (held != nullptr) {
            std::memcpy(data, held, geometry_.pageSize);
        } else if (on) {
            readBytes(dataAt(page), data, geometry_.pageSize);
        } else {
            std::memset(data, 0xff, geometry_.pageSize);
        }
    }
    if (spare != nullptr) {
        if (held != nullptr) {
            std::memcpy(spare, held + geometry_.pageSize, geometry_.spareSize);
        } else if (on) {
            readBytes(spareAt(page), spare, geometry_.spareSize);
        } else {
            std::memset(spare, 0xff, geometry_.spareSize);
        }
    }
    injectReadError(data, spare);
    return FlashResult::kOk;
}

FlashResult Flash::readRun(uint32_t first, uint32_t count, uint8_t* data, uint8_t* spares) {
    const uint32_t ps = geometry_.pageSize, ss = geometry_.spareSize;
    bool plain = !dead_ && count > 1 && uint64_t(first) + count <= geometry_.pageCount() &&
                 errorOneIn_ == 0 && overlay_.empty();
    for (uint32_t b = first / geometry_.pagesPerBlock;
         plain && b <= (first + count - 1) / geometry_.pagesPerBlock; b++) {
        plain = !isBad(b) && !isHeld(b);
    }
    if (!plain) {
        // Page by page: bit errors are drawn per read, and a snapshot's changes and the
        // held pages of metadata blocks are kept per page.
        for (uint32_t k = 0; k < count; k++) {
            FlashResult r = read(first + k, data + uint64_t(k) * ps, spares + uint64_t(k) * ss);
            if (r != FlashResult::kOk) {
                return r;
            }
        }
        return FlashResult::kOk;
    }
    // One read of the pages, and one of their spares (of the whole block, kept for the
    // block's next runs, when the file holds them).
    readBytes(dataAt(first), data, size_t(count) * ps);
    const uint32_t ppb = geometry_.pagesPerBlock, block = first / ppb;
    if (fd_ >= 0 && (first + count - 1) / ppb == block) {
        if (spareCacheBlock_ != block) {
            spareCache_.resize(size_t(ppb) * ss);
            readBytes(spareAt(block * ppb), spareCache_.data(), spareCache_.size());
            spareCacheBlock_ = block;
        }
        std::memcpy(spares, &spareCache_[size_t(first - block * ppb) * ss], size_t(count) * ss);
    } else {
        readBytes(spareAt(first), spares, size_t(count) * ss);
    }
    for (uint32_t k = 0; k < count; k++) {
        if (!programmed(first + k)) {
            std::memset(data + uint64_t(k) * ps, 0xff, ps);
            std::memset(spares + uint64_t(k) * ss, 0xff, ss);
        }
    }
    counters_.pagesRead += count;
    return FlashResult::kOk;
}

FlashResult Flash::program(uint32_t page, const uint8_t* data, const uint8_t* spare) {
    bool cut = cutNow();
    if (page >= geometry_.pageCount()) {
        return FlashResult::kOutOfRange;
    }
    if (isBad(page / geometry_.pagesPerBlock)) {
        return FlashResult::kBadBlock;
    }
    if (programmed(page)) {
        return FlashResult::kAlreadyProgrammed;
    }
    const uint32_t ps = geometry_.pageSize, ss = geometry_.spareSize;
    // A failed program leaves each bit it clears cleared or not, as a torn one past its
    // prefix does, and the page programmed.
    const bool failed = !cut && failNow(page / geometry_.pagesPerBlock, page, false);
    // A torn program gets the first part of the page's bytes through (half unless set).
    bool torn = cut && cutMode_ != CutMode::kNothing;
    uint32_t limit = failed ? 0
                     : !cut ? ps + ss
                     : torn ? uint32_t(uint64_t(ps + ss) * tearNumerator_ / tearDenominator_)
                            : 0;
    bool held = false;
    if (limit > 0) {
        held = beforeProgram(page, 1);
        uint8_t* dst = pageBuffer_.data();
        uint8_t* dstSpare = dst + ps;
        uint32_t d = std::min(limit, ps), sp = limit - d;
        data ? std::memcpy(dst, data, d) : std::memset(dst, 0xff, d);
        std::memset(dst + d, 0xff, ps - d);
        spare ? std::memcpy(dstSpare, spare, sp) : std::memset(dstSpare, 0xff, sp);
        std::memset(dstSpare + sp, 0xff, ss - sp);
        // The bit comes last: a refused write leaves the page erased.
        putPage(page, dst, dstSpare, held);
        setProgrammed(page, true);
        counters_.pagesProgrammed++;
    }
    if (failed || (torn && cutMode_ == CutMode::kTornBits && limit < ps + ss)) {
        // Past the prefix the cells were on their way: each bit the program clears is
        // cleared or not, drawn from a generator seeded by the operation's number.
        uint64_t state = writes_;
        uint8_t* bytes = pageBuffer_.data();  // data then spare, the prefix already in
        if (limit == 0) {
            held = beforeProgram(page, 1);
            std::memset(bytes, 0xff, ps + ss);
        }
        for (uint32_t i = limit; i < ps + ss; i++) {
            const uint8_t* src = i < ps ? data : spare;
            uint8_t want = src ? src[i < ps ? i : i - ps] : 0xff;
            bytes[i] = uint8_t(want | uint8_t(splitmix(state)));
        }
        putPage(page, bytes, bytes + ps, held);
        setProgrammed(page, true);
    }
    if (cut) {
        dead_ = true;
        throw PowerLoss();
    }
    if (failed) {
        counters_.pagesProgrammed++;
        return FlashResult::kProgramFailed;
    }
    return FlashResult::kOk;
}

FlashResult Flash::programRun(uint32_t first, uint32_t count, const uint8_t* data,
                              const uint8_t* spares) {
    const uint32_t ps = geometry_.pageSize, ss = geometry_.spareSize;
    bool plain = !dead_ && count > 1 && uint64_t(first) + count <= geometry_.pageCount() &&
                 (cutCountdown_ == 0 || cutCountdown_ > count) && !mayFail(first, count);
    for (uint32_t k = 0; plain && k < count; k++) {
        uint32_t block = (first + k) / geometry_.pagesPerBlock;
        // Pages of the metadata ring may be held in memory: one at a time.
        plain = !programmed(first + k) && !isBad(block) && !inRing(block);
    }
    if (!plain) {
        for (uint32_t k = 0; k < count; k++) {
            FlashResult r = program(first + k, data + uint64_t(k) * ps, spares + uint64_t(k) * ss);
            if (r != FlashResult::kOk) {
                return r;
            }
        }
        return FlashResult::kOk;
    }
    // One write of whole pages, and one of their spares.
    size_t dataLen = size_t(count) * ps, spareLen = size_t(count) * ss;
    (void)beforeProgram(first, count);  // holds nothing outside the ring
    writeFile(dataAt(first), data, dataLen);
    writeFile(spareAt(first), spares, spareLen);
    if (fd_ >= 0 && access_ == Access::kReadWrite) {
        // The disk starts on these pages now, while the caller goes on; the write-back
        // then has little left to wait for. Only a start: nothing waits here.
        startWriteback(dataAt(first), dataLen);
    }
    for (uint32_t k = 0; k < count; k++) {
        setProgrammed(first + k, true);
    }
    writes_ += count;
    if (cutCountdown_ != 0) {
        cutCountdown_ -= count;
    }
    if (failCountdown_ != 0) {
        failCountdown_ -= count;
    }
    counters_.pagesProgrammed += count;
    return FlashResult::kOk;
}

FlashResult Flash::erase(uint32_t block) {
    bool cut = cutNow();
    if (block >= geometry_.blockCount) {
        return FlashResult::kOutOfRange;
    }
    if (isBad(block)) {
        return FlashResult::kBadBlock;
    }
    uint32_t pages = geometry_.pagesPerBlock;
    // A failed erase clears the first half of the block's pages, and the block is worn
    // out from then on.
    const bool failed = !cut && failNow(block, block * pages, true);
    // A torn erase clears the first part of the block's pages (half unless set).
    uint32_t limit = failed ? pages / 2
                     : !cut ? pages
                     : cutMode_ != CutMode::kNothing
                         ? uint32_t(uint64_t(pages) * tearNumerator_ / tearDenominator_)
                         : 0;
    uint32_t first = block * pages;
    if (limit > 0 && access_ == Access::kReadOnly) {
        refuse("the NAND image is open for reading only");
    }
    // An erased block is about to be written: its file space is taken now, so that a
    // full disk refuses the erase and not a page, or a commit, later.
    if (limit > 0) {
        reserve(block);
        beforeErase(block);
    }
    for (uint32_t p = first; p < first + limit; p++) {
        setProgrammed(p, false);
    }
    if (!held_.empty()) {
        held_.erase(held_.lower_bound(first), held_.lower_bound(first + limit));
    }
    if (limit > 0) {
        store32(&wear_[4 * size_t(block)],
                (wear(block) + 1) | (failed || wornOut(block) ? kWornOut : 0));
        counters_.blocksErased++;
    }
    if (cut) {
        dead_ = true;
        throw PowerLoss();
    }
    if (failed) {
        return FlashResult::kEraseFailed;
    }
    return FlashResult::kOk;
}

}  // namespace nandfs
