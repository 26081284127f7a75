// Serves a flash image as a folder on the PC through FUSE. serveMount locks and opens the image,
// in this process or a forked one, and runs the FUSE loop; the op functions pass each request to
// the MountedVolume held as FUSE's private data. Opening a file reads it whole into memory, reads
// and writes work on that copy, and flush puts a changed copy back whole. Lookups mostly run as
// kToolIdentity so that they work whatever the user's rights are, while changes to names and
// attributes run as who_ and so are subject to that user's rights.
#define FUSE_USE_VERSION 31
#include "tools/nand_mount.h"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

#include "sim/nandfs/metadata.h"
#include "tools/cli.h"
#include "tools/nand_tool.h"

namespace tools {

namespace {

// FUSE wants results as 0 or a negated errno. Callers that hold a descriptor or a byte count pass
// it here only when it is negative, since a positive value would fall to the default and become
// -EIO.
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

// The names of a path the kernel hands over: too long a name or path is ENAMETOOLONG,
// a name the device cannot hold EINVAL.
int checkPath(const std::string& path) {
    if (path.size() > nandfs::kPathMax) {
        return -ENAMETOOLONG;
    }
    // The scan starts at 1 to step over the leading slash, and "/" is left out because it would
    // yield an empty name. For "/a/b", at goes 1, 3, 5: "a" ends at the slash at 2, "b" at the
    // path's size 4, and 5 ends the loop.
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

// Access of one class (0 none, 1 read, 2 write, 3 both) as mode bits; a folder that can
// be read can be searched.
mode_t modeBits(uint8_t access, bool dir, int shift) {
    // Read and write swap places between the two forms: access 1 becomes 4, access 2 stays 2. A
    // folder with access 3 at shift 6 gives 7 << 6, or 0700; a file gives 0600.
    mode_t m = 0;
    if (access & 1) {
        m |= mode_t(4 | (dir ? 1 : 0));
    }
    if (access & 2) {
        m |= 2;
    }
    return m << shift;
}

// The reverse of modeBits, with the execute bit dropped: the device has no place for it. For 0750
// at shift 3 the digit is 5, which gives access 1.
uint8_t accessOf(mode_t mode, int shift) {
    mode_t m = (mode >> shift) & 7;
    return uint8_t(((m & 4) ? 1 : 0) | ((m & 2) ? 2 : 0));
}

// Only the three access fields are replaced, so owner, group and whatever else the given
// attributes hold pass through. Mode 0640 gives owner 3, group 1, other 0.
nandfs::Attr attrFromMode(nandfs::Attr a, mode_t mode) {
    a.ownerAccess = accessOf(mode, 6);
    a.groupAccess = accessOf(mode, 3);
    a.otherAccess = accessOf(mode, 0);
    return a;
}

}  // namespace

// One open file. Its contents live here from open to release, so two handles on the same path have
// separate copies.
struct MountedVolume::Handle {
    // Where flush writes the contents; rename changes it when the file moves under an open handle.
    std::string path;
    bool writable = false;
    // Set when bytes differ from what the device holds, and cleared only after a successful write
    // back.
    bool dirty = false;
    std::vector<uint8_t> bytes;
};

MountedVolume::MountedVolume(std::unique_ptr<nandfs::FileSystem> fs, nandfs::Identity who)
    : fs_(std::move(fs)), who_(who), mountedAt_(std::time(nullptr)) {}

// Handles still open at the end are written back before the file system is synced, or their
// changes would be lost. flush does not erase from handles_, so the loop may call it. Errors have
// nobody to go to here.
MountedVolume::~MountedVolume() {
    for (auto& [id, h] : handles_) {
        (void)flush(id);
    }
    (void)fs_->sync();
}

// Only the first class that matches counts: an owner with access 0 is refused even if others may
// read. User 0 passes always. need uses the same bits as the attributes, so 3 asks for both read
// and write.
bool MountedVolume::allowed(const nandfs::Attr& a, uint8_t need) const {
    if (who_.uid == 0) {
        return true;
    }
    uint8_t access = who_.uid == a.ownerId   ? a.ownerAccess
                     : who_.gid == a.groupId ? a.groupAccess
                                             : a.otherAccess;
    return (access & need) == need;
}

// Any failure of readDir counts as "not a folder", a missing path included. Callers leave it to
// their next call on the file system to report that case.
bool MountedVolume::isDir(const std::string& path) {
    std::vector<std::string> names;
    return fs_->readDir(kToolIdentity, path, names) == nandfs::kOk;
}

int MountedVolume::fileSize(const std::string& path, uint32_t& size) {
    // Unsaved contents win over the size on the device, so that a program that asks for the size
    // while writing sees its own writes.
    for (const auto& [id, h] : handles_) {
        if (h->dirty && h->path == path) {
            size = uint32_t(h->bytes.size());
            return 0;
        }
    }
    int32_t fd = fs_->openFile(kToolIdentity, path, nandfs::kOpenRead);
    if (fd < 0) {
        return toErrno(fd);
    }
    uint32_t offset = 0;
    int32_t rc = fs_->fileStats(fd, size, offset);
    (void)fs_->close(fd);
    return toErrno(rc);
}

// Reads as the given identity, which is how open lets the file system check a plain read but skips
// that check for a writer it has already judged itself.
int MountedVolume::load(const std::string& path, nandfs::Identity as, std::vector<uint8_t>& bytes) {
    int32_t fd = fs_->openFile(as, path, nandfs::kOpenRead);
    if (fd < 0) {
        return toErrno(fd);
    }
    uint32_t length = 0, offset = 0;
    int32_t rc = fs_->fileStats(fd, length, offset);
    bytes.assign(rc == nandfs::kOk ? length : 0, 0);
    uint32_t done = 0;
    while (rc == nandfs::kOk && done < length) {
        // Reads at most 65536 bytes a call: a file of 150000 bytes takes 65536, 65536 and 18928 if
        // each call is filled.
        int32_t n = fs_->read(fd, bytes.data() + done, std::min<uint32_t>(length - done, 1 << 16));
        if (n <= 0) {
            // An end before the promised length is an error too; otherwise the zeros left in the
            // buffer would pass for file contents, and a later flush could write them back.
            rc = n < 0 ? n : nandfs::kErrIo;
            break;
        }
        done += uint32_t(n);
    }
    (void)fs_->close(fd);
    return toErrno(rc);
}

// Attributes are looked up as kToolIdentity because stat on a file needs no right to read it; who
// may open it is decided in open.
int MountedVolume::getattr(const std::string& path, struct stat& st) {
    if (int rc = checkPath(path)) {
        return rc;
    }
    nandfs::Attr a;
    int32_t rc = fs_->getAttr(kToolIdentity, path, a);
    if (rc != nandfs::kOk) {
        return toErrno(rc);
    }
    std::memset(&st, 0, sizeof st);
    nandfs::Stats stats{};
    (void)fs_->getStats(stats);
    std::vector<std::string> names;
    bool dir = fs_->readDir(kToolIdentity, path, names) == nandfs::kOk;
    st.st_mode = (dir ? S_IFDIR : S_IFREG) | modeBits(a.ownerAccess, dir, 6) |
                 modeBits(a.groupAccess, dir, 3) | modeBits(a.otherAccess, dir, 0);
    st.st_uid = a.ownerId;
    st.st_gid = a.groupId;
    st.st_blksize = stats.blockSize;
    if (dir) {
        st.st_nlink = 2;
        // A folder's size is its number of entries.
        st.st_size = off_t(names.size());
    } else {
        st.st_nlink = 1;
        uint32_t size = 0;
        if (int e = fileSize(path, size)) {
            return e;
        }
        st.st_size = size;
        // Rounds up to whole device blocks, then counts in the 512-byte units st_blocks uses. With
        // blocks of 16384 bytes, a file of 20000 takes 2 blocks and shows 64. The zero check
        // covers a getStats that failed and left stats empty.
        uint64_t blocks = stats.blockSize == 0 ? 0 : (size + stats.blockSize - 1) / stats.blockSize;
        st.st_blocks = blkcnt_t(blocks * stats.blockSize / 512);
    }
    // The device keeps no times; everything shows the time of the mount.
    st.st_mtime = st.st_ctime = st.st_atime = mountedAt_;
    return 0;
}

// Listing runs as who_, so a folder that user may not read gives the file system's error and not
// its names.
int MountedVolume::readdir(const std::string& path, std::vector<std::string>& names) {
    if (int rc = checkPath(path)) {
        return rc;
    }
    return toErrno(fs_->readDir(who_, path, names));
}

int MountedVolume::mkdir(const std::string& path, mode_t mode) {
    if (int rc = checkPath(path)) {
        return rc;
    }
    // New entries belong to the identity of the mount, not to the PC user whose program made the
    // call.
    nandfs::Attr a = attrFromMode(nandfs::Attr{}, mode);
    a.ownerId = who_.uid;
    a.groupId = who_.gid;
    return toErrno(fs_->createDir(who_, path, a));
}

int MountedVolume::unlink(const std::string& path) {
    if (int rc = checkPath(path)) {
        return rc;
    }
    if (isDir(path)) {
        return -EISDIR;
    }
    return toErrno(fs_->remove(who_, path));
}

int MountedVolume::rmdir(const std::string& path) {
    if (int rc = checkPath(path)) {
        return rc;
    }
    // The listing does two checks at once: it fails for a path that is not a folder, and it shows
    // whether the folder is empty. It runs as kToolIdentity so that the answer does not depend on
    // read access; the removal itself does run as who_.
    std::vector<std::string> names;
    int32_t rc = fs_->readDir(kToolIdentity, path, names);
    if (rc != nandfs::kOk) {
        return toErrno(rc);
    }
    if (!names.empty()) {
        return -ENOTEMPTY;
    }
    return toErrno(fs_->remove(who_, path));
}

int MountedVolume::rename(const std::string& from, const std::string& to, bool noReplace) {
    if (int rc = checkPath(from)) {
        return rc;
    }
    if (int rc = checkPath(to)) {
        return rc;
    }
    nandfs::Attr a;
    if (fs_->getAttr(kToolIdentity, from, a) != nandfs::kOk) {
        return -ENOENT;
    }
    // Something is already at the target. The checks follow the rules of POSIX rename: a file may
    // not replace a folder, a folder may not replace a file, and a folder in the way must be
    // empty.
    if (fs_->getAttr(kToolIdentity, to, a) == nandfs::kOk) {
        if (noReplace) {
            return -EEXIST;
        }
        bool fromDir = isDir(from);
        std::vector<std::string> names;
        bool toDir = fs_->readDir(kToolIdentity, to, names) == nandfs::kOk;
        if (toDir && !fromDir) {
            return -EISDIR;
        }
        if (fromDir && !toDir) {
            return -ENOTDIR;
        }
        if (toDir) {
            if (!names.empty()) {
                return -ENOTEMPTY;
            }
            // The file system replaces files only: an empty folder in the way goes first.
            if (int32_t rc = fs_->remove(who_, to); rc != nandfs::kOk) {
                return toErrno(rc);
            }
        }
    }
    int rc = toErrno(fs_->rename(who_, from, to));
    if (rc == 0) {
        // Open handles on the moved file follow it; otherwise their next flush would write to the
        // old name and bring it back.
        for (auto& [id, h] : handles_) {
            if (h->path == from) {
                h->path = to;
            }
        }
    }
    return rc;
}

int MountedVolume::chmod(const std::string& path, mode_t mode) {
    if (int rc = checkPath(path)) {
        return rc;
    }
    // The current attributes are read first because setAttr takes the whole set: the owner and
    // group must go back as they were.
    nandfs::Attr a;
    int32_t rc = fs_->getAttr(kToolIdentity, path, a);
    if (rc != nandfs::kOk) {
        return toErrno(rc);
    }
    return toErrno(fs_->setAttr(who_, path, attrFromMode(a, mode)));
}

int MountedVolume::chown(const std::string& path, uint32_t uid, uint32_t gid) {
    if (int rc = checkPath(path)) {
        return rc;
    }
    nandfs::Attr a;
    int32_t rc = fs_->getAttr(kToolIdentity, path, a);
    if (rc != nandfs::kOk) {
        return toErrno(rc);
    }
    // ~0 is the -1 by which chown leaves an ID alone, so it must pass this check. Without the
    // check, group 70000 would be cut to 4464.
    if (gid != ~0u && gid > UINT16_MAX) {
        return -EINVAL;  // group IDs of the device have 16 bits
    }
    if (uid != ~0u) {
        a.ownerId = uid;
    }
    if (gid != ~0u) {
        a.groupId = uint16_t(gid);
    }
    return toErrno(fs_->setAttr(who_, path, a));
}

int MountedVolume::truncate(const std::string& path, uint64_t size, uint64_t handle) {
    if (size > INT32_MAX) {
        return -EFBIG;
    }
    // With a writable handle only its copy changes, and the device follows at the next flush.
    // Without one, the file is opened, resized and written back in this call.
    auto it = handles_.find(handle);
    if (it != handles_.end() && it->second->writable) {
        it->second->bytes.resize(size_t(size));
        it->second->dirty = true;
        return 0;
    }
    uint64_t h = 0;
    // Opened without O_TRUNC so that the old contents are loaded: shrinking keeps the front part,
    // growing adds zeros. open also checks the path and the right to write.
    int rc = open(path, O_WRONLY, h);
    if (rc != 0) {
        return rc;
    }
    handles_[h]->bytes.resize(size_t(size));
    handles_[h]->dirty = true;
    // Flushed here so that the caller gets the error. The flush inside release then finds nothing
    // dirty, unless this one failed.
    rc = flush(h);
    (void)release(h);
    return rc;
}

int MountedVolume::access(const std::string& path, int mask) {
    if (int rc = checkPath(path)) {
        return rc;
    }
    nandfs::Attr a;
    int32_t rc = fs_->getAttr(kToolIdentity, path, a);
    if (rc != nandfs::kOk) {
        return toErrno(rc);
    }
    bool dir = isDir(path);
    if ((mask & X_OK) && !dir) {
        return -EACCES;  // nothing on the device runs from the PC
    }
    // Search counts as read, matching modeBits. A mask of F_OK gives need 0, which is granted to
    // everybody once getAttr has found the path.
    uint8_t need = uint8_t(((mask & (R_OK | X_OK)) ? 1 : 0) | ((mask & W_OK) ? 2 : 0));
    return allowed(a, need) ? 0 : -EACCES;
}

int MountedVolume::statfs(struct statvfs& st) {
    nandfs::Stats s{};
    int32_t rc = fs_->getStats(s);
    if (rc != nandfs::kOk) {
        return toErrno(rc);
    }
    std::memset(&st, 0, sizeof st);
    st.f_bsize = s.blockSize;
    st.f_frsize = s.blockSize;
    // The total is not kept by the device's figures, so it is the sum of free and occupied; inodes
    // are counted the same way below.
    st.f_blocks = s.freeBlocks + s.occupiedBlocks;
    st.f_bfree = s.freeBlocks;
    st.f_bavail = s.freeBlocks;
    st.f_files = s.freeInodes + s.occupiedInodes;
    st.f_ffree = s.freeInodes;
    st.f_favail = s.freeInodes;
    st.f_namemax = nandfs::kNameMax;
    return 0;
}

int MountedVolume::create(const std::string& path, mode_t mode, int flags, uint64_t& handle) {
    if (int rc = checkPath(path)) {
        return rc;
    }
    nandfs::Attr a = attrFromMode(nandfs::Attr{}, mode);
    a.ownerId = who_.uid;
    a.groupId = who_.gid;
    int32_t rc = fs_->createFile(who_, path, a);
    // The file exists and the caller did not insist on a new one, so this becomes an ordinary open
    // that empties it, with open's check of the right to write.
    if (rc == nandfs::kErrExists && !(flags & O_EXCL)) {
        return open(path, flags | O_TRUNC, handle);
    }
    if (rc != nandfs::kOk) {
        return toErrno(rc);
    }
    auto h = std::make_unique<Handle>();
    h->path = path;
    // Writable whatever the mode says: as on POSIX, a file created with mode 0400 can be filled
    // through the handle that made it. It is not dirty, since createFile has already made the
    // empty file.
    h->writable = true;
    handle = nextHandle_++;
    handles_[handle] = std::move(h);
    return 0;
}

int MountedVolume::open(const std::string& path, int flags, uint64_t& handle) {
    if (int rc = checkPath(path)) {
        return rc;
    }
    if (isDir(path)) {
        return -EISDIR;
    }
    auto h = std::make_unique<Handle>();
    h->path = path;
    int mode = flags & O_ACCMODE;
    h->writable = mode != O_RDONLY;
    if (h->writable) {
        // The file system's own open for writing would empty the file: the access rule is
        // applied here, and the contents go back whole on close.
        nandfs::Attr a;
        int32_t rc = fs_->getAttr(kToolIdentity, path, a);
        if (rc != nandfs::kOk) {
            return toErrno(rc);
        }
        // O_RDWR needs both bits, O_WRONLY only the write bit.
        if (!allowed(a, uint8_t(mode == O_RDWR ? 3 : 2))) {
            return -EACCES;
        }
        if (flags & O_TRUNC) {
            // Nothing is loaded, and the empty contents are marked dirty so that the file is
            // emptied at flush even if nothing is written. Otherwise the old contents are loaded
            // as kToolIdentity, because a user with write access alone still needs them kept
            // around a partial write.
            h->dirty = true;
        } else if (int e = load(path, kToolIdentity, h->bytes)) {
            return e;
        }
    } else if (int e = load(path, who_, h->bytes)) {
        return e;
    }
    // The handle is entered only after every check has passed, so a failed open leaves nothing
    // behind to release.
    handle = nextHandle_++;
    handles_[handle] = std::move(h);
    return 0;
}

int MountedVolume::read(uint64_t handle, char* buf, size_t size, uint64_t offset) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        return -EBADF;
    }
    const std::vector<uint8_t>& bytes = it->second->bytes;
    // At or past the end, 0 tells the reader the file is over. Short of it the count is cut to
    // what is left: 4096 asked at offset 90 of 100 bytes gives 10.
    if (offset >= bytes.size()) {
        return 0;
    }
    size_t n = std::min<size_t>(size, bytes.size() - size_t(offset));
    std::memcpy(buf, bytes.data() + offset, n);
    return int(n);
}

