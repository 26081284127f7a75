// What a service of the kernel model sees: the caller, checked windows into the
// caller's memory, and the open resources it hands out.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace tarn {

// Kernel result codes (the services have codes of their own).
enum : int32_t {
    kOk = 0,
    kErrAccess = -1,      // refused: identity or access rights
    kErrExists = -2,      // already exists
    kErrInvalid = -4,     // bad argument: address outside the process, bad handle, bad heap
    kErrNoHandles = -5,   // handle table full
    kErrNotFound = -6,    // no such device
    kErrBusy = -8,        // resource busy
    kErrNoMemory = -22,   // the kernel could not allocate
    kErrUnsupported = -9  // the resource does not serve this call
};

// Identity of the calling process when the request is made.
struct Caller {
    uint32_t pid = 0;
    uint32_t uid = 0;
    uint16_t gid = 0;
};

// A checked window into the caller's memory (or into a service's own memory). Scalars
// are read and written in the process's byte order: little-endian on the native board,
// big-endian on the target. Out-of-range accesses fail instead of touching memory.
class UserBuffer {
  public:
    UserBuffer() = default;
    UserBuffer(uint8_t* data, uint32_t size, bool bigEndian)
        : data_(data), size_(size), big_(bigEndian) {}

    uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }
    bool bigEndian() const { return big_; }
    bool null() const { return data_ == nullptr; }

    bool get32(uint32_t off, uint32_t& v) const {
        uint8_t b[4];
        if (!copyOut(off, b, 4)) {
            return false;
        }
        v = big_ ? (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3])
                 : (uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0]);
        return true;
    }
    bool get16(uint32_t off, uint16_t& v) const {
        uint8_t b[2];
        if (!copyOut(off, b, 2)) {
            return false;
        }
        v = big_ ? uint16_t(b[0] << 8 | b[1]) : uint16_t(b[1] << 8 | b[0]);
        return true;
    }
    bool get64(uint32_t off, uint64_t& v) const {
        uint32_t a, b;
        if (!get32(off, a) || !get32(off + 4, b)) {
            return false;
        }
        v = big_ ? (uint64_t(a) << 32 | b) : (uint64_t(b) << 32 | a);
        return true;
    }
    bool put32(uint32_t off, uint32_t v) {
        uint8_t b[4];
        for (int i = 0; i < 4; i++) {
            b[big_ ? 3 - i : i] = uint8_t(v >> (8 * i));
        }
        return copyIn(off, b, 4);
    }
    bool put16(uint32_t off, uint16_t v) {
        uint8_t b[2] = {uint8_t(big_ ? v >> 8 : v), uint8_t(big_ ? v : v >> 8)};
        return copyIn(off, b, 2);
    }
    bool put64(uint32_t off, uint64_t v) {
        return big_ ? (put32(off, uint32_t(v >> 32)) && put32(off + 4, uint32_t(v)))
                    : (put32(off, uint32_t(v)) && put32(off + 4, uint32_t(v >> 32)));
    }
    bool copyOut(uint32_t off, void* dst, uint32_t n) const {
        if (!inRange(off, n)) {
            return false;
        }
        std::memcpy(dst, data_ + off, n);
        return true;
    }
    bool copyIn(uint32_t off, const void* src, uint32_t n) {
        if (!inRange(off, n)) {
            return false;
        }
        std::memcpy(data_ + off, src, n);
        return true;
    }
    bool inRange(uint32_t off, uint32_t n) const {
        return data_ != nullptr && off <= size_ && n <= size_ - off;
    }

  private:
    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
    bool big_ = false;
};

// An open handle's owner: a device handle or an open NAND file.
class Resource {
  public:
    virtual ~Resource() = default;
    virtual int32_t read(const Caller&, UserBuffer) { return kErrUnsupported; }
    virtual int32_t write(const Caller&, UserBuffer) { return kErrUnsupported; }
    virtual int32_t seek(const Caller&, int32_t /*offset*/, int32_t /*origin*/) {
        return kErrUnsupported;
    }
    virtual int32_t ioctl(const Caller&, uint32_t /*cmd*/, UserBuffer /*in*/, UserBuffer /*out*/) {
        return kErrUnsupported;
    }
    virtual int32_t ioctlv(const Caller&, uint32_t /*cmd*/, std::span<UserBuffer> /*in*/,
                           std::span<UserBuffer> /*out*/) {
        return kErrUnsupported;
    }
    // Called once when the handle is closed; the kernel frees the slot whatever it answers.
    virtual int32_t close(const Caller&) { return kOk; }
};

// A registered device ("/dev/es", "/dev/fs"), or the file service that opens NAND files.
class Service {
  public:
    virtual ~Service() = default;
    // Opens path with mode. On success stores the resource in out and returns 0;
    // otherwise returns a negative code and leaves out empty.
    virtual int32_t open(const Caller&, std::string_view path, uint32_t mode,
                         std::unique_ptr<Resource>& out) = 0;
};

}  // namespace tarn
