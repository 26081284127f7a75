// The board's write-back of the NAND image before it reads a command line or a package.
#pragma once
#include <chrono>
#include <functional>
#include <string>

namespace nandfs {
class FileSystem;
}

namespace board {

// Writes the image back before a command line is read, typed or a script's (and before a
// package is read): under --sync always, else when the last write-back is older than
// kAge, so that a crash of the PC loses at most the last few seconds of work. The mount
// counts as the first write-back: the file then holds what the flash holds.
class WriteBack {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kAge{5};

    // clock gives the time (the steady clock's unless a caller needs another).
    WriteBack(
        nandfs::FileSystem& fs, std::string image, bool everyCommand,
        Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Writes back when due and anything changed; a refusal is told on stderr, the run
    // goes on.
    void operator()();

  private:
    nandfs::FileSystem& fs_;
    std::string image_;
    bool everyCommand_;
    Clock clock_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace board
