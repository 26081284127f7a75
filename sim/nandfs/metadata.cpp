#include "sim/nandfs/metadata.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "sim/nandfs/bytes.h"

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

struct Candidate {
    uint64_t seq;
    uint32_t ring;
    uint32_t parts;
    std::vector<uint8_t> payload;
};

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

bool readMetaPage(Flash& flash, uint32_t page, std::vector<uint8_t>& data) {
    uint32_t size = flash.geometry().pageSize;
    data.resize(size);
    for (int attempt = 0; attempt < kReadAttempts; attempt++) {
        if (flash.read(page, data.data(), nullptr) != FlashResult::kOk) {
            return false;
        }
        uint32_t len = load32(&data[16]);
        if (load32(&data[0]) != kMetaMagic || data[7] != kFormatVersion ||
            len > size - kMetaHeaderBytes) {
            continue;
        }
        uint32_t crc = checksum(data.data(), 24);
        crc = checksum(data.data() + kMetaHeaderBytes, len, crc);
        if (crc == load32(&data[24])) {
            return true;
        }
    }
    return false;
}

bool pageErased(Flash& flash, uint32_t page) {
    const Geometry& g = flash.geometry();
    std::vector<uint8_t> bytes(g.pageSize + g.spareSize);
    if (flash.read(page, bytes.data(), bytes.data() + g.pageSize) != FlashResult::kOk) {
        return false;
    }
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xff; });
}

std::vector<uint8_t> buildMetaPage(uint32_t pageSize, MetaKind kind, uint8_t part, uint8_t parts,
                                   uint64_t seq, const uint8_t* payload, uint32_t len) {
    std::vector<uint8_t> page(pageSize, 0xff);
    store32(&page[0], kMetaMagic);
    page[4] = kind;
    page[5] = part;
    page[6] = parts;
    page[7] = kFormatVersion;
    store64(&page[8], seq);
    store32(&page[16], len);
    store32(&page[20], 0);
    std::memcpy(&page[kMetaHeaderBytes], payload, len);
    uint32_t crc = checksum(page.data(), 24);
    crc = checksum(page.data() + kMetaHeaderBytes, len, crc);
    store32(&page[24], crc);
    std::memset(&page[28], 0, 4);
    return page;
}

std::vector<uint8_t> encodeCheckpoint(const State& state) {
    std::vector<uint8_t> out(8 + state.nodes.size() * kNodeBytes + state.fat.size() * 4);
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
    return out;
}

uint32_t checkpointPages(uint32_t pageSize, uint32_t nodes, uint32_t blocks) {
    uint64_t bytes = 8 + uint64_t(nodes) * kNodeBytes + uint64_t(blocks) * 4;
    uint32_t per = pageSize - kMetaHeaderBytes;
    return uint32_t((bytes + per - 1) / per);
}

static bool decodeCheckpoint(const std::vector<uint8_t>& payload, const Geometry& g, State& state,
                             std::string& error) {
    if (payload.size() < 8) {
        error = "metadata damaged: checkpoint too short";
        return false;
    }
    uint32_t nodes = load32(&payload[0]);
    uint32_t blocks = load32(&payload[4]);
    if (blocks != g.blockCount || nodes == 0 || nodes > 65535 ||
        payload.size() != 8 + uint64_t(nodes) * kNodeBytes + uint64_t(blocks) * 4) {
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
    return true;
}

// Applies one delta record; false when it names entries outside the tables.
static bool applyDelta(const std::vector<uint8_t>& page, uint32_t len, State& state) {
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
    for (uint32_t i = 0; i < nodeCount; i++, p += 2 + kNodeBytes) {
        uint32_t index = load16(p);
        if (index >= state.nodes.size()) {
            return false;
        }
        state.nodes[index] = decodeNode(p + 2);
    }
    for (uint32_t i = 0; i < fatCount; i++, p += 8) {
        uint32_t index = load32(p);
        if (index >= state.fat.size()) {
            return false;
        }
        state.fat[index] = load32(p + 4);
    }
    return true;
}

bool loadState(Flash& flash, const std::vector<uint32_t>& metaBlocks, State& state,
               MetaPosition& position, std::string& error) {
    const Geometry& g = flash.geometry();
    std::vector<uint8_t> page;
    std::vector<Candidate> candidates;
    uint64_t highest = 0;  // of any valid page seen, complete checkpoint or not
    for (uint32_t ring = 0; ring < metaBlocks.size(); ring++) {
        uint32_t first = metaBlocks[ring] * g.pagesPerBlock;
        if (!readMetaPage(flash, first, page)) {
            continue;
        }
        MetaHeader h = headerOf(page);
        highest = std::max(highest, h.seq);
        if (h.kind != kMetaCheckpoint || h.part != 0 || h.parts == 0 || h.parts > g.pagesPerBlock) {
            continue;
        }
        Candidate c{h.seq, ring, h.parts, {}};
        bool complete = true;
        for (uint32_t part = 0; part < h.parts && complete; part++) {
            if (part > 0 && !readMetaPage(flash, first + part, page)) {
                complete = false;
                break;
            }
            MetaHeader ph = headerOf(page);
            highest = std::max(highest, ph.seq);
            complete = ph.kind == kMetaCheckpoint && ph.part == part && ph.parts == h.parts &&
                       ph.seq == h.seq + part;
            c.payload.insert(c.payload.end(), page.begin() + kMetaHeaderBytes,
                             page.begin() + kMetaHeaderBytes + ph.len);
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
    if (!decodeCheckpoint(newest->payload, g, state, error)) {
        return false;
    }
    uint32_t first = metaBlocks[newest->ring] * g.pagesPerBlock;
    uint32_t next = newest->parts;
    uint64_t seq = newest->seq + newest->parts;
    bool unknown = false;
    for (; next < g.pagesPerBlock; next++, seq++) {
        bool valid = readMetaPage(flash, first + next, page);
        if (!valid || headerOf(page).kind != kMetaDelta || headerOf(page).seq != seq) {
            unknown = !pageErased(flash, first + next);
            break;
        }
        if (!applyDelta(page, headerOf(page).len, state)) {
            error = "metadata damaged: a delta record names entries out of range";
            return false;
        }
    }
    // A newer but unusable state elsewhere in the ring: what comes next must outrank it,
    // so it starts with a checkpoint of a higher sequence number.
    if (highest >= seq) {
        seq = highest + 1;
        unknown = true;
    }
    position = {newest->ring, next, seq, unknown};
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
