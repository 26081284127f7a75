// The native board's staging memory borrowing a package file's pages instead of copying
// them: the bytes are the file's, and stay what the file held at the read whatever
// happens to the file later.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/magic.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "runtime/memmap.h"
#include "sim/host/semihost.h"
#include "sim/native/memory.h"
#include "tests/titlecmds/title_fixture.h"

namespace {

using titletest::deviceMemory;

constexpr size_t kMiB = 1u << 20;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    uint32_t x = 0x9e3779b9u * (seed + 1u);
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = uint8_t(x >> 24);
    }
    return b;
}

bool lendingFileSystem(long type) {
    switch (static_cast<unsigned long>(type)) {
        case EXT4_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
            return true;
        default:
            return false;
    }
}

class StagingLendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test's own folder where its file system lends pages; a tmpfs with room for
        // the files otherwise (the test then skips where neither lends).
        dir_ = ::testing::TempDir();
        struct statfs fs {};
        if (statfs(dir_.c_str(), &fs) == 0 && !lendingFileSystem(fs.f_type) &&
            statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
            uint64_t(fs.f_bavail) * fs.f_bsize >= 64 * kMiB && access("/dev/shm", W_OK) == 0) {
            dir_ = "/dev/shm/";
        }
        memory_ = deviceMemory();
        ASSERT_NE(memory_.staging, nullptr);
        native::clearDeviceMemory(memory_);
        // Skips when the folder's file system lends nothing (no leases there, or the file
        // is not this process's to lease): the copy then serves, as everywhere else.
        std::string probe = write("probe", pattern(kMiB, 9));
        if (lend(probe, kMiB) == 0) {
            GTEST_SKIP() << dir_ << " lends no pages (a file system without leases, or a file "
                         << "this process may not lease)";
        }
        native::clearDeviceMemory(memory_);
    }
    void TearDown() override {
        native::clearDeviceMemory(memory_);
        for (const std::string& path : written_) {
            std::filesystem::remove(path);
        }
    }
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string path = dir_ + "staging-lend-" + std::to_string(getpid()) + "-" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        written_.push_back(path);
        return path;
    }
    // Lends the whole file at the start of the staging memory; the bytes placed.
    size_t lend(const std::string& path, size_t n) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        size_t placed = native::lendFileToStaging(fd, 0, memory_.staging, n);
        ::close(fd);  // the loan holds the file by a descriptor of its own
        return placed;
    }
    bool stagingHolds(size_t at, const std::vector<uint8_t>& bytes) const {
        return bytes.empty() || std::memcmp(memory_.staging + at, bytes.data(), bytes.size()) == 0;
    }

    board::Memory memory_;
    std::string dir_;
    std::vector<std::string> written_;
};

struct LendCase {
    const char* name;
    size_t fileSize;
    size_t lent;  // whole pages lent; the rest is left to the copy
};

class StagingLendSizes : public StagingLendTest, public ::testing::WithParamInterface<LendCase> {};

