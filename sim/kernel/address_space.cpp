// The process's regions and the checked views into them.
#include <algorithm>
#include <cstring>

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
    // A search for the NUL in each region the text runs through: it may end right before
    // the end of its region, or go on in a region that follows it.
    uint64_t left = uint64_t(max) + 1;
    GuestAddr at = addr;
    while (left != 0) {
        const Region* in = nullptr;
        for (const Region& r : regions_) {
            if (at >= r.base && at - r.base < r.size) {
                in = &r;
                break;
            }
        }
        if (in == nullptr) {
            return std::nullopt;
        }
        uint64_t offset = at - in->base;
        size_t chunk = size_t(std::min<uint64_t>(left, in->size - offset));
        const uint8_t* from = in->host + offset;
        const void* nul = std::memchr(from, 0, chunk);
        if (nul != nullptr) {
            text.append(reinterpret_cast<const char*>(from),
                        size_t(static_cast<const uint8_t*>(nul) - from));
            return text;
        }
        text.append(reinterpret_cast<const char*>(from), chunk);
        left -= chunk;
        if (at > UINT64_MAX - chunk) {
            return std::nullopt;
        }
        at += chunk;
    }
    return std::nullopt;
}

}  // namespace tarn
