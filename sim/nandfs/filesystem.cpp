// The file system's mount, format and requests; the parts behind them live in
// transaction.cpp, tree.cpp, data.cpp, check.cpp and repair.cpp (volume.h describes the
// whole).
#include <algorithm>
#include <cstring>

#include <unistd.h>

#include "sim/nandfs/bytes.h"
#include "sim/nandfs/pages.h"
#include "sim/nandfs/volume.h"

namespace nandfs {
namespace detail {

// Mount: the newest valid state, checked.
bool Volume::load(std::string& error) {
    // Nothing here writes to the flash: the state is read, checked and adopted in memory. On a
    // false return the Volume may be partly filled and must be dropped, as mount() does.
    MetaPosition pos;
    PageStats stats;
    if (!loadState(*flash_, meta_, state_, pos, error, &damage_, &stats)) {
        return false;
    }
    if (!adoptRing(meta_[pos.ring], error)) {
        return false;
    }
    // The validation covers the tables as a whole, and the mount is refused on any finding. Only
    // the first one goes into the message, though there may be more.
    auto findings = validateState(state_, *flash_, reservedBlocks());
    if (!findings.empty()) {
        error = "metadata damaged: " + findings.front();
        return false;
    }
    flash_->hintMetadata(meta_, meta_[ring_]);
    // The next commit carries on from the loaded state: pos supplies the page, sequence number and
    // allocation stamp to use next, and the format version is kept as found. A metaPage_ at or
    // past pagesPerBlock means that the block is full, which is one of the conditions for a new
    // checkpoint below.
    metaPage_ = pos.nextPage;
    seq_ = pos.nextSeq;
    version_ = pos.version;
    stampNow_ = pos.nextStamp;
    // A corrected or damaged metadata page is rewritten with the next commit, in a fresh
    // checkpoint.
    // So is a ring the anchor does not name (the state is older than the anchor: damage).
    needCheckpoint_ =
        pos.pageUnknown || metaPage_ >= g_.pagesPerBlock || stats.rewrite || anchorBehind();
    noteReads(stats);
    prepare();
    return true;
}

// A new empty file system; the first checkpoint goes to the first metadata block.
bool Volume::create(const FormatOptions& options, std::string& error) {
    // Node indexes must fit in 16 bits, since a node stores its parent as a uint16_t (see the cast
    // in rename()). With 65535 nodes the highest index is 65534.
    if (options.maxNodes < 1 || options.maxNodes > 65535) {
        error = "node table size out of range";
        return false;
    }
    // A checkpoint within half a block: an interrupted erase, which may leave the second
    // half, never leaves a whole old one. (The copy of its last part may lie beyond; alone
    // it makes no checkpoint.)
    auto fits = [&](uint8_t version) {
        // With 64 pages per block, for example, a checkpoint of 32 pages fits and one of 33 does
        // not. The answer depends on the version, so each candidate format is measured on its own.
        return checkpointPages(g_.pageSize, options.maxNodes, g_.blockCount, version) <=
               g_.pagesPerBlock / 2;
    };
    // This is the test that can fail the whole creation. The stamped format is measured separately
    // below and only leads to a fallback, so running out of room for the stamps is not an error.
    if (!fits(kFormatVersionPlaced)) {
        error = "the metadata does not fit the flash geometry";
        return false;
    }
    // A spare area too small for the tag and the code of every sector gets format 1: a
    // checksum per page, no correction. Where the allocation stamps would take the
    // checkpoint past half a block, format 3: data bound to their place only.
    // A spare area with room for the multi-bit codes gets format 5.
    if (g_.spareSize < spareBytesNeeded(g_)) {
        version_ = kFormatVersionPlain;
    } else if (!fits(kFormatVersionStamped)) {
        version_ = kFormatVersionPlaced;
    } else {
        version_ = strongStrength(g_) > 0 ? kFormatVersionStrong : kFormatVersionStamped;
    }
    // A new volume keeps an anchor where the flash has room for one, each copy erased
    // before its first page.
    anchors_ = anchorPlaces(*flash_);
    anchor_ = Anchor{};
    anchor_.places = anchors_;
    anchor_.next[0] = anchor_.next[1] = g_.pagesPerBlock;
    flash_->keepSpace(anchors_);
    // The tables get their sizes here, before emptyState() fills them in. format() later builds
    // its fresh tables from these sizes, so the node count chosen at creation stays for the life
    // of the volume.
    state_.nodes.assign(options.maxNodes, Node{});
    state_.fat.assign(g_.blockCount, kFatFree);
    emptyState(state_);
    // Starting on the last ring entry makes the following one wrap to entry 0, where the first
    // checkpoint belongs. With four blocks in the ring, ring_ starts at 3. The callers make sure
    // that meta_ is not empty, so the subtraction cannot wrap.
    ring_ = uint32_t(meta_.size() - 1);
    seq_ = 1;
    prepare();
    if (guard([&] { return writeCheckpoint(); }) != kOk) {
        error = "cannot write the first checkpoint";
        return false;
    }
    return true;
}

// Empties a mounted volume through the ordinary commit path. Each node and FAT entry is replaced
// with setNode() and setFat() instead of assigning state_ directly, and a single commit() at the
// end covers them all. Table sizes and format version stay as they are.
int32_t Volume::format() {
    return guard([&]() -> int32_t {
        // An open handle refers to its file by node index, and that node would be emptied under
        // it.
        if (anyOpen()) {
            return kErrBusy;
        }
        State fresh{std::vector<Node>(state_.nodes.size()),
                    std::vector<uint32_t>(state_.fat.size(), kFatFree),
                    {}};
        emptyState(fresh);
        for (uint32_t i = 0; i < fresh.nodes.size(); i++) {
            setNode(i, fresh.nodes[i]);
        }
        for (uint32_t b = 0; b < fresh.fat.size(); b++) {
            setFat(b, fresh.fat[b]);
        }
        return commit();
    });
}

// Runs without guard(), so it has to test lost_ itself; seek(), fileStats() and sync() do the
// same.
int32_t Volume::getStats(Stats& s) {
    if (lost_) {
        return kErrIo;
    }
    s = currentStats();
    return kOk;
}

int32_t Volume::createDir(const Identity& who, std::string_view path, const Attr& attr) {
    return guard([&] { return createNode(who, path, attr, kNodeDir); });
}

int32_t Volume::createFile(const Identity& who, std::string_view path, const Attr& attr) {
    return guard([&] { return createNode(who, path, attr, kNodeFile); });
}

// Finds the entries by scanning the whole node table for nodes whose parent is dir, as directories
// hold no list of their children. The names therefore come in table order, not sorted. On an error
// names keeps its old contents, because it is cleared only after the checks.
int32_t Volume::readDir(const Identity& who, std::string_view path,
                        std::vector<std::string>& names) {
    return guard([&]() -> int32_t {
        uint32_t dir;
        int32_t rc = lookup(path, dir);
        if (rc != kOk) {
            return rc;
        }
        if (state_.nodes[dir].type != kNodeDir) {
            return kErrNotDir;
        }
        if (!allowed(who, state_.nodes[dir], kOpenRead)) {
            return kErrAccess;
        }
        names.clear();
        // Node 0 is the root directory, which is nobody's entry, so the scan starts at 1.
        for (uint32_t i = 1; i < state_.nodes.size(); i++) {
            if (state_.nodes[i].type != kNodeFree && state_.nodes[i].parent == dir) {
                names.push_back(state_.nodes[i].nameString());
            }
        }
        return kOk;
    });
}

// The identity is not used: attributes can be read whatever the node's access bits say.
int32_t Volume::getAttr(const Identity&, std::string_view path, Attr& attr) {
    return guard([&]() -> int32_t {
        uint32_t index;
        int32_t rc = lookup(path, index);
        if (rc != kOk) {
            return rc;
        }
        const Node& n = state_.nodes[index];
        attr = {n.uid, n.gid, n.ownerAccess, n.groupAccess, n.otherAccess, n.attributes};
        return kOk;
    });
}

// Only uid 0 or the present owner may change attributes. The owner id is among them, so an owner
// who hands the node to another uid can no longer change it afterwards.
int32_t Volume::setAttr(const Identity& who, std::string_view path, const Attr& attr) {
    return guard([&]() -> int32_t {
        if (attr.ownerAccess > 3 || attr.groupAccess > 3 || attr.otherAccess > 3) {
            return kErrInvalid;
        }
        uint32_t index;
        int32_t rc = lookup(path, index);
        if (rc != kOk) {
            return rc;
        }
        // The edits go to a copy, and setNode() puts it back whole, so that the change passes
        // through the same path that commit() relies on.
        Node n = state_.nodes[index];
        if (who.uid != 0 && who.uid != n.uid) {
            return kErrAccess;
        }
        n.uid = attr.ownerId;
        n.gid = attr.groupId;
        n.ownerAccess = attr.ownerAccess;
        n.groupAccess = attr.groupAccess;
        n.otherAccess = attr.otherAccess;
        n.attributes = attr.attributes;
        setNode(index, n);
        return commit();
    });
}

int32_t Volume::setFileVersionControl(const Identity& who, std::string_view path, uint8_t value) {
    return guard([&]() -> int32_t {
        uint32_t index;
        int32_t rc = lookup(path, index);
        if (rc != kOk) {
            return rc;
        }
        Node n = state_.nodes[index];
        if (who.uid != 0 && who.uid != n.uid) {
            return kErrAccess;
        }
        n.versionControl = value;
        setNode(index, n);
        return commit();
    });
}

// Totals the node at path and everything below it; a single file counts as one node plus the
// blocks of its chain. Read access is checked on the top node only, not on each node beneath. The
// outputs are left untouched on an error.
int32_t Volume::getUsage(const Identity& who, std::string_view path, uint32_t& blocks,
                         uint32_t& nodes) {
    return guard([&]() -> int32_t {
        uint32_t index;
        int32_t rc = lookup(path, index);
        if (rc != kOk) {
            return rc;
        }
        if (!allowed(who, state_.nodes[index], kOpenRead)) {
            return kErrAccess;
        }
        blocks = 0;
        nodes = 0;
        for (uint32_t i : subtree(index)) {
            nodes++;
            blocks += uint32_t(chain(state_.nodes[i]).size());
        }
        return kOk;
    });
}

// Removes a file, or a directory with all its contents, in one commit. The right needed is write
// access to the parent directory, not to the node itself.
int32_t Volume::remove(const Identity& who, std::string_view path) {
    return guard([&]() -> int32_t {
        uint32_t index;
        int32_t rc = lookup(path, index);
        if (rc != kOk) {
            return rc;
        }
        if (index == 0) {
            return kErrInvalid;
        }
        if (!allowed(who, state_.nodes[state_.nodes[index].parent], kOpenWrite)) {
            return kErrAccess;
        }
        // The list is gathered before anything is removed, since removing nodes changes the table
        // it is derived from. The first loop then only checks for open files and the second only
        // removes, so a busy file deep in the tree stops the request before any node is touched.
        std::vector<uint32_t> doomed = subtree(index);
        for (uint32_t i : doomed) {
            if (isOpen(i)) {
                return kErrBusy;
            }
        }
        for (uint32_t i : doomed) {
            removeNode(i);
        }
        return commit();
    });
}

// Moves a node by rewriting its parent and name in place. Its index stays the same, so children of
// a moved directory need no update, and open files inside it keep valid handles. Both the old and
// the new parent directory must be writable.
int32_t Volume::rename(const Identity& who, std::string_view from, std::string_view to) {
    return guard([&]() -> int32_t {
        uint32_t src;
        int32_t rc = lookup(from, src);
        if (rc != kOk) {
            return rc;
        }
        Path target;
        if (parsePath(to, target) != kOk) {
            return kErrInvalid;
        }
        if (src == 0 || target.parts.empty()) {
            return kErrInvalid;
        }
        uint32_t dstDir;
        if ((rc = lookupParent(target, dstDir)) != kOk) {
            return rc;
        }
        Node moved = state_.nodes[src];
        if (!allowed(who, state_.nodes[moved.parent], kOpenWrite) ||
            !allowed(who, state_.nodes[dstDir], kOpenWrite)) {
            return kErrAccess;
        }
        if (moved.type == kNodeFile && isOpen(src)) {
            return kErrBusy;
        }
        // A directory cannot move into its own subtree.
        for (uint32_t up = dstDir; moved.type == kNodeDir; up = state_.nodes[up].parent) {
            // The walk climbs from the destination towards the root. Moving /a (node 1) to /a/b/c
            // starts at b (node 2), then reaches node 1, which is src, and is refused. For a file
            // the loop condition is false at once and nothing is walked.
            if (up == src) {
                return kErrInvalid;
            }
            if (up == 0) {
                break;
            }
        }
        const std::string& leaf = target.parts.back();
        std::optional<uint32_t> existing = child(dstDir, leaf);
        // The new name already belongs to this very node, so there is nothing to change and no
        // commit is spent. This has to come before the replacement below, which would otherwise
        // remove the node being moved.
        if (existing && *existing == src) {
            return kOk;
        }
        if (existing) {
            const Node& old = state_.nodes[*existing];
            // Only a file can replace a file. A directory on either side is refused, even an empty
            // one.
            if (old.type == kNodeDir || moved.type == kNodeDir) {
                return kErrExists;
            }
            if (isOpen(*existing)) {
                return kErrBusy;
            }
            // The replaced file's removal and the move share the commit below, so no commit lies
            // between them in which the target name is absent.
            removeNode(*existing);
        }
        moved.parent = uint16_t(dstDir);
        // The whole field is cleared first, or the end of a longer old name would remain: "config"
        // renamed to "log" would read "logfig". The copy does no length check of its own, so leaf
        // must not exceed kNameMax bytes.
        std::memset(moved.name, 0, kNameMax);
        std::memcpy(moved.name, leaf.data(), leaf.size());
        setNode(src, moved);
        return commit();
    });
}

// Returns the slot number in open_ as the descriptor. Opening with kOpenWrite alone empties the
// file, while kOpenReadWrite keeps its contents; both start at offset 0.
int32_t Volume::openFile(const Identity& who, std::string_view path, uint32_t mode) {
    return guard([&]() -> int32_t {
        if (mode < kOpenRead || mode > kOpenReadWrite) {
            return kErrInvalid;
        }
        uint32_t index;
        int32_t rc = lookup(path, index);
        if (rc != kOk) {
            return rc;
        }
        const Node& n = state_.nodes[index];
        if (n.type != kNodeFile) {
            return kErrIsDir;
        }
        if (!allowed(who, n, uint8_t(mode))) {
            return kErrAccess;
        }
        // Truncating a file that another handle reads would pull data from under it.
        if (mode == kOpenWrite && isOpen(index)) {
            return kErrBusy;
        }
        // The slot is found before the file is emptied, so running out of handles does not cost
        // the file its contents.
        auto slot =
            std::find_if(open_.begin(), open_.end(), [](const OpenFile& f) { return !f.used; });
        if (slot == open_.end()) {
            return kErrTooManyOpen;
        }
        // A file that is already empty needs no change, and opening it costs no commit.
        if (mode == kOpenWrite && (n.size != 0 || n.head != kFatEnd)) {
            // Written from its start: the old contents go, in one commit.
            freeChain(index);
            // The copy is taken after freeChain(), so that setNode() does not put back a node from
            // before that call.
            Node emptied = state_.nodes[index];
            emptied.size = 0;
            emptied.head = kFatEnd;
            emptied.tailFrom = emptied.tailAt = 0;
            setNode(index, emptied);
            // The slot is still unused at this point, so a failed commit leaves no open handle
            // behind.
            if ((rc = commit()) != kOk) {
                return rc;
            }
        }
        *slot = {true, index, mode, 0};
        return int32_t(slot - open_.begin());
    });
}

int32_t Volume::read(int32_t fd, uint8_t* buf, uint32_t len) {
    return guard([&]() -> int32_t {
        OpenFile* f = file(fd);
        if (f == nullptr) {
            return kErrInvalid;
        }
        if (!(f->mode & kOpenRead)) {
            return kErrAccess;
        }
        const Node& n = state_.nodes[f->node];
        // Reads are cut at the end of the file: with size 1000 and offset 900, a request for 200
        // bytes gives 100, and at the end it gives 0. The subtraction relies on offset never
        // exceeding size. seek() refuses positions past the end, and an open file cannot be
        // truncated, removed or replaced.
        uint32_t count = std::min<uint32_t>(len, n.size - f->offset);
        // The count is returned as an int32_t, where a larger value would turn negative and look
        // like an error.
        count = std::min<uint32_t>(count, 0x7fffffff);
        if (count > 0 && buf == nullptr) {
            return kErrInvalid;
        }
        int32_t rc = readData(n, f->node, f->offset, buf, count);
        if (rc != kOk) {
            return rc;
        }
        f->offset += count;
        return int32_t(count);
    });
}

// Each call is one commit of its own, and the handle's offset moves only once that commit has
// succeeded. After an error the caller can therefore repeat the write at the same position.
int32_t Volume::write(int32_t fd, const uint8_t* buf, uint32_t len) {
    return guard([&]() -> int32_t {
        OpenFile* f = file(fd);
        if (f == nullptr) {
            return kErrInvalid;
        }
        if (!(f->mode & kOpenWrite)) {
            return kErrAccess;
        }
        // An empty write succeeds without a commit and before buf is looked at, so a null buffer
        // is accepted with it.
        if (len == 0) {
            return 0;
        }
        if (buf == nullptr || len > 0x7fffffff) {
            return kErrInvalid;
        }
        // Sizes and offsets are 32 bits wide, so the sum is made in 64. Offset 0xfffffff0 plus
        // 0x20 gives 0x100000010 and is refused; in 32 bits it would wrap to 0x10 and pass.
        if (uint64_t(f->offset) + len > 0xffffffffull) {
            return kErrNoSpace;
        }
        int32_t rc = writeData(f->node, f->offset, buf, len);
        if (rc == kOk) {
            rc = commit();
        } else {
            // A write that fails partway may already have changed the tables; they are rolled back
            // so that a later commit does not carry them.
            rollback();
        }
        if (rc != kOk) {
            return rc;
        }
        f->offset += len;
        return int32_t(len);
    });
}

// Origins 0, 1 and 2 count from the start, the current offset and the end of the file. The sum is
// made in 64 bits, as a 32-bit base plus a signed offset may leave either range. In a file of 100
// bytes, origin 2 with offset -10 gives 90, while offset 1 is refused. The size itself is allowed,
// which is where appending starts.
int32_t Volume::seek(int32_t fd, int32_t offset, int32_t origin) {
    if (lost_) {
        return kErrIo;
    }
    OpenFile* f = file(fd);
    if (f == nullptr) {
        return kErrInvalid;
    }
    int64_t base;
    switch (origin) {
        case 0:
            base = 0;
            break;
        case 1:
            base = f->offset;
            break;
        case 2:
            base = state_.nodes[f->node].size;
            break;
        default:
            return kErrInvalid;
    }
    int64_t target = base + offset;
    // No holes: an offset past the end is refused.
    if (target < 0 || target > int64_t(state_.nodes[f->node].size) || target > INT32_MAX) {
        return kErrInvalid;
    }
    f->offset = uint32_t(target);
    return int32_t(target);
}

int32_t Volume::fileStats(int32_t fd, uint32_t& length, uint32_t& offset) {
    if (lost_) {
        return kErrIo;
    }
    OpenFile* f = file(fd);
    if (f == nullptr) {
        return kErrInvalid;
    }
    length = state_.nodes[f->node].size;
    offset = f->offset;
    return kOk;
}

// Only frees the slot. write() has committed its data already, so there is nothing to flush, and
// closing works even after lost_ is set.
int32_t Volume::close(int32_t fd) {
    OpenFile* f = file(fd);
    if (f == nullptr) {
        return kErrInvalid;
    }
    f->used = false;
    return kOk;
}

int32_t Volume::sync() {
    if (lost_) {
        return kErrIo;
    }
    return flash_->sync() ? kOk : kErrIo;
}

Counters Volume::counters() const {
    FlashCounters f = flash_->counters();
    return {f.pagesRead,   f.pagesProgrammed, f.blocksErased, commits_,
            eccCorrected_, eccUncorrectable_, metaFromCopy_,  blocksScrubbed_};
}

void Volume::noteReads(const PageStats& stats) {
    eccCorrected_ += stats.corrected;
    eccUncorrectable_ += stats.uncorrectable;
    metaFromCopy_ += stats.fromCopy;
}

}  // namespace detail

using detail::Volume;

std::unique_ptr<FileSystem> FileSystem::mount(std::shared_ptr<Flash> flash, std::string& error) {
    Anchor anchor;
    // An anchor that can be read names the metadata ring directly; otherwise the blocks are
    // searched for.
    std::vector<uint32_t> meta = readAnchor(*flash, anchor) ? anchor.ring : findMetadata(*flash);
    if (meta.size() < kMetaBlocks) {
        error = "too few good blocks for the metadata";
        return nullptr;
    }
    // This must come before the Volume is made, because flash is moved into it and is empty
    // afterwards.
    flash->keepSpace(meta);

    auto volume = std::make_unique<Volume>(std::move(flash), std::move(meta), std::move(anchor));
    // load() is not run under guard(), so a PowerLoss raised while it reads has to be caught here
    // and turned into an ordinary failure.
    try {
        if (!volume->load(error)) {
            return nullptr;
        }
    } catch (const PowerLoss&) {
        error = "power lost during the mount";
        return nullptr;
    }
    return volume;
}

// The given flash must hold the same image as this volume's, since the copied tables, positions
// and caches are used on it without being read again.
std::unique_ptr<FileSystem> Volume::copyOnto(std::shared_ptr<Flash> flash) const {
    // Every member is a value (tables, caches of what the image holds, open files) but
    // the flash, which the copy takes over as a mount would.
    auto copy = std::make_unique<Volume>(*this);
    // Until this line the copy shares the original's flash. The calls below have to follow it, so
    // that they reach the new one.
    copy->flash_ = std::move(flash);
    copy->flash_->keepSpace(reservedBlocks());
    copy->flash_->hintMetadata(meta_, meta_[ring_]);
    return copy;
}

std::unique_ptr<FileSystem> FileSystem::formatNew(std::shared_ptr<Flash> flash,
                                                  const FormatOptions& options,
                                                  std::string& error) {
    // Unlike mount(), this does not consult an anchor: the ring is chosen afresh, and create()
    // sets up a new anchor.
    std::vector<uint32_t> meta = metadataBlocks(*flash);
    if (meta.size() < kMetaBlocks) {
        error = "too few good blocks for the metadata";
        return nullptr;
    }
    flash->keepSpace(meta);
    auto volume = std::make_unique<Volume>(std::move(flash), std::move(meta));
    if (!volume->create(options, error)) {
        return nullptr;
    }
    return volume;
}

std::unique_ptr<FileSystem> FileSystem::createImage(const std::string& path,
                                                    const Geometry& geometry,
                                                    const std::vector<uint32_t>& badBlocks,
                                                    const FormatOptions& options,
                                                    std::string& error) {
    std::shared_ptr<Flash> flash = Flash::create(path, geometry, badBlocks, error);
    if (!flash) {
        return nullptr;
    }
    // flash is passed as a shared copy, not moved, because its host error is still needed below if
    // formatting fails.
    std::unique_ptr<FileSystem> fs = formatNew(flash, options, error);
    if (!fs && !flash->hostError().empty()) {
        error += ": " + flash->hostError();
    }
    return fs;
}

std::unique_ptr<FileSystem> FileSystem::openImage(const std::string& path, std::string& error) {
    std::shared_ptr<Flash> flash = Flash::open(path, error);
    if (!flash) {
        // Only a path that does not exist leads to a new image, with default geometry and options.
        // A file that exists but cannot be opened or mounted is reported as an error and not
        // formatted over.
        if (access(path.c_str(), F_OK) != 0) {
            return createImage(path, Geometry{}, {}, FormatOptions{}, error);
        }
        return nullptr;
    }
    std::unique_ptr<FileSystem> fs = mount(std::move(flash), error);
    if (!fs) {
        error = path + ": " + error;
    }
    return fs;
}

}  // namespace nandfs
