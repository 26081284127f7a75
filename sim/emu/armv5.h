// The instruction set of the device's core (ARMv5TE, user mode) as a filter on fetched
// instruction words, for an engine that decodes a later architecture: what the core
// does not have becomes an undefined instruction, and what user mode cannot change it
// does not get to change.
#pragma once
#include <cstdint>

namespace emu {

// An ARM-state encoding that is undefined on the core (and on every engine).
constexpr uint32_t kArmUndefined = 0xE7F000F0u;
// A Thumb-state encoding that is undefined on the core.
constexpr uint16_t kThumbUndefined = 0xDE00u;

// The ARM-state word to execute for word: word itself, kArmUndefined for an instruction
// the core lacks (ARMv6 and later, coprocessors, exception-model instructions that user
// mode may not use), or a status-register write narrowed to the flags, which is all
// that user mode may write (so the data endianness bit stays as the board set it).
uint32_t armv5Instruction(uint32_t word);

// The Thumb-state halfword to execute for half, next being the halfword after it.
uint16_t thumbv5Instruction(uint16_t half, uint16_t next, uint16_t previous);

}  // namespace emu
