// The debug host's files and console, with the semantics of the semihosting operations.
#include "sim/host/semihost.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace host {

namespace {

// Semihosting open modes 0-11, in the order the standard numbers them.
constexpr const char* kOpenModes[] = {"r",  "rb",  "r+", "r+b", "w",  "wb",
                                      "w+", "w+b", "a",  "ab",  "a+", "a+b"};
constexpr uint32_t kOpenModeCount = sizeof(kOpenModes) / sizeof(kOpenModes[0]);

// The same modes as flags of open(2): r, r+, w, w+, a, a+, each twice (text, binary).
int openFlags(uint32_t mode) {
    constexpr int kFlags[] = {O_RDONLY,
                              O_RDWR,
                              O_WRONLY | O_CREAT | O_TRUNC,
                              O_RDWR | O_CREAT | O_TRUNC,
                              O_WRONLY | O_CREAT | O_APPEND,
                              O_RDWR | O_CREAT | O_APPEND};
    return kFlags[mode / 2];
}

}  // namespace

Semihost::~Semihost() {
    for (auto& [handle, file] : files_) {
        if (file.fp != nullptr) {
            std::fclose(file.fp);
        }
    }
}

bool Semihost::confineTo(const std::string& dir) {
    std::error_code ec;
    std::filesystem::path root = std::filesystem::canonical(dir, ec);
    if (ec || !std::filesystem::is_directory(root, ec)) {
        return false;
    }
    root_ = root.string();
    return true;
}

namespace {

bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) {
            return false;
        }
    }
    return true;
}

// The host path for name under root, or empty when it would lead outside: checked on
// the words of the name, then on the real path of the folder that would hold the file.
std::string confinedPath(const std::string& name, const std::string& rootText) {
    std::filesystem::path root(rootText);
    std::filesystem::path path =
        std::filesystem::path(name).is_absolute() ? std::filesystem::path(name) : root / name;
    path = path.lexically_normal();
    if (!inside(path, root)) {
        return {};
    }
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::weakly_canonical(path.parent_path(), ec);
    if (ec || !inside(folder, root)) {
        return {};
    }
    // A symbolic link as the last word may point anywhere.
    std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
    if (ec || !inside(real, root)) {
        return {};
    }
    return path.string();
}

}  // namespace

