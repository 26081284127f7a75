// The mounted file system, shared by the files that implement it: filesystem.cpp (mount
// and the requests), transaction.cpp (changes, commits, checkpoints), tree.cpp (paths and
// directories), data.cpp (allocation, file pages, scrubbing), check.cpp (the consistency
// check), repair.cpp (the repair of a damaged image).
// Every request that changes anything runs as a transaction on the mounted tables:
// changed entries are remembered with their old values, new data goes to blocks that are
// free in the committed state (or to erased pages past a file's committed end), and one
// metadata write -- a delta record, or a whole checkpoint when the change is large --
// commits it. A failure rolls the tables back; a power cut leaves the previous commit as
// the newest valid state on flash.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/nandfs/flash.h"
#include "sim/nandfs/metadata.h"
#include "sim/nandfs/nandfs.h"
#include "sim/nandfs/pages.h"

namespace nandfs::detail {

inline constexpr uint32_t kMaxOpen = 16;
inline constexpr uint64_t kLevelEvery = 8;
inline constexpr int kReadAttempts = 3;
inline constexpr uint16_t kDataTag = 0x4446;
inline constexpr uint32_t kDataSpareBytes = 16;
inline constexpr const char* kAnchorLost =
    "metadata redundancy lost: the anchor readable in one copy only, the other damaged";

struct OpenFile {
    bool used = false;
    uint32_t node = 0;
    uint32_t mode = 0;
    uint32_t offset = 0;
};

// A path split into its components; the root has none.
struct Path {
    std::vector<std::string> parts;
};

// Splits an absolute path; kErrInvalid for anything but "/" and valid names between
// single slashes.
int32_t parsePath(std::string_view text, Path& path);

class Volume final : public FileSystem {
  public:
    Volume(std::shared_ptr<Flash> flash, std::vector<uint32_t> meta, Anchor anchor = {})
        : flash_(std::move(flash)),
          meta_(std::move(meta)),
          g_(flash_->geometry()),
          anchor_(std::move(anchor)) {
        if (anchor_.found) {
            anchors_ = anchor_.places;
            flash_->keepSpace(reservedBlocks());
        }
    }

    // Mount: the newest valid state, checked.
    bool load(std::string& error);

    // The newest state as it is, for a repair: what breaks the structural rules or cannot
    // be read is dropped, in memory, one line per change in changes.
    bool loadForRepair(std::vector<std::string>& changes, std::string& error);
    int32_t finishRepair() override;

    // A new empty file system; the first checkpoint goes to the first metadata block.
    bool create(const FormatOptions& options, std::string& error);
    int32_t format() override;
    int32_t getStats(Stats& s) override;
    Stats currentStats() const;
    int32_t createDir(const Identity& who, std::string_view path, const Attr& attr) override;
    int32_t createFile(const Identity& who, std::string_view path, const Attr& attr) override;
    int32_t readDir(const Identity& who, std::string_view path,
                    std::vector<std::string>& names) override;
    int32_t getAttr(const Identity&, std::string_view path, Attr& attr) override;
    int32_t setAttr(const Identity& who, std::string_view path, const Attr& attr) override;
    int32_t setFileVersionControl(const Identity& who, std::string_view path,
                                  uint8_t value) override;
    int32_t getUsage(const Identity& who, std::string_view path, uint32_t& blocks,
                     uint32_t& nodes) override;
    int32_t remove(const Identity& who, std::string_view path) override;
    int32_t rename(const Identity& who, std::string_view from, std::string_view to) override;
    int32_t openFile(const Identity& who, std::string_view path, uint32_t mode) override;
    int32_t read(int32_t fd, uint8_t* buf, uint32_t len) override;
    int32_t write(int32_t fd, const uint8_t* buf, uint32_t len) override;
    int32_t seek(int32_t fd, int32_t offset, int32_t origin) override;
    int32_t fileStats(int32_t fd, uint32_t& length, uint32_t& offset) override;
    int32_t close(int32_t fd) override;
    int32_t sync() override;
    std::vector<std::string> check() override;
    bool powerLost() const override { return lost_; }
    Flash& flash() override { return *flash_; }
    Counters counters() const override;
    std::string damageReport() const override { return damage_.report; }
    uint32_t formatVersion() const override { return version_; }
    std::vector<uint32_t> blocksToScrub() const override { return toScrub_; }
    std::vector<uint32_t> grownBadBlocks() const override;
    void setWearLevelling(bool on) override { levelling_ = on; }
    std::unique_ptr<FileSystem> copyOnto(std::shared_ptr<Flash> flash) const override;

