// The flush of the PC's disk cache at the end of a write-back asked for (sync(), the
// "/dev/fs" shutdown request, and the end of the image's use): the calls that wait for the disk are
// taken over by this test program, which notes each one on the image file and what the file held at
// its flush, then passes it on. Nothing else observes a flush: the disk's cache is not modelled.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/nandfs/fs_service.h"
#include "tests/nandfs/support.h"

namespace {

enum class Wait { kFlush, kWriteOut };

// What the calls below note; only calls on the image file (by its inode) count.
struct Noted {
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<Wait> waits;
    std::vector<uint8_t> atLastFlush;  // the file's bytes when its last flush was asked
    int refuseFlushWith = 0;           // nonzero: a flush fails with this errno
} noted;

bool isImage(int fd) {
    struct stat st {};
    return noted.inode != 0 && fstat(fd, &st) == 0 && st.st_ino == noted.inode &&
           st.st_dev == noted.device;
}

std::vector<uint8_t> bytesOf(int fd) {
    struct stat st {};
    std::vector<uint8_t> bytes;
    if (fstat(fd, &st) == 0) {
        bytes.resize(size_t(st.st_size));
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = pread(fd, bytes.data() + at, bytes.size() - at, off_t(at));
            if (n <= 0) {
                break;
            }
            at += size_t(n);
        }
        bytes.resize(at);
    }
    return bytes;
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int flush(int fd, const char* name) {
    if (isImage(fd)) {
        noted.waits.push_back(Wait::kFlush);
        noted.atLastFlush = bytesOf(fd);
        if (noted.refuseFlushWith != 0) {
            errno = noted.refuseFlushWith;
            return -1;
        }
    }
    static auto dataSync = next<int (*)(int)>("fdatasync");
    static auto fullSync = next<int (*)(int)>("fsync");
    return (std::string(name) == "fsync" ? fullSync : dataSync)(fd);
}

}  // namespace

extern "C" int fdatasync(int fd) {
    return flush(fd, "fdatasync");
}

extern "C" int fsync(int fd) {
    return flush(fd, "fsync");
}

