// vardo-nand mount: the file system of an image as files on the PC, through the kernel's
// FUSE interface. Every change is made by the file system's own requests, each atomic
// under power loss as on the device: a file written through the mount is kept in memory
// while it is open and goes to the image whole when it is closed (staged and renamed, as
// put does), so the image holds the old contents or all of the new ones. Owner, group and
// access are shown as file modes and enforced for one chosen user.
#pragma once
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/nandfs/nandfs.h"

namespace tools {

// The requests of a mount, by path, answering 0 or a negative errno as FUSE wants them.
// Kept apart from FUSE so that tests can drive them in-process.
class MountedVolume {
  public:
    MountedVolume(std::unique_ptr<nandfs::FileSystem> fs, nandfs::Identity who);
    ~MountedVolume();

    int getattr(const std::string& path, struct stat& st);
    int readdir(const std::string& path, std::vector<std::string>& names);
    int mkdir(const std::string& path, mode_t mode);
    int unlink(const std::string& path);
    int rmdir(const std::string& path);
    int rename(const std::string& from, const std::string& to, bool noReplace);
    int chmod(const std::string& path, mode_t mode);
    int chown(const std::string& path, uint32_t uid, uint32_t gid);         // ~0u: unchanged
    int truncate(const std::string& path, uint64_t size, uint64_t handle);  // handle 0: none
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

  private:
    struct Handle;
    int load(const std::string& path, nandfs::Identity as, std::vector<uint8_t>& bytes);
    bool allowed(const nandfs::Attr& attr, uint8_t need) const;
    bool isDir(const std::string& path);
    int fileSize(const std::string& path, uint32_t& size);

    std::unique_ptr<nandfs::FileSystem> fs_;
    nandfs::Identity who_;
    std::map<uint64_t, std::unique_ptr<Handle>> handles_;
    uint64_t nextHandle_ = 1;
    time_t mountedAt_;
};

struct MountOptions {
    nandfs::Identity who;
    bool foreground = false;
    std::vector<std::string> fuseOptions;  // given to FUSE as -o
};

// Mounts the image at dir and serves it until it is unmounted (fusermount3 -u DIR, or a
// signal in the foreground); the image is synced then. Without foreground, returns in the
// parent once the mount is in place. Failure when the image cannot be mounted or FUSE
// refuses; the exit status of the serving process.
int serveMount(const std::filesystem::path& image, const std::filesystem::path& dir,
               const MountOptions& options);

}  // namespace tools
