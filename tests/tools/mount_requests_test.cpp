// The mount's requests in-process: a write that cannot go in fails at that write (not at
// the close), counting what the other open files will take; an open asks for the access
// its mode needs, for every class of caller; each limit of the device answers its errno.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "sim/nandfs/flash.h"
#include "tests/tools/run.h"
#include "tools/mount_volume.h"
#include "tools/nand_tool.h"

namespace tools::test {
namespace {

std::unique_ptr<nandfs::FileSystem> smallVolume() {
    std::shared_ptr<nandfs::Flash> flash =
        nandfs::Flash::createInMemory(nandfs::Geometry{512, 16, 16, 64}, {});
    std::string error;
    auto fs = nandfs::FileSystem::formatNew(flash, nandfs::FormatOptions{64}, error);
    EXPECT_TRUE(fs) << error;
    return fs;
}

// The room left is taken by one file, or by two open at once: the write that passes it by
// a byte fails with ENOSPC, the one at the limit goes in, and so does its close.
TEST(MountRequests, AWriteThatCannotGoInFailsAtThatWrite) {
    struct Case {
        const char* what;
        uint64_t othersBlocks;  // blocks held by another changed open file
        int64_t overBy;         // bytes past what fits (0: at the limit)
        bool fits;
    };
    const Case cases[] = {
        {"alone, one block short", 0, -8192, true},   {"alone, at the limit", 0, 0, true},
        {"alone, a byte over", 0, 1, false},          {"beside another, at the limit", 3, 0, true},
        {"beside another, a byte over", 3, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MountedVolume v(smallVolume(), nandfs::Identity{});
        struct statvfs st {};
        ASSERT_EQ(v.statfs(st), 0);
        const uint64_t room = st.f_bfree * st.f_bsize;
        uint64_t other = 0, h = 0;
        if (c.othersBlocks != 0) {
            ASSERT_EQ(v.create("/other", 0644, O_WRONLY | O_CREAT, other), 0);
            std::vector<uint8_t> bytes = pattern(size_t(c.othersBlocks * st.f_bsize), 1);
            ASSERT_EQ(v.write(other, reinterpret_cast<const char*>(bytes.data()), bytes.size(), 0),
                      int(bytes.size()));
        }
        ASSERT_EQ(v.create("/f", 0644, O_WRONLY | O_CREAT, h), 0);
        uint64_t size = room - c.othersBlocks * st.f_bsize + uint64_t(c.overBy);
        // Written in two pieces: the first fits whatever the case; the second decides.
        std::vector<uint8_t> bytes = pattern(size_t(size), 2);
        const size_t first = 4096;
        ASSERT_EQ(v.write(h, reinterpret_cast<const char*>(bytes.data()), first, 0), int(first));
        int rc =
            v.write(h, reinterpret_cast<const char*>(bytes.data() + first), size - first, first);
        EXPECT_EQ(rc, c.fits ? int(size - first) : -ENOSPC);
        // What was accepted goes in at the close.
        EXPECT_EQ(v.release(h), 0);
        if (other != 0) {
            EXPECT_EQ(v.release(other), 0);
        }
        struct stat fst {};
        ASSERT_EQ(v.getattr("/f", fst), 0);
        EXPECT_EQ(uint64_t(fst.st_size), c.fits ? size : first);
    }
}

// Opened by a caller of each class (owner, group, others) whose class has each access:
// O_RDONLY needs read, O_WRONLY write, O_RDWR both; user 0 passes everything.
TEST(MountRequests, AnOpenAsksForTheAccessItsModeNeeds) {
    struct Caller {
        const char* who;
        nandfs::Identity id;
    };
    const Caller callers[] = {{"owner", {0x1000, 1}},
                              {"group", {0x2000, 7}},
                              {"others", {0x3000, 8}},
                              {"user 0", {0, 0}}};
    for (const Caller& caller : callers) {
        for (uint8_t access = 0; access <= 3; access++) {
            std::unique_ptr<nandfs::FileSystem> fs = smallVolume();
            AttrOptions o;
            o.owner = 0x1000;
            o.group = 7;
            // The caller's class has this access; the other classes have all of it, so
            // that a check of the wrong class passes where it must not.
            o.ownerAccess = caller.id.uid == 0x1000 ? access : 3;
            o.groupAccess = caller.id.gid == 7 ? access : 3;
            o.otherAccess = caller.id.uid == 0x3000 ? access : 3;
            putNandFile(*fs, "/f", pattern(10, 1), o);
            MountedVolume v(std::move(fs), caller.id);
            for (int mode : {O_RDONLY, O_WRONLY, O_RDWR, O_WRONLY | O_TRUNC}) {
                uint8_t need = (mode & O_ACCMODE) == O_RDONLY   ? 1
                               : (mode & O_ACCMODE) == O_WRONLY ? 2
                                                                : 3;
                bool granted = caller.id.uid == 0 || (access & need) == need;
                uint64_t h = 0;
                int rc = v.open("/f", mode, h);
                EXPECT_EQ(rc, granted ? 0 : -EACCES)
                    << caller.who << ", access " << int(access) << ", mode " << mode;
                if (rc == 0) {
                    EXPECT_EQ(v.release(h), 0);
                }
            }
        }
    }
}

// What the device cannot hold, each at its limit and a step past it, in the mount's words.
TEST(MountRequests, EachLimitOfTheDeviceAnswersItsErrno) {
    MountedVolume v(smallVolume(), nandfs::Identity{});
    uint64_t h = 0;
    // Names of 12 bytes, a 13th too many.
    EXPECT_EQ(v.mkdir("/abcdefghijkl", 0755), 0);
    EXPECT_EQ(v.mkdir("/abcdefghijklm", 0755), -ENAMETOOLONG);
    EXPECT_EQ(v.create("/abcdefghijklm", 0644, O_WRONLY | O_CREAT, h), -ENAMETOOLONG);
    // Paths of 63 bytes, a 64th too many: four folders of 12 and a name of 10 or 11.
    std::string dir;
    for (char c : {'p', 'q', 'r', 's'}) {
        dir += "/" + std::string(12, c);
        ASSERT_EQ(v.mkdir(dir, 0755), 0) << dir;
    }
    ASSERT_EQ(dir.size(), 52u);
    EXPECT_EQ(v.mkdir(dir + "/" + std::string(10, 't'), 0755), 0);  // 63
    EXPECT_EQ(v.mkdir(dir + "/" + std::string(11, 't'), 0755), -ENAMETOOLONG);
    // A character the device cannot hold, either side of the printable range.
    for (char c : {'\x1f', '\x7f'}) {
        EXPECT_EQ(v.mkdir(std::string("/a") + c, 0755), -EINVAL) << int(c);
    }
    EXPECT_EQ(v.mkdir("/a ~", 0755), 0);
    // rmdir of a folder with entries; of the same folder emptied.
    EXPECT_EQ(v.rmdir(dir), -ENOTEMPTY);
    EXPECT_EQ(v.rmdir(dir + "/" + std::string(10, 't')), 0);
    EXPECT_EQ(v.rmdir(dir), 0);
    // Files up to 2^31 - 1 bytes: a size past it is too big, at it only the room refuses.
    ASSERT_EQ(v.create("/big", 0644, O_WRONLY | O_CREAT, h), 0);
    EXPECT_EQ(v.truncate(h, uint64_t(INT32_MAX) + 1), -EFBIG);
    EXPECT_EQ(v.write(h, "x", 1, uint64_t(INT32_MAX)), -EFBIG);
    EXPECT_EQ(v.truncate(h, uint64_t(INT32_MAX)), -ENOSPC);
    EXPECT_EQ(v.write(h, "x", 1, uint64_t(INT32_MAX) - 1), -ENOSPC);
    EXPECT_EQ(v.truncate("/big", uint64_t(INT32_MAX) + 1), -EFBIG);
    EXPECT_EQ(v.release(h), 0);
    // Nothing runs from the image, not even for user 0; a folder is searched.
    EXPECT_EQ(v.access("/big", X_OK), -EACCES);
    EXPECT_EQ(v.access("/big", R_OK | W_OK), 0);
    EXPECT_EQ(v.access("/abcdefghijkl", X_OK), 0);
}

// The node table full: the last free node is taken, the next file or folder is refused.
TEST(MountRequests, MoreNodesThanTheTableHoldsAnswerEnospc) {
    std::shared_ptr<nandfs::Flash> flash =
        nandfs::Flash::createInMemory(nandfs::Geometry{512, 16, 16, 64}, {});
    std::string error;
    auto fs = nandfs::FileSystem::formatNew(flash, nandfs::FormatOptions{8}, error);
    ASSERT_TRUE(fs) << error;
    MountedVolume v(std::move(fs), nandfs::Identity{});
    struct statvfs st {};
    ASSERT_EQ(v.statfs(st), 0);
    ASSERT_GE(st.f_ffree, 2u);
    uint64_t h = 0;
    for (uint64_t i = 0; i + 1 < st.f_ffree; i++) {
        ASSERT_EQ(v.mkdir("/d" + std::to_string(i), 0755), 0) << i;
    }
    ASSERT_EQ(v.create("/last", 0644, O_WRONLY | O_CREAT, h), 0);
    EXPECT_EQ(v.release(h), 0);
    EXPECT_EQ(v.mkdir("/one-more", 0755), -ENOSPC);
    EXPECT_EQ(v.create("/one-more", 0644, O_WRONLY | O_CREAT, h), -ENOSPC);
    EXPECT_EQ(v.mknod("/one-more", S_IFREG | 0644), -ENOSPC);
}

// Times: the owner (and user 0) sets them to anything; another user only to now, and
// only with write access.
TEST(MountRequests, OnlyTheOwnerSetsExplicitTimes) {
    std::unique_ptr<nandfs::FileSystem> fs = smallVolume();
    AttrOptions o;
    o.owner = 0x1000;
    o.group = 7;
    o.ownerAccess = 3;
    o.groupAccess = 1;  // the group reads only
    o.otherAccess = 3;  // others write
    putNandFile(*fs, "/f", pattern(10, 1), o);
    MountedVolume v(std::move(fs), nandfs::Identity{});
    const timespec explicitTimes[2] = {{1000, 0}, {2000, 0}};
    const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    const timespec nowAndExplicit[2] = {{0, UTIME_NOW}, {2000, 0}};
    struct Case {
        const char* who;
        nandfs::Identity id;
        int explicitRc, nowRc;
    };
    const Case cases[] = {
        {"owner", {0x1000, 1}, 0, 0},
        {"user 0", {0, 0}, 0, 0},
        {"group, read only", {0x2000, 7}, -EPERM, -EACCES},
        {"others, who write", {0x3000, 8}, -EPERM, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        v.setCaller(c.id);
        EXPECT_EQ(v.utimens("/f", explicitTimes), c.explicitRc);
        EXPECT_EQ(v.utimens("/f", nowAndExplicit), c.explicitRc);
        EXPECT_EQ(v.utimens("/f", now), c.nowRc);
    }
    v.setCaller({0x1000, 1});
    ASSERT_EQ(v.utimens("/f", explicitTimes), 0);
    struct stat st {};
    ASSERT_EQ(v.getattr("/f", st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000);
    EXPECT_EQ(st.st_atim.tv_sec, 1000);
}

}  // namespace
}  // namespace tools::test
