// What both boards share: the board options and the device model's bring-up
// (kernel, flash and file system, title service, tick source, debug host).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/host/semihost.h"
#include "sim/kernel/kernel.h"

namespace nandfs {
class FileSystem;
}

namespace board {

struct Options {
    std::string nand = "vardo.nand";  // NAND image; created when missing
    bool empty = false;               // a newly created image gets no sample titles
    bool snapshot = false;            // the image is read only; changes live in memory
    bool syncEach = false;            // each command's changes reach the PC's disk
    uint32_t tickStep = 0;            // 0: ticks from the host clock; else +step per read
    uint32_t heapSize = 0;            // 0: the default heap 0 size
    uint32_t deviceId = 0x0403ac68;   // what the title service reports as device ID
    int32_t refuseSetUid = 0;         // nonzero: TARN_SetUid answers this
    int32_t refuseSetGid = 0;
    int64_t failAllocAfter = -1;  // >= 0: that many allocations succeed, then all fail
    // Target board only.
    std::string elf;
    uint64_t instructionBudget = 0;  // 0: unbounded
    bool stats = false;
    std::string cpu;       // CPU engine; empty: the default
    uint32_t gdbPort = 0;  // nonzero: serve a remote debugger on this loopback port
    bool gdbWait = false;  // with gdbPort: stop before the first instruction
    std::string hostRoot;  // nonempty: the guest's host files stay inside this folder
    bool help = false;
    bool version = false;
};

// Parses board options (a table of rows). Returns 0, or 2 after printing a usage error.
// forEmulator adds the target board's rows.
int parseOptions(int argc, char** argv, Options& options, bool forEmulator);
void printUsage(const char* program, bool forEmulator);

// Host memory behind the device regions that the board maps (identity-mapped low
// memory on the native board; the emulator's own buffers on the target).
struct Memory {
    uint8_t* heap = nullptr;     // at VARDO_HEAP_BASE, options.heapSize bytes
    uint8_t* staging = nullptr;  // at VARDO_STAGING_BASE, VARDO_STAGING_SIZE bytes
};

// The device's free-running 32-bit tick counter: the host clock in microseconds,
// wrapping like the real counter, or deterministic: +step on every read.
struct TickCounter {
    uint32_t step = 0;   // 0: follow the host clock
    uint32_t value = 0;  // the deterministic counter's last value
    uint32_t read();
};

// The monitor's command words, in the order of its command table: what Tab completes.
const std::vector<std::string>& commandWords();

class Device {
  public:
    // Boots the device model: mounts (or creates) the NAND image, starts the services and
    // registers them with a new kernel. Null with a message in error on failure.
    static std::unique_ptr<Device> boot(const Options& options, bool bigEndian, Memory memory,
                                        host::Console& console, std::string& error);
    virtual ~Device() = default;
    virtual tarn::Kernel& kernel() = 0;
    virtual host::Semihost& host() = 0;
    virtual nandfs::FileSystem& fileSystem() = 0;
    // The free-running 32-bit tick counter.
    virtual uint32_t readTicks() = 0;
};

}  // namespace board
