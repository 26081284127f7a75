// The image file behind the flash: the PC refusing writes, the lock against a second
// program, read-only and snapshot opens, and what a crash of the PC leaves on its disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "sim/nandfs/metadata.h"
#include "tests/nandfs/support.h"

namespace nandfs {
namespace {

using namespace test;

std::string scratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "vardo-backing-XXXXXX").string();
    EXPECT_NE(mkdtemp(templ.data()), nullptr);
    return templ;
}

std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = char(seed + i * 7 % 251);
    }
    return s;
}

// An image file with a small tree, in a scratch folder removed afterwards.
class ImageFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = scratchDir();
        path_ = dir_ + "/n.img";
        std::string error;
        auto fs = FileSystem::createImage(path_, smallGeometry(), {}, FormatOptions{64}, error);
        ASSERT_TRUE(fs) << error;
        ASSERT_EQ(fs->createDir(kRoot, "/d", access(3, 3, 3)), kOk);
        putFile(*fs, "/d/f", pattern(3000, 'a'));
        ASSERT_EQ(fs->sync(), kOk);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string dir_, path_;
};

// A child process that holds the image open until told to go; its pid is known.
class Holder {
  public:
    Holder(const std::string& path, Access access) {
        int ready[2], go[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(go), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(go[1]);
            close(ready[0]);
            std::string error;
            auto flash = Flash::open(path, error, access);
            char c = flash ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            (void)!read(go[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        go_ = go[1];
        char c = 0;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        held_ = c == 'y';
    }
    ~Holder() {
        close(go_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }
    bool held() const { return held_; }

  private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool held_ = false;
};

TEST_F(ImageFile, ASecondWriterIsRefusedWithTheHoldersProcessIdAndNothingChanges) {
    std::vector<uint8_t> before = fileBytes(path_);
    {
        Holder writer(path_, Access::kReadWrite);
        ASSERT_TRUE(writer.held());
        std::string error;
        EXPECT_FALSE(Flash::open(path_, error, Access::kReadWrite));
        EXPECT_EQ(error, path_ + ": in use by process " + std::to_string(writer.pid()) +
                             " (open for writing)");
        // Readers would see a state the writer is changing under them.
        EXPECT_FALSE(Flash::open(path_, error, Access::kReadOnly));
        EXPECT_NE(error.find(std::to_string(writer.pid())), std::string::npos) << error;
        EXPECT_FALSE(Flash::open(path_, error, Access::kSnapshot));
        EXPECT_EQ(Flash::writerOf(path_), path_ + ": in use by process " +
                                              std::to_string(writer.pid()) + " (open for writing)");
    }
    EXPECT_EQ(fileBytes(path_), before);
    std::string error;
    EXPECT_TRUE(Flash::open(path_, error, Access::kReadWrite)) << error;
    EXPECT_EQ(Flash::writerOf(path_), "");
}

TEST_F(ImageFile, ReadersShareTheImageButAWriterWaitsForThemToGo) {
    Holder reader(path_, Access::kReadOnly);
    ASSERT_TRUE(reader.held());
    std::string error;
    auto mine = Flash::open(path_, error, Access::kReadOnly);
    ASSERT_TRUE(mine) << error;
    auto again = Flash::open(path_, error, Access::kSnapshot);
    EXPECT_TRUE(again) << error;
    EXPECT_FALSE(Flash::open(path_, error, Access::kReadWrite));
    EXPECT_NE(error.find("in use by process"), std::string::npos) << error;
    EXPECT_EQ(Flash::writerOf(path_), "");
}

// The process holding a write lock on path, as another process's lock query sees it
// (0: none). Asked from a child: a process never sees its own locks.
pid_t writeLockHolder(const std::string& path) {
    int answer[2];
    EXPECT_EQ(pipe(answer), 0);
    pid_t child = fork();
    if (child == 0) {
        int fd = open(path.c_str(), O_RDONLY);
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        pid_t holder = 0;
        if (fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_WRLCK) {
            holder = probe.l_pid;
        }
        (void)!write(answer[1], &holder, sizeof holder);
        _exit(0);
    }
    close(answer[1]);
    pid_t holder = -1;
    EXPECT_EQ(read(answer[0], &holder, sizeof holder), ssize_t(sizeof holder));
    close(answer[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return holder;
}

TEST_F(ImageFile, ASecondOpenInTheSameProcessIsRefusedAndTheFirstKeepsItsLock) {
    std::string error;
    auto first = Flash::open(path_, error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(writeLockHolder(path_), getpid());
    EXPECT_FALSE(Flash::open(path_, error));
    EXPECT_EQ(error,
              path_ + ": in use by process " + std::to_string(getpid()) + " (open for writing)");
    EXPECT_FALSE(Flash::open(path_, error, Access::kReadOnly));
    EXPECT_EQ(Flash::writerOf(path_), error);
    // The refused opens closed no descriptor of the file: that would drop the lock.
    EXPECT_EQ(writeLockHolder(path_), getpid());
    first.reset();
    EXPECT_EQ(writeLockHolder(path_), 0);
}

TEST_F(ImageFile, AReadOnlyOpenRefusesEveryChangeAndLeavesTheFileAlone) {
    std::vector<uint8_t> before = fileBytes(path_);
    ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
    std::string error;
    auto flash = std::shared_ptr<Flash>(Flash::open(path_, error, Access::kReadOnly));
    ASSERT_TRUE(flash) << error;
    auto fs = remount(flash);
    ASSERT_TRUE(fs);
    EXPECT_EQ(readFile(*fs, "/d/f"), pattern(3000, 'a'));
    EXPECT_TRUE(fs->check().empty());
    EXPECT_EQ(fs->createFile(kRoot, "/g", access(3, 3, 3)), kErrIo);
    EXPECT_EQ(flash->hostError(), "the NAND image is open for reading only");
    EXPECT_FALSE(fs->powerLost());
    EXPECT_EQ(fs->remove(kRoot, "/d"), kErrIo);
    EXPECT_EQ(readFile(*fs, "/d/f"), pattern(3000, 'a'));
    EXPECT_EQ(fs->sync(), kOk);
    fs.reset();
    flash.reset();
    EXPECT_EQ(fileBytes(path_), before);
}

TEST_F(ImageFile, ASnapshotKeepsItsChangesInMemoryAndDropsThemAtTheEnd) {
    std::vector<uint8_t> before = fileBytes(path_);
    ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
    {
        std::string error;
        auto flash = std::shared_ptr<Flash>(Flash::open(path_, error, Access::kSnapshot));
        ASSERT_TRUE(flash) << error;
        auto fs = remount(flash);
        ASSERT_TRUE(fs);
        ASSERT_EQ(fs->remove(kRoot, "/d"), kOk);
        putFile(*fs, "/new", pattern(20000, 'q'));
        EXPECT_EQ(readFile(*fs, "/new"), pattern(20000, 'q'));
        EXPECT_TRUE(fs->check().empty());
        EXPECT_EQ(fs->sync(), kOk);
        // Another program sees the image as it was, and may read it meanwhile.
        auto reader = Flash::open(path_, error, Access::kReadOnly);
        ASSERT_TRUE(reader) << error;
        auto other = remount(std::move(reader));
        EXPECT_EQ(readFile(*other, "/d/f"), pattern(3000, 'a'));
    }
    EXPECT_EQ(fileBytes(path_), before);
}

// A small tmpfs mounted for the test; skipped where mounting is not allowed.
class FullDisk : public ::testing::Test {
  protected:
    void SetUp() override { mountDisk("256k"); }
    void TearDown() override { unmountDisk(); }

    void mountDisk(const char* size) {
        dir_ = scratchDir();
        if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) {
            int e = errno;
            rmdir(dir_.c_str());
            dir_.clear();
            GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(e)
                         << "): the full-disk cases need the right to mount";
        }
        mounted_ = true;
    }
    void unmountDisk() {
        if (mounted_) {
            umount2(dir_.c_str(), MNT_DETACH);
            mounted_ = false;
        }
        if (!dir_.empty()) {
            rmdir(dir_.c_str());
            dir_.clear();
        }
    }

    // Another program takes all the room the disk has left.
    static void fillDisk(const std::string& path) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<char> chunk(4096, 'x');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        ::close(fd);
    }

    // After a write the full disk refused: the volume still serves requests, the partial
    // file "/big" goes, and the tree is as before, on the volume and after reopening.
    static void expectRefusedWriteLeftNothing(std::unique_ptr<FileSystem> fs, int32_t fd,
                                              const std::string& path,
                                              const std::map<std::string, std::string>& before) {
        EXPECT_NE(fs->flash().hostError().find("No space left on device"), std::string::npos)
            << fs->flash().hostError();
        EXPECT_FALSE(fs->powerLost());
        ASSERT_EQ(fs->close(fd), kOk);
        ASSERT_EQ(fs->remove(kRoot, "/big"), kOk);
        EXPECT_EQ(dumpTree(*fs), before);
        EXPECT_TRUE(fs->check().empty());
        ASSERT_EQ(fs->sync(), kOk);
        fs.reset();
        std::string error;
        auto again = FileSystem::openImage(path, error);
        ASSERT_TRUE(again) << error;
        EXPECT_EQ(dumpTree(*again), before);
        EXPECT_TRUE(again->check().empty());
    }

    std::string dir_;
    bool mounted_ = false;
};

TEST_F(FullDisk, AWriteTheDiskRefusesFailsAloneAndTheVolumeGoesOn) {
    std::string path = dir_ + "/n.img";
    std::string error;
    auto fs = FileSystem::createImage(path, smallGeometry(), {}, FormatOptions{64}, error);
    ASSERT_TRUE(fs) << error;
    putFile(*fs, "/kept", pattern(5000, 'k'));
    ASSERT_EQ(fs->sync(), kOk);
    auto before = dumpTree(*fs);

    // 64 blocks of 8 KiB do not fit 256 KiB next to the tables: the disk fills first.
    ASSERT_EQ(fs->createFile(kRoot, "/big", access(3, 3, 3)), kOk);
    int32_t fd = fs->openFile(kRoot, "/big", kOpenWrite);
    ASSERT_GE(fd, 0);
    std::string chunk = pattern(8192, 'b');
    int32_t rc = 0;
    for (int i = 0; i < 60 && rc >= 0; i++) {
        rc = fs->write(fd, reinterpret_cast<const uint8_t*>(chunk.data()), uint32_t(chunk.size()));
    }
    EXPECT_EQ(rc, kErrIo);
    expectRefusedWriteLeftNothing(std::move(fs), fd, path, before);
}

// One long write takes the file space of the blocks it adds many at a time: where the
// disk has the room, the write lands whole, a factory bad block among the blocks
// included; where it has not, the erase that meets the full disk fails the write alone.
TEST_F(FullDisk, ALongWriteLandsWhereTheDiskHasRoomAndFailsAloneWhereItHasNot) {
    std::string path = dir_ + "/n.img";
    std::string error;
    auto fs = FileSystem::createImage(path, smallGeometry(), {12}, FormatOptions{64}, error);
    ASSERT_TRUE(fs) << error;
    const uint32_t blockBytes = smallGeometry().blockSize();
    std::string fits = pattern(10 * blockBytes - 100, 'f');
    putFile(*fs, "/fits", fits);
    ASSERT_EQ(fs->sync(), kOk);
    EXPECT_EQ(readFile(*fs, "/fits"), fits);
    auto before = dumpTree(*fs);

    // 40 blocks of 8 KiB in one write: the file system has them, the disk has not.
    ASSERT_EQ(fs->createFile(kRoot, "/big", access(3, 3, 3)), kOk);
    int32_t fd = fs->openFile(kRoot, "/big", kOpenWrite);
    ASSERT_GE(fd, 0);
    std::string big = pattern(40 * blockBytes, 'b');
    EXPECT_EQ(fs->write(fd, reinterpret_cast<const uint8_t*>(big.data()), uint32_t(big.size())),
              kErrIo);
    expectRefusedWriteLeftNothing(std::move(fs), fd, path, before);
}

// Space taken for a run of blocks is the disk's room for their pages: once taken, a
// disk filled by another program refuses none of their pages; a run the disk cannot
// hold is taken block by block where it can, and every erase it could not cover fails
// itself, never a page after it.
TEST_F(FullDisk, SpaceTakenForARunOfBlocksHoldsTheirPagesAndARefusedRunFailsOnlyErases) {
    const Geometry g = smallGeometry();
    struct Case {
        const char* name;
        uint32_t blocks;      // the run asked for, from block 0
        bool fillAfterwards;  // another program fills the disk once the space is taken
    };
    const Case cases[] = {{"a run the disk holds", 10, true},
                          {"a run larger than the disk", 40, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir_ + "/n.img";
        std::string filler = dir_ + "/filler";
        std::string error;
        auto flash = Flash::create(path, g, {}, error);
        ASSERT_TRUE(flash) << error;
        std::vector<uint32_t> run(c.blocks);
        for (uint32_t b = 0; b < c.blocks; b++) {
            run[b] = b;
        }
        flash->keepSpace(run);
        if (c.fillAfterwards) {
            fillDisk(filler);
        }
        std::vector<uint8_t> data(g.pageSize, 0x5a), spare(g.spareSize, 0xa5);
        uint32_t erased = 0;
        for (uint32_t b = 0; b < c.blocks; b++) {
            try {
                ASSERT_EQ(flash->erase(b), FlashResult::kOk);
            } catch (const HostWriteError& e) {
                EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos)
                    << e.what();
                continue;
            }
            erased++;
            for (uint32_t p = 0; p < g.pagesPerBlock; p++) {
                EXPECT_NO_THROW(
                    ASSERT_EQ(flash->program(b * g.pagesPerBlock + p, data.data(), spare.data()),
                              FlashResult::kOk))
                    << "block " << b << " page " << p;
            }
        }
        if (c.fillAfterwards) {
            EXPECT_EQ(erased, c.blocks);
        } else {
            EXPECT_GT(erased, 0u);
            EXPECT_LT(erased, c.blocks);
        }
        flash.reset();
        ::unlink(path.c_str());
        ::unlink(filler.c_str());
    }
}

// A file written in small requests erases one block per request: where the disk has
// ample room an erase takes the file space of the blocks after it as well, so that a
// window of erases costs one call per area; once taken, a disk filled by another program
// refuses none of the window's pages, and the first block past the window fails its
// erase. Near a full disk an erase takes its own block's space only.
TEST_F(FullDisk, AnEraseTakesTheSpaceOfTheBlocksAfterItOnlyWhereTheDiskHasAmpleRoom) {
    unmountDisk();
    const Geometry g = smallGeometry();
    struct Case {
        const char* name;
        const char* disk;
        uint32_t window;  // blocks whose space the first erase takes
    };
    const Case cases[] = {{"ample room", "8m", 32}, {"near a full disk", "2m", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mountDisk(c.disk);
        if (!mounted_) {
            return;
        }
        std::string path = dir_ + "/n.img";
        std::string error;
        auto flash = Flash::create(path, g, {}, error);
        ASSERT_TRUE(flash) << error;
        struct stat before {
        }, after{};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        ASSERT_EQ(flash->erase(0), FlashResult::kOk);
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        const uint64_t taken = uint64_t(after.st_blocks - before.st_blocks) * 512;
        // Pages and spare areas, each area rounded to the disk's pages at both ends.
        const uint64_t own = uint64_t(c.window) * (g.blockSize() + g.pagesPerBlock * g.spareSize);
        EXPECT_GE(taken, own);
        EXPECT_LE(taken, own + 4 * 4096);

        fillDisk(dir_ + "/filler");
        std::vector<uint8_t> data(g.pageSize, 0x5a), spare(g.spareSize, 0xa5);
        for (uint32_t b = 0; b < c.window; b++) {
            if (b > 0) {
                ASSERT_NO_THROW(ASSERT_EQ(flash->erase(b), FlashResult::kOk)) << "block " << b;
            }
            for (uint32_t p = 0; p < g.pagesPerBlock; p++) {
                ASSERT_NO_THROW(
                    ASSERT_EQ(flash->program(b * g.pagesPerBlock + p, data.data(), spare.data()),
                              FlashResult::kOk))
                    << "block " << b << " page " << p;
            }
        }
        try {
            (void)flash->erase(c.window);
            ADD_FAILURE() << "the block past the window was erased on a full disk";
        } catch (const HostWriteError& e) {
            EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos)
                << e.what();
        }
        flash.reset();
        ::unlink(path.c_str());
        ::unlink((dir_ + "/filler").c_str());
        unmountDisk();
    }
}

TEST_F(ImageFile, AWriteBeyondTheFileSizeLimitFailsAndDoesNotEndTheProcess) {
    std::string error;
    auto fs = FileSystem::openImage(path_, error);
    ASSERT_TRUE(fs) << error;
    auto before = dumpTree(*fs);
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = 64 * 1024;  // below the spare bytes at the end of the image
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    int32_t rc = fs->createFile(kRoot, "/g", access(3, 3, 3));
    std::string why = fs->flash().hostError();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(rc, kErrIo);
    EXPECT_NE(why.find("File too large"), std::string::npos) << why;
    EXPECT_EQ(dumpTree(*fs), before);
    EXPECT_EQ(fs->createFile(kRoot, "/g", access(3, 3, 3)), kOk);
    EXPECT_TRUE(fs->check().empty());
}

// A block whose stored bits needed correcting is rewritten after the read that found
// it; when the PC refuses a write of that rewrite, the block stays where it was and
// nothing of the rewrite is left in the tables: the next request commits only itself,
// and the image mounts and checks sound.
TEST_F(ImageFile, ARewriteOfACorrectedBlockThatThePcRefusesLeavesNothingBehind) {
    std::string error;
    auto fs = FileSystem::openImage(path_, error);
    ASSERT_TRUE(fs) << error;
    // A first allocation in this process takes the file space of the blocks after it, so
    // the rewrite's erase writes nothing and its first page is the write refused.
    putFile(*fs, "/d/g", pattern(700, 'g'));
    Flash& flash = fs->flash();
    const Geometry g = flash.geometry();
    uint32_t victim = UINT32_MAX;
    for (uint32_t p = 4 * g.pagesPerBlock; p < g.pageCount() && victim == UINT32_MAX; p++) {
        RawPage raw = readRaw(flash, p);
        // The first data page of /d/f: the file written first, so the lowest data block.
        if (!raw.erased && raw.spare[11] == 0x44) {
            victim = p;
        }
    }
    ASSERT_NE(victim, UINT32_MAX);
    flash.corrupt(victim, 5, 0x10);  // one stored bit: corrected on every read

    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = 64 * 1024;  // below the pages of the data blocks
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    std::string contents = readFile(*fs, "/d/f");
    std::string why = flash.hostError();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(contents, pattern(3000, 'a'));
    EXPECT_NE(why.find("File too large"), std::string::npos) << why;
    EXPECT_EQ(fs->counters().blocksScrubbed, 0u);

    ASSERT_EQ(fs->createDir(kRoot, "/e", access(3, 3, 3)), kOk);
    auto tree = dumpTree(*fs);
    EXPECT_EQ(fs->check(), std::vector<std::string>{});
    fs.reset();
    auto again = FileSystem::openImage(path_, error);
    ASSERT_TRUE(again) << error;
    EXPECT_TRUE(dumpTree(*again) == tree);
    EXPECT_EQ(again->check(), std::vector<std::string>{});
}

// A commit is done once the first copy of its last page is written: when the PC refuses
// only the copy of a checkpoint's last part, the request has succeeded, and what comes
// after it is written after that checkpoint, not beside the older state.
TEST_F(ImageFile, ACheckpointWhoseCopyThePcRefusesIsCommittedAndTheNextRequestsFollowIt) {
    std::string error;
    const Geometry g = smallGeometry();
    std::vector<uint32_t> meta;
    MetaPosition pos;
    {
        auto fs = FileSystem::openImage(path_, error);
        ASSERT_TRUE(fs) << error;
        meta = metadataBlocks(fs->flash());
        State s;
        ASSERT_TRUE(loadState(fs->flash(), meta, s, pos, error)) << error;
        // One stored bit of the checkpoint's first part: corrected at the next mount,
        // which then writes its first commit as a checkpoint while the live block has
        // room for records.
        fs->flash().corrupt(meta[pos.ring] * g.pagesPerBlock, 40, 0x01);
    }
    auto fs = FileSystem::openImage(path_, error);
    ASSERT_TRUE(fs) << error;
    const uint32_t parts = checkpointPages(g.pageSize, 64, g.blockCount, kFormatVersion);
    const uint32_t next = meta[(pos.ring + 1) % meta.size()];
    const uint32_t copy = next * g.pagesPerBlock + parts;  // the copy of the last part
    // The header, the wear table and the bitmap take 4096 bytes each here; then the pages,
    // from the next multiple of the block size (8 KiB).
    const uint64_t spares = 4 * 4096 + uint64_t(g.pageCount()) * g.pageSize;

    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = spares + uint64_t(copy) * g.spareSize;  // every page before the copy
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    int32_t rc = fs->setAttr(kRoot, "/d/f", Attr{0, 0, 3, 1, 0, 0x20});
    std::string why = fs->flash().hostError();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_NE(why.find("File too large"), std::string::npos) << why;
    EXPECT_EQ(rc, kOk);
    auto tree = dumpTree(*fs);
    Attr attr;
    ASSERT_EQ(fs->getAttr(kRoot, "/d/f", attr), kOk);
    EXPECT_EQ(attr.attributes, rc == kOk ? 0x20 : 0);
    // Gone now, the board shows the same tree when it comes back.
    fs.reset();
    fs = FileSystem::openImage(path_, error);
    ASSERT_TRUE(fs) << error;
    EXPECT_TRUE(dumpTree(*fs) == tree) << "the image shows another tree";
    // And the requests after it are kept with it.
    ASSERT_EQ(fs->createDir(kRoot, "/e", access(3, 3, 3)), kOk);
    tree = dumpTree(*fs);
    EXPECT_EQ(fs->check(), std::vector<std::string>{});
    fs.reset();
    auto again = FileSystem::openImage(path_, error);
    ASSERT_TRUE(again) << error;
    EXPECT_TRUE(dumpTree(*again) == tree) << "the image shows another tree";
    EXPECT_EQ(again->check(), std::vector<std::string>{});
}

// Commits that take the metadata ring round past the block the file's state lives in,
// until the newest state lives in that block again, with no write-back in between: the
// held pages reach the file at the end, and the image opened again shows the tree, sound.
TEST_F(ImageFile, TheRingComingBackToTheFilesStateWithoutAWriteBackReachesTheFileWhole) {
    std::string error;
    std::map<std::string, std::string> tree;
    {
        auto fs = FileSystem::openImage(path_, error);
        ASSERT_TRUE(fs) << error;
        auto ringErases = [&] {
            uint32_t n = 0;
            for (uint32_t b = 0; b < 4; b++) {
                n += fs->flash().wear(b);
            }
            return n;
        };
        // Once round, so that every ring block is programmed on the disk, and once more
        // after a write-back.
        for (int round = 0; round < 2; round++) {
            const uint32_t erases = ringErases();
            for (int k = 0; ringErases() < erases + 4; k++) {
                ASSERT_LT(k, 1000);
                ASSERT_EQ(fs->setAttr(kRoot, "/d/f", Attr{0, 0, 3, 3, uint8_t(k % 4), 0}), kOk);
            }
            if (round == 0) {
                ASSERT_EQ(fs->sync(), kOk);
            }
        }
        putFile(*fs, "/d/g", pattern(5000, 'g'));
        EXPECT_EQ(fs->flash().erasesAhead(), 3u);
        EXPECT_EQ(readFile(*fs, "/d/g"), pattern(5000, 'g'));
        tree = dumpTree(*fs);
    }
    auto again = FileSystem::openImage(path_, error);
    ASSERT_TRUE(again) << error;
    EXPECT_TRUE(dumpTree(*again) == tree) << "the image shows another tree";
    EXPECT_TRUE(again->check().empty());
}

// ---- a crash of the PC ----

// 256 blocks of 32 pages: the bitmap spans two sectors, and the small node table keeps
// blocks and nodes in reuse.
Geometry crashGeometry() {
    return Geometry{512, 16, 32, 256};
}

// The trees a run of requests went through, and where in the recorded writes each
// request ended: what a crash image may show.
struct Recorded {
    std::vector<std::map<std::string, std::string>> states;
    std::vector<std::pair<size_t, size_t>> ends{{0, 0}};  // writes issued, state index

    void start(FileSystem& fs) { states = {dumpTree(fs)}; }
    // Each request is atomic: the states to expect are the trees after each one.
    void done(FileSystem& fs, const Flash& flash) {
        auto tree = dumpTree(fs);
        if (tree != states.back()) {
            states.push_back(tree);
        }
        ends.push_back({flash.recordedWrites(), states.size() - 1});
    }
    // The state of the requests ended once writes were issued.
    size_t stateAt(size_t writes) const {
        size_t index = 0;
        for (auto& [w, i] : ends) {
            if (w <= writes) {
                index = i;
            }
        }
        return index;
    }
};

// A crash of the PC once at writes were issued (inside the wait after them when waiting)
// must leave an image that mounts, checks sound, and shows a whole state no older than
// the last write-back that was whole by then and no newer than the request in flight.
void expectWholeState(const Flash& flash, const Recorded& r, size_t at, bool waiting,
                      uint64_t seed) {
    size_t oldest = 0;
    for (size_t w : flash.recordedWriteBacks()) {
        if (w < at || (w == at && !waiting)) {
            oldest = std::max(oldest, r.stateAt(w));
        }
    }
    size_t newest = r.states.size() - 1;
    for (auto& [writes, index] : r.ends) {
        if (writes >= at) {
            newest = index;
            break;
        }
    }
    SCOPED_TRACE("seed " + std::to_string(seed) + ", crash after " + std::to_string(at) + " of " +
                 std::to_string(flash.recordedWrites()) + " writes" +
                 (waiting ? " in the wait after them" : ""));
    std::string error;
    std::shared_ptr<Flash> after = Flash::fromBytes(flash.crashImage(seed, at, waiting), error);
    ASSERT_TRUE(after) << error;
    auto mounted = FileSystem::mount(after, error);
    ASSERT_TRUE(mounted) << error;
    std::vector<std::string> findings = mounted->check();
    ASSERT_TRUE(findings.empty()) << findings.front();
    auto tree = dumpTree(*mounted);
    for (size_t i = oldest; i <= newest; i++) {
        if (r.states[i] == tree) {
            return;
        }
    }
    std::string seen = "none";
    for (size_t i = 0; i < r.states.size(); i++) {
        if (r.states[i] == tree) {
            seen = std::to_string(i);
        }
    }
    std::string diff;
    for (auto& [path, line] : tree) {
        auto it = r.states[newest].find(path);
        if (it == r.states[newest].end() || it->second != line) {
            diff += " " + path + "=" + line.substr(0, 60);
        }
    }
    FAIL() << "the image shows no state between " << oldest << " and " << newest
           << " (it shows state " << seen << ";" << diff << ")";
}

// Crashes at every fifth write from `from` on and at every write within two of a wait for
// the disk, four at each: inside the wait after them or not, each time losing another
// random part of the unwaited writes.
void expectWholeStatesNearWaits(const Flash& flash, const Recorded& r, size_t from) {
    std::set<size_t> points;
    for (size_t at = from; at <= flash.recordedWrites(); at += 5) {
        points.insert(at);
    }
    for (size_t w : flash.recordedWaits()) {
        for (size_t at = std::max(from, w >= 2 ? w - 2 : 0); at <= w + 2; at++) {
            points.insert(std::min(at, flash.recordedWrites()));
        }
    }
    uint64_t seed = 1;
    for (size_t at : points) {
        for (int k = 0; k < 4 && !::testing::Test::HasFatalFailure(); k++) {
            expectWholeState(flash, r, at, k % 2 == 1, seed++);
        }
    }
}

// Random requests over a few hot names, big enough to wrap the allocation round and the
// metadata ring, with an explicit write-back now and then; a crash image at many points.
void crashSweep(uint64_t seed, size_t crashes) {
    std::shared_ptr<Flash> flash = Flash::createInMemory(crashGeometry(), {});
    std::string error;
    auto fs = FileSystem::formatNew(flash, FormatOptions{32}, error);
    ASSERT_TRUE(fs) << error;
    flash->modelWriteBack();
    Recorded r;
    r.start(*fs);
    std::mt19937_64 rng(seed);
    const char* names[] = {"/a", "/b", "/c", "/d/e", "/d/f"};
    auto done = [&](int32_t) { r.done(*fs, *flash); };
    for (int step = 0; step < 220; step++) {
        std::string name = names[rng() % 5];
        switch (rng() % 6) {
            case 0:
            case 1:
            case 2: {
                done(fs->createDir(kRoot, "/d", access(3, 3, 3)));
                done(fs->createFile(kRoot, name, access(3, 3, 3)));
                int32_t fd = fs->openFile(kRoot, name, rng() % 3 ? kOpenWrite : kOpenReadWrite);
                done(fd);
                if (fd >= 0) {
                    (void)fs->seek(fd, 0, 2);
                    std::string data = pattern(1 + rng() % 400000, char('a' + rng() % 26));
                    done(fs->write(fd, reinterpret_cast<const uint8_t*>(data.data()),
                                   uint32_t(data.size())));
                    (void)fs->close(fd);
                }
                break;
            }
            case 3:
                done(fs->remove(kRoot, name));
                break;
            case 4:
                done(fs->rename(kRoot, name, names[rng() % 5]));
                break;
            default:
                done(fs->setAttr(kRoot, name, Attr{0, 0, 3, 3, uint8_t(rng() % 4), 0}));
        }
        if (rng() % 40 == 0) {
            ASSERT_TRUE(flash->sync()) << flash->hostError();
        }
    }
    ASSERT_FALSE(fs->powerLost());
    // The workload reuses ring blocks both ways: ahead of a write-back and by one.
    EXPECT_GT(flash->erasesAhead(), 0u);
    size_t total = flash->recordedWrites();
    std::mt19937_64 pick(seed * 7919);
    // Random moments, and moments inside write-backs: in a wait for the disk, or one
    // write after it.
    const std::vector<size_t>& waits = flash->recordedWaits();
    expectWholeState(*flash, r, total, false, pick());
    for (size_t k = 0; k < crashes && !::testing::Test::HasFatalFailure(); k++) {
        size_t at = k % 2 ? size_t(pick() % (total + 1))
                          : std::min(total, waits[pick() % waits.size()] + pick() % 2);
        // Every other crash stops the PC inside the wait that follows, if one does: a
        // write-back whose last wait had not returned is not whole on the disk.
        bool waiting = pick() % 2 == 0;
        expectWholeState(*flash, r, at, waiting, pick());
    }
}

// A few seeds by default; with VARDO_SOAK set (ctest -L soak) many more.
TEST(PcCrash, AnImageWrittenBackPartlyShowsAnEarlierWholeStateNoOlderThanTheLastWriteBack) {
    uint64_t seeds = std::getenv("VARDO_SOAK") != nullptr ? 200 : 4;
    for (uint64_t seed = 1; seed <= seeds && !HasFatalFailure(); seed++) {
        crashSweep(seed, 40);
    }
}

// Raw flash, crashGeometry: the bitmap's front sector holds blocks 0-127, the second
// blocks 128-255. Blocks 2 and 200 hold old pages on the disk; then a page goes into
// block 201, one into block 1 (the front sector, where the file system commits), blocks
// 2 and 200 are erased, and a write-back runs. Whatever part of it reaches the disk, a
// page shows erased or whole, the front page only once the page before it shows, and an
// erase only once the front page shows.
TEST(PcCrash, APartWriteBackShowsPagesWholeAndErasesNoEarlierThanThePagesBeforeThem) {
    const Geometry g = crashGeometry();
    std::shared_ptr<Flash> flash = Flash::createInMemory(g, {});
    std::vector<uint8_t> data(g.pageSize), spare(g.spareSize, 0xa5);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = uint8_t(i * 13 + 1);
    }
    for (uint32_t block : {2u, 200u}) {
        ASSERT_EQ(flash->program(block * g.pagesPerBlock, data.data(), spare.data()),
                  FlashResult::kOk);
    }
    flash->modelWriteBack();
    const uint32_t before = 201 * g.pagesPerBlock, front = 1 * g.pagesPerBlock;
    ASSERT_EQ(flash->program(before, data.data(), spare.data()), FlashResult::kOk);
    ASSERT_EQ(flash->program(front, data.data(), spare.data()), FlashResult::kOk);
    ASSERT_EQ(flash->erase(2), FlashResult::kOk);
    ASSERT_EQ(flash->erase(200), FlashResult::kOk);
    ASSERT_TRUE(flash->sync()) << flash->hostError();
    std::string error;
    // True when the page shows programmed; then its bytes must be the ones programmed.
    auto shown = [&](Flash& f, uint32_t page) {
        std::vector<uint8_t> out(g.pageSize);
        EXPECT_EQ(f.read(page, out.data(), nullptr), FlashResult::kOk);
        bool erased = std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xff; });
        EXPECT_TRUE(erased || out == data) << "page " << page << " shows bytes never programmed";
        return !erased;
    };
    bool sawFrontErase = false, sawOtherErase = false;
    for (size_t at = 0; at <= flash->recordedWrites(); at++) {
        for (uint64_t seed = 1; seed <= 48; seed++) {
            bool waiting = seed % 2 == 0;
            SCOPED_TRACE("crash after " + std::to_string(at) + " writes" +
                         (waiting ? " in the wait after them" : "") + ", seed " +
                         std::to_string(seed));
            std::shared_ptr<Flash> after =
                Flash::fromBytes(flash->crashImage(seed, at, waiting), error);
            ASSERT_TRUE(after) << error;
            bool beforeShown = shown(*after, before), frontShown = shown(*after, front);
            bool frontErased = !shown(*after, 2 * g.pagesPerBlock);
            bool otherErased = !shown(*after, 200 * g.pagesPerBlock);
            EXPECT_TRUE(!frontShown || beforeShown);
            EXPECT_TRUE(!frontErased || frontShown);
            EXPECT_TRUE(!otherErased || frontShown);
            sawFrontErase |= frontErased;
            sawOtherErase |= otherErased;
        }
    }
    // The write-back did put both erases on the disk in the end.
    EXPECT_TRUE(sawFrontErase && sawOtherErase);
}

TEST(PcCrash, AWriteBackPutsTheFlashOnTheDiskWhole) {
    std::shared_ptr<Flash> flash;
    auto fs = freshFs(flash, crashGeometry(), {}, 32);
    flash->modelWriteBack();
    putFile(*fs, "/a", pattern(70000, 'a'));
    ASSERT_EQ(fs->remove(kRoot, "/a"), kOk);
    putFile(*fs, "/b", pattern(9000, 'b'));
    EXPECT_TRUE(flash->dirty());
    ASSERT_TRUE(flash->sync());
    EXPECT_FALSE(flash->dirty());
    // Every write is waited for: whatever the crash drops, nothing is left to drop.
    for (uint64_t seed = 1; seed <= 5; seed++) {
        std::vector<uint8_t> image = flash->crashImage(seed, flash->recordedWrites());
        EXPECT_EQ(image, flash->imageBytes());
    }
}

// Raw flash, crashGeometry, the metadata ring in blocks 0-3: page 0 of blocks 0-3 and of
// data block 10 is on the disk, whose state lives in block 1. Then one block is erased and
// programmed again. A ring block's new page is held until the next write-back, and its
// erase goes to the disk ahead when the disk's state lives in another block; a data
// block, or a ring without a hint, waits for a write-back first.
struct ReuseCase {
    const char* name;
    bool hint;       // the file system said where its state lives
    bool movedTo2;   // ... and since the write-back, that it moved to block 2
    uint32_t block;  // the block reused
    bool held;       // its new page waits in memory for the next write-back
    bool ahead;      // its erase goes to the disk ahead of that write-back
};

void PrintTo(const ReuseCase& c, std::ostream* os) {
    *os << c.name;
}

class ReusedBlock : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(ReusedBlock, OnlyARingBlockWaitsForNoWriteBackAndShowsOldErasedOrNewWhole) {
    const ReuseCase& c = GetParam();
    const Geometry g = crashGeometry();
    std::shared_ptr<Flash> flash = Flash::createInMemory(g, {});
    std::vector<uint8_t> old(g.pageSize, 0x3c), spare(g.spareSize, 0xa5);
    for (uint32_t block : {0u, 1u, 2u, 3u, 10u}) {
        ASSERT_EQ(flash->program(block * g.pagesPerBlock, old.data(), spare.data()),
                  FlashResult::kOk);
    }
    const std::vector<uint32_t> ring{0, 1, 2, 3};
    if (c.hint) {
        flash->hintMetadata(ring, 1);
    }
    flash->modelWriteBack();
    const uint32_t moved = 2 * g.pagesPerBlock + 1;
    if (c.movedTo2) {
        ASSERT_EQ(flash->program(moved, old.data(), spare.data()), FlashResult::kOk);
        flash->hintMetadata(ring, 2);
    }
    std::vector<uint8_t> fresh(g.pageSize, 0x5a);
    const uint32_t reused = c.block * g.pagesPerBlock;
    ASSERT_EQ(flash->erase(c.block), FlashResult::kOk);
    ASSERT_EQ(flash->program(reused, fresh.data(), spare.data()), FlashResult::kOk);
    EXPECT_EQ(flash->recordedErasesAhead().size(), c.ahead ? 1u : 0u);
    EXPECT_EQ(flash->recordedWriteBacks().size(), c.held ? 0u : 1u);
    std::vector<uint8_t> out(g.pageSize), outSpare(g.spareSize);
    ASSERT_EQ(flash->read(reused, out.data(), outSpare.data()), FlashResult::kOk);
    EXPECT_EQ(out, fresh);
    EXPECT_EQ(outSpare, spare);
    if (!c.held) {
        return;
    }
    std::string error;
    auto contents = [&](Flash& f, uint32_t page) {
        EXPECT_EQ(f.read(page, out.data(), nullptr), FlashResult::kOk);
        if (std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xff; })) {
            return 'e';
        }
        return out == old ? 'o' : out == fresh ? 'n' : '?';
    };
    // Before the write-back the reused page shows old or erased (an erase ahead may have
    // landed), never the new bytes; the other pages as the last write-back left them.
    for (uint64_t seed = 1; seed <= 16; seed++) {
        std::shared_ptr<Flash> after =
            Flash::fromBytes(flash->crashImage(seed, flash->recordedWrites()), error);
        ASSERT_TRUE(after) << error;
        for (uint32_t block : {0u, 1u, 2u, 3u, 10u}) {
            char seen = contents(*after, block * g.pagesPerBlock);
            EXPECT_TRUE(block == c.block ? seen == 'o' || (c.ahead && seen == 'e') : seen == 'o')
                << "block " << block << " shows " << seen;
        }
        EXPECT_EQ(contents(*after, moved), 'e');
    }
    // During the write-back: old, erased or new, never bytes of one under the other's
    // bit; after it, new.
    size_t from = flash->recordedWrites();
    ASSERT_TRUE(flash->sync());
    for (size_t at = from; at <= flash->recordedWrites(); at++) {
        for (uint64_t seed = 1; seed <= 8; seed++) {
            std::shared_ptr<Flash> after =
                Flash::fromBytes(flash->crashImage(seed, at, seed % 2 == 0), error);
            ASSERT_TRUE(after) << error;
            char seen = contents(*after, reused);
            EXPECT_TRUE(seen == 'o' || seen == 'e' || seen == 'n') << "after " << at << " writes";
        }
    }
    std::shared_ptr<Flash> after =
        Flash::fromBytes(flash->crashImage(1, flash->recordedWrites()), error);
    ASSERT_TRUE(after) << error;
    EXPECT_EQ(contents(*after, reused), 'n');
    EXPECT_EQ(contents(*after, moved), c.movedTo2 ? 'o' : 'e');
}

