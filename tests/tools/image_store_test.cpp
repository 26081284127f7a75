// The image file as the programs meet it: a full disk under put, create, cp and import,
// a file size limit, a second program on an image in use, a read-only file system,
// --snapshot and --sync on the native board.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "sim/nandfs/flash.h"
#include "sim/nandfs/nandfs.h"
#include "tests/tools/run.h"

extern char** environ;

namespace tools::test {
namespace {

namespace fsys = std::filesystem;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// A small tmpfs mounted by the test, removed with it; skipped where mounting is refused.
class SmallDisk : public ::testing::Test {
  protected:
    void mountDisk(const std::string& size) {
        disk_ = dir / "disk";
        fsys::create_directories(disk_);
        if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                         << "): the full-disk and read-only cases need the right to mount";
        }
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) {
            umount2(disk_.c_str(), MNT_DETACH);
        }
    }
    std::string onDisk(const std::string& name) const {
        return (fsys::path(disk_) / name).string();
    }
    RunResult board(const std::string& image, const std::string& input,
                    std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--nand", image, "--empty"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(VARDO_NATIVE_EXE, args, input);
    }

    ScratchDir dir;
    std::string disk_;
    bool mounted_ = false;
};

TEST_F(SmallDisk, PutOnAFullDiskFailsWithTheFlashErrorAndTheImageKeepsItsLastState) {
    mountDisk("3m");
    std::string image = onDisk("n.img");
    ASSERT_EQ(nand({"create", image}).status, 0);
    writeFile(dir / "small", pattern(1000000, 1));
    writeFile(dir / "big", pattern(5000000, 2));
    ASSERT_EQ(nand({"put", image, dir / "small", "/small"}).status, 0);
    std::string before = nand({"tree", image, "/"}).out;

    RunResult put = nand({"put", image, dir / "big", "/big"});
    EXPECT_EQ(put.status, 1);
    EXPECT_EQ(count(put.err, "\n"), 1u) << put.err;
    EXPECT_NE(put.err.find("flash failed (-117)"), std::string::npos) << put.err;

    RunResult check = nand({"check", image});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(nand({"tree", image, "/"}).out, before);
    RunResult cat = nand({"cat", image, "/small"});
    EXPECT_EQ(std::vector<uint8_t>(cat.out.begin(), cat.out.end()), pattern(1000000, 1));
}

TEST_F(SmallDisk, CreateOnAFullDiskFailsAndLeavesNoFileBehind) {
    mountDisk("64k");
    // The disk is filled up to its last few kilobytes.
    writeFile(onDisk("filler"), pattern(60 * 1024, 3));
    std::string image = onDisk("n.img");
    RunResult made = nand({"create", image});
    EXPECT_EQ(made.status, 1);
    EXPECT_NE(made.err.find("No space left on device"), std::string::npos) << made.err;
    EXPECT_EQ(listDir(disk_), std::vector<std::string>{"filler"});
}

TEST_F(SmallDisk, CpOnAFullDiskFailsAloneAndTheBoardGoesOn) {
    // Room for the image's keys, the source and one or two copies, not three.
    mountDisk("3584k");
    std::string image = onDisk("n.img");
    ASSERT_EQ(nand({"create", image}).status, 0);
    writeFile(dir / "small", pattern(1000000, 4));
    ASSERT_EQ(nand({"put", image, dir / "small", "/small"}).status, 0);

    // Three copies do not fit: one of them meets the full disk.
    RunResult monitor = board(image, "cp /small /s2\ncp /small /s3\ncp /small /s4\nls /\n");
    EXPECT_EQ(monitor.status, 0) << monitor.err;
    EXPECT_NE(monitor.out.find("Failed to write -117"), std::string::npos) << monitor.out;
    // The board went on to list the folder after the failures.
    EXPECT_NE(monitor.out.find("List of files/directories under /:\nsys\nsmall\n"),
              std::string::npos)
        << monitor.out;

    RunResult check = nand({"check", image});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // The monitor's cp creates its copy, then writes it request by request: the copy
    // that met the full disk holds what the writes before the refused one put there.
    int whole = 0;
    for (std::string name : {"/s2", "/s3", "/s4"}) {
        RunResult cat = nand({"cat", image, name});
        std::vector<uint8_t> got(cat.out.begin(), cat.out.end());
        std::vector<uint8_t> source = pattern(1000000, 4);
        EXPECT_TRUE(cat.status != 0 || (got.size() <= source.size() &&
                                        std::equal(got.begin(), got.end(), source.begin())))
            << name << ": " << got.size() << " bytes, not a prefix of the source";
        whole += got == source;
    }
    EXPECT_GE(whole, 1);
    EXPECT_LT(whole, 3);
}

