/*
 * Turns the file system's tables into checksummed metadata pages and back, and finds the blocks
 * that hold them. On the way out, encodeCheckpoint flattens a State, buildCheckpoint cuts it into
 * numbered parts with buildMetaPage, and programMetaPage adds the spare area that fits the page's
 * format version. On the way in, readMetaPage finds out the format by trying the codes and
 * checking the header, after which decodeCheckpoint fills a State and applyDelta changes it.
 * Deltas need tables already sized by a checkpoint, since they only replace existing entries. The
 * format version decides the spare layout, the size of a block entry and whether parity exists, so
 * both directions must agree on it.
 */
#include "sim/nandfs/metadata.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>

#include "sim/nandfs/bytes.h"
#include "sim/nandfs/metadata_detail.h"
#include "sim/nandfs/pages.h"

namespace nandfs {
namespace {

constexpr uint32_t kMetaMagic = 0x444d4e56;  // "VNMD"
// Reads of one page may differ in a few bits, so a page that fails its checks is read again, up to
// this many times in all.
constexpr int kReadAttempts = 3;

}  // namespace

std::string Node::nameString() const {
    // A name of the full kNameMax characters has no terminating zero, hence the bounded length.
    return std::string(name, strnlen(name, kNameMax));
}

// The offsets here are the stored format and must match decodeNode exactly. Clearing the record
// first gives a fixed value to any byte that no field covers.
void encodeNode(const Node& n, uint8_t* out) {
    std::memset(out, 0, kNodeBytes);
    out[0] = n.type;
    out[1] = n.attributes;
    out[2] = n.ownerAccess;
    out[3] = n.groupAccess;
    out[4] = n.otherAccess;
    out[5] = n.versionControl;
    store16(out + 6, n.parent);
    std::memcpy(out + 8, n.name, kNameMax);
    store32(out + 20, n.uid);
    store16(out + 24, n.gid);
    out[26] = n.tailFrom;
    out[27] = n.tailAt;
    store32(out + 28, n.size);
    store32(out + 32, n.head);
}

// Takes every field as stored and checks none of them, so the bytes must already have passed a
// page checksum.
Node decodeNode(const uint8_t* in) {
    Node n;
    n.type = in[0];
    n.attributes = in[1];
    n.ownerAccess = in[2];
    n.groupAccess = in[3];
    n.otherAccess = in[4];
    n.versionControl = in[5];
    n.parent = load16(in + 6);
    std::memcpy(n.name, in + 8, kNameMax);
    n.uid = load32(in + 20);
    n.gid = load16(in + 24);
    n.tailFrom = in[26];
    n.tailAt = in[27];
    n.size = load32(in + 28);
    n.head = load32(in + 32);
    return n;
}

bool validName(std::string_view name) {
    if (name.empty() || name.size() > kNameMax || name == "." || name == "..") {
        return false;
    }
    // Bytes from 0x80 up fail whether char is signed or not: they are either negative, so below
    // 0x20, or above 0x7e.
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return c >= 0x20 && c <= 0x7e && c != '/'; });
}

// Picks the lowest blocks that are not marked bad: with block 0 bad, the list starts at 1. The
// result follows the marks at the time of the call, and is shorter than kMetaBlocks when the flash
// has too few good blocks.
std::vector<uint32_t> metadataBlocks(const Flash& flash) {
    std::vector<uint32_t> blocks;
    for (uint32_t b = 0; b < flash.geometry().blockCount && blocks.size() < kMetaBlocks; b++) {
        if (!flash.isBad(b)) {
            blocks.push_back(b);
        }
    }
    return blocks;
}

