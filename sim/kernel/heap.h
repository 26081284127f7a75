// Heap 0's allocator. Its bookkeeping lives in host memory apart from the arena, so
// whatever the process writes into its blocks cannot mislead it.
#pragma once
#include <cstdint>
#include <map>

#include "sim/kernel/kernel.h"

namespace tarn {

class Heap {
  public:
    // Every block starts on this boundary and its size is a multiple of it.
    static constexpr uint32_t kGranule = 16;

    Heap(GuestAddr base, uint32_t size);

    // A block of size bytes aligned to align (a power of two), or 0 when size is 0,
    // align is no power of two, or no free range fits.
    GuestAddr allocate(uint32_t size, uint32_t align);
    // Gives a live block back. kErrInvalid for any address that is not the start of one.
    int32_t release(GuestAddr block);
    HeapStats stats() const { return stats_; }

  private:
    GuestAddr base_;
    std::map<uint64_t, uint64_t> free_;  // offset -> length, no two adjacent
    std::map<uint64_t, uint64_t> live_;  // offset -> reserved length
    HeapStats stats_;
};

}  // namespace tarn
