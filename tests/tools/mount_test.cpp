// vardo-nand mount: through a real kernel mount, ordinary tools copy trees in and out,
// rename and remove; modes show the device's owner, group and access and the chosen user
// meets its checks; a full volume refuses; a crash of the serving process mid-copy
// leaves a sound image. In-process, a power cut at every flash write of a copy through
// the mount's requests leaves each file old or new, never a mixture.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "sim/nandfs/flash.h"
#include "tests/tools/mount_fixture.h"
#include "tests/tools/run.h"
#include "tools/cli.h"
#include "tools/nand_mount.h"
#include "tools/nand_tool.h"

namespace tools::test {
namespace {

TEST_F(NandMount, CopiesATreeInAndOutWithOrdinaryTools) {
    makeImage();
    fsys::path tree = makeTree("tree", 1);
    std::string cp = findProgram({"/usr/bin/cp", "/bin/cp"});
    {
        Mount m(image, mountDir);
        ASSERT_TRUE(m.up()) << m.errors();
        RunResult r = run(cp, {"-r", tree.string(), mountDir + "/t"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(snapshot(mountDir + "/t"), snapshot(tree));
        r = run(cp, {"-r", mountDir + "/t", dir / "back"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(snapshot(dir / "back"), snapshot(tree));
        EXPECT_EQ(m.unmount(), 0) << m.errors();
    }
    // Unmounted, the image holds the tree and is sound.
    RunResult r = nand({"check", image});
    EXPECT_EQ(r.status, 0) << r.out;
    r = nand({"cat", image, "/t/sub/deeper/blocks"});
    EXPECT_TRUE(std::vector<uint8_t>(r.out.begin(), r.out.end()) == pattern(30000, 3));
    r = nand({"get", "-r", image, "/t", dir / "got"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(snapshot(dir / "got"), snapshot(tree));
}

TEST_F(NandMount, RenamesAndRemovesAsRequestsOfTheFileSystem) {
    makeImage();
    fsys::path tree = makeTree("tree", 1);
    ASSERT_EQ(nand({"put", "-r", image, tree.string(), "/t"}).status, 0);
    {
        Mount m(image, mountDir);
        ASSERT_TRUE(m.up()) << m.errors();
        fsys::path t = fsys::path(mountDir) / "t";
        fsys::rename(t / "one", t / "uno");
        fsys::rename(t / "sub", t / "moved");
        // A file renamed over another replaces it.
        fsys::rename(t / "uno", t / "zero");
        EXPECT_EQ(readFile((t / "zero").string()), pattern(1, 1));
        std::error_code ec;
        EXPECT_FALSE(fsys::remove(t / "moved", ec));  // a folder with entries stays
        EXPECT_EQ(ec, std::errc::directory_not_empty);
        EXPECT_TRUE(fsys::remove(t / "empty"));
        EXPECT_TRUE(fsys::remove(t / "moved" / "page"));
        EXPECT_EQ(fsys::remove_all(t / "moved"), 3u);  // the folder, deeper/ and its file
        // A name the device cannot hold is refused as the PC's tools expect.
        EXPECT_EQ(::mkdir((t / "thirteen-char").c_str(), 0755), -1);
        EXPECT_EQ(errno, ENAMETOOLONG);
        EXPECT_EQ(m.unmount(), 0) << m.errors();
    }
    RunResult r = nand({"tree", image, "/t"});
    EXPECT_EQ(r.out,
              "drwrwrw  00000000  0000  00           1  t/\n"
              "-rwrwrw  00000000  0000  00           1    zero\n")
        << r.out;
    EXPECT_EQ(nand({"check", image}).status, 0);
}

TEST_F(NandMount, ModesShowTheDeviceAccessAndTheChosenUserMeetsItsChecks) {
    makeImage();
    writeFile(dir / "f", std::string("contents"));
    struct Node {
        const char* path;
        const char* owner;
        const char* group;
        const char* ownerAccess;
        const char* groupAccess;
        const char* otherAccess;
        mode_t mode;  // as the mount shows it
    };
    // The chosen user is 0x1000 in group 7.
    const Node nodes[] = {
        {"/mine", "0x1000", "7", "3", "1", "0", S_IFREG | 0640},
        {"/mine-ro", "0x1000", "7", "1", "0", "0", S_IFREG | 0400},
        {"/group-rw", "0x2000", "7", "0", "3", "0", S_IFREG | 0060},
        {"/others-r", "0x2000", "8", "3", "3", "1", S_IFREG | 0664},
        {"/closed", "0x2000", "8", "3", "3", "0", S_IFREG | 0660},
    };
    for (const Node& n : nodes) {
        RunResult r = nand({"put", image, dir / "f", n.path, "--owner", n.owner, "--group", n.group,
                            "--owner-access", n.ownerAccess, "--group-access", n.groupAccess,
                            "--other-access", n.otherAccess});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_EQ(nand({"mkdir", image, "/shut", "--owner", "0x2000", "--other-access", "1"}).status,
              0);
    Mount m(image, mountDir, {"--uid", "0x1000", "--gid", "7"});
    ASSERT_TRUE(m.up()) << m.errors();
    auto canOpen = [&](const char* path, int flags) {
        int fd = ::open((mountDir + path).c_str(), flags, 0644);
        int error = errno;
        if (fd >= 0) {
            ::close(fd);
            return 0;
        }
        return error;
    };
    for (const Node& n : nodes) {
        struct stat st {};
        ASSERT_EQ(::stat((mountDir + n.path).c_str(), &st), 0) << n.path;
        EXPECT_EQ(st.st_mode, n.mode) << n.path;
        EXPECT_EQ(st.st_uid, parseNumber(n.owner, UINT32_MAX, "owner")) << n.path;
        EXPECT_EQ(st.st_gid, parseNumber(n.group, UINT16_MAX, "group")) << n.path;
        EXPECT_EQ(st.st_size, 8) << n.path;
    }
    struct stat shut {};
    ASSERT_EQ(::stat((mountDir + "/shut").c_str(), &shut), 0);
    EXPECT_EQ(shut.st_mode, S_IFDIR | 0775);  // readable folders can be searched
    EXPECT_EQ(canOpen("/mine", O_RDWR), 0);
    EXPECT_EQ(canOpen("/mine-ro", O_RDONLY), 0);
    EXPECT_EQ(canOpen("/mine-ro", O_WRONLY), EACCES);
    EXPECT_EQ(canOpen("/group-rw", O_RDWR), 0);
    EXPECT_EQ(canOpen("/others-r", O_RDONLY), 0);
    EXPECT_EQ(canOpen("/others-r", O_WRONLY | O_TRUNC), EACCES);
    EXPECT_EQ(canOpen("/closed", O_RDONLY), EACCES);
    // A folder of another owner that others only read takes no new names.
    EXPECT_EQ(canOpen("/shut/new", O_WRONLY | O_CREAT), EACCES);
    // What the chosen user makes is its own.
    ASSERT_EQ(canOpen("/made", O_WRONLY | O_CREAT), 0);
    struct stat made {};
    ASSERT_EQ(::stat((mountDir + "/made").c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, 0x1000u);
    EXPECT_EQ(made.st_gid, 7u);
    // A refused write left the file as it was.
    EXPECT_EQ(m.unmount(), 0) << m.errors();
    EXPECT_EQ(nand({"cat", image, "/others-r"}).out, "contents");
}

TEST_F(NandMount, AFullVolumeRefusesTheCopyAndStaysSound) {
    makeImage();  // 57 free blocks of 8 KiB
    writeFile(dir / "fits", pattern(200 * 1024, 1));
    writeFile(dir / "huge", pattern(600 * 1024, 2));
    std::string cp = findProgram({"/usr/bin/cp", "/bin/cp"});
    {
        Mount m(image, mountDir);
        ASSERT_TRUE(m.up()) << m.errors();
        RunResult r = run(cp, {dir / "fits", mountDir + "/fits"});
        ASSERT_EQ(r.status, 0) << r.err;
        r = run(cp, {dir / "huge", mountDir + "/huge"});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(mountDir + "/fits"), pattern(200 * 1024, 1));
        struct statvfs st {};
        ASSERT_EQ(::statvfs(mountDir.c_str(), &st), 0);
        EXPECT_EQ(st.f_bsize, 8192u);
        EXPECT_LT(st.f_bfree, 75u * 1024 / 8);  // less room left than the huge file needs
        // Room made, the copy goes in.
        ASSERT_EQ(::unlink((mountDir + "/fits").c_str()), 0);
        ::unlink((mountDir + "/huge").c_str());
        writeFile(dir / "big", pattern(300 * 1024, 3));
        r = run(cp, {dir / "big", mountDir + "/big"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(m.unmount(), 0) << m.errors();
    }
    EXPECT_EQ(nand({"check", image}).status, 0);
    RunResult r = nand({"cat", image, "/big"});
    EXPECT_TRUE(std::vector<uint8_t>(r.out.begin(), r.out.end()) == pattern(300 * 1024, 3));
}

// The serving process killed while cp replaces a tree file by file: the image mounts, is
// sound, and every file holds its old contents or all of its new ones.
TEST_F(NandMount, AProcessKilledDuringACopyLeavesEachFileOldOrNew) {
    makeImage({"--blocks", "256"});
    fsys::path oldTree = dir.path() / "old", newTree = dir.path() / "new";
    fsys::create_directories(oldTree);
    fsys::create_directories(newTree);
    const int files = 40;
    for (int i = 0; i < files; i++) {
        std::string name = "f" + std::to_string(i);
        writeFile((oldTree / name).string(), pattern(12000, uint8_t(i)));
        writeFile((newTree / name).string(), pattern(16000, uint8_t(100 + i)));
    }
    ASSERT_EQ(nand({"put", "-r", image, oldTree.string(), "/t"}).status, 0);
    std::string cp = findProgram({"/usr/bin/cp", "/bin/cp"});
    {
        Mount m(image, mountDir);
        ASSERT_TRUE(m.up()) << m.errors();
        std::vector<std::string> args{cp};
        for (int i = 0; i < files; i++) {
            args.push_back((newTree / ("f" + std::to_string(i))).string());
        }
        args.push_back(mountDir + "/t");
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // cp's complaints about the dead mount are expected; they go nowhere.
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        pid_t copier;
        int spawned = posix_spawn(&copier, cp.c_str(), &quiet, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&quiet);
        ASSERT_EQ(spawned, 0);
        // Killed as soon as the first file has arrived.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline &&
               readFile(mountDir + "/t/f0") != pattern(16000, 100)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m.kill();
        int status = 0;
        waitpid(copier, &status, 0);
    }
    RunResult r = nand({"check", image});
    EXPECT_EQ(r.status, 0) << r.out;
    int fresh = 0, stale = 0;
    for (int i = 0; i < files; i++) {
        std::string name = "/t/f" + std::to_string(i);
        RunResult c = nand({"cat", image, name});
        ASSERT_EQ(c.status, 0) << name << ": " << c.err;
        std::vector<uint8_t> got(c.out.begin(), c.out.end());
        bool isNew = got == pattern(16000, uint8_t(100 + i));
        bool isOld = got == pattern(12000, uint8_t(i));
        EXPECT_TRUE(isNew || isOld) << name << ": " << got.size() << " bytes";
        fresh += isNew;
        stale += isOld;
    }
    EXPECT_GE(fresh, 1);  // the kill came after the first file
    std::printf("killed with %d files new and %d old\n", fresh, stale);
}

TEST_F(NandMount, TheImageIsLockedWhileMounted) {
    makeImage();
    std::string second = dir / "m2";
    fsys::create_directory(second);
    {
        Mount m(image, mountDir);
        ASSERT_TRUE(m.up()) << m.errors();
        RunResult r = nand({"mount", image, second});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("vardo-nand: " + image + ": in use by process ", 0), 0u) << r.err;
        struct stat st {
        }, parent{};
        ::stat(second.c_str(), &st);
        ::stat(dir.path().c_str(), &parent);
        EXPECT_EQ(st.st_dev, parent.st_dev);  // the second folder stayed a plain folder
        EXPECT_EQ(m.unmount(), 0) << m.errors();
    }
    // Unmounted, the image is free again.
    Mount again(image, second);
    EXPECT_TRUE(again.up()) << again.errors();
    EXPECT_EQ(again.unmount(), 0) << again.errors();
}

// In the foreground on a terminal, a file copied in shows the progress of its way into
// the image, cleared when it is in.
TEST_F(NandMount, InTheForegroundACopyShowsItsProgressOnTheTerminal) {
    makeImage();
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    setenv("VARDO_PROGRESS_DELAY_MS", "0", 1);
    std::string seen;
    {
        Mount m(image, mountDir, {}, slave);
        unsetenv("VARDO_PROGRESS_DELAY_MS");
        ::close(slave);
        ASSERT_TRUE(m.up());
        writeFile(mountDir + "/big", pattern(200 * 1024, 1));
        EXPECT_EQ(readFile(mountDir + "/big"), pattern(200 * 1024, 1));
        EXPECT_EQ(m.unmount(), 0);
    }
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) {
        seen.append(buf, size_t(n));
    }
    ::close(master);
    const std::string clear = "\r\033[K";
    EXPECT_NE(seen.find(clear + "writing /big: "), std::string::npos) << seen;
    ASSERT_GE(seen.size(), clear.size());
    EXPECT_EQ(seen.substr(seen.size() - clear.size()), clear) << seen;
    EXPECT_EQ(seen.find('\n'), std::string::npos) << seen;
}

// Whether any process has path open (its file descriptors, by /proc).
bool openedByAnyProcess(const std::string& path) {
    std::error_code ec;
    fsys::path target = fsys::canonical(path, ec);
    for (const fsys::directory_entry& proc : fsys::directory_iterator("/proc", ec)) {
        std::error_code fdError;
        for (const fsys::directory_entry& fd :
             fsys::directory_iterator(proc.path() / "fd", fdError)) {
            std::error_code linkError;
            if (fsys::read_symlink(fd.path(), linkError) == target) {
                return true;
            }
        }
    }
    return false;
}

TEST_F(NandMount, InTheBackgroundTheCommandReturnsOnceTheMountIsInPlace) {
    makeImage();
    RunResult r = nand({"mount", image, mountDir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // In place at once: no waiting for it.
    writeFile(mountDir + "/made", std::string("in the background"));
    EXPECT_EQ(readFile(mountDir + "/made").size(), 17u);
    std::string fusermount = findProgram({"/usr/bin/fusermount3", "/bin/fusermount3"});
    ASSERT_EQ(run(fusermount, {"-u", mountDir}).status, 0);
    // The serving process writes the image out and ends.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (openedByAnyProcess(image) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(openedByAnyProcess(image));
    EXPECT_EQ(nand({"cat", image, "/made"}).out, "in the background");
    EXPECT_EQ(nand({"check", image}).status, 0);
    // What cannot be mounted is said by the command itself, with its status.
    r = nand({"mount", dir / "missing.img", mountDir});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "vardo-nand: cannot open " + (dir / "missing.img") + ": No such file or directory\n");
    r = nand({"mount", image, dir / "nofolder"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vardo-nand: cannot mount on " + (dir / "nofolder") + ": not a folder\n");
}

// A power cut at every flash write of a copy through the mount's requests: the image
// mounts, is sound, and each file is old or new, whole.
TEST(NandMountRequests, APowerCutAtAnyWriteLeavesEachFileOldOrNew) {
    using nandfs::Flash;
    std::shared_ptr<Flash> flash = Flash::createInMemory(nandfs::Geometry{512, 16, 16, 64}, {});
    std::string error;
    auto fs = nandfs::FileSystem::formatNew(flash, nandfs::FormatOptions{64}, error);
    ASSERT_TRUE(fs) << error;
    const std::vector<uint8_t> oldData = pattern(9000, 1), newData = pattern(14000, 2),
                               added = pattern(3000, 3);
    makeNandDir(*fs, "/d", false, {});
    putNandFile(*fs, "/d/f", oldData, {});
    fs.reset();
    const std::vector<uint8_t> start = flash->imageBytes();

    // The copy as the kernel hands it over: a new folder and file, a file replaced, in
    // pieces of 4 KiB.
    auto copy = [&](MountedVolume& v) {
        auto writeAll = [&](uint64_t h, const std::vector<uint8_t>& bytes) {
            for (size_t at = 0; at < bytes.size(); at += 4096) {
                size_t n = std::min<size_t>(4096, bytes.size() - at);
                if (v.write(h, reinterpret_cast<const char*>(bytes.data() + at), n, at) != int(n)) {
                    return false;
                }
            }
            return true;
        };
        uint64_t h = 0;
        bool ok = v.mkdir("/e", 0755) == 0;
        ok = ok && v.create("/e/new", 0644, O_WRONLY | O_CREAT, h) == 0 && writeAll(h, added);
        ok = ok && v.release(h) == 0;
        ok = ok && v.open("/d/f", O_WRONLY | O_TRUNC, h) == 0 && writeAll(h, newData);
        ok = ok && v.release(h) == 0;
        return ok;
    };
    std::shared_ptr<Flash> probe = Flash::fromBytes(start, error);
    uint64_t writes = 0;
    {
        MountedVolume v(mountFlash(probe), nandfs::Identity{});
        uint64_t before = probe->writeOperations();
        ASSERT_TRUE(copy(v));
        writes = probe->writeOperations() - before;
    }
    ASSERT_GT(writes, 10u);
    std::set<std::string> outcomes;
    for (uint64_t cut = 1; cut <= writes; cut++) {
        std::shared_ptr<Flash> f = Flash::fromBytes(start, error);
        ASSERT_TRUE(f) << error;
        {
            MountedVolume v(mountFlash(f), nandfs::Identity{});
            f->armPowerCut(cut, nandfs::CutMode::kTorn);
            EXPECT_FALSE(copy(v)) << cut;
        }
        f->powerOn();
        std::unique_ptr<nandfs::FileSystem> after;
        ASSERT_NO_THROW(after = mountFlash(f)) << cut;
        EXPECT_EQ(after->check(), std::vector<std::string>{}) << cut;
        std::vector<uint8_t> got = readNandFile(*after, "/d/f");
        ASSERT_TRUE(got == oldData || got == newData) << "cut " << cut << ": " << got.size();
        nandfs::Attr a;
        if (after->getAttr(kToolIdentity, "/e/new", a) == nandfs::kOk) {
            std::vector<uint8_t> n = readNandFile(*after, "/e/new");
            EXPECT_TRUE(n.empty() || n == added) << "cut " << cut << ": " << n.size();
        }
        outcomes.insert(got == oldData ? "old" : "new");
    }
    EXPECT_EQ(outcomes, (std::set<std::string>{"old", "new"}));
    std::printf("copy through the mount swept over %llu cut points\n",
                static_cast<unsigned long long>(writes));
}

}  // namespace
}  // namespace tools::test
