// The process's regions and the checked views into them.
#include <algorithm>

#include "sim/kernel/kernel.h"

namespace tarn {

void AddressSpace::map(Region region) {
    regions_.push_back(std::move(region));
}

uint8_t* AddressSpace::translate(GuestAddr addr, uint64_t len, bool write) const {
    if (len == 0) {
        return nullptr;
    }
    for (const Region& r : regions_) {
        // Written so that no sum can wrap: addr - base and size - offset stay in range.
        if (addr < r.base) {
            continue;
        }
        uint64_t offset = addr - r.base;
        if (offset >= r.size || len > r.size - offset) {
            continue;
        }
        if (write && !r.writable) {
            return nullptr;
        }
        return r.host + offset;
    }
    return nullptr;
}

std::optional<UserBuffer> AddressSpace::window(GuestAddr addr, uint32_t len, bool write) const {
    if (len == 0) {
        return UserBuffer(nullptr, 0, big_);
    }
    uint8_t* host = translate(addr, len, write);
    if (host == nullptr) {
        return std::nullopt;
    }
    return UserBuffer(host, len, big_);
}

std::optional<std::string> AddressSpace::readString(GuestAddr addr, uint32_t max) const {
    std::string text;
    // Byte by byte: the text may end right before the end of its region.
    for (uint64_t i = 0; i <= max; i++) {
        if (addr > UINT64_MAX - i) {
            return std::nullopt;
        }
        const uint8_t* p = translate(addr + i, 1, false);
        if (p == nullptr) {
            return std::nullopt;
        }
        if (*p == 0) {
            return text;
        }
        text.push_back(char(*p));
    }
    return std::nullopt;
}

}  // namespace tarn
