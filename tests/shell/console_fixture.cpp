/*
 * Runs monitor code against a scripted console and records the host files it opens and reads. The
 * linker's wrap option routes calls to the __wrap_ functions, which log them and forward to the
 * __real_ ones. useInput replaces the console and host and clears the logs and the end counter, so
 * each input starts from nothing.
 */
#include "tests/shell/console_fixture.h"

#include "sim/native/native.h"

namespace {
int ends = 0;
void countEnd() {
    ends++;
}
}  // namespace

std::vector<OpenRequest>& openRequests() {
    static std::vector<OpenRequest> requests;
    return requests;
}

std::vector<ReadRequest>& readRequests() {
    static std::vector<ReadRequest> requests;
    return requests;
}

extern "C" int32_t __real_vioOpen(const char* name, uint32_t mode);
extern "C" int32_t __wrap_vioOpen(const char* name, uint32_t mode) {
    int32_t handle = __real_vioOpen(name, mode);
    // Logged after the call because the record includes its answer, failures too.
    openRequests().push_back({name, mode, handle});
    return handle;
}

extern "C" int32_t __real_vioRead(int32_t handle, void* buf, uint32_t len);
extern "C" int32_t __wrap_vioRead(int32_t handle, void* buf, uint32_t len) {
    readRequests().push_back({handle, len});
    return __real_vioRead(handle, buf, len);
}

void ConsoleTest::useInput(const std::string& input) {
    // The board lets go of the host first, and the host goes before the console it was built on.
    native::state().host = nullptr;
    host_.reset();
    console_ = std::make_unique<host::ScriptedConsole>(input);
    host_ = std::make_unique<host::Semihost>(*console_);
    native::BoardState& board = native::state();
    board.host = host_.get();
    board.onConsoleEnd = countEnd;
    ends = 0;
    openRequests().clear();
    readRequests().clear();
}

void ConsoleTest::TearDown() {
    native::state().host = nullptr;
    native::state().onConsoleEnd = nullptr;
}

int ConsoleTest::consoleEnds() {
    return ends;
}