std::vector<uint32_t> findMetadata(Flash& flash) {
    Anchor anchor;
    // A readable anchor names the ring directly and saves the scan of the whole flash.
    if (readAnchor(flash, anchor)) {
        return anchor.ring;
    }
    std::vector<uint32_t> blocks = metadataBlocks(flash);
    const Geometry& g = flash.geometry();
    std::vector<uint8_t> page, head(g.pageSize);
    // A ring block's first page is a checkpoint's first part: its magic, kind and part
    // number (a few flipped bits allowed) tell the candidates, which are then read whole.
    uint8_t want[6];
    store32(want, kMetaMagic);
    want[4] = kMetaCheckpoint;
    want[5] = 0;
    for (uint32_t b = 0; b < g.blockCount; b++) {
        if (flash.isBad(b) || std::find(blocks.begin(), blocks.end(), b) != blocks.end()) {
            continue;
        }
        // Only the data is read here, without the spare area and so without correction, which is
        // why the comparison below has to tolerate flipped bits.
        if (flash.read(b * g.pagesPerBlock, head.data(), nullptr) != FlashResult::kOk) {
            continue;
        }
        int flips = 0;
        for (int i = 0; i < 6; i++) {
            flips += std::popcount(uint8_t(head[size_t(i)] ^ want[i]));
        }
        // The six bytes hold 48 bits; a chance match within two flips is unlikely, and
        // readMetaPage then settles it with the codes and the checksum.
        if (flips <= 2 && readMetaPage(flash, b * g.pagesPerBlock, page)) {
            blocks.push_back(b);
        }
    }
    // Blocks found by the scan were appended after the fixed ones, so sorting restores ascending
    // order.
    std::sort(blocks.begin(), blocks.end());
    return blocks;
}

std::vector<uint32_t> ringOf(const State& state, const Flash& flash,
                             const std::vector<uint32_t>& anchors) {
    std::vector<uint32_t> ring;
    for (uint32_t b = 0; b < state.fat.size() && b < flash.geometry().blockCount; b++) {
        // The table marks blocks unusable for more than one reason. Taking away the bad blocks and
        // the anchors leaves those set aside for the ring.
        if (state.fat[b] == kFatUnusable && !flash.isBad(b) &&
            std::find(anchors.begin(), anchors.end(), b) == anchors.end()) {
            ring.push_back(b);
        }
    }
    return ring;
}

namespace {

bool headerValid(const std::vector<uint8_t>& data, uint8_t version) {
    uint32_t size = uint32_t(data.size());
    uint32_t len = load32(&data[16]);
    // The length is checked against the page before it is used, because the checksum below runs
    // over that many bytes.
    if (load32(&data[0]) != kMetaMagic || data[7] != version || len > size - kMetaHeaderBytes) {
        return false;
    }
    // Covers bytes 0 to 23 and then the payload. The checksum's own field at 24 has to stay
    // outside.
    uint32_t crc = checksum(data.data(), 24);
    crc = checksum(data.data() + kMetaHeaderBytes, len, crc);
    return crc == load32(&data[24]);
}

// Word by word: the mount asks this of every page of the metadata ring.
bool allOnes(const uint8_t* p, size_t n) {
    // Every word is ANDed into this one, so a single clear bit anywhere leaves a clear bit here.
    // Testing it once per 32 bytes ends the scan early on written pages.
    uint64_t all = ~uint64_t(0);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        uint64_t w[4];
        std::memcpy(w, p + i, sizeof w);
        all &= w[0] & w[1] & w[2] & w[3];
        if (all != ~uint64_t(0)) {
            return false;
        }
    }
    for (; i < n; i++) {
        // The upper 56 bits are set so that only the byte's own bits count: 0xfe clears bit 0 and
        // nothing else.
        all &= uint64_t(p[i]) | ~uint64_t(0xff);
    }
    return all == ~uint64_t(0);
}

}  // namespace

