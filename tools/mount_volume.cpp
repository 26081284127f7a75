/*
 * Carries out a mount's file operations on a nandfs image, holding each open file whole in memory.
 * Opening loads the contents into an OpenFile that the handles of that path share; reads and
 * writes work on this copy, and store puts it back into the image, on flush and release among
 * others. A removed or replaced file that is still open loses its path and lives on in its
 * OpenFile, reached by handle or through hidden_. What the user asks for is checked against who_,
 * while the volume's own lookups use kToolIdentity. Failures come back as negative errnos.
 */
#include "tools/mount_volume.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "sim/nandfs/metadata.h"
#include "tools/cli.h"
#include "tools/mount_rules.h"
#include "tools/nand_tool.h"

namespace tools {

using mountrules::allowed;
using mountrules::atOrBelow;
using mountrules::checkPath;
using mountrules::modeOf;
using mountrules::toErrno;
using mountrules::withMode;

namespace {

std::string child(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// Rounds up: with blocks of 16384 bytes, 16384 bytes take 1 block and 16385 take 2. A block size
// of 0, as in Stats never filled in, gives 0 instead of a division by zero.
uint64_t blocksOf(uint64_t bytes, uint32_t blockSize) {
    return blockSize == 0 ? 0 : (bytes + blockSize - 1) / blockSize;
}

// The size of a file as the image holds it.
int storedSize(nandfs::FileSystem& fs, const std::string& path, uint32_t& size) {
    // Opened as kToolIdentity and not as the user, since seeing the size of a file needs no read
    // access to it.
    int32_t fd = fs.openFile(kToolIdentity, path, nandfs::kOpenRead);
    if (fd < 0) {
        return toErrno(fd);
    }
    uint32_t offset = 0;
    int32_t rc = fs.fileStats(fd, size, offset);
    (void)fs.close(fd);
    return toErrno(rc);
}

// Times as utimensat sets them (given null: both now; UTIME_NOW, UTIME_OMIT) on a node
// of attr: its owner sets any time, who may write sets both to now.
int setTimes(const nandfs::Identity& who, const nandfs::Attr& a, NodeTimes& t,
             const timespec* given) {
    // A null given makes this true whatever is asked. So the UTIME_OMIT test below has to rule out
    // null first, and pick has to ask for UTIME_NOW before UTIME_OMIT.
    auto is = [&](int i, long what) { return given == nullptr || given[i].tv_nsec == what; };
    if (given != nullptr && is(0, UTIME_OMIT) && is(1, UTIME_OMIT)) {
        return 0;
    }
    // Anyone but the owner may only set both times to now. Any other choice, one now and one
    // omitted included, is EPERM; lacking write access is EACCES.
    if (who.uid != 0 && who.uid != a.ownerId) {
        if (!(is(0, UTIME_NOW) && is(1, UTIME_NOW))) {
            return -EPERM;
        }
        if (!allowed(who, a, nandfs::kOpenWrite)) {
            return -EACCES;
        }
    }
    // Read once, so that fields set to now hold exactly the same time.
    timespec now = TimeTable::now();
    auto pick = [&](int i, timespec& field) {
        if (is(i, UTIME_NOW)) {
            field = now;
        } else if (!is(i, UTIME_OMIT)) {
            field = given[i];
        }
    };
    pick(0, t.access);
    pick(1, t.modify);
    t.change = now;
    return 0;
}

void fillTimes(struct stat& st, const NodeTimes& t) {
    st.st_atim = t.access;
    st.st_mtim = t.modify;
    st.st_ctim = t.change;
}

}  // namespace

// The contents of one open file, shared by its handles, and gone with the last handle or hidden_
// entry that holds it. While path is set, attributes and times come from the image and times_;
// attr and times below count only after that.
struct MountedVolume::OpenFile {
    std::string path;  // empty once the name is gone
    std::vector<uint8_t> bytes;
    // Set when bytes may differ from the image; store clears it once they are written.
    bool dirty = false;
    // What the descriptors show once the name is gone.
    nandfs::Attr attr;
    NodeTimes times;
};

MountedVolume::MountedVolume(std::unique_ptr<nandfs::FileSystem> fs, nandfs::Identity who)
    : fs_(std::move(fs)), who_(who), times_(TimeTable::now()) {}

// Writes back what is still open before the last sync. A destructor has nobody to report errors
// to, so they are dropped. A file with several handles is written once, as a successful store
// clears dirty.
MountedVolume::~MountedVolume() {
    for (auto& [id, h] : handles_) {
        (void)store(*h.file);
    }
    (void)fs_->sync();
}

// A folder is what readDir can list, so a missing path also gives false. Callers that must tell
// the two apart look up the attributes first.
bool MountedVolume::isDir(const std::string& path) {
    std::vector<std::string> names;
    return fs_->readDir(kToolIdentity, path, names) == nandfs::kOk;
}

int MountedVolume::subfolders(const std::string& path, const std::vector<std::string>& names) {
    return int(std::count_if(names.begin(), names.end(),
                             [&](const std::string& n) { return isDir(child(path, n)); }));
}

std::shared_ptr<MountedVolume::OpenFile> MountedVolume::openAt(const std::string& path) const {
    for (const auto& [id, h] : handles_) {
        // A file that lost its name never matches, even when a new file has taken the same path;
        // the new one gets its own copy.
        if (!h.file->path.empty() && h.file->path == path) {
            return h.file;
        }
    }
    return nullptr;
}

std::vector<MountedVolume::OpenFile*> MountedVolume::openAtOrBelow(const std::string& path) const {
    std::vector<OpenFile*> out;
    for (const auto& [id, h] : handles_) {
        OpenFile* f = h.file.get();
        // Several handles can share one file, which is listed once. The pointers are borrowed from
        // the handles and good only while those stay.
        if (!f->path.empty() && atOrBelow(f->path, path) &&
            std::find(out.begin(), out.end(), f) == out.end()) {
            out.push_back(f);
        }
    }
    return out;
}

// Open files whose name goes: what they show is taken first, while the name still holds.
void MountedVolume::unname(const std::vector<OpenFile*>& files) {
    for (OpenFile* f : files) {
        f->path.clear();
        f->dirty = false;
    }
}

uint64_t MountedVolume::addHandle(std::shared_ptr<OpenFile> file, bool writable) {
    // Ids only count up, so a handle already released finds nothing rather than another file.
    uint64_t id = nextHandle_++;
    handles_[id] = Handle{std::move(file), writable};
    return id;
}

int MountedVolume::load(const std::string& path, std::vector<uint8_t>& bytes) {
    int32_t fd = fs_->openFile(kToolIdentity, path, nandfs::kOpenRead);
    if (fd < 0) {
        return toErrno(fd);
    }
    uint32_t length = 0, offset = 0;
    int32_t rc = fs_->fileStats(fd, length, offset);
    // Sized in full before reading, and left empty when the length cannot be had.
    bytes.assign(rc == nandfs::kOk ? length : 0, 0);
    uint32_t done = 0;
    while (rc == nandfs::kOk && done < length) {
        // Asks for at most 64 KiB at a time; a short read just moves done on by what came.
        int32_t n = fs_->read(fd, bytes.data() + done, std::min<uint32_t>(length - done, 1 << 16));
        if (n <= 0) {
            // No bytes before the stated length is reached counts as an I/O error; going on would
            // loop for ever.
            rc = n < 0 ? n : nandfs::kErrIo;
            break;
        }
        done += uint32_t(n);
    }
    (void)fs_->close(fd);
    return toErrno(rc);
}

int MountedVolume::getattr(const std::string& path, struct stat& st) {
    // Handled before the image is asked, because a hidden file exists in memory only.
    if (hiddenName(path)) {
        OpenFile* f = hiddenAt(path);
        if (f == nullptr) {
            return -ENOENT;  // free to hide a file under
        }
        stat(*f, st, 1);  // FUSE counts the hiding name off
        return 0;
    }
    nandfs::Attr a;
    int32_t rc = attrAt(path, a);
    if (rc != 0) {
        return rc;
    }
    std::memset(&st, 0, sizeof st);
    nandfs::Stats stats{};
    (void)fs_->getStats(stats);
    std::vector<std::string> names;
    bool dir = fs_->readDir(kToolIdentity, path, names) == nandfs::kOk;
    st.st_mode = modeOf(a, dir);
    st.st_uid = a.ownerId;
    st.st_gid = a.groupId;
    st.st_blksize = stats.blockSize;
    if (dir) {
        // Each subfolder's ".." links to it, as programs that walk trees count on.
        st.st_nlink = nlink_t(2 + subfolders(path, names));
        st.st_size = off_t(names.size());
    } else {
        st.st_nlink = 1;
        uint32_t size = 0;
        // The copy in memory may be longer or shorter than the stored file until it is written
        // back, so an open file shows the size of its copy.
        if (std::shared_ptr<OpenFile> f = openAt(path)) {
            size = uint32_t(f->bytes.size());
        } else if (int e = storedSize(*fs_, path, size)) {
            return e;
        }
        st.st_size = size;
        // st_blocks counts units of 512 bytes whatever the block size: 1 byte in a block of 16384
        // shows as 32.
        st.st_blocks = blkcnt_t(blocksOf(size, stats.blockSize) * stats.blockSize / 512);
    }
    fillTimes(st, times_.of(path));
    return 0;
}

// Describes a file the image no longer has, from the attributes and times saved when its name
// went. links is 1 under a hiding name and 0 for a bare handle.
void MountedVolume::stat(const OpenFile& f, struct stat& st, nlink_t links) {
    std::memset(&st, 0, sizeof st);
    nandfs::Stats stats{};
    (void)fs_->getStats(stats);
    st.st_mode = modeOf(f.attr, false);
    st.st_uid = f.attr.ownerId;
    st.st_gid = f.attr.groupId;
    st.st_blksize = stats.blockSize;
    st.st_nlink = links;
    st.st_size = off_t(f.bytes.size());
    st.st_blocks = blkcnt_t(blocksOf(f.bytes.size(), stats.blockSize) * stats.blockSize / 512);
    fillTimes(st, f.times);
}

int MountedVolume::getattr(uint64_t handle, struct stat& st) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        return -EBADF;
    }
    const OpenFile& f = *it->second.file;
    if (!f.path.empty()) {
        // A file with a name goes through its path, so both ways of asking give the same answer.
        return getattr(f.path, st);
    }
    stat(f, st, 0);
    return 0;
}

