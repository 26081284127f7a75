// The error-correcting code kept in the spare area of every page the file system writes:
// a single-error-correcting, double-error-detecting code over each 512-byte sector of the
// page data. For every bit of the sector address (13 bits: up to 1024 bytes) the code
// keeps the parity of the bits whose address has that bit set and the parity of those
// whose address has it clear. One flipped bit changes exactly one parity of each pair, and
// the pattern spells its address; one flipped code bit changes a single parity; two
// flipped bits leave every pair either unchanged or both changed, and are detected.
#pragma once
#include <cstddef>
#include <cstdint>

namespace nandfs {

constexpr uint32_t kEccSectorBytes = 512;
constexpr uint32_t kEccCodeBytes = 4;  // 26 bits used; the top 6 are written as ones
constexpr size_t kEccMaxBytes = 1024;  // what 13 address bits reach

// The code of len bytes (at most kEccMaxBytes).
uint32_t eccCode(const uint8_t* data, size_t len);
// The same without the processor's vector instructions.
uint32_t eccCodePortable(const uint8_t* data, size_t len);

enum class EccResult {
    kClean,          // the data and the code agree
    kCorrected,      // one flipped bit, in the data or in the code, corrected
    kUncorrectable,  // two or more flipped bits: the data cannot be trusted
};

// Checks data against the code it was stored with and corrects a single flipped bit in
// place (in data, or in code when the code bit flipped).
EccResult eccCorrect(uint8_t* data, size_t len, uint32_t& code);

}  // namespace nandfs
