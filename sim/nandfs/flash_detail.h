// What the pieces of the flash model share: the image file's layout and the seeded
// generator behind injected faults.
#pragma once
#include <cstddef>
#include <cstdint>

namespace nandfs::flashdetail {

constexpr size_t kSector = 512;

inline uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

}  // namespace nandfs::flashdetail
