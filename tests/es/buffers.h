// Buffers the client tests hand to the client: static, so they lie below 4 GiB and in
// the process image the kernel model knows; each on a 64-byte boundary, apart from each
// other, so that every vector base names its buffer.
#pragma once
#include <cstdint>

#include "es/es.h"

namespace estest {

constexpr uint64_t kTitleId = 0x0001000256415246ull;
constexpr uint32_t kContentId = 0x1234ABCDu;
constexpr uint32_t kTmdContents = 2;
constexpr uint32_t kTmdSize = 484 + 36 * kTmdContents;  // 556

struct Buffers {
    alignas(64) uint8_t tmd[1024];
    alignas(64) uint8_t tmd3[1024];  // three contents
    alignas(64) uint8_t bigTmd[ES_MAX_TMD_SIZE + 64];
    alignas(64) uint8_t ticket[1024];     // format version 0
    alignas(64) uint8_t extTicket[1024];  // format version 1, extension of 168 bytes
    alignas(64) uint8_t certs[1024];
    alignas(64) uint8_t tmdCerts[1024];
    alignas(64) uint8_t crl[128];
    alignas(64) uint8_t data[1024];
    alignas(64) uint8_t out[1024];
    alignas(64) uint8_t out2[1024];
    alignas(64) uint8_t iv[64];
    alignas(64) uint8_t hash[64];
    alignas(64) uint64_t ids[32];
    alignas(64) uint32_t contentIds[32];
    alignas(64) TicketView views[8];
    alignas(64) uint8_t tmdView[256];
    alignas(64) char path[64];
    alignas(64) uint8_t big[4096];  // buffer 1 to 3 of an export
};

// The one set of buffers; reset() gives each test the same contents.
Buffers& bufs();
void resetBuffers();

// A pointer 16 bytes past a 32-byte boundary, and one 32 past a 64-byte boundary.
template <typename T>
T* off16(T* p) {
    return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(p) + 16);
}
template <typename T>
T* off32(T* p) {
    return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(p) + 32);
}

}  // namespace estest
