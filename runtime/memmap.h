// Device address map shared by the monitor, both boards and the device model.
// Plain constants only: this header is included by freestanding and hosted code.
#pragma once

// Staging memory: where `import` loads a whole package file.
#define VARDO_STAGING_BASE 0x10000000u
#define VARDO_STAGING_SIZE 0x06000000u  // 96 MiB: a 64 MiB content plus its package around it

// The file commands' 16 KiB buffer `buf` (cp, ls) is the last 16 KiB of the staging
// memory: one device address on both boards, so the address `cp` prints is the same on
// both. It holds nothing between commands, so an import may run over it.
#define VARDO_FILE_BUFFER_BASE (VARDO_STAGING_BASE + VARDO_STAGING_SIZE - VARDO_FILE_BUFFER_SIZE)
#define VARDO_FILE_BUFFER_SIZE 0x4000u

// Kernel heap 0 arena.
#define VARDO_HEAP_BASE 0x18000000u
#define VARDO_HEAP_DEFAULT_SIZE 0x00100000u  // 1 MiB; a board option changes it
#define VARDO_HEAP_MAX_SIZE 0x01000000u      // 16 MiB

// Free-running 32-bit hardware tick counter (one word, read only).
#define VARDO_TICK_COUNTER 0x0D800010u

// Device address that no region of the process contains. The native board maps a
// host pointer above 4 GiB (a stack buffer) to it, so such a buffer is refused.
#define VARDO_UNREACHABLE_ADDRESS 0xFFFFFFF0u
