// vardo-nand mount with more than one user of the PC: each request is decided as the
// process that made it, by the documented mapping (root and the mount's user act as
// --uid/--gid, users named by --map-user as their entry, everyone else as an outsider who
// owns nothing), so the image's access rules hold for every caller. A read-only mount
// takes a reader's lock, so the read-only commands work beside it.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/tools/mount_fixture.h"
#include "tests/tools/run.h"
#include "tools/cli.h"
#include "tools/nand_mount.h"

namespace tools::test {
namespace {

TEST(MountUserMap, EachPcUserActsAsTheDocumentedIdentity) {
    UserMap map;
    map.mounter = {0x1000, 7};
    map.users[65534] = {0x2000, 8};
    map.users[0] = {0x3000, 9};
    struct Case {
        uid_t pcUser;
        uid_t mountUser;
        nandfs::Identity as;
    };
    const Case cases[] = {
        {0, 1000, {0x3000, 9}},               // a mapping names root: it wins
        {1000, 1000, {0x1000, 7}},            // the mount's own user
        {65534, 0, {0x2000, 8}},              // mapped
        {1001, 1000, {0xFFFFFFFEu, 0xFFFE}},  // anyone else
    };
    for (const Case& c : cases) {
        nandfs::Identity got = map.of(c.pcUser, c.mountUser);
        EXPECT_EQ(got.uid, c.as.uid) << c.pcUser;
        EXPECT_EQ(got.gid, c.as.gid) << c.pcUser;
    }
    UserMap plain;
    plain.mounter = {0x1000, 7};
    EXPECT_EQ(plain.of(0, 1000).uid, 0x1000u);  // root, unmapped, acts as the mount's user
}

TEST(MountUserMap, MappingsAreParsedOrRefusedByName) {
    auto [user, who] = parseUserMapping("65534:0x2000:8");
    EXPECT_EQ(user, 65534u);
    EXPECT_EQ(who.uid, 0x2000u);
    EXPECT_EQ(who.gid, 8u);
    if (const passwd* pw = getpwnam("nobody")) {
        EXPECT_EQ(parseUserMapping("nobody:1:0xFFFF").first, uint32_t(pw->pw_uid));
        EXPECT_EQ(parseUserMapping("nobody:1:0xFFFF").second.gid, 0xFFFFu);
    }
    for (const char* bad : {"65534:1", ":1:2", "65534:1:0x10000", "no-such-user-here:1:2",
                            "65534:x:2", "65534:1:2:3"}) {
        EXPECT_THROW(parseUserMapping(bad), UsageError) << bad;
    }
}

// Runs a shell command line as user nobody.
class AsNobody : public NandMount {
  protected:
    void SetUp() override {
        NandMount::SetUp();
        if (IsSkipped()) {
            return;
        }
        const passwd* pw = getpwnam("nobody");
        if (getuid() != 0 || pw == nullptr || findProgram({"/usr/bin/setpriv"}).empty()) {
            GTEST_SKIP() << "acting as another user needs root, a user nobody and setpriv";
        }
        nobody = pw->pw_uid;
        nogroup = pw->pw_gid;
        // nobody reaches the mount through the scratch folder.
        fsys::permissions(dir.path(), fsys::perms::owner_all | fsys::perms::others_exec |
                                          fsys::perms::group_exec);
    }

    RunResult asNobody(const std::string& command) {
        return run("/usr/bin/setpriv",
                   {"--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nogroup),
                    "--clear-groups", "/bin/sh", "-c", command});
    }

