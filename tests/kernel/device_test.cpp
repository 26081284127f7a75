// The device model's bring-up: the kernel it creates, the board options that become
// injected faults, the tick source, and the services it registers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>
#include <vector>

#include "runtime/memmap.h"
#include "sim/board/board.h"

namespace {

// Gives each test its own directory, heap buffer and options. A test changes the options first and
// then calls boot(), since they are read there.
class DeviceBoot : public ::testing::Test {
  protected:
    DeviceBoot() : heap(VARDO_HEAP_DEFAULT_SIZE), console("") {
        // The process id separates test programs running at the same time, and the test's name
        // separates tests within one process, so no two share an image.
        dir = std::filesystem::temp_directory_path() /
              ("vardo-device-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        options.nand = (dir / "test.nand").string();
    }
    ~DeviceBoot() override { std::filesystem::remove_all(dir); }

    // GoogleTest's fatal assertions cannot be used in a function that returns a value, so a failed
    // boot is only noted here and a null pointer returned. Callers must check it with ASSERT_TRUE
    // before using the device.
    std::unique_ptr<board::Device> boot(bool bigEndian = false) {
        board::Memory memory{heap.data(), nullptr};
        auto d = board::Device::boot(options, bigEndian, memory, console, error);
        EXPECT_TRUE(d) << error;
        return d;
    }

    std::vector<uint8_t> heap;
    host::ScriptedConsole console;
    std::filesystem::path dir;
    board::Options options;
    std::string error;
};

TEST_F(DeviceBoot, StartsAnUnprivilegedProcessWithHeapZero) {
    auto d = boot(true);
    ASSERT_TRUE(d);
    tarn::Kernel& k = d->kernel();
    EXPECT_EQ(k.getProcessId(), 5);
    EXPECT_NE(k.caller().uid, 0u);
    EXPECT_NE(k.caller().gid, 0u);
    EXPECT_TRUE(k.memory().bigEndian());
    EXPECT_EQ(k.heapStats().arenaSize, VARDO_HEAP_DEFAULT_SIZE);
    tarn::GuestAddr a = k.alloc(0, 256);
    EXPECT_GE(a, VARDO_HEAP_BASE);
    EXPECT_LT(a, VARDO_HEAP_BASE + VARDO_HEAP_DEFAULT_SIZE);
    // Without an injected refusal, the process may change its user to 0 even though it does not
    // start with it.
    EXPECT_EQ(k.setUid(5, 0), tarn::kOk);
    EXPECT_EQ(&d->host().console(), &console);
}

// The refusal codes must come back exactly as given. With failAllocAfter at 2, two allocations
// succeed and the following ten all fail, so the fault lasts and does not strike just once.
TEST_F(DeviceBoot, OptionsBecomeInjectedFaults) {
    options.refuseSetUid = -1;
    options.refuseSetGid = -7;
    options.failAllocAfter = 2;
    options.heapSize = 64 * 1024;
    auto d = boot();
    ASSERT_TRUE(d);
    tarn::Kernel& k = d->kernel();
    EXPECT_EQ(k.setUid(5, 0), -1);
    EXPECT_EQ(k.setGid(5, 0), -7);
    EXPECT_EQ(k.heapStats().arenaSize, 64u * 1024);
    EXPECT_NE(k.alloc(0, 16), 0u);
    EXPECT_NE(k.alloc(0, 16), 0u);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(k.alloc(0, 16), 0u);
    }
}

TEST_F(DeviceBoot, BadMemoryIsRefused) {
    // One byte over the limit is the smallest size that must be refused.
    options.heapSize = VARDO_HEAP_MAX_SIZE + 1;
    board::Memory memory{heap.data(), nullptr};
    EXPECT_FALSE(board::Device::boot(options, false, memory, console, error));
    EXPECT_FALSE(error.empty());
    options.heapSize = 0;
    // The message of the first refusal is cleared, or it would satisfy the last check even if the
    // second boot reported nothing. This time the size is no longer over the limit, but the Memory
    // has no heap buffer.
    error.clear();
    EXPECT_FALSE(board::Device::boot(options, false, board::Memory{}, console, error));
    EXPECT_FALSE(error.empty());
}

TEST_F(DeviceBoot, TicksStepPerReadOrFollowTheClock) {
    options.tickStep = 1000;
    auto d = boot();
    ASSERT_TRUE(d);
    // The first read already gives 1000, not 0: the step is added before the value is returned.
    EXPECT_EQ(d->readTicks(), 1000u);
    EXPECT_EQ(d->readTicks(), 2000u);
    EXPECT_EQ(d->readTicks(), 3000u);
}

#if __has_include("sim/nandfs/fs_service.h")
TEST_F(DeviceBoot, RegistersTheFileSystemService) {
    auto d = boot();
    ASSERT_TRUE(d);
    EXPECT_TRUE(std::filesystem::exists(options.nand));
    std::vector<uint8_t> ram(256);
    std::strcpy(reinterpret_cast<char*>(ram.data()), "/dev/fs");
    // The kernel's open takes a guest address, not a host pointer, so the path is put in a
    // 256-byte buffer that is mapped at 0x1000. Writing to ram later changes what the guest sees
    // at that address.
    d->kernel().memory().map({"ram", 0x1000, 256, ram.data(), true});
    int32_t fd = d->kernel().open(0x1000, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(d->kernel().close(fd), tarn::kOk);
#if __has_include("sim/titles/es_service.h")
    // The same mapping is used again: only the text behind 0x1000 changes.
    std::strcpy(reinterpret_cast<char*>(ram.data()), "/dev/es");
    fd = d->kernel().open(0x1000, 0);
    EXPECT_GE(fd, 0);
#endif
}

TEST_F(DeviceBoot, AForeignImageIsRefused) {
    // The file is written before boot, at the path the device will open. Boot must reject it and
    // name that path in the error, so that a user can tell which file is at fault.
    std::FILE* f = std::fopen(options.nand.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a NAND image", f);
    std::fclose(f);
    board::Memory memory{heap.data(), nullptr};
    EXPECT_FALSE(board::Device::boot(options, false, memory, console, error));
    EXPECT_NE(error.find(options.nand), std::string::npos) << error;
}
#endif

}  // namespace
