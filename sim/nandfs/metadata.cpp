#include "sim/nandfs/metadata.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>

#include "sim/nandfs/bytes.h"
#include "sim/nandfs/pages.h"

namespace nandfs {
namespace {

constexpr uint32_t kMetaMagic = 0x444d4e56;  // "VNMD"
constexpr int kReadAttempts = 3;

// Header fields of a metadata page.
struct MetaHeader {
    MetaKind kind;
    uint8_t part, parts;
    uint64_t seq;
    uint32_t len;
};

MetaHeader headerOf(const std::vector<uint8_t>& page) {
    return {MetaKind(page[4]), page[5], page[6], load64(&page[8]), load32(&page[16])};
}

}  // namespace

std::string Node::nameString() const {
    return std::string(name, strnlen(name, kNameMax));
}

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
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return c >= 0x20 && c <= 0x7e && c != '/'; });
}

std::vector<uint32_t> metadataBlocks(const Flash& flash) {
    std::vector<uint32_t> blocks;
    for (uint32_t b = 0; b < flash.geometry().blockCount && blocks.size() < kMetaBlocks; b++) {
        if (!flash.isBad(b)) {
            blocks.push_back(b);
        }
    }
    return blocks;
}

namespace {

bool headerValid(const std::vector<uint8_t>& data, uint8_t version) {
    uint32_t size = uint32_t(data.size());
    uint32_t len = load32(&data[16]);
    if (load32(&data[0]) != kMetaMagic || data[7] != version || len > size - kMetaHeaderBytes) {
        return false;
    }
    uint32_t crc = checksum(data.data(), 24);
    crc = checksum(data.data() + kMetaHeaderBytes, len, crc);
    return crc == load32(&data[24]);
}

// Word by word: the mount asks this of every page of the metadata ring.
bool allOnes(const uint8_t* p, size_t n) {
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
        all &= uint64_t(p[i]) | ~uint64_t(0xff);
    }
    return all == ~uint64_t(0);
}

}  // namespace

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
    if (stats != nullptr && uncorrectable) {
        stats->uncorrectable++;
    }
    return false;
}

