// The kernel calls the monitor makes, seen on their way to the native board's kernel
// (the test executables link with --wrap for each of these).
#pragma once
#include <cstdint>
#include <vector>

#include "runtime/tarn.h"

struct IoctlCall {
    int32_t fd;
    uint32_t cmd;
    const void* in;
    uint32_t inLen;
    const void* out;
    uint32_t outLen;
};

struct IoctlvCall {
    int32_t fd;
    uint32_t cmd;
    uint32_t numIn;
    uint32_t numOut;
    const void* vectors;
};

struct KernelCalls {
    std::vector<const void*> openPaths;  // the path pointer of each TARN_Open
    std::vector<IoctlCall> ioctl;
    std::vector<IoctlvCall> ioctlv;
    uint32_t closes = 0;

    void clear() { *this = KernelCalls{}; }
};

KernelCalls& kernelCalls();
