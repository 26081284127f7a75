// Native board: the device regions at their device addresses in the host process, and
// the process's own image and stack as regions of the kernel model.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/board/board.h"
#include "sim/kernel/kernel.h"

namespace native {

// Maps heap 0's arena at VARDO_HEAP_BASE (room for VARDO_HEAP_MAX_SIZE) and the staging
// memory at VARDO_STAGING_BASE. Maps once per process; later calls give the same memory.
// Returns false with the reason in error when an address is taken or heapSize is too big.
bool mapDeviceMemory(uint32_t heapSize, board::Memory& memory, std::string& error);

// Gives heap 0's arena and the staging memory back to the host: they read as zero again.
void clearDeviceMemory(const board::Memory& memory);

// Puts the file fd's bytes from offset on, up to n of them, at destination in the staging
// memory by lending the file's pages to it instead of copying them: whole pages only, and
// only of a regular file on a local file system, opened for reading only, that no program
// has open for writing, and of kLendLeast bytes at least. destination and offset must lie on page
// boundaries. The staging memory keeps what the file holds now whatever happens to the
// file later. Returns the bytes placed (0: none; the caller copies what is left).
size_t lendFileToStaging(int fd, uint64_t offset, uint8_t* destination, size_t n);
// Shorter reads are copied: the lease and the mapping cost more than the copy saves.
inline constexpr size_t kLendLeast = 1u << 20;

// Whether the staging memory holds a file's pages on loan now (the file unchanged since).
bool stagingLent();

// Adds the staging memory to the kernel's address space (heap 0 comes with the kernel).
void mapStaging(tarn::Kernel& kernel, const board::Memory& memory);

// Adds the program image (code, constants, statics) as regions, with the write
// permission the host gives each part. Returns false with the reason in error.
bool mapProcessImage(tarn::AddressSpace& space, std::string& error);

// Adds the calling thread's stack as a region. Its addresses lie above 4 GiB, so a
// pointer to it passes as a plain argument but never as an I/O vector base.
bool mapThreadStack(tarn::AddressSpace& space, std::string& error);

}  // namespace native