int MountedVolume::write(uint64_t handle, const char* buf, size_t size, uint64_t offset) {
    auto it = handles_.find(handle);
    if (it == handles_.end() || !it->second->writable) {
        return -EBADF;
    }
    Handle& h = *it->second;
    uint64_t end = offset + size;
    if (end > INT32_MAX) {
        return -EFBIG;
    }
    // Only growth is checked for room. With blocks of 16384 bytes, a write ending at 40000 needs 3
    // free blocks, and one free inode for the new file. The resize fills any gap between the old
    // end and offset with zeros.
    if (end > h.bytes.size()) {
        // The whole new file must fit beside the old one until the rename: refused now
        // rather than at close.
        nandfs::Stats s{};
        int32_t rc = fs_->getStats(s);
        if (rc != nandfs::kOk) {
            return toErrno(rc);
        }
        uint64_t blocks = (end + s.blockSize - 1) / s.blockSize;
        if (blocks > s.freeBlocks || s.freeInodes == 0) {
            return -ENOSPC;
        }
        h.bytes.resize(size_t(end));
    }
    std::memcpy(h.bytes.data() + offset, buf, size);
    h.dirty = true;
    return int(size);
}

// The only way contents reach the device. FUSE may call it several times for one open, as each
// close of a duplicated descriptor flushes; the dirty flag makes the repeats cost nothing.
int MountedVolume::flush(uint64_t handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        return -EBADF;
    }
    Handle& h = *it->second;
    if (!h.dirty) {
        return 0;
    }
    try {
        putNandFile(*fs_, h.path, h.bytes, AttrOptions{});
    } catch (const Failure& e) {
        std::string what = e.what();
        // The cause is known only from the message text, so this depends on the words "no room" in
        // the failures putNandFile throws. If they change, a full device shows up as EIO. After
        // either error the handle stays dirty, so a later flush tries again.
        if (what.find("no room") != std::string::npos) {
            return -ENOSPC;
        }
        return -EIO;
    }
    h.dirty = false;
    return 0;
}

