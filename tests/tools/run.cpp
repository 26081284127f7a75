/*
 * Runs an executable with its standard streams redirected to files in a scratch folder, waits for
 * it to end, then returns its exit status and what the two output files hold. Because files stand
 * in for pipes, the child can write any amount to both outputs with nobody reading meanwhile. The
 * remaining functions are the file and folder helpers that this and the tests share.
 */
#include "tests/tools/run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

extern char** environ;

namespace tools::test {

namespace {

// A file that cannot be opened gives an empty string, as readFile does; zero bytes are kept.
std::string slurp(const std::filesystem::path& path) {
    std::vector<uint8_t> bytes = readFile(path.string());
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& input) {
    // Declared first so that the folder outlives the child and both slurp calls, and goes away on
    // the throw below too.
    ScratchDir io;
    std::string inPath = io / "in", outPath = io / "out", errPath = io / "err";
    writeFile(inPath, input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The pointers borrow from program and args, which outlive the spawn; the list must end in a
    // null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid;
    // No PATH search: program must be a path. Failure comes back as the return value, not through
    // errno.
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + program);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    RunResult r;
    // A child killed by a signal gives -1, which no real exit status (0 to 255) can equal.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    return r;
}

ScratchDir::ScratchDir() {
    std::random_device seed;
    std::mt19937_64 rng(seed());
    path_ = std::filesystem::temp_directory_path() / ("vardo-tools-" + std::to_string(rng()));
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void writeFile(const std::string& path, const std::string& text) {
    writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// In one read: an image is a hundred megabytes, and a byte at a time through a stream
// iterator takes a sanitizer build a minute for it.
std::vector<uint8_t> readFile(const std::string& path) {
    // Opened at the end so that tellg gives the size; the seek back must precede the read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return {};
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Keeps only what was actually read if the read came up short.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

std::vector<std::string> listDir(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    // Directory iteration has no specified order, so sorting makes results comparable.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++) {
        // i * 7 alone repeats every 256 bytes; the i >> 8 term shifts each run. With seed 7, byte
        // 0 is 7 and byte 256 is 8.
        bytes[i] = uint8_t(i * 7 + seed + (i >> 8));
    }
    return bytes;
}

std::vector<std::string> smallImageOptions() {
    return {"--page-size", "512",      "--spare-size", "16",          "--pages-per-block",
            "16",          "--blocks", "64",           "--max-nodes", "64"};
}

}  // namespace tools::test
