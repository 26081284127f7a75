// vardo-nand mount as programs expect a file system to behave, through a real kernel
// mount: a removed open file lives on for its descriptors; descriptors of one file read
// what the others wrote; a rename that would make a path too long is refused; times set
// by programs hold for the mount's life; folder link counts; node types the device cannot
// hold are refused with EPERM; a signal unmounts in order; tar, cp -p and rsync --inplace.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "tests/tools/mount_fixture.h"
#include "tests/tools/run.h"

namespace tools::test {
namespace {

uint64_t freeBlocks(const std::string& mountDir) {
    struct statvfs st {};
    EXPECT_EQ(::statvfs(mountDir.c_str(), &st), 0);
    return st.f_bfree;
}

std::string readAll(int fd, off_t from) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, from)) > 0; from += n) {
        out.append(buf, size_t(n));
    }
    return out;
}

// A descriptor closed when it goes, so that a failed check leaves no file of the mount
// open (which would keep the unmount waiting).
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    operator int() const { return fd_; }
    int close() {
        int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
    return ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

// A program that removes a file it holds open and goes on using it, as tmpfile() users,
// editors and compilers do: the name goes at once, the data stays readable and writable
// through every descriptor until the last is closed, and then nothing of it is left.
TEST_F(NandMount, AnOpenFileRemovedLivesOnForItsDescriptors) {
    makeImage();
    Mount m(image, mountDir);
    ASSERT_TRUE(m.up()) << m.errors();
    uint64_t before = freeBlocks(mountDir);
    std::string path = mountDir + "/scratch";
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644));
    ASSERT_GE(fd, 0) << std::strerror(errno);
    Fd other(::open(path.c_str(), O_RDONLY));
    ASSERT_GE(other, 0) << std::strerror(errno);
    ASSERT_TRUE(writeAll(fd, pattern(20000, 1)));
    ASSERT_EQ(::fsync(fd), 0);  // in the image, blocks taken, before the name goes
    EXPECT_LT(freeBlocks(mountDir), before);

    ASSERT_EQ(::unlink(path.c_str()), 0) << std::strerror(errno);
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    // Only /sys (the image's keys) is left.
    EXPECT_EQ(listDir(mountDir), std::vector<std::string>{"sys"});
    EXPECT_EQ(freeBlocks(mountDir), before);  // the image let go of it at once
    // Still written and read through its descriptors, each seeing the other's.
    ASSERT_TRUE(writeAll(fd, pattern(5000, 2)));
    std::vector<uint8_t> whole = pattern(20000, 1), tail = pattern(5000, 2);
    whole.insert(whole.end(), tail.begin(), tail.end());
    EXPECT_EQ(readAll(other, 0), std::string(whole.begin(), whole.end()));
    ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 25000);
    EXPECT_EQ(st.st_nlink, 0u);
    // Its attributes and times still change, for its descriptors.
    EXPECT_EQ(::fchmod(fd, 0600), 0) << std::strerror(errno);
    timespec both[2] = {{981173106, 0}, {981173106, 0}};
    EXPECT_EQ(::futimens(fd, both), 0) << std::strerror(errno);
    ASSERT_EQ(::fstat(other, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
    EXPECT_EQ(::ftruncate(fd, 10), 0) << std::strerror(errno);
    EXPECT_EQ(readAll(other, 0), std::string(whole.begin(), whole.begin() + 10));
    // The name is free for a new file, apart from the removed one.
    writeFile(path, std::string("new"));
    EXPECT_EQ(readAll(other, 0).size(), 10u);
    EXPECT_EQ(fd.close(), 0);
    EXPECT_EQ(other.close(), 0);
    EXPECT_EQ(readFile(path), std::vector<uint8_t>({'n', 'e', 'w'}));
    EXPECT_EQ(m.unmount(), 0) << m.errors();
    RunResult r = nand({"check", image});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(nand({"cat", image, "/scratch"}).out, "new");  // and of the removed one nothing
}

// The mount dies while a removed file is still open and written: the image is sound (no
// block held by nothing), the name is gone, and all its room is free again.
TEST_F(NandMount, AMountKilledWhileARemovedFileIsOpenLeavesNothingOfIt) {
    makeImage();
    writeFile(dir / "f", pattern(30000, 3));
    ASSERT_EQ(nand({"put", image, dir / "f", "/f"}).status, 0);
    uint64_t before = 0;
    {
        Mount m(image, mountDir);
        ASSERT_TRUE(m.up()) << m.errors();
        before = freeBlocks(mountDir);
        Fd fd(::open((mountDir + "/f").c_str(), O_RDWR));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::unlink((mountDir + "/f").c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(::pwrite(fd, "changed", 7, 0), 7);
        ASSERT_EQ(::pwrite(fd, "more", 4, 40000), 4);
        // Another file synced: the image file holds the removal, and the mount dies.
        Fd g(::open((mountDir + "/g").c_str(), O_WRONLY | O_CREAT, 0644));
        ASSERT_EQ(::write(g, "g", 1), 1);
        ASSERT_EQ(::fsync(g), 0);
        m.kill();
    }
    RunResult r = nand({"check", image});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(nand({"cat", image, "/f"}).status, 0);
    EXPECT_EQ(nand({"cat", image, "/g"}).out, "g");
    Mount again(image, mountDir);
    ASSERT_TRUE(again.up()) << again.errors();
    // Four blocks of /f free again, one taken by /g.
    EXPECT_EQ(freeBlocks(mountDir), before + 4 - 1);
    EXPECT_EQ(again.unmount(), 0);
}

// A rename over a file that is open: the name holds the moved file at once; the open one
// lives on for its descriptor, and what it writes never reaches the name.
TEST_F(NandMount, ARenameOverAnOpenFileLeavesItToItsDescriptor) {
    makeImage();
    Mount m(image, mountDir);
    ASSERT_TRUE(m.up()) << m.errors();
    writeFile(mountDir + "/a", std::string("old a"));
    writeFile(mountDir + "/b", std::string("the b"));
    Fd fd(::open((mountDir + "/a").c_str(), O_RDWR));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::rename((mountDir + "/b").c_str(), (mountDir + "/a").c_str()), 0)
        << std::strerror(errno);
    EXPECT_EQ(readAll(fd, 0), "old a");
    EXPECT_EQ(readFile(mountDir + "/a"), std::vector<uint8_t>({'t', 'h', 'e', ' ', 'b'}));
    ASSERT_EQ(::pwrite(fd, "new", 3, 0), 3);
    EXPECT_EQ(fd.close(), 0);
    EXPECT_EQ(listDir(mountDir), (std::vector<std::string>{"a", "sys"}));  // sys: the keys
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_EQ(nand({"cat", image, "/a"}).out, "the b");
    EXPECT_EQ(nand({"check", image}).status, 0);
}

// Two files open at once that fit alone but not together: the write that passes the
// room left fails itself with ENOSPC, and every close succeeds.
TEST_F(NandMount, AWriteThatCannotGoInFailsAtTheWriteNotAtTheClose) {
    makeImage();
    Mount m(image, mountDir);
    ASSERT_TRUE(m.up()) << m.errors();
    const size_t room = size_t(freeBlocks(mountDir)) * 8192;
    Fd first(::open((mountDir + "/first").c_str(), O_WRONLY | O_CREAT, 0644));
    Fd second(::open((mountDir + "/second").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(writeAll(first, pattern(room - 8192, 1)));
    ASSERT_TRUE(writeAll(second, pattern(8192, 2)));  // the last block: fits
    errno = 0;
    EXPECT_EQ(::write(second, "x", 1), -1);  // one byte past it
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(first.close(), 0) << std::strerror(errno);
    EXPECT_EQ(second.close(), 0) << std::strerror(errno);
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_EQ(nand({"cat", image, "/second"}).out.size(), 8192u);
    EXPECT_EQ(nand({"cat", image, "/first"}).out.size(), room - 8192);
    EXPECT_EQ(nand({"check", image}).status, 0);
}

// While one descriptor writes, every other reads what it wrote, and stat agrees.
TEST_F(NandMount, ReadsSeeWhatAnotherDescriptorWrote) {
    makeImage();
    Mount m(image, mountDir);
    ASSERT_TRUE(m.up()) << m.errors();
    std::string path = mountDir + "/f";
    Fd writer(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "hello", 5), 5);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    Fd reader(::open(path.c_str(), O_RDONLY));
    ASSERT_GE(reader, 0);
    EXPECT_EQ(readAll(reader, 0), "hello");
    ASSERT_EQ(::pwrite(writer, "J", 1, 0), 1);
    ASSERT_EQ(::write(writer, " world", 6), 6);
    EXPECT_EQ(readAll(reader, 0), "Jello world");
    // A third, opened for reading and writing, shares it too.
    Fd both(::open(path.c_str(), O_RDWR));
    ASSERT_GE(both, 0);
    EXPECT_EQ(readAll(both, 6), "world");
    both.close();
    reader.close();
    writer.close();
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_EQ(nand({"cat", image, "/f"}).out, "Jello world");
}

// A folder renamed while a file in it is open: the file, its times and what its
// descriptor writes go with it to the new place.
TEST_F(NandMount, AFileOpenInAMovedFolderGoesWithIt) {
    makeImage();
    Mount m(image, mountDir);
    ASSERT_TRUE(m.up()) << m.errors();
    ASSERT_EQ(::mkdir((mountDir + "/d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((mountDir + "/d/in").c_str(), 0755), 0);
    Fd fd(::open((mountDir + "/d/in/f").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "before", 6), 6);
    timespec both[2] = {{981173106, 0}, {981173106, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (mountDir + "/d/in/f").c_str(), both, 0), 0);
    ASSERT_EQ(::rename((mountDir + "/d").c_str(), (mountDir + "/e").c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::stat((mountDir + "/e/in/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 6);
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106);
    ASSERT_EQ(::pwrite(fd, "after!", 6, 0), 6);
    EXPECT_EQ(fd.close(), 0) << std::strerror(errno);
    EXPECT_EQ(readFile(mountDir + "/e/in/f"), std::vector<uint8_t>({'a', 'f', 't', 'e', 'r', '!'}));
    EXPECT_EQ(::stat((mountDir + "/d").c_str(), &st), -1);
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_EQ(nand({"cat", image, "/e/in/f"}).out, "after!");
    EXPECT_NE(nand({"cat", image, "/d/in/f"}).status, 0);
    EXPECT_EQ(nand({"check", image}).status, 0);
}

// A folder renamed so that a path below it would pass the 63-byte limit is refused, and
// stays where it was; at the limit the rename goes through.
TEST_F(NandMount, ARenameThatWouldMakeAPathTooLongIsRefused) {
    makeImage();
    // Below /p the longest path is 50 bytes: three 12-byte folders and a 10-byte file.
    fsys::path tree = dir.path() / "p";
    fsys::path deep = tree / "aaaaaaaaaaaa" / "bbbbbbbbbbbb" / "cccccccccccc";
    fsys::create_directories(deep);
    writeFile((deep / "ffffffffff").string(), std::string("x"));
    ASSERT_EQ(nand({"put", "-r", image, tree.string(), "/p"}).status, 0);
    ASSERT_EQ(nand({"mkdir", image, "/w"}).status, 0);
    Mount m(image, mountDir);
    ASSERT_TRUE(m.up()) << m.errors();
    const std::string below = "/aaaaaaaaaaaa/bbbbbbbbbbbb/cccccccccccc/ffffffffff";
    ASSERT_EQ(below.size(), 50u);
    // "/w/" and the new name, then the 50 bytes: 62, 63 and 64 bytes long.
    struct Case {
        size_t nameLength;
        int error;  // 0: renamed
    };
    const std::string from = mountDir + "/p";
    std::string at = from;
    for (Case c : {Case{11, ENAMETOOLONG}, Case{9, 0}, Case{10, 0}}) {
        std::string to = mountDir + "/w/" + std::string(c.nameLength, 'n');
        int rc = ::rename(at.c_str(), to.c_str());
        SCOPED_TRACE(c.nameLength);
        if (c.error == 0) {
            EXPECT_EQ(rc, 0) << std::strerror(errno);
            at = to;
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(readFile(at + below), std::vector<uint8_t>{'x'});
    }
    // mv says so as for any other too-long path.
    RunResult r = run(findProgram({"/usr/bin/mv", "/bin/mv"}), {at, mountDir + "/w/nnnnnnnnnnn"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("File name too long"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(at + below), std::vector<uint8_t>{'x'});
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_EQ(nand({"check", image}).status, 0);
}

timespec mtimeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

// 2001-02-03 04:05:06 UTC, and a second time for files set from the PC.
constexpr time_t kSetTime = 981173106;
constexpr time_t kPcTime = 1012345678;

// Times set by touch, cp -p and tar x, and changed by writes, hold until the unmount;
// after it every node shows the time of the next mount again.
TEST_F(NandMount, TimesSetByProgramsHoldForTheMountsLife) {
    makeImage();
    fsys::path tree = makeTree("tree", 1);
    for (const char* f : {"one", "sub/page"}) {
        timespec both[2] = {{kPcTime, 0}, {kPcTime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (tree / f).c_str(), both, 0), 0);
    }
    RunResult tarred = run(findProgram({"/usr/bin/tar", "/bin/tar"}),
                           {"-cf", dir / "t.tar", "-C", tree.string(), "."});
    ASSERT_EQ(tarred.status, 0) << tarred.err;
    {
        Mount m(image, mountDir);
        ASSERT_TRUE(m.up()) << m.errors();
        RunResult r = run(findProgram({"/usr/bin/touch", "/bin/touch"}),
                          {"-d", "@" + std::to_string(kSetTime), mountDir + "/touched"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mtimeOf(mountDir + "/touched").tv_sec, kSetTime);
        r = run(findProgram({"/usr/bin/cp", "/bin/cp"}), {"-p", tree / "one", mountDir + "/kept"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mtimeOf(mountDir + "/kept").tv_sec, kPcTime);
        ASSERT_EQ(::mkdir((mountDir + "/x").c_str(), 0755), 0);
        r = run(findProgram({"/usr/bin/tar", "/bin/tar"}),
                {"-xf", dir / "t.tar", "-C", mountDir + "/x"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mtimeOf(mountDir + "/x/sub/page").tv_sec, kPcTime);
        EXPECT_EQ(mtimeOf(mountDir + "/x/one").tv_sec, kPcTime);
        // A rename keeps a file's times; a write changes them to now.
        ASSERT_EQ(::rename((mountDir + "/kept").c_str(), (mountDir + "/moved").c_str()), 0);
        EXPECT_EQ(mtimeOf(mountDir + "/moved").tv_sec, kPcTime);
        time_t start = std::time(nullptr);
        writeFile(mountDir + "/moved", std::string("rewritten"));
        EXPECT_GE(mtimeOf(mountDir + "/moved").tv_sec, start);
        // Making a name changes its folder's time to now.
        ASSERT_EQ(::mkdir((mountDir + "/y").c_str(), 0755), 0);
        timespec old[2] = {{kSetTime, 0}, {kSetTime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (mountDir + "/y").c_str(), old, 0), 0);
        writeFile(mountDir + "/y/new", std::string("n"));
        EXPECT_GE(mtimeOf(mountDir + "/y").tv_sec, start);
        EXPECT_EQ(m.unmount(), 0);
    }
    time_t remounted = std::time(nullptr);
    Mount m(image, mountDir);
    ASSERT_TRUE(m.up()) << m.errors();
    EXPECT_GE(mtimeOf(mountDir + "/touched").tv_sec, remounted);
    EXPECT_GE(mtimeOf(mountDir + "/x/one").tv_sec, remounted);
    EXPECT_EQ(m.unmount(), 0);
}

// rsync as the documentation says to run it: --inplace (its temporary names do not fit in
// 12 bytes), and after a remount --size-only or --checksum (the times are gone).
TEST_F(NandMount, RsyncInPlaceCopiesAndASecondRunFindsNothingToDo) {
    std::string rsync = findProgram({"/usr/bin/rsync"});
    if (rsync.empty()) {
        GTEST_SKIP() << "no rsync here (scripts/deps.sh installs it)";
    }
    makeImage();
    fsys::path tree = makeTree("tree", 1);
    // Times of their own, apart from the mount's: a second run finds nothing to do only
    // if the copy kept them.
    for (const fsys::directory_entry& e : fsys::recursive_directory_iterator(tree)) {
        timespec old[2] = {{kSetTime, 0}, {kSetTime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), old, 0), 0);
    }
    std::string src = tree.string() + "/", dst = mountDir + "/r/";
    {
        Mount m(image, mountDir);
        ASSERT_TRUE(m.up()) << m.errors();
        // Without --inplace, rsync's temporary names are refused.
        RunResult r = run(rsync, {"-rt", src, dst});
        EXPECT_NE(r.status, 0);
        r = run(rsync, {"-rt", "--inplace", src, dst});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(snapshot(dst), snapshot(tree));
        // Sizes and times match within the mount's life: nothing is sent again.
        r = run(rsync, {"-rt", "--inplace", "--itemize-changes", src, dst});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        // A changed file is sent again. (Its time is set apart: rsync compares whole
        // seconds, and a change within the second of the copy looks like none.)
        writeFile((tree / "sub" / "page").string(), pattern(5000, 9));
        timespec apart[2] = {{kPcTime, 0}, {kPcTime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (tree / "sub" / "page").c_str(), apart, 0), 0);
        r = run(rsync, {"-rt", "--inplace", "--itemize-changes", src, dst});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("sub/page"), std::string::npos) << r.out;
        EXPECT_EQ(snapshot(dst), snapshot(tree));
        EXPECT_EQ(m.unmount(), 0);
    }
    Mount m(image, mountDir);
    ASSERT_TRUE(m.up()) << m.errors();
    for (const char* how : {"--size-only", "--checksum"}) {
        RunResult r = run(rsync, {"-r", "--inplace", how, "--itemize-changes", src, dst});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "") << how;
    }
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_EQ(nand({"check", image}).status, 0);
}

// A folder's link count is 2 and one for each folder in it.
TEST_F(NandMount, FolderLinkCountsCountTheirSubfolders) {
    makeImage();
    ASSERT_EQ(nand({"mkdir", image, "/d"}).status, 0);
    for (const char* sub : {"/d/a", "/d/b", "/d/c", "/d/a/inner"}) {
        ASSERT_EQ(nand({"mkdir", image, sub}).status, 0);
    }
    writeFile(dir / "f", std::string("f"));
    ASSERT_EQ(nand({"put", image, dir / "f", "/d/file"}).status, 0);
    Mount m(image, mountDir);
    ASSERT_TRUE(m.up()) << m.errors();
    struct Case {
        const char* path;
        nlink_t links;
    };
    for (Case c :
         {Case{"/", 4}, Case{"/d", 5}, Case{"/d/a", 3}, Case{"/d/b", 2}, Case{"/d/file", 1}}) {
        struct stat st {};
        ASSERT_EQ(::stat((mountDir + c.path).c_str(), &st), 0) << c.path;
        EXPECT_EQ(st.st_nlink, c.links) << c.path;
    }
    ASSERT_EQ(::rmdir((mountDir + "/d/b").c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::stat((mountDir + "/d").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 4u);
    EXPECT_EQ(m.unmount(), 0);
}

// Symbolic and hard links, FIFOs and device nodes are refused with EPERM, as file systems
// without them refuse them; mknod of a regular file makes one.
TEST_F(NandMount, NodeTypesTheDeviceCannotHoldAreRefusedWithEperm) {
    makeImage();
    writeFile(dir / "f", std::string("f"));
    ASSERT_EQ(nand({"put", image, dir / "f", "/f"}).status, 0);
    Mount m(image, mountDir);
    ASSERT_TRUE(m.up()) << m.errors();
    std::string at = mountDir + "/n";
    struct Case {
        const char* what;
        std::function<int()> make;
        int error;
    };
    const Case cases[] = {
        {"symlink", [&] { return ::symlink("f", at.c_str()); }, EPERM},
        {"link", [&] { return ::link((mountDir + "/f").c_str(), at.c_str()); }, EPERM},
        {"fifo", [&] { return ::mkfifo(at.c_str(), 0644); }, EPERM},
        {"char device", [&] { return ::mknod(at.c_str(), S_IFCHR | 0644, makedev(1, 3)); }, EPERM},
        {"block device", [&] { return ::mknod(at.c_str(), S_IFBLK | 0644, makedev(7, 0)); }, EPERM},
        {"socket", [&] { return ::mknod(at.c_str(), S_IFSOCK | 0644, 0); }, EPERM},
        {"regular file", [&] { return ::mknod(at.c_str(), S_IFREG | 0644, 0); }, 0},
    };
    for (const Case& c : cases) {
        errno = 0;
        int rc = c.make();
        if (c.error == 0) {
            EXPECT_EQ(rc, 0) << c.what << ": " << std::strerror(errno);
        } else {
            EXPECT_EQ(rc, -1) << c.what;
            EXPECT_EQ(errno, c.error) << c.what << ": " << std::strerror(errno);
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(m.unmount(), 0);
}

// Renames the device cannot make: a swap of two names is refused and swaps nothing; a rename
// that may not replace leaves an existing target as it was. Nothing runs from the image.
TEST_F(NandMount, ASwapOfTwoNamesIsRefusedAndNothingRuns) {
    makeImage();
    writeFile(dir / "a", std::string("aaa"));
    writeFile(dir / "b", std::string("bb"));
    ASSERT_EQ(nand({"put", image, dir / "a", "/a"}).status, 0);
    ASSERT_EQ(nand({"put", image, dir / "b", "/b"}).status, 0);
    Mount m(image, mountDir);
    ASSERT_TRUE(m.up()) << m.errors();
    std::string a = mountDir + "/a", b = mountDir + "/b", c = mountDir + "/c";
    errno = 0;
    EXPECT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), -1);
    EXPECT_EQ(errno, EINVAL) << std::strerror(errno);
    errno = 0;
    EXPECT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE), -1);
    EXPECT_EQ(errno, EEXIST) << std::strerror(errno);
    EXPECT_EQ(readFile(a), std::vector<uint8_t>({'a', 'a', 'a'}));
    EXPECT_EQ(readFile(b), std::vector<uint8_t>({'b', 'b'}));
    EXPECT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, c.c_str(), RENAME_NOREPLACE), 0)
        << std::strerror(errno);
    EXPECT_EQ(readFile(c), std::vector<uint8_t>({'a', 'a', 'a'}));
    // A file of the image given every mode bit still does not run.
    (void)::chmod(b.c_str(), 0777);
    char* const argv[] = {const_cast<char*>(b.c_str()), nullptr};
    errno = 0;
    EXPECT_EQ(::execv(b.c_str(), argv), -1);
    EXPECT_EQ(errno, EACCES) << std::strerror(errno);
    EXPECT_EQ(m.unmount(), 0);
}

// In the foreground, Ctrl-C, SIGTERM and SIGHUP unmount in order: exit 0, the image written
// out and the folder a plain folder again.
TEST_F(NandMount, ASignalInTheForegroundUnmountsAndExitsZero) {
    makeImage();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Mount m(image, mountDir);
        ASSERT_TRUE(m.up()) << m.errors();
        std::string name = std::string("/s") + std::to_string(sig);
        writeFile(mountDir + name, std::string(name));
        m.signal(sig);
        EXPECT_EQ(m.wait(), 0) << m.errors();
        struct stat st {
        }, parent{};
        ASSERT_EQ(::stat(mountDir.c_str(), &st), 0);
        ASSERT_EQ(::stat(dir.path().c_str(), &parent), 0);
        EXPECT_EQ(st.st_dev, parent.st_dev);
        EXPECT_EQ(nand({"cat", image, name}).out, name);
    }
    EXPECT_EQ(nand({"check", image}).status, 0);
}

}  // namespace
}  // namespace tools::test
