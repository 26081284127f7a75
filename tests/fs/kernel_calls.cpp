/*
 * Each wrapper records its arguments in one shared KernelCalls and then passes the call on
 * unchanged, returning whatever the real function returns. With the linker's --wrap option a call
 * to TARN_Open lands in __wrap_TARN_Open, while __real_TARN_Open reaches the function itself, so
 * code under test needs no change. The record grows until a test calls clear().
 */
#include "tests/fs/kernel_calls.h"

KernelCalls& kernelCalls() {
    static KernelCalls calls;
    return calls;
}

extern "C" {
int32_t __real_TARN_Open(const char* path, uint32_t mode);
int32_t __real_TARN_Close(int32_t fd);
int32_t __real_TARN_Ioctl(int32_t fd, uint32_t cmd, void* in, uint32_t inLen, void* out,
                          uint32_t outLen);
int32_t __real_TARN_Ioctlv(int32_t fd, uint32_t cmd, uint32_t numIn, uint32_t numOut,
                           IoVector* vectors);

int32_t __wrap_TARN_Open(const char* path, uint32_t mode) {
    // Only the pointer is kept, so the record shows which buffer was passed, not its text.
    // Recording comes first, so failed calls are listed too.
    kernelCalls().openPaths.push_back(path);
    return __real_TARN_Open(path, mode);
}
int32_t __wrap_TARN_Close(int32_t fd) {
    kernelCalls().closes++;
    return __real_TARN_Close(fd);
}
int32_t __wrap_TARN_Ioctl(int32_t fd, uint32_t cmd, void* in, uint32_t inLen, void* out,
                          uint32_t outLen) {
    kernelCalls().ioctl.push_back({fd, cmd, in, inLen, out, outLen});
    return __real_TARN_Ioctl(fd, cmd, in, inLen, out, outLen);
}
int32_t __wrap_TARN_Ioctlv(int32_t fd, uint32_t cmd, uint32_t numIn, uint32_t numOut,
                           IoVector* vectors) {
    kernelCalls().ioctlv.push_back({fd, cmd, numIn, numOut, vectors});
    return __real_TARN_Ioctlv(fd, cmd, numIn, numOut, vectors);
}
}
