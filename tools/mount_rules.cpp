/*
 * Converts between the two sides of the mount without keeping any state: paths are checked and cut
 * up as text, access bits become mode bits and back, and result codes become errnos. The path
 * helpers work on whole components and expect absolute paths with no slash at the end, the root
 * apart. Reading and writing survive a trip through modeBits and accessOf, while the execute bit
 * is made up on the way out and dropped on the way in.
 */
#include "tools/mount_rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "sim/nandfs/metadata.h"

namespace tools::mountrules {

int toErrno(int32_t code) {
    switch (code) {
        case nandfs::kOk:
            return 0;
        case nandfs::kErrAccess:
            return -EACCES;
        case nandfs::kErrExists:
            return -EEXIST;
        case nandfs::kErrNotFound:
            return -ENOENT;
        case nandfs::kErrTooManyOpen:
            return -EMFILE;
        case nandfs::kErrNoSpace:
            return -ENOSPC;
        case nandfs::kErrNotDir:
            return -ENOTDIR;
        case nandfs::kErrIsDir:
            return -EISDIR;
        case nandfs::kErrBusy:
            return -EBUSY;
        case nandfs::kErrNotEmpty:
            return -ENOTEMPTY;
        case nandfs::kErrInvalid:
            return -EINVAL;
        default:
            return -EIO;  // damaged data, a failed flash
    }
}

int checkPath(const std::string& path) {
    if (path.size() > nandfs::kPathMax) {
        return -ENAMETOOLONG;
    }
    // at is where the next name starts. In "/a/bc" the names begin at 1 and 3, then at becomes 6,
    // past the size of 5, and the loop ends.
    for (size_t at = 1; path != "/" && at <= path.size();) {
        size_t slash = std::min(path.find('/', at), path.size());
        std::string name = path.substr(at, slash - at);
        if (name.size() > nandfs::kNameMax) {
            return -ENAMETOOLONG;
        }
        if (!nandfs::validName(name)) {
            return -EINVAL;
        }
        at = slash + 1;
    }
    return 0;
}

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The character after base must be a slash, or "/ab" would count as below "/a". The root is
// answered first because it already ends in that slash.
bool atOrBelow(const std::string& path, const std::string& base) {
    if (base == "/") {
        return true;
    }
    return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                            path[base.size()] == '/');
}

// Cuts by length without comparing: "/a/b" from "/a" to "/c" gives "/c/b".
std::string rebased(const std::string& path, const std::string& base, const std::string& to) {
    return to + path.substr(base.size());
}

// Read is 1 here but 4 in a mode, so the bits are mapped one by one. Access 3 at shift 6 gives
// 0700 for a folder and 0600 for a file.
mode_t modeBits(uint8_t access, bool dir, int shift) {
    mode_t m = 0;
    if (access & 1) {
        m |= mode_t(4 | (dir ? 1 : 0));
    }
    if (access & 2) {
        m |= 2;
    }
    return m << shift;
}

mode_t modeOf(const nandfs::Attr& a, bool dir) {
    return (dir ? S_IFDIR : S_IFREG) | modeBits(a.ownerAccess, dir, 6) |
           modeBits(a.groupAccess, dir, 3) | modeBits(a.otherAccess, dir, 0);
}

namespace {

uint8_t accessOf(mode_t mode, int shift) {
    mode_t m = (mode >> shift) & 7;
    return uint8_t(((m & 4) ? 1 : 0) | ((m & 2) ? 2 : 0));
}

}  // namespace

nandfs::Attr withMode(nandfs::Attr a, mode_t mode) {
    a.ownerAccess = accessOf(mode, 6);
    a.groupAccess = accessOf(mode, 3);
    a.otherAccess = accessOf(mode, 0);
    return a;
}

bool allowed(const nandfs::Identity& who, const nandfs::Attr& a, uint8_t need) {
    if (who.uid == 0) {
        return true;
    }
    // The first class that fits decides alone: an owner with access 0 is refused even where others
    // may read.
    uint8_t access = who.uid == a.ownerId   ? a.ownerAccess
                     : who.gid == a.groupId ? a.groupAccess
                                            : a.otherAccess;
    return (access & need) == need;
}

}  // namespace tools::mountrules
