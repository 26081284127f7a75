/*
 * Keeps a whole file system as one map from absolute path to node; a directory holds no list of
 * children, so its contents are found by comparing path prefixes. Calls that take a path go
 * through check first, and those that change something then pass spend, which counts the write and
 * lets an armed failure strike. Because spend comes after the validation and before the first
 * change, a refused call is not counted and a failed one leaves the tree as it was. Open handles
 * store a path, a mode and a position, and look their data up by path at each use. Identities are
 * ignored, so no permissions are enforced.
 */
#include "tests/titles/memfs.h"

#include <algorithm>
#include <cstring>

#include "sim/nandfs/flash.h"
#include "sim/titles/signing.h"
#include "sim/titles/title_db.h"

namespace titles::test {
namespace {

// Expects a path that validPath accepts: "/a/b" gives "/a", and "/a" gives "/" rather than an
// empty string.
std::string parentOf(const std::string& p) {
    size_t slash = p.rfind('/');
    return slash == 0 ? "/" : p.substr(0, slash);
}

// The slash test keeps siblings with a common beginning apart: "/ab" is not below "/a", but "/a/b"
// is. A path is not below itself.
bool below(const std::string& p, const std::string& dir) {
    return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}

bool validPath(std::string_view p) {
    if (p.empty() || p[0] != '/' || p.size() > 63) {
        return false;
    }
    if (p.size() == 1) {
        return true;
    }
    size_t start = 1;
    // The bound includes p.size() so that a trailing slash is caught: for "/a/" the second round
    // starts at 3, finds an empty name and rejects the path.
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string_view::npos) {
            end = p.size();
        }
        size_t len = end - start;
        if (len == 0 || len > 12) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

// With cutIn_ at 2, two calls pass and bring it to 0, and the third fails. That failure disarms
// the countdown and, unless once_ is set, leaves dead_ set so that later calls fail too. Failed
// calls do not add to writes_.
bool MemFs::spend() {
    if (dead_) {
        return false;
    }
    if (armed_) {
        if (cutIn_ == 0) {
            armed_ = false;
            dead_ = !once_;
            once_ = false;
            return false;
        }
        cutIn_--;
    }
    writes_++;
    return true;
}

// Errors are ranked: no power, malformed path, missing parent, parent that is a file, then missing
// target. With mustExist false a missing target still returns 0 and sets *node to null, which is
// how create and rename learn that a name is free. The pointer leads into tree_ and is valid only
// until that entry is erased.
int32_t MemFs::check(std::string_view path, bool mustExist, Node** node) {
    if (dead_) {
        return nandfs::kErrIo;
    }
    if (!validPath(path)) {
        return nandfs::kErrInvalid;
    }
    std::string p(path);
    if (p != "/") {
        auto parent = tree_.find(parentOf(p));
        if (parent == tree_.end()) {
            return nandfs::kErrNotFound;
        }
        if (!parent->second.dir) {
            return nandfs::kErrNotDir;
        }
    }
    auto it = tree_.find(p);
    if (node != nullptr) {
        *node = it == tree_.end() ? nullptr : &it->second;
    }
    if (mustExist && it == tree_.end()) {
        return nandfs::kErrNotFound;
    }
    return 0;
}

MemFs::MemFs() {
    (void)format();
    (void)provisionRoot(*this, *devRootKey());
    // Formatting and provisioning went through spend like other writes, so the count is reset
    // here.
    writes_ = 0;
}

int32_t MemFs::format() {
    if (!spend()) {
        return nandfs::kErrIo;
    }
    tree_.clear();
    files_.clear();
    Node root;
    root.dir = true;
    tree_["/"] = root;
    return 0;
}

int32_t MemFs::getStats(nandfs::Stats& stats) {
    stats = {};
    stats.occupiedInodes = uint32_t(tree_.size());
    stats.freeInodes = 1u << 20;  // no limit of its own: always room for another node
    return dead_ ? nandfs::kErrIo : 0;
}

int32_t MemFs::create(std::string_view path, bool dir, const nandfs::Attr& attr) {
    Node* n;
    int32_t rc = check(path, false, &n);
    if (rc != 0) {
        return rc;
    }
    if (n != nullptr) {
        return nandfs::kErrExists;
    }
    if (!spend()) {
        return nandfs::kErrIo;
    }
    Node node;
    node.dir = dir;
    node.attr = attr;
    // The counter only grows, and format does not reset it, so a later node sorts after the
    // earlier ones in readDir.
    node.order = order_++;
    tree_[std::string(path)] = node;
    return 0;
}

int32_t MemFs::createDir(const nandfs::Identity&, std::string_view path, const nandfs::Attr& a) {
    return create(path, true, a);
}

int32_t MemFs::createFile(const nandfs::Identity&, std::string_view path, const nandfs::Attr& a) {
    return create(path, false, a);
}

int32_t MemFs::readDir(const nandfs::Identity&, std::string_view path,
                       std::vector<std::string>& names) {
    Node* n;
    int32_t rc = check(path, true, &n);
    if (rc != 0) {
        return rc;
    }
    if (!n->dir) {
        return nandfs::kErrNotDir;
    }
    std::string dir(path);
    std::string prefix = dir == "/" ? "/" : dir + "/";
    std::vector<std::pair<uint64_t, std::string>> found;
    for (const auto& [p, node] : tree_) {
        // Keeps direct children only: for "/a" the prefix is "/a/", so "/a/b" matches while
        // "/a/b/c" has a further slash and is skipped. The size test keeps "/" out of its own
        // listing.
        if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 &&
            p.find('/', prefix.size()) == std::string::npos) {
            found.emplace_back(node.order, p.substr(prefix.size()));
        }
    }
    // The map iterates by path, so the pairs are sorted by their first member to restore creation
    // order.
    std::sort(found.begin(), found.end());
    names.clear();
    for (auto& f : found) {
        names.push_back(f.second);
    }
    return 0;
}

int32_t MemFs::getAttr(const nandfs::Identity&, std::string_view path, nandfs::Attr& attr) {
    Node* n;
    int32_t rc = check(path, true, &n);
    if (rc == 0) {
        attr = n->attr;
    }
    return rc;
}

int32_t MemFs::setAttr(const nandfs::Identity&, std::string_view path, const nandfs::Attr& a) {
    Node* n;
    int32_t rc = check(path, true, &n);
    if (rc != 0) {
        return rc;
    }
    if (!spend()) {
        return nandfs::kErrIo;
    }
    n->attr = a;
    return 0;
}

int32_t MemFs::remove(const nandfs::Identity&, std::string_view path) {
    Node* n;
    int32_t rc = check(path, true, &n);
    if (rc != 0) {
        return rc;
    }
    std::string p(path);
    if (p == "/") {
        return nandfs::kErrInvalid;
    }
    // An open handle on the path or anywhere beneath it blocks the removal, before a write is
    // spent.
    for (const auto& [fd, f] : files_) {
        if (f.path == p || below(f.path, p)) {
            return nandfs::kErrBusy;
        }
    }
    if (!spend()) {
        return nandfs::kErrIo;
    }
    for (auto it = tree_.begin(); it != tree_.end();) {
        it = it->first == p || below(it->first, p) ? tree_.erase(it) : std::next(it);
    }
    return 0;
}

int32_t MemFs::rename(const nandfs::Identity&, std::string_view from, std::string_view to) {
    Node* src;
    Node* dst;
    int32_t rc = check(from, true, &src);
    if (rc == 0) {
        rc = check(to, false, &dst);
    }
    if (rc != 0) {
        return rc;
    }
    std::string f(from), t(to);
    // A directory cannot move into its own subtree, such as "/a" to "/a/b".
    if (f == "/" || below(t, f)) {
        return nandfs::kErrInvalid;
    }
    // Must come before the test for an existing target, where a directory renamed to itself would
    // be refused. No write is counted.
    if (f == t) {
        return 0;
    }
    if (dst != nullptr && (dst->dir || src->dir)) {
        return nandfs::kErrExists;  // only a file replaces a file
    }
    if (!spend()) {
        return nandfs::kErrIo;
    }
    Tree moved;
    for (auto it = tree_.begin(); it != tree_.end();) {
        if (it->first == f || below(it->first, f)) {
            // Swaps the leading path and keeps the rest: moving "/a" to "/b" turns "/a/x" into
            // "/b/x". The node is copied whole, so its creation order survives. From the erase on,
            // src no longer points to a live node.
            moved[t + it->first.substr(f.size())] = it->second;
            it = tree_.erase(it);
        } else {
            ++it;
        }
    }
    tree_.erase(t);
    for (auto& [p, node] : moved) {
        tree_[p] = node;
    }
    for (auto& [fd, o] : files_) {
        if (o.path == f) {
            o.path = t;
        }
    }
    return 0;
}

int32_t MemFs::openFile(const nandfs::Identity&, std::string_view path, uint32_t mode) {
    Node* n;
    int32_t rc = check(path, true, &n);
    if (rc != 0) {
        return rc;
    }
    if (mode < 1 || mode > 3) {
        return nandfs::kErrInvalid;
    }
    if (n->dir) {
        return nandfs::kErrIsDir;
    }
    // Opening for writing empties the file, also when reading is asked for as well, so the open
    // itself counts as a write.
    if (mode & nandfs::kOpenWrite) {
        if (!spend()) {
            return nandfs::kErrIo;
        }
        n->data.clear();
    }
    // Handles start at 0 and are not reused after close, so callers must test for a negative
    // result, not for zero.
    int32_t fd = nextFd_++;
    files_[fd] = {std::string(path), mode, 0};
    return fd;
}

int32_t MemFs::read(int32_t fd, uint8_t* buf, uint32_t len) {
    auto it = files_.find(fd);
    if (dead_) {
        return nandfs::kErrIo;
    }
    if (it == files_.end() || !(it->second.mode & nandfs::kOpenRead)) {
        return nandfs::kErrInvalid;
    }
    const auto& data = tree_[it->second.path].data;
    uint32_t pos = it->second.pos;
    // Reads stop at the end: with 10 bytes, position 8 and len 5, n is 2. The position can lie
    // past the end when another open has emptied the file, and then n is 0.
    uint32_t n = pos >= data.size() ? 0 : std::min<uint32_t>(len, uint32_t(data.size() - pos));
    std::memcpy(buf, data.data() + pos, n);
    it->second.pos += n;
    return int32_t(n);
}

int32_t MemFs::write(int32_t fd, const uint8_t* buf, uint32_t len) {
    auto it = files_.find(fd);
    if (dead_) {
        return nandfs::kErrIo;
    }
    if (it == files_.end() || !(it->second.mode & nandfs::kOpenWrite)) {
        return nandfs::kErrInvalid;
    }
    if (!spend()) {
        return nandfs::kErrIo;
    }
    auto& data = tree_[it->second.path].data;
    uint32_t pos = it->second.pos;
    // Grows the file only when the write passes its end: 10 bytes, position 8 and len 5 give 13.
    // Writing inside the file keeps its size.
    if (data.size() < pos + len) {
        data.resize(pos + len);
    }
    std::memcpy(data.data() + pos, buf, len);
    it->second.pos += len;
    return int32_t(len);
}

int32_t MemFs::seek(int32_t fd, int32_t offset, int32_t origin) {
    auto it = files_.find(fd);
    if (dead_) {
        return nandfs::kErrIo;
    }
    if (it == files_.end()) {
        return nandfs::kErrInvalid;
    }
    int64_t base = origin == 0   ? 0
                   : origin == 1 ? it->second.pos
                                 : int64_t(tree_[it->second.path].data.size());
    // Computed in 64 bits so that a negative or too large result is seen before it is narrowed.
    // The end itself is a valid position: with 10 bytes, origin 2 and offset -4 give 6, while
    // offset 1 is refused.
    int64_t pos = base + offset;
    if (origin < 0 || origin > 2 || pos < 0 || pos > int64_t(tree_[it->second.path].data.size())) {
        return nandfs::kErrInvalid;
    }
    it->second.pos = uint32_t(pos);
    return int32_t(pos);
}

int32_t MemFs::fileStats(int32_t fd, uint32_t& length, uint32_t& offset) {
    auto it = files_.find(fd);
    if (dead_) {
        return nandfs::kErrIo;
    }
    if (it == files_.end()) {
        return nandfs::kErrInvalid;
    }
    length = uint32_t(tree_[it->second.path].data.size());
    offset = it->second.pos;
    return 0;
}

int32_t MemFs::getUsage(const nandfs::Identity&, std::string_view path, uint32_t& blocks,
                        uint32_t& nodes) {
    Node* n;
    int32_t rc = check(path, true, &n);
    if (rc != 0) {
        return rc;
    }
    std::string p(path);
    blocks = 0;
    nodes = 0;
    for (const auto& [q, node] : tree_) {
        if (q == p || below(q, p)) {
            nodes++;
            // Rounds up to units of 16384 bytes: 1 byte takes one, 16385 take two, and an empty
            // file or a directory takes none.
            blocks += uint32_t((node.data.size() + 16383) / 16384);
        }
    }
    return 0;
}

nandfs::Flash& MemFs::flash() {
    // Made at the first call and then kept, so later calls return the same object.
    if (!flash_) {
        flash_ = nandfs::Flash::createInMemory(nandfs::Geometry{512, 16, 16, 4}, {});
    }
    return *flash_;
}

int32_t MemFs::close(int32_t fd) {
    // The handle is released even while the power is off, though the call then reports kErrIo. An
    // unknown handle gives kErrInvalid in either state.
    if (files_.erase(fd) == 0) {
        return nandfs::kErrInvalid;
    }
    return dead_ ? nandfs::kErrIo : 0;
}

}  // namespace titles::test
