// A device for client tests: it records every request the monitor makes (with a copy
// of each buffer as it was at call time) and answers from a script.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/board/board.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/service.h"

namespace testsupport {

enum class Kind { Open, Ioctl, Ioctlv, Read, Write, Seek, Close };

struct RecordedVector {
    tarn::GuestAddr address = 0;  // guest address of the buffer (0 for an empty one)
    uint32_t length = 0;
    std::vector<uint8_t> bytes;  // its contents when the request arrived

    // The 32-bit value at offset as it was staged (the native board is little-endian);
    // fails the test and gives 0 when it lies outside the buffer.
    uint32_t word(uint32_t offset, bool bigEndian = false) const;
};

struct Request {
    Kind kind = Kind::Open;
    int32_t handle = -1;   // the kernel handle the request came on (Open: the one it gets)
    std::string path;      // Open only
    uint32_t mode = 0;     // Open only
    uint32_t request = 0;  // Ioctl/Ioctlv command number
    uint32_t numIn = 0;    // Ioctl: 1 input and 1 output buffer; Read: 0/1; Write: 1/0
    uint32_t numOut = 0;
    std::vector<RecordedVector> vectors;  // inputs first, then outputs
    int32_t offset = 0;                   // Seek only
    int32_t origin = 0;

    const RecordedVector& in(size_t i) const { return vectors.at(i); }
    const RecordedVector& out(size_t i) const { return vectors.at(numIn + i); }
};

// One scripted answer. Output indices count output buffers only (out[0] is the first
// output vector, the ioctl output buffer or the read buffer).
struct Reply {
    bool hasResult = false;
    int32_t result = 0;
    struct Bytes {
        uint32_t out;
        uint32_t offset;
        std::vector<uint8_t> data;
    };
    struct Scalar {
        uint32_t out;
        uint32_t offset;
        uint32_t value;
    };
    std::vector<Bytes> bytes;
    std::vector<Scalar> scalars;  // written in the process's byte order

    Reply& answer(int32_t code) {
        hasResult = true;
        result = code;
        return *this;
    }
    Reply& put(uint32_t out, uint32_t offset, std::vector<uint8_t> data) {
        bytes.push_back({out, offset, std::move(data)});
        return *this;
    }
    Reply& put32(uint32_t out, uint32_t offset, uint32_t value) {
        scalars.push_back({out, offset, value});
        return *this;
    }
};

class RecordingDevice : public tarn::Service {
  public:
    // kernel: used to learn which handle a request came on (may be null: handle -1).
    explicit RecordingDevice(const tarn::Kernel* kernel = nullptr) : kernel_(kernel) {}

    // Scripts the next answer to requests of this kind (and command number for Ioctl and
    // Ioctlv). Answers queue up; the last one stays and answers every later request.
    // Unscripted: Read and Write answer the buffer length, everything else 0.
    Reply& on(Kind kind, uint32_t request = 0);

    const std::vector<Request>& requests() const { return requests_; }
    // The requests of one kind, in order.
    std::vector<Request> requestsOf(Kind kind) const;
    // Forgets the record and the script.
    void reset();

    int32_t open(const tarn::Caller&, std::string_view path, uint32_t mode,
                 std::unique_ptr<tarn::Resource>& out) override;

  private:
    class Handle;
    int32_t serve(Kind kind, uint32_t request, Request record, std::span<tarn::UserBuffer> outs,
                  int32_t fallback);
    int32_t handleOf(const tarn::Resource* resource) const;
    tarn::GuestAddr guestAddress(const uint8_t* host) const;

    const tarn::Kernel* kernel_;
    std::map<std::pair<Kind, uint32_t>, std::deque<Reply>> script_;
    std::vector<Request> requests_;
    std::map<const tarn::Resource*, int32_t> handles_;
};

// A fresh kernel with the native board's memory map, serving the native TARN_* calls,
// with recording devices at "/dev/es" and "/dev/fs" (which also serves NAND files).
// Each test starts with zeroed heap and staging memory, no open handles and an
// unprivileged caller (pid kPid). The monitor's own globals are the test's to reset.
class NativeKernelFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Heap 0 and the staging memory (host pointers at their device addresses).
    board::Memory memory;
    std::unique_ptr<tarn::Kernel> kernel;
    std::unique_ptr<RecordingDevice> es;
    std::unique_ptr<RecordingDevice> fs;

    static constexpr uint32_t kPid = 5;
};

}  // namespace testsupport
