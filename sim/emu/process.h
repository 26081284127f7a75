// The kernel model's view of the emulated process: the same regions as the CPU's.
#pragma once
#include "sim/emu/machine.h"
#include "sim/kernel/kernel.h"

namespace emu {

// Maps every region of the machine that the address space does not hold yet (the
// kernel maps heap 0 and the board the staging memory themselves), so the kernel can
// check and reach every buffer the guest hands it.
void mapProcessMemory(const Machine& machine, tarn::AddressSpace& space);

}  // namespace emu
