// The mount's tests through a real kernel mount: `vardo-nand mount -f` served in a child
// process, and a fixture that skips, saying why, where FUSE is not available.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/run.h"

extern char** environ;

namespace tools::test {

namespace fsys = std::filesystem;

// The first of the names that is an executable file.
inline std::string findProgram(std::initializer_list<const char*> paths) {
    for (const char* p : paths) {
        if (::access(p, X_OK) == 0) {
            return p;
        }
    }
    return "";
}

// Files below root, by relative path, with their contents; folders with an empty value
// and a trailing slash.
inline std::map<std::string, std::vector<uint8_t>> snapshot(const fsys::path& root) {
    std::map<std::string, std::vector<uint8_t>> out;
    for (const fsys::directory_entry& e : fsys::recursive_directory_iterator(root)) {
        std::string rel = fsys::relative(e.path(), root).string();
        if (e.is_directory()) {
            out[rel + "/"] = {};
        } else {
            out[rel] = readFile(e.path().string());
        }
    }
    return out;
}

// A mount served by `vardo-nand mount -f` in a child process, unmounted at the end.
class Mount {
  public:
    // Standard error goes to a file, or to errFd (a terminal, say) when that is given.
    Mount(const std::string& image, const std::string& dir, std::vector<std::string> extra = {},
          int errFd = -1)
        : dir_(dir), err_(dir + ".err") {
        std::vector<std::string> args{VARDO_NAND_EXE, "mount", "-f", image, dir};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (errFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, errFd, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        int rc = posix_spawn(&pid_, VARDO_NAND_EXE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            return;
        }
        // Mounted once the folder lies on another device than its parent.
        struct stat parent {};
        ::stat(fsys::path(dir).parent_path().c_str(), &parent);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            struct stat st {};
            if (::stat(dir.c_str(), &st) == 0 && st.st_dev != parent.st_dev) {
                up_ = true;
                return;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    ~Mount() {
        if (pid_ > 0) {
            (void)unmount();
        }
        std::error_code ec;
        fsys::remove(err_, ec);
    }

    bool up() const { return up_; }
    std::string errors() const {
        std::vector<uint8_t> bytes = readFile(err_);
        return std::string(bytes.begin(), bytes.end());
    }

    // Unmounts and waits for the serving process: its exit status.
    int unmount() {
        std::string fusermount = findProgram({"/usr/bin/fusermount3", "/bin/fusermount3"});
        RunResult r = run(fusermount, {"-u", "-z", dir_});
        if (r.status != 0) {
            ADD_FAILURE() << "fusermount3 -u: " << r.err;
        }
        return wait();
    }

    // The serving process dies at once, as in a crash of the PC's process; the dead mount
    // goes after.
    void kill() {
        ::kill(pid_, SIGKILL);
        (void)wait();
        std::string fusermount = findProgram({"/usr/bin/fusermount3", "/bin/fusermount3"});
        (void)run(fusermount, {"-u", "-z", dir_});
    }

    // A signal to the serving process (an orderly unmount for SIGINT, SIGTERM, SIGHUP).
    void signal(int sig) { ::kill(pid_, sig); }

    int wait() {
        if (pid_ <= 0) {
            return status_;
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

  private:
    std::string dir_;
    std::string err_;
    pid_t pid_ = -1;
    int status_ = -1;
    bool up_ = false;
};

class NandMount : public ::testing::Test {
  protected:
    void SetUp() override {
        int fd = ::open("/dev/fuse", O_RDWR);
        if (fd < 0) {
            GTEST_SKIP() << "FUSE is not available here: /dev/fuse: " << std::strerror(errno);
        }
        ::close(fd);
        if (findProgram({"/usr/bin/fusermount3", "/bin/fusermount3"}).empty()) {
            GTEST_SKIP() << "FUSE is not available here: no fusermount3 to unmount with";
        }
        image = dir / "n.img";
        mountDir = dir / "m";
        fsys::create_directory(mountDir);
    }

    // An image of the small geometry, blocks of 8 KiB.
    void makeImage(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"create", image};
        std::vector<std::string> base = smallImageOptions();
        for (size_t i = 0; i + 1 < base.size(); i += 2) {
            if (std::find(extra.begin(), extra.end(), base[i]) == extra.end()) {
                args.insert(args.end(), {base[i], base[i + 1]});
            }
        }
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = nand(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // A tree on the PC: folders two deep, files empty, small, across a block and across
    // several.
    fsys::path makeTree(const std::string& name, uint8_t seed) {
        fsys::path root = dir.path() / name;
        fsys::create_directories(root / "sub" / "deeper");
        fsys::create_directories(root / "empty");
        writeFile((root / "zero").string(), std::vector<uint8_t>{});
        writeFile((root / "one").string(), pattern(1, seed));
        writeFile((root / "sub" / "page").string(), pattern(5000, uint8_t(seed + 1)));
        writeFile((root / "sub" / "deeper" / "blocks").string(), pattern(30000, uint8_t(seed + 2)));
        return root;
    }

    ScratchDir dir;
    std::string image;
    std::string mountDir;
};

}  // namespace tools::test