int32_t Semihost::open(const std::string& name, uint32_t mode) {
    if (mode >= kOpenModeCount) {
        errno_ = EINVAL;
        return -1;
    }
    File file;
    if (name == ":tt") {
        file.console = true;
    } else {
        std::string path = name;
        if (!root_.empty()) {
            path = confinedPath(name, root_);
            if (path.empty()) {
                errno_ = EACCES;
                return -1;
            }
        }
        // Without O_NONBLOCK a FIFO's open waits for its other end: an import of a FIFO
        // nobody writes would hang there, before its length is ever asked for.
        int flags = openFlags(mode);
        int fd = ::open(path.c_str(), flags | O_NONBLOCK, 0666);
        if (fd < 0 && errno == ENXIO) {
            // a FIFO opened for writing with no reader: wait for one, as users expect
            fd = ::open(path.c_str(), flags, 0666);
        }
        if (fd < 0) {
            errno_ = errno;
            return -1;
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && (flags & O_ACCMODE) == O_RDONLY) {
            // A script from a FIFO may be written after the open: the first read waits for
            // the writer (the open keeps it from meeting no reader at all).
            file.awaitWriter = true;
        } else {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
        file.fp = ::fdopen(fd, kOpenModes[mode]);
        if (file.fp == nullptr) {
            errno_ = errno;
            ::close(fd);
            return -1;
        }
    }
    int32_t handle = next_++;
    files_[handle] = file;
    return handle;
}

int32_t Semihost::close(int32_t handle) {
    auto it = files_.find(handle);
    if (it == files_.end()) {
        errno_ = EBADF;
        return -1;
    }
    if (it->second.console && it->second.lineTaken != 0) {
        // The console was let go inside a line: what the reader did not take of it is
        // dropped, never read as a line of its own (one gets is one line).
        dropRestOfLine(it->second.lineTaken);
    }
    int rc = 0;
    if (it->second.fp != nullptr && std::fclose(it->second.fp) != 0) {
        errno_ = errno;
        rc = -1;
    }
    files_.erase(it);
    return rc;
}

void Semihost::writeC(char c) {
    console_.write(std::string_view(&c, 1));
}

void Semihost::write0(std::string_view text) {
    console_.write(text);
}

int32_t Semihost::write(int32_t handle, const uint8_t* data, uint32_t n) {
    auto it = files_.find(handle);
    if (it == files_.end()) {
        errno_ = EBADF;
        return static_cast<int32_t>(n);
    }
    if (it->second.console) {
        console_.write(std::string_view(reinterpret_cast<const char*>(data), n));
        return 0;
    }
    size_t done = std::fwrite(data, 1, n, it->second.fp);
    if (done != n) {
        errno_ = errno;
    }
    return static_cast<int32_t>(n - done);
}

int32_t Semihost::read(int32_t handle, uint8_t* buf, uint32_t n) {
    auto it = files_.find(handle);
    if (it == files_.end()) {
        errno_ = EBADF;
        return static_cast<int32_t>(n);
    }
    if (it->second.console) {
        return readConsole(it->second, buf, n);
    }
    if (beforeRead_) {
        beforeRead_();
    }
    if (it->second.awaitWriter) {
        if (!awaitWriter(fileno(it->second.fp))) {
            errno_ = EINTR;
            return static_cast<int32_t>(n);
        }
        it->second.awaitWriter = false;
    }
    FILE* fp = it->second.fp;
    size_t placed = 0;
    if (placer_ && n >= placeLeast_) {
        off_t at = ftello(fp);
        if (at >= 0) {
            placed = std::min<size_t>(placer_(fileno(fp), uint64_t(at), buf, n), n);
        }
        if (placed > 0 && fseeko(fp, at + off_t(placed), SEEK_SET) != 0) {
            errno_ = errno;
            return static_cast<int32_t>(n - placed);
        }
    }
    size_t got = placed + std::fread(buf + placed, 1, n - placed, fp);
    if (got != n && std::ferror(fp)) {
        errno_ = errno;
    }
    return static_cast<int32_t>(n - got);
}

bool Semihost::awaitWriter(int fd) {
    // A FIFO read end that has never had a writer shows neither data nor a hang-up, so
    // this waits for the first writer's bytes or its close. A signal to end the run ends
    // the wait unread.
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        if (stopSignal() != 0) {
            return false;
        }
        if (::poll(&p, 1, -1) >= 0) {
            break;
        }
        if (errno != EINTR) {
            return false;
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return true;
}

int32_t Semihost::readConsole(File& file, uint8_t* buf, uint32_t n) {
    // First the board's own work (the NAND image written back), then the held-back
    // output with the prompt: a prompt shows only once the last command is on disk.
    if (beforeRead_) {
        beforeRead_();
    }
    console_.flush();
    uint32_t got = 0;
    if (n != 0 && !console_.readLine(reinterpret_cast<char*>(buf), n, got)) {
        endConsole();
        return static_cast<int32_t>(n);
    }
    // A line read in several pieces on one handle (a script read from ":tt" byte by
    // byte) goes on at the next read; the rest of a line left when the handle is
    // closed is dropped then.
    if (got != 0 && buf[got - 1] != '\n') {
        file.lineTaken += got;
    } else if (got != 0) {
        file.lineTaken = 0;
    }
    return static_cast<int32_t>(n - got);
}

void Semihost::dropRestOfLine(uint32_t taken) {
    size_t dropped = 0;
    char chunk[256];
    uint32_t got = 0;
    while (console_.readLine(chunk, sizeof chunk, got) && got != 0) {
        if (chunk[got - 1] == '\n') {
            dropped += got - 1;
            break;
        }
        dropped += got;
    }
    // (the input may end inside the line: the next read finds the end)
    if (dropped != 0) {
        console_.flush();
        std::fprintf(stderr,
                     "%s: console line longer than %u characters: its last %zu "
                     "character%s dropped\n",
                     program_invocation_short_name, taken, dropped,
                     dropped == 1 ? " was" : "s were");
    }
}

void Semihost::endConsole() {
    consoleEnded_ = true;
    int signal = stopSignal();
    endStatus_ = signal != 0 ? stopStatus(signal) : 0;
}

int32_t Semihost::seek(int32_t handle, uint32_t pos) {
    auto it = files_.find(handle);
    if (it == files_.end() || it->second.console) {
        errno_ = EBADF;
        return -1;
    }
    if (std::fseek(it->second.fp, static_cast<long>(pos), SEEK_SET) != 0) {
        errno_ = errno;
        return -1;
    }
    return 0;
}

int32_t Semihost::flen(int32_t handle) {
    auto it = files_.find(handle);
    if (it == files_.end() || it->second.console) {
        errno_ = EBADF;
        return -1;
    }
    FILE* fp = it->second.fp;
    // Only a regular file has a length: a FIFO or a device would be read without end.
    struct stat st {};
    if (::fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno_ = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    long here = std::ftell(fp);
    if (here < 0 || std::fseek(fp, 0, SEEK_END) != 0) {
        errno_ = errno;
        return -1;
    }
    long end = std::ftell(fp);
    std::fseek(fp, here, SEEK_SET);
    // a file beyond 2 GiB has no length the 32-bit answer can carry
    if (end < 0 || end > INT32_MAX) {
        errno_ = EFBIG;
        return -1;
    }
    return static_cast<int32_t>(end);
}

int32_t Semihost::isTty(int32_t handle) {
    auto it = files_.find(handle);
    if (it == files_.end()) {
        errno_ = EBADF;
        return 0;
    }
    return it->second.console ? 1 : 0;
}

}  // namespace host
