#include "sim/nandfs/pages.h"

#include <cstring>
#include <vector>

#include "sim/nandfs/bytes.h"
#include "sim/nandfs/ecc.h"

namespace nandfs {
namespace {

uint32_t tagCrc(const Geometry& g, const uint8_t* data, const uint8_t* spare,
                const uint32_t* place) {
    uint32_t crc = checksum(spare + 4, kPageTagBytes - 4, checksum(data, g.pageSize));
    if (place != nullptr) {
        uint8_t at[4];
        store32(at, *place);
        crc = checksum(at, sizeof at, crc);
    }
    return crc;
}

// The last sector and the tag, as one run for the code.
struct LastSector {
    uint8_t bytes[kEccSectorBytes + kPageTagBytes];
};

}  // namespace

uint32_t spareBytesNeeded(const Geometry& g) {
    return kPageTagBytes + g.pageSize / kEccSectorBytes * kEccCodeBytes;
}

void sealPage(const Geometry& g, const uint8_t* data, const PageTag& tag, uint8_t* spare,
              const uint32_t* place) {
    std::memset(spare, 0xff, g.spareSize);
    if (g.spareSize < spareBytesNeeded(g)) {
        return;
    }
    store16(spare + 4, tag.node);
    store32(spare + 6, tag.fileBlock);
    spare[10] = tag.page;
    spare[11] = tag.kind;
    store32(spare, tagCrc(g, data, spare, place));
    const uint32_t sectors = g.pageSize / kEccSectorBytes;
    uint8_t* codes = spare + kPageTagBytes;
    for (uint32_t s = 0; s + 1 < sectors; s++) {
        store32(codes + 4 * s, eccCode(data + s * kEccSectorBytes, kEccSectorBytes));
    }
    LastSector last;
    std::memcpy(last.bytes, data + (sectors - 1) * kEccSectorBytes, kEccSectorBytes);
    std::memcpy(last.bytes + kEccSectorBytes, spare, kPageTagBytes);
    store32(codes + 4 * (sectors - 1), eccCode(last.bytes, sizeof last.bytes));
}

PageCheck openPage(const Geometry& g, uint8_t* data, uint8_t* spare, const uint32_t* place) {
    PageCheck result;
    if (g.spareSize < spareBytesNeeded(g)) {
        return result;  // no room for a code: no page of this geometry carries one
    }
    const uint32_t sectors = g.pageSize / kEccSectorBytes;
    uint8_t* codes = spare + kPageTagBytes;
    bool correctable = true;
    auto fix = [&](uint8_t* bytes, size_t len, uint8_t* stored) {
        uint32_t code = load32(stored);
        EccResult r = eccCorrect(bytes, len, code);
        if (r == EccResult::kCorrected) {
            result.corrected++;
            store32(stored, code);
        } else if (r == EccResult::kUncorrectable) {
            correctable = false;
        }
    };
    for (uint32_t s = 0; s + 1 < sectors; s++) {
        fix(data + s * kEccSectorBytes, kEccSectorBytes, codes + 4 * s);
    }
    LastSector last;
    uint8_t* tail = data + (sectors - 1) * kEccSectorBytes;
    std::memcpy(last.bytes, tail, kEccSectorBytes);
    std::memcpy(last.bytes + kEccSectorBytes, spare, kPageTagBytes);
    fix(last.bytes, sizeof last.bytes, codes + 4 * (sectors - 1));
    std::memcpy(tail, last.bytes, kEccSectorBytes);
    std::memcpy(spare, last.bytes + kEccSectorBytes, kPageTagBytes);
    result.uncorrectable = !correctable;
    result.intact = correctable && load32(spare) == tagCrc(g, data, spare, place);
    return result;
}

bool storedBitsFlipped(Flash& flash, uint32_t page) {
    const Geometry& g = flash.geometry();
    std::vector<uint8_t> a(g.pageSize + g.spareSize), b(a.size());
    if (flash.read(page, a.data(), a.data() + g.pageSize) != FlashResult::kOk ||
        flash.read(page, b.data(), b.data() + g.pageSize) != FlashResult::kOk || a != b) {
        return false;
    }
    return openPage(g, a.data(), a.data() + g.pageSize).corrected > 0;
}

PageTag pageTag(const uint8_t* spare) {
    return PageTag{spare[11], load16(spare + 4), load32(spare + 6), spare[10]};
}

}  // namespace nandfs
