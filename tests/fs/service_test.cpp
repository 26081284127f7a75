// The file-system commands against the real "/dev/fs" service on a NAND image: copies
// arrive whole, with the reads and writes counted where the service receives them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "monitor/fscmd.h"
#include "runtime/memmap.h"
#include "sim/host/semihost.h"
#include "sim/nandfs/fs_service.h"
#include "sim/nandfs/nandfs.h"
#include "sim/native/memory.h"
#include "sim/native/native.h"
#include "sim/native/tarn_native.h"

namespace {

// Counts the reads and writes on NAND files, and their lengths, on their way in.
struct Counts {
    std::vector<uint32_t> reads;
    std::vector<uint32_t> writes;
};

// Wraps one open file: it owns the inner resource and forwards every call to it, noting lengths
// only for read and write. The Counts object is held by reference and must outlive each wrapper.
class CountingFile : public tarn::Resource {
  public:
    CountingFile(std::unique_ptr<tarn::Resource> inner, Counts& counts)
        : inner_(std::move(inner)), counts_(counts) {}
    int32_t read(const tarn::Caller& c, tarn::UserBuffer b) override {
        // The length noted is the size of the caller's buffer, not the number of bytes delivered,
        // and it is noted before the call, so a short or failed read counts as well.
        counts_.reads.push_back(b.size());
        return inner_->read(c, b);
    }
    int32_t write(const tarn::Caller& c, tarn::UserBuffer b) override {
        counts_.writes.push_back(b.size());
        return inner_->write(c, b);
    }
    int32_t seek(const tarn::Caller& c, int32_t o, int32_t w) override {
        return inner_->seek(c, o, w);
    }
    int32_t ioctl(const tarn::Caller& c, uint32_t cmd, tarn::UserBuffer in,
                  tarn::UserBuffer out) override {
        return inner_->ioctl(c, cmd, in, out);
    }
    int32_t ioctlv(const tarn::Caller& c, uint32_t cmd, std::span<tarn::UserBuffer> in,
                   std::span<tarn::UserBuffer> out) override {
        return inner_->ioctlv(c, cmd, in, out);
    }
    int32_t close(const tarn::Caller& c) override { return inner_->close(c); }

  private:
    std::unique_ptr<tarn::Resource> inner_;
    Counts& counts_;
};

// Hands out counting wrappers in place of the files the inner service opens. It owns neither the
// service nor the Counts, so both must outlive it.
class CountingService : public tarn::Service {
  public:
    CountingService(tarn::Service& inner, Counts& counts) : inner_(inner), counts_(counts) {}
    int32_t open(const tarn::Caller& c, std::string_view path, uint32_t mode,
                 std::unique_ptr<tarn::Resource>& out) override {
        std::unique_ptr<tarn::Resource> inner;
        int32_t rc = inner_.open(c, path, mode, inner);
        // Only a successful open is wrapped. On an error code out is left as it was and the code
        // goes back unchanged.
        if (rc >= 0) {
            out = std::make_unique<CountingFile>(std::move(inner), counts_);
        }
        return rc;
    }

  private:
    tarn::Service& inner_;
    Counts& counts_;
};

// Builds the whole stack for each test: an image file, the file system on it, its service, the
// counting layer and a kernel in front, with a scripted console for output. Commands run through
// the kernel, while plant() and contents() go straight to the file system and so leave the counts
// and the kernel's handles alone.
class FsOnNand : public ::testing::Test {
  protected:
    void SetUp() override {
        image_ = std::filesystem::temp_directory_path() /
                 ("vardo-fs-test-" + std::to_string(::getpid()) + ".nand");
        // The name holds only the process id, so tests in one process use the same path one after
        // another; a leftover image would bring old files into this test.
        std::filesystem::remove(image_);
        std::string error;
        fs_ = nandfs::FileSystem::openImage(image_.string(), error);
        ASSERT_NE(fs_, nullptr) << error;
        service_ = nandfs::makeFsService(*fs_);
        counting_ = std::make_unique<CountingService>(*service_, counts_);

        ASSERT_TRUE(native::mapDeviceMemory(VARDO_HEAP_DEFAULT_SIZE, memory_, error)) << error;
        tarn::Kernel::Config config;
        config.pid = 5;
        config.heapBase = VARDO_HEAP_BASE;
        config.heapHost = memory_.heap;
        config.heapSize = VARDO_HEAP_DEFAULT_SIZE;
        kernel_ = std::make_unique<tarn::Kernel>(config);
        native::mapStaging(*kernel_, memory_);
        ASSERT_TRUE(native::mapProcessImage(kernel_->memory(), error)) << error;
        ASSERT_TRUE(native::mapThreadStack(kernel_->memory(), error)) << error;
        // The device itself gets the plain service and only the file service is the counting one,
        // so the lists hold traffic on files opened through the latter.
        kernel_->registerDevice("/dev/fs", *service_);
        kernel_->setFileService(*counting_);
        // The pid must match config.pid. User and group 0 are set before any command runs.
        ASSERT_EQ(kernel_->setUid(5, 0), 0);
        ASSERT_EQ(kernel_->setGid(5, 0), 0);
        native::setKernel(kernel_.get());

        console_ = std::make_unique<host::ScriptedConsole>("");
        host_ = std::make_unique<host::Semihost>(*console_);
        native::state().host = host_.get();
        native::state().ticks.step = 1;
        // The descriptor and the working directory are globals that outlive the fixture. Resetting
        // them keeps a descriptor of an earlier kernel, or a directory of an earlier test, from
        // reaching this one.
        __isfsFd = -1;
        isfsCmdInit();
    }
    // Takes the stack down from the top: first the global pointers to the host and kernel, then
    // the kernel, the counting layer, the service it refers to and the file system below that. The
    // image is removed last, once its file system is gone.
    void TearDown() override {
        native::state().host = nullptr;
        native::state().ticks.step = 0;
        native::setKernel(nullptr);
        __isfsFd = -1;
        kernel_.reset();
        counting_.reset();
        service_.reset();
        fs_.reset();
        std::filesystem::remove(image_);
    }

