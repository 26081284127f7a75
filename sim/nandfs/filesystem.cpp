// The file system proper. Every request that changes anything runs as a transaction on
// the mounted tables: changed entries are remembered with their old values, new data goes
// to blocks that are free in the committed state (or to erased pages past a file's
// committed end), and one metadata write -- a delta record, or a whole checkpoint when
// the change is large -- commits it. A failure rolls the tables back; a power cut leaves
// the previous commit as the newest valid state on flash.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include <unistd.h>

#include "sim/nandfs/bytes.h"
#include "sim/nandfs/flash.h"
#include "sim/nandfs/metadata.h"
#include "sim/nandfs/nandfs.h"

namespace nandfs {
namespace {

constexpr uint32_t kMaxOpen = 16;
constexpr int kReadAttempts = 3;
constexpr uint16_t kDataTag = 0x4446;
constexpr uint32_t kDataSpareBytes = 16;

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

int32_t parsePath(std::string_view text, Path& path) {
    if (text.empty() || text.size() > kPathMax || text[0] != '/') {
        return kErrInvalid;
    }
    path.parts.clear();
    if (text.size() == 1) {
        return kOk;
    }
    size_t pos = 1;
    while (true) {
        size_t slash = text.find('/', pos);
        std::string_view part =
            text.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
        if (!validName(part)) {
            return kErrInvalid;
        }
        path.parts.emplace_back(part);
        if (slash == std::string_view::npos) {
            return kOk;
        }
        pos = slash + 1;
    }
}

class Volume final : public FileSystem {
  public:
    Volume(std::shared_ptr<Flash> flash, std::vector<uint32_t> meta)
        : flash_(std::move(flash)), meta_(std::move(meta)), g_(flash_->geometry()) {}

    // Mount: the newest valid state, checked.
    bool load(std::string& error) {
        MetaPosition pos;
        if (!loadState(*flash_, meta_, state_, pos, error)) {
            return false;
        }
        auto findings = validateState(state_, *flash_, meta_);
        if (!findings.empty()) {
            error = "metadata damaged: " + findings.front();
            return false;
        }
        ring_ = pos.ring;
        metaPage_ = pos.nextPage;
        seq_ = pos.nextSeq;
        needCheckpoint_ = pos.pageUnknown || metaPage_ >= g_.pagesPerBlock;
        prepare();
        return true;
    }

    // A new empty file system; the first checkpoint goes to the first metadata block.
    bool create(const FormatOptions& options, std::string& error) {
        if (options.maxNodes < 1 || options.maxNodes > 65535) {
            error = "node table size out of range";
            return false;
        }
        if (checkpointPages(g_.pageSize, options.maxNodes, g_.blockCount) > g_.pagesPerBlock / 2) {
            error = "the metadata does not fit the flash geometry";
            return false;
        }
        state_.nodes.assign(options.maxNodes, Node{});
        state_.fat.assign(g_.blockCount, kFatFree);
        emptyState(state_);
        ring_ = uint32_t(meta_.size() - 1);
        seq_ = 1;
        prepare();
        if (guard([&] { return writeCheckpoint(); }) != kOk) {
            error = "cannot write the first checkpoint";
            return false;
        }
        return true;
    }

