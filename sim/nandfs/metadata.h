// The file system's metadata: the node table and the block table, how they are laid out
// on flash (checkpoints and delta records in a ring of metadata blocks), how the newest
// valid state is found, and the structural rules a state must keep. docs/nandfs.md
// describes the format.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/nandfs/flash.h"

namespace nandfs {

constexpr uint32_t kNameMax = 12;
constexpr uint32_t kPathMax = 63;
constexpr uint32_t kMetaBlocks = 4;  // the first good blocks of the device
constexpr uint32_t kNodeBytes = 40;
constexpr uint32_t kMetaHeaderBytes = 32;
constexpr uint32_t kFormatVersion = 1;

// Block table values besides "next block of the chain".
constexpr uint32_t kFatEnd = 0xffffffff;       // last block of a chain
constexpr uint32_t kFatFree = 0xfffffffe;      // free data block
constexpr uint32_t kFatUnusable = 0xfffffffd;  // bad or metadata block

enum NodeType : uint8_t { kNodeFree = 0, kNodeFile = 1, kNodeDir = 2 };

struct Node {
    uint8_t type = kNodeFree;
    uint8_t attributes = 0;
    uint8_t ownerAccess = 0;
    uint8_t groupAccess = 0;
    uint8_t otherAccess = 0;
    uint8_t versionControl = 0;
    uint16_t parent = 0;
    char name[kNameMax] = {};  // NUL-padded, not NUL-terminated when 12 long
    uint32_t uid = 0;
    uint16_t gid = 0;
    // In a file's last block, logical page q >= tailFrom is kept in physical page
    // tailAt + (q - tailFrom); both 0 when the pages are in place.
    uint8_t tailFrom = 0;
    uint8_t tailAt = 0;
    uint32_t size = 0;
    uint32_t head = kFatEnd;  // first block of a file's chain

    std::string nameString() const;
    bool operator==(const Node&) const = default;
};

void encodeNode(const Node& node, uint8_t* out);
Node decodeNode(const uint8_t* in);

// The whole metadata state.
struct State {
    std::vector<Node> nodes;    // node 0 is the root directory
    std::vector<uint32_t> fat;  // one entry per erase block
};

enum MetaKind : uint8_t { kMetaCheckpoint = 1, kMetaDelta = 2 };

// Where the metadata ring stands after a mount.
struct MetaPosition {
    uint32_t ring = 0;         // index into the metadata blocks of the live checkpoint
    uint32_t nextPage = 0;     // next page of that block for a delta record
    uint64_t nextSeq = 0;      // sequence number of the next metadata page
    bool pageUnknown = false;  // the next page may be programmed (a torn record)
};

// The first kMetaBlocks good blocks; fewer when the device has not that many.
std::vector<uint32_t> metadataBlocks(const Flash& flash);

// Reads a page, retrying a checksum failure (a read may flip a bit). True when the page
// came back with its checksum intact.
bool readMetaPage(Flash& flash, uint32_t page, std::vector<uint8_t>& data);
// True when a page reads as erased: every data and spare bit set.
bool pageErased(Flash& flash, uint32_t page);

// Builds a metadata page: header (kind, part, parts, seq) and payload (at most
// pageSize - kMetaHeaderBytes bytes), checksummed.
std::vector<uint8_t> buildMetaPage(uint32_t pageSize, MetaKind kind, uint8_t part, uint8_t parts,
                                   uint64_t seq, const uint8_t* payload, uint32_t len);

// The checkpoint payload of a state, and its size in pages.
std::vector<uint8_t> encodeCheckpoint(const State& state);
uint32_t checkpointPages(uint32_t pageSize, uint32_t nodes, uint32_t blocks);

// Finds the newest complete checkpoint in the metadata blocks and applies the delta
// records after it. False with the reason in error when there is no valid state or the
// metadata contradicts itself.
bool loadState(Flash& flash, const std::vector<uint32_t>& metaBlocks, State& state,
               MetaPosition& position, std::string& error);

// The structural rules of a state on this flash; one line per broken rule.
std::vector<std::string> validateState(const State& state, const Flash& flash,
                                       const std::vector<uint32_t>& metaBlocks);

// True for a name a node may carry: 1 to 12 printable characters without '/', and
// neither "." nor "..".
bool validName(std::string_view name);

}  // namespace nandfs
