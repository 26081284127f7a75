// What both host tools share: exit statuses, failures that carry their status, numbers
// as the monitor reads them, files on the PC written all at once, and a progress line.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools {

// Exit statuses of both tools. A command line that makes no sense is 2 whatever is wrong
// with it (unknown option, a missing argument, a number out of range, a malformed NAND
// path, a geometry the device cannot have); a well-formed request that fails is 1.
enum ExitStatus : int {
    kExitOk = 0,
    kExitFailed = 1,  // the operation failed: bad input file, refused request
    kExitUsage = 2,   // the command line was wrong
};

// vardo-nand check, as file-system checkers report: clean, damage found, could not run.
enum CheckStatus : int {
    kCheckClean = 0,
    kCheckCorrected = 1,  // check --repair: damage found and repaired
    kCheckDamage = 4,
    kCheckNotRun = 8,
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

// "-" for a file of the PC means standard input where a file is read, standard output
// where one is written, as everywhere ("./-" names a file called "-").
bool isStandardStream(const std::filesystem::path& path);

// All of bytes to standard output, flushed. Failure when it cannot take them.
void writeStandardOutput(std::span<const uint8_t> bytes);

// A whole file from the PC ("-": standard input). Failure naming the file and the reason ("is a
// folder") when it cannot be read, or when it holds more than limit bytes.
// fileOnly: the path must name a regular file itself (a link there is not followed, a
// FIFO or device not opened for reading), as put -r found it.
std::vector<uint8_t> readHostFile(const std::filesystem::path& path, uint64_t limit = UINT64_MAX,
                                  bool fileOnly = false);

// Writes bytes to path through a temporary file in the same directory and a rename, so
// that path holds either its old contents or all of the new ones. Failure on any error,
// naming path (never the temporary name), which is removed then. "-": standard output. An existing
// file is replaced only with replace set; a folder, a device, a FIFO or a socket never.
void writeHostFileAtomic(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                         bool replace = true);

// A temporary name next to path that no other file has.
std::filesystem::path temporarySibling(const std::filesystem::path& path);
// Throws "cannot write PATH: not a regular file" when a file renamed into path's place
// would replace a device, a FIFO or a socket, or a link to one (/dev/stdout).
void refuseSpecialTarget(const std::filesystem::path& path);

// A progress line on standard error, only when standard error is a terminal and the work
// has gone on for more than a second (VARDO_PROGRESS_DELAY_MS sets another delay, for
// tests). Cleared by done() or the destructor. update() gives bytes done of a total;
// work that cannot count shows its time so far, repainted by a helper thread (started
// with ticking set).
class Progress {
  public:
    explicit Progress(std::string what, bool ticking = false);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void update(uint64_t done, uint64_t total);
    void done();

  private:
    void paint(const std::string& text);
    std::string what_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
    std::chrono::milliseconds delay_;
    bool terminal_;
    bool shown_ = false;
    struct Ticker;
    std::unique_ptr<Ticker> ticker_;
};

// Lower-case hexadecimal of bytes, no separators.
std::string hex(std::span<const uint8_t> bytes);

// The one rule for JSON values of both tools: identifiers, types, masks and flag bytes
// are texts, "0x" and as many hexadecimal digits as the field is wide (as manifests write
// them); counts, sizes, offsets, versions and indexes are numbers.
std::string jsonHex(uint64_t value, int bits);

}  // namespace tools