MountedVolume::OpenFile* MountedVolume::hiddenAt(const std::string& path) const {
    auto it = hidden_.find(path);
    return it != hidden_.end() ? it->second.get() : nullptr;
}

// Looks at the last component only: "/a/.fuse_hidden01" is such a name, "/.fuse_hidden01/a" is
// not. Whether a file is kept under it is for hiddenAt to say.
bool MountedVolume::hiddenName(const std::string& path) {
    static const std::string prefix = ".fuse_hidden";
    size_t slash = path.rfind('/');
    return slash != std::string::npos && path.compare(slash + 1, prefix.size(), prefix) == 0;
}

int MountedVolume::pathOf(uint64_t handle, std::string& path) const {
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        return -EBADF;
    }
    if (it->second.file->path.empty()) {
        return -ENOENT;
    }
    path = it->second.file->path;
    return 0;
}

int MountedVolume::readdir(const std::string& path, std::vector<std::string>& names) {
    if (int rc = checkPath(path)) {
        return rc;
    }
    // Listed as who_, unlike the volume's own lookups, so that the user's access to the folder
    // counts.
    return toErrno(fs_->readDir(who_, path, names));
}

int MountedVolume::mkdir(const std::string& path, mode_t mode) {
    if (int rc = checkPath(path)) {
        return rc;
    }
    nandfs::Attr a = withMode(nandfs::Attr{}, mode);
    a.ownerId = who_.uid;
    a.groupId = who_.gid;
    int rc = toErrno(fs_->createDir(who_, path, a));
    if (rc == 0) {
        times_.made(path);
    }
    return rc;
}

