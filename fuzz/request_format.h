// The request fuzzer's input: a header, then operations on the kernel model's handles,
// then the bytes that fill the buffers. Shared by the fuzzer and its corpus writer.
//
//   flags      u8   bit 0: big-endian process; bit 1: the caller is user 1000, not 0
//   count      u8   operations that follow (at most kMaxOps), each:
//     kind     u8   (kind % kOpCount)
//     slot     u8   handle slot (slot % kSlots), or the raw fd (int8) when bit 7 is set
//     request  u32  ioctl/ioctlv number, seek offset, or open mode
//     counts   u8 u8  ioctlv: inputs, outputs (as given, checked by the kernel)
//     buffers  one Buffer for ioctl in, ioctl out, read, write, open's path; for an
//              ioctlv one per vector up to kMaxVectors
//   Buffer:    u8 how, u16 length, u16 fill offset into the input
#pragma once
#include <cstdint>

namespace fuzzing::requests {

enum Op : uint8_t { kOpen, kClose, kIoctl, kIoctlv, kRead, kWrite, kSeek, kOpCount };
enum How : uint8_t {
    kOwn,      // a block of its own of exactly length bytes (a region of the process)
    kNull,     // address 0
    kOutside,  // an address no region contains
    kShared,   // the previous buffer of this operation again
    kHowCount
};
constexpr uint32_t kSlots = 4;  // 0: "/dev/fs", 1: "/dev/es", 2-3: opened by the input
constexpr uint32_t kMaxVectors = 32;
constexpr uint32_t kMaxOps = 64;

}  // namespace fuzzing::requests
