// Native board (host side): the monitor's debug-host requests and its tick counter,
// served from the board's Semihost and the host clock.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "runtime/stdio/vio.h"
#include "sim/native/native.h"

namespace native {

BoardState& state() {
    // Built on the first call, so it is ready whichever source file asks first.
    static BoardState board;
    return board;
}

void endRun(int status) {
    host::flushConsoleOutput();
    std::fflush(stdout);
    // exit destroys the static objects, the device among them, but unwinds no stack: locals of the
    // callers are never destroyed.
    std::exit(status);
}

void endRunIfStopped() {
    int signal = host::stopSignal();
    if (signal == 0) {
        return;
    }
    // Flushed before the message so that the monitor's output comes first.
    host::flushConsoleOutput();
    std::fprintf(stderr, "\n%s: interrupted; the run ends after the request in progress\n",
                 program_invocation_short_name);
    // Ctrl-C is signal 2, so it ends the run with status 130.
    endRun(host::stopStatus(signal));
}

}  // namespace native

namespace {

host::Semihost& semihost() {
    // Borrowed from the device, which main keeps; main sets it before entering the monitor.
    host::Semihost* h = native::state().host;
    if (h == nullptr) {
        // a programming error of the board: no request may come before the host exists
        std::fprintf(stderr, "vardo: debug-host request before the board was set up\n");
        std::abort();
    }
    return *h;
}

}  // namespace

extern "C" {

int32_t vioOpen(const char* name, uint32_t mode) {
    int32_t rc = semihost().open(name, mode);
    // Checked after the call, so the request is complete before the run can end here.
    native::endRunIfStopped();
    return rc;
}

int32_t vioClose(int32_t handle) {
    int32_t rc = semihost().close(handle);
    native::endRunIfStopped();
    return rc;
}

void vioWrite0(const char* text) {
    semihost().write0(text);
    native::endRunIfStopped();
}

int32_t vioRead(int32_t handle, void* buf, uint32_t len) {
    host::Semihost& h = semihost();
    int32_t left = h.read(handle, static_cast<uint8_t*>(buf), len);
    native::endRunIfStopped();
    // Checked after the stop signal, whose status therefore wins when both apply.
    if (h.consoleEnded()) {
        native::BoardState& board = native::state();
        if (board.onConsoleEnd == nullptr) {
            native::endRun(h.endStatus());
        }
        // A handler that returns lets the monitor receive the read's result as usual.
        board.onConsoleEnd();
    }
    return left;
}

int32_t vioFlen(int32_t handle) {
    int32_t rc = semihost().flen(handle);
    native::endRunIfStopped();
    return rc;
}

uint32_t boardReadTickCounter(void) {
    // No stop check here: a signal waits for the next request or kernel call.
    return native::state().ticks.read();
}
}
