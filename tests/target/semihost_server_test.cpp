// The emulator's semihosting server: argument blocks and buffers are read through
// checked guest accesses, and a request that strays outside guest memory or names no
// operation ends the run instead of touching host memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/emu/elf.h"
#include "sim/emu/machine.h"
#include "sim/emu/semihosting.h"
#include "sim/host/semihost.h"

namespace {

constexpr uint32_t kScratch = 0x00100000;

struct ServerTest : ::testing::Test {
    emu::ElfImage image;
    std::unique_ptr<emu::Machine> machine;
    uint8_t* scratch = nullptr;
    host::ScriptedConsole console{"first line\nsecond\n"};
    host::Semihost host{console};

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(emu::loadElf(std::string(VARDO_GUEST_DIR) + "/trap_args.elf", image, error))
            << error;
        machine = std::make_unique<emu::Machine>(image, emu::Machine::Config{});
        scratch = machine->addRegion("scratch", kScratch, 0x1000, true);
    }
    // Guest words at offset, in the guest's (big-endian) order.
    void words(uint32_t offset, std::initializer_list<uint32_t> values) {
        for (uint32_t v : values) {
            scratch[offset] = uint8_t(v >> 24);
            scratch[offset + 1] = uint8_t(v >> 16);
            scratch[offset + 2] = uint8_t(v >> 8);
            scratch[offset + 3] = uint8_t(v);
            offset += 4;
        }
    }
    void text(uint32_t offset, const std::string& s) {
        std::memcpy(scratch + offset, s.c_str(), s.size() + 1);
    }
};

TEST_F(ServerTest, ConsoleRequestsGoToTheDebugHost) {
    emu::SemihostServer server(host, *machine);
    text(0x100, ":tt");
    words(0, {kScratch + 0x100, 0, 3});
    emu::HostAnswer open = server.serve(0x01, kScratch);
    ASSERT_FALSE(open.fault) << open.what;
    int32_t tt = int32_t(open.r0);
    EXPECT_GT(tt, 0);
    words(0x10, {uint32_t(tt)});
    EXPECT_EQ(server.serve(0x09, kScratch + 0x10).r0, 1u);  // SYS_ISTTY
    words(0x20, {uint32_t(tt), kScratch + 0x200, 128});
    emu::HostAnswer read = server.serve(0x06, kScratch + 0x20);
    EXPECT_EQ(read.r0, 128u - 11u);
    EXPECT_FALSE(read.stop);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(scratch + 0x200), 11), "first line\n");

    text(0x300, "piece");
    server.serve(0x04, kScratch + 0x300);  // SYS_WRITE0
    server.serve(0x03, kScratch + 0x300);  // SYS_WRITEC: one character
    EXPECT_EQ(console.output(), "piecep");

    // The last line, then the end of console input ends the run with status 0.
    EXPECT_FALSE(server.serve(0x06, kScratch + 0x20).stop);
    emu::HostAnswer end = server.serve(0x06, kScratch + 0x20);
    EXPECT_TRUE(end.stop);
    EXPECT_EQ(end.status, 0);
}

struct BadRequest {
    const char* name;
    uint32_t op;
    uint32_t arg;
    const char* what;
};

TEST_F(ServerTest, RequestsOutsideGuestMemoryAreFaults) {
    emu::SemihostServer server(host, *machine);
    words(0x40, {1, 0x0E000000, 16});          // read into no region
    words(0x50, {0x0E000000, 0, 8});           // open of a name in no region
    words(0x60, {1, kScratch + 0xFF0, 0x20});  // a buffer running off the region's end
    words(0x70, {1, 0x00010000, 4});           // a read into the image's code
    text(0xFFC, "abc");
    scratch[0xFFF] = 'd';  // a text without its NUL before the region ends
    const BadRequest cases[] = {
        {"block outside", 0x06, 0x0E000000, "block at 0x0e000000"},
        {"block at the region's end", 0x06, kScratch + 0xFFC, "block at"},
        {"read buffer outside", 0x06, kScratch + 0x40, "buffer 0x0e000000+16"},
        {"open name outside", 0x01, kScratch + 0x50, "buffer 0x0e000000+8"},
        {"buffer past the end", 0x06, kScratch + 0x60, "buffer"},
        {"read into code", 0x06, kScratch + 0x70, "buffer 0x00010000+4"},
        {"unterminated text", 0x04, kScratch + 0xFFC, "buffer"},
        {"writec outside", 0x03, 0x0E000000, "buffer 0x0e000000+1"},
        {"unknown operation", 0x30, kScratch, "unknown semihosting operation 0x00000030"},
    };
    for (const BadRequest& c : cases) {
        emu::HostAnswer a = server.serve(c.op, c.arg);
        EXPECT_TRUE(a.fault) << c.name;
        EXPECT_NE(a.what.find(c.what), std::string::npos) << c.name << ": " << a.what;
    }
    EXPECT_EQ(console.output(), "");
}

// A SYS_WRITE0 text runs to its NUL wherever it lies: to a region's last byte, and on
// into a region right after it; a text that runs into no region is a fault.
TEST_F(ServerTest, TextsRunToTheirNulThroughTheRegions) {
    emu::SemihostServer server(host, *machine);
    uint8_t* next = machine->addRegion("next", kScratch + 0x1000, 0x1000, false);
    std::memcpy(scratch + 0xFF0, "0123456789abcdef", 16);
    std::memcpy(next, "tail", 5);
    EXPECT_FALSE(server.serve(0x04, kScratch + 0xFF0).fault);
    EXPECT_EQ(console.output(), "0123456789abcdeftail");
    std::memset(next, 'x', 0x1000);  // no NUL before the end of the second region
    emu::HostAnswer a = server.serve(0x04, kScratch + 0xFF0);
    EXPECT_TRUE(a.fault);
    EXPECT_NE(a.what.find("buffer 0x00102000+1"), std::string::npos) << a.what;
    next[0xFFF] = 0;  // on the last byte
    EXPECT_FALSE(server.serve(0x04, kScratch + 0x1FFE).fault);
    EXPECT_EQ(console.output(), "0123456789abcdeftailx");
}

TEST_F(ServerTest, ExitReasonsGiveTheStatus) {
    emu::SemihostServer server(host, *machine);
    emu::HostAnswer normal = server.serve(0x18, 0x20026);
    EXPECT_TRUE(normal.stop);
    EXPECT_EQ(normal.status, 0);
    emu::HostAnswer error = server.serve(0x18, 0x20023);
    EXPECT_TRUE(error.stop);
    EXPECT_EQ(error.status, 1);
}

TEST_F(ServerTest, OpenModeOutOfRangeFailsWithAnErrno) {
    emu::SemihostServer server(host, *machine);
    text(0x100, "whatever.txt");
    words(0, {kScratch + 0x100, 12, 12});
    EXPECT_EQ(int32_t(server.serve(0x01, kScratch).r0), -1);
    EXPECT_NE(server.serve(0x13, 0).r0, 0u);  // SYS_ERRNO
}

}  // namespace
