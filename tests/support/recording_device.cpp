/*
 * Logs the device calls a test provokes and plays back scripted answers. Opening a device creates
 * a Handle, whose methods turn each call into a Request with copies of its buffers and pass it to
 * serve. There the request joins the log, the reply queued for its kind and command is chosen, and
 * the scripted bytes go into the output buffers. Handles keep a reference to their device, so the
 * device must outlive them. The fixture therefore destroys the kernel before its two devices.
 */
#include "tests/support/recording_device.h"

#include "runtime/memmap.h"
#include "sim/native/memory.h"
#include "sim/native/tarn_native.h"

namespace testsupport {

class RecordingDevice::Handle : public tarn::Resource {
  public:
    explicit Handle(RecordingDevice& device) : device_(device) {}

    int32_t read(const tarn::Caller&, tarn::UserBuffer buf) override {
        Request r = start(Kind::Read);
        r.numOut = 1;
        // Copied before serve writes the reply, so the log shows what the buffer held on arrival.
        record(r, buf);
        return device_.serve(Kind::Read, 0, std::move(r), {&buf, 1}, int32_t(buf.size()));
    }
    int32_t write(const tarn::Caller&, tarn::UserBuffer buf) override {
        Request r = start(Kind::Write);
        r.numIn = 1;
        record(r, buf);
        // No output buffers are passed, so a reply that scripts bytes for a write fails the test
        // in serve.
        return device_.serve(Kind::Write, 0, std::move(r), {}, int32_t(buf.size()));
    }
    int32_t seek(const tarn::Caller&, int32_t offset, int32_t origin) override {
        Request r = start(Kind::Seek);
        r.offset = offset;
        r.origin = origin;
        return device_.serve(Kind::Seek, 0, std::move(r), {}, 0);
    }
    int32_t ioctl(const tarn::Caller&, uint32_t cmd, tarn::UserBuffer in,
                  tarn::UserBuffer out) override {
        Request r = start(Kind::Ioctl);
        r.request = cmd;
        r.numIn = 1;
        r.numOut = 1;
        // Inputs must be recorded first, because Request::out finds its buffer at numIn + i.
        record(r, in);
        record(r, out);
        return device_.serve(Kind::Ioctl, cmd, std::move(r), {&out, 1}, 0);
    }
    int32_t ioctlv(const tarn::Caller&, uint32_t cmd, std::span<tarn::UserBuffer> in,
                   std::span<tarn::UserBuffer> out) override {
        Request r = start(Kind::Ioctlv);
        r.request = cmd;
        r.numIn = uint32_t(in.size());
        r.numOut = uint32_t(out.size());
        for (const tarn::UserBuffer& b : in) {
            record(r, b);
        }
        for (const tarn::UserBuffer& b : out) {
            record(r, b);
        }
        return device_.serve(Kind::Ioctlv, cmd, std::move(r), out, 0);
    }
    int32_t close(const tarn::Caller&) override {
        // start looks up the handle number, so the map entry can be erased only after this.
        Request r = start(Kind::Close);
        int32_t rc = device_.serve(Kind::Close, 0, std::move(r), {}, 0);
        device_.handles_.erase(this);
        return rc;
    }

  private:
    Request start(Kind kind) const {
        Request r;
        r.kind = kind;
        r.handle = device_.handleOf(this);
        return r;
    }
    void record(Request& r, const tarn::UserBuffer& b) const {
        RecordedVector v;
        v.address = device_.guestAddress(b.data());
        v.length = b.size();
        // A null buffer has nothing to copy and leaves bytes empty.
        if (!b.null()) {
            v.bytes.assign(b.data(), b.data() + b.size());
        }
        r.vectors.push_back(std::move(v));
    }

