// Native board (host side): the monitor's debug-host requests and its tick counter,
// served from the board's Semihost and the host clock.
#include <cstdio>
#include <cstdlib>

#include "runtime/stdio/vio.h"
#include "sim/native/native.h"

namespace native {

BoardState& state() {
    static BoardState board;
    return board;
}

void endRun(int status) {
    std::fflush(stdout);
    std::exit(status);
}

}  // namespace native

namespace {

host::Semihost& semihost() {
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
    return semihost().open(name, mode);
}

int32_t vioClose(int32_t handle) {
    return semihost().close(handle);
}

void vioWrite0(const char* text) {
    semihost().write0(text);
}

int32_t vioRead(int32_t handle, void* buf, uint32_t len) {
    host::Semihost& h = semihost();
    int32_t left = h.read(handle, static_cast<uint8_t*>(buf), len);
    if (h.consoleEnded()) {
        native::BoardState& board = native::state();
        if (board.onConsoleEnd == nullptr) {
            native::endRun();
        }
        board.onConsoleEnd();
    }
    return left;
}

int32_t vioFlen(int32_t handle) {
    return semihost().flen(handle);
}

uint32_t boardReadTickCounter(void) {
    return native::state().ticks.read();
}
}
