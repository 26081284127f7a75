// The emulator fuzzer's input: guest requests, then the bytes of the guest's data memory.
// Shared by the fuzzer and its corpus writer.
//
//   count      u8   requests that follow (% 64); bit 7 set: the requests run as a program
//                   on the CPU (loads of the arguments, then the trap word or the SVC)
//   request:   u8 kind (bit 0 clear: kernel trap, set: semihosting request)
//              trap: u16 call number, then 6 arguments; semihosting: u8 operation, 1 argument
//   argument:  u8 tag, u32 value (tag % kTagCount says how the value reads)
//   the rest   the data memory's first bytes (the rest of it is zero)
#pragma once
#include <cstdint>

#include "runtime/memmap.h"

namespace fuzzing::emulator {

enum Tag : uint8_t {
    kRaw,    // the value itself
    kData,   // kDataBase + value % kDataSize
    kHeap,   // VARDO_HEAP_BASE + value % kHeapSize
    kSmall,  // value & 0xff
    kTagCount
};
constexpr uint32_t kImageBase = 0x00008000;
constexpr uint32_t kDataBase = VARDO_STAGING_BASE;
constexpr uint32_t kDataSize = 0x10000;
constexpr uint32_t kHeapSize = 0x40000;

}  // namespace fuzzing::emulator