int MountedVolume::mknod(const std::string& path, mode_t mode) {
    if (!S_ISREG(mode)) {
        return -EPERM;  // the device holds files and folders only
    }
    uint64_t h = 0;
    // O_EXCL makes an existing name an error instead of opening it. The handle is of no use here
    // and is released at once.
    int rc = create(path, mode, O_WRONLY | O_CREAT | O_EXCL, h);
    if (rc == 0) {
        rc = release(h);
    }
    return rc;
}

int MountedVolume::unlink(const std::string& path) {
    if (hiddenName(path)) {
        // The last close of a removed file: nothing of it was left in the image.
        return hidden_.erase(path) != 0 ? 0 : -ENOENT;
    }
    return removeOpen(path, "");
}

// Removes the file at path; open files of that name live on in memory only (under the
// hiding name hiddenAs, when one is given).
int MountedVolume::removeOpen(const std::string& path, const std::string& hiddenAs) {
    if (int rc = checkPath(path)) {
        return rc;
    }
    // A missing path passes this test and is left for remove to report.
    if (isDir(path)) {
        return -EISDIR;
    }
    std::vector<OpenFile*> open = openAtOrBelow(path);
    std::shared_ptr<OpenFile> kept = openAt(path);
    // Saved before the removal, since afterwards neither the image nor times_ knows the path. If
    // remove fails the saved values do no harm: path stays set, and they are not looked at.
    for (OpenFile* f : open) {
        (void)fs_->getAttr(kToolIdentity, f->path, f->attr);
        f->times = times_.of(f->path);
    }
    int rc = toErrno(fs_->remove(who_, path));
    if (rc == 0) {
        unname(open);
        times_.removed(path);
        if (!hiddenAs.empty() && kept) {
            // This share keeps the contents alive under the hiding name until unlink erases the
            // entry.
            hidden_[hiddenAs] = kept;
        }
    }
    return rc;
}

