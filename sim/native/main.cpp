// Native board (host side): the process's main. It parses the board's options, sets up
// the debug host (console and PC files), and enters the monitor.
#include <cstdio>
#include <memory>

#include "sim/board/board.h"
#include "sim/host/semihost.h"
#include "sim/native/native.h"

// The monitor's main, renamed when the monitor is built for this board.
int vardoMain(void);

namespace {

// Kept at namespace scope so that they outlive an end of the run from inside a request.
std::unique_ptr<host::Console> console;
std::unique_ptr<host::Semihost> semihost;

// The device model's seam: the debug host that serves the monitor's requests. Once the
// device model (kernel, NAND, services) is booted here, its own host takes this place.
host::Semihost* bootDevice(const board::Options& options, host::Console& developerConsole) {
    (void)options;
    semihost = std::make_unique<host::Semihost>(developerConsole);
    return semihost.get();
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

    console = host::makeStdConsole("[Vardo] Enter command: ");
    native::BoardState& board = native::state();
    board.tickStep = options.tickStep;
    board.host = bootDevice(options, *console);
    if (board.host == nullptr) {
        return 1;
    }

    // The monitor returns only after a failed start-up.
    vardoMain();
    native::endRun();
}
