// The native board's kernel calls through the recording devices: routing, address
// checks against the real memory map, and what a device sees.
#include <cstring>

#include "runtime/memmap.h"
#include "runtime/tarn.h"
#include "tests/support/recording_device.h"

using testsupport::Kind;
using testsupport::NativeKernelFixture;

namespace {

// A vector entry holds a 32-bit address. Static buffers can be named by one, while a local array
// cannot, so the vector tests use these.
alignas(32) uint8_t g_in[64];
alignas(32) uint8_t g_out[64];
const char g_es[] = "/dev/es";
const char g_fs[] = "/dev/fs";
const char g_file[] = "/title/00000001/content/title.tmd";

class NativeKernel : public NativeKernelFixture {};

TEST_F(NativeKernel, OpenRoutesDevicesAndFilesToTheirService) {
    int32_t esFd = TARN_Open(g_es, 0);
    int32_t fsFd = TARN_Open(g_fs, 0);
    int32_t fileFd = TARN_Open(g_file, 1);
    ASSERT_GE(esFd, 0);
    ASSERT_GE(fsFd, 0);
    ASSERT_GE(fileFd, 0);
    EXPECT_NE(esFd, fsFd);
    EXPECT_NE(fsFd, fileFd);

    ASSERT_EQ(es->requests().size(), 1u);
    EXPECT_EQ(es->requests()[0].path, "/dev/es");
    EXPECT_EQ(es->requests()[0].handle, esFd);
    // Both "/dev/fs" and the ordinary path arrive at the same recorder, in the order they were
    // opened, hence two opens here and one at es.
    auto opens = fs->requestsOf(Kind::Open);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].path, "/dev/fs");
    EXPECT_EQ(opens[1].path, g_file);
    EXPECT_EQ(opens[1].mode, 1u);
    EXPECT_EQ(opens[1].handle, fileFd);

    // A request on the file handle reaches the file's resource, with its handle.
    EXPECT_EQ(TARN_Read(fileFd, g_out, 16), 16);
    auto reads = fs->requestsOf(Kind::Read);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].handle, fileFd);
    EXPECT_EQ(reads[0].out(0).address, reinterpret_cast<uintptr_t>(g_out));

    EXPECT_EQ(TARN_Close(esFd), 0);
    EXPECT_EQ(es->requestsOf(Kind::Close).size(), 1u);
    // The first close freed the handle, so the second is refused by the kernel.
    EXPECT_EQ(TARN_Close(esFd), tarn::kErrInvalid);
}

