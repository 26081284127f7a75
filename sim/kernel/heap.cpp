// First fit over an ordered free list; neighbours merge when a block comes back.
#include "sim/kernel/heap.h"

namespace tarn {

// Hands out and takes back aligned blocks of one address range, tracked as offsets from base_ in
// two maps. allocate moves a range from free_ to live_ and returns the unused ends to free_;
// release moves it back and joins it with free neighbours, and both keep stats_ in step. Offsets
// are chosen so that base_ plus offset is a multiple of 16: a base of 0x1008 makes 8 the first
// usable offset.
Heap::Heap(GuestAddr base, uint32_t size) : base_(base) {
    // The arena itself may start anywhere: trim it to whole granules.
    uint64_t start = (kGranule - base % kGranule) % kGranule;
    if (size > start) {
        uint64_t length = (uint64_t(size) - start) / kGranule * kGranule;
        if (length > 0) {
            free_.emplace(start, length);
        }
    }
    stats_.arenaSize = size;
}

GuestAddr Heap::allocate(uint32_t size, uint32_t align) {
    if (size == 0 || align == 0 || (align & (align - 1)) != 0) {
        return 0;
    }
    uint64_t alignment = align < kGranule ? kGranule : align;
    // The sum is made in 64 bits, so a size near UINT32_MAX cannot wrap to a tiny block. A size of
    // 20 reserves 32.
    uint64_t length = (uint64_t(size) + kGranule - 1) / kGranule * kGranule;
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        uint64_t start = it->first;
        uint64_t end = start + it->second;
        uint64_t addr = base_ + start;
        // The address is aligned, not the offset: with base 0x1010, start 0 and alignment 32, the
        // block lands at 0x1020, offset 16, and the 16 bytes before it stay free.
        uint64_t aligned = (addr + alignment - 1) / alignment * alignment;
        uint64_t offset = aligned - base_;
        if (offset > end || length > end - offset) {
            continue;
        }
        // Cut the block out; what stays before and after remains free.
        free_.erase(it);
        if (offset > start) {
            free_.emplace(start, offset - start);
        }
        if (offset + length < end) {
            free_.emplace(offset + length, end - (offset + length));
        }
        live_.emplace(offset, length);
        stats_.blocksInUse++;
        stats_.bytesInUse += uint32_t(length);
        if (stats_.bytesInUse > stats_.highWaterBytes) {
            stats_.highWaterBytes = stats_.bytesInUse;
        }
        stats_.allocations++;
        return aligned;
    }
    return 0;
}

int32_t Heap::release(GuestAddr block) {
    if (block < base_) {
        return kErrInvalid;
    }
    auto it = live_.find(block - base_);
    if (it == live_.end()) {
        return kErrInvalid;
    }
    uint64_t start = it->first;
    uint64_t length = it->second;
    live_.erase(it);
    stats_.blocksInUse--;
    stats_.bytesInUse -= uint32_t(length);
    stats_.frees++;

    // The following range is absorbed first, and erase leaves next just past the gap, so std::prev
    // finds the range before the block. With 0..16 and 48..64 free, releasing 16..48 leaves one
    // range 0..64.
    auto next = free_.lower_bound(start);
    if (next != free_.end() && next->first == start + length) {
        length += next->second;
        next = free_.erase(next);
    }
    if (next != free_.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == start) {
            prev->second += length;
            return kOk;
        }
    }
    free_.emplace(start, length);
    return kOk;
}

}  // namespace tarn
