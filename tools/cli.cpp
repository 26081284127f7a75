#include "tools/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

namespace tools {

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

std::vector<uint8_t> readHostFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Failure("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw Failure("cannot read " + path.string());
    }
    return bytes;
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
        if (!std::filesystem::exists(candidate, ec)) {
            return candidate;
        }
    }
}

void writeHostFileAtomic(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    std::filesystem::path tmp = temporarySibling(path);
    FILE* out = std::fopen(tmp.c_str(), "wbx");
    if (out == nullptr) {
        throw Failure("cannot create " + tmp.string() + ": " + std::strerror(errno));
    }
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    ok = std::fflush(out) == 0 && ok;
    ok = fsync(fileno(out)) == 0 && ok;
    ok = std::fclose(out) == 0 && ok;
    std::error_code ec;
    if (ok) {
        std::filesystem::rename(tmp, path, ec);
    }
    if (!ok || ec) {
        std::string why = ec ? ec.message() : std::string(std::strerror(errno));
        std::filesystem::remove(tmp, ec);
        throw Failure("cannot write " + path.string() + ": " + why);
    }
}

Progress::Progress(std::string what)
    : what_(std::move(what)),
      start_(std::chrono::steady_clock::now()),
      last_(start_),
      terminal_(isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() {
    done();
}

void Progress::update(uint64_t done, uint64_t total) {
    if (!terminal_) {
        return;
    }
    auto now = std::chrono::steady_clock::now();
    if (now - start_ < std::chrono::seconds(1) ||
        (shown_ && now - last_ < std::chrono::milliseconds(200))) {
        return;
    }
    last_ = now;
    shown_ = true;
    unsigned percent = total == 0 ? 100 : unsigned(done * 100 / total);
    std::fprintf(stderr, "\r%s: %llu of %llu (%u%%)", what_.c_str(),
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                 percent);
    std::fflush(stderr);
}

void Progress::done() {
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

}  // namespace tools