  private:
    // Runs a request; a power cut marks the volume lost and answers kErrIo.
    int32_t guard(const std::function<int32_t()>& request);
    // Runs a step that commits (a request, a block's move), retiring the blocks that fail
    // under it.
    int32_t retiring(const std::function<int32_t()>& step);
    void prepare();
    void emptyState(State& s) const;

    // ---- transactions ----
    void setNode(uint32_t i, const Node& n);
    void setFat(uint32_t b, uint32_t v);
    void rollback();
    void forget();

    // Writes the transaction's changes to flash; the tables keep them only on success.
    int32_t commit();

    // The whole state into the next metadata block of the ring.
    int32_t writeCheckpoint(bool retireLive = false);
    int32_t writeRingCheckpoint(bool retireLive);
    // Writes the copy of a commit's last page; false when the flash or the PC refused it.
    bool programCopy(uint32_t at, const std::vector<uint8_t>& page);

    // ---- tree ----
    int32_t lookup(std::string_view text, uint32_t& index) const;

    // The directory that holds the path's last component.
    int32_t lookupParent(const Path& path, uint32_t& dir) const;
    std::optional<uint32_t> child(uint32_t dir, std::string_view name) const;

    // The node and everything below it, parents before children.
    std::vector<uint32_t> subtree(uint32_t top) const;
    bool allowed(const Identity& who, const Node& n, uint8_t need) const;
    int32_t createNode(const Identity& who, std::string_view text, const Attr& attr, NodeType type);
    void removeNode(uint32_t i);
    bool isOpen(uint32_t node) const;
    bool anyOpen() const;
    OpenFile* file(int32_t fd);

    // ---- data ----
    // The blocks of a file, first to last. A copy loop asks for the chains of two files in
    // turn while the table changes under one of them, so two chains are kept; one that the
    // table may have changed under since it was last seen is checked link by link (loads
    // that do not wait on each other) before it is reused.
    const std::vector<uint32_t>& chain(const Node& n) const;
    void freeChain(uint32_t node);

    // A block free in both the committed and the working tables, erased for use, with
    // the stamp of the commit in flight.
    int32_t allocate(uint32_t& out);
    // Takes the file space of the next count blocks that allocate would give now, in as
    // few calls as their order allows, for a write that will erase them one by one.
    void keepSpaceAhead(uint32_t count);
    // Format 4: the block's first page was written under the stamp now given, by a request
    // that never committed (a power cut, a rollback): given again under the same stamp,
    // the block would have two versions of one name.
    bool writtenUnderStampNow(uint32_t block);
    // How a data page of the block is bound in this volume's format.
    PageBinding bindingOf(uint32_t block, uint32_t page) const;

    // Where logical page pg of file block bi lies in its erase block, for a file of
    // blockCount blocks: only the last block's tail may be moved.
    static uint32_t physical(const Node& n, size_t blockCount, uint32_t bi, uint32_t pg);

    // Programs count whole pages into a file's block from data, from physical page at on,
    // each with its checksum and owner tag (node, file block, logical page) in the spare.
    int32_t programData(uint32_t block, uint32_t at, uint32_t logical, uint32_t count,
                        const uint8_t* data, uint32_t node, uint32_t fileBlock);
    // The spare areas of those pages, into spares (count spare areas).
    void sealData(uint32_t block, uint32_t at, uint32_t logical, uint32_t count,
                  const uint8_t* data, uint32_t node, uint32_t fileBlock, uint8_t* spares);
    // Programs count whole blocks, neighbours on the flash, with file blocks fileBlock..
    // of node from data (count blocks of pages), in one run.
    int32_t programBlocks(uint32_t first, uint32_t count, const uint8_t* data, uint32_t node,
                          uint32_t fileBlock);

