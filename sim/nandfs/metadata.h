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
// Format 2 keeps a tag and an error-correcting code in the spare area of every page
// (pages.h); format 3 binds each data page's checksum to the flash page it was written
// to as well; format 4 binds it to its block's allocation stamp too (kept in the block
// table), and the last part of a checkpoint carries a digest of all its parts; format 5
// is format 4 with a code per sector that mends several bits (pages.h). Older formats
// are still mounted as they are and written as they were.
constexpr uint32_t kFormatVersion = 5;
constexpr uint32_t kFormatVersionStrong = 5;
constexpr uint32_t kFormatVersionStamped = 4;
constexpr uint32_t kFormatVersionPlaced = 3;
constexpr uint32_t kFormatVersionCoded = 2;
constexpr uint32_t kFormatVersionPlain = 1;

// Block table values besides "next block of the chain".
constexpr uint32_t kFatEnd = 0xffffffff;       // last block of a chain
constexpr uint32_t kFatFree = 0xfffffffe;      // free data block
constexpr uint32_t kFatUnusable = 0xfffffffd;  // factory bad or metadata block
// A grown bad block: a program or erase of it failed; never used again.
constexpr uint32_t kFatBad = 0xfffffffc;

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
    // One per erase block (format 4): the allocation stamp of a block in use -- the
    // generation its allocation committed under (low 32 bits); 0 for other blocks.
    std::vector<uint32_t> stamps;
};

// A block-table value of a block in a file's chain.
inline bool blockInUse(uint32_t fatValue) {
    return fatValue != kFatFree && fatValue != kFatUnusable && fatValue != kFatBad;
}

enum MetaKind : uint8_t { kMetaCheckpoint = 1, kMetaDelta = 2, kMetaParity = 3, kMetaAnchor = 4 };

// Where the metadata ring stands after a mount.
struct MetaPosition {
    uint32_t ring = 0;                 // index into the metadata blocks of the live checkpoint
    uint32_t nextPage = 0;             // next page of that block for a delta record
    uint64_t nextSeq = 0;              // sequence number of the next metadata page
    bool pageUnknown = false;          // the next page may be programmed (a torn record)
    uint8_t version = kFormatVersion;  // the format the state was written in
    // The stamp the blocks allocated next get (format 4): the generation after the mounted
    // state's last page.
    uint32_t nextStamp = 0;
};

// What reading pages met: bits the code corrected, pages it could not, and whether a
// correction came back on a second read (the fault is in the stored bits: the page
// should be rewritten).
struct PageStats {
    uint64_t corrected = 0;
    uint64_t uncorrectable = 0;
    uint64_t fromCopy = 0;  // metadata pages read from their second copy
    bool rewrite = false;
};

// Damage the mount found on its way to the newest state that is whole: later commits
// whose records are still readable but cannot be reached, or pages that no power cut
// leaves behind. Empty report: nothing was lost.
struct MetaDamage {
    std::string report;                     // one line naming what was lost
    uint64_t mountedGeneration = 0;         // the last metadata page of the mounted state
    std::vector<uint64_t> lostGenerations;  // first pages of the commits that were lost
    std::vector<std::string> touched;       // names in those commits, where known
    uint32_t unreadablePages = 0;           // damaged pages that tell nothing
    // Pages of the mounted state whose second copy (or first) is damaged: nothing is
    // lost, but one more damaged page would lose a commit. One line naming them (empty:
    // every copy whole), kept apart from report: the mount goes on without a word, and
    // the next commit writes the metadata whole again.
    uint32_t singleCopies = 0;
    std::string redundancy;
    // Ring blocks of older states holding junk that may have hidden newer commits: a
    // repair, once its state is written, erases them.
    std::vector<uint32_t> junkBlocks;
};

// The first kMetaBlocks good blocks, where a new volume's metadata ring starts; fewer
// when the device has not that many.
std::vector<uint32_t> metadataBlocks(const Flash& flash);
// Every block the metadata may live in now: the ring the anchor names where the volume
// keeps one; else (a volume written before anchors) the first good blocks, and each block
// whose first page holds a valid metadata page (a ring block that took over the role of
// one that went bad), one page read per block.
std::vector<uint32_t> findMetadata(Flash& flash);
// The ring of a state: the blocks it marks as metadata (unusable and not factory bad),
// but for the anchor's blocks, in block order.
std::vector<uint32_t> ringOf(const State& state, const Flash& flash,
                             const std::vector<uint32_t>& anchors = {});

// The anchor: which blocks the metadata ring lives in, kept twice, in two of the good
// blocks that follow the first kMetaBlocks (at first the two next ones), so that the ring
// may move as it wears. Each copy is a block of anchor pages appended in order (an erase
// only when a copy is full); the page with the highest sequence number names the ring and
// the anchor's own places. It is written only when the ring's membership (or a place of
// the anchor) changes, after the checkpoint that changes it: that commit is done when the
// first copy holds the new page.
constexpr uint32_t kAnchorCopies = 2;
// The good blocks after the first kMetaBlocks where a copy may live: the mount reads the
// first page of each.
constexpr uint32_t kAnchorRange = 16;
// An anchor place given up: its block went bad and no candidate was free for it.
constexpr uint32_t kNoPlace = 0xffffffff;

