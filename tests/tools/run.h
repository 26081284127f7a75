// Running the tools' executables from tests: arguments, console input, and what comes
// back (exit status, standard output, standard error). Also scratch folders and files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tools::test {

struct RunResult {
    int status = -1;  // exit status; -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs program with args (no shell), stdin fed from input. Waits for it.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& input = "");

inline RunResult pkg(const std::vector<std::string>& args) {
    return run(VARDO_PKG_EXE, args);
}
inline RunResult nand(const std::vector<std::string>& args) {
    return run(VARDO_NAND_EXE, args);
}

// A fresh folder under the system's temporary folder, removed at destruction.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
void writeFile(const std::string& path, const std::string& text);
std::vector<uint8_t> readFile(const std::string& path);
// Names in a folder, sorted.
std::vector<std::string> listDir(const std::filesystem::path& dir);

// Bytes 0, 1, 2, ... seeded so that contents differ.
std::vector<uint8_t> pattern(size_t size, uint8_t seed);

// The small geometry the tests make images with (page 512 + 16, 16 pages per block,
// 64 blocks, 64 nodes): quick to copy and compare.
std::vector<std::string> smallImageOptions();

}  // namespace tools::test
