// The debug host's requests on the target board: ARM semihosting through SVC 0xAB
// (vioRequest), r0 the operation, r1 the address of its argument block, the answer in r0.
#include "runtime/stdio/vio.h"

extern "C" int32_t vioRequest(uint32_t op, const void* block);

static inline int32_t semihost(uint32_t op, const void* block) {
    return vioRequest(op, block);
}

static uint32_t textLength(const char* text) {
    uint32_t n = 0;
    while (text[n] != '\0') {
        n++;
    }
    return n;
}

int32_t vioOpen(const char* name, uint32_t mode) {
    uint32_t block[3] = {(uint32_t)name, mode, textLength(name)};
    return semihost(SYS_OPEN, block);
}

int32_t vioClose(int32_t handle) {
    uint32_t block[1] = {(uint32_t)handle};
    return semihost(SYS_CLOSE, block);
}

void vioWrite0(const char* text) {
    semihost(SYS_WRITE0, text);
}

// Kept out of the stack so that the request is a tail call: no return address to save.
// A script is read one byte per request, and on the target every store is dear.
static uint32_t readBlock[3];

int32_t vioRead(int32_t handle, void* buf, uint32_t len) {
    readBlock[0] = (uint32_t)handle;
    readBlock[1] = (uint32_t)buf;
    readBlock[2] = len;
    return semihost(SYS_READ, readBlock);
}

int32_t vioFlen(int32_t handle) {
    uint32_t block[1] = {(uint32_t)handle};
    return semihost(SYS_FLEN, block);
}