// On success data holds the corrected page; on failure its content means nothing. The kind of
// metadata page is left for the caller to check. stats may be null.
bool readMetaPage(Flash& flash, uint32_t page, std::vector<uint8_t>& data, PageStats* stats) {
    const Geometry& g = flash.geometry();
    data.resize(g.pageSize);
    std::vector<uint8_t> spare(g.spareSize), strongData, strongSpare;
    bool uncorrectable = false;
    for (int attempt = 0; attempt < kReadAttempts; attempt++) {
        if (flash.read(page, data.data(), spare.data()) != FlashResult::kOk) {
            return false;
        }
        if (attempt == 0 && allOnes(data.data(), data.size()) &&
            allOnes(spare.data(), spare.size())) {
            return false;  // erased
        }
        // Format 5's codes first where the spare area has room for them; a page of an older
        // format fails them (its spare area has another layout) and is opened by its own,
        // from the bytes as read. Each code opens only headers of its own formats.
        bool strongUncorrectable = false;
        if (strongStrength(g) > 0) {
            // The strong code works on copies, since a failed attempt may change the bytes and the
            // older code needs them as read.
            strongData = data;
            strongSpare = spare;
            PageCheck check = openStrongPage(g, strongData.data(), strongSpare.data());
            if (check.intact && pageTag(strongSpare.data()).kind == kPageMeta &&
                headerValid(strongData, kFormatVersionStrong)) {
                data.swap(strongData);
                if (check.corrected > 0 && stats != nullptr) {
                    stats->corrected += check.corrected;
                    stats->rewrite |= storedBitsFlipped(flash, page, true);
                }
                return true;
            }
            strongUncorrectable = check.uncorrectable;
        }
        // This corrects data and spare in place, which is fine because the next attempt reads both
        // afresh.
        PageCheck check = openPage(g, data.data(), spare.data());
        if (check.intact && pageTag(spare.data()).kind == kPageMeta &&
            (headerValid(data, kFormatVersionStamped) || headerValid(data, kFormatVersionPlaced) ||
             headerValid(data, kFormatVersionCoded))) {
            if (check.corrected > 0 && stats != nullptr) {
                stats->corrected += check.corrected;
                stats->rewrite |= storedBitsFlipped(flash, page);
            }
            return true;
        }
        // Format 1 pages carry no code: the header's checksum alone decides.
        if (allOnes(spare.data(), spare.size()) && headerValid(data, kFormatVersionPlain)) {
            return true;
        }
        // counted when no code could mend it (a page of the other layout fails both)
        uncorrectable |= check.uncorrectable && (strongStrength(g) == 0 || strongUncorrectable);
    }
    // Reached only when every attempt failed, and counts the page once however many attempts found
    // it beyond repair.
    if (stats != nullptr && uncorrectable) {
        stats->uncorrectable++;
    }
    return false;
}

namespace {

// At most one bit clear in each 512 bytes (the last run may be shorter).
bool onesButOnePerSector(const uint8_t* p, size_t n) {
    // Each run is judged alone: a 2048-byte area passes with four clear bits if they lie in four
    // different runs, but fails with two in the same one.
    for (size_t at = 0; at < n; at += 512) {
        int clear = 0;
        for (size_t i = at; i < std::min(n, at + 512) && clear <= 1; i++) {
            clear += std::popcount(uint8_t(~p[i]));
        }
        if (clear > 1) {
            return false;
        }
    }
    return true;
}

}  // namespace

// One passing read out of kReadAttempts is enough. A read that fails outright counts as not
// erased, so such a page is not taken for a free one.
bool pageErased(Flash& flash, uint32_t page, bool flipsAllowed) {
    const Geometry& g = flash.geometry();
    std::vector<uint8_t> bytes(g.pageSize + g.spareSize);
    for (int attempt = 0; attempt < kReadAttempts; attempt++) {
        if (flash.read(page, bytes.data(), bytes.data() + g.pageSize) != FlashResult::kOk) {
            return false;
        }
        if (allOnes(bytes.data(), bytes.size())) {
            return true;
        }
        if (flipsAllowed && onesButOnePerSector(bytes.data(), g.pageSize) &&
            onesButOnePerSector(bytes.data() + g.pageSize, g.spareSize)) {
            return true;
        }
    }
    return false;
}

std::vector<uint8_t> buildMetaPage(uint32_t pageSize, MetaKind kind, uint8_t part, uint8_t parts,
                                   uint64_t seq, const uint8_t* payload, uint32_t len,
                                   uint8_t version, uint32_t digest) {
    // Bytes behind a short payload stay 0xff. The checksum leaves them out, but buildParityPage
    // includes them.
    std::vector<uint8_t> page(pageSize, 0xff);
    store32(&page[0], kMetaMagic);
    page[4] = kind;
    page[5] = part;
    page[6] = parts;
    page[7] = version;
    store64(&page[8], seq);
    store32(&page[16], len);
    store32(&page[20], digest);
    // len must not exceed the page size less the header; nothing here checks it.
    std::memcpy(&page[kMetaHeaderBytes], payload, len);
    // Has to come after all the fields below byte 24 are stored, the digest included, in the same
    // two steps as headerValid.
    uint32_t crc = checksum(page.data(), 24);
    crc = checksum(page.data() + kMetaHeaderBytes, len, crc);
    store32(&page[24], crc);
    std::memset(&page[28], 0, 4);
    return page;
}

