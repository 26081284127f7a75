// Kernel calls of the TARN kernel.
// Target board: each is a trap word followed by a return (runtime/syscall.S).
// Native board: the board implements them as direct calls into the kernel model.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/memmap.h"

// One buffer of a vectored request: a 32-bit device address and a length.
struct IoVector {
    uint32_t base;
    uint32_t length;
};

extern "C" {
int32_t TARN_GetProcessId(void);                                       // 4
int32_t TARN_SetThreadPriority(uint32_t thread, uint32_t priority);    // 9
void* TARN_Alloc(int32_t heap, uint32_t size);                         // 24
void* TARN_AllocAligned(int32_t heap, uint32_t size, uint32_t align);  // 25
int32_t TARN_Free(int32_t heap, void* block);                          // 26
int32_t TARN_Open(const char* path, uint32_t mode);                    // 28
int32_t TARN_Close(int32_t fd);                                        // 29
int32_t TARN_Read(int32_t fd, void* buf, uint32_t len);                // 30
int32_t TARN_Write(int32_t fd, const void* buf, uint32_t len);         // 31
int32_t TARN_Seek(int32_t fd, int32_t offset, int32_t origin);         // 32
int32_t TARN_Ioctl(int32_t fd, uint32_t cmd, void* in, uint32_t inLen, void* out,
                   uint32_t outLen);  // 33
int32_t TARN_Ioctlv(int32_t fd, uint32_t cmd, uint32_t numIn, uint32_t numOut,
                    IoVector* vectors);           // 34
int32_t TARN_SetUid(uint32_t pid, uint32_t uid);  // 43
int32_t TARN_SetGid(uint32_t pid, uint32_t gid);  // 45
}

// The device address of a pointer, as an IoVector carries it. On the native board a
// pointer above 4 GiB cannot be expressed and becomes an address no region contains.
static inline uint32_t deviceAddress(const void* p) {
    uintptr_t v = (uintptr_t)p;
#if UINTPTR_MAX > 0xFFFFFFFFu
    if (v > 0xFFFFFFFFu) {
        return VARDO_UNREACHABLE_ADDRESS;
    }
#endif
    return (uint32_t)v;
}