// The handle goes even if the flush fails, because FUSE releases it once and never uses the number
// again.
int MountedVolume::release(uint64_t handle) {
    int rc = flush(handle);
    handles_.erase(handle);
    return rc;
}

int MountedVolume::sync() {
    return toErrno(fs_->sync());
}

namespace {

// The context belongs to the request being served, so this works only inside a FUSE callback.
MountedVolume* volume() {
    return static_cast<MountedVolume*>(fuse_get_context()->private_data);
}

int opGetattr(const char* path, struct stat* st, fuse_file_info*) {
    return volume()->getattr(path, *st);
}

int opReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
              fuse_readdir_flags) {
    std::vector<std::string> names;
    if (int rc = volume()->readdir(path, names)) {
        return rc;
    }
    // Offset 0 in each call tells FUSE that the whole listing comes in one go, so the offset it
    // passes in is not needed.
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    for (const std::string& n : names) {
        fill(buf, n.c_str(), nullptr, 0, fuse_fill_dir_flags(0));
    }
    return 0;
}

int opMkdir(const char* path, mode_t mode) {
    return volume()->mkdir(path, mode);
}

int opUnlink(const char* path) {
    return volume()->unlink(path);
}

int opRmdir(const char* path) {
    return volume()->rmdir(path);
}