    // The handler takes a writable, NUL-terminated line, so the text is copied and the NUL added
    // by hand. The line holds the arguments without the command's name. Clearing the console first
    // means its output belongs to this run alone.
    int run(CmdHandler handler, const std::string& line) {
        std::vector<char> copy(line.begin(), line.end());
        copy.push_back('\0');
        console_->clear();
        return handler(copy.data(), 0);
    }

    // A file planted through the file system itself, with a pattern that shows any
    // misplaced chunk.
    std::vector<uint8_t> plant(const std::string& path, uint32_t length) {
        std::vector<uint8_t> data(length);
        for (uint32_t i = 0; i < length; i++) {
            // i * 7 alone repeats every 256 bytes, so swapped chunks would look alike. The slow
            // term i / 251 breaks that: byte 0 is 0, while byte 16384 is 65, since 16384 * 7 is a
            // multiple of 256 and 16384 / 251 is 65.
            data[i] = uint8_t(i * 7 + i / 251);
        }
        nandfs::Identity root;
        EXPECT_EQ(fs_->createFile(root, path, nandfs::Attr{}), 0);
        int32_t fd = fs_->openFile(root, path, nandfs::kOpenWrite);
        EXPECT_GE(fd, 0);
        if (length != 0) {
            EXPECT_EQ(fs_->write(fd, data.data(), length), int32_t(length));
        }
        EXPECT_EQ(fs_->close(fd), 0);
        return data;
    }
    std::vector<uint8_t> contents(const std::string& path) {
        nandfs::Identity root;
        int32_t fd = fs_->openFile(root, path, nandfs::kOpenRead);
        EXPECT_GE(fd, 0);
        // The length comes from the file system and not from the caller, so a copy that is too
        // long or too short shows up in the comparison.
        uint32_t length = 0, offset = 0;
        EXPECT_EQ(fs_->fileStats(fd, length, offset), 0);
        std::vector<uint8_t> data(length);
        if (length != 0) {
            EXPECT_EQ(fs_->read(fd, data.data(), length), int32_t(length));
        }
        EXPECT_EQ(fs_->close(fd), 0);
        return data;
    }

    std::filesystem::path image_;
    std::unique_ptr<nandfs::FileSystem> fs_;
    std::unique_ptr<tarn::Service> service_;
    Counts counts_;
    std::unique_ptr<CountingService> counting_;
    board::Memory memory_;
    std::unique_ptr<tarn::Kernel> kernel_;
    // TearDown does not reset these two. Members are destroyed in reverse order, so the host goes
    // before the console it was built on.
    std::unique_ptr<host::ScriptedConsole> console_;
    std::unique_ptr<host::Semihost> host_;
};

TEST_F(FsOnNand, CopiesArriveWholeInChunksOf16384) {
    // Each read asks for a full 16384 bytes, while a write carries only what is left: 50000 = 3 *
    // 16384 + 848. An exact multiple takes no extra read to find the end, and an empty file needs
    // neither reads nor writes.
    struct {
        uint32_t length;
        size_t reads;
        std::vector<uint32_t> writes;
    } cases[] = {{0, 0, {}},
                 {16384, 1, {16384}},
                 {16385, 2, {16384, 1}},
                 {50000, 4, {16384, 16384, 16384, 848}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string src = "/s" + std::to_string(c.length);
        std::string dst = "/d" + std::to_string(c.length);
        std::vector<uint8_t> data = plant(src, c.length);
        // Drops the counts of the previous case, so that each row is compared with its own copy
        // only.
        counts_ = Counts{};
        ASSERT_EQ(run(cp, src + " " + dst), 0) << console_->output();
        EXPECT_EQ(counts_.reads, std::vector<uint32_t>(c.reads, 16384));
        EXPECT_EQ(counts_.writes, c.writes);
        EXPECT_EQ(contents(dst), data);
        // No handle may stay open in the kernel after the command, whether for the source, the
        // target or the device.
        EXPECT_EQ(kernel_->openHandles(), 0u);
    }
}

// The old target is longer than the source, 30000 bytes against 20000, so a forced copy that
// overwrote it in place would leave a tail and fail the comparison. The refused copy must leave
// the old length as it was.
TEST_F(FsOnNand, ForcedCopyReplacesAnExistingFile) {
    std::vector<uint8_t> data = plant("/src", 20000);
    plant("/dst", 30000);
    EXPECT_EQ(run(cp, "/src /dst"), -3);
    EXPECT_EQ(contents("/dst").size(), 30000u);
    EXPECT_EQ(run(cp, "-f /src /dst"), 0);
    EXPECT_EQ(contents("/dst"), data);
}

// The relative name "a" resolves to "/a" because SetUp leaves the working directory at the root.
// The tree is two levels deep with a file at the bottom, yet the output names only the top
// directory.
TEST_F(FsOnNand, RmRemovesADirectoryTree) {
    ASSERT_EQ(run(mkdir, "a"), 0);
    ASSERT_EQ(run(mkdir, "/a/b"), 0);
    plant("/a/b/f", 10);
    ASSERT_EQ(run(rm, "a"), 0);
    EXPECT_EQ(console_->output(), "Removed /a\n");
    std::vector<std::string> names;
    EXPECT_EQ(fs_->readDir(nandfs::Identity{}, "/a", names), nandfs::kErrNotFound);
}

}  // namespace