INSTANTIATE_TEST_SUITE_P(
    PcCrash, ReusedBlock,
    ::testing::Values(ReuseCase{"AnOlderRingBlock", true, false, 2, true, true},
                      ReuseCase{"TheRingBlockTheDiskStateLivesIn", true, false, 1, true, false},
                      ReuseCase{"TheDiskStatesBlockAfterTheStateMoved", true, true, 1, true, false},
                      ReuseCase{"AnOlderRingBlockAfterTheStateMoved", true, true, 3, true, true},
                      ReuseCase{"ADataBlock", true, false, 10, false, false},
                      ReuseCase{"ARingBlockWithoutAHint", false, false, 2, false, false}),
    [](const ::testing::TestParamInfo<ReuseCase>& info) { return info.param.name; });

// The file system's own hints: requests that step the metadata ring many times, past
// the block the disk's state lives in too, with a write-back now and then. A crash at
// every write around each erase ahead and each wait for the disk, inside the wait or
// not, with the writes not waited for landing in random orders, mounts a whole state no
// older than the last write-back.
TEST(PcCrash, ACrashAroundAReusedRingBlockShowsAWholeStateNoOlderThanTheLastWriteBack) {
    std::shared_ptr<Flash> flash = Flash::createInMemory(crashGeometry(), {});
    std::string error;
    auto fs = FileSystem::formatNew(flash, FormatOptions{32}, error);
    ASSERT_TRUE(fs) << error;
    flash->modelWriteBack();
    Recorded r;
    r.start(*fs);
    const char* names[] = {"/a", "/b", "/c", "/d"};
    for (int step = 0; step < 160; step++) {
        std::string name = names[step % 4];
        (void)fs->remove(kRoot, name);
        r.done(*fs, *flash);
        if (step % 5 == 4) {
            continue;
        }
        // Files of a few blocks, rewritten: data blocks come round again too.
        ASSERT_EQ(fs->createFile(kRoot, name, access(3, 3, 3)), kOk);
        r.done(*fs, *flash);
        int32_t fd = fs->openFile(kRoot, name, kOpenWrite);
        ASSERT_GE(fd, 0);
        std::string bytes = pattern(1000 + size_t(step) * 700 % 40000, char('a' + step % 26));
        ASSERT_EQ(
            fs->write(fd, reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size())),
            int32_t(bytes.size()));
        ASSERT_EQ(fs->close(fd), kOk);
        r.done(*fs, *flash);
        if (step % 23 == 22) {
            ASSERT_TRUE(flash->sync()) << flash->hostError();
        }
    }
    const std::vector<size_t> aheads = flash->recordedErasesAhead();
    ASSERT_GE(aheads.size(), 4u);
    ASSERT_GE(flash->recordedWriteBacks().size(), 2u);
    std::set<size_t> points;
    for (size_t a : aheads) {
        for (size_t at = a >= 3 ? a - 3 : 0; at <= a + 3; at++) {
            points.insert(at);
        }
    }
    for (size_t w : flash->recordedWaits()) {
        for (size_t at = w >= 1 ? w - 1 : 0; at <= w + 1; at++) {
            points.insert(at);
        }
    }
    uint64_t seed = 1;
    for (size_t at : points) {
        for (int k = 0; k < 4 && !HasFatalFailure() && at <= flash->recordedWrites(); k++) {
            expectWholeState(*flash, r, at, k % 2 == 1, seed++);
        }
    }
}