namespace {

// At most one bit clear in each 512 bytes (the last run may be shorter).
bool onesButOnePerSector(const uint8_t* p, size_t n) {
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
    std::vector<uint8_t> page(pageSize, 0xff);
    store32(&page[0], kMetaMagic);
    page[4] = kind;
    page[5] = part;
    page[6] = parts;
    page[7] = version;
    store64(&page[8], seq);
    store32(&page[16], len);
    store32(&page[20], digest);
    std::memcpy(&page[kMetaHeaderBytes], payload, len);
    uint32_t crc = checksum(page.data(), 24);
    crc = checksum(page.data() + kMetaHeaderBytes, len, crc);
    store32(&page[24], crc);
    std::memset(&page[28], 0, 4);
    return page;
}

void sealMetaPage(const Geometry& g, const uint8_t* data, uint8_t* spare) {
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

uint32_t checkpointPages(uint32_t pageSize, uint32_t nodes, uint32_t blocks, uint8_t version) {
    uint64_t bytes = 8 + uint64_t(nodes) * kNodeBytes + uint64_t(blocks) * blockEntryBytes(version);
    uint32_t per = pageSize - kMetaHeaderBytes;
    return uint32_t((bytes + per - 1) / per);
}

static bool decodeCheckpoint(const std::vector<uint8_t>& payload, const Geometry& g, State& state,
                             uint8_t version, std::string& error) {
    if (payload.size() < 8) {
        error = "metadata damaged: checkpoint too short";
        return false;
    }
    uint32_t nodes = load32(&payload[0]);
    uint32_t blocks = load32(&payload[4]);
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
    state.stamps.assign(blocks, 0);
    for (uint32_t b = 0; version >= kFormatVersionStamped && b < blocks; b++, p += 4) {
        state.stamps[b] = blockInUse(state.fat[b]) ? load32(p) : 0;
    }
    return true;
}

// Applies one delta record; false when it names entries outside the tables. In format 4 a
// block that the record takes from the free blocks was allocated by its commit: its stamp
// is the record's generation (the record carries no stamps of its own).
static bool applyDelta(const std::vector<uint8_t>& page, uint32_t len, State& state,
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
        if (version >= kFormatVersionStamped && state.fat[b] == kFatFree && blockInUse(v)) {
            state.stamps[b] = uint32_t(seq);
        }
        state.fat[b] = v;
    }
    return true;
}

namespace {

enum class Seen { kErased, kJunk, kValid };

// One metadata page as the mount found it.
struct Slot {
    Seen seen = Seen::kErased;
    MetaHeader h{};
    std::vector<uint8_t> page;
    PageStats read;  // what reading it needed
};
using BlockSlots = std::vector<Slot>;

// Format 2 writes the last page of every commit twice, so that one damaged page never
// loses a commit silently.
uint32_t copiesOf(uint8_t version) {
    return version == kFormatVersionPlain ? 1 : 2;
}

bool isPart(const Slot& s, uint8_t version, uint32_t part, uint32_t parts, uint64_t seq) {
    return s.seen == Seen::kValid && s.page[7] == version && s.h.kind == kMetaCheckpoint &&
           s.h.part == part && s.h.parts == parts && s.h.seq == seq;
}

bool isDelta(const Slot& s, uint8_t version, uint64_t seq) {
    return s.seen == Seen::kValid && s.page[7] == version && s.h.kind == kMetaDelta &&
           s.h.seq == seq;
}

bool erasedFrom(const BlockSlots& b, size_t from) {
    for (size_t p = from; p < b.size(); p++) {
        if (b[p].seen != Seen::kErased) {
            return false;
        }
    }
    return true;
}

// The commit a page belongs to, named by the sequence number of its first page.
uint64_t generationOf(const Slot& s) {
    return s.h.kind == kMetaCheckpoint ? s.h.seq - s.h.part : s.h.seq;
}

std::string generationList(const std::vector<uint64_t>& gens) {
    std::string out;
    for (size_t i = 0; i < gens.size();) {
        size_t j = i;
        while (j + 1 < gens.size() && gens[j + 1] == gens[j] + 1) {
            j++;
        }
        out += (out.empty() ? "" : ", ") + std::to_string(gens[i]);
        if (j > i) {
            out += "-" + std::to_string(gens[j]);
        }
        i = j + 1;
    }
    return out;
}

// The path of node index in nodes; its bare name when its folders are not known.
std::string pathOf(const std::vector<Node>& nodes, uint32_t index) {
    std::string path;
    std::string name = index < nodes.size() ? nodes[index].nameString() : "";
    for (size_t steps = 0; index != 0 && index < nodes.size() && steps < 16; steps++) {
        const Node& n = nodes[index];
        if (n.type == kNodeFree) {
            break;
        }
        path = "/" + n.nameString() + path;
        index = n.parent;
    }
    // A folder that is gone as well: the bare name is what is known.
    return index == 0 ? path : name;
}

// What damage cost: the commits that cannot be reached, named with the files they touched
// (the mounted state overlaid with the lost records, in order).
void describeDamage(MetaDamage& d, const State& mounted, std::vector<const Slot*> lost,
                    uint32_t differing) {
    std::sort(lost.begin(), lost.end(),
              [](const Slot* a, const Slot* b) { return a->h.seq < b->h.seq; });
    std::vector<Node> overlay = mounted.nodes;
    std::vector<uint32_t> touched;
    for (const Slot* s : lost) {
        uint64_t gen = generationOf(*s);
        if (d.lostGenerations.empty() || d.lostGenerations.back() != gen) {
            d.lostGenerations.push_back(gen);
        }
        if (s->h.kind != kMetaDelta || s->h.len < 4) {
            continue;
        }
        const uint8_t* p = &s->page[kMetaHeaderBytes];
        uint32_t count = load16(p);
        if (4 + count * (2 + kNodeBytes) > s->h.len) {
            continue;
        }
        for (uint32_t k = 0; k < count; k++) {
            const uint8_t* e = p + 4 + k * (2 + kNodeBytes);
            uint32_t index = load16(e);
            if (index >= overlay.size()) {
                continue;
            }
            Node n = decodeNode(e + 2);
            if (n.type != kNodeFree) {
                overlay[index] = n;
            }
            if (std::find(touched.begin(), touched.end(), index) == touched.end()) {
                touched.push_back(index);
            }
        }
    }
    std::sort(d.lostGenerations.begin(), d.lostGenerations.end());
    d.lostGenerations.erase(std::unique(d.lostGenerations.begin(), d.lostGenerations.end()),
                            d.lostGenerations.end());
    for (uint32_t index : touched) {
        std::string path = pathOf(overlay, index);
        if (!path.empty() &&
            std::find(d.touched.begin(), d.touched.end(), path) == d.touched.end()) {
            d.touched.push_back(path);
        }
    }
    std::string line =
        "metadata damaged: mounted generation " + std::to_string(d.mountedGeneration);
    size_t n = d.lostGenerations.size();
    if (n > 0) {
        line += "; lost " + std::to_string(n) + (n == 1 ? " later commit" : " later commits") +
                " (generation" + (n == 1 ? " " : "s ") + generationList(d.lostGenerations) + ")";
        if (!d.touched.empty()) {
            line += ", touching";
            for (size_t k = 0; k < d.touched.size() && k < 8; k++) {
                line += (k == 0 ? " " : ", ") + d.touched[k];
            }
            if (d.touched.size() > 8) {
                line += " and " + std::to_string(d.touched.size() - 8) + " more";
            }
        }
    }
    if (d.unreadablePages > 0) {
        line += "; " + std::to_string(d.unreadablePages) +
                (d.unreadablePages == 1 ? " metadata page" : " metadata pages") +
                " damaged or out of place" + (n == 0 ? ": later commits may be lost" : "");
    }
    if (differing > 0) {
        line += "; " + std::to_string(differing) +
                (differing == 1 ? " record whose two copies differ"
                                : " records whose two copies differ");
    }
    d.report = line;
}

}  // namespace

bool loadState(Flash& flash, const std::vector<uint32_t>& metaBlocks, State& state,
               MetaPosition& position, std::string& error, MetaDamage* damage, PageStats* stats) {
    const Geometry& g = flash.geometry();
    const uint32_t ppb = g.pagesPerBlock;
    std::vector<BlockSlots> blocks(metaBlocks.size(), BlockSlots(ppb));
    uint64_t highest = 0;  // of any valid page seen
    for (uint32_t ring = 0; ring < metaBlocks.size(); ring++) {
        for (uint32_t p = 0; p < ppb; p++) {
            Slot& s = blocks[ring][p];
            uint32_t at = metaBlocks[ring] * ppb + p;
            if (readMetaPage(flash, at, s.page, &s.read)) {
                s.seen = Seen::kValid;
                s.h = headerOf(s.page);
                highest = std::max(highest, s.h.seq);
            } else {
                // An erased page read with a flipped bit is no written page: every
                // read of the ring would otherwise risk reporting damage.
                s.seen = pageErased(flash, at, true) ? Seen::kErased : Seen::kJunk;
                s.page.clear();
            }
        }
    }
    // Complete checkpoints; the last part may come from its copy.
    struct Candidate {
        uint64_t seq;
        uint32_t ring;
        uint32_t parts;
        uint8_t version;
        std::vector<uint8_t> payload;
    };
    std::vector<Candidate> candidates;
    for (uint32_t ring = 0; ring < metaBlocks.size(); ring++) {
        const BlockSlots& b = blocks[ring];
        const Slot* head = &b[0];
        if (!(head->seen == Seen::kValid && head->h.kind == kMetaCheckpoint && head->h.part == 0)) {
            head = &b[1];  // a one-page checkpoint's copy
            if (!(head->seen == Seen::kValid && head->h.kind == kMetaCheckpoint &&
                  head->h.part == 0 && head->h.parts == 1 &&
                  head->page[7] != kFormatVersionPlain)) {
                continue;
            }
        }
        uint8_t version = head->page[7];
        uint32_t parts = head->h.parts;
        uint32_t copies = copiesOf(version);
        if (parts == 0 || parts + copies - 1 > ppb) {
            continue;
        }
        Candidate c{head->h.seq, ring, parts, version, {}};
        bool complete = true;
        for (uint32_t part = 0; part < parts && complete; part++) {
            const Slot* s = &b[part];
            if (!isPart(*s, version, part, parts, c.seq + part)) {
                s = &b[part + 1];
                complete = part + 1 == parts && copies == 2 &&
                           isPart(*s, version, part, parts, c.seq + part);
                if (!complete) {
                    break;
                }
            }
            c.payload.insert(c.payload.end(), s->page.begin() + kMetaHeaderBytes,
                             s->page.begin() + kMetaHeaderBytes + s->h.len);
            // The last part names all parts by their digest: a part replaced by another
            // well-formed one (of another checkpoint, or forged) breaks it.
            if (part + 1 == parts && version >= kFormatVersionStamped) {
                complete = load32(&s->page[20]) == checksum(c.payload.data(), c.payload.size());
            }
        }
        if (complete) {
            candidates.push_back(std::move(c));
        }
    }
    if (candidates.empty()) {
        error = "no file system on the flash: no valid checkpoint";
        return false;
    }
    auto newest =
        std::max_element(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.seq < b.seq; });
    if (!decodeCheckpoint(newest->payload, g, state, newest->version, error)) {
        return false;
    }
    const uint8_t version = newest->version;
    const uint32_t copies = copiesOf(version);
    const BlockSlots& live = blocks[newest->ring];
    bool unknown = false;
    uint32_t differing = 0;
    uint32_t unreadable = 0;
    std::vector<const Slot*> lost;
    // A commit's last page at i and its copy at i + 1: one whole is enough. A copy missing
    // at the very end is a cut between the two writes; anywhere else it is damage the
    // copy made good.
    auto settleCopies = [&](uint32_t i, bool firstOk, bool secondOk) {
        if (copies == 1 || (firstOk && secondOk)) {
            if (copies == 2 && live[i].page != live[i + 1].page) {
                differing++;
            }
            return;
        }
        const Slot& other = live[firstOk ? i + 1 : i];
        bool atEnd = firstOk && erasedFrom(live, i + 2);
        if (atEnd) {
            unknown = true;  // the copy never got written whole
            return;
        }
        if (other.seen == Seen::kValid) {
            unreadable++;  // another page where the copy belongs
        } else if (stats != nullptr) {
            stats->fromCopy++;
            stats->rewrite = true;
        }
    };
    uint32_t lastPart = newest->parts - 1;
    if (copies == 2) {
        bool firstOk =
            isPart(live[lastPart], version, lastPart, newest->parts, newest->seq + lastPart);
        bool secondOk =
            isPart(live[lastPart + 1], version, lastPart, newest->parts, newest->seq + lastPart);
        settleCopies(lastPart, firstOk, secondOk);
    }
    uint32_t next = newest->parts + copies - 1;
    uint64_t seq = newest->seq + newest->parts;
    for (; next + copies - 1 < ppb; next += copies, seq++) {
        bool firstOk = isDelta(live[next], version, seq);
        bool secondOk = copies == 2 && isDelta(live[next + 1], version, seq);
        if (!firstOk && !secondOk) {
            break;
        }
        const Slot& rec = firstOk ? live[next] : live[next + 1];
        if (!applyDelta(rec.page, rec.h.len, state, version, seq)) {
            break;  // well-formed but naming entries out of range: damage, reported below
        }
        settleCopies(next, firstOk, secondOk);
    }
    const uint64_t last = seq - 1;
    // After the last record: erased pages, or one torn page and then erased ones.
    if (!erasedFrom(live, next)) {
        unknown = true;
        bool torn = live[next].seen == Seen::kJunk && erasedFrom(live, next + 1);
        if (!torn) {
            for (uint32_t p = next; p < ppb; p++) {
                if (live[p].seen == Seen::kValid && live[p].h.seq > last) {
                    lost.push_back(&live[p]);
                } else if (live[p].seen != Seen::kErased) {
                    unreadable++;
                }
            }
        }
    }
    // Elsewhere in the ring only older pages, or one interrupted checkpoint: its first
    // parts, one torn or unwritten page, then erased pages.
    for (uint32_t ring = 0; ring < metaBlocks.size(); ring++) {
        if (ring == newest->ring) {
            continue;
        }
        const BlockSlots& b = blocks[ring];
        bool newer = std::any_of(b.begin(), b.end(), [&](const Slot& s) {
            return s.seen == Seen::kValid && s.h.seq > last;
        });
        if (!newer) {
            continue;
        }
        // Its first pages may be erased again by an interrupted erase (which clears a
        // block from its start); the parts that remain each sit at their own page.
        uint32_t p = 0;
        while (p < ppb && b[p].seen == Seen::kErased) {
            p++;
        }
        bool interrupted = false;
        if (p < ppb && b[p].seen == Seen::kValid && b[p].h.kind == kMetaCheckpoint &&
            b[p].h.part == p && b[p].h.seq > last) {
            const Slot& h = b[p];
            const uint64_t seq0 = h.h.seq - p;
            const uint32_t parts = h.h.parts;
            while (p < ppb && p < parts && isPart(b[p], h.page[7], p, parts, seq0 + p)) {
                p++;
            }
            interrupted = p < parts && erasedFrom(b, p + 1);
        }
        if (interrupted) {
            continue;
        }
        size_t newestPage = 0;
        for (size_t p = 0; p < b.size(); p++) {
            if (b[p].seen == Seen::kValid && b[p].h.seq > last) {
                lost.push_back(&b[p]);
                newestPage = p;
            }
        }
        for (size_t p = 0; p < newestPage; p++) {
            unreadable += b[p].seen == Seen::kJunk;
        }
    }
    for (uint32_t b = 0; b < state.fat.size(); b++) {
        if (!blockInUse(state.fat[b])) {
            state.stamps[b] = 0;
        }
    }
    // Blocks allocated next belong to the commit after the mounted state. (Data pages of
    // later generations may be on flash, in blocks this state calls free: a crash of the
    // PC during a write-back shows them as a rolled-back metadata block does, so they are
    // no sign of damage. The allocator passes over blocks written under the stamp it gives.)
    const uint32_t nextStamp = uint32_t(last + 1);
    // Corrections count where they matter: in the pages the mounted state was read from
    // (older blocks are erased in their turn).
    if (stats != nullptr) {
        for (uint32_t p = 0; p < next && p < ppb; p++) {
            stats->corrected += live[p].read.corrected;
            stats->uncorrectable += live[p].read.uncorrectable;
            stats->rewrite |= live[p].read.rewrite;
        }
    }
    if (!lost.empty() || unreadable > 0 || differing > 0) {
        MetaDamage d;
        d.mountedGeneration = last;
        d.unreadablePages = unreadable;
        describeDamage(d, state, lost, differing);
        if (damage != nullptr) {
            *damage = std::move(d);
        }
        if (stats != nullptr) {
            stats->rewrite = true;
        }
    }
    // A newer but unusable state elsewhere in the ring: what comes next must outrank it,
    // so it starts with a checkpoint of a higher sequence number.
    if (highest >= seq) {
        seq = highest + 1;
        unknown = true;
    }
    position = {newest->ring, next, seq, unknown, version, nextStamp};
    return true;
}