int opRename(const char* from, const char* to, unsigned int flags) {
    if (flags & ~unsigned(RENAME_NOREPLACE)) {
        return -EINVAL;  // no exchange of two names on the device
    }
    return volume()->rename(from, to, flags & RENAME_NOREPLACE);
}

int opChmod(const char* path, mode_t mode, fuse_file_info*) {
    return volume()->chmod(path, mode);
}

int opChown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
    return volume()->chown(path, uint32_t(uid), uint32_t(gid));
}

int opTruncate(const char* path, off_t size, fuse_file_info* fi) {
    // FUSE passes no file info when the call names a path and not an open file.
    return volume()->truncate(path, uint64_t(size), fi ? fi->fh : 0);
}

int opAccess(const char* path, int mask) {
    return volume()->access(path, mask);
}

int opStatfs(const char*, struct statvfs* st) {
    return volume()->statfs(*st);
}

int opCreate(const char* path, mode_t mode, fuse_file_info* fi) {
    uint64_t h = 0;
    int rc = volume()->create(path, mode, fi->flags, h);
    // FUSE hands fh back in every later call on this open file, which is how read, write, flush
    // and release find their Handle.
    fi->fh = h;
    return rc;
}

int opOpen(const char* path, fuse_file_info* fi) {
    uint64_t h = 0;
    int rc = volume()->open(path, fi->flags, h);
    fi->fh = h;
    return rc;
}

