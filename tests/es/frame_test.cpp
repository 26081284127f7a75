// Opening and closing the client, the request buffer it stages in, and the functions
// that make no request.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "es/es.h"
#include "runtime/endian.h"
#include "tests/es/buffers.h"
#include "tests/es/client_fixture.h"

namespace estest {
namespace {

using testsupport::Kind;

TEST_F(EsClientTest, InitLibOpensTheServiceOnce) {
    ASSERT_EQ(ES_InitLib(), 0);
    std::vector<testsupport::Request> opens = es->requestsOf(Kind::Open);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].path, "/dev/es");
    EXPECT_EQ(opens[0].mode, 0u);
    // The global must hold the very handle the device gave out, not just some value that is not
    // negative.
    EXPECT_EQ(__esFd, opens[0].handle);
    EXPECT_GE(__esFd, 0);

    // A second call keeps the handle and opens nothing.
    int32_t fd = __esFd;
    EXPECT_EQ(ES_InitLib(), 0);
    EXPECT_EQ(__esFd, fd);
    EXPECT_EQ(es->requestsOf(Kind::Open).size(), 1u);
    EXPECT_EQ(kernel->openHandles(), 1u);
}

TEST_F(EsClientTest, AFailedInitLibKeepsItsCodeAndALaterOneRetries) {
    // The kernel is told to refuse this path with -6, and the client stores that code in __esFd as
    // it is. Closed therefore means any negative handle, not only -1.
    kernel->faults().openFailures["/dev/es"] = -6;
    EXPECT_EQ(ES_InitLib(), -6);
    EXPECT_EQ(__esFd, -6);
    EXPECT_EQ(ES_GetDeviceId(nullptr), ES_ERR_INVALID);
    // Starts at 1 so that a write by the refused call would show.
    uint32_t id = 1;
    EXPECT_EQ(ES_GetDeviceId(&id), ES_ERR_INVALID);
    EXPECT_EQ(id, 1u);
    expectNothingSent("after a failed open");

    kernel->faults().openFailures.clear();
    EXPECT_EQ(ES_InitLib(), 0);
    EXPECT_GE(__esFd, 0);
    // The single open on record is the retry. expectNothingSent has just found the device's list
    // empty, so the refused attempt left no entry there.
    EXPECT_EQ(es->requestsOf(Kind::Open).size(), 1u);
}

TEST_F(EsClientTest, CloseLibClosesOnceAndThenHasNothingToDo) {
    openClient();
    int32_t fd = __esFd;
    EXPECT_EQ(ES_CloseLib(), 0);
    EXPECT_EQ(__esFd, -1);
    std::vector<testsupport::Request> closes = es->requestsOf(Kind::Close);
    // openClient cleared the records, so the open is not in this list and the one entry comes from
    // ES_CloseLib.
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].handle, fd);
    EXPECT_EQ(kernel->openHandles(), 0u);

    // With __esFd at -1 the call still reports success but does not reach the device, so the count
    // of closes stays at one.
    EXPECT_EQ(ES_CloseLib(), 0);
    EXPECT_EQ(es->requestsOf(Kind::Close).size(), 1u);

    // And the client opens again.
    EXPECT_EQ(ES_InitLib(), 0);
    EXPECT_GE(__esFd, 0);
}

TEST_F(EsClientTest, AFailedCloseKeepsTheHandle) {
    // A handle the kernel does not know: its close fails.
    __esFd = 17;
    // The handle goes back to -1 only after a close that worked, so a failed one leaves 17 in
    // place. TearDown resets it, which keeps the made-up handle out of the next test.
    int32_t rc = ES_CloseLib();
    EXPECT_EQ(rc, tarn::kErrInvalid);
    EXPECT_EQ(__esFd, 17);
}

TEST_F(EsClientTest, StagesInWhateverBufferItIsGivenAtTheTime) {
    openClient();
    // The block has the size and alignment of the built-in buffer, 256 bytes on a 32-byte
    // boundary, because the client lays out its slots and its vector array in it the same way.
    auto* block = static_cast<uint8_t*>(TARN_AllocAligned(0, 256, 32));
    ASSERT_NE(block, nullptr);
    __esBuf = block;
    EXPECT_EQ(ES_ImportContentBegin(kTitleId, kContentId), 0);
    ASSERT_EQ(ioctlvCalls().size(), 1u);
    const IoctlvCall& call = ioctlvCalls()[0];
    // The layout follows the block: the title id is staged at offset 0, the content id at 32, and
    // the vector array itself starts at 208.
    EXPECT_EQ(call.array, reinterpret_cast<const IoVector*>(block + 208));
    ASSERT_EQ(call.vectors.size(), 2u);
    EXPECT_EQ(call.vectors[0].base, deviceAddress(block));
    EXPECT_EQ(call.vectors[0].length, 8u);
    EXPECT_EQ(call.vectors[1].base, deviceAddress(block + 32));
    EXPECT_EQ(call.vectors[1].length, 4u);
    uint64_t staged;
    // The staged values stay in the block after the call and are in the processor's byte order, so
    // a plain memcpy reads them back.
    std::memcpy(&staged, block, 8);
    EXPECT_EQ(staged, kTitleId);
    uint32_t cid;
    std::memcpy(&cid, block + 32, 4);
    EXPECT_EQ(cid, kContentId);
    // The built-in buffer was not touched.
    ioctlvCalls().clear();
    // The built-in buffer is copied, a second request is made, and the two are compared. A write
    // that went to the built-in buffer instead of the block would show as a difference.
    std::vector<uint8_t> before(__esInternalBuf, __esInternalBuf + 256);
    EXPECT_EQ(ES_DeleteTitle(kTitleId), 0);
    EXPECT_EQ(std::memcmp(before.data(), __esInternalBuf, 256), 0);
    // The pointer goes back before the block is freed, so the client is not left staging in freed
    // memory.
    __esBuf = __esInternalBuf;
    EXPECT_EQ(TARN_Free(0, block), 0);
}

