// vardo-nand mount: the file system of an image as files on the PC, through the kernel's
// FUSE interface. The requests themselves are MountedVolume's (mount_volume.h); this is
// the mount around them: who each caller acts as, the lock on the image, the FUSE session.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sim/nandfs/nandfs.h"
#include "tools/mount_volume.h"

namespace tools {

// Who a user of the PC acts as in the image. A user named in the map acts as its entry;
// root and the user who runs the mount act as the mount's own identity (--uid, --gid);
// every other user as kOutsider, which passes only what the image grants others.
struct UserMap {
    nandfs::Identity mounter;
    std::map<uint32_t, nandfs::Identity> users;  // PC user ID -> identity in the image

    // IDs kept for outsiders, so that they own nothing and are in no group (unless a node
    // of the image has these IDs). Not 0xFFFFFFFF, which the PC's kernel shows as its
    // overflow user, 65534.
    static constexpr nandfs::Identity kOutsider{0xFFFFFFFEu, 0xFFFEu};

    nandfs::Identity of(uid_t pcUser, uid_t mountUser) const;
};

// "PCUSER:UID:GID" (PCUSER a user name or number, UID and GID numbers as --uid and --gid
// take them) as a map entry. UsageError naming the text when it is not one.
std::pair<uint32_t, nandfs::Identity> parseUserMapping(const std::string& text);

struct MountOptions {
    UserMap users;
    bool foreground = false;
    std::vector<std::string> fuseOptions;  // given to FUSE as -o
};

// Whether the -o options ask for a read-only mount ("ro", alone or in a list).
bool readOnlyMount(const std::vector<std::string>& fuseOptions);

// Mounts the image at dir and serves it until it is unmounted (fusermount3 -u DIR, or
// SIGINT, SIGTERM or SIGHUP in the foreground); the image is synced then. Without
// foreground, returns in the parent once the mount is in place. Failure when the image
// cannot be mounted or FUSE refuses; the exit status of the serving process (0 after an
// orderly unmount).
int serveMount(const std::filesystem::path& image, const std::filesystem::path& dir,
               const MountOptions& options);

}  // namespace tools
