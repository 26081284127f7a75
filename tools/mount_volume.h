// The requests of vardo-nand mount, by path, answering 0 or a negative errno as FUSE wants
// them; kept apart from FUSE so that tests can drive them in-process.
//
// Every change is made by the file system's own requests, each atomic under power loss as
// on the device. An open file is held in memory, one copy for all its descriptors (so
// that each reads what any other wrote), and goes to the image whole when a descriptor
// that changed it is closed (staged and renamed, as put does): the image holds the old
// contents or all of the new ones. A file removed while open loses its name at once and
// lives on in memory only, for its descriptors, until the last is closed; the image never
// holds it again, so a mount that dies in between leaves nothing behind. (The FUSE
// library asks for that removal as a rename of the open file to a hidden name of its own,
// ".fuse_hidden" and a number, which it removes at the last close: such a name lives
// only here, never in the image.) Requests are made as the caller set for them, and the
// file system's access rules apply to it.
#pragma once
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/nandfs/nandfs.h"
#include "tools/mount_times.h"

namespace tools {

class MountedVolume {
  public:
    MountedVolume(std::unique_ptr<nandfs::FileSystem> fs, nandfs::Identity who);
    ~MountedVolume();

    // The identity of the requests that follow, until set again.
    void setCaller(const nandfs::Identity& who) { who_ = who; }

    int getattr(const std::string& path, struct stat& st);
    int getattr(uint64_t handle, struct stat& st);  // of an open file, named or not
    int readdir(const std::string& path, std::vector<std::string>& names);
    int mkdir(const std::string& path, mode_t mode);
    int mknod(const std::string& path, mode_t mode);  // regular files only: EPERM else
    int unlink(const std::string& path);
    int rmdir(const std::string& path);
    int rename(const std::string& from, const std::string& to, bool noReplace);
    int chmod(const std::string& path, mode_t mode);
    int chown(const std::string& path, uint32_t uid, uint32_t gid);  // ~0u: unchanged
    // times null: both now; tv_nsec UTIME_NOW or UTIME_OMIT as utimensat takes them.
    int utimens(const std::string& path, const timespec* times);
    int truncate(const std::string& path, uint64_t size);
    int truncate(uint64_t handle, uint64_t size);
    int access(const std::string& path, int mask);
    int statfs(struct statvfs& st);

    // Open files: a handle > 0 in handle.
    int create(const std::string& path, mode_t mode, int flags, uint64_t& handle);
    int open(const std::string& path, int flags, uint64_t& handle);
    int read(uint64_t handle, char* buf, size_t size, uint64_t offset);  // bytes or -errno
    int write(uint64_t handle, const char* buf, size_t size, uint64_t offset);
    int flush(uint64_t handle);  // a changed file goes to the image
    int release(uint64_t handle);
    int sync();  // everything to the image file
    // The path of an open file; -ENOENT once it was removed.
    int pathOf(uint64_t handle, std::string& path) const;

    // Whether path names a removed open file the way the FUSE library hides one.
    static bool hiddenName(const std::string& path);

  private:
    struct OpenFile;
    struct Handle {
        std::shared_ptr<OpenFile> file;
        bool writable = false;
    };
    int load(const std::string& path, std::vector<uint8_t>& bytes);
    bool isDir(const std::string& path);
    int subfolders(const std::string& path, const std::vector<std::string>& names);
    std::shared_ptr<OpenFile> openAt(const std::string& path) const;
    uint64_t addHandle(std::shared_ptr<OpenFile> file, bool writable);
    int resize(OpenFile& file, uint64_t size);
    int room(const OpenFile& file, uint64_t size);
    int store(OpenFile& file);
    std::vector<OpenFile*> openAtOrBelow(const std::string& path) const;
    void unname(const std::vector<OpenFile*>& files);
    int longestBelow(const std::string& dir);
    void changed(OpenFile& file);
    OpenFile* hiddenAt(const std::string& path) const;
    int attrAt(const std::string& path, nandfs::Attr& a);
    int changeAttr(const std::string& path, const std::function<void(nandfs::Attr&)>& change);
    int removeOpen(const std::string& path, const std::string& hiddenAs);
    void stat(const OpenFile& file, struct stat& st, nlink_t links);

    std::unique_ptr<nandfs::FileSystem> fs_;
    nandfs::Identity who_;
    std::map<uint64_t, Handle> handles_;
    std::map<std::string, std::shared_ptr<OpenFile>> hidden_;  // removed, still open
    uint64_t nextHandle_ = 1;
    TimeTable times_;
};

}  // namespace tools
