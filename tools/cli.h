// What both host tools share: exit statuses, failures that carry their status, numbers
// as the monitor reads them, files on the PC written all at once, and a progress line.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools {

// Exit statuses of both tools.
enum ExitStatus : int {
    kExitOk = 0,
    kExitFailed = 1,  // the operation failed: bad input file, refused request, damage found
    kExitUsage = 2,   // the command line was wrong
};

// A failure of the operation (exit 1); what() is the whole message.
class Failure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A command line that makes no sense (exit 2), found after the parser accepted it.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Text to an unsigned number: hexadecimal after 0x or 0X, else decimal. Unlike the
// monitor, a tool refuses what is not a number or does not fit in max: UsageError
// naming what.
uint64_t parseNumber(const std::string& text, uint64_t max, const std::string& what);

// A whole file from the PC. Failure when it cannot be read.
std::vector<uint8_t> readHostFile(const std::filesystem::path& path);

// Writes bytes to path through a temporary file in the same directory and a rename, so
// that path holds either its old contents or all of the new ones. Failure on any error;
// the temporary file is removed then.
void writeHostFileAtomic(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// A temporary name next to path that no other file has.
std::filesystem::path temporarySibling(const std::filesystem::path& path);

// A progress line on standard error, only when standard error is a terminal and the work
// has gone on for more than a second. Cleared by done() or the destructor.
class Progress {
  public:
    explicit Progress(std::string what);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void update(uint64_t done, uint64_t total);
    void done();

  private:
    std::string what_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
    bool terminal_;
    bool shown_ = false;
};

// Lower-case hexadecimal of bytes, no separators.
std::string hex(std::span<const uint8_t> bytes);

}  // namespace tools