int MountedVolume::rmdir(const std::string& path) {
    if (int rc = checkPath(path)) {
        return rc;
    }
    std::vector<std::string> names;
    // Not read as who_: whether a folder is empty must not depend on the user's right to list it.
    int32_t rc = fs_->readDir(kToolIdentity, path, names);
    if (rc != nandfs::kOk) {
        return toErrno(rc);
    }
    if (!names.empty()) {
        return -ENOTEMPTY;
    }
    int e = toErrno(fs_->remove(who_, path));
    if (e == 0) {
        times_.removed(path);
    }
    return e;
}

// How much longer than dir the longest path below it is (0 for an empty folder).
int MountedVolume::longestBelow(const std::string& dir) {
    // Visits the tree with a list of folders still to do. For "/a" holding "/a/b/cd" the result is
    // 7 - 2 = 5, which rename adds to the length of the new path.
    size_t longest = dir.size();
    std::vector<std::string> pending{dir};
    while (!pending.empty()) {
        std::string d = pending.back();
        pending.pop_back();
        std::vector<std::string> names;
        if (fs_->readDir(kToolIdentity, d, names) != nandfs::kOk) {
            continue;
        }
        for (const std::string& n : names) {
            std::string c = child(d, n);
            longest = std::max(longest, c.size());
            if (isDir(c)) {
                pending.push_back(c);
            }
        }
    }
    return int(longest - dir.size());
}

int MountedVolume::rename(const std::string& from, const std::string& to, bool noReplace) {
    // FUSE renames an open file this way when a program removes it. Nothing is renamed in the
    // image: the file leaves it now, and its contents stay in memory under the name to.
    if (hiddenName(to)) {
        if (!openAt(from)) {
            return -EINVAL;  // only an open file is hidden, and only by FUSE
        }
        return removeOpen(from, to);
    }
    if (int rc = checkPath(from)) {
        return rc;
    }
    if (int rc = checkPath(to)) {
        return rc;
    }
    nandfs::Attr a;
    // Comes before the test for equal names, so that renaming a missing file to itself is still
    // ENOENT.
    if (fs_->getAttr(kToolIdentity, from, a) != nandfs::kOk) {
        return -ENOENT;
    }
    if (from == to) {
        return 0;
    }
    bool fromDir = isDir(from);
    if (fromDir && atOrBelow(to, from)) {
        return -EINVAL;  // a folder into itself
    }
    // Every path below a moved folder must stay one the device can hold.
    if (fromDir && to.size() + size_t(longestBelow(from)) > nandfs::kPathMax) {
        return -ENAMETOOLONG;
    }
    std::vector<OpenFile*> replaced;
    // From here a holds the attributes of the target, which the files being replaced keep for
    // their open handles.
    if (fs_->getAttr(kToolIdentity, to, a) == nandfs::kOk) {
        if (noReplace) {
            return -EEXIST;
        }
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
        } else {
            replaced = openAtOrBelow(to);
            for (OpenFile* f : replaced) {
                f->attr = a;
                f->times = times_.of(to);
            }
        }
    }
    int rc = toErrno(fs_->rename(who_, from, to));
    if (rc == 0) {
        // Without this, a later store of a replaced file would write its old bytes over the one
        // just moved in.
        unname(replaced);
        // Open files follow the move: with "/a" renamed to "/b", an open "/a/x" becomes "/b/x" and
        // is written back there.
        for (OpenFile* f : openAtOrBelow(from)) {
            f->path = mountrules::rebased(f->path, from, to);
        }
        times_.renamed(from, to);
    }
    return rc;
}

