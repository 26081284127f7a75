// The one place where the title service uses a second host thread: work that only reads
// memory the caller keeps still (hashing a content) runs beside work that writes it to
// the flash, and the request returns when both are done.
#pragma once
#include <system_error>
#include <thread>
#include <utility>

namespace titles {

// Runs side() on a second host thread while main() runs on the calling one; returns
// main's result once side() has finished too, also when main() throws (a power cut).
// Where the host refuses a thread, side() runs first on the calling thread. The two
// must share nothing that either writes.
template <class Side, class Main>
auto runBeside(Side&& side, Main&& main) {
    std::jthread helper;
    try {
        helper = std::jthread(std::forward<Side>(side));
    } catch (const std::system_error&) {
        side();
    }
    return main();
}

}  // namespace titles