// A full volume: the one block free after a delete is the deleted file's, on the disk
// still under the older states. The ring has gone past the block the disk's state lives
// in (all held), so the write-back forced by that block's reuse first puts a state from
// the other ring blocks on the disk, one that may still use the block: the block's erase
// must not reach the disk before the newest state does. A crash at every write of it.
TEST(PcCrash, AWriteBackPastTheDiskStatesBlockErasesNoBlockTheOlderStateUses) {
    std::shared_ptr<Flash> flash = Flash::createInMemory(crashGeometry(), {});
    std::string error;
    auto fs = FileSystem::formatNew(flash, FormatOptions{32}, error);
    ASSERT_TRUE(fs) << error;
    putFile(*fs, "/s", pattern(crashGeometry().blockSize(), 's'));
    ASSERT_EQ(fs->createFile(kRoot, "/big", access(3, 3, 3)), kOk);
    int32_t fd = fs->openFile(kRoot, "/big", kOpenWrite);
    ASSERT_GE(fd, 0);
    std::string block = pattern(crashGeometry().blockSize(), 'b');
    int32_t rc;
    while ((rc = fs->write(fd, reinterpret_cast<const uint8_t*>(block.data()),
                           uint32_t(block.size()))) == int32_t(block.size())) {
    }
    ASSERT_EQ(rc, kErrNoSpace);
    ASSERT_EQ(fs->close(fd), kOk);
    ASSERT_TRUE(flash->sync());
    flash->modelWriteBack();
    Recorded r;
    r.start(*fs);
    // Delta commits only, until the ring has come round to the block the disk's state
    // lives in (its fourth erase since): the older state, in the block before, still has
    // the file /s.
    auto ringErases = [&] {
        uint32_t n = 0;
        for (uint32_t b = 0; b < 4; b++) {
            n += flash->wear(b);
        }
        return n;
    };
    const uint32_t erases = ringErases();
    for (int k = 0; ringErases() < erases + 4; k++) {
        ASSERT_LT(k, 200);
        ASSERT_EQ(fs->setAttr(kRoot, "/big", Attr{0, 0, 3, 3, uint8_t(k % 4), 0}), kOk);
        r.done(*fs, *flash);
    }
    ASSERT_EQ(flash->erasesAhead(), 3u);
    ASSERT_EQ(flash->recordedWriteBacks().size(), 0u);
    ASSERT_EQ(fs->remove(kRoot, "/s"), kOk);
    r.done(*fs, *flash);
    ASSERT_EQ(fs->createFile(kRoot, "/t", access(3, 3, 3)), kOk);
    r.done(*fs, *flash);
    size_t from = flash->recordedWrites();
    fd = fs->openFile(kRoot, "/t", kOpenWrite);
    ASSERT_GE(fd, 0);
    std::string t = pattern(100, 't');
    ASSERT_EQ(fs->write(fd, reinterpret_cast<const uint8_t*>(t.data()), uint32_t(t.size())),
              int32_t(t.size()));
    ASSERT_EQ(fs->close(fd), kOk);
    r.done(*fs, *flash);
    ASSERT_EQ(flash->recordedWriteBacks().size(), 1u);
    // Every write next to a wait for the disk; in between (the held pages going out),
    // every fifth.
    expectWholeStatesNearWaits(*flash, r, from);
}