// A node's attributes as the tool reads them, after the path's own limits: 0 or -errno.
int MountedVolume::attrAt(const std::string& path, nandfs::Attr& a) {
    if (int rc = checkPath(path)) {
        return rc;
    }
    int32_t rc = fs_->getAttr(kToolIdentity, path, a);
    return rc == nandfs::kOk ? 0 : toErrno(rc);
}

// chmod and chown: only the owner (or user 0) changes a node's attributes, those of an
// open file whose name is gone included.
int MountedVolume::changeAttr(const std::string& path,
                              const std::function<void(nandfs::Attr&)>& change) {
    if (OpenFile* f = hiddenAt(path)) {
        // No setAttr call follows for a file kept in memory, so the owner rule has to be applied
        // here.
        if (who_.uid != 0 && who_.uid != f->attr.ownerId) {
            return -EPERM;
        }
        change(f->attr);
        f->times.change = TimeTable::now();
        return 0;
    }
    nandfs::Attr a;
    int32_t rc = attrAt(path, a);
    if (rc != 0) {
        return rc;
    }
    // Works on the attributes just read, so whatever change leaves alone is written back as it
    // was.
    change(a);
    rc = fs_->setAttr(who_, path, a);
    if (rc == nandfs::kOk) {
        times_.attributesChanged(path);
    }
    return rc == nandfs::kErrAccess ? -EPERM : toErrno(rc);  // only the owner may
}

int MountedVolume::chmod(const std::string& path, mode_t mode) {
    return changeAttr(path, [&](nandfs::Attr& a) { a = withMode(a, mode); });
}

int MountedVolume::chown(const std::string& path, uint32_t uid, uint32_t gid) {
    // ~0u is the -1 of chown, meaning leave this ID as it is, and so is exempt from the range.
    if (gid != ~0u && gid > UINT16_MAX) {
        return -EINVAL;  // group IDs of the device have 16 bits
    }
    return changeAttr(path, [&](nandfs::Attr& a) {
        if (uid != ~0u) {
            a.ownerId = uid;
        }
        if (gid != ~0u) {
            a.groupId = uint16_t(gid);
        }
    });
}

int MountedVolume::utimens(const std::string& path, const timespec* given) {
    if (OpenFile* f = hiddenAt(path)) {
        return setTimes(who_, f->attr, f->times, given);
    }
    nandfs::Attr a;
    int32_t rc = attrAt(path, a);
    if (rc != 0) {
        return rc;
    }
    // A copy, put back only on success, so a refused request leaves the table as it was.
    NodeTimes t = times_.of(path);
    int e = setTimes(who_, a, t, given);
    if (e == 0) {
        times_.set(path, t);
    }
    return e;
}

// Room for the file at size beside what the other changed open files will take when they
// are written back: a write that cannot go in is refused now rather than at close.
int MountedVolume::room(const OpenFile& file, uint64_t size) {
    if (file.path.empty()) {
        return 0;  // held in memory only
    }
    nandfs::Stats s{};
    int32_t rc = fs_->getStats(s);
    if (rc != nandfs::kOk) {
        return toErrno(rc);
    }
    // With blocks of 16384 bytes, 10 of them free and another changed file of 40000 bytes (3
    // blocks), this file may take up to 7.
    uint64_t others = 0;
    // Starting with file itself keeps its present size out of the sum, as size stands for it; the
    // list also keeps a file with several handles from counting twice.
    std::vector<const OpenFile*> seen{&file};
    for (const auto& [id, h] : handles_) {
        const OpenFile* f = h.file.get();
        if (f->dirty && !f->path.empty() && std::find(seen.begin(), seen.end(), f) == seen.end()) {
            seen.push_back(f);
            others += blocksOf(f->bytes.size(), s.blockSize);
        }
    }
    // The new contents go in beside the old until the rename that puts them in place.
    if (blocksOf(size, s.blockSize) + others > s.freeBlocks || s.freeInodes == 0) {
        return -ENOSPC;
    }
    return 0;
}

