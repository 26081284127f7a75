// The TARN kernel model: process identity, heap 0, handles, device registry, request
// dispatch and address checks. Shared by both boards: the native board calls it
// directly, the emulator from its trap handler.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/kernel/service.h"

namespace tarn {

// An address in the process's address space. On the target it is the guest's 32-bit
// address; on the native board it is the host address (the regions are identity-mapped).
using GuestAddr = uint64_t;

struct Region {
    std::string name;
    GuestAddr base = 0;
    uint64_t size = 0;
    uint8_t* host = nullptr;  // host memory behind the region
    bool writable = true;
};

// The memory the process owns.
class AddressSpace {
  public:
    explicit AddressSpace(bool bigEndian) : big_(bigEndian) {}
    void map(Region region);
    // Host pointer for [addr, addr + len) when it lies wholly inside one region (and the
    // region is writable if write is set); null otherwise. len 0 yields null too.
    uint8_t* translate(GuestAddr addr, uint64_t len, bool write) const;
    // A checked window, or nullopt. Length 0 gives an empty window whatever the address.
    std::optional<UserBuffer> window(GuestAddr addr, uint32_t len, bool write) const;
    // A NUL-terminated text of at most max characters (NUL included within max + 1 bytes).
    std::optional<std::string> readString(GuestAddr addr, uint32_t max) const;
    bool bigEndian() const { return big_; }
    const std::vector<Region>& regions() const { return regions_; }

  private:
    bool big_;
    std::vector<Region> regions_;
};

struct HeapStats {
    uint32_t arenaSize = 0;
    uint32_t blocksInUse = 0;
    uint32_t bytesInUse = 0;  // as reserved: each block's size rounded up to 16
    uint32_t highWaterBytes = 0;
    uint64_t allocations = 0;  // successful allocations since boot
    uint64_t frees = 0;
};

// Faults a test (or a board option) can inject.
struct Faults {
    int32_t setUidResult = 0;  // nonzero: TARN_SetUid answers this and changes nothing
    int32_t setGidResult = 0;
    uint32_t failAllocsAfter = UINT32_MAX;        // this many more allocations succeed, then...
    uint32_t failAllocsCount = 0;                 // ...this many fail (UINT32_MAX: all of them)
    std::map<std::string, int32_t> openFailures;  // open of this exact path answers the code
    struct Answer {
        std::string device;  // registered device path, e.g. "/dev/es"
        uint32_t request;    // ioctl/ioctlv command number
        int32_t code;        // answered without reaching the service
        uint32_t times;      // how many times (UINT32_MAX: always)
        uint32_t skip = 0;   // let this many matching requests through first
    };
    std::vector<Answer> answers;
};

class Kernel {
  public:
    struct Config {
        bool bigEndian = false;
        uint32_t pid = 1;
        uint32_t uid = 1000;  // a process starts unprivileged until it sets its ids
        uint16_t gid = 1000;
        GuestAddr heapBase = 0;
        uint8_t* heapHost = nullptr;
        uint32_t heapSize = 0;
        uint32_t maxHandles = 32;
    };
    // Most vectors one ioctlv may carry.
    static constexpr uint32_t kMaxVectors = 32;
    // Alignment of a block from alloc.
    static constexpr uint32_t kDefaultAlignment = 32;
    // Longest path that open takes (the NUL not counted).
    static constexpr uint32_t kMaxPath = 63;

    explicit Kernel(const Config& config);
    ~Kernel();

    AddressSpace& memory() { return memory_; }
    const AddressSpace& memory() const { return memory_; }
    void registerDevice(const std::string& path, Service& service);
    void setFileService(Service& service);  // serves every path that is no device
    Faults& faults() { return faults_; }
    HeapStats heapStats() const;
    Caller caller() const { return caller_; }
    uint32_t threadPriority() const { return priority_; }
    uint32_t openHandles() const;
    // While a service's open runs: the handle the open gets when it succeeds; else -1.
    int32_t openingHandle() const;

    // The kernel calls.
    int32_t getProcessId();
    int32_t setThreadPriority(uint32_t thread, uint32_t priority);
    GuestAddr alloc(int32_t heap, uint32_t size);
    GuestAddr allocAligned(int32_t heap, uint32_t size, uint32_t align);
    int32_t free(int32_t heap, GuestAddr block);
    int32_t open(GuestAddr path, uint32_t mode);
    int32_t close(int32_t fd);
    int32_t read(int32_t fd, GuestAddr buf, uint32_t len);
    int32_t write(int32_t fd, GuestAddr buf, uint32_t len);
    int32_t seek(int32_t fd, int32_t offset, int32_t origin);
    int32_t ioctl(int32_t fd, uint32_t cmd, GuestAddr in, uint32_t inLen, GuestAddr out,
                  uint32_t outLen);
    int32_t ioctlv(int32_t fd, uint32_t cmd, uint32_t numIn, uint32_t numOut, GuestAddr vectors);
    int32_t setUid(uint32_t pid, uint32_t uid);
    int32_t setGid(uint32_t pid, uint32_t gid);

    // Dispatch by trap number with up to six 32-bit arguments (the emulator's path).
    // Sets known to false for a number the kernel does not serve.
    int32_t call(uint32_t number, const uint32_t args[6], bool& known);

  private:
    struct Impl;
    Config config_;
    AddressSpace memory_;
    Faults faults_;
    Caller caller_;
    uint32_t priority_ = 0;
    std::unique_ptr<Impl> impl_;
};

// Kernel call numbers, as the trap words carry them.
enum KernelCall : uint32_t {
    kCallGetProcessId = 4,
    kCallSetThreadPriority = 9,
    kCallAlloc = 24,
    kCallAllocAligned = 25,
    kCallFree = 26,
    kCallOpen = 28,
    kCallClose = 29,
    kCallRead = 30,
    kCallWrite = 31,
    kCallSeek = 32,
    kCallIoctl = 33,
    kCallIoctlv = 34,
    kCallSetUid = 43,
    kCallSetGid = 45,
};

// Name of a kernel call ("TARN_Open"), or null for a number the kernel does not serve.
const char* kernelCallName(uint32_t number);

}  // namespace tarn