TEST_F(NativeKernel, IoctlvRecordsVectorsAndCopiesScriptedAnswers) {
    int32_t fd = TARN_Open(g_es, 0);
    ASSERT_GE(fd, 0);
    std::memcpy(g_in, "\x11\x22\x33\x44", 4);
    // The buffer is shared by several tests. Clearing it gives bytes 2 and 3, which the script
    // does not touch, a known value for the comparison at the end.
    std::memset(g_out, 0, sizeof g_out);
    // Two pieces go into output 0: the word at offset 4 and the bytes 9, 8 at offset 0. The answer
    // 7 becomes the return value of the call.
    es->on(Kind::Ioctlv, 0x1A).answer(7).put32(0, 4, 0xA1B2C3D4).put(0, 0, {9, 8});

    IoVector v[2] = {{deviceAddress(g_in), 4}, {deviceAddress(g_out), 8}};
    EXPECT_EQ(TARN_Ioctlv(fd, 0x1A, 1, 1, v), 7);

    const auto& r = es->requests().back();
    EXPECT_EQ(r.kind, Kind::Ioctlv);
    EXPECT_EQ(r.request, 0x1Au);
    EXPECT_EQ(r.numIn, 1u);
    EXPECT_EQ(r.numOut, 1u);
    EXPECT_EQ(r.in(0).bytes, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(r.out(0).length, 8u);
    EXPECT_EQ(r.out(0).bytes, std::vector<uint8_t>(8, 0));  // as it was before the answer
    // Little-endian on the native board.
    const uint8_t expected[8] = {9, 8, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(std::memcmp(g_out, expected, 8), 0);
}

TEST_F(NativeKernel, StackBufferPassesAsPointerButNotAsVector) {
    int32_t fd = TARN_Open(g_fs, 0);
    ASSERT_GE(fd, 0);
    alignas(32) uint8_t local[32] = {};

    // A plain pointer argument is a host address, and the stack is a region.
    EXPECT_EQ(TARN_Ioctl(fd, 2, local, sizeof local, g_out, 4), 0);
    ASSERT_EQ(fs->requestsOf(Kind::Ioctl).size(), 1u);

    // As a vector base it cannot be expressed in 32 bits and is refused untouched.
    EXPECT_EQ(deviceAddress(local), VARDO_UNREACHABLE_ADDRESS);
    // If the request got through, the script would put 1 into local[0]; the zero checked at the
    // end shows that nothing was written.
    fs->on(Kind::Ioctlv, 3).put(0, 0, {1, 2, 3});
    IoVector v[1] = {{deviceAddress(local), sizeof local}};
    EXPECT_EQ(TARN_Ioctlv(fd, 3, 0, 1, v), tarn::kErrInvalid);
    EXPECT_TRUE(fs->requestsOf(Kind::Ioctlv).empty());
    EXPECT_EQ(local[0], 0);
}

TEST_F(NativeKernel, HeapAndStagingAreVectorMemory) {
    int32_t fd = TARN_Open(g_es, 0);
    ASSERT_GE(fd, 0);
    void* block = TARN_AllocAligned(0, 256, 64);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    EXPECT_GE(reinterpret_cast<uintptr_t>(block), VARDO_HEAP_BASE);
    uint8_t* staging = reinterpret_cast<uint8_t*>(uintptr_t(VARDO_STAGING_BASE));
    staging[VARDO_STAGING_SIZE - 1] = 0x5A;

    // The second entry covers just the last staging byte, the 0x5A set above, so the check is made
    // right at the upper edge of the region.
    IoVector v[2] = {{deviceAddress(block), 256}, {VARDO_STAGING_BASE + VARDO_STAGING_SIZE - 1, 1}};
    EXPECT_EQ(TARN_Ioctlv(fd, 5, 2, 0, v), 0);
    EXPECT_EQ(es->requests().back().in(1).bytes, std::vector<uint8_t>{0x5A});

    // One byte past the end of the staging memory belongs to no region.
    v[1] = {VARDO_STAGING_BASE + VARDO_STAGING_SIZE - 1, 2};
    EXPECT_EQ(TARN_Ioctlv(fd, 5, 2, 0, v), tarn::kErrInvalid);
    EXPECT_EQ(TARN_Free(0, block), 0);
    EXPECT_EQ(kernel->heapStats().blocksInUse, 0u);
}

TEST_F(NativeKernel, EachTestStartsWithZeroedDeviceMemoryAndNoHandles) {
    ASSERT_GE(TARN_Open(g_es, 0), 0);
    // The first and last heap bytes are marked, so clearing only part of the heap would be
    // noticed. The handle opened above is left open on purpose.
    memory.heap[0] = 0xA5;
    memory.heap[VARDO_HEAP_DEFAULT_SIZE - 1] = 0xA5;
    memory.staging[12345] = 0xA5;
    // Running the fixture's own steps by hand stands in for the change from one test to the next.
    // The framework still calls TearDown after the body, so SetUp must leave a complete fixture
    // behind.
    TearDown();
    SetUp();
    EXPECT_EQ(memory.heap[0], 0);
    EXPECT_EQ(memory.heap[VARDO_HEAP_DEFAULT_SIZE - 1], 0);
    EXPECT_EQ(memory.staging[12345], 0);
    EXPECT_EQ(kernel->openHandles(), 0u);
    EXPECT_TRUE(es->requests().empty());
}

TEST_F(NativeKernel, ConstantDataIsReadableButNotWritable) {
    int32_t fd = TARN_Open(g_fs, 0);
    ASSERT_GE(fd, 0);
    // Static and const, so it lies in the program's read-only data. A write request only reads
    // from it; the read below would have to store into it and is refused before any byte is
    // touched, which is why the const_cast does no harm.
    static const char kText[32] = "read only";
    EXPECT_EQ(TARN_Write(fd, kText, sizeof kText), int32_t(sizeof kText));
    EXPECT_EQ(TARN_Read(fd, const_cast<char*>(kText), sizeof kText), tarn::kErrInvalid);
}

}  // namespace
