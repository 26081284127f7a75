// The monitor's own `cp` of a large file inside the NAND image on the native board,
// against the PC's cp of the same file on the host file system, round by round in one
// run. The image must already hold the file as /big (put there with vardo-nand put).
// A round times the console input `cp /big /big2` from the moment the monitor takes the
// line until it asks for the next one, then removes /big2 untimed.
// Usage: monitor_cp_bench IMAGE HOST_FILE [ROUNDS]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/host/semihost.h"
#include "sim/native/memory.h"
#include "sim/native/native.h"
#include "sim/native/tarn_native.h"

int vardoMain(void);

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Seconds for the PC's cp of from to to; the copy is removed afterwards.
double hostCopy(const std::string& from, const std::string& to) {
    char* argv[] = {const_cast<char*>("cp"), const_cast<char*>(from.c_str()),
                    const_cast<char*>(to.c_str()), nullptr};
    auto t0 = Clock::now();
    pid_t pid;
    int status = 0;
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || status != 0) {
        std::fprintf(stderr, "monitor_cp_bench: host cp failed\n");
        std::exit(1);
    }
    double s = since(t0);
    unlink(to.c_str());
    return s;
}

// Console input of the rounds; times each cp line and runs the host copy beside it.
class BenchConsole : public host::Console {
  public:
    BenchConsole(std::string hostFile, int rounds) : hostFile_(std::move(hostFile)) {
        for (int i = 0; i < rounds; i++) {
            lines_.push_back("cp /big /big2\n");
            lines_.push_back("rm /big2\n");
        }
    }
    void write(std::string_view text) override { output_.append(text); }
    bool readLine(char* buf, uint32_t max, uint32_t& got) override {
        if (timing_) {
            boardSeconds_.push_back(since(start_));
            timing_ = false;
        }
        if (next_ == lines_.size()) {
            got = 0;
            return false;
        }
        const std::string& line = lines_[next_++];
        if (line.rfind("cp ", 0) == 0) {
            hostSeconds_.push_back(hostCopy(hostFile_, hostFile_ + ".copy"));
            timing_ = true;
            start_ = Clock::now();
        }
        got = uint32_t(std::min<size_t>(max, line.size()));
        std::memcpy(buf, line.data(), got);
        return true;
    }

    // Prints each round and the best of each side; exits 1 when a copy failed.
    int report() const {
        size_t copied = 0;
        for (size_t at = 0; (at = output_.find("Copied file to /big2", at)) != std::string::npos;
             at++) {
            copied++;
        }
        if (copied != boardSeconds_.size() || boardSeconds_.empty()) {
            std::fprintf(stderr, "monitor_cp_bench: the monitor's cp failed:\n%s\n",
                         output_.c_str());
            return 1;
        }
        for (size_t i = 0; i < boardSeconds_.size(); i++) {
            std::printf("round %zu: monitor cp %.3f s, host cp %.3f s, ratio %.2f\n", i + 1,
                        boardSeconds_[i], hostSeconds_[i], hostSeconds_[i] / boardSeconds_[i]);
        }
        double board = *std::min_element(boardSeconds_.begin(), boardSeconds_.end());
        double hostBest = *std::min_element(hostSeconds_.begin(), hostSeconds_.end());
        std::printf("best: monitor cp %.3f s, host cp %.3f s, host/monitor %.2f\n", board, hostBest,
                    hostBest / board);
        return 0;
    }

  private:
    std::string hostFile_;
    std::vector<std::string> lines_;
    size_t next_ = 0;
    std::string output_;
    bool timing_ = false;
    Clock::time_point start_;
    std::vector<double> boardSeconds_;
    std::vector<double> hostSeconds_;
};

std::unique_ptr<BenchConsole> console;
std::unique_ptr<board::Device> device;

void finish() {
    int rc = console->report();
    std::fflush(stdout);
    std::_Exit(rc);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s IMAGE HOST_FILE [ROUNDS]\n", argv[0]);
        return 2;
    }
    board::Options options;
    options.nand = argv[1];
    options.tickStep = 1;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    console = std::make_unique<BenchConsole>(argv[2], rounds < 1 ? 1 : rounds);

    board::Memory memory;
    std::string error;
    if (native::mapDeviceMemory(options.heapSize, memory, error)) {
        device = board::Device::boot(options, false, memory, *console, error);
    }
    if (!device || !native::mapProcessImage(device->kernel().memory(), error)) {
        std::fprintf(stderr, "monitor_cp_bench: %s\n", error.c_str());
        return 1;
    }
    native::setKernel(&device->kernel());
    native::BoardState& board = native::state();
    board.ticks.step = options.tickStep;
    board.host = &device->host();
    board.onConsoleEnd = finish;
    if (native::enterMonitor(device->kernel(), vardoMain, error) < 0) {
        std::fprintf(stderr, "monitor_cp_bench: %s\n", error.c_str());
    }
    return 1;
}