// A full volume whose one free block came into use after the last write-back: a file in
// it, then the ring round to the block the disk's state lives in (held). There the file
// is deleted and its block given to another file, written before the write-back. The
// write-back's first step shows the state of the other ring blocks, which still has the
// deleted file in that block: a crash then must not find the new file's bytes (or erased
// pages) under it. A crash at every fifth write from the delete on, and around each wait.
// In both formats: format 4 dates the reused block's pages, format 3 cannot.
struct VolumeFormat {
    const char* name;
    uint32_t nodes;  // the node table: 150 nodes leave no room for the stamps
    uint32_t version;
};

void PrintTo(const VolumeFormat& c, std::ostream* os) {
    *os << c.name;
}

class ReusedDataBlock : public ::testing::TestWithParam<VolumeFormat> {};

TEST_P(ReusedDataBlock, AWriteBackPastTheDiskStatesBlockShowsItInNoOlderState) {
    const Geometry g = crashGeometry();
    std::shared_ptr<Flash> flash = Flash::createInMemory(g, {});
    std::string error;
    auto fs = FileSystem::formatNew(flash, FormatOptions{GetParam().nodes}, error);
    ASSERT_TRUE(fs) << error;
    ASSERT_EQ(fs->formatVersion(), GetParam().version);
    auto ringErases = [&] {
        uint32_t n = 0;
        for (uint32_t b = 0; b < 4; b++) {
            n += flash->wear(b);
        }
        return n;
    };
    ASSERT_TRUE(flash->sync());
    flash->modelWriteBack();
    const uint32_t erases = ringErases();
    Recorded r;
    r.start(*fs);
    // A small file, each request of it a state of its own.
    auto put = [&](const char* name, char seed) {
        ASSERT_EQ(fs->createFile(kRoot, name, access(3, 3, 3)), kOk);
        r.done(*fs, *flash);
        int32_t fd = fs->openFile(kRoot, name, kOpenWrite);
        ASSERT_GE(fd, 0);
        std::string bytes = pattern(3000, seed);
        ASSERT_EQ(
            fs->write(fd, reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size())),
            int32_t(bytes.size()));
        ASSERT_EQ(fs->close(fd), kOk);
        r.done(*fs, *flash);
    };
    put("/f", 'f');
    ASSERT_EQ(fs->createFile(kRoot, "/big", access(3, 3, 3)), kOk);
    r.done(*fs, *flash);
    int32_t fd = fs->openFile(kRoot, "/big", kOpenWrite);
    ASSERT_GE(fd, 0);
    std::string block = pattern(g.blockSize(), 'b');
    int32_t rc;
    while ((rc = fs->write(fd, reinterpret_cast<const uint8_t*>(block.data()),
                           uint32_t(block.size()))) == int32_t(block.size())) {
        r.done(*fs, *flash);
    }
    ASSERT_EQ(rc, kErrNoSpace);
    ASSERT_EQ(fs->close(fd), kOk);
    r.done(*fs, *flash);
    // Round to the block the disk's state lives in, just after its checkpoint.
    for (int k = 0; ringErases() == erases || (ringErases() - erases) % 4 != 0; k++) {
        ASSERT_LT(k, 400);
        ASSERT_EQ(fs->setAttr(kRoot, "/big", Attr{0, 0, 3, 3, uint8_t(k % 4), 0}), kOk);
        r.done(*fs, *flash);
    }
    ASSERT_EQ(flash->recordedWriteBacks().size(), 0u);
    const uint32_t turned = ringErases();
    size_t from = flash->recordedWrites();
    ASSERT_EQ(fs->remove(kRoot, "/f"), kOk);
    r.done(*fs, *flash);
    put("/t", 't');
    // The ring is still in that block.
    ASSERT_EQ(ringErases(), turned);
    ASSERT_TRUE(flash->sync()) << flash->hostError();
    expectWholeStatesNearWaits(*flash, r, from);
}