    RecordingDevice& device_;
};

uint32_t RecordedVector::word(uint32_t offset, bool bigEndian) const {
    uint32_t v = 0;
    // The const_cast is needed only to build the buffer view; the recorded bytes are just read.
    EXPECT_TRUE(
        tarn::UserBuffer(const_cast<uint8_t*>(bytes.data()), uint32_t(bytes.size()), bigEndian)
            .get32(offset, v))
        << "no 32-bit value at offset " << offset << " of a " << bytes.size() << "-byte buffer";
    return v;
}

// Finds the region whose host range holds the pointer and carries the offset over: a pointer 0x10
// past r.host becomes r.base + 0x10. The end of a region is exclusive.
tarn::GuestAddr RecordingDevice::guestAddress(const uint8_t* host) const {
    if (host == nullptr) {
        return 0;
    }
    if (kernel_ != nullptr) {
        for (const tarn::Region& r : kernel_->memory().regions()) {
            if (host >= r.host && host < r.host + r.size) {
                return r.base + tarn::GuestAddr(host - r.host);
            }
        }
    }
    return reinterpret_cast<uintptr_t>(host);  // identity-mapped, as on the native board
}

Reply& RecordingDevice::on(Kind kind, uint32_t request) {
    // The new reply starts empty and the caller fills it through the reference. Later additions to
    // the queue leave that reference valid, but it dies when serve pops the reply or reset clears
    // the script.
    return script_[{kind, request}].emplace_back();
}

// Returns copies, which stay usable after reset, unlike the reference from requests().
std::vector<Request> RecordingDevice::requestsOf(Kind kind) const {
    std::vector<Request> found;
    for (const Request& r : requests_) {
        if (r.kind == kind) {
            found.push_back(r);
        }
    }
    return found;
}

// The handle numbers are kept, so resources still open go on being logged under the right number.
void RecordingDevice::reset() {
    script_.clear();
    requests_.clear();
}

int32_t RecordingDevice::handleOf(const tarn::Resource* resource) const {
    auto it = handles_.find(resource);
    return it == handles_.end() ? -1 : it->second;
}

int32_t RecordingDevice::open(const tarn::Caller&, std::string_view path, uint32_t mode,
                              std::unique_ptr<tarn::Resource>& out) {
    Request r;
    r.kind = Kind::Open;
    r.handle = kernel_ ? kernel_->openingHandle() : -1;
    r.path = std::string(path);
    r.mode = mode;
    // Passed as a copy, since r.handle is needed again below.
    int32_t rc = serve(Kind::Open, 0, r, {}, 0);
    // A scripted negative answer refuses the open: the request is logged, but no handle is created
    // and out is left alone.
    if (rc >= 0) {
        auto handle = std::make_unique<Handle>(*this);
        handles_[handle.get()] = r.handle;
        out = std::move(handle);
    }
    return rc;
}

int32_t RecordingDevice::serve(Kind kind, uint32_t request, Request record,
                               std::span<tarn::UserBuffer> outs, int32_t fallback) {
    // Logged before the script is consulted, so unscripted requests are recorded too.
    requests_.push_back(std::move(record));
    auto it = script_.find({kind, request});
    if (it == script_.end() || it->second.empty()) {
        return fallback;
    }
    // Copied because pop_front destroys the queued element. With answers -1 and 0 queued, the
    // first request gets -1 and all later ones 0.
    Reply reply = it->second.front();
    if (it->second.size() > 1) {
        it->second.pop_front();
    }
    // A script that writes outside the buffers the request carried is a broken test.
    for (const Reply::Bytes& b : reply.bytes) {
        EXPECT_LT(b.out, outs.size()) << "scripted reply names a missing output buffer";
        // EXPECT_LT reports a bad index but does not stop, so the access needs its own guard.
        if (b.out < outs.size()) {
            EXPECT_TRUE(outs[b.out].copyIn(b.offset, b.data.data(), uint32_t(b.data.size())))
                << "scripted bytes do not fit output buffer " << b.out;
        }
    }
    for (const Reply::Scalar& s : reply.scalars) {
        EXPECT_LT(s.out, outs.size()) << "scripted reply names a missing output buffer";
        if (s.out < outs.size()) {
            EXPECT_TRUE(outs[s.out].put32(s.offset, s.value))
                << "scripted value does not fit output buffer " << s.out;
        }
    }
    // A reply that only puts bytes keeps the default result: a read into a 16-byte buffer still
    // returns 16.
    return reply.hasResult ? reply.result : fallback;
}

void NativeKernelFixture::SetUp() {
    std::string error;
    // A failed ASSERT leaves SetUp at once. TearDown still runs then, and copes because resetting
    // an empty pointer does nothing.
    ASSERT_TRUE(native::mapDeviceMemory(VARDO_HEAP_DEFAULT_SIZE, memory, error)) << error;
    native::clearDeviceMemory(memory);  // nothing a previous test left shows through
    tarn::Kernel::Config config;
    config.bigEndian = false;
    config.pid = kPid;
    config.heapBase = VARDO_HEAP_BASE;
    config.heapHost = memory.heap;
    config.heapSize = VARDO_HEAP_DEFAULT_SIZE;
    kernel = std::make_unique<tarn::Kernel>(config);
    native::mapStaging(*kernel, memory);
    ASSERT_TRUE(native::mapProcessImage(kernel->memory(), error)) << error;
    ASSERT_TRUE(native::mapThreadStack(kernel->memory(), error)) << error;
    // The devices take the kernel's pointer to translate addresses and learn handle numbers, so
    // the kernel has to exist first.
    es = std::make_unique<RecordingDevice>(kernel.get());
    fs = std::make_unique<RecordingDevice>(kernel.get());
    kernel->registerDevice("/dev/es", *es);
    kernel->registerDevice("/dev/fs", *fs);
    kernel->setFileService(*fs);
    // Comes last, so native calls are given only a kernel with its memory and devices in place.
    native::setKernel(kernel.get());
}

void NativeKernelFixture::TearDown() {
    // Unhooked first, so that no native call is directed to a kernel being destroyed.
    native::setKernel(nullptr);
    // The kernel closes what is still open before the devices go.
    kernel.reset();
    es.reset();
    fs.reset();
}

}  // namespace testsupport