int opRead(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    return volume()->read(fi->fh, buf, size, uint64_t(offset));
}

int opWrite(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    return volume()->write(fi->fh, buf, size, uint64_t(offset));
}

int opFlush(const char*, fuse_file_info* fi) {
    return volume()->flush(fi->fh);
}

int opRelease(const char*, fuse_file_info* fi) {
    return volume()->release(fi->fh);
}

int opFsync(const char*, int, fuse_file_info* fi) {
    // The handle's contents must reach the file system before it is synced, or the sync would
    // leave them out.
    int rc = volume()->flush(fi->fh);
    return rc != 0 ? rc : volume()->sync();
}

// Reports success so that programs which set times after a copy do not fail.
int opUtimens(const char*, const struct timespec*, fuse_file_info*) {
    return 0;  // the device keeps no times
}

void* opInit(fuse_conn_info*, fuse_config* cfg) {
    // Sizes change behind the kernel's back only through this process; still, ask each time.
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    // What init returns becomes the private data of later requests, so it must be the volume again
    // or volume() would break.
    return fuse_get_context()->private_data;
}

void opDestroy(void* data) {
    (void)static_cast<MountedVolume*>(data)->sync();
}

}  // namespace

namespace {

// Entries left null are operations FUSE answers for itself or reports as not supported.
fuse_operations operations() {
    fuse_operations ops{};
    ops.getattr = opGetattr;
    ops.readdir = opReaddir;
    ops.mkdir = opMkdir;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.rename = opRename;
    ops.chmod = opChmod;
    ops.chown = opChown;
    ops.truncate = opTruncate;
    ops.access = opAccess;
    ops.statfs = opStatfs;
    ops.create = opCreate;
    ops.open = opOpen;
    ops.read = opRead;
    ops.write = opWrite;
    ops.flush = opFlush;
    ops.release = opRelease;
    ops.fsync = opFsync;
    ops.utimens = opUtimens;
    ops.init = opInit;
    ops.destroy = opDestroy;
    return ops;
}

// The image is locked for writing while it is mounted: a record lock of this process on
// the whole file, the kind the flash's own opens take, held until the process ends (the
// descriptor stays open, as closing any descriptor of the file would drop the process's
// locks on it). Failure naming the process that holds it.
void lockImage(const std::filesystem::path& image) {
    int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return;  // the mount itself says why the image cannot be opened
    }
    struct flock want {};
    // Start and length stay 0, which for a record lock means from the first byte to the end of the
    // file, however far it grows.
    want.l_type = F_WRLCK;
    want.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &want) == 0) {
        return;  // kept open: see above
    }
    // Saved at once, since the fcntl and close that follow may overwrite errno.
    int error = errno;
    struct flock held = want;
    // The holder may have let go between the two calls; F_GETLK then reports F_UNLCK and there is
    // no process to name.
    bool known = fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK;
    ::close(fd);
    if (error != EAGAIN && error != EACCES) {
        return;  // a file system without locks: mounted unlocked
    }
    throw Failure(
        image.string() + ": in use by " +
        (known ? "process " + std::to_string(held.l_pid) : std::string("another program")));
}