INSTANTIATE_TEST_SUITE_P(PcCrash, ReusedDataBlock,
                         ::testing::Values(VolumeFormat{"Format4", 32, 4},
                                           VolumeFormat{"Format3", 150, 3}),
                         [](const ::testing::TestParamInfo<VolumeFormat>& info) {
                             return info.param.name;
                         });

// Power cuts of the device in the middle of requests, each followed by the board's exit
// (a write-back of the flash as the cut left it) and a new start on the same image, with
// the ring going round between write-backs. A crash of the PC around every wait of those
// write-backs, and at random moments, mounts a whole state no older than the last
// write-back: the one before the cut request or after it.
TEST(PcCrash, DevicePowerCutsEachWrittenBackAtExitLeaveAWholeStateOnTheDisk) {
    std::shared_ptr<Flash> flash = Flash::createInMemory(crashGeometry(), {});
    std::string error;
    auto fs = FileSystem::formatNew(flash, FormatOptions{32}, error);
    ASSERT_TRUE(fs) << error;
    flash->modelWriteBack();
    Recorded r;
    r.start(*fs);
    std::mt19937_64 rng(77);
    const char* names[] = {"/a", "/b", "/c", "/d"};
    int cuts = 0;
    for (int round = 0; round < 12 && !HasFatalFailure(); round++) {
        flash->armPowerCut(20 + rng() % 300, round % 2 ? CutMode::kTornBits : CutMode::kTorn);
        // Each request ended before the cut is a state of its own.
        auto done = [&](int32_t) {
            if (!fs->powerLost()) {
                r.done(*fs, *flash);
            }
        };
        for (int step = 0; step < 400 && !fs->powerLost(); step++) {
            std::string name = names[rng() % 4];
            if (rng() % 4 == 0) {
                done(fs->remove(kRoot, name));
            } else if (rng() % 3 == 0) {
                done(fs->setAttr(kRoot, name, Attr{0, 0, 3, 3, uint8_t(rng() % 4), 0}));
            } else {
                done(fs->createFile(kRoot, name, access(3, 3, 3)));
                int32_t fd = fs->openFile(kRoot, name, kOpenWrite);
                done(fd);  // an open for writing empties the file
                if (fd >= 0) {
                    std::string bytes = pattern(1 + rng() % 30000, char('a' + rng() % 26));
                    done(fs->write(fd, reinterpret_cast<const uint8_t*>(bytes.data()),
                                   uint32_t(bytes.size())));
                    done(fs->close(fd));
                }
            }
        }
        ASSERT_TRUE(fs->powerLost()) << "round " << round;
        cuts++;
        // The board exits: what the cut left goes to the disk; then it starts again.
        fs.reset();
        flash->powerOn();
        ASSERT_TRUE(flash->sync()) << flash->hostError();
        fs = FileSystem::mount(flash, error);
        ASSERT_TRUE(fs) << error;
        ASSERT_EQ(fs->check(), std::vector<std::string>{});
        r.done(*fs, *flash);
    }
    ASSERT_EQ(cuts, 12);
    ASSERT_GT(flash->erasesAhead(), 0u);
    std::set<size_t> points;
    for (size_t w : flash->recordedWaits()) {
        for (size_t at = w >= 1 ? w - 1 : 0; at <= w + 1; at++) {
            points.insert(std::min(at, flash->recordedWrites()));
        }
    }
    std::mt19937_64 pick(78);
    for (int k = 0; k < 40; k++) {
        points.insert(size_t(pick() % (flash->recordedWrites() + 1)));
    }
    uint64_t seed = 1;
    for (size_t at : points) {
        for (int k = 0; k < 2 && !HasFatalFailure(); k++) {
            expectWholeState(*flash, r, at, k % 2 == 1, seed++);
        }
    }
}

}  // namespace
}  // namespace nandfs