struct Anchor {
    // The blocks the copies live in (kNoPlace: none now); empty when the flash has no
    // anchor (a volume written before anchors, or too few good blocks).
    std::vector<uint32_t> places;
    bool found = false;          // a valid anchor page
    uint64_t seq = 0;            // of the newest page
    std::vector<uint32_t> ring;  // the ring it names, in block order
    std::vector<uint8_t> page;   // the newest page as read, to copy to a copy lacking it
    // Per place: the next page to program (pagesPerBlock: full), whether the place holds
    // the newest page, and whether a place lacking it was damaged rather than cut short
    // (no anchor page left in it, or its pages out of order).
    uint32_t next[kAnchorCopies] = {};
    bool holds[kAnchorCopies] = {};
    bool damaged[kAnchorCopies] = {};
};

// The blocks the anchor may live in on this flash, and the two a new volume takes; none
// when the flash has fewer than kMetaBlocks + kAnchorRange good blocks.
std::vector<uint32_t> anchorCandidates(const Flash& flash);
std::vector<uint32_t> anchorPlaces(const Flash& flash);
// Reads the copies (the first page of each candidate, every page of the copies). False
// when no valid anchor page is found.
bool readAnchor(Flash& flash, Anchor& anchor);
// An anchor page naming ring and places (kNoPlace left out), at sequence number seq.
std::vector<uint8_t> buildAnchorPage(uint32_t pageSize, uint64_t seq,
                                     const std::vector<uint32_t>& ring,
                                     const std::vector<uint32_t>& places, uint8_t version);

// Reads a page, correcting what the code can and retrying a checksum failure (a read may
// flip a bit). True when the page came back whole, in either format; what was corrected
// is added to stats.
bool readMetaPage(Flash& flash, uint32_t page, std::vector<uint8_t>& data,
                  PageStats* stats = nullptr);
// True when a page reads as erased: every data and spare bit set (read again when a bit
// is not: a read may flip one). With flipsAllowed, also a read with at most one bit clear
// in each 512 bytes of data and in the spare area: an erased page may read so, and no
// whole page the file system writes comes near it (a torn one that does is refused when
// programmed again, which sends the commit to a fresh checkpoint).
bool pageErased(Flash& flash, uint32_t page, bool flipsAllowed = false);

// Builds a metadata page: header (kind, part, parts, seq) and payload (at most
// pageSize - kMetaHeaderBytes bytes), checksummed. digest: on a checkpoint's last part in
// format 4, the checksum of the whole checkpoint payload.
std::vector<uint8_t> buildMetaPage(uint32_t pageSize, MetaKind kind, uint8_t part, uint8_t parts,
                                   uint64_t seq, const uint8_t* payload, uint32_t len,
                                   uint8_t version = kFormatVersion, uint32_t digest = 0);
// The spare area of a metadata page built by buildMetaPage: the tag and code of the
// format its header names (all ones in format 1).
void sealMetaPage(const Geometry& g, const uint8_t* data, uint8_t* spare);
// Programs a metadata page built by buildMetaPage, with the tag and code of its format in
// the spare area.
[[nodiscard]] FlashResult programMetaPage(Flash& flash, uint32_t page,
                                          const std::vector<uint8_t>& data);

// The pages of a checkpoint of a state, from sequence number seq on, as buildMetaPage
// makes them (the copy of the last part is not among them).
std::vector<std::vector<uint8_t>> buildCheckpoint(uint32_t pageSize, const State& state,
                                                  uint64_t seq, uint8_t version = kFormatVersion);

// Format 5 follows a checkpoint of two parts or more (and the copy of its last) with a
// parity page: the XOR of every part's payload area, so that any one lost part is made
// again from the others. Its header: kind kMetaParity, part and parts the number of
// parts, the last part's sequence number, length page size - 32, and the checkpoint's
// digest as its last part carries it (a lost last part's length follows from the node
// and block counts at the start of part 0).
bool checkpointHasParity(uint8_t version, uint32_t parts);
std::vector<uint8_t> buildParityPage(uint32_t pageSize,
                                     const std::vector<std::vector<uint8_t>>& parts,
                                     uint8_t version);

// The checkpoint payload of a state, and its size in pages, in a format.
std::vector<uint8_t> encodeCheckpoint(const State& state, uint8_t version = kFormatVersion);
uint32_t checkpointPages(uint32_t pageSize, uint32_t nodes, uint32_t blocks,
                         uint8_t version = kFormatVersion);

// Finds the newest complete checkpoint in the metadata blocks and applies the delta
// records after it. False with the reason in error when there is no valid state or the
// metadata contradicts itself. Every metadata page is read: a readable page newer than the
// state reached, or a damaged page where no power cut leaves one, is damage (reported in
// damage) unless it is an interrupted checkpoint or a torn last record.
bool loadState(Flash& flash, const std::vector<uint32_t>& metaBlocks, State& state,
               MetaPosition& position, std::string& error, MetaDamage* damage = nullptr,
               PageStats* stats = nullptr);

// The structural rules of a state on this flash; one line per broken rule.
std::vector<std::string> validateState(const State& state, const Flash& flash,
                                       const std::vector<uint32_t>& metaBlocks);

// True for a name a node may carry: 1 to 12 printable characters without '/', and
// neither "." nor "..".
bool validName(std::string_view name);

}  // namespace nandfs