// Below 1 MiB the copy is cheaper; above it, whole pages only, the tail left to the copy.
TEST_P(StagingLendSizes, LendsWholePagesOfLongFilesOnly) {
    const LendCase& c = GetParam();
    std::vector<uint8_t> file = pattern(c.fileSize, 1);
    std::string path = write("file", file);
    std::memset(memory_.staging, 0x5a, c.fileSize + 8192);
    EXPECT_EQ(lend(path, c.fileSize + 4096), c.lent);
    EXPECT_EQ(native::stagingLent(), c.lent > 0);
    EXPECT_TRUE(stagingHolds(0, std::vector<uint8_t>(file.begin(), file.begin() + c.lent)));
    // Past the lent pages the staging memory keeps its bytes for the copy to fill.
    EXPECT_EQ(memory_.staging[c.lent], 0x5a);
    EXPECT_EQ(memory_.staging[c.fileSize + 4096], 0x5a);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StagingLendSizes,
                         ::testing::Values(LendCase{"OnePageBelowTheLeast", kMiB - 4096, 0},
                                           LendCase{"OneByteBelowTheLeast", kMiB - 1, 0},
                                           LendCase{"TheLeast", kMiB, kMiB},
                                           LendCase{"OneByteAboveTheLeast", kMiB + 1, kMiB},
                                           LendCase{"ThreeMiBAndATail", 3 * kMiB + 100, 3 * kMiB}),
                         [](const ::testing::TestParamInfo<LendCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(StagingLendTest, MisplacedReadsAreLeftToTheCopy) {
    std::string path = write("file", pattern(2 * kMiB, 2));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // off a page in the file, off a page in the staging memory, past the staging memory
    EXPECT_EQ(native::lendFileToStaging(fd, 100, memory_.staging, kMiB + 4096), 0u);
    EXPECT_EQ(native::lendFileToStaging(fd, 0, memory_.staging + 100, kMiB + 4096), 0u);
    EXPECT_EQ(
        native::lendFileToStaging(fd, 0, memory_.staging + VARDO_STAGING_SIZE - kMiB, kMiB + 4096),
        0u);
    ::close(fd);
    // a file open for writing is never lent: its changes would reach the staging memory
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(native::lendFileToStaging(fd, 0, memory_.staging, 2 * kMiB), 0u);
    ::close(fd);
    EXPECT_FALSE(native::stagingLent());
}

// The monitor writing into staged bytes changes its own copy, never the file.
TEST_F(StagingLendTest, WritesToLentPagesStayInTheStagingMemory) {
    std::vector<uint8_t> file = pattern(2 * kMiB, 3);
    std::string path = write("file", file);
    ASSERT_EQ(lend(path, file.size()), file.size());
    std::memmove(memory_.staging, memory_.staging + kMiB, kMiB);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> now((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(now, file);
    EXPECT_TRUE(stagingHolds(0, std::vector<uint8_t>(file.begin() + kMiB, file.end())));
}

struct ChangeCase {
    const char* name;
    const char* command;  // run by the shell on the file ($F); empty: written by this process
};

class StagingLendChanges : public StagingLendTest,
                           public ::testing::WithParamInterface<ChangeCase> {};

// A program that changes the file waits until the staging memory has its own copy.
TEST_P(StagingLendChanges, StagedBytesAreWhatTheFileHeldAtTheRead) {
    std::vector<uint8_t> file = pattern(3 * kMiB, 4);
    std::string path = write("file", file);
    ASSERT_EQ(lend(path, file.size()), file.size());
    const ChangeCase& c = GetParam();
    if (*c.command == 0) {
        std::vector<uint8_t> other = pattern(kMiB, 5);
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(other.data()), std::streamsize(other.size()));
    } else {
        std::string line = "F='" + path + "'; " + c.command;
        ASSERT_EQ(std::system(line.c_str()), 0) << line;
    }
    EXPECT_FALSE(native::stagingLent());
    EXPECT_TRUE(stagingHolds(0, file));  // a truncated file's pages would fault here
}

INSTANTIATE_TEST_SUITE_P(
    Changes, StagingLendChanges,
    ::testing::Values(
        ChangeCase{"OverwrittenInPlace",
                   "head -c 3145728 /dev/zero | dd of=\"$F\" conv=notrunc status=none"},
        // truncate opens without waiting: turned away (EAGAIN) until the copy is made
        ChangeCase{"Truncated",
                   "for i in $(seq 100); do truncate -s 0 \"$F\" 2>/dev/null && "
                   "exit 0; sleep 0.01; done; exit 1"},
        ChangeCase{"ShortenedToAPage",
                   "for i in $(seq 100); do truncate -s 4096 \"$F\" "
                   "2>/dev/null && exit 0; sleep 0.01; done; exit 1"},
        ChangeCase{"RewrittenByThisProcess", ""}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// A file some other holder may still write (a download in progress, a program that
// mapped it for writing and closed its descriptor) is never lent, only copied: its later
// changes would otherwise show in the staging memory.
struct WriterCase {
    const char* name;
    bool mapped;  // the writer holds a shared writable mapping, its descriptor closed
};

class StagingLendWriters : public StagingLendTest,
                           public ::testing::WithParamInterface<WriterCase> {};

TEST_P(StagingLendWriters, AFileThatCanStillBeWrittenIsNeverLent) {
    std::vector<uint8_t> file = pattern(2 * kMiB, 12);
    std::string path = write("file", file);
    int writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    void* map = nullptr;
    if (GetParam().mapped) {
        map = mmap(nullptr, file.size(), PROT_READ | PROT_WRITE, MAP_SHARED, writer, 0);
        ASSERT_NE(map, MAP_FAILED);
        ::close(writer);
        writer = -1;
    }
    EXPECT_EQ(lend(path, file.size()), 0u);
    EXPECT_FALSE(native::stagingLent());
    if (map != nullptr) {
        munmap(map, file.size());
    } else {
        ::close(writer);
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, StagingLendWriters,
                         ::testing::Values(WriterCase{"OpenForWritingElsewhere", false},
                                           WriterCase{"MappedForWritingDescriptorClosed", true}),
                         [](const ::testing::TestParamInfo<WriterCase>& info) {
                             return std::string(info.param.name);
                         });

// A file replaced by another under its name while the import reads it: the staging
// memory holds the one that was opened, also once the new one changes.
TEST_F(StagingLendTest, AFileReplacedByRenameStaysTheOneOpened) {
    std::vector<uint8_t> file = pattern(2 * kMiB, 13), other = pattern(2 * kMiB, 14);
    std::string path = write("file", file), otherPath = write("other", other);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(native::lendFileToStaging(fd, 0, memory_.staging, file.size()), file.size());
    ::close(fd);
    ASSERT_EQ(std::rename(otherPath.c_str(), path.c_str()), 0);
    ASSERT_EQ(
        std::system(
            ("head -c 2097152 /dev/zero | dd of='" + path + "' conv=notrunc status=none").c_str()),
        0);
    EXPECT_TRUE(stagingHolds(0, file));
}

// Two boards importing the same package: each holds a lease of its own; a program that
// then overwrites the file waits for both, and each keeps what the file held.
TEST_F(StagingLendTest, TwoBoardsLendingTheSameFileEachKeepTheBytesTheyRead) {
    std::vector<uint8_t> file = pattern(2 * kMiB, 15);
    std::string path = write("file", file);
    int ready[2], go[2], verdict[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(verdict), 0);
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // The other board: the same staging address, a process of its own.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char c =
            fd >= 0 && native::lendFileToStaging(fd, 0, memory_.staging, file.size()) == file.size()
                ? 'y'
                : 'n';
        if (fd >= 0) {
            ::close(fd);
        }
        (void)!::write(ready[1], &c, 1);
        (void)!::read(go[0], &c, 1);  // the lease break comes while this waits
        c = !native::stagingLent() && stagingHolds(0, file) ? 'y' : 'n';
        (void)!::write(verdict[1], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y') << "the other board lent nothing";
    ASSERT_EQ(lend(path, file.size()), file.size());
    ASSERT_EQ(
        std::system(
            ("head -c 2097152 /dev/zero | dd of='" + path + "' conv=notrunc status=none").c_str()),
        0);
    EXPECT_FALSE(native::stagingLent());
    EXPECT_TRUE(stagingHolds(0, file));
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ASSERT_EQ(::read(verdict[0], &c, 1), 1);
    EXPECT_EQ(c, 'y') << "the other board's staging memory changed with the file";
    int status = 0;
    waitpid(other, &status, 0);
    for (int p : {ready[0], ready[1], go[0], go[1], verdict[0], verdict[1]}) {
        ::close(p);
    }
}

// A program that opens the file for writing when the process may map no more memory
// (an address-space limit, or a PC that commits no more): the memory for the copy was
// set aside with the loan, so the copy is still made, the writer goes on at once, and
// the staging memory keeps what the file held at the read.
TEST_F(StagingLendTest, AWriterWhenNoMoreMemoryCanBeMappedStillFindsTheCopyMade) {
    std::vector<uint8_t> file = pattern(8 * kMiB, 16);
    std::string path = write("file", file);
    ASSERT_EQ(lend(path, file.size()), file.size());
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        char c = 0;
        (void)!::read(go[0], &c, 1);
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the lease
        std::vector<uint8_t> zero(file.size(), 0);
        bool wrote = fd >= 0 && ::pwrite(fd, zero.data(), zero.size(), 0) == ssize_t(zero.size());
        _exit(wrote ? 0 : 1);
    }
    // The address space as it is now, and hardly a page more.
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    ASSERT_GT(pages, 0);
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    struct rlimit tight = old;
    tight.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + 64 * 1024;
    // Nothing below allocates until the limit is lifted: the lease break comes meanwhile.
    bool limited = setrlimit(RLIMIT_AS, &tight) == 0;
    bool sent = limited && ::write(go[1], "g", 1) == 1;
    int status = 0;
    pid_t done = 0;
    for (int waited = 0; sent && waited < 1000 && done == 0; waited++) {
        done = waitpid(writer, &status, WNOHANG);
        usleep(10000);
    }
    if (limited) {
        setrlimit(RLIMIT_AS, &old);
    }
    ASSERT_TRUE(limited) << "cannot lower the address-space limit";
    if (done == 0) {
        kill(writer, SIGKILL);
        waitpid(writer, &status, 0);
    }
    ::close(go[0]);
    ::close(go[1]);
    EXPECT_EQ(done, writer) << "the writer still waited for the lease after 10 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(native::stagingLent());
    EXPECT_TRUE(stagingHolds(0, file));
}

TEST_F(StagingLendTest, ClearedStagingMemoryReadsZero) {
    std::vector<uint8_t> file = pattern(2 * kMiB, 6);
    std::string path = write("file", file);
    ASSERT_EQ(lend(path, file.size()), file.size());
    native::clearDeviceMemory(memory_);
    EXPECT_FALSE(native::stagingLent());
    EXPECT_TRUE(stagingHolds(0, std::vector<uint8_t>(2 * kMiB, 0)));
}

// A shorter package read over a longer one: the rest of the older one stays, and is the
// process's own (its file is free to change).
TEST_F(StagingLendTest, ALaterLoanKeepsTheBytesPastIt) {
    std::vector<uint8_t> first = pattern(3 * kMiB, 7), second = pattern(kMiB, 8);
    std::string firstPath = write("first", first), secondPath = write("second", second);
    ASSERT_EQ(lend(firstPath, first.size()), first.size());
    ASSERT_EQ(lend(secondPath, second.size()), second.size());
    ASSERT_EQ(std::system(("truncate -s 0 '" + firstPath + "'").c_str()), 0);
    EXPECT_TRUE(native::stagingLent());  // the second file's loan is untouched
    EXPECT_TRUE(stagingHolds(0, second));
    EXPECT_TRUE(stagingHolds(kMiB, std::vector<uint8_t>(first.begin() + kMiB, first.end())));
}

// The debug host's read: the lent part, then the copied rest, from the file's position.
TEST_F(StagingLendTest, HostReadLendsFromAPagePositionAndCopiesTheRest) {
    std::vector<uint8_t> file = pattern(2 * kMiB + 300, 10);
    std::string path = write("file", file);
    host::ScriptedConsole console("");
    host::Semihost semihost(console);
    semihost.setFilePlacer(native::lendFileToStaging, native::kLendLeast);
    int32_t handle = semihost.open(path, 1);  // "rb"
    ASSERT_GT(handle, 0);
    // the first page copied (too short to lend), the rest lent from that page on
    ASSERT_EQ(semihost.read(handle, memory_.staging, 4096), 0);
    EXPECT_FALSE(native::stagingLent());
    ASSERT_EQ(semihost.read(handle, memory_.staging + 4096, uint32_t(file.size())),
              int32_t(4096));  // the file ends 4096 bytes before the read would
    EXPECT_TRUE(native::stagingLent());
    EXPECT_EQ(semihost.close(handle), 0);
    EXPECT_TRUE(stagingHolds(0, file));
}

// A script is read a line at a time: those short reads never reach the board's placer
// (each would cost the PC a position query), long ones do.
TEST(HostRead, OnlyLongReadsAskTheBoardToPlaceBytes) {
    std::string path = ::testing::TempDir() + "staging-lend-" + std::to_string(getpid()) + "-short";
    std::vector<uint8_t> file = pattern(3 * 4096, 11);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    host::ScriptedConsole console("");
    host::Semihost semihost(console);
    std::vector<size_t> asked;
    semihost.setFilePlacer(
        [&](int, uint64_t, uint8_t*, size_t n) {
            asked.push_back(n);
            return size_t(0);
        },
        8192);
    int32_t handle = semihost.open(path, 1);
    ASSERT_GT(handle, 0);
    std::vector<uint8_t> back(file.size());
    for (size_t at = 0; at < 4096; at += 128) {
        ASSERT_EQ(semihost.read(handle, &back[at], 128), 0);
    }
    ASSERT_EQ(semihost.read(handle, &back[4096], 8191), 0);
    ASSERT_EQ(semihost.read(handle, &back[4096 + 8191], 8192), 8191);  // one byte left
    EXPECT_EQ(asked, std::vector<size_t>{8192});
    EXPECT_EQ(back, file);
    EXPECT_EQ(semihost.close(handle), 0);
    std::filesystem::remove(path);
}

}  // namespace
