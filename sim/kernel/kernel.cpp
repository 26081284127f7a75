// Process identity, heap 0, the handle table and request routing with address checks.
#include "sim/kernel/kernel.h"

#include <array>

#include "sim/kernel/heap.h"

namespace tarn {

namespace {

// Carries out the kernel calls for one process, turning handles into resources and guest addresses
// into checked windows before a service sees them. open picks a free slot, asks a device or the
// file service for a resource and stores it there; later calls find it by its index until close
// empties the slot. Requests carry caller_, whose ids setUid and setGid change. Faults from
// faults_ can take the place of an allocation, an open, an ioctl or an id change.
struct Slot {
    std::unique_ptr<Resource> resource;
    std::string path;  // what was opened: a device path or a NAND file path
};

}  // namespace

// Kept out of kernel.h because heap.h includes that header, so Kernel there can hold the heap only
// behind a pointer.
struct Kernel::Impl {
    Impl(const Config& config) : heap(config.heapBase, config.heapSize), slots(config.maxHandles) {}

    Heap heap;
    std::vector<Slot> slots;
    std::map<std::string, Service*, std::less<>> devices;
    Service* files = nullptr;
    int32_t opening = -1;

    // The negative test comes before the cast, and an empty slot counts as a bad handle. The table
    // keeps its size after construction, so the pointer stays valid while a service runs.
    Slot* slot(int32_t fd) {
        if (fd < 0 || uint32_t(fd) >= slots.size() || !slots[fd].resource) {
            return nullptr;
        }
        return &slots[fd];
    }
};

Kernel::Kernel(const Config& config)
    : config_(config),
      memory_(config.bigEndian),
      caller_{config.pid, config.uid, config.gid},
      impl_(std::make_unique<Impl>(config)) {
    // Without host memory the heap still hands out addresses, but no region backs them, so
    // translate does not find them.
    if (config.heapHost != nullptr && config.heapSize > 0) {
        memory_.map({"heap", config.heapBase, config.heapSize, config.heapHost, true});
    }
}

Kernel::~Kernel() {
    // Open resources learn of the end like any close.
    for (Slot& s : impl_->slots) {
        if (s.resource) {
            (void)s.resource->close(caller_);
        }
    }
}

// Only the pointer is kept: the service must stay alive as long as paths can be opened.
// Registering a path again replaces its service.
void Kernel::registerDevice(const std::string& path, Service& service) {
    impl_->devices[path] = &service;
}

void Kernel::setFileService(Service& service) {
    impl_->files = &service;
}

HeapStats Kernel::heapStats() const {
    return impl_->heap.stats();
}

uint32_t Kernel::openHandles() const {
    uint32_t n = 0;
    for (const Slot& s : impl_->slots) {
        n += s.resource ? 1 : 0;
    }
    return n;
}

int32_t Kernel::openingHandle() const {
    return impl_->opening;
}

int32_t Kernel::getProcessId() {
    return int32_t(caller_.pid);
}

int32_t Kernel::setThreadPriority(uint32_t thread, uint32_t priority) {
    // One thread: 0 names the caller.
    if (thread != 0 || priority > 127) {
        return kErrInvalid;
    }
    priority_ = priority;
    return kOk;
}

GuestAddr Kernel::alloc(int32_t heap, uint32_t size) {
    return allocAligned(heap, size, kDefaultAlignment);
}

GuestAddr Kernel::allocAligned(int32_t heap, uint32_t size, uint32_t align) {
    if (heap != 0) {
        return 0;
    }
    // UINT32_MAX means no fault is armed. With failAllocsAfter 2 and failAllocsCount 1, two
    // requests reach the heap, the third returns 0 and disarms the fault, and the fourth reaches
    // the heap again. Requests that the heap itself turns down count as well.
    if (faults_.failAllocsAfter != UINT32_MAX) {
        if (faults_.failAllocsAfter > 0) {
            faults_.failAllocsAfter--;
        } else if (faults_.failAllocsCount == 0) {
            faults_.failAllocsAfter = UINT32_MAX;  // the failures are used up
        } else {
            if (faults_.failAllocsCount != UINT32_MAX && --faults_.failAllocsCount == 0) {
                faults_.failAllocsAfter = UINT32_MAX;
            }
            return 0;
        }
    }
    return impl_->heap.allocate(size, align);
}

int32_t Kernel::free(int32_t heap, GuestAddr block) {
    if (heap != 0) {
        return kErrInvalid;
    }
    return impl_->heap.release(block);
}

int32_t Kernel::open(GuestAddr pathAddr, uint32_t mode) {
    std::optional<std::string> path = memory_.readString(pathAddr, kMaxPath);
    if (!path) {
        return kErrInvalid;
    }
    // Injected failures come before the device lookup, so they also work for paths that nobody
    // serves.
    if (auto it = faults_.openFailures.find(*path); it != faults_.openFailures.end()) {
        return it->second;
    }
    Service* service = impl_->files;
    if (auto it = impl_->devices.find(*path); it != impl_->devices.end()) {
        service = it->second;
    }
    if (service == nullptr) {
        return kErrNotFound;
    }
    int32_t fd = -1;
    // The lowest free index wins, so a closed handle number is soon used again.
    for (size_t i = 0; i < impl_->slots.size(); i++) {
        if (!impl_->slots[i].resource) {
            fd = int32_t(i);
            break;
        }
    }
    if (fd < 0) {
        return kErrNoHandles;
    }
    std::unique_ptr<Resource> resource;
    // Set only around the service's open, so that openingHandle can tell the service its future
    // handle. The slot itself stays empty until the open has succeeded.
    impl_->opening = fd;
    int32_t rc = service->open(caller_, *path, mode, resource);
    impl_->opening = -1;
    if (rc < 0) {
        return rc;
    }
    if (!resource) {
        return kErrInvalid;  // a service that claims success must hand out a resource
    }
    impl_->slots[fd] = {std::move(resource), std::move(*path)};
    return fd;
}

int32_t Kernel::close(int32_t fd) {
    Slot* s = impl_->slot(fd);
    if (s == nullptr) {
        return kErrInvalid;
    }
    // The resource leaves the slot before its close runs, so the handle is already invalid and
    // free by then. The object is destroyed on return, whatever close answered.
    std::unique_ptr<Resource> resource = std::move(s->resource);
    s->path.clear();
    (void)resource->close(caller_);
    return kOk;
}

int32_t Kernel::read(int32_t fd, GuestAddr buf, uint32_t len) {
    Slot* s = impl_->slot(fd);
    // The window must be writable because a read stores into the caller's buffer. A length of 0
    // passes with an empty window.
    std::optional<UserBuffer> w = memory_.window(buf, len, true);
    if (s == nullptr || !w) {
        return kErrInvalid;
    }
    return s->resource->read(caller_, *w);
}

int32_t Kernel::write(int32_t fd, GuestAddr buf, uint32_t len) {
    Slot* s = impl_->slot(fd);
    std::optional<UserBuffer> w = memory_.window(buf, len, false);
    if (s == nullptr || !w) {
        return kErrInvalid;
    }
    return s->resource->write(caller_, *w);
}

int32_t Kernel::seek(int32_t fd, int32_t offset, int32_t origin) {
    Slot* s = impl_->slot(fd);
    if (s == nullptr) {
        return kErrInvalid;
    }
    return s->resource->seek(caller_, offset, origin);
}

// A fault that answers this request in the device's place: true with the code in rc.
static bool injectedAnswer(Faults& faults, const std::string& device, uint32_t request,
                           int32_t& rc) {
    for (Faults::Answer& a : faults.answers) {
        if (a.device != device || a.request != request || a.times == 0) {
            continue;
        }
        // A skipped request ends the search, so later entries for the same request are not tried.
        // With skip 1 and times 2, the first request goes through and the next two get the code;
        // after that the entry is passed over.
        if (a.skip > 0) {
            a.skip--;
            return false;
        }
        if (a.times != UINT32_MAX) {
            a.times--;
        }
        rc = a.code;
        return true;
    }
    return false;
}

int32_t Kernel::ioctl(int32_t fd, uint32_t cmd, GuestAddr in, uint32_t inLen, GuestAddr out,
                      uint32_t outLen) {
    Slot* s = impl_->slot(fd);
    if (s == nullptr) {
        return kErrInvalid;
    }
    std::optional<UserBuffer> input = memory_.window(in, inLen, false);
    std::optional<UserBuffer> output = memory_.window(out, outLen, true);
    if (!input || !output) {
        return kErrInvalid;
    }
    // Faults are consulted after the handle and both windows have passed, so a malformed request
    // still gets kErrInvalid and uses up no injected answer.
    int32_t rc;
    if (injectedAnswer(faults_, s->path, cmd, rc)) {
        return rc;
    }
    return s->resource->ioctl(caller_, cmd, *input, *output);
}

int32_t Kernel::ioctlv(int32_t fd, uint32_t cmd, uint32_t numIn, uint32_t numOut,
                       GuestAddr vectors) {
    Slot* s = impl_->slot(fd);
    // Comparing with the room left avoids a wrapping sum: numIn 1 and numOut 0xFFFFFFFF would add
    // up to 0.
    if (s == nullptr || numIn > kMaxVectors || numOut > kMaxVectors - numIn) {
        return kErrInvalid;
    }
    uint32_t count = numIn + numOut;
    // An entry is two 32-bit words in the process's byte order, address then length, with the
    // inputs first. At most 32 entries make 256 bytes.
    std::optional<UserBuffer> table = memory_.window(vectors, count * 8, false);
    if (!table) {
        return kErrInvalid;
    }
    // Every vector is checked before the service sees any of them.
    std::array<UserBuffer, kMaxVectors> windows;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t base = 0, length = 0;
        if (!table->get32(i * 8, base) || !table->get32(i * 8 + 4, length)) {
            return kErrInvalid;
        }
        // Only outputs need writable memory: with numIn 2, entries 0 and 1 are checked for reading
        // and entry 2 onwards for writing.
        std::optional<UserBuffer> w = memory_.window(base, length, i >= numIn);
        if (!w) {
            return kErrInvalid;
        }
        windows[i] = *w;
    }
    int32_t rc;
    if (injectedAnswer(faults_, s->path, cmd, rc)) {
        return rc;
    }
    // Both spans point into the local array, so they are valid only until this call returns.
    std::span<UserBuffer> all(windows.data(), count);
    return s->resource->ioctlv(caller_, cmd, all.first(numIn), all.subspan(numIn));
}

int32_t Kernel::setUid(uint32_t pid, uint32_t uid) {
    if (faults_.setUidResult != 0) {
        return faults_.setUidResult;
    }
    if (pid != caller_.pid) {
        return kErrInvalid;
    }
    // Resources get caller_ anew with each request, so handles that are already open see the new
    // uid too.
    caller_.uid = uid;
    return kOk;
}

int32_t Kernel::setGid(uint32_t pid, uint32_t gid) {
    if (faults_.setGidResult != 0) {
        return faults_.setGidResult;
    }
    // The gid is stored in 16 bits; without the limit, 0x10001 would be cut to 1.
    if (pid != caller_.pid || gid > 0xFFFF) {
        return kErrInvalid;
    }
    caller_.gid = uint16_t(gid);
    return kOk;
}

}  // namespace tarn