void MountedVolume::changed(OpenFile& f) {
    f.dirty = true;
    // The time goes where getattr will look for it: into the file once its name is gone, else into
    // the table.
    if (f.path.empty()) {
        f.times.modify = f.times.change = TimeTable::now();
    } else {
        times_.contentsChanged(f.path);
    }
}

int MountedVolume::resize(OpenFile& f, uint64_t size) {
    if (size > INT32_MAX) {
        return -EFBIG;
    }
    // Only growth asks for room, so a file can be shortened on a full device.
    if (size > f.bytes.size()) {
        if (int rc = room(f, size)) {
            return rc;
        }
    }
    // New bytes at the end are zero, as programs expect of a file made longer.
    f.bytes.resize(size_t(size));
    changed(f);
    return 0;
}

int MountedVolume::truncate(const std::string& path, uint64_t size) {
    if (OpenFile* f = hiddenAt(path)) {
        return resize(*f, size);
    }
    if (int rc = checkPath(path)) {
        return rc;
    }
    if (size > INT32_MAX) {
        return -EFBIG;
    }
    nandfs::Attr a;
    int32_t got = fs_->getAttr(kToolIdentity, path, a);
    if (got != nandfs::kOk) {
        return toErrno(got);
    }
    if (isDir(path)) {
        return -EISDIR;
    }
    if (!allowed(who_, a, nandfs::kOpenWrite)) {
        return -EACCES;
    }
    // An open file is changed in its shared copy, so its handles see the new size. Otherwise an
    // OpenFile is made for this call alone. Either way the result is stored at once, since no
    // close need follow.
    std::shared_ptr<OpenFile> f = openAt(path);
    if (!f) {
        f = std::make_shared<OpenFile>();
        f->path = path;
        // At size 0 nothing of the old contents stays, so they are not read.
        if (size != 0) {
            if (int rc = load(path, f->bytes)) {
                return rc;
            }
        }
    }
    if (int rc = resize(*f, size)) {
        return rc;
    }
    return store(*f);
}

int MountedVolume::truncate(uint64_t handle, uint64_t size) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        return -EBADF;
    }
    // A handle opened for reading gives no right to change the file. The path version checks write
    // access itself; with the name gone there is nothing to check against.
    if (!it->second.writable) {
        return it->second.file->path.empty() ? -EBADF : truncate(it->second.file->path, size);
    }
    return resize(*it->second.file, size);
}

int MountedVolume::access(const std::string& path, int mask) {
    nandfs::Attr a;
    int32_t rc = attrAt(path, a);
    if (rc != 0) {
        return rc;
    }
    bool dir = isDir(path);
    if ((mask & X_OK) && !dir) {
        return -EACCES;  // nothing on the device runs from the PC
    }
    // Searching a folder counts as reading it, as modeBits shows it. A mask of F_OK needs 0, which
    // any node that exists grants.
    uint8_t need = uint8_t(((mask & (R_OK | X_OK)) ? 1 : 0) | ((mask & W_OK) ? 2 : 0));
    return allowed(who_, a, need) ? 0 : -EACCES;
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
    // The total is made up of free and occupied blocks. Free and available are the same, as no
    // share is held back for user 0.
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
    nandfs::Attr a = withMode(nandfs::Attr{}, mode);
    a.ownerId = who_.uid;
    a.groupId = who_.gid;
    int32_t rc = fs_->createFile(who_, path, a);
    // Without O_EXCL an existing file is simply opened; mode is then not used, and the access of
    // the file decides.
    if (rc == nandfs::kErrExists && !(flags & O_EXCL)) {
        return open(path, flags, handle);
    }
    if (rc != nandfs::kOk) {
        return toErrno(rc);
    }
    times_.made(path);
    // Empty like the file just made in the image, so there is nothing to load and nothing to write
    // back yet.
    auto f = std::make_shared<OpenFile>();
    f->path = path;
    // Writing depends on the flags alone: the mode of a new file does not bind the descriptor that
    // created it, so a read-only file can still be filled.
    handle = addHandle(std::move(f), (flags & O_ACCMODE) != O_RDONLY);
    return 0;
}

