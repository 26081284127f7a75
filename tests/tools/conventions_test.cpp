// What both tools share on the command line: -h as --help, --version with the build stamp,
// a progress line on a terminal only.
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "build_stamp.h"
#include "tests/tools/run.h"

// Runs the two command-line tools as child processes and checks their exit status and what they
// print. The help and version tests walk the kTools table and start each tool through run(). The
// progress test first builds an image and a package, then starts its commands through
// runWithStderrOn, which spawns the child itself so that standard error can be a terminal. Its
// cases share one scratch directory and build on each other, so their order matters.
extern char** environ;

namespace tools::test {
namespace {

struct Tool {
    const char* name;
    const char* exe;
    std::vector<const char*> commands;
};

const Tool kTools[] = {
    {"vardo-pkg", VARDO_PKG_EXE, {"", "create", "info", "verify", "extract"}},
    {"vardo-nand",
     VARDO_NAND_EXE,
     {"", "create", "info", "ls", "tree", "cat", "get", "put", "rm", "mkdir", "check", "titles",
      "mount"}},
};

TEST(ToolConventions, ShortHelpPrintsTheSameUsageAsLongHelp) {
    for (const Tool& tool : kTools) {
        for (const char* sub : tool.commands) {
            std::vector<std::string> shortArgs, longArgs;
            // An entry with no characters adds no argument, so the help option then goes to the
            // tool itself and not to a subcommand.
            if (*sub) {
                shortArgs.push_back(sub);
                longArgs.push_back(sub);
            }
            shortArgs.push_back("-h");
            longArgs.push_back("--help");
            RunResult s = run(tool.exe, shortArgs);
            RunResult l = run(tool.exe, longArgs);
            EXPECT_EQ(s.status, 0) << tool.name << " " << sub;
            EXPECT_EQ(s.err, "") << tool.name << " " << sub;
            EXPECT_NE(s.out.find("Usage: "), std::string::npos) << tool.name << " " << sub;
            // Only the -h run is searched for a usage line; equal output carries that check over
            // to --help.
            EXPECT_EQ(s.out, l.out) << tool.name << " " << sub;
        }
    }
}

TEST(ToolConventions, VersionPrintsTheBuildStampOfThisBuild) {
    for (const Tool& tool : kTools) {
        RunResult r = run(tool.exe, {"--version"});
        EXPECT_EQ(r.status, 0) << tool.name;
        EXPECT_EQ(r.err, "") << tool.name;
        EXPECT_EQ(r.out, vardo::versionText(tool.name) + "\n") << tool.name;
        // The comparison above would also pass if versionText left the stamp out, so the stamp is
        // looked for separately.
        EXPECT_NE(r.out.find(vardo::kBuildStamp), std::string::npos) << tool.name;
    }
}

}  // namespace
}  // namespace tools::test

namespace tools::test {
namespace {

// Runs program with standard error on a terminal (a pty) or on a pipe, the progress delay
// set to nothing so that short work shows its line too; what standard error received.
RunResult runWithStderrOn(bool terminal, const std::string& program,
                          const std::vector<std::string>& args) {
    int readFd = -1, writeFd = -1;
    if (terminal) {
        // Both branches leave the same roles: the parent reads readFd and the child writes to
        // writeFd. Here they are the master and slave sides of the pty.
        if (openpty(&readFd, &writeFd, nullptr, nullptr, nullptr) != 0) {
            throw std::runtime_error("no pty");
        }
    } else {
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("no pipe");
        }
        readFd = fds[0];
        writeFd = fds[1];
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is discarded, so the returned out stays empty and only err and status carry
    // a result.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeFd, 2);
    posix_spawn_file_actions_addclose(&actions, readFd);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    // argv, like env below, holds pointers into the strings of another vector. That vector must be
    // complete first, since growing it could move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e; e++) {
        envText.push_back(*e);
    }
    envText.push_back("VARDO_PROGRESS_DELAY_MS=0");
    std::vector<char*> env;
    for (std::string& e : envText) {
        env.push_back(e.data());
    }
    env.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(writeFd);
    if (rc != 0) {
        ::close(readFd);
        throw std::runtime_error("cannot start " + program);
    }
    RunResult r;
    char buf[4096];
    // Ends only because the parent has closed its own writeFd: with that copy open, a pipe would
    // never report end of file.
    for (;;) {
        ssize_t n = ::read(readFd, buf, sizeof buf);
        if (n <= 0) {
            break;  // a pty answers EIO once the other side is closed
        }
        r.err.append(buf, size_t(n));
    }
    ::close(readFd);
    int status = 0;
    // Waiting comes after the reading, since a child that fills the pipe would block and never
    // exit. A child ended by a signal yields -1.
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(ToolProgress, ShownOnATerminalClearedAtTheEndNeverOnAPipe) {
    ScratchDir dir;
    std::string image = dir / "n.img";
    writeFile(dir / "big", pattern(200 * 1024, 1));
    writeFile(dir / "c0", pattern(400 * 1024, 2));
    std::vector<std::string> create{"create", image};
    for (const std::string& o : smallImageOptions()) {
        create.push_back(o);
    }
    ASSERT_EQ(nand(create).status, 0);
    ASSERT_EQ(pkg({"create", "-o", dir / "p.pkg", "--title-id", "0x0001000156415244", "-c",
                   "0:0:1:" + (dir / "c0")})
                  .status,
              0);
    struct Case {
        const char* name;
        const char* exe;
        std::vector<std::string> args;
        std::string line;  // how the progress line begins
    };
    // Each case runs twice, on a terminal and then on a pipe. Thus put meets an existing /big the
    // second time, and get needs -f because its target is already there. The create case replaces
    // the image, so it must follow those that use /big.
    const Case cases[] = {
        {"put", VARDO_NAND_EXE, {"put", image, dir / "big", "/big"}, "writing /big: "},
        {"get", VARDO_NAND_EXE, {"get", "-f", image, "/big", dir / "back"}, "reading /big: "},
        {"check", VARDO_NAND_EXE, {"check", image}, "checking " + image + ": "},
        {"create", VARDO_NAND_EXE, {"create", "-f", image}, "creating " + image + ": "},
        {"verify", VARDO_PKG_EXE, {"verify", dir / "p.pkg"}, "reading " + (dir / "p.pkg") + ": "},
    };
    // Carriage return, then the terminal sequence that erases to the end of the line.
    const std::string clear = "\r\033[K";
    for (const Case& c : cases) {
        RunResult tty = runWithStderrOn(true, c.exe, c.args);
        EXPECT_EQ(tty.status, 0) << c.name << ": " << tty.err;
        // With position 0, rfind can match only at the very start, so this is a prefix test.
        EXPECT_EQ(tty.err.rfind(clear, 0), 0u) << c.name << ": " << tty.err;
        EXPECT_NE(tty.err.find(clear + c.line), std::string::npos) << c.name << ": " << tty.err;
        // Cleared at the end, and nothing else: no line left behind.
        ASSERT_GE(tty.err.size(), clear.size()) << c.name;
        // The size assertion keeps this subtraction from wrapping around, which would make substr
        // throw.
        EXPECT_EQ(tty.err.substr(tty.err.size() - clear.size()), clear) << c.name;
        EXPECT_EQ(tty.err.find('\n'), std::string::npos) << c.name;
        RunResult piped = runWithStderrOn(false, c.exe, c.args);
        EXPECT_EQ(piped.status, 0) << c.name << ": " << piped.err;
        EXPECT_EQ(piped.err, "") << c.name;
    }
}

}  // namespace
}  // namespace tools::test
