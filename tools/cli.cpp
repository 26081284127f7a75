#include "tools/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

namespace tools {

// The value grows digit by digit from the left: "0x1F" starts at index 2 in base 16 and gives 1,
// then 1 * 16 + 15 = 31. A bare "0x" is too short for the prefix test, so it is read as decimal
// and refused at its x. Signs, blanks and empty text are refused too.
uint64_t parseNumber(const std::string& text, uint64_t max, const std::string& what) {
    size_t at = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        at = 2;
        base = 16;
    }
    if (at == text.size()) {
        throw UsageError(what + ": not a number: '" + text + "'");
    }
    uint64_t value = 0;
    for (; at < text.size(); at++) {
        char c = text[at];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = unsigned(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = unsigned(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = unsigned(c - 'A' + 10);
        } else {
            throw UsageError(what + ": not a number: '" + text + "'");
        }
        if (value > (max - digit) / unsigned(base)) {
            throw UsageError(what + ": " + text + " is above " + std::to_string(max));
        }
        value = value * unsigned(base) + digit;
    }
    return value;
}

namespace {

std::string reason(int error) {
    return error == EISDIR ? "is a folder" : std::strerror(error);
}

}  // namespace

std::vector<uint8_t> readHostFile(const std::filesystem::path& path, uint64_t limit,
                                  bool fileOnly) {
    const bool standard = isStandardStream(path);
    const std::string name = standard ? std::string("standard input") : path.string();
    // Standard input stays open for the rest of the program: close() leaves it alone.
    auto close = [standard](int fd) {
        if (!standard) {
            ::close(fd);
        }
    };
    const int flags = O_RDONLY | O_CLOEXEC | (fileOnly ? O_NOFOLLOW | O_NONBLOCK : 0);
    int fd = standard ? STDIN_FILENO : ::open(path.c_str(), flags);
    if (fd < 0) {
        throw Failure("cannot open " + name + ": " + reason(errno));
    }
    struct stat st {};
    if (fileOnly && ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        close(fd);
        throw Failure("cannot read " + name + ": no longer a file");
    }
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close(fd);
        throw Failure("cannot read " + name + ": " + reason(error));
    }
    std::vector<uint8_t> bytes;
    if (S_ISREG(st.st_mode)) {
        bytes.reserve(size_t(st.st_size));
    }
    Progress progress("reading " + name);
    uint8_t buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int error = errno;
            close(fd);
            throw Failure("cannot read " + name + ": " + reason(error));
        }
        if (n == 0) {
            break;
        }
        // A device or a pipe may never end: what no use can take is refused.
        if (uint64_t(n) > limit - bytes.size()) {
            close(fd);
            throw Failure("cannot read " + name + ": longer than " + std::to_string(limit) +
                          " bytes");
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
        progress.update(bytes.size(), S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0);
    }
    close(fd);
    return bytes;
}

bool isStandardStream(const std::filesystem::path& path) {
    return path == "-";
}

void writeStandardOutput(std::span<const uint8_t> bytes) {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
        throw Failure("cannot write to standard output: " + reason(errno));
    }
    if (std::fflush(stdout) != 0) {
        throw Failure("cannot write to standard output: " + reason(errno));
    }
}

std::filesystem::path temporarySibling(const std::filesystem::path& path) {
    std::random_device seed;
    std::mt19937_64 rng(seed());
    std::filesystem::path dir = path.parent_path();
    for (;;) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".tmp-%08llx",
                      static_cast<unsigned long long>(rng() & 0xffffffffu));
        std::filesystem::path candidate = dir / ("." + path.filename().string() + suffix);
        std::error_code ec;
        // A taken name leads to another draw. The answer holds only for this moment, so the caller
        // has to create the file exclusively.
        if (!std::filesystem::exists(candidate, ec)) {
            return candidate;
        }
    }
}

void refuseSpecialTarget(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::file_type type = std::filesystem::symlink_status(path, ec).type();
    std::filesystem::file_type target = type == std::filesystem::file_type::symlink
                                            ? std::filesystem::status(path, ec).type()
                                            : type;
    if (target != std::filesystem::file_type::not_found &&
        target != std::filesystem::file_type::regular) {
        throw Failure("cannot write " + path.string() + ": not a regular file");
    }
}

