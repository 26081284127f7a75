#include "sim/nandfs/pages.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "sim/nandfs/bytes.h"
#include "sim/nandfs/ecc.h"
#include "sim/nandfs/sector_code.h"

namespace nandfs {
namespace {

// What the checksum continues over after the data and the tag.
struct Bound {
    // Null leaves the place out of the checksum, as a null stamp does the stamp; with both null it
    // covers data and tag alone.
    const uint32_t* place = nullptr;
    const uint32_t* stamp = nullptr;
    bool stored = false;  // the stamp lies after the codes, under the last code
};

uint32_t tagCrc(const Geometry& g, const uint8_t* data, const uint8_t* spare, const Bound& b) {
    // Starts at spare byte 4 because bytes 0-3 receive the result. The place comes before the
    // stamp, and swapping them would change the checksum of pages already written.
    uint32_t crc = checksum(spare + 4, kPageTagBytes - 4, checksum(data, g.pageSize));
    if (b.place != nullptr) {
        uint8_t at[4];
        store32(at, *b.place);
        crc = checksum(at, sizeof at, crc);
    }
    if (b.stamp != nullptr) {
        uint8_t st[kStampBytes];
        store32(st, *b.stamp);
        crc = checksum(st, sizeof st, crc);
    }
    return crc;
}

// The last sector and the tag, as one run for the code.
struct LastSector {
    uint8_t bytes[kEccSectorBytes + kPageTagBytes + kStampBytes];
};

Bound boundOf(const Geometry& g, const PageBinding& binding) {
    // Points into binding, which must outlive the returned Bound.
    return Bound{&binding.place, binding.stamped ? &binding.stamp : nullptr,
                 binding.stamped && stampStored(g)};
}

}  // namespace

uint32_t spareBytesNeeded(const Geometry& g) {
    // With 2048-byte pages and 512-byte sectors: 12 + 4 * 4 = 28 bytes, so a stored stamp needs a
    // spare area of at least 32.
    return kPageTagBytes + g.pageSize / kEccSectorBytes * kEccCodeBytes;
}

bool stampStored(const Geometry& g) {
    return g.spareSize >= spareBytesNeeded(g) + kStampBytes;
}

namespace {

void sealWith(const Geometry& g, const uint8_t* data, const PageTag& tag, uint8_t* spare,
              const Bound& b) {
    std::memset(spare, 0xff, g.spareSize);
    if (g.spareSize < spareBytesNeeded(g)) {
        return;
    }
    store16(spare + 4, tag.node);
    store32(spare + 6, tag.fileBlock);
    spare[10] = tag.page;
    spare[11] = tag.kind;
    // The tag fields must be in place by now, since the checksum reads them from spare.
    store32(spare, tagCrc(g, data, spare, b));
    const uint32_t sectors = g.pageSize / kEccSectorBytes;
    uint8_t* codes = spare + kPageTagBytes;
    for (uint32_t s = 0; s + 1 < sectors; s++) {
        store32(codes + 4 * s, eccCode(data + s * kEccSectorBytes, kEccSectorBytes));
    }
    // A stamp that is bound but not stored still counts in the checksum, yet stays out of this
    // run.
    const size_t run = kEccSectorBytes + kPageTagBytes + (b.stored ? kStampBytes : 0);
    LastSector last;
    std::memcpy(last.bytes, data + (sectors - 1) * kEccSectorBytes, kEccSectorBytes);
    std::memcpy(last.bytes + kEccSectorBytes, spare, kPageTagBytes);
    if (b.stored) {
        uint8_t* at = codes + 4 * sectors;
        store32(at, *b.stamp);
        std::memcpy(last.bytes + kEccSectorBytes + kPageTagBytes, at, kStampBytes);
    }
    store32(codes + 4 * (sectors - 1), eccCode(last.bytes, run));
}

PageCheck openWith(const Geometry& g, uint8_t* data, uint8_t* spare, Bound b, bool fromSpare) {
    PageCheck result;
    if (g.spareSize < spareBytesNeeded(g)) {
        // The result has intact and uncorrectable both false, so a caller has to test intact.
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
            // The code itself may have been mended, so it is written back along with the bytes.
            store32(stored, code);
        } else if (r == EccResult::kUncorrectable) {
            correctable = false;
        }
    };
    for (uint32_t s = 0; s + 1 < sectors; s++) {
        fix(data + s * kEccSectorBytes, kEccSectorBytes, codes + 4 * s);
    }
    const size_t run = kEccSectorBytes + kPageTagBytes + (b.stored ? kStampBytes : 0);
    uint8_t* stampAt = codes + 4 * sectors;
    LastSector last;
    uint8_t* tail = data + (sectors - 1) * kEccSectorBytes;
    std::memcpy(last.bytes, tail, kEccSectorBytes);
    std::memcpy(last.bytes + kEccSectorBytes, spare, kPageTagBytes);
    if (b.stored) {
        std::memcpy(last.bytes + kEccSectorBytes + kPageTagBytes, stampAt, kStampBytes);
    }
    fix(last.bytes, run, codes + 4 * (sectors - 1));
    // Corrections were made in the joined copy; the checksum below reads data and spare, so they
    // have to be copied back first.
    std::memcpy(tail, last.bytes, kEccSectorBytes);
    std::memcpy(spare, last.bytes + kEccSectorBytes, kPageTagBytes);
    bool sameStamp = true;
    if (b.stored) {
        std::memcpy(stampAt, last.bytes + kEccSectorBytes + kPageTagBytes, kStampBytes);
        uint32_t carried = load32(stampAt);
        // The stamp a page carries must be the one it is read under.
        if (fromSpare) {
            result.stamp = carried;
            // b is a by-value copy, so redirecting its stamp makes tagCrc use the carried one
            // without touching the caller's binding.
            b.stamp = &result.stamp;
        } else {
            // The checksum is computed over the expected stamp, so a differing carried one has to
            // be caught here.
            sameStamp = carried == *b.stamp;
        }
    }
    result.uncorrectable = !correctable;
    result.intact = correctable && sameStamp && load32(spare) == tagCrc(g, data, spare, b);
    return result;
}

}  // namespace

