// What the metadata's coding and the mount's reading of it share.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/nandfs/bytes.h"
#include "sim/nandfs/metadata.h"

namespace nandfs::metadetail {

// Header fields of a metadata page.
struct MetaHeader {
    MetaKind kind;
    uint8_t part, parts;
    uint64_t seq;
    uint32_t len;
};

inline MetaHeader headerOf(const std::vector<uint8_t>& page) {
    return {MetaKind(page[4]), page[5], page[6], load64(&page[8]), load32(&page[16])};
}

// The state a checkpoint payload holds; false with the reason when it does not fit.
bool decodeCheckpoint(const std::vector<uint8_t>& payload, const Geometry& g, State& state,
                      uint8_t version, std::string& error);
// Applies one delta record; false when it names entries outside the tables.
bool applyDelta(const std::vector<uint8_t>& page, uint32_t len, State& state, uint8_t version,
                uint64_t seq);

}  // namespace nandfs::metadetail