    // Reads physical page at of a data block, with its checksum and owner tag checked (a
    // read may flip a bit: tried again). A page of another owner is damage too. With
    // readAlready the first read is the one in out and readSpare_ (of a run).
    int32_t readDataPage(uint32_t block, uint32_t at, uint32_t logical, uint8_t* out, uint32_t node,
                         uint32_t fileBlock, bool readAlready = false);
    // The same for count pages of a block that follow each other, read in one go.
    int32_t readDataRun(uint32_t block, uint32_t at, uint32_t logical, uint32_t count, uint8_t* out,
                        uint32_t node, uint32_t fileBlock);
    int32_t readData(const Node& n, uint32_t node, uint32_t offset, uint8_t* out, uint32_t len);

    // Pages from first on in the block are erased (checked on flash once after a mount).
    bool erasedFrom(uint32_t block, uint32_t first);

    // Puts fresh in the place of file block bi in the chain.
    void replaceBlock(Node& n, std::vector<uint32_t>& blocks, uint32_t bi, uint32_t fresh);

    // Copies file block bi into a fresh block, pages in place.
    int32_t copyBlock(uint32_t node, Node& n, std::vector<uint32_t>& blocks, uint32_t bi);
    // ---- grown bad blocks (retire.cpp) ----
    // A program or erase of block failed: the request is run again once the block is
    // retired.
    int32_t programFailed(uint32_t block);
    // Retires the blocks that failed in this request, in its transaction: a block holding
    // a file's committed pages gives them to a fresh block first; each is marked bad.
    int32_t retireFailed();
    // After a request that failed: the blocks that failed under it retired all the same,
    // in a commit of their own.
    void keepRetired();
    // Gives the role of ring block meta_[ring] to a fresh block, in this transaction: the
    // old one marked bad, the new one metadata. False when no good block is free.
    bool retireRing(uint32_t ring);
    // Mount: the ring of the loaded state, and the live block's place in it.
    bool adoptRing(uint32_t live, std::string& error);
    // A ring block whose wear runs more than levelSpread() ahead of the least worn free
    // block gives its role to that block, in this transaction, and becomes a free block
    // (volumes with an anchor only: without one the mount could not tell where the ring
    // went). True when the role moved.
    bool levelRing(uint32_t ring);

    // ---- the anchor (anchor.cpp) ----
    // The ring or places named on flash are not those written now.
    bool anchorBehind() const;
    // In a checkpoint's transaction: a place whose copy failed is marked grown bad, and an
    // empty place taken by a free candidate block (erased when its first page is written).
    void moveAnchor(std::vector<uint32_t>& moved);
    uint32_t anchorIndex(uint32_t block) const;
    // Appends the anchor page naming the ring now (seq: the checkpoint that set it) to
    // both copies. True when one of them holds it: the commit is then done.
    bool writeAnchor(uint64_t seq);
    // Brings a copy that lacks the newest anchor page up to date (a cut between the two
    // copies, a failed program); true when both hold it.
    bool mendAnchor();
    // Programs page into copy k (erasing the copy first when full); the PC refusing a
    // write of the second copy is a copy missing.
    bool programAnchor(uint32_t k, const std::vector<uint8_t>& page, bool mayThrow);
    // The blocks a state must mark unusable besides the bad ones: the ring and the anchor.
    std::vector<uint32_t> reservedBlocks() const;
    // check(): a copy of the anchor damaged, or an anchor that names another ring.
    void checkAnchor(std::vector<std::string>& findings);
    // The node and file block whose chain holds block, if any.
    bool ownerOf(uint32_t block, uint32_t& node, uint32_t& fileBlock) const;

