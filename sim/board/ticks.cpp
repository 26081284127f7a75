// The tick counter both boards read.
#include <chrono>

#include "sim/board/board.h"

namespace board {

uint32_t TickCounter::read() {
    if (step != 0) {
        value += step;
        return value;
    }
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

}  // namespace board