TEST_F(SmallDisk, ImportOnAFullDiskFailsAndInstallsNothing) {
    mountDisk("3m");
    writeFile(dir / "c0", pattern(2000000, 5));
    ASSERT_EQ(pkg({"create", "-o", dir / "app.pkg", "--title-id", "0x0001000156415244",
                   "--title-version", "1", "-c", "0:0:1:" + (dir / "c0")})
                  .status,
              0);
    std::string image = onDisk("n.img");
    ASSERT_EQ(board(image, "").status, 0);  // made and started once: room for the title is left
    RunResult monitor = board(image, "import " + (dir / "app.pkg") + "\nlist\n");
    EXPECT_EQ(monitor.status, 0) << monitor.err;
    EXPECT_NE(monitor.out.find("Failed to finish import: -117"), std::string::npos) << monitor.out;
    EXPECT_NE(monitor.out.find("Number of titles: 0"), std::string::npos) << monitor.out;

    RunResult check = nand({"check", image});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(nand({"titles", image}).out, "Number of titles: 0\n");
    // Left as before, apart from the title service's own staging folder.
    RunResult ls = nand({"ls", image, "/title"});
    EXPECT_EQ(ls.status, 0);
    EXPECT_EQ(ls.out, "");
}

TEST_F(SmallDisk, PutBeyondTheFileSizeLimitFailsWithTheFlashErrorNotTheSignal) {
    std::string image = dir / "n.img";
    ASSERT_EQ(nand({"create", image}).status, 0);
    writeFile(dir / "f", pattern(5000, 6));
    std::string before = nand({"tree", image, "/"}).out;
    // 1 MiB: the spare bytes at the end of the image lie beyond it.
    RunResult put = run("/bin/sh", {"-c", "ulimit -f 2048 && exec \"$0\" put \"$1\" \"$2\" /f",
                                    VARDO_NAND_EXE, image, dir / "f"});
    EXPECT_EQ(put.status, 1) << put.err;
    EXPECT_NE(put.err.find("flash failed (-117)"), std::string::npos) << put.err;
    EXPECT_EQ(nand({"check", image}).status, 0);
    EXPECT_EQ(nand({"tree", image, "/"}).out, before);
}

