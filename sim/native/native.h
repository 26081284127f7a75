// Native board (host side): what the board's host requests and tick source run on.
// The monitor reaches this only through the vio functions and boardReadTickCounter.
#pragma once
#include <cstdint>

#include "sim/board/board.h"
#include "sim/host/semihost.h"

namespace native {

struct BoardState {
    host::Semihost* host = nullptr;  // serves the monitor's console and host-file requests
    board::TickCounter ticks;        // what boardReadTickCounter reads
    // Called when a console read meets the end of console input; the default flushes
    // the output and ends the process with status 0.
    void (*onConsoleEnd)() = nullptr;
};

// The one board state of the process.
BoardState& state();

// Flushes the console output and ends the process with status (the device model is
// shut down by the exit: the image flushed and closed).
[[noreturn]] void endRun(int status = 0);

// Ends the run once a request is finished when a signal (Ctrl-C) asked for it: with a
// line on standard error and status 128 + the signal's number.
void endRunIfStopped();

}  // namespace native