void sealMetaPage(const Geometry& g, const uint8_t* data, uint8_t* spare) {
    // readMetaPage accepts a plain page only if its spare area is all ones.
    if (data[7] == kFormatVersionPlain) {
        std::memset(spare, 0xff, g.spareSize);
    } else if (data[7] >= kFormatVersionStrong) {
        sealStrongPage(g, data, PageTag{}, spare);
    } else {
        sealPage(g, data, PageTag{}, spare);
    }
}

FlashResult programMetaPage(Flash& flash, uint32_t page, const std::vector<uint8_t>& data) {
    if (data[7] == kFormatVersionPlain) {
        return flash.program(page, data.data(), nullptr);
    }
    std::vector<uint8_t> spare(flash.geometry().spareSize);
    sealMetaPage(flash.geometry(), data.data(), spare.data());
    return flash.program(page, data.data(), spare.data());
}

// Format 4 keeps the allocation stamps after the block table.
static uint32_t blockEntryBytes(uint8_t version) {
    // Four bytes for the table entry and four for the stamp: 4096 blocks take 32768 bytes with
    // stamps and 16384 without.
    return version >= kFormatVersionStamped ? 8 : 4;
}

std::vector<uint8_t> encodeCheckpoint(const State& state, uint8_t version) {
    const bool stamped = version >= kFormatVersionStamped;
    std::vector<uint8_t> out(8 + state.nodes.size() * kNodeBytes +
                             state.fat.size() * blockEntryBytes(version));
    store32(&out[0], uint32_t(state.nodes.size()));
    store32(&out[4], uint32_t(state.fat.size()));
    uint8_t* p = &out[8];
    for (const Node& n : state.nodes) {
        encodeNode(n, p);
        p += kNodeBytes;
    }
    for (uint32_t v : state.fat) {
        store32(p, v);
        p += 4;
    }
    for (size_t b = 0; stamped && b < state.fat.size(); b++) {
        // Only a block in use has a stamp: what a free block once had does not count.
        store32(p, blockInUse(state.fat[b]) && b < state.stamps.size() ? state.stamps[b] : 0);
        p += 4;
    }
    return out;
}

// Parts take consecutive sequence numbers from seq on. With 2016 payload bytes per page, 5000
// bytes make three parts of 2016, 2016 and 968. The part number and count are stored in one byte
// each, which limits a checkpoint to 255 parts. Only the last part carries the digest of the whole
// payload.
std::vector<std::vector<uint8_t>> buildCheckpoint(uint32_t pageSize, const State& state,
                                                  uint64_t seq, uint8_t version) {
    std::vector<uint8_t> payload = encodeCheckpoint(state, version);
    const uint32_t digest =
        version >= kFormatVersionStamped ? checksum(payload.data(), payload.size()) : 0;
    const uint32_t per = pageSize - kMetaHeaderBytes;
    const uint32_t parts = uint32_t((payload.size() + per - 1) / per);
    std::vector<std::vector<uint8_t>> pages;
    for (uint32_t part = 0; part < parts; part++) {
        uint32_t len = std::min<uint32_t>(per, uint32_t(payload.size()) - part * per);
        pages.push_back(buildMetaPage(pageSize, kMetaCheckpoint, uint8_t(part), uint8_t(parts),
                                      seq + part, &payload[part * per], len, version,
                                      part + 1 == parts ? digest : 0));
    }
    return pages;
}

bool checkpointHasParity(uint8_t version, uint32_t parts) {
    // With a single part, the parity would merely repeat its payload.
    return version >= kFormatVersionStrong && parts >= 2;
}

// XORs the payload areas, so any one lost area is the XOR of the parity and the others: 0x0f and
// 0x35 give 0x3a, and 0x3a with 0x35 gives 0x0f again. Headers are not covered. parts must not be
// empty.
std::vector<uint8_t> buildParityPage(uint32_t pageSize,
                                     const std::vector<std::vector<uint8_t>>& parts,
                                     uint8_t version) {
    const uint32_t per = pageSize - kMetaHeaderBytes;
    std::vector<uint8_t> area(per, 0);
    for (const std::vector<uint8_t>& p : parts) {
        // word by word: every checkpoint makes one
        uint32_t i = 0;
        for (; i + 8 <= per; i += 8) {
            uint64_t x, y;
            std::memcpy(&x, &area[i], 8);
            std::memcpy(&y, &p[kMetaHeaderBytes + i], 8);
            x ^= y;
            std::memcpy(&area[i], &x, 8);
        }
        for (; i < per; i++) {
            area[i] ^= p[kMetaHeaderBytes + i];
        }
    }
    // The parity page takes the last part's sequence number and digest, and a part number one past
    // the last index.
    const std::vector<uint8_t>& last = parts.back();
    const uint32_t n = uint32_t(parts.size());
    return buildMetaPage(pageSize, kMetaParity, uint8_t(n), uint8_t(n), load64(&last[8]),
                         area.data(), per, version, load32(&last[20]));
}

