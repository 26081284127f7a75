/*
 * Records the client's kernel requests and puts the client's global handle and buffer pointer back
 * to a known state around a test. The wrapper at the end copies a call into the shared list, makes
 * the real call and then runs the optional hook, so the hook acts on buffers the kernel has
 * already answered into. openClient drops the records of the open itself, so counts in a test
 * start from zero.
 */
#include "tests/es/client_fixture.h"

namespace estest {

std::vector<IoctlvCall>& ioctlvCalls() {
    static std::vector<IoctlvCall> calls;
    return calls;
}

std::function<void()>& afterIoctlv() {
    static std::function<void()> hook;
    return hook;
}

void EsClientTest::SetUp() {
    NativeKernelFixture::SetUp();
    __esFd = -1;
    __esBuf = __esInternalBuf;
    clearRecords();
}

void EsClientTest::TearDown() {
    afterIoctlv() = nullptr;
    __esFd = -1;
    // A test may have pointed the client at a block of its own, so the built-in buffer goes back
    // before the next test.
    __esBuf = __esInternalBuf;
    NativeKernelFixture::TearDown();
}

void EsClientTest::openClient() {
    ASSERT_EQ(ES_InitLib(), 0);
    ASSERT_GE(__esFd, 0);
    clearRecords();
}

void EsClientTest::clearRecords() {
    ioctlvCalls().clear();
    es->reset();
}

void EsClientTest::expectNothingSent(const std::string& what) {
    EXPECT_TRUE(ioctlvCalls().empty()) << what << ": a kernel request was made";
    EXPECT_TRUE(es->requests().empty()) << what << ": the device saw a request";
}

}  // namespace estest

// The wrapped kernel call: record, then make the real call.
extern "C" int32_t __real_TARN_Ioctlv(int32_t fd, uint32_t cmd, uint32_t numIn, uint32_t numOut,
                                      IoVector* vectors);
extern "C" int32_t __wrap_TARN_Ioctlv(int32_t fd, uint32_t cmd, uint32_t numIn, uint32_t numOut,
                                      IoVector* vectors) {
    estest::IoctlvCall call{fd, cmd, numIn, numOut, vectors, {}};
    if (vectors != nullptr) {
        // Copied before the real call, so the list shows what the client passed even if the array
        // changes during the call.
        call.vectors.assign(vectors, vectors + numIn + numOut);
    }
    estest::ioctlvCalls().push_back(call);
    int32_t rc = __real_TARN_Ioctlv(fd, cmd, numIn, numOut, vectors);
    if (estest::afterIoctlv()) {
        estest::afterIoctlv()();
    }
    return rc;
}
