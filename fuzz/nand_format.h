// The NAND fuzzer's input: metadata pages to program on an erased flash, each with a
// valid checksum so that the decoders behind it are reached. Shared with the corpus writer.
//
//   record: u8 metadata block (% the metadata blocks), u8 page (% pages per block),
//           u8 kind (| kFormat4: a page of format 4, else of format 3), u8 part, u8 parts,
//           u16 sequence number, u16 payload length (cut to what a page holds), then the
//           payload. A format-4 checkpoint's last part carries the digest of the
//           checkpoint records laid out since the last part 0.
#pragma once
#include <cstdint>

#include "sim/nandfs/flash.h"

namespace fuzzing::nand {

constexpr uint32_t kMaxRecords = 64;
constexpr uint8_t kFormat4 = 0x80;

// A small flash: 32 blocks of 16 pages of 512 bytes.
inline nandfs::Geometry geometry() {
    return nandfs::Geometry{512, 16, 16, 32};
}

}  // namespace fuzzing::nand