uint32_t strongStrength(const Geometry& g) {
    const uint32_t sectors = g.pageSize / kEccSectorBytes;
    if (g.spareSize < kStrongSpareHead) {
        return 0;
    }
    const uint32_t t = std::min(kSectorCodeMaxStrength, (g.spareSize - kStrongSpareHead) / sectors *
                                                            8 / kSectorCodeFieldBits);
    return t >= kMinStrongStrength ? t : 0;
}

uint32_t strongCodeBytes(const Geometry& g) {
    const uint32_t t = strongStrength(g);
    return t == 0 ? 0 : SectorCode::ofStrength(t).checkBytes();
}

namespace {

// The page's checksum from that of its data (dataCrc).
uint32_t strongCrc(uint32_t dataCrc, const uint8_t* spare, const uint32_t* place) {
    uint32_t crc = checksum(spare + 4, kStrongSpareHead - 4, dataCrc);
    if (place != nullptr) {
        uint8_t at[4];
        store32(at, *place);
        crc = checksum(at, sizeof at, crc);
    }
    return crc;
}

// The codes of the pages read last, whole and clean: a page sealed with the same bytes (a
// copy inside the flash) takes its sectors' remainders and its data's checksum from here
// rather than from a second pass over them. Only the bytes decide, compared whole.
struct ReadBack {
    uint32_t t = 0;
    std::vector<uint8_t> data;
    std::array<Poly256, kSectorCodeMaxRuns> rem{};  // the last run's before its tail
    uint32_t dataCrc = 0;
};
// A request's worth of pages read (16 KiB) and as many again.
constexpr size_t kReadBacks = 16;
struct ReadBacks {
    std::array<ReadBack, kReadBacks> entries;
    size_t next = 0, hint = 0;
};
thread_local ReadBacks readBacks;

void remember(uint32_t t, const uint8_t* data, size_t size, const Poly256* rem, uint32_t runs,
              uint32_t dataCrc) {
    ReadBack& e = readBacks.entries[readBacks.next];
    readBacks.next = (readBacks.next + 1) % kReadBacks;
    e.t = t;
    e.data.assign(data, data + size);
    std::copy(rem, rem + runs, e.rem.begin());
    e.dataCrc = dataCrc;
}

const ReadBack* recall(uint32_t t, const uint8_t* data, size_t size) {
    // Pages are written again in the order they were read: the one after the last found
    // is looked at first.
    for (size_t k = 0; k < kReadBacks; k++) {
        const size_t i = (readBacks.hint + k) % kReadBacks;
        const ReadBack& e = readBacks.entries[i];
        if (e.t == t && e.data.size() == size && std::memcmp(e.data.data(), data, size) == 0) {
            readBacks.hint = (i + 1) % kReadBacks;
            return &e;
        }
    }
    return nullptr;
}

void sealStrong(const Geometry& g, const uint8_t* data, const PageTag& tag, uint8_t* spare,
                const uint32_t* place, uint32_t stamp) {
    std::memset(spare, 0xff, g.spareSize);
    const uint32_t t = strongStrength(g);
    if (t == 0) {
        return;
    }
    const SectorCode& code = SectorCode::ofStrength(t);
    store16(spare + 4, tag.node);
    store32(spare + 6, tag.fileBlock);
    spare[10] = tag.page;
    spare[11] = tag.kind;
    store32(spare + 12, stamp);
    // One pass over the data makes the codes and the checksum; the last sector's run goes
    // on over spare bytes 0-15, which hold that checksum, kept where they are.
    const uint32_t sectors = g.pageSize / kEccSectorBytes;
    SectorCode::RunSums sums;
    uint32_t dataCrc;
    if (const ReadBack* known = recall(t, data, g.pageSize)) {
        sums.runs = sectors;
        sums.len = kEccSectorBytes;
        sums.tailLen = kStrongSpareHead;
        std::copy(known->rem.begin(), known->rem.begin() + sectors, sums.rem);
        dataCrc = known->dataCrc;
    } else {
        code.foldRuns(data, kEccSectorBytes, sectors, kStrongSpareHead, true, sums);
        dataCrc = sums.crcMade ? checksumOfRuns(sums.crc, sectors, kEccSectorBytes)
                               : checksum(data, g.pageSize);
    }
    store32(spare, strongCrc(dataCrc, spare, place));
    code.finishEncode(sums, spare, spare + kStrongSpareHead);
}

// expected: the stamp the page must carry (nullptr: any, reported in the result).
PageCheck openStrong(const Geometry& g, uint8_t* data, uint8_t* spare, const uint32_t* place,
                     const uint32_t* expected) {
    PageCheck result;
    const uint32_t t = strongStrength(g);
    if (t == 0) {
        return result;
    }
    const SectorCode& code = SectorCode::ofStrength(t);
    const uint32_t sectors = g.pageSize / kEccSectorBytes;
    SectorCode::RunSums sums;
    code.foldRuns(data, kEccSectorBytes, sectors, kStrongSpareHead, true, sums);
    std::array<Poly256, kSectorCodeMaxRuns> folded;
    std::copy(sums.rem, sums.rem + sectors, folded.begin());
    const SectorCode::RunsChecked checked =
        code.finishCheck(sums, data, spare, spare + kStrongSpareHead);
    // The checksum made on the way is that of the data as read: a correction changes it.
    const uint32_t dataCrc = sums.crcMade && checked.corrected == 0
                                 ? checksumOfRuns(sums.crc, sectors, kEccSectorBytes)
                                 : checksum(data, g.pageSize);
    result.corrected = checked.corrected;
    const bool correctable = !checked.uncorrectable;
    result.uncorrectable = !correctable;
    const uint32_t carried = load32(spare + 12);
    result.stamp = carried;
    result.intact = correctable && (expected == nullptr || carried == *expected) &&
                    load32(spare) == strongCrc(dataCrc, spare, place);
    if (result.intact && checked.corrected == 0) {
        remember(t, data, g.pageSize, folded.data(), sectors, dataCrc);
    }
    return result;
}

}  // namespace