    uid_t nobody = 0;
    gid_t nogroup = 0;
};

// The image as its titles own it: files of 0x1000 that others may read, may only write,
// or not use at all, in a folder that others may only read, and one open to everyone.
void plantFiles(const std::string& image, const std::string& source) {
    struct Node {
        const char* path;
        const char* otherAccess;
    };
    ASSERT_EQ(
        nand({"mkdir", image, "/d", "--owner", "0x1000", "--group", "7", "--other-access", "1"})
            .status,
        0);
    ASSERT_EQ(nand({"mkdir", image, "/open", "--owner", "0x1000", "--other-access", "3"}).status,
              0);
    for (Node n : {Node{"/d/pub", "1"}, Node{"/d/drop", "2"}, Node{"/d/shut", "0"},
                   Node{"/open/all", "3"}}) {
        RunResult r =
            nand({"put", image, source, n.path, "--owner", "0x1000", "--group", "7",
                  "--owner-access", "3", "--group-access", "0", "--other-access", n.otherAccess});
        ASSERT_EQ(r.status, 0) << r.err;
    }
}

TEST_F(AsNobody, AnotherUserIsRefusedWhereTheImageSaysNo) {
    makeImage();
    writeFile(dir / "src", std::string("contents"));
    plantFiles(image, dir / "src");
    Mount m(image, mountDir, {"--uid", "0x1000", "--gid", "7", "-o", "allow_other"});
    ASSERT_TRUE(m.up()) << m.errors();
    const std::string d = mountDir + "/d";
    struct Case {
        std::string command;
        bool allowed;
    };
    const Case cases[] = {
        {"cat " + d + "/pub", true},
        {"cat " + d + "/shut", false},
        {"ls " + d, true},
        {"echo x > " + d + "/pub", false},  // others only read it
        {"exec 3<>" + d + "/drop", false},  // read and write, where others only write
        {"exec 3>>" + d + "/drop", true},   // writing alone is granted
        {"cat " + d + "/drop", false},
        {"truncate -s 0 " + d + "/pub", false},
        {"rm -f " + d + "/pub", false},  // the folder is only readable to others
        {"mv " + d + "/pub " + d + "/moved", false},
        {"mkdir " + d + "/new", false},
        {"touch " + d + "/new", false},
        {"chmod 666 " + d + "/pub", false},  // not the owner
        {"chown " + std::to_string(nobody) + " " + d + "/pub", false},
        {"touch -d @1000000000 " + d + "/pub", false},
        {"echo y > " + mountDir + "/open/all", true},  // open to everyone
        {"echo z > " + mountDir + "/open/mine", true},
    };
    for (const Case& c : cases) {
        RunResult r = asNobody(c.command);
        EXPECT_EQ(r.status == 0, c.allowed) << c.command << ": " << r.err;
    }
    // What the outsider made is nobody's in the image, not the mount user's.
    struct stat st {};
    ASSERT_EQ(::stat((mountDir + "/open/mine").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, UserMap::kOutsider.uid);
    EXPECT_EQ(st.st_gid, UserMap::kOutsider.gid);
    // The mount's own user (root here) still acts as 0x1000, the owner.
    EXPECT_EQ(::chmod((d + "/pub").c_str(), 0600), 0) << std::strerror(errno);
    EXPECT_EQ(m.unmount(), 0) << m.errors();
    EXPECT_EQ(nand({"cat", image, "/d/pub"}).out, "contents");
    EXPECT_EQ(nand({"cat", image, "/open/all"}).out, "y\n");
    EXPECT_EQ(nand({"check", image}).status, 0);
}

TEST_F(AsNobody, AMappedUserActsAsItsEntry) {
    makeImage();
    writeFile(dir / "src", std::string("contents"));
    plantFiles(image, dir / "src");
    Mount m(image, mountDir,
            {"--uid", "0x2000", "--map-user", "nobody:0x1000:7", "-o", "allow_other"});
    ASSERT_TRUE(m.up()) << m.errors();
    const std::string d = mountDir + "/d";
    for (const std::string& command : {"echo mapped > " + d + "/pub", "cat " + d + "/shut",
                                       "chmod 644 " + d + "/shut", "mkdir " + d + "/new"}) {
        RunResult r = asNobody(command);
        EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    }
    struct stat st {};
    ASSERT_EQ(::stat((d + "/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0x1000u);
    EXPECT_EQ(m.unmount(), 0) << m.errors();
    EXPECT_EQ(nand({"cat", image, "/d/pub"}).out, "mapped\n");
}

// Mounted read-only, the image is locked for reading only: ls, info and check work beside
// the mount, and so does a second read-only mount; a writer is refused.
TEST_F(NandMount, AReadOnlyMountTakesAReadersLock) {
    makeImage();
    writeFile(dir / "src", std::string("contents"));
    ASSERT_EQ(nand({"put", image, dir / "src", "/f"}).status, 0);
    std::string second = dir / "m2";
    fsys::create_directory(second);
    Mount m(image, mountDir, {"-o", "ro"});
    ASSERT_TRUE(m.up()) << m.errors();
    EXPECT_EQ(readFile(mountDir + "/f"),
              std::vector<uint8_t>({'c', 'o', 'n', 't', 'e', 'n', 't', 's'}));
    for (std::vector<std::string> command : {std::vector<std::string>{"ls", image, "/"},
                                             {"info", image},
                                             {"check", image},
                                             {"cat", image, "/f"}}) {
        RunResult r = nand(command);
        EXPECT_EQ(r.status, 0) << command[0] << ": " << r.err;
    }
    RunResult r = nand({"put", image, dir / "src", "/g"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("in use by process"), std::string::npos) << r.err;
    {
        Mount reader(image, second, {"-o", "ro"});
        EXPECT_TRUE(reader.up()) << reader.errors();
        EXPECT_EQ(reader.unmount(), 0);
    }
    r = nand({"mount", image, second});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("in use by process"), std::string::npos) << r.err;
    // Nothing is written through it.
    errno = 0;
    EXPECT_EQ(::open((mountDir + "/g").c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(m.unmount(), 0) << m.errors();
}

}  // namespace
}  // namespace tools::test
