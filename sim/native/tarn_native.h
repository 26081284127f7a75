// Native board: the kernel model that the TARN_* functions of this board call.
#pragma once
#include "sim/kernel/kernel.h"

namespace native {

// Installs the kernel that serves the kernel calls (null uninstalls it).
void setKernel(tarn::Kernel* kernel);
// The installed kernel, or null.
tarn::Kernel* kernel();

}  // namespace native