void sealPage(const Geometry& g, const uint8_t* data, const PageTag& tag, uint8_t* spare,
              const uint32_t* place) {
    sealWith(g, data, tag, spare, Bound{place});
}

void sealPage(const Geometry& g, const uint8_t* data, const PageTag& tag, uint8_t* spare,
              const PageBinding& binding) {
    if (binding.strong) {
        sealStrong(g, data, tag, spare, &binding.place, binding.stamp);
        return;
    }
    sealWith(g, data, tag, spare, boundOf(g, binding));
}

PageCheck openPage(const Geometry& g, uint8_t* data, uint8_t* spare, const uint32_t* place) {
    return openWith(g, data, spare, Bound{place}, false);
}

PageCheck openPage(const Geometry& g, uint8_t* data, uint8_t* spare, const PageBinding& binding) {
    if (binding.strong) {
        return openStrong(g, data, spare, &binding.place,
                          binding.stampFromSpare ? nullptr : &binding.stamp);
    }
    Bound b = boundOf(g, binding);
    if (binding.stampFromSpare) {
        b.stamp = &binding.stamp;  // replaced by the carried one
        b.stored = stampStored(g);
        if (!b.stored) {
            return PageCheck{};  // nothing to read the stamp from
        }
    }
    return openWith(g, data, spare, b, binding.stampFromSpare);
}

void sealStrongPage(const Geometry& g, const uint8_t* data, const PageTag& tag, uint8_t* spare) {
    sealStrong(g, data, tag, spare, nullptr, 0xffffffff);
}

PageCheck openStrongPage(const Geometry& g, uint8_t* data, uint8_t* spare) {
    const uint32_t none = 0xffffffff;
    return openStrong(g, data, spare, nullptr, &none);
}

bool storedBitsFlipped(Flash& flash, uint32_t page, bool strong) {
    const Geometry& g = flash.geometry();
    std::vector<uint8_t> a(g.pageSize + g.spareSize), b(a.size());
    if (flash.read(page, a.data(), a.data() + g.pageSize) != FlashResult::kOk ||
        flash.read(page, b.data(), b.data() + g.pageSize) != FlashResult::kOk || a != b) {
        return false;
    }
    return (strong ? openStrongPage(g, a.data(), a.data() + g.pageSize)
                   : openPage(g, a.data(), a.data() + g.pageSize))
               .corrected > 0;
}

PageTag pageTag(const uint8_t* spare) {
    // Checks nothing: an all-ones spare area gives kind 0xff, which is neither PageKind.
    return PageTag{spare[11], load16(spare + 4), load32(spare + 6), spare[10]};
}

}  // namespace nandfs
