// One boot of the device model on a flash, with the monitor started as at power-on: the
// real file-system and title services behind the kernel, the monitor's commands run
// in-process, its console kept.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "sim/host/semihost.h"
#include "sim/kernel/kernel.h"
#include "sim/nandfs/flash.h"
#include "sim/nandfs/nandfs.h"

namespace titletest {

class Device {
  public:
    // The device ID the title service reports (the board's default).
    static constexpr uint32_t kDeviceId = 0x0403ac68;

    explicit Device(std::shared_ptr<nandfs::Flash> flash);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool started() const { return fs_ && started_; }
    nandfs::FileSystem& fs() { return *fs_; }
    nandfs::Flash& flash() { return *flash_; }
    const std::string& output() const { return console_->output(); }

    // Runs one console line through the monitor's command table.
    int run(const std::string& text);
    // The index `list` gives a title, or -1.
    int indexOf(uint64_t id);

  private:
    std::shared_ptr<nandfs::Flash> flash_;
    std::unique_ptr<nandfs::FileSystem> fs_;
    std::unique_ptr<tarn::Service> fsService_, esService_;
    std::unique_ptr<tarn::Kernel> kernel_;
    std::unique_ptr<host::ScriptedConsole> console_;
    std::unique_ptr<host::Semihost> host_;
    bool started_ = false;
};

}  // namespace titletest
