// The watched ranges an engine checks data accesses against (in each engine's own
// binary: the recompiler's module has its copy).
#include "sim/emu/cpu.h"

namespace emu {

// Keeps a list of address ranges with access masks: set adds or removes one, hit tests an access
// against them, and onPage tests a 4 KiB page whatever the mask.
void Watchpoints::set(uint32_t addr, uint32_t len, unsigned access, bool on) {
    if (on) {
        list_.push_back(Range{addr, len, access});
        return;
    }
    // Removes one exact match per call, so a range set twice needs two removals.
    for (size_t i = 0; i < list_.size(); i++) {
        if (list_[i].addr == addr && list_[i].len == len && list_[i].access == access) {
            list_.erase(list_.begin() + long(i));
            return;
        }
    }
}

bool Watchpoints::hit(uint32_t addr, uint32_t size, unsigned kind, uint32_t& at) const {
    // 64-bit ends keep 0xfffffffc + 4 from wrapping to 0.
    uint64_t end = uint64_t(addr) + size;
    for (const Range& r : list_) {
        uint64_t rEnd = uint64_t(r.addr) + r.len;
        if ((r.access & kind) != 0 && addr < rEnd && r.addr < end) {
            // Start of the overlap with the first match in list order: access 0x100, range 0x104
            // gives 0x104.
            at = addr > r.addr ? addr : r.addr;
            return true;
        }
    }
    return false;
}

bool Watchpoints::onPage(uint32_t page) const {
    uint64_t first = uint64_t(page) << 12, end = first + 0x1000;
    for (const Range& r : list_) {
        if (r.addr < end && first < uint64_t(r.addr) + r.len) {
            return true;
        }
    }
    return false;
}

}  // namespace emu