    // Cold data: when the most worn good block has levelSpread() more erases than the
    // least worn block a file holds, that block's pages move to the most worn free block
    // (one commit), so that the hot data wears the block they leave. Looked at every
    // kLevelEvery commits.
    void levelCold();
    uint32_t levelSpread() const;
    bool coldBlock(uint32_t block) const;

    // File block bi of node into a fresh block, in a commit of its own.
    int32_t moveBlock(uint32_t node, uint32_t bi);
    void queueScrub(uint32_t node, uint32_t fileBlock);
    void scrubQueued();
    void noteReads(const PageStats& stats);

    // Writes len bytes at offset (at most the file's size) into the working tables.
    int32_t writeData(uint32_t node, uint32_t offset, const uint8_t* data, uint32_t len);

    // Every data page of every file reads back with its checksum and its tag.
    void checkData(std::vector<std::string>& findings);

    std::shared_ptr<Flash> flash_;
    std::vector<uint32_t> meta_;
    Geometry g_;
    Anchor anchor_;                  // the anchor as on flash (found: the volume keeps one)
    std::vector<uint32_t> anchors_;  // its places; empty in a volume written before anchors
    // A copy whose program or erase failed: its place goes with the next checkpoint.
    bool anchorFailed_[kAnchorCopies] = {};
    State state_;
    std::vector<uint32_t> committedFat_;
    std::vector<bool> nodeTouched_, fatTouched_;
    std::vector<std::pair<uint32_t, Node>> nodeUndo_;
    std::vector<std::pair<uint32_t, uint32_t>> fatUndo_;  // (block, value before)
    std::vector<uint8_t> spares_, readSpare_, runSpares_;

    // The last chain walked, valid while the block table is unchanged.
    struct ChainCache {
        uint32_t head = kFatEnd;
        size_t tableSize = 0;
        uint64_t epoch = UINT64_MAX;  // fatEpoch_ when last known to match the table
        std::vector<uint32_t> blocks;
    };
    mutable ChainCache chains_[2];
    mutable size_t lastChain_ = 0;
    uint64_t fatEpoch_ = 0;              // counts changes of the working table
    std::vector<int32_t> programmedTo_;  // pages of a block that may be programmed; -1 unknown
    std::vector<OpenFile> open_;
    uint32_t ring_ = 0, metaPage_ = 0;
    uint64_t seq_ = 1;
    uint32_t stampNow_ = 1;  // format 4: the stamp of blocks allocated now (last commit + 1)
    bool needCheckpoint_ = false;
    bool lost_ = false;
    uint32_t cursor_ = 0;
    uint64_t commits_ = 0;
    uint8_t version_ = kFormatVersion;
    MetaDamage damage_;  // what the mount found lost
    uint64_t eccCorrected_ = 0, eccUncorrectable_ = 0, metaFromCopy_ = 0, blocksScrubbed_ = 0;
    std::vector<std::pair<uint32_t, uint32_t>> scrub_;  // (node, file block) to rewrite
    bool scrubbing_ = false;                            // no queueing (while scrubbing or checking)
    std::vector<uint32_t> failed_;  // blocks a program or erase failed in, this request
    bool retry_ = false;            // a block failed: the request runs again
    bool retireLiveNext_ = false;   // a copy's program failed in the live ring block
    bool preferWorn_ = false;       // allocate gives the most worn free block
    bool preferFresh_ = false;      // allocate gives the least worn free block
    uint64_t levelledAt_ = 0;       // commits_ when cold data was last looked at
    bool levelling_ = true;
    uint64_t levelQuietUntil_ = 0;   // the flash's erase count before which no move is due
    bool checking_ = false;          // check() reads the data
    std::vector<uint32_t> toScrub_;  // blocks the last check found stored flipped bits in
    bool deferred_ = false;          // a repair: commits gather in memory
    bool deferredChanged_ = false;
};

}  // namespace nandfs::detail