int MountedVolume::open(const std::string& path, int flags, uint64_t& handle) {
    nandfs::Attr a;
    int32_t rc = attrAt(path, a);
    if (rc != 0) {
        return rc;
    }
    if (isDir(path)) {
        return -EISDIR;
    }
    int mode = flags & O_ACCMODE;
    bool writable = mode != O_RDONLY;
    // The access the mode needs: reading, writing, or both for O_RDWR.
    uint8_t need = mode == O_RDONLY   ? nandfs::kOpenRead
                   : mode == O_WRONLY ? nandfs::kOpenWrite
                                      : nandfs::kOpenReadWrite;
    if (!allowed(who_, a, need)) {
        return -EACCES;
    }
    bool truncating = writable && (flags & O_TRUNC);
    // One copy for every descriptor of the file, so that each reads what another wrote.
    std::shared_ptr<OpenFile> f = openAt(path);
    if (!f) {
        f = std::make_shared<OpenFile>();
        f->path = path;
        // Contents about to be cut to nothing are not read first.
        if (!truncating) {
            if (int e = load(path, f->bytes)) {
                return e;
            }
        }
    }
    // resize also marks the file dirty, so the cut reaches the image at the next flush even if
    // nothing is written. Other handles see it at once.
    if (truncating) {
        (void)resize(*f, 0);  // shrinking needs no room
    }
    handle = addHandle(std::move(f), writable);
    return 0;
}

int MountedVolume::read(uint64_t handle, char* buf, size_t size, uint64_t offset) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        return -EBADF;
    }
    const std::vector<uint8_t>& bytes = it->second.file->bytes;
    // At or past the end there is nothing to read. The test also keeps the subtraction below from
    // wrapping: 100 bytes read from offset 90 give 10, however many were asked for.
    if (offset >= bytes.size()) {
        return 0;
    }
    size_t n = std::min<size_t>(size, bytes.size() - size_t(offset));
    std::memcpy(buf, bytes.data() + offset, n);
    return int(n);
}

int MountedVolume::write(uint64_t handle, const char* buf, size_t size, uint64_t offset) {
    auto it = handles_.find(handle);
    if (it == handles_.end() || !it->second.writable) {
        return -EBADF;
    }
    OpenFile& f = *it->second.file;
    uint64_t end = offset + size;
    if (end > INT32_MAX) {
        return -EFBIG;
    }
    // Grown before the copy, which would otherwise run past the buffer. Writing 5 bytes at offset
    // 20 of a 10-byte file makes it 25 long, with bytes 10 to 19 zero.
    if (end > f.bytes.size()) {
        if (int rc = resize(f, end)) {
            return rc;
        }
    }
    std::memcpy(f.bytes.data() + offset, buf, size);
    changed(f);
    return int(size);
}

// Writes the whole file back, whatever part of it changed. Clean files and those without a name
// are skipped, so it can be called freely. On a Failure dirty stays set, and a later call tries
// again.
int MountedVolume::store(OpenFile& f) {
    if (!f.dirty || f.path.empty()) {
        return 0;
    }
    try {
        putNandFile(*fs_, f.path, f.bytes, AttrOptions{});
    } catch (const Failure& e) {
        std::string what = e.what();
        // Failure carries only its text, so a full device is told by these words; if the message
        // changed, ENOSPC would turn into EIO.
        if (what.find("no room") != std::string::npos) {
            return -ENOSPC;
        }
        return -EIO;
    }
    f.dirty = false;
    // A closed file is on the PC's disk: the image is written back, in order, now.
    return toErrno(fs_->sync());
}

// Closing a descriptor lands here, so that a program can learn from close that its data did not go
// in. Repeated calls cost little once dirty is clear.
int MountedVolume::flush(uint64_t handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        return -EBADF;
    }
    return store(*it->second.file);
}

int MountedVolume::release(uint64_t handle) {
    // The result is kept over the erase: the handle goes even when the write fails, and the
    // contents with it if nothing else holds them.
    int rc = flush(handle);
    handles_.erase(handle);
    return rc;
}

int MountedVolume::sync() {
    return toErrno(fs_->sync());
}

}  // namespace tools
