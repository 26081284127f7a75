// Native board (host side): the process's main. It parses the board's options, boots
// the device model (kernel, NAND, services, debug host), and enters the monitor.
#include <cstdio>
#include <memory>
#include <string>

#include "build_stamp.h"
#include "sim/board/board.h"
#include "sim/host/semihost.h"
#include "sim/native/memory.h"
#include "sim/native/native.h"
#include "sim/native/tarn_native.h"

// The monitor's main, renamed when the monitor is built for this board.
int vardoMain(void);

namespace {

// Kept at namespace scope so that they outlive an end of the run from inside a request.
std::unique_ptr<host::Console> console;
std::unique_ptr<board::Device> device;

// Boots the device model over the native memory map; its debug host serves the
// monitor's requests. Null after printing the reason on stderr.
host::Semihost* bootDevice(const board::Options& options, host::Console& developerConsole) {
    board::Memory memory;
    std::string error;
    if (native::mapDeviceMemory(options.heapSize, memory, error)) {
        device = board::Device::boot(options, false, memory, developerConsole, error);
    }
    if (device && native::mapProcessImage(device->kernel().memory(), error)) {
        native::setKernel(&device->kernel());
        // A package read into the staging memory borrows the file's cached pages.
        device->host().setFilePlacer(native::lendFileToStaging, native::kLendLeast);
        return &device->host();
    }
    std::fprintf(stderr, "vardo: %s\n", error.c_str());
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    board::Options options;
    int rc = board::parseOptions(argc, argv, options, false);
    if (rc != 0) {
        return rc;
    }
    if (options.help) {
        board::printUsage(argv[0], false);
        return 0;
    }
    if (options.version) {
        std::printf("%s\n", vardo::versionText("vardo").c_str());
        return 0;
    }

    host::catchSignals();
    console = host::makeStdConsole("[Vardo] Enter command: ", board::commandWords());
    native::BoardState& board = native::state();
    board.ticks.step = options.tickStep;
    board.host = bootDevice(options, *console);
    if (board.host == nullptr) {
        return 1;
    }

    // The monitor returns only after a failed start-up: the run has failed.
    std::string error;
    if (native::enterMonitor(device->kernel(), vardoMain, error) < 0 && !error.empty()) {
        std::fprintf(stderr, "vardo: %s\n", error.c_str());
    }
    native::endRun(1);
}