// Opens the image, mounts it at dir and serves requests until unmounted. ready() is told
// "" once the mount is in place, or why it is not.
int mountAndServe(const std::filesystem::path& image, const std::filesystem::path& dir,
                  const MountOptions& options,
                  const std::function<void(const std::string&)>& ready) {
    std::unique_ptr<MountedVolume> vol;
    try {
        // The lock comes before the image is opened, so a second user is turned away before
        // anything is read.
        lockImage(image);
        vol = std::make_unique<MountedVolume>(mountImage(image), options.who);
    } catch (const std::exception& e) {
        ready(e.what());
        return kExitFailed;
    }
    // FUSE splits options at commas: a comma or backslash in the image's name is escaped.
    std::string fsname;
    // A file named "a,b.img" becomes "a\,b.img"; unescaped, FUSE would take "b.img" for an option
    // of its own.
    for (char c : image.string()) {
        if (c == ',' || c == '\\') {
            fsname += '\\';
        }
        fsname += c;
    }
    std::vector<std::string> args{"vardo-nand", "-o", "fsname=" + fsname + ",subtype=vardo-nand"};
    for (const std::string& o : options.fuseOptions) {
        args.push_back("-o");
        args.push_back(o);
    }
    // The pointers refer to the strings in args, so args must be complete by now and must outlive
    // fuse_new.
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    fuse_args fargs = FUSE_ARGS_INIT(int(argv.size()), argv.data());
    fuse_operations ops = operations();
    fuse* f = fuse_new(&fargs, &ops, sizeof ops, vol.get());
    fuse_opt_free_args(&fargs);
    if (f == nullptr) {
        ready("cannot mount on " + dir.string() + ": FUSE refused the options");
        return kExitFailed;
    }
    if (fuse_mount(f, dir.c_str()) != 0) {
        fuse_destroy(f);
        ready("cannot mount on " + dir.string() + ": FUSE refused the mount");
        return kExitFailed;
    }
    fuse_session* session = fuse_get_session(f);
    // Makes an interrupt, hangup or terminate signal end the loop, so that the unmount and the
    // final sync below still run.
    fuse_set_signal_handlers(session);
    ready("");
    // One request at a time: the file system serves one caller, as on the device.
    int rc = fuse_loop(f);
    fuse_remove_signal_handlers(session);
    fuse_unmount(f);
    // Runs opDestroy on the volume, so vol may be freed only after it.
    fuse_destroy(f);  // the image is synced by destroy
    vol.reset();
    return rc == 0 ? kExitOk : kExitFailed;
}

}  // namespace