std::vector<std::string> validateState(const State& state, const Flash& flash,
                                       const std::vector<uint32_t>& metaBlocks) {
    std::vector<std::string> findings;
    const Geometry& g = flash.geometry();
    const uint32_t blockBytes = g.blockSize();
    auto node = [](size_t i) { return "node " + std::to_string(i); };
    if (state.fat.size() != g.blockCount || state.nodes.empty()) {
        findings.push_back("tables do not fit the flash geometry");
        return findings;
    }
    const Node& root = state.nodes[0];
    if (root.type != kNodeDir || root.parent != 0 || root.name[0] != 0) {
        findings.push_back("node 0 is not the root directory");
    }
    // Which blocks must be unusable.
    std::vector<bool> unusable(g.blockCount, false);
    for (uint32_t b : metaBlocks) {
        unusable[b] = true;
    }
    for (uint32_t b = 0; b < g.blockCount; b++) {
        if (flash.isBad(b)) {
            unusable[b] = true;
        }
        bool marked = state.fat[b] == kFatUnusable;
        if (marked != unusable[b]) {
            findings.push_back("block " + std::to_string(b) +
                               (marked ? " marked unusable but is a data block"
                                       : " is bad or metadata but not marked unusable"));
        }
    }
    std::vector<int64_t> owner(g.blockCount, -1);
    std::set<std::pair<uint32_t, std::string>> names;
    for (size_t i = 0; i < state.nodes.size(); i++) {
        const Node& n = state.nodes[i];
        if (n.type == kNodeFree) {
            continue;
        }
        if (n.type != kNodeFile && n.type != kNodeDir) {
            findings.push_back(node(i) + " has an unknown type");
            continue;
        }
        if (n.ownerAccess > 3 || n.groupAccess > 3 || n.otherAccess > 3) {
            findings.push_back(node(i) + " has an access value above 3");
        }
        if (i != 0) {
            if (!validName(n.nameString()) ||
                (n.nameString().size() < kNameMax && n.name[kNameMax - 1] != 0)) {
                findings.push_back(node(i) + " has an invalid name");
            }
            // Reachable from the root through directories, without a cycle?
            size_t up = i;
            size_t steps = 0;
            while (up != 0 && steps <= state.nodes.size()) {
                up = state.nodes[up].parent;
                if (up >= state.nodes.size() || state.nodes[up].type != kNodeDir) {
                    break;
                }
                steps++;
            }
            if (up != 0 || steps > state.nodes.size()) {
                findings.push_back(node(i) + " is not reachable from the root");
            }
            if (!names.insert({n.parent, n.nameString()}).second) {
                findings.push_back(node(i) + " repeats a name in its directory");
            }
        }
        if (n.type == kNodeDir) {
            if (n.size != 0 || n.head != kFatEnd || n.tailFrom != 0 || n.tailAt != 0) {
                findings.push_back(node(i) + " is a directory holding data");
            }
            continue;
        }
        // A moved tail: after its own start, and its last page still inside the block.
        if (n.tailFrom != 0 || n.tailAt != 0) {
            uint64_t inLast = n.size == 0 ? 0 : (uint64_t(n.size) - 1) % blockBytes + 1;
            uint64_t lastPage = inLast == 0 ? 0 : (inLast - 1) / g.pageSize;
            if (n.tailAt <= n.tailFrom || inLast == 0 || lastPage < n.tailFrom ||
                n.tailAt + (lastPage - n.tailFrom) >= g.pagesPerBlock) {
                findings.push_back(node(i) + " has an invalid tail mapping");
            }
        }
        // The file's chain: as long as its size needs, each block its own.
        uint64_t want = (uint64_t(n.size) + blockBytes - 1) / blockBytes;
        uint64_t have = 0;
        uint32_t b = n.head;
        while (b != kFatEnd && have <= want) {
            if (b >= g.blockCount || unusable[b] || state.fat[b] == kFatFree ||
                state.fat[b] == kFatUnusable) {
                findings.push_back(node(i) + " chains into an invalid or free block");
                break;
            }
            if (owner[b] >= 0) {
                findings.push_back("block " + std::to_string(b) + " owned twice (" +
                                   node(size_t(owner[b])) + ", " + node(i) + ")");
                break;
            }
            owner[b] = int64_t(i);
            have++;
            b = state.fat[b];
        }
        if (have != want) {
            findings.push_back(node(i) + " has " + std::to_string(have) + " blocks for " +
                               std::to_string(n.size) + " bytes");
        }
    }
    for (uint32_t b = 0; b < g.blockCount; b++) {
        uint32_t v = state.fat[b];
        if (owner[b] < 0 && v != kFatFree && v != kFatUnusable) {
            findings.push_back("block " + std::to_string(b) + " in use but owned by no file");
        }
    }
    return findings;
}

}  // namespace nandfs
