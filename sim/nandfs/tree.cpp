// Paths, directories and nodes: lookup, listing order, creation and removal.
#include "sim/nandfs/volume.h"

#include <algorithm>
#include <cstring>

#include "sim/nandfs/bytes.h"

namespace nandfs::detail {

// On failure path may hold old parts or the first few new ones, so callers use it only after kOk.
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
        // In "/a/b" the first part runs from 1 to the slash at 2, the second from 3 to the end. A
        // closing slash leaves an empty part for validName to judge.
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

// Checks no access rights. index is set only on success, and "/" gives 0. A file in the middle of
// a path answers kErrNotDir, while the last part may be a file.
int32_t Volume::lookup(std::string_view text, uint32_t& index) const {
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
int32_t Volume::lookupParent(const Path& path, uint32_t& dir) const {
    uint32_t at = 0;
    // Written as k + 1 so that an empty path does not wrap below zero. The root path gives dir 0,
    // so callers that need a last part must test for it first.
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

// Scans the whole node table from 1, since the root has parent 0 and would otherwise be its own
// entry. The lowest match wins, which relies on names being unique within a folder. A name that
// fills its field has no end byte, hence strnlen.
std::optional<uint32_t> Volume::child(uint32_t dir, std::string_view name) const {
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
std::vector<uint32_t> Volume::subtree(uint32_t top) const {
    // The list is also the queue: folders are expanded in the order they were added. It is walked
    // by index because push_back may move the elements. A cycle of several folders would never
    // end, so the tree must be sound.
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

bool Volume::allowed(const Identity& who, const Node& n, uint8_t need) const {
    if (who.uid == 0) {
        return true;
    }
    // Just one class counts: an owner with ownerAccess 0 is refused even where otherAccess would
    // allow it. All needed bits must be set, so access 1 does not satisfy need 3.
    uint8_t access = who.uid == n.uid   ? n.ownerAccess
                     : who.gid == n.gid ? n.groupAccess
                                        : n.otherAccess;
    return (access & need) == need;
}

int32_t Volume::createNode(const Identity& who, std::string_view text, const Attr& attr,
                           NodeType type) {
    Path path;
    if (parsePath(text, path) != kOk) {
        return kErrInvalid;
    }
    // Also guards the calls to back() below, which need at least one part.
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
    // Tested before the access rights, so a taken name answers kErrExists even to a caller who may
    // not write in the folder.
    if (child(dir, path.parts.back())) {
        return kErrExists;
    }
    if (!allowed(who, state_.nodes[dir], kOpenWrite)) {
        return kErrAccess;
    }
    // Takes the lowest free slot; slot 0 is the root's. A full node table answers kErrNoSpace
    // whatever room the blocks have.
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
    // If the commit fails it rolls the tables back, and the slot is free again.
    return commit();
}

// The chain goes first, while the node still says where it starts. Nothing is committed here; the
// caller does that.
void Volume::removeNode(uint32_t i) {
    freeChain(i);
    setNode(i, Node{});
}

bool Volume::isOpen(uint32_t node) const {
    return std::any_of(open_.begin(), open_.end(),
                       [&](const OpenFile& f) { return f.used && f.node == node; });
}

bool Volume::anyOpen() const {
    return std::any_of(open_.begin(), open_.end(), [](const OpenFile& f) { return f.used; });
}

// The pointer leads into open_, whose entries prepare resets, so it should not be kept beyond the
// request.
OpenFile* Volume::file(int32_t fd) {
    if (fd < 0 || uint32_t(fd) >= open_.size() || !open_[size_t(fd)].used) {
        return nullptr;
    }
    return &open_[size_t(fd)];
}

}  // namespace nandfs::detail