    int32_t format() override {
        return guard([&]() -> int32_t {
            if (anyOpen()) {
                return kErrBusy;
            }
            State fresh{std::vector<Node>(state_.nodes.size()),
                        std::vector<uint32_t>(state_.fat.size(), kFatFree)};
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

    int32_t getStats(Stats& s) override {
        if (lost_) {
            return kErrIo;
        }
        s = currentStats();
        return kOk;
    }

    Stats currentStats() const {
        Stats s{};
        s.blockSize = g_.blockSize();
        for (uint32_t v : state_.fat) {
            if (v == kFatFree) {
                s.freeBlocks++;
            } else if (v != kFatUnusable) {
                s.occupiedBlocks++;
            }
        }
        s.badBlocks = flash_->badBlockCount();
        s.reservedBlocks = uint32_t(meta_.size());
        for (const Node& n : state_.nodes) {
            (n.type == kNodeFree ? s.freeInodes : s.occupiedInodes)++;
        }
        return s;
    }

    int32_t createDir(const Identity& who, std::string_view path, const Attr& attr) override {
        return guard([&] { return createNode(who, path, attr, kNodeDir); });
    }
    int32_t createFile(const Identity& who, std::string_view path, const Attr& attr) override {
        return guard([&] { return createNode(who, path, attr, kNodeFile); });
    }

    int32_t readDir(const Identity& who, std::string_view path,
                    std::vector<std::string>& names) override {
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
            for (uint32_t i = 1; i < state_.nodes.size(); i++) {
                if (state_.nodes[i].type != kNodeFree && state_.nodes[i].parent == dir) {
                    names.push_back(state_.nodes[i].nameString());
                }
            }
            return kOk;
        });
    }

    int32_t getAttr(const Identity&, std::string_view path, Attr& attr) override {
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

    int32_t setAttr(const Identity& who, std::string_view path, const Attr& attr) override {
        return guard([&]() -> int32_t {
            if (attr.ownerAccess > 3 || attr.groupAccess > 3 || attr.otherAccess > 3) {
                return kErrInvalid;
            }
            uint32_t index;
            int32_t rc = lookup(path, index);
            if (rc != kOk) {
                return rc;
            }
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

    int32_t setFileVersionControl(const Identity& who, std::string_view path,
                                  uint8_t value) override {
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

    int32_t getUsage(const Identity& who, std::string_view path, uint32_t& blocks,
                     uint32_t& nodes) override {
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

    int32_t remove(const Identity& who, std::string_view path) override {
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

    int32_t rename(const Identity& who, std::string_view from, std::string_view to) override {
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
                if (up == src) {
                    return kErrInvalid;
                }
                if (up == 0) {
                    break;
                }
            }
            const std::string& leaf = target.parts.back();
            std::optional<uint32_t> existing = child(dstDir, leaf);
            if (existing && *existing == src) {
                return kOk;
            }
            if (existing) {
                const Node& old = state_.nodes[*existing];
                if (old.type == kNodeDir || moved.type == kNodeDir) {
                    return kErrExists;
                }
                if (isOpen(*existing)) {
                    return kErrBusy;
                }
                removeNode(*existing);
            }
            moved.parent = uint16_t(dstDir);
            std::memset(moved.name, 0, kNameMax);
            std::memcpy(moved.name, leaf.data(), leaf.size());
            setNode(src, moved);
            return commit();
        });
    }

    int32_t openFile(const Identity& who, std::string_view path, uint32_t mode) override {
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
            auto slot =
                std::find_if(open_.begin(), open_.end(), [](const OpenFile& f) { return !f.used; });
            if (slot == open_.end()) {
                return kErrTooManyOpen;
            }
            if (mode == kOpenWrite && (n.size != 0 || n.head != kFatEnd)) {
                // Written from its start: the old contents go, in one commit.
                freeChain(index);
                Node emptied = state_.nodes[index];
                emptied.size = 0;
                emptied.head = kFatEnd;
                emptied.tailFrom = emptied.tailAt = 0;
                setNode(index, emptied);
                if ((rc = commit()) != kOk) {
                    return rc;
                }
            }
            *slot = {true, index, mode, 0};
            return int32_t(slot - open_.begin());
        });
    }

    int32_t read(int32_t fd, uint8_t* buf, uint32_t len) override {
        return guard([&]() -> int32_t {
            OpenFile* f = file(fd);
            if (f == nullptr) {
                return kErrInvalid;
            }
            if (!(f->mode & kOpenRead)) {
                return kErrAccess;
            }
            const Node& n = state_.nodes[f->node];
            uint32_t count = std::min<uint32_t>(len, n.size - f->offset);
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

    int32_t write(int32_t fd, const uint8_t* buf, uint32_t len) override {
        return guard([&]() -> int32_t {
            OpenFile* f = file(fd);
            if (f == nullptr) {
                return kErrInvalid;
            }
            if (!(f->mode & kOpenWrite)) {
                return kErrAccess;
            }
            if (len == 0) {
                return 0;
            }
            if (buf == nullptr || len > 0x7fffffff) {
                return kErrInvalid;
            }
            if (uint64_t(f->offset) + len > 0xffffffffull) {
                return kErrNoSpace;
            }
            int32_t rc = writeData(f->node, f->offset, buf, len);
            if (rc == kOk) {
                rc = commit();
            } else {
                rollback();
            }
            if (rc != kOk) {
                return rc;
            }
            f->offset += len;
            return int32_t(len);
        });
    }

    int32_t seek(int32_t fd, int32_t offset, int32_t origin) override {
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

    int32_t fileStats(int32_t fd, uint32_t& length, uint32_t& offset) override {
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

    int32_t close(int32_t fd) override {
        OpenFile* f = file(fd);
        if (f == nullptr) {
            return kErrInvalid;
        }
        f->used = false;
        return kOk;
    }

    int32_t sync() override {
        if (lost_) {
            return kErrIo;
        }
        return flash_->sync() ? kOk : kErrIo;
    }

    std::vector<std::string> check() override {
        std::vector<std::string> findings;
        if (lost_) {
            return {"power was lost: the file system has to be mounted again"};
        }
        try {
            findings = validateState(state_, *flash_, meta_);
            checkData(findings);
            // The metadata on flash must give back exactly the mounted state.
            State onFlash;
            MetaPosition pos;
            std::string error;
            if (!loadState(*flash_, meta_, onFlash, pos, error)) {
                findings.push_back("metadata on flash: " + error);
            } else if (onFlash.nodes != state_.nodes || onFlash.fat != state_.fat) {
                findings.push_back("metadata on flash differs from the mounted state");
            }
            Stats s = currentStats();
            uint32_t used = 0, nodes = 0;
            for (uint32_t i : subtree(0)) {
                nodes++;
                used += uint32_t(chain(state_.nodes[i]).size());
            }
            if (used != s.occupiedBlocks || nodes != s.occupiedInodes ||
                s.freeBlocks + s.occupiedBlocks + s.badBlocks + s.reservedBlocks != g_.blockCount) {
                findings.push_back("statistics do not match the tree");
            }
        } catch (const PowerLoss&) {
            lost_ = true;
            findings.push_back("power lost during the check");
        }
        return findings;
    }

    bool powerLost() const override { return lost_; }
    Flash& flash() override { return *flash_; }

    Counters counters() const override {
        FlashCounters f = flash_->counters();
        return {f.pagesRead, f.pagesProgrammed, f.blocksErased, commits_};
    }

  private:
    // Runs a request; a power cut marks the volume lost and answers kErrIo.
    int32_t guard(const std::function<int32_t()>& request) {
        if (lost_) {
            return kErrIo;
        }
        try {
            int32_t rc = request();
            if (rc < 0) {
                rollback();
            }
            return rc;
        } catch (const HostWriteError&) {
            // The PC refused a write: the refused operation had no effect on the flash,
            // so the request rolls back as at a power cut, but the device stays up.
            rollback();
            return kErrIo;
        } catch (const PowerLoss&) {
            lost_ = true;
            return kErrIo;
        }
    }

    void prepare() {
        committedFat_ = state_.fat;
        nodeTouched_.assign(state_.nodes.size(), false);
        fatTouched_.assign(state_.fat.size(), false);
        programmedTo_.assign(g_.blockCount, -1);
        open_.assign(kMaxOpen, OpenFile{});
    }

    void emptyState(State& s) const {
        std::fill(s.nodes.begin(), s.nodes.end(), Node{});
        Node& root = s.nodes[0];
        root.type = kNodeDir;
        root.ownerAccess = root.groupAccess = root.otherAccess = 3;
        std::fill(s.fat.begin(), s.fat.end(), kFatFree);
        for (uint32_t b : meta_) {
            s.fat[b] = kFatUnusable;
        }
        for (uint32_t b = 0; b < g_.blockCount; b++) {
            if (flash_->isBad(b)) {
                s.fat[b] = kFatUnusable;
            }
        }
    }

    // ---- transactions ----

    void setNode(uint32_t i, const Node& n) {
        if (!nodeTouched_[i]) {
            nodeTouched_[i] = true;
            nodeUndo_.push_back({i, state_.nodes[i]});
        }
        state_.nodes[i] = n;
    }

    void setFat(uint32_t b, uint32_t v) {
        fatEpoch_++;
        if (!fatTouched_[b]) {
            fatTouched_[b] = true;
            fatUndo_.push_back(b);
        }
        state_.fat[b] = v;
    }

    void rollback() {
        for (auto it = nodeUndo_.rbegin(); it != nodeUndo_.rend(); ++it) {
            state_.nodes[it->first] = it->second;
        }
        for (uint32_t b : fatUndo_) {
            state_.fat[b] = committedFat_[b];
        }
        fatEpoch_++;
        forget();
    }

    void forget() {
        for (auto& [i, n] : nodeUndo_) {
            nodeTouched_[i] = false;
        }
        for (uint32_t b : fatUndo_) {
            fatTouched_[b] = false;
        }
        nodeUndo_.clear();
        fatUndo_.clear();
    }

    // Writes the transaction's changes to flash; the tables keep them only on success.
    int32_t commit() {
        std::vector<uint32_t> nodes, fats;
        for (auto& [i, old] : nodeUndo_) {
            if (!(state_.nodes[i] == old)) {
                nodes.push_back(i);
            }
        }
        for (uint32_t b : fatUndo_) {
            if (state_.fat[b] != committedFat_[b]) {
                fats.push_back(b);
            }
        }
        if (nodes.empty() && fats.empty()) {
            forget();
            return kOk;
        }
        std::sort(nodes.begin(), nodes.end());
        std::sort(fats.begin(), fats.end());
        uint64_t bytes = 4 + nodes.size() * (2 + kNodeBytes) + fats.size() * 8;
        int32_t rc = kErrIo;
        if (!needCheckpoint_ && bytes <= g_.pageSize - kMetaHeaderBytes &&
            metaPage_ < g_.pagesPerBlock) {
            std::vector<uint8_t> payload(bytes);
            store16(&payload[0], uint16_t(nodes.size()));
            store16(&payload[2], uint16_t(fats.size()));
            uint8_t* p = &payload[4];
            for (uint32_t i : nodes) {
                store16(p, uint16_t(i));
                encodeNode(state_.nodes[i], p + 2);
                p += 2 + kNodeBytes;
            }
            for (uint32_t b : fats) {
                store32(p, b);
                store32(p + 4, state_.fat[b]);
                p += 8;
            }
            auto page =
                buildMetaPage(g_.pageSize, kMetaDelta, 0, 1, seq_, payload.data(), uint32_t(bytes));
            uint32_t at = meta_[ring_] * g_.pagesPerBlock + metaPage_;
            if (flash_->program(at, page.data(), nullptr) == FlashResult::kOk) {
                metaPage_++;
                seq_++;
                rc = kOk;
            } else {
                needCheckpoint_ = true;
            }
        }
        if (rc != kOk) {
            rc = writeCheckpoint();
        }
        if (rc != kOk) {
            rollback();
            return rc;
        }
        for (uint32_t b : fats) {
            committedFat_[b] = state_.fat[b];
        }
        forget();
        commits_++;
        return kOk;
    }

    // The whole state into the next metadata block of the ring.
    int32_t writeCheckpoint() {
        std::vector<uint8_t> payload = encodeCheckpoint(state_);
        uint32_t per = g_.pageSize - kMetaHeaderBytes;
        uint32_t parts = uint32_t((payload.size() + per - 1) / per);
        for (uint32_t attempt = 1; attempt < meta_.size(); attempt++) {
            uint32_t ring = (ring_ + attempt) % uint32_t(meta_.size());
            uint32_t block = meta_[ring];
            if (flash_->erase(block) != FlashResult::kOk) {
                continue;
            }
            bool ok = true;
            for (uint32_t part = 0; part < parts && ok; part++) {
                uint32_t len = std::min<uint32_t>(per, uint32_t(payload.size()) - part * per);
                auto page = buildMetaPage(g_.pageSize, kMetaCheckpoint, uint8_t(part),
                                          uint8_t(parts), seq_ + part, &payload[part * per], len);
                ok = flash_->program(block * g_.pagesPerBlock + part, page.data(), nullptr) ==
                     FlashResult::kOk;
            }
            if (ok) {
                ring_ = ring;
                metaPage_ = parts;
                seq_ += parts;
                needCheckpoint_ = false;
                return kOk;
            }
            seq_ += parts;
        }
        return kErrIo;
    }

    // ---- tree ----

    int32_t lookup(std::string_view text, uint32_t& index) const {
        Path path;
        if (parsePath(text, path) != kOk) {
            return kErrInvalid;
        }
        uint32_t at = 0;
        for (const std::string& part : path.parts) {
            if (state_.nodes[at].type != kNodeDir) {
                return kErrNotDir;
            }
            std::optional<uint32_t> next = child(at, part);
            if (!next) {
                return kErrNotFound;
            }
            at = *next;
        }
        index = at;
        return kOk;
    }

    // The directory that holds the path's last component.
    int32_t lookupParent(const Path& path, uint32_t& dir) const {
        uint32_t at = 0;
        for (size_t k = 0; k + 1 < path.parts.size(); k++) {
            std::optional<uint32_t> next = child(at, path.parts[k]);
            if (!next) {
                return kErrNotFound;
            }
            at = *next;
            if (state_.nodes[at].type != kNodeDir) {
                return kErrNotDir;
            }
        }
        dir = at;
        return kOk;
    }

    std::optional<uint32_t> child(uint32_t dir, std::string_view name) const {
        for (uint32_t i = 1; i < state_.nodes.size(); i++) {
            const Node& n = state_.nodes[i];
            if (n.type != kNodeFree && n.parent == dir &&
                std::string_view(n.name, strnlen(n.name, kNameMax)) == name) {
                return i;
            }
        }
        return std::nullopt;
    }

    // The node and everything below it, parents before children.
    std::vector<uint32_t> subtree(uint32_t top) const {
        std::vector<uint32_t> out{top};
        for (size_t k = 0; k < out.size(); k++) {
            if (state_.nodes[out[k]].type != kNodeDir) {
                continue;
            }
            for (uint32_t i = 1; i < state_.nodes.size(); i++) {
                if (state_.nodes[i].type != kNodeFree && state_.nodes[i].parent == out[k] &&
                    i != out[k]) {
                    out.push_back(i);
                }
            }
        }
        return out;
    }

    bool allowed(const Identity& who, const Node& n, uint8_t need) const {
        if (who.uid == 0) {
            return true;
        }
        uint8_t access = who.uid == n.uid   ? n.ownerAccess
                         : who.gid == n.gid ? n.groupAccess
                                            : n.otherAccess;
        return (access & need) == need;
    }

    int32_t createNode(const Identity& who, std::string_view text, const Attr& attr,
                       NodeType type) {
        Path path;
        if (parsePath(text, path) != kOk) {
            return kErrInvalid;
        }
        if (path.parts.empty()) {
            return kErrExists;
        }
        if (attr.ownerAccess > 3 || attr.groupAccess > 3 || attr.otherAccess > 3) {
            return kErrInvalid;
        }
        uint32_t dir;
        int32_t rc = lookupParent(path, dir);
        if (rc != kOk) {
            return rc;
        }
        if (child(dir, path.parts.back())) {
            return kErrExists;
        }
        if (!allowed(who, state_.nodes[dir], kOpenWrite)) {
            return kErrAccess;
        }
        uint32_t slot = 1;
        while (slot < state_.nodes.size() && state_.nodes[slot].type != kNodeFree) {
            slot++;
        }
        if (slot == state_.nodes.size()) {
            return kErrNoSpace;
        }
        Node n;
        n.type = type;
        n.attributes = attr.attributes;
        n.ownerAccess = attr.ownerAccess;
        n.groupAccess = attr.groupAccess;
        n.otherAccess = attr.otherAccess;
        n.parent = uint16_t(dir);
        std::memcpy(n.name, path.parts.back().data(), path.parts.back().size());
        n.uid = who.uid;
        n.gid = who.gid;
        setNode(slot, n);
        return commit();
    }

    void removeNode(uint32_t i) {
        freeChain(i);
        setNode(i, Node{});
    }

    bool isOpen(uint32_t node) const {
        return std::any_of(open_.begin(), open_.end(),
                           [&](const OpenFile& f) { return f.used && f.node == node; });
    }
    bool anyOpen() const {
        return std::any_of(open_.begin(), open_.end(), [](const OpenFile& f) { return f.used; });
    }

    OpenFile* file(int32_t fd) {
        if (fd < 0 || uint32_t(fd) >= open_.size() || !open_[size_t(fd)].used) {
            return nullptr;
        }
        return &open_[size_t(fd)];
    }

    // ---- data ----

    // The blocks of a file, first to last. A copy loop asks for the chains of two files in
    // turn while the table changes under one of them, so two chains are kept; one that the
    // table may have changed under since it was last seen is checked link by link (loads
    // that do not wait on each other) before it is reused.
    const std::vector<uint32_t>& chain(const Node& n) const {
        const std::vector<uint32_t>& fat = state_.fat;
        for (ChainCache& c : chains_) {
            if (c.head != n.head || c.blocks.empty() || fat.size() != c.tableSize) {
                continue;
            }
            const std::vector<uint32_t>& b = c.blocks;
            bool intact = c.epoch == fatEpoch_;
            if (!intact) {
                intact = true;
                for (size_t i = 0; i + 1 < b.size(); i++) {
                    intact &= fat[b[i]] == b[i + 1];
                }
                uint32_t next = fat[b.back()];
                intact &= next == kFatEnd || next >= fat.size() || b.size() >= fat.size();
            }
            if (intact) {
                c.epoch = fatEpoch_;
                lastChain_ = size_t(&c - chains_);
                return b;
            }
        }
        ChainCache& c = chains_[lastChain_ ^ 1];
        lastChain_ ^= 1;
        c.head = n.head;
        c.tableSize = fat.size();
        c.epoch = fatEpoch_;
        c.blocks.clear();
        for (uint32_t b = n.head; b != kFatEnd && b < fat.size() && c.blocks.size() < fat.size();
             b = fat[b]) {
            c.blocks.push_back(b);
        }
        return c.blocks;
    }

    void freeChain(uint32_t node) {
        for (uint32_t b : chain(state_.nodes[node])) {
            setFat(b, kFatFree);
        }
    }

    // A block free in both the committed and the working tables, erased for use.
    int32_t allocate(uint32_t& out) {
        for (uint32_t k = 0; k < g_.blockCount; k++) {
            uint32_t b = (cursor_ + k) % g_.blockCount;
            if (state_.fat[b] != kFatFree || committedFat_[b] != kFatFree) {
                continue;
            }
            if (flash_->erase(b) != FlashResult::kOk) {
                continue;
            }
            programmedTo_[b] = 0;
            cursor_ = b + 1;
            setFat(b, kFatEnd);
            out = b;
            return kOk;
        }
        return kErrNoSpace;
    }

    // Where logical page pg of file block bi lies in its erase block, for a file of
    // blockCount blocks: only the last block's tail may be moved.
    static uint32_t physical(const Node& n, size_t blockCount, uint32_t bi, uint32_t pg) {
        if (n.tailAt != n.tailFrom && bi + 1 == blockCount && pg >= n.tailFrom) {
            return n.tailAt + (pg - n.tailFrom);
        }
        return pg;
    }

    // Programs count whole pages into a file's block from data, from physical page at on,
    // each with its checksum and owner tag (node, file block, logical page) in the spare.
    int32_t programData(uint32_t block, uint32_t at, uint32_t logical, uint32_t count,
                        const uint8_t* data, uint32_t node, uint32_t fileBlock) {
        if (count == 0) {
            return kOk;
        }
        spares_.assign(size_t(count) * g_.spareSize, 0xff);
        for (uint32_t k = 0; k < count; k++) {
            uint8_t* spare = &spares_[size_t(k) * g_.spareSize];
            store32(spare + 4, node);
            store32(spare + 8, fileBlock);
            store16(spare + 12, uint16_t(logical + k));
            store16(spare + 14, kDataTag);
            uint32_t crc = checksum(data + size_t(k) * g_.pageSize, g_.pageSize);
            store32(spare, checksum(spare + 4, kDataSpareBytes - 4, crc));
        }
        programmedTo_[block] = std::max<int32_t>(programmedTo_[block], int32_t(at + count));
        FlashResult r =
            flash_->programRun(block * g_.pagesPerBlock + at, count, data, spares_.data());
        return r == FlashResult::kOk ? kOk : kErrIo;
    }

    // Reads physical page at of a data block, with its checksum and owner tag checked (a
    // read may flip a bit: tried again). A page of another owner is damage too.
    int32_t readDataPage(uint32_t block, uint32_t at, uint32_t logical, uint8_t* out, uint32_t node,
                         uint32_t fileBlock) {
        std::vector<uint8_t>& spare = readSpare_;
        spare.resize(g_.spareSize);
        for (int attempt = 0; attempt < kReadAttempts; attempt++) {
            if (flash_->read(block * g_.pagesPerBlock + at, out, spare.data()) !=
                FlashResult::kOk) {
                return kErrIo;
            }
            uint32_t crc = checksum(out, g_.pageSize);
            if (checksum(spare.data() + 4, kDataSpareBytes - 4, crc) == load32(spare.data())) {
                bool mine = load16(&spare[14]) == kDataTag && load32(&spare[4]) == node &&
                            load32(&spare[8]) == fileBlock && load16(&spare[12]) == logical;
                return mine ? kOk : kErrCorrupt;
            }
        }
        return kErrCorrupt;
    }

    int32_t readData(const Node& n, uint32_t node, uint32_t offset, uint8_t* out, uint32_t len) {
        const uint32_t blockBytes = g_.blockSize();
        const std::vector<uint32_t>& blocks = chain(n);
        std::vector<uint8_t> page(g_.pageSize);
        while (len > 0) {
            uint32_t bi = offset / blockBytes;
            uint32_t pg = offset % blockBytes / g_.pageSize;
            uint32_t within = offset % g_.pageSize;
            uint32_t take = std::min(len, g_.pageSize - within);
            if (bi >= blocks.size()) {
                return kErrCorrupt;
            }
            bool direct = within == 0 && take == g_.pageSize;
            int32_t rc = readDataPage(blocks[bi], physical(n, blocks.size(), bi, pg), pg,
                                      direct ? out : page.data(), node, bi);
            if (rc != kOk) {
                return rc;
            }
            if (!direct) {
                std::memcpy(out, page.data() + within, take);
            }
            out += take;
            offset += take;
            len -= take;
        }
        return kOk;
    }

    // Pages from first on in the block are erased (checked on flash once after a mount).
    bool erasedFrom(uint32_t block, uint32_t first) {
        if (first >= g_.pagesPerBlock) {
            return false;
        }
        if (programmedTo_[block] < 0) {
            for (uint32_t p = first; p < g_.pagesPerBlock; p++) {
                if (!pageErased(*flash_, block * g_.pagesPerBlock + p)) {
                    return false;
                }
            }
            programmedTo_[block] = int32_t(first);
        }
        return programmedTo_[block] <= int32_t(first);
    }

    // Puts fresh in the place of file block bi in the chain.
    void replaceBlock(Node& n, std::vector<uint32_t>& blocks, uint32_t bi, uint32_t fresh) {
        setFat(fresh, state_.fat[blocks[bi]]);
        setFat(blocks[bi], kFatFree);
        if (bi == 0) {
            n.head = fresh;
        } else {
            setFat(blocks[bi - 1], fresh);
        }
        blocks[bi] = fresh;
    }

    // Copies the last block with a moved tail into a fresh block, pages in place.
    int32_t compactLast(uint32_t node, Node& n, std::vector<uint32_t>& blocks) {
        const uint32_t P = g_.pageSize;
        uint32_t bi = uint32_t(blocks.size() - 1);
        uint64_t inLast = uint64_t(n.size) - uint64_t(bi) * g_.blockSize();
        uint32_t valid = uint32_t((inLast + P - 1) / P);
        uint32_t fresh = 0;
        int32_t rc = allocate(fresh);
        std::vector<uint8_t> page(P);
        for (uint32_t pg = 0; rc == kOk && pg < valid; pg++) {
            rc = readDataPage(blocks[bi], physical(n, blocks.size(), bi, pg), pg, page.data(), node,
                              bi);
            if (rc == kOk) {
                rc = programData(fresh, pg, pg, 1, page.data(), node, bi);
            }
        }
        if (rc != kOk) {
            return rc;
        }
        replaceBlock(n, blocks, bi, fresh);
        n.tailFrom = n.tailAt = 0;
        return kOk;
    }

    // Writes len bytes at offset (at most the file's size) into the working tables.
    int32_t writeData(uint32_t node, uint32_t offset, const uint8_t* data, uint32_t len) {
        const uint32_t blockBytes = g_.blockSize();
        const uint32_t P = g_.pageSize;
        const uint32_t ppb = g_.pagesPerBlock;
        Node n = state_.nodes[node];
        std::vector<uint32_t> blocks = chain(n);
        uint64_t end = uint64_t(offset) + len;
        uint64_t newSize = std::max<uint64_t>(n.size, end);
        // Enough free blocks for the growth at least?
        uint64_t grow = (newSize + blockBytes - 1) / blockBytes;
        if (grow > blocks.size()) {
            Stats s = currentStats();
            if (grow - blocks.size() > s.freeBlocks) {
                return kErrNoSpace;
            }
        }
        int32_t rc;
        // A moved tail may only stay in the last block: put it back before the file grows
        // past that block.
        if (n.tailAt != n.tailFrom && end > uint64_t(blocks.size()) * blockBytes) {
            if ((rc = compactLast(node, n, blocks)) != kOk) {
                return rc;
            }
        }
        const Node old = n;  // where the pages lie before this write
        const size_t oldCount = blocks.size();
        std::vector<uint8_t> page(P);
        uint64_t pos = offset;
        while (pos < end) {
            uint32_t bi = uint32_t(pos / blockBytes);
            uint64_t blockStart = uint64_t(bi) * blockBytes;
            uint64_t chunkEnd = std::min<uint64_t>(end, blockStart + blockBytes);
            uint32_t p0 = uint32_t((pos - blockStart) / P);
            uint32_t p1 = uint32_t((chunkEnd - blockStart + P - 1) / P);
            uint32_t whole = uint32_t((chunkEnd - blockStart) / P);  // pages filled to the end
            uint64_t oldBytes =
                n.size > blockStart ? std::min<uint64_t>(n.size - blockStart, blockBytes) : 0;
            uint32_t valid = uint32_t((oldBytes + P - 1) / P);
            // Fills logical page pg of this block: old contents under the new bytes.
            auto compose = [&](uint32_t source, uint32_t pg) -> int32_t {
                uint64_t pageStart = blockStart + uint64_t(pg) * P;
                if (pg < valid) {
                    int32_t rc = readDataPage(source, physical(old, oldCount, bi, pg), pg,
                                              page.data(), node, bi);
                    if (rc != kOk) {
                        return rc;
                    }
                } else {
                    std::memset(page.data(), 0xff, P);
                }
                uint64_t from = std::max<uint64_t>(pageStart, offset);
                uint64_t to = std::min<uint64_t>(pageStart + P, end);
                if (from < to) {
                    std::memcpy(page.data() + (from - pageStart), data + (from - offset),
                                size_t(to - from));
                }
                return kOk;
            };
            // Logical pages first.. of the chunk that lie under new data only go in one
            // run from at on; the page after them, if the chunk ends inside it, is merged.
            auto programTail = [&](uint32_t block, uint32_t first, uint32_t at) -> int32_t {
                if (whole > first) {
                    const uint8_t* src = data + (blockStart + uint64_t(first) * P - offset);
                    int32_t rc = programData(block, at, first, whole - first, src, node, bi);
                    if (rc != kOk) {
                        return rc;
                    }
                }
                uint32_t last = std::max(whole, first);
                if (last < p1) {
                    int32_t rc = compose(block, last);
                    if (rc == kOk) {
                        rc =
                            programData(block, at + (last - first), last, 1, page.data(), node, bi);
                    }
                    return rc;
                }
                return kOk;
            };
            bool inLast = bi + 1 == blocks.size();
            if (inLast && pos == n.size && oldBytes % P != 0 && chunkEnd == end &&
                (n.tailAt == n.tailFrom || n.tailFrom == valid - 1)) {
                // Appending to a partly filled last page: the merged page and what
                // follows go to the erased pages after it, and the tail is moved there.
                uint32_t tail = valid - 1;
                uint32_t at = physical(n, blocks.size(), bi, tail) + 1;
                if (at + (p1 - 1 - tail) < ppb && erasedFrom(blocks[bi], at)) {
                    if ((rc = compose(blocks[bi], tail)) != kOk ||
                        (rc = programData(blocks[bi], at, tail, 1, page.data(), node, bi)) != kOk ||
                        (p1 > tail + 1 &&
                         (rc = programTail(blocks[bi], tail + 1, at + 1)) != kOk)) {
                        return rc;
                    }
                    n.tailFrom = uint8_t(tail);
                    n.tailAt = uint8_t(at);
                    pos = chunkEnd;
                    continue;
                }
            }
            if (bi < blocks.size() && (pos - blockStart) % P == 0 && p0 == valid) {
                // Whole pages appended at the committed end: in place, after the tail.
                uint32_t at = physical(n, blocks.size(), bi, p0);
                if (at + (p1 - 1 - p0) < ppb && erasedFrom(blocks[bi], at)) {
                    if ((rc = programTail(blocks[bi], p0, at)) != kOk) {
                        return rc;
                    }
                    pos = chunkEnd;
                    continue;
                }
            }
            // Copy on write: a fresh block gets the old pages merged with the new, in place.
            uint32_t fresh;
            if ((rc = allocate(fresh)) != kOk) {
                return rc;
            }
            uint32_t source = bi < blocks.size() ? blocks[bi] : kFatEnd;
            uint64_t runFrom = std::max<uint64_t>(offset, blockStart);
            uint32_t runFirst = uint32_t((runFrom - blockStart + P - 1) / P);
            for (uint32_t pg = 0; pg < std::max(valid, p1); pg++) {
                if (pg == runFirst && whole > runFirst) {
                    const uint8_t* src = data + (blockStart + uint64_t(pg) * P - offset);
                    if ((rc = programData(fresh, pg, pg, whole - runFirst, src, node, bi)) != kOk) {
                        return rc;
                    }
                    pg = whole - 1;
                    continue;
                }
                if ((rc = compose(source, pg)) != kOk ||
                    (rc = programData(fresh, pg, pg, 1, page.data(), node, bi)) != kOk) {
                    return rc;
                }
            }
            if (bi < blocks.size()) {
                if (bi + 1 == blocks.size()) {
                    n.tailFrom = n.tailAt = 0;
                }
                replaceBlock(n, blocks, bi, fresh);
            } else {
                if (blocks.empty()) {
                    n.head = fresh;
                } else {
                    setFat(blocks.back(), fresh);
                }
                blocks.push_back(fresh);
            }
            pos = chunkEnd;
        }
        n.size = uint32_t(newSize);
        setNode(node, n);
        return kOk;
    }

    // Every data page of every file reads back with its checksum and its tag.
    void checkData(std::vector<std::string>& findings) {
        std::vector<uint8_t> data(g_.pageSize);
        const uint32_t P = g_.pageSize;
        for (uint32_t i = 0; i < state_.nodes.size(); i++) {
            const Node& n = state_.nodes[i];
            if (n.type != kNodeFile) {
                continue;
            }
            std::vector<uint32_t> blocks = chain(n);
            uint64_t pages = (uint64_t(n.size) + P - 1) / P;
            for (uint64_t k = 0; k < pages; k++) {
                uint32_t bi = uint32_t(k / g_.pagesPerBlock);
                uint32_t pg = uint32_t(k % g_.pagesPerBlock);
                if (bi >= blocks.size()) {
                    break;
                }
                std::string where = "node " + std::to_string(i) + " block " +
                                    std::to_string(blocks[bi]) + " page " + std::to_string(pg);
                if (readDataPage(blocks[bi], physical(n, blocks.size(), bi, pg), pg, data.data(), i,
                                 bi) != kOk) {
                    findings.push_back(where + ": damaged (checksum or owner tag)");
                }
            }
        }
    }

    std::shared_ptr<Flash> flash_;
    std::vector<uint32_t> meta_;
    Geometry g_;
    State state_;
    std::vector<uint32_t> committedFat_;
    std::vector<bool> nodeTouched_, fatTouched_;
    std::vector<std::pair<uint32_t, Node>> nodeUndo_;
    std::vector<uint32_t> fatUndo_;
    std::vector<uint8_t> spares_, readSpare_;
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
    bool needCheckpoint_ = false;
    bool lost_ = false;
    uint32_t cursor_ = 0;
    uint64_t commits_ = 0;
};

}  // namespace

std::unique_ptr<FileSystem> FileSystem::mount(std::shared_ptr<Flash> flash, std::string& error) {
    std::vector<uint32_t> meta = metadataBlocks(*flash);
    if (meta.size() < kMetaBlocks) {
        error = "too few good blocks for the metadata";
        return nullptr;
    }
    flash->keepSpace(meta);
    auto volume = std::make_unique<Volume>(std::move(flash), std::move(meta));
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

std::unique_ptr<FileSystem> FileSystem::formatNew(std::shared_ptr<Flash> flash,
                                                  const FormatOptions& options,
                                                  std::string& error) {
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
    std::unique_ptr<FileSystem> fs = formatNew(flash, options, error);
    if (!fs && !flash->hostError().empty()) {
        error += ": " + flash->hostError();
    }
    return fs;
}

std::unique_ptr<FileSystem> FileSystem::openImage(const std::string& path, std::string& error) {
    std::shared_ptr<Flash> flash = Flash::open(path, error);
    if (!flash) {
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