int serveMount(const std::filesystem::path& image, const std::filesystem::path& dir,
               const MountOptions& options) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        throw Failure("cannot mount on " + dir.string() + ": not a folder");
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        throw Failure("cannot mount on " + dir.string() + ": /dev/fuse: " + std::strerror(errno));
    }
    // Made absolute because the background process moves to "/" once mounted, and the folder must
    // still be found at the unmount.
    std::filesystem::path where = std::filesystem::absolute(dir, ec);
    if (options.foreground) {
        std::string why;
        int rc = mountAndServe(image, where, options, [&](const std::string& w) { why = w; });
        if (!why.empty()) {
            throw Failure(why);
        }
        return rc;
    }
    // In the background the serving process opens the image itself, so that the lock on
    // it (held per process) is that process's; the caller waits until the mount is in place
    // or the reason it is not comes back.
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        throw Failure(std::string("cannot mount: ") + std::strerror(errno));
    }
    // Output still in the buffers would be copied into the child and could be written twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        throw Failure(std::string("cannot mount: ") + std::strerror(errno));
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        // A session of its own keeps the terminal's interrupts and hangup away from the serving
        // process.
        setsid();
        int rc = mountAndServe(image, where, options, [&](const std::string& why) {
            // Success is sent as a single zero byte, since an empty message could not be told from
            // a child that died without a word.
            std::string message = why.empty() ? std::string(1, '\0') : why;
            (void)!::write(pipeFds[1], message.data(), message.size());
            ::close(pipeFds[1]);
            if (why.empty()) {
                // The standard streams are let go only after a successful mount. Until then
                // messages still reach the terminal; afterwards a caller that waits for the end of
                // this program's output must not be held up.
                int null = ::open("/dev/null", O_RDWR);
                if (null >= 0) {
                    dup2(null, 0);
                    dup2(null, 1);
                    dup2(null, 2);
                    ::close(null);
                }
                (void)!chdir("/");
            }
        });
        // Leaves without the exit handlers and destructors of the caller, which belong to the
        // parent.
        _exit(rc);
    }
    ::close(pipeFds[1]);
    std::string message;
    char buf[512];
    // Reads until end of file, which comes only when every write end is closed; that is why the
    // parent closed its own just above.
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        message.append(buf, size_t(n));
    }
    ::close(pipeFds[0]);
    if (message == std::string(1, '\0')) {
        return kExitOk;
    }
    // Only a failed child is waited for, as it is about to exit. After success it keeps serving,
    // and a wait here would last until the unmount.
    int status = 0;
    waitpid(pid, &status, 0);
    throw Failure(message.empty() ? "cannot mount on " + dir.string() : message);
}

}  // namespace tools
