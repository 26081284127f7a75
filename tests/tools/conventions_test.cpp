// What both tools share on the command line: -h as --help, --version with the version and
// commit, unknown commands named, a progress line on a terminal only.
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "build_stamp.h"
#include "tests/tools/run.h"

// Runs the built command-line programs as child processes and compares their exit status, standard
// output and standard error with what is expected. The help, version and unknown-command tests
// start them through the shared run helper. The progress test needs standard error on a terminal,
// so runWithStderrOn spawns the child itself, handing it a copy of this environment plus one
// variable. That test first builds an image and a package, and its cases then work on them in
// table order.
extern char** environ;

namespace tools::test {
namespace {

struct Tool {
    const char* name;
    const char* exe;
    std::vector<const char*> commands;
};

// An empty string among the commands stands for the tool called with no command at all.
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
            // For the empty entry nothing is added, so that round compares plain "-h" with plain
            // "--help".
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
            // Without this, two equally empty outputs would pass the comparison below.
            EXPECT_NE(s.out.find("Usage: "), std::string::npos) << tool.name << " " << sub;
            EXPECT_EQ(s.out, l.out) << tool.name << " " << sub;
        }
    }
}

// Every program of the project prints its name, the project's version and the commit it
// was built from: "vardo-nand 0.3.0 (commit 3fc7ce9)".
TEST(ToolConventions, VersionNamesTheProjectVersionAndTheCommit) {
    // The first of each pair is also the word the version line must begin with. The programs added
    // below are checked only in builds that define their paths.
    std::vector<std::pair<std::string, std::string>> programs = {
        {"vardo-pkg", VARDO_PKG_EXE}, {"vardo-nand", VARDO_NAND_EXE}, {"vardo", VARDO_NATIVE_EXE}};
#ifdef VARDO_EMU_EXE
    programs.push_back({"vardo-emu", VARDO_EMU_EXE});
#endif
#ifdef VARDO_FIXTURE_EXE
    programs.push_back({"vardo-fixture", VARDO_FIXTURE_EXE});
#endif
    const std::string commit = vardo::kCommit;
    // Either the word "unknown" or at least seven lowercase hex digits: "3fc7ce9" passes, while
    // "3fc7ce9-x" fails on its '-'.
    EXPECT_TRUE(
        commit == "unknown" ||
        (commit.size() >= 7 && commit.find_first_not_of("0123456789abcdef") == std::string::npos))
        << commit;
    for (const auto& [name, exe] : programs) {
        RunResult r = run(exe, {"--version"});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.err, "") << name;
        EXPECT_EQ(r.out, name + " " + VARDO_PROJECT_VERSION + " (commit " + commit + ")\n") << name;
    }
}

