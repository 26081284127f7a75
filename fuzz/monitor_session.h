// One monitor session for a fuzz input: a fresh device model on the native board's
// memory map, the monitor started as at boot, its console kept in memory.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/model.h"
#include "sim/board/board.h"
#include "sim/host/semihost.h"

namespace fuzzing {

class MonitorSession {
  public:
    // Boots the model and runs the monitor's start-up; aborts when start-up fails. The
    // console then delivers consoleInput.
    explicit MonitorSession(std::string consoleInput = "");
    ~MonitorSession();
    MonitorSession(const MonitorSession&) = delete;
    MonitorSession& operator=(const MonitorSession&) = delete;

    tarn::Kernel& kernel() { return *model_->kernel; }
    host::Semihost& host() { return *host_; }
    nandfs::FileSystem& fileSystem() { return *model_->fs; }
    const std::string& output() const { return console_->output(); }
    // True when nothing has been programmed or erased since the model booted: the image
    // is then the sample image, which checked clean when it was made.
    bool flashUntouched() const { return model_->flash->writeOperations() == 0; }
    // True once something has read the console to its end, which ends a board's run.
    static bool consoleEnded();

    // Fails the run unless heap 0, the kernel's handles and the host's files are as the
    // last mark left them; what names the step for the message.
    void mark();
    void expectGivenBack(const std::string& what);

  private:
    board::Memory memory_;
    std::unique_ptr<Model> model_;
    std::unique_ptr<host::ScriptedConsole> console_;
    std::unique_ptr<host::Semihost> host_;
    uint32_t blocks_ = 0, bytes_ = 0, handles_ = 0;
    size_t hostFiles_ = 0;
};

}  // namespace fuzzing
