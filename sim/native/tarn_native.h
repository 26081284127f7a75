// Native board: the kernel model that the TARN_* functions of this board call.
#pragma once
#include <string>

#include "sim/kernel/kernel.h"

namespace native {

// Installs the kernel that serves the kernel calls (null uninstalls it).
void setKernel(tarn::Kernel* kernel);
// The installed kernel, or null.
tarn::Kernel* kernel();

// Enters the monitor as the kernel starts a process: the calling thread's stack becomes
// a region of the process, its priority is set to the image's initial priority (11),
// then monitorMain runs. Returns what monitorMain returns, or -1 with the reason in
// error when the stack cannot be recorded.
int enterMonitor(tarn::Kernel& kernel, int (*monitorMain)(), std::string& error);

}  // namespace native