// A word the tool does not know in front of the command is named, with the commands there
// are; never the parser's "A subcommand is required".
TEST(ToolConventions, AnUnknownCommandOrOptionIsNamedWithTheCommands) {
    struct Case {
        const char* exe;
        std::vector<std::string> args;
        // A part of the message that standard error must contain, not the whole of it.
        std::string said;
    };
    const std::string nandCommands =
        "create, info, ls, tree, cat, get, put, rm, mkdir, check, mount, map, titles";
    const Case cases[] = {
        {VARDO_NAND_EXE, {"mv", "a.img", "/a", "/b"}, "unknown command 'mv'; the commands are "},
        {VARDO_NAND_EXE, {"--bogus"}, "unknown option '--bogus'"},
        {VARDO_NAND_EXE, {"--bogus=1", "info", "a.img"}, "unknown option '--bogus=1'"},
        {VARDO_NAND_EXE, {"-x", "ls"}, "unknown option '-x'"},
        {VARDO_NAND_EXE, {"infoo", "a.img"}, "unknown command 'infoo'"},
        {VARDO_NAND_EXE, {}, "a command is needed: "},
        {VARDO_PKG_EXE, {"unpack", "a.pkg"}, "unknown command 'unpack'; the commands are "},
        {VARDO_PKG_EXE, {"--json", "info", "a.pkg"}, "unknown option '--json'"},
    };
    for (const Case& c : cases) {
        RunResult r = run(c.exe, c.args);
        std::string where = c.args.empty() ? std::string("(none)") : c.args[0];
        EXPECT_EQ(r.status, 2) << where;
        EXPECT_EQ(r.out, "") << where;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << where << ": " << r.err;
        EXPECT_EQ(r.err.find("A subcommand is required"), std::string::npos) << r.err;
        // The list of commands, whole.
        const std::string list = c.exe == std::string(VARDO_NAND_EXE)
                                     ? nandCommands
                                     : std::string("create, sign, info, verify, extract");
        EXPECT_NE(r.err.find(list), std::string::npos) << where << ": " << r.err;
    }
    // A known command and its own options go on to the parser as before.
    EXPECT_EQ(run(VARDO_NAND_EXE, {"--version"}).status, 0);
    // Only the wording is checked here: the bad option after a known command must not be reported
    // as an unknown command.
    EXPECT_EQ(run(VARDO_NAND_EXE, {"info", "--bogus", "a.img"}).err.find("unknown command"),
              std::string::npos);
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
        // The child gets the second descriptor, the terminal side, as its standard error; the test
        // reads from the first.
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
    // These actions run in the child in the order they are added, before the program starts.
    // Standard output is discarded, so only standard error reaches the result.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeFd, 2);
    posix_spawn_file_actions_addclose(&actions, readFd);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into the strings of the vector above, which must not change or go away
    // before the spawn. The list ends with a null pointer, as posix_spawn requires.
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // The variable goes into a copy, so the test's own environment stays as it was. All the
    // strings are in place before pointers to them are taken, since a growing vector may move
    // them.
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
    // posix_spawn returns the error number itself, and pid is meaningful only when that is 0.
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(writeFd);
    if (rc != 0) {
        ::close(readFd);
        throw std::runtime_error("cannot start " + program);
    }
    RunResult r;
    char buf[4096];
    // Reading comes before waitpid, because a child that filled the pipe would otherwise block and
    // never exit. The loop can end only because the parent has closed its own copy of the write
    // side; with that open, a pipe would never report its end.
    for (;;) {
        ssize_t n = ::read(readFd, buf, sizeof buf);
        if (n <= 0) {
            break;  // a pty answers EIO once the other side is closed
        }
        r.err.append(buf, size_t(n));
    }
    ::close(readFd);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which no expected status matches.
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
    // The order matters: put stores the /big that get reads back, and create, which replaces the
    // image, comes after the cases that use it. Each command runs twice, first on a terminal and
    // then on a pipe, so it must also succeed when its result already exists; get and create pass
    // -f.
    const Case cases[] = {
        {"put", VARDO_NAND_EXE, {"put", image, dir / "big", "/big"}, "writing /big: "},
        {"get", VARDO_NAND_EXE, {"get", "-f", image, "/big", dir / "back"}, "reading /big: "},
        {"check", VARDO_NAND_EXE, {"check", image}, "checking " + image + ": "},
        {"create", VARDO_NAND_EXE, {"create", "-f", image}, "creating " + image + ": "},
        {"verify", VARDO_PKG_EXE, {"verify", dir / "p.pkg"}, "reading " + (dir / "p.pkg") + ": "},
    };
    // Return to the first column, then erase to the end of the line.
    const std::string clear = "\r\033[K";
    for (const Case& c : cases) {
        RunResult tty = runWithStderrOn(true, c.exe, c.args);
        EXPECT_EQ(tty.status, 0) << c.name << ": " << tty.err;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // starts-with test.
        EXPECT_EQ(tty.err.rfind(clear, 0), 0u) << c.name << ": " << tty.err;
        EXPECT_NE(tty.err.find(clear + c.line), std::string::npos) << c.name << ": " << tty.err;
        // Cleared at the end, and nothing else: no line left behind.
        ASSERT_GE(tty.err.size(), clear.size()) << c.name;
        // The sequence is 4 bytes long, so for 60 bytes of output this compares bytes 56 to 59.
        // The size check before it keeps the subtraction from wrapping below zero.
        EXPECT_EQ(tty.err.substr(tty.err.size() - clear.size()), clear) << c.name;
        EXPECT_EQ(tty.err.find('\n'), std::string::npos) << c.name;
        RunResult piped = runWithStderrOn(false, c.exe, c.args);
        EXPECT_EQ(piped.status, 0) << c.name << ": " << piped.err;
        // The delay is 0 here too, so the silence comes from standard error being a pipe and not
        // from the work being quick.
        EXPECT_EQ(piped.err, "") << c.name;
    }
}

}  // namespace
}  // namespace tools::test