// Taken before main, before any test touches the client: the state the process loads with.
const int32_t fdAtLoad = __esFd;
// Both copies are needed because the fixture assigns these globals in SetUp and TearDown, and by
// the time the test below runs they may no longer show the initial state.
void* const bufAtLoad = __esBuf;

TEST(EsClientState, StartsClosedWithItsBuiltInBuffer) {
    EXPECT_EQ(fdAtLoad, -1);
    EXPECT_EQ(bufAtLoad, static_cast<void*>(__esInternalBuf));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(__esInternalBuf) % 32, 0u);
    EXPECT_EQ(sizeof(__esInternalBuf), 256u);
}

// The record sizes need no service.

struct TmdSizeCase {
    uint16_t numContents;
    uint32_t size;
};

class EsTmdSize : public testing::TestWithParam<TmdSizeCase> {};

// Both functions must give the size of the full record. The view has its own, smaller layout, yet
// its count leads to the same answer as the count in the tmd.
TEST_P(EsTmdSize, IsTheHeaderAndOneRecordPerContent) {
    // Only the header is provided, even for the case with 65535 contents, so the size has to come
    // from the count alone without reading any content record.
    alignas(32) static uint8_t tmd[ES_TMD_HEADER_SIZE];
    alignas(32) static uint8_t view[ES_TMD_VIEW_HEAD_SIZE];
    // The 0xFF fill makes a read at the wrong offset give a wrong count, in every case but the one
    // whose count is 0xFFFF itself.
    std::memset(tmd, 0xFF, sizeof tmd);
    std::memset(view, 0xFF, sizeof view);
    setBe16(tmd + 478, GetParam().numContents);
    setBe16(view + 90, GetParam().numContents);
    uint32_t size = 0;
    EXPECT_EQ(ES_GetTmdSize(tmd, &size), 0);
    EXPECT_EQ(size, GetParam().size);
    size = 0;
    EXPECT_EQ(ES_GetTmdSizeFromView(reinterpret_cast<TmdView*>(view), &size), 0);
    EXPECT_EQ(size, GetParam().size);
}

// The size is 484 + 36 * count. For 512 contents that is 484 + 18432 = 18916, and for 65535 it is
// 484 + 2359260 = 2359744, which needs more than 16 bits.
INSTANTIATE_TEST_SUITE_P(Es, EsTmdSize,
                         testing::Values(TmdSizeCase{0, 484}, TmdSizeCase{1, 520},
                                         TmdSizeCase{2, 556}, TmdSizeCase{512, 18916},
                                         TmdSizeCase{0xFFFF, 2359744}),
                         [](const testing::TestParamInfo<TmdSizeCase>& info) {
                             return std::to_string(info.param.numContents) + "_contents";
                         });

TEST(EsTmdSizeOf, ANullRecordIsRefusedAndNothingWritten) {
    uint32_t size = 77;
    EXPECT_EQ(ES_GetTmdSize(nullptr, &size), ES_ERR_INVALID);
    EXPECT_EQ(ES_GetTmdSizeFromView(nullptr, &size), ES_ERR_INVALID);
    EXPECT_EQ(size, 77u);
    // A null output is refused as well, rather than written through.
    alignas(32) static uint8_t record[ES_TMD_HEADER_SIZE];
    EXPECT_EQ(ES_GetTmdSize(record, nullptr), ES_ERR_INVALID);
    EXPECT_EQ(ES_GetTmdSizeFromView(reinterpret_cast<TmdView*>(record), nullptr), ES_ERR_INVALID);
}

TEST_F(EsClientTest, RecordSizesAndTheStreamIvNeedNoOpenClient) {
    resetBuffers();
    ASSERT_LT(__esFd, 0);
    uint32_t size = 0;
    EXPECT_EQ(ES_GetTmdSize(bufs().tmd, &size), 0);
    EXPECT_EQ(size, kTmdSize);
    EXPECT_EQ(ES_SetupStreamIv(1, bufs().iv), 0);
    expectNothingSent("sizes and IV");
}

TEST(EsStreamIv, IsTheIndexBigEndianThenZeros) {
    alignas(32) static uint8_t iv[32];
    std::memset(iv, 0xAA, sizeof iv);
    EXPECT_EQ(ES_SetupStreamIv(0x0102, iv), 0);
    // The initialiser leaves the other fourteen bytes zero, so the comparison also checks that the
    // 0xAA fill was cleared up to byte 15.
    const uint8_t expected[16] = {0x01, 0x02};
    EXPECT_EQ(std::memcmp(iv, expected, 16), 0);
    EXPECT_EQ(iv[16], 0xAA) << "wrote past the 16 bytes";
}

TEST(EsStreamIv, RefusesANullOrUnalignedBuffer) {
    alignas(32) static uint8_t iv[64];
    std::memset(iv, 0xAA, sizeof iv);
    EXPECT_EQ(ES_SetupStreamIv(1, nullptr), ES_ERR_INVALID);
    // iv starts on a 32-byte boundary, so iv + 16 is aligned to 16 but not to 32. Its refusal
    // shows that 16-byte alignment is not enough.
    EXPECT_EQ(ES_SetupStreamIv(1, iv + 16), ES_ERR_INVALID);
    EXPECT_EQ(ES_SetupStreamIv(1, iv + 1), ES_ERR_INVALID);
    // A call that wrote first and checked afterwards would leave a changed byte here.
    for (uint8_t byte : iv) {
        ASSERT_EQ(byte, 0xAA);
    }
}

}  // namespace
}  // namespace estest