// Must give the same count as buildCheckpoint without building the payload. The parity page is not
// included.
uint32_t checkpointPages(uint32_t pageSize, uint32_t nodes, uint32_t blocks, uint8_t version) {
    uint64_t bytes = 8 + uint64_t(nodes) * kNodeBytes + uint64_t(blocks) * blockEntryBytes(version);
    uint32_t per = pageSize - kMetaHeaderBytes;
    return uint32_t((bytes + per - 1) / per);
}

bool metadetail::decodeCheckpoint(const std::vector<uint8_t>& payload, const Geometry& g,
                                  State& state, uint8_t version, std::string& error) {
    if (payload.size() < 8) {
        error = "metadata damaged: checkpoint too short";
        return false;
    }
    uint32_t nodes = load32(&payload[0]);
    uint32_t blocks = load32(&payload[4]);
    // The size must match exactly, and all checks come before state is touched, so a refused
    // checkpoint leaves it as it was.
    if (blocks != g.blockCount || nodes == 0 || nodes > 65535 ||
        payload.size() !=
            8 + uint64_t(nodes) * kNodeBytes + uint64_t(blocks) * blockEntryBytes(version)) {
        error = "metadata damaged: checkpoint does not fit the flash geometry";
        return false;
    }
    state.nodes.resize(nodes);
    state.fat.resize(blocks);
    const uint8_t* p = &payload[8];
    for (auto& n : state.nodes) {
        n = decodeNode(p);
        p += kNodeBytes;
    }
    for (auto& v : state.fat) {
        v = load32(p);
        p += 4;
    }
    // Formats without stamps get zeros for all blocks, since the loop below does not run for them.
    state.stamps.assign(blocks, 0);
    for (uint32_t b = 0; version >= kFormatVersionStamped && b < blocks; b++, p += 4) {
        state.stamps[b] = blockInUse(state.fat[b]) ? load32(p) : 0;
    }
    return true;
}

// Applies one delta record; false when it names entries outside the tables. In format 4 a
// block that the record takes from the free blocks was allocated by its commit: its stamp
// is the record's generation (the record carries no stamps of its own).
bool metadetail::applyDelta(const std::vector<uint8_t>& page, uint32_t len, State& state,
                            uint8_t version, uint64_t seq) {
    const uint8_t* p = &page[kMetaHeaderBytes];
    if (len < 4) {
        return false;
    }
    uint32_t nodeCount = load16(p);
    uint32_t fatCount = load16(p + 2);
    if (4 + nodeCount * (2 + kNodeBytes) + fatCount * 8 != len) {
        return false;
    }
    p += 4;
    // Found before the loops, because p moves on as the nodes are applied.
    const uint8_t* fats = p + nodeCount * (2 + kNodeBytes);
    // All or nothing: a record naming entries outside the tables changes none.
    for (uint32_t i = 0; i < nodeCount; i++) {
        if (load16(p + i * (2 + kNodeBytes)) >= state.nodes.size()) {
            return false;
        }
    }
    for (uint32_t i = 0; i < fatCount; i++) {
        if (load32(fats + i * 8) >= state.fat.size()) {
            return false;
        }
    }
    for (uint32_t i = 0; i < nodeCount; i++, p += 2 + kNodeBytes) {
        state.nodes[load16(p)] = decodeNode(p + 2);
    }
    for (uint32_t i = 0; i < fatCount; i++, fats += 8) {
        uint32_t b = load32(fats), v = load32(fats + 4);
        // Must look at the old entry before it is overwritten below. A block that was already in
        // use keeps its stamp when its entry changes.
        if (version >= kFormatVersionStamped && state.fat[b] == kFatFree && blockInUse(v)) {
            // Keeps the low 32 bits of the sequence number.
            state.stamps[b] = uint32_t(seq);
        }
        state.fat[b] = v;
    }
    return true;
}

}  // namespace nandfs
