// Native board: the kernel calls as direct calls into the kernel model. Pointers are
// host addresses and the regions are identity-mapped, so a pointer is its own address.
#include "sim/native/tarn_native.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/tarn.h"
#include "sim/native/memory.h"
#include "sim/native/native.h"

namespace native {

namespace {
tarn::Kernel* g_kernel = nullptr;
}

void setKernel(tarn::Kernel* kernel) {
    g_kernel = kernel;
}

tarn::Kernel* kernel() {
    return g_kernel;
}

int enterMonitor(tarn::Kernel& kernel, int (*monitorMain)(), std::string& error) {
    // The target's image declares its initial thread's priority; this board has no
    // process entry of its own, so the value is the one the image exports there.
    constexpr uint32_t kInitPriority = 11;
    if (!mapThreadStack(kernel.memory(), error)) {
        return -1;
    }
    (void)kernel.setThreadPriority(0, kInitPriority);
    return monitorMain();
}

}  // namespace native

namespace {

tarn::Kernel& k() {
    if (native::g_kernel == nullptr) {
        std::fputs("vardo: kernel call without a booted kernel\n", stderr);
        std::abort();
    }
    return *native::g_kernel;
}

// Every kernel call ends here: a Ctrl-C during a command ends the run once the
// request it interrupted is finished.
template <typename T>
T done(T result) {
    native::endRunIfStopped();
    return result;
}

tarn::GuestAddr addr(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

}  // namespace

extern "C" {

int32_t TARN_GetProcessId(void) {
    return done(k().getProcessId());
}
int32_t TARN_SetThreadPriority(uint32_t thread, uint32_t priority) {
    return done(k().setThreadPriority(thread, priority));
}
void* TARN_Alloc(int32_t heap, uint32_t size) {
    return reinterpret_cast<void*>(uintptr_t(done(k().alloc(heap, size))));
}
void* TARN_AllocAligned(int32_t heap, uint32_t size, uint32_t align) {
    return reinterpret_cast<void*>(uintptr_t(done(k().allocAligned(heap, size, align))));
}
int32_t TARN_Free(int32_t heap, void* block) {
    return done(k().free(heap, addr(block)));
}
int32_t TARN_Open(const char* path, uint32_t mode) {
    return done(k().open(addr(path), mode));
}
int32_t TARN_Close(int32_t fd) {
    return done(k().close(fd));
}
int32_t TARN_Read(int32_t fd, void* buf, uint32_t len) {
    return done(k().read(fd, addr(buf), len));
}
int32_t TARN_Write(int32_t fd, const void* buf, uint32_t len) {
    return done(k().write(fd, addr(buf), len));
}
int32_t TARN_Seek(int32_t fd, int32_t offset, int32_t origin) {
    return done(k().seek(fd, offset, origin));
}
int32_t TARN_Ioctl(int32_t fd, uint32_t cmd, void* in, uint32_t inLen, void* out, uint32_t outLen) {
    return done(k().ioctl(fd, cmd, addr(in), inLen, addr(out), outLen));
}
// The array's own address is a host pointer; the bases inside are device addresses.
int32_t TARN_Ioctlv(int32_t fd, uint32_t cmd, uint32_t numIn, uint32_t numOut, IoVector* vectors) {
    return done(k().ioctlv(fd, cmd, numIn, numOut, addr(vectors)));
}
int32_t TARN_SetUid(uint32_t pid, uint32_t uid) {
    return done(k().setUid(pid, uid));
}
int32_t TARN_SetGid(uint32_t pid, uint32_t gid) {
    return done(k().setGid(pid, gid));
}
}