extern "C" int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags) {
    // A start of write-out alone waits for nothing.
    if (isImage(fd) && (flags & SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
        noted.waits.push_back(Wait::kWriteOut);
    }
    static auto passOn = next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    return passOn(fd, offset, length, flags);
}

namespace nandfs {
namespace {

using namespace test;

class DiskFlush : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ =
            (std::filesystem::temp_directory_path() / "vardo-disk-flush-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        std::string error;
        fs_ = FileSystem::createImage(image(), smallGeometry(), {}, FormatOptions{64}, error);
        ASSERT_TRUE(fs_) << error;
        struct stat st {};
        ASSERT_EQ(stat(image().c_str(), &st), 0);
        noted = Noted{};
        noted.device = st.st_dev;
        noted.inode = st.st_ino;
        ASSERT_EQ(fs_->sync(), kOk);
        ASSERT_FALSE(noted.waits.empty()) << "this program does not see the image's waits";
        noted.waits.clear();
    }
    void TearDown() override {
        fs_.reset();
        noted = Noted{};
        std::filesystem::remove_all(dir_);
    }
    std::string image() const { return (dir_ / "n.img").string(); }
    std::vector<uint8_t> fileNow() const {
        int fd = open(image().c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<uint8_t> bytes = bytesOf(fd);
        close(fd);
        return bytes;
    }
    // The write-back ended with one flush, after its last write: what the file holds now
    // is what it held when the flush was asked.
    void expectEndedWithOneFlush(const char* what) {
        SCOPED_TRACE(what);
        ASSERT_FALSE(noted.waits.empty());
        EXPECT_EQ(noted.waits.back(), Wait::kFlush);
        EXPECT_EQ(std::count(noted.waits.begin(), noted.waits.end(), Wait::kFlush), 1);
        EXPECT_TRUE(noted.atLastFlush == fileNow()) << "written after the flush";
    }

    std::filesystem::path dir_;
    std::unique_ptr<FileSystem> fs_;
};

TEST_F(DiskFlush, ASyncEndsWithOneFlushAfterItsLastWrite) {
    ASSERT_EQ(fs_->createDir(kRoot, "/d", access(3, 3, 3)), kOk);
    putFile(*fs_, "/d/f", std::string(3000, 'a'));
    ASSERT_EQ(fs_->sync(), kOk);
    expectEndedWithOneFlush("sync");
    // Nothing changed since: the disk already holds it, flushed.
    noted.waits.clear();
    ASSERT_EQ(fs_->sync(), kOk);
    EXPECT_TRUE(noted.waits.empty());
}

// The end of the image's use (a tool or a board ending, the volume unmounted) is a
// write-back asked for: flushed as a sync is.
TEST_F(DiskFlush, TheEndOfTheImagesUseEndsWithOneFlush) {
    putFile(*fs_, "/f", std::string(5000, 'b'));
    fs_.reset();
    expectEndedWithOneFlush("end");
    std::string error;
    auto again = FileSystem::openImage(image(), error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(readFile(*again, "/f"), std::string(5000, 'b'));
}

// The "/dev/fs" shutdown request writes the image to its file, flushed as a sync is.
TEST_F(DiskFlush, TheShutdownRequestEndsWithOneFlush) {
    putFile(*fs_, "/f", std::string(4000, 'd'));
    std::unique_ptr<tarn::Service> service = makeFsService(*fs_);
    const tarn::Caller caller{5, 0, 0};
    std::unique_ptr<tarn::Resource> device;
    ASSERT_EQ(service->open(caller, "/dev/fs", 0, device), kOk);
    ASSERT_EQ(device->ioctl(caller, kReqShutdown, tarn::UserBuffer(), tarn::UserBuffer()), kOk);
    expectEndedWithOneFlush("shutdown");
    // The file holds it: a copy of it, as a crash of the PC leaves it, mounts with /f.
    std::filesystem::path copy = dir_ / "copy.img";
    std::filesystem::copy_file(image(), copy);
    std::string error;
    auto crashed = FileSystem::openImage(copy.string(), error);
    ASSERT_TRUE(crashed) << error;
    EXPECT_EQ(readFile(*crashed, "/f"), std::string(4000, 'd'));
}

// A write-back the flash forces (a data block the disk still shows programmed, given
// again) only waits for the system's write-out: a flush per step would cost the disk a
// flush each. The sync after it flushes once, at its end.
TEST_F(DiskFlush, AForcedWriteBackFlushesNothingTheSyncAfterItFlushesOnce) {
    // Files written, written back and removed, then others: their blocks come back while
    // the disk still shows them programmed.
    bool forced = false;
    for (int round = 0; round < 40 && !forced; round++) {
        std::string name = "/f" + std::to_string(round % 2);
        putFile(*fs_, name, std::string(24 * 512, char('a' + round % 26)));
        ASSERT_EQ(fs_->sync(), kOk);
        noted.waits.clear();
        ASSERT_EQ(fs_->remove(kRoot, name), kOk);
        putFile(*fs_, "/g" + std::to_string(round % 2), std::string(24 * 512, 'z'));
        forced = !noted.waits.empty();
    }
    ASSERT_TRUE(forced) << "no write-back was forced";
    EXPECT_EQ(std::count(noted.waits.begin(), noted.waits.end(), Wait::kFlush), 0);
    noted.waits.clear();
    ASSERT_EQ(fs_->sync(), kOk);
    expectEndedWithOneFlush("sync after a forced write-back");
}

// A flush the disk refuses is a failed write-back: sync() says so, with the reason.
TEST_F(DiskFlush, AFlushTheDiskRefusesFailsTheSync) {
    putFile(*fs_, "/f", std::string(3000, 'c'));
    noted.refuseFlushWith = EIO;
    EXPECT_EQ(fs_->sync(), kErrIo);
    EXPECT_EQ(fs_->flash().hostError(),
              "the PC's disk failed to store the NAND image: Input/output error");
}

}  // namespace
}  // namespace nandfs