void writeHostFileAtomic(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                         bool replace) {
    if (isStandardStream(path)) {
        writeStandardOutput(bytes);
        return;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        throw Failure("cannot write " + path.string() + ": is a folder");
    }
    std::filesystem::file_type type = std::filesystem::symlink_status(path, ec).type();
    if (!replace && type != std::filesystem::file_type::not_found) {
        throw Failure(path.string() + " exists already (-f replaces it)");
    }
    refuseSpecialTarget(path);
    std::filesystem::path tmp = temporarySibling(path);
    FILE* out = std::fopen(tmp.c_str(), "wbx");
    if (out == nullptr) {
        // The folder it would go into is the reason; the temporary name is no one's concern.
        throw Failure("cannot write " + path.string() + ": " + reason(errno));
    }
    bool ok = true;
    size_t done = 0;
    Progress progress("writing " + path.string());
    while (ok && done < bytes.size()) {
        size_t chunk = std::min<size_t>(bytes.size() - done, 1 << 20);
        ok = std::fwrite(bytes.data() + done, 1, chunk, out) == chunk;
        done += chunk;
        progress.update(done, bytes.size());
    }
    int error = ok ? 0 : errno;
    if (std::fflush(out) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (fsync(fileno(out)) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (std::fclose(out) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok) {
        std::filesystem::rename(tmp, path, ec);
    }
    if (!ok || ec) {
        std::string why = ec ? ec.message() : reason(error);
        std::filesystem::remove(tmp, ec);
        throw Failure("cannot write " + path.string() + ": " + why);
    }
}

// stop is written and read under mutex; wake cuts the helper thread's sleep short when the work
// ends.
struct Progress::Ticker {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
};

Progress::Progress(std::string what, bool ticking)
    : what_(std::move(what)),
      start_(std::chrono::steady_clock::now()),
      last_(start_),
      delay_(1000),
      terminal_(isatty(STDERR_FILENO) == 1) {
    // Text that does not start with a number gives 0, which shows the line at once.
    if (const char* ms = std::getenv("VARDO_PROGRESS_DELAY_MS")) {
        delay_ = std::chrono::milliseconds(std::strtoul(ms, nullptr, 10));
    }
    // With no delay the line is up before the work starts, so that work quicker than the
    // helper thread's first wake still shows it.
    if (terminal_ && ticking && delay_.count() == 0) {
        paint(what_ + ": 0 s");
    }
    if (terminal_ && ticking) {
        // ticker_ has to be set before the thread starts, because the thread reaches its mutex
        // through it.
        ticker_ = std::make_unique<Ticker>();
        ticker_->thread = std::thread([this] {
            std::unique_lock lock(ticker_->mutex);
            // A delay below 200 ms shortens the first wait. With the usual 1000 ms the thread
            // wakes every 200 ms and paints from about the fifth wake on.
            auto wait = std::min<std::chrono::milliseconds>(delay_, std::chrono::milliseconds(200));
            while (!ticker_->wake.wait_for(lock, wait, [this] { return ticker_->stop; })) {
                wait = std::chrono::milliseconds(200);
                auto spent = std::chrono::steady_clock::now() - start_;
                if (spent >= delay_) {
                    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(spent);
                    paint(what_ + ": " + std::to_string(seconds.count()) + " s");
                }
            }
        });
    }
}

Progress::~Progress() {
    done();
}

void Progress::paint(const std::string& text) {
    shown_ = true;
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
}

void Progress::update(uint64_t done, uint64_t total) {
    if (!terminal_ || ticker_) {
        return;
    }
    auto now = std::chrono::steady_clock::now();
    // Until the first paint only delay_ counts. After it, paints are 200 ms apart, so a loop of 64
    // KiB reads does not flood the terminal.
    if (now - start_ < delay_ || (shown_ && now - last_ < std::chrono::milliseconds(200))) {
        return;
    }
    last_ = now;
    char text[64];
    // A total of 0 means the length is unknown; it must not reach the division below.
    if (total == 0) {
        std::snprintf(text, sizeof text, ": %llu bytes", static_cast<unsigned long long>(done));
    } else {
        std::snprintf(text, sizeof text, ": %llu of %llu bytes (%u%%)",
                      static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                      unsigned(done * 100 / total));
    }
    paint(what_ + text);
}

// stop is set under the lock so that the thread cannot miss it between its test and its sleep.
// After the join no one else touches shown_. A second call, as from the destructor, finds nothing
// left to do.
void Progress::done() {
    if (ticker_) {
        {
            std::lock_guard lock(ticker_->mutex);
            ticker_->stop = true;
        }
        ticker_->wake.notify_all();
        ticker_->thread.join();
        ticker_.reset();
    }
    if (shown_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }
}

std::string hex(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The digit count is bits rounded up to whole nibbles: 0x1f at 16 bits gives "0x001f", and 9 bits
// take 3 digits. A value wider than bits is printed in full, not cut.
std::string jsonHex(uint64_t value, int bits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llx", (bits + 3) / 4,
                  static_cast<unsigned long long>(value));
    return text;
}

}  // namespace tools
