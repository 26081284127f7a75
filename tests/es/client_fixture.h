// Client tests against the recording device at "/dev/es" in a fresh kernel model.
// The monitor's TARN_Ioctlv is wrapped at link time (--wrap) so that each test also sees
// the call exactly as the client made it: the handle, the vector array's own address
// and the vectors the kernel then checks.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "es/es.h"
#include "runtime/tarn.h"
#include "tests/support/recording_device.h"

namespace estest {

// One TARN_Ioctlv as the client made it.
struct IoctlvCall {
    int32_t fd;
    uint32_t request;
    uint32_t numIn;
    uint32_t numOut;
    const IoVector* array;
    std::vector<IoVector> vectors;  // the array's contents at the call
};

// Every TARN_Ioctlv since the last clear.
std::vector<IoctlvCall>& ioctlvCalls();
// Runs after the kernel answers a TARN_Ioctlv and before the client sees the result
// (a service that writes where it should not, say). Cleared by the fixture.
std::function<void()>& afterIoctlv();

// The client's request buffer, as the client will next use it.
inline uint8_t* requestBuffer() {
    return static_cast<uint8_t*>(__esBuf);
}
inline uint32_t slotAddress(int slot) {
    return deviceAddress(requestBuffer() + 32 * slot);
}

// A 32-bit or 64-bit value in the processor's byte order, from recorded bytes.
inline uint64_t nativeValue(const std::vector<uint8_t>& bytes) {
    if (bytes.size() == 8) {
        uint64_t v;
        std::memcpy(&v, bytes.data(), 8);
        return v;
    }
    uint32_t v = 0;
    EXPECT_EQ(bytes.size(), 4u);
    std::memcpy(&v, bytes.data(), bytes.size() < 4 ? bytes.size() : 4);
    return v;
}

class EsClientTest : public testsupport::NativeKernelFixture {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the client and forgets the open, so that only what follows is recorded.
    void openClient();
    // What reached the device and what the client called, since the last clear.
    std::vector<testsupport::Request> sent() const {
        return es->requestsOf(testsupport::Kind::Ioctlv);
    }
    void clearRecords();
    // Nothing was sent: no kernel call, nothing at the device.
    void expectNothingSent(const std::string& what);
};

}  // namespace estest