TEST_F(SmallDisk, EveryReadingCommandWorksOnAReadOnlyDiskAndPutSaysWhy) {
    mountDisk("4m");
    std::string image = onDisk("n.img");
    ASSERT_EQ(nand({"create", image}).status, 0);
    writeFile(dir / "f", pattern(3000, 7));
    ASSERT_EQ(nand({"put", image, dir / "f", "/f"}).status, 0);
    ASSERT_EQ(::mount("tmpfs", disk_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);

    for (std::vector<std::string> reading : {std::vector<std::string>{"info", image},
                                             {"ls", image, "/"},
                                             {"tree", image, "/"},
                                             {"cat", image, "/f"},
                                             {"get", image, "/f", dir / "back"},
                                             {"check", image},
                                             {"titles", image}}) {
        RunResult r = nand(reading);
        EXPECT_EQ(r.status, 0) << reading[0] << ": " << r.err;
    }
    EXPECT_EQ(readFile(dir / "back"), pattern(3000, 7));
    RunResult put = nand({"put", image, dir / "f", "/g"});
    EXPECT_EQ(put.status, 1);
    EXPECT_NE(put.err.find("Read-only file system"), std::string::npos) << put.err;

    // A snapshot works on it, and its changes stay in the board's memory.
    RunResult monitor = board(image, "mkdir /n\nls /\n", {"--snapshot"});
    EXPECT_EQ(monitor.status, 0) << monitor.err;
    EXPECT_NE(monitor.out.find("\nn\n"), std::string::npos) << monitor.out;
    EXPECT_EQ(nand({"ls", image, "/n"}).status, 1);
}

TEST_F(SmallDisk, ASnapshotLeavesTheImageFileByteForByte) {
    std::string image = dir / "n.img";
    ASSERT_EQ(board(image, "").status, 0);
    std::vector<uint8_t> before = readFile(image);
    RunResult monitor =
        board(image, "mkdir /n\ncp /sys/dev /n/x\nrm /title\nls /\n", {"--snapshot"});
    EXPECT_EQ(monitor.status, 0) << monitor.err;
    EXPECT_EQ(monitor.out.find("\ntitle\n"), std::string::npos) << monitor.out;
    EXPECT_EQ(readFile(image), before);
    // A missing image is not made either: the snapshot starts from a new one in memory.
    RunResult fresh = board(dir / "none.img", "ls /\n", {"--snapshot"});
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_NE(fresh.out.find("title\n"), std::string::npos) << fresh.out;
    EXPECT_FALSE(fsys::exists(dir / "none.img"));
}

// A native board reading its console from a pipe, left running at its prompt.
class RunningBoard {
  public:
    RunningBoard(const std::string& image, std::vector<std::string> extra, const std::string& out) {
        int in[2];
        EXPECT_EQ(pipe(in), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args{VARDO_NATIVE_EXE, "--nand", image, "--empty"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, VARDO_NATIVE_EXE, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        input_ = in[1];
        out_ = out;
    }
    ~RunningBoard() { (void)finish(); }
    void send(const std::string& line) {
        EXPECT_EQ(write(input_, line.data(), line.size()), ssize_t(line.size()));
    }
    // Waits until the board has shown its n-th prompt (at most 60 s).
    bool prompts(size_t n) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<uint8_t> bytes = readFile(out_);
            if (count(std::string(bytes.begin(), bytes.end()), "[Vardo] Enter command: ") >= n) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    int finish() {
        if (pid_ <= 0) {
            return status_;
        }
        close(input_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = -1;
    std::string out_;
};

TEST_F(SmallDisk, ASecondProgramOnAnImageInUseIsRefusedInOneLineNamingTheHolder) {
    std::string image = dir / "n.img";
    ASSERT_EQ(nand({"create", image}).status, 0);
    RunningBoard first(image, {}, dir / "out");
    ASSERT_TRUE(first.prompts(1));
    const std::string holder =
        image + ": in use by process " + std::to_string(first.pid()) + " (open for writing)";

    writeFile(dir / "f", pattern(100, 8));
    for (std::vector<std::string> args : {std::vector<std::string>{"put", image, dir / "f", "/f"},
                                          {"mkdir", image, "/d"},
                                          {"ls", image, "/"},
                                          {"create", "-f", image}}) {
        RunResult r = nand(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(count(r.err, "\n"), 1u) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(holder), std::string::npos) << args[0] << ": " << r.err;
    }
    RunResult second = board(image, "mkdir /x\n");
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(count(second.err, "\n"), 1u) << second.err;
    EXPECT_NE(second.err.find(holder), std::string::npos) << second.err;
    EXPECT_EQ(second.out, "");

    EXPECT_EQ(first.finish(), 0);
    RunResult after = nand({"ls", image, "/"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out.find("f\n"), std::string::npos) << after.out;
    EXPECT_EQ(after.out.find("d/\n"), std::string::npos) << after.out;
    EXPECT_EQ(after.out.find("x/\n"), std::string::npos) << after.out;
}

// What the image file itself holds, as a crash of the PC would find it now.
std::string treeInTheFile(const std::string& image) {
    std::string error;
    std::shared_ptr<nandfs::Flash> flash = nandfs::Flash::fromBytes(readFile(image), error);
    if (!flash) {
        return error;
    }
    auto fs = nandfs::FileSystem::mount(flash, error);
    if (!fs) {
        return error;
    }
    std::vector<std::string> names;
    (void)fs->readDir({0, 0}, "/", names);
    std::string out;
    for (const std::string& n : names) {
        out += n + "\n";
    }
    return out;
}

TEST_F(SmallDisk, UnderSyncEachCommandIsInTheImageFileBeforeTheNextIsRead) {
    std::string image = dir / "n.img";
    ASSERT_EQ(nand({"create", image}).status, 0);
    RunningBoard monitor(image, {"--sync"}, dir / "out");
    ASSERT_TRUE(monitor.prompts(1));
    monitor.send("mkdir /one\n\n");
    // The third prompt comes after the second line was read: after the write-back.
    ASSERT_TRUE(monitor.prompts(3));
    std::string tree = treeInTheFile(image);
    EXPECT_NE(tree.find("\none\n"), std::string::npos) << tree;
    monitor.send("rm /one\nmkdir /two\n\n");
    ASSERT_TRUE(monitor.prompts(6));
    tree = treeInTheFile(image);
    EXPECT_EQ(tree.find("\none\n"), std::string::npos) << tree;
    EXPECT_NE(tree.find("\ntwo\n"), std::string::npos) << tree;
    EXPECT_EQ(monitor.finish(), 0);
}

// A script's commands are commands too: under --sync each one is in the image file
// before the script's next line is read, so a crash while a script runs (or waits on a
// FIFO for its next line) loses none of the commands it has run.
TEST_F(SmallDisk, UnderSyncEachScriptCommandIsInTheImageFileBeforeTheNextLineIsRead) {
    std::string image = dir / "n.img";
    ASSERT_EQ(nand({"create", image}).status, 0);
    std::string fifo = dir / "more";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    writeFile(dir / "script", "mkdir /one\nsource " + fifo + "\nmkdir /three\n");
    RunningBoard monitor(image, {"--sync"}, dir / "out");
    ASSERT_TRUE(monitor.prompts(1));
    monitor.send("source " + dir / "script" + "\n");
    // The open for writing returns once the board has opened the FIFO for its next line.
    int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    std::string tree = treeInTheFile(image);
    EXPECT_NE(tree.find("one\n"), std::string::npos) << tree;
    std::string more = "mkdir /two\n";
    EXPECT_EQ(write(writer, more.data(), more.size()), ssize_t(more.size()));
    close(writer);
    monitor.send("\n");
    ASSERT_TRUE(monitor.prompts(3));
    tree = treeInTheFile(image);
    EXPECT_NE(tree.find("two\n"), std::string::npos) << tree;
    EXPECT_NE(tree.find("three\n"), std::string::npos) << tree;
    EXPECT_EQ(monitor.finish(), 0);
}

}  // namespace
}  // namespace tools::test
