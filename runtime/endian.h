// Big-endian load and store helpers for wire records (TMD, ticket, views, package
// header). Byte by byte, so they work on any alignment and any host order.
// Plain inline functions: shared by the monitor (freestanding) and the device model.
#pragma once
#include <stdint.h>

static inline uint16_t be16(const void* p) {
    const uint8_t* b = (const uint8_t*)p;
    return (uint16_t)((b[0] << 8) | b[1]);
}
static inline uint32_t be32(const void* p) {
    const uint8_t* b = (const uint8_t*)p;
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}
static inline uint64_t be64(const void* p) {
    const uint8_t* b = (const uint8_t*)p;
    return ((uint64_t)be32(b) << 32) | be32(b + 4);
}
static inline void setBe16(void* p, uint16_t v) {
    uint8_t* b = (uint8_t*)p;
    b[0] = (uint8_t)(v >> 8);
    b[1] = (uint8_t)v;
}
static inline void setBe32(void* p, uint32_t v) {
    uint8_t* b = (uint8_t*)p;
    b[0] = (uint8_t)(v >> 24);
    b[1] = (uint8_t)(v >> 16);
    b[2] = (uint8_t)(v >> 8);
    b[3] = (uint8_t)v;
}
static inline void setBe64(void* p, uint64_t v) {
    setBe32(p, (uint32_t)(v >> 32));
    setBe32((uint8_t*)p + 4, (uint32_t)v);
}
