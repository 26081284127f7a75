// The boards on a pseudo-terminal, as a developer types at them: Ctrl-C at the prompt
// and during a command, Tab completion, history across runs, the reverse search, the
// long console line; and the same board from a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Board {
    std::string name;
    std::vector<std::string> command;  // program and leading options
};

std::vector<Board> boards() {
    std::vector<Board> all;
    std::stringstream list(VARDO_TEST_BOARDS);
    std::string row;
    while (std::getline(list, row, '|')) {
        Board b;
        b.name = row.substr(0, row.find('='));
        std::stringstream words(row.substr(row.find('=') + 1));
        std::string w;
        while (words >> w) {
            b.command.push_back(w);
        }
        all.push_back(b);
    }
    return all;
}

// A scratch folder for the image and the history file, removed afterwards.
class Scratch {
  public:
    Scratch() {
        char dir[] = "/tmp/vardo-board-XXXXXX";
        if (mkdtemp(dir) != nullptr) {
            path_ = dir;
        }
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::vector<char*> argvOf(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// One board process on a terminal of its own, in dir, with HOME=dir.
class TerminalSession {
  public:
    // With outFile, the board's standard output goes to that file instead.
    TerminalSession(const Board& board, const std::string& dir,
                    const std::vector<std::string>& options, const std::string& outFile = "") {
        std::vector<std::string> words = board.command;
        words.insert(words.end(), options.begin(), options.end());
        std::vector<char*> argv = argvOf(words);
        std::string home = "HOME=" + dir;
        winsize size{};
        size.ws_row = 40;
        size.ws_col = 200;
        pid_ = forkpty(&fd_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0) {
                _exit(127);
            }
            putenv(home.data());
            if (!outFile.empty()) {
                int o = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (o < 0 || dup2(o, STDOUT_FILENO) < 0) {
                    _exit(127);
                }
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~TerminalSession() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool started() const { return pid_ > 0; }

    void type(const std::string& text) {
        ASSERT_EQ(write(fd_, text.data(), text.size()), ssize_t(text.size()));
    }

    // Waits until the output since the last mark holds text; false after the time limit.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = 20s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (output_.find(text, mark_) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(int(left.count()))) {
                return false;
            }
        }
        mark_ = output_.find(text, mark_) + text.size();
        return true;
    }

    // The prompt as the line editor draws it again once it reads the terminal: typed
    // before that, text meets the terminal's own line discipline.
    bool waitForPrompt() { return waitFor("\r[Vardo] Enter command: ") && waitForEditing(); }
    // The fresh prompt after a line was abandoned.
    bool waitForFreshPrompt() {
        return waitFor("^C\r\n[Vardo] Enter command: ") && waitForEditing();
    }

    // Waits until the terminal is out of its line mode: the editor reads it key by key.
    bool waitForEditing(std::chrono::milliseconds limit = 20s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            termios t{};
            if (tcgetattr(fd_, &t) == 0 && (t.c_lflag & ICANON) == 0) {
                return true;
            }
            readSome(5);
        }
        return false;
    }

    // Reads what remains and waits for the board to end; its exit status, or -1.
    int finish(std::chrono::milliseconds limit = 20s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            readSome(50);
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                while (readSome(50)) {
                }
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
        }
        return -1;
    }

    const std::string& output() const { return output_; }
    std::string since(size_t from) const { return output_.substr(from); }
    size_t mark() const { return mark_; }

  private:
    bool readSome(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) {
            return false;
        }
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        output_.append(buf, size_t(n));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = -1;
    std::string output_;
    size_t mark_ = 0;
};

// The board from a pipe: input given whole, output and status kept.
struct PipeRun {
    std::string out;
    std::string err;
    int status = -1;
};

PipeRun runFromPipe(const Board& board, const std::string& dir,
                    const std::vector<std::string>& options, const std::string& input) {
    std::string out = dir + "/pipe.out", err = dir + "/pipe.err";
    std::vector<std::string> words = board.command;
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv = argvOf(words);
    std::string home = "HOME=" + dir;
    PipeRun run;
    int in[2];
    if (pipe(in) != 0) {
        return run;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        dup2(in[0], STDIN_FILENO);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
        close(in[0]);
        close(in[1]);
        putenv(home.data());
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    // the input fits the pipe; the board reads it as it comes
    ssize_t written = write(in[1], input.data(), input.size());
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = written == ssize_t(input.size()) && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::stringstream o, e;
    o << std::ifstream(out, std::ios::binary).rdbuf();
    e << std::ifstream(err, std::ios::binary).rdbuf();
    run.out = o.str();
    run.err = e.str();
    return run;
}

void PrintTo(const Board& board, std::ostream* os) {
    *os << board.name;
}

// Opens a named pipe for writing once the board has opened it for reading; -1 when it
// has not within 20 s (so that a board that never gets there fails the test, not hangs it).
int openWriter(const std::string& fifo) {
    for (int i = 0; i < 2000; i++) {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

class BoardOnTerminal : public ::testing::TestWithParam<Board> {
  protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    std::vector<std::string> options() const { return {"--nand", dir_ / "nand.img", "--empty"}; }
    Scratch dir_;
};

TEST_P(BoardOnTerminal, CtrlCAtThePromptAbandonsTheTypedLine) {
    TerminalSession s(GetParam(), dir_.path(), options());
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.waitForPrompt());
    s.type("mkdir /keep\n");
    ASSERT_TRUE(s.waitFor("Created directory /keep"));
    ASSERT_TRUE(s.waitForPrompt());
    s.type("rm /keep");
    ASSERT_TRUE(s.waitFor("rm /keep"));
    s.type("\x03");
    ASSERT_TRUE(s.waitForFreshPrompt()) << "no fresh prompt after Ctrl-C:\n" << s.output();
    s.type("ls\n");
    ASSERT_TRUE(s.waitFor("sys"));
    ASSERT_TRUE(s.waitFor("keep")) << "the abandoned line ran:\n" << s.output();
    EXPECT_EQ(s.output().find("Removed"), std::string::npos);
    ASSERT_TRUE(s.waitForPrompt());
    s.type("\x04");  // end of input on an empty line
    EXPECT_EQ(s.finish(), 0) << s.output();
}

TEST_P(BoardOnTerminal, CtrlCDuringACommandEndsTheRunCleanlyWithStatus130) {
    // A script on a named pipe keeps the command waiting inside a host read, the
    // request in flight, until the test says otherwise.
    std::string fifo = dir_ / "script";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> opts = options();
    if (GetParam().name == "target") {
        opts.push_back("--stats");
    }
    {
        TerminalSession s(GetParam(), dir_.path(), opts);
        ASSERT_TRUE(s.started());
        ASSERT_TRUE(s.waitForPrompt());
        s.type("mkdir /keep\n");
        ASSERT_TRUE(s.waitFor("Created directory /keep"));
        ASSERT_TRUE(s.waitForPrompt());
        s.type("source script\n");
        int writer = openWriter(fifo);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, "ls\n", 3), 3);
        ASSERT_TRUE(s.waitFor("keep"));
        std::this_thread::sleep_for(200ms);  // the script's next read is waiting
        s.type("\x03");
        int status = s.finish();
        close(writer);
        EXPECT_EQ(status, 130) << s.output();
        EXPECT_NE(s.output().find("interrupted"), std::string::npos) << s.output();
        if (GetParam().name == "target") {
            EXPECT_NE(s.output().find("instructions executed"), std::string::npos)
                << "no --stats at the end:\n"
                << s.output();
        }
    }
    // The image was written back and let go: a new run sees the folder made before.
    PipeRun again = runFromPipe(GetParam(), dir_.path(), options(), "ls\n");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("keep"), std::string::npos) << again.out;
}

// Reads a file until it holds text at or after from; false after the time limit.
bool fileHolds(const std::string& path, const std::string& text, size_t from = 0) {
    for (int i = 0; i < 2000; i++) {
        std::stringstream all;
        all << std::ifstream(path, std::ios::binary).rdbuf();
        if (all.str().find(text, from) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

size_t countIn(const std::string& path, const std::string& text) {
    std::stringstream all;
    all << std::ifstream(path, std::ios::binary).rdbuf();
    size_t n = 0;
    for (size_t at = all.str().find(text); at != std::string::npos;
         at = all.str().find(text, at + 1)) {
        n++;
    }
    return n;
}

TEST_P(BoardOnTerminal, CtrlCWhileTypingWithTheOutputInAFileAbandonsTheLine) {
    std::string out = dir_ / "out";
    TerminalSession s(GetParam(), dir_.path(), options(), out);
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(fileHolds(out, "Enter command: "));
    s.type("mkdir /keep\n");
    ASSERT_TRUE(fileHolds(out, "Created directory /keep\n[Vardo] Enter command: "));
    s.type("rm /keep");
    ASSERT_TRUE(s.waitFor("rm /keep"));  // the terminal's own echo
    s.type("\x03");
    // a fresh prompt on a line of its own, and the board still reading
    ASSERT_TRUE(fileHolds(out, "Enter command: \n[Vardo] Enter command: ")) << s.output();
    s.type("ls\n");
    ASSERT_TRUE(fileHolds(out, "keep\n[Vardo] Enter command: ")) << s.output();
    EXPECT_EQ(countIn(out, "Removed"), 0u);
    s.type("\x04");
    EXPECT_EQ(s.finish(), 0) << s.output();
}

// In the terminal's own line mode, Ctrl-D in the middle of a line hands the board what
// was typed so far; a Ctrl-C after it abandons that part too.
TEST_P(BoardOnTerminal, CtrlCAbandonsTheWholeLineAlsoAfterCtrlDHandedOverItsStart) {
    std::string out = dir_ / "out";
    TerminalSession s(GetParam(), dir_.path(), options(), out);
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(fileHolds(out, "Enter command: "));
    s.type("mkdir /keep\n");
    ASSERT_TRUE(fileHolds(out, "Created directory /keep\n[Vardo] Enter command: "));
    s.type("rm /ke");
    ASSERT_TRUE(s.waitFor("rm /ke"));
    s.type("\x04");
    std::this_thread::sleep_for(200ms);  // the board has read the line's start
    s.type("ep");
    ASSERT_TRUE(s.waitFor("ep"));
    s.type("\x03");
    ASSERT_TRUE(fileHolds(out, "Enter command: \n[Vardo] Enter command: ")) << s.output();
    s.type("\n");
    ASSERT_TRUE(fileHolds(out, "Enter command: \n[Vardo] Enter command: [Vardo] Enter command: "))
        << s.output();
    s.type("ls\n");
    ASSERT_TRUE(fileHolds(out, "keep\n[Vardo] Enter command: ")) << s.output();
    EXPECT_EQ(countIn(out, "Removed"), 0u);
    EXPECT_EQ(countIn(out, "Delete returns error"), 0u) << "a part of the abandoned line ran";
    s.type("\x04");
    EXPECT_EQ(s.finish(), 0) << s.output();
}

TEST_P(BoardOnTerminal, TabCompletesCommandNamesAndListsTheCandidates) {
    TerminalSession s(GetParam(), dir_.path(), options());
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.waitForPrompt());
    s.type("he\t\n");
    ASSERT_TRUE(s.waitFor("Possible commands:")) << "'he' did not complete to help:\n"
                                                 << s.output();
    ASSERT_TRUE(s.waitForPrompt());
    // 'st' begins statfs and stat: the common part completes, Tab again lists both
    s.type("st\t\t");
    ASSERT_TRUE(s.waitFor("statfs  stat")) << s.output();
    s.type("fs\n");  // the line reads "statfs" only if "st" became "stat"
    ASSERT_TRUE(s.waitFor("File system statistics:")) << s.output();
    ASSERT_TRUE(s.waitForPrompt());
    s.type("\x04");
    EXPECT_EQ(s.finish(), 0) << s.output();
}

TEST_P(BoardOnTerminal, HistoryIsKeptAcrossRunsAndSearchedWithAWordedPrompt) {
    {
        TerminalSession s(GetParam(), dir_.path(), options());
        ASSERT_TRUE(s.started());
        ASSERT_TRUE(s.waitForPrompt());
        s.type("mkdir /first\n");
        ASSERT_TRUE(s.waitForPrompt());
        s.type("\x04");
        ASSERT_EQ(s.finish(), 0) << s.output();
    }
    ASSERT_TRUE(fs::exists(dir_ / ".vardo_history"));
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / ".vardo_history").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "the history is the user's own";

    TerminalSession s(GetParam(), dir_.path(), options());
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.waitForPrompt());
    s.type(
        "\x12"
        "fir");
    ASSERT_TRUE(s.waitFor("search history for 'fir': mkdir /first")) << s.output();
    EXPECT_EQ(s.output().find("bck"), std::string::npos);
    s.type("\r");
    ASSERT_TRUE(s.waitFor("Failed to create the directory")) << "the line found did not run:\n"
                                                             << s.output();
    ASSERT_TRUE(s.waitForPrompt());
    s.type(
        "\x12"
        "zzz");
    ASSERT_TRUE(s.waitFor("no earlier line holds 'zzz'")) << s.output();
    s.type("\x07\x04");  // give the line back, then end of input
    EXPECT_EQ(s.finish(), 0) << s.output();
}

// The history keeps the last 1000 lines: with 999 kept, a new line makes 1000 and none
// goes; with 1000, the oldest goes.
TEST_P(BoardOnTerminal, HistoryKeepsTheLast1000Lines) {
    for (int kept : {999, 1000}) {
        SCOPED_TRACE(kept);
        {
            std::ofstream file(dir_ / ".vardo_history");
            file << "_HiStOrY_V2_\n";
            for (int i = 0; i < kept; i++) {
                file << "h" << i << "\n";
            }
        }
        ::chmod((dir_ / ".vardo_history").c_str(), 0600);
        TerminalSession s(GetParam(), dir_.path(), options());
        ASSERT_TRUE(s.started());
        ASSERT_TRUE(s.waitForPrompt());
        s.type("help\n");
        ASSERT_TRUE(s.waitForPrompt());
        s.type("\x04");
        ASSERT_EQ(s.finish(), 0) << s.output();
        std::ifstream file(dir_ / ".vardo_history");
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) {
            lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), 1001u) << "the header and 1000 lines";
        EXPECT_EQ(lines[1], kept == 999 ? "h0" : "h1");
        EXPECT_EQ(lines.back(), "help");
    }
}

TEST_P(BoardOnTerminal, ALongTypedLineRunsItsFirst128CharactersOnly) {
    TerminalSession s(GetParam(), dir_.path(), options());
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.waitForPrompt());
    s.type("cd " + std::string(125, 'a') + "rm /title\n");
    ASSERT_TRUE(s.waitFor("longer than 128 characters")) << s.output();
    ASSERT_TRUE(s.waitForPrompt());
    s.type("ls\n");
    ASSERT_TRUE(s.waitFor("sys")) << s.output();
    EXPECT_NE(s.output().find("title\r\n"), std::string::npos) << s.output();
    EXPECT_EQ(s.output().find("Removed"), std::string::npos) << s.output();
    ASSERT_TRUE(s.waitForPrompt());
    s.type("\x04");
    EXPECT_EQ(s.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Boards, BoardOnTerminal, ::testing::ValuesIn(boards()),
                         [](const ::testing::TestParamInfo<Board>& info) {
                             return info.param.name;
                         });

class BoardFromPipe : public BoardOnTerminal {};

TEST_P(BoardFromPipe, KeepsNoHistory) {
    PipeRun run = runFromPipe(GetParam(), dir_.path(), options(), "mkdir /a\nls\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(fs::exists(dir_ / ".vardo_history"));
}

TEST_P(BoardFromPipe, ALongLineRunsItsFirst128CharactersAndSaysSoOnce) {
    PipeRun run = runFromPipe(GetParam(), dir_.path(), options(),
                              "cd " + std::string(125, 'a') + "rm /title\nls\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Failed to cd, rc=-2\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\ntitle\n"), std::string::npos) << "the tail ran:\n" << run.out;
    EXPECT_EQ(run.out.find("Removed"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("longer than 128 characters: its last 9 characters were dropped"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

TEST_P(BoardFromPipe, AFailedStartUpEndsWithStatus1AndTheEndOfInputWith0) {
    PipeRun failed =
        runFromPipe(GetParam(), dir_.path(),
                    {"--nand", dir_ / "nand.img", "--empty", "--heap-size", "10"}, "help\n");
    EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
    EXPECT_NE(failed.out.find("Failed to initialize ES"), std::string::npos) << failed.out;
    PipeRun ended = runFromPipe(GetParam(), dir_.path(), options(), "help\n");
    EXPECT_EQ(ended.status, 0) << ended.err;
}

// A board on pipes at both ends, driven as a program drives it: each line is sent only
// once the prompt that asks for it has arrived.
class PipeSession {
  public:
    PipeSession(const Board& board, const std::string& dir, const std::vector<std::string>& options,
                const std::string& outFile = "") {
        std::vector<std::string> words = board.command;
        words.insert(words.end(), options.begin(), options.end());
        std::vector<char*> argv = argvOf(words);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            int o = outFile.empty() ? out[1] : open(outFile.c_str(), O_WRONLY | O_CREAT, 0600);
            int e = open((dir + "/pipe.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o < 0 || e < 0 || chdir(dir.c_str()) != 0) {
                _exit(127);
            }
            dup2(in[0], STDIN_FILENO);
            dup2(o, STDOUT_FILENO);
            dup2(e, STDERR_FILENO);
            close(in[1]);
            close(out[0]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~PipeSession() {
        if (in_ >= 0) {
            close(in_);
        }
        if (out_ >= 0) {
            close(out_);
        }
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    void send(const std::string& text) {
        ASSERT_EQ(write(in_, text.data(), text.size()), ssize_t(text.size()));
    }
    void endInput() {
        close(in_);
        in_ = -1;
    }
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = 20s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (output_.find(text, mark_) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) {
                return false;
            }
            char buf[4096];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) {
                return false;
            }
            output_.append(buf, size_t(n));
        }
        mark_ = output_.find(text, mark_) + text.size();
        return true;
    }
    // The board's exit status; -1 when it has not ended within 20 s (it is then killed).
    int finish() {
        for (int i = 0; i < 2000; i++) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    const std::string& output() const { return output_; }

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool ended_ = false;
    std::string output_;
    size_t mark_ = 0;
};

TEST_P(BoardFromPipe, EachPromptIsOutBeforeTheLineItAsksForIsRead) {
    PipeSession s(GetParam(), dir_.path(), options());
    ASSERT_GT(s.pid(), 0);
    for (const char* line : {"mkdir /a\n", "cd /a\n", "ls\n"}) {
        ASSERT_TRUE(s.waitFor("[Vardo] Enter command: ")) << "no prompt:\n" << s.output();
        s.send(line);
    }
    ASSERT_TRUE(s.waitFor("List of files/directories under /a:\n")) << s.output();
    ASSERT_TRUE(s.waitFor("[Vardo] Enter command: ")) << s.output();
    s.endInput();
    EXPECT_EQ(s.finish(), 0);
}

// Ctrl-C while the board waits for the next line on a pipe that stays open (a program
// driving it that has nothing more to say yet) ends the run with 130, the command before
// it done.
TEST_P(BoardFromPipe, CtrlCWhileWaitingOnAnOpenPipeEndsTheRunWith130) {
    PipeSession s(GetParam(), dir_.path(), options());
    ASSERT_GT(s.pid(), 0);
    ASSERT_TRUE(s.waitFor("[Vardo] Enter command: ")) << s.output();
    s.send("mkdir /a\n");
    ASSERT_TRUE(s.waitFor("[Vardo] Enter command: ")) << s.output();
    std::this_thread::sleep_for(200ms);  // the board is in its read of the next line
    int status = 0;
    ASSERT_EQ(waitpid(s.pid(), &status, WNOHANG), 0) << "the board did not wait for input";
    kill(s.pid(), SIGINT);
    EXPECT_EQ(s.finish(), 130) << s.output();
    EXPECT_NE(s.output().find("Created directory /a"), std::string::npos) << s.output();
}

// A long line that arrives in several reads (a writer that sends it in pieces): its first
// 128 characters run, and the note counts every character dropped, whichever read
// brought it. Splits at, before and after the 128th character, and a tail longer than
// one read of the rest.
TEST_P(BoardFromPipe, TheLongLineNoteCountsEveryCharacterOfALineReadInPieces) {
    struct Case {
        std::vector<size_t> splits;  // where the line is cut into writes
        size_t dropped;
    };
    const Case cases[] = {
        {{3}, 9},        {{60, 127}, 9},  {{128}, 9},
        {{129}, 9},      {{130, 133}, 9}, {{128, 400, 700}, 700},
        {{5, 300}, 700}, {{128}, 1},      {{127}, 1},
    };
    for (const Case& c : cases) {
        // "cd aaa...a" fills the 128 characters; what follows is dropped.
        std::string line = "cd " + std::string(125, 'a') + std::string(c.dropped, 'z');
        PipeSession s(GetParam(), dir_.path(), options());
        ASSERT_GT(s.pid(), 0);
        ASSERT_TRUE(s.waitFor("[Vardo] Enter command: ")) << s.output();
        size_t at = 0;
        for (size_t split : c.splits) {
            s.send(line.substr(at, split - at));
            at = split;
            std::this_thread::sleep_for(100ms);
        }
        s.send(line.substr(at) + "\nmkdir /b\n");
        ASSERT_TRUE(s.waitFor("Created directory /b")) << s.output();
        s.endInput();
        EXPECT_EQ(s.finish(), 0);
        EXPECT_NE(s.output().find("Failed to cd, rc=-2\n"), std::string::npos) << s.output();
        std::stringstream read;
        read << std::ifstream(dir_ / "pipe.err").rdbuf();
        const std::string err = read.str();
        std::string want =
            "longer than 128 characters: its last " + std::to_string(c.dropped) +
            (c.dropped == 1 ? " character was dropped\n" : " characters were dropped\n");
        EXPECT_NE(err.find(want), std::string::npos)
            << "split at " << c.splits[0] << ", " << c.dropped << " dropped: " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        fs::remove(dir_ / "nand.img");
    }
}

// Input that never ends its line and never waits (here /dev/zero; a NAND image given
// as input by a slip is much the same): the board reads it in pieces, and Ctrl-C,
// SIGTERM or SIGHUP still ends the run (128 + the signal), with the image written back
// and let go.
TEST_P(BoardFromPipe, AnEndlessLineThatNeverWaitsStillEndsOnCtrlCOrSigterm) {
    struct {
        int signal;
        int status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    ASSERT_EQ(runFromPipe(GetParam(), dir_.path(), options(), "mkdir /keep\n").status, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        std::string out = dir_ / "out";
        std::vector<std::string> words = GetParam().command;
        for (const std::string& o : options()) {
            words.push_back(o);
        }
        std::vector<char*> argv = argvOf(words);
        pid_t pid = fork();
        if (pid == 0) {
            int in = open("/dev/zero", O_RDONLY);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open("/dev/null", O_WRONLY);
            if (in < 0 || o < 0 || e < 0) {
                _exit(127);
            }
            dup2(in, STDIN_FILENO);
            dup2(o, STDOUT_FILENO);
            dup2(e, STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(fileHolds(out, "Enter command: "));
        std::this_thread::sleep_for(200ms);  // well into the line
        kill(pid, c.signal);
        int status = -1;
        for (int i = 0; i < 2000 && waitpid(pid, &status, WNOHANG) != pid; i++) {
            std::this_thread::sleep_for(10ms);
        }
        if (!WIFEXITED(status)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            FAIL() << "the board did not end on the signal";
        }
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        PipeRun again = runFromPipe(GetParam(), dir_.path(), options(), "ls\n");
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_NE(again.out.find("keep"), std::string::npos) << again.out;
    }
}

// Ctrl-C and SIGTERM end the run cleanly (128 + the signal); a fault ends it at once,
// through the handler that was there before (the default, or the sanitizer's).
TEST_P(BoardFromPipe, OutputHeldBackIsOutWhenASignalEndsTheRun) {
    struct {
        int signal;
        int status;  // -1: any status but 0
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGSEGV, -1}};
    for (const auto& c : cases) {
        if (c.signal == SIGSEGV && GetParam().name == "target") {
            continue;  // the recompiler takes SIGSEGV for its own memory accesses
        }
        SCOPED_TRACE(strsignal(c.signal));
        // The script on a named pipe keeps the board inside a command, with no console
        // read to come that would put its output out.
        std::string fifo = dir_ / "script", out = dir_ / "out";
        std::remove(fifo.c_str());
        std::remove(out.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        PipeSession s(GetParam(), dir_.path(), options(), out);
        ASSERT_GT(s.pid(), 0);
        s.send("mkdir /keep\nsource script\n");
        s.endInput();
        int writer = openWriter(fifo);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, "ls\n", 3), 3);
        std::this_thread::sleep_for(300ms);
        kill(s.pid(), c.signal);
        int status = s.finish();
        close(writer);
        if (c.status >= 0) {
            EXPECT_EQ(status, c.status);
        } else {
            EXPECT_NE(status, 0);
        }
        std::stringstream text;
        text << std::ifstream(out, std::ios::binary).rdbuf();
        EXPECT_NE(text.str().find("source: ls\nList of files/directories under /:\n"),
                  std::string::npos)
            << text.str();
        EXPECT_NE(text.str().find("keep\n"), std::string::npos) << text.str();
    }
}

// What the board's open of a package is: whether or not anybody writes the FIFO, and
// for a device, the import fails at once in the monitor's own words, and the board goes on.
TEST_P(BoardFromPipe, AnImportOfAFifoOrADeviceFailsAtOnce) {
    std::string fifo = dir_ / "pkg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    PipeSession s(GetParam(), dir_.path(), options());
    ASSERT_GT(s.pid(), 0);
    const std::string failed = " of -1 bytes\nreadFile: bad read on file ";
    ASSERT_TRUE(s.waitFor("[Vardo] Enter command: ")) << s.output();
    s.send("import pkg\n");
    ASSERT_TRUE(s.waitFor("  Importing (pkg)" + failed + "pkg\n")) << "no writer:\n" << s.output();
    ASSERT_TRUE(s.waitFor("[Vardo] Enter command: ")) << s.output();
    s.send("import /dev/zero\n");
    ASSERT_TRUE(s.waitFor("  Importing (/dev/zero)" + failed + "/dev/zero\n")) << s.output();
    ASSERT_TRUE(s.waitFor("[Vardo] Enter command: ")) << s.output();
    // a writer that holds the FIFO open with bytes in it (the test keeps both ends)
    int writer = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "QPF\n", 4), 4);
    s.send("import pkg\n");
    ASSERT_TRUE(s.waitFor("  Importing (pkg)" + failed + "pkg\n")) << "a writer:\n" << s.output();
    ASSERT_TRUE(s.waitFor("[Vardo] Enter command: ")) << s.output();
    close(writer);
    s.send("list\n");
    ASSERT_TRUE(s.waitFor("Number of titles: 0\n")) << s.output();
    s.endInput();
    EXPECT_EQ(s.finish(), 0);
}

// A script from a FIFO is read whenever its writer comes: already waiting when the board
// opens it (the shell's "vardo & echo cmds > FIFO"), or only after the open.
TEST_P(BoardFromPipe, ASourcedFifoRunsWhatAWriterWritesBeforeOrAfterTheOpen) {
    std::string fifo = dir_ / "script";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    PipeSession s(GetParam(), dir_.path(), options());
    ASSERT_GT(s.pid(), 0);
    ASSERT_TRUE(s.waitFor("[Vardo] Enter command: ")) << s.output();
    // early: the writer waits in its own open for the board's
    std::atomic<bool> written{false};
    std::thread early([&] {
        int w = open(fifo.c_str(), O_WRONLY);
        if (w >= 0) {
            written = write(w, "mkdir /early\n", 13) == 13;
            close(w);
        }
    });
    std::this_thread::sleep_for(100ms);
    s.send("source script\n");
    bool ran = s.waitFor("source: mkdir /early\nCreated directory /early\n");
    if (!ran) {
        int release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the writer go
        early.join();
        close(release);
    } else {
        early.join();
    }
    ASSERT_TRUE(ran) << s.output();
    EXPECT_TRUE(written);
    ASSERT_TRUE(s.waitFor("[Vardo] Enter command: ")) << s.output();
    // late: the board has opened the FIFO and waits; the writer comes after a while
    s.send("source script\n");
    int writer = openWriter(fifo);
    ASSERT_GE(writer, 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(write(writer, "mkdir /late\n", 12), 12);
    close(writer);
    ASSERT_TRUE(s.waitFor("source: mkdir /late\nCreated directory /late\n")) << s.output();
    ASSERT_TRUE(s.waitFor("[Vardo] Enter command: ")) << s.output();
    s.endInput();
    EXPECT_EQ(s.finish(), 0);
}

// A script FIFO that nobody writes keeps the source waiting for its writer, as a blocking
// open of it would; Ctrl-C ends that wait and the run.
TEST_P(BoardFromPipe, ASourcedFifoNobodyWritesWaitsUntilCtrlC) {
    std::string fifo = dir_ / "script", out = dir_ / "out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    PipeSession s(GetParam(), dir_.path(), options(), out);
    ASSERT_GT(s.pid(), 0);
    s.send("mkdir /keep\nsource script\nmkdir /never\n");
    ASSERT_TRUE(fileHolds(out, "Created directory /keep\n"));
    std::this_thread::sleep_for(300ms);
    int status = 0;
    ASSERT_EQ(waitpid(s.pid(), &status, WNOHANG), 0) << "the board did not wait for the writer";
    kill(s.pid(), SIGINT);
    EXPECT_EQ(s.finish(), 130);
    EXPECT_EQ(countIn(out, "/never"), 0u);
}

// --version names the project's version and the commit (tests/tools checks the values);
// the banner keeps the build stamp.
TEST_P(BoardFromPipe, VersionNamesTheVersionAndTheBannerTheBuildStamp) {
    PipeRun version = runFromPipe(GetParam(), dir_.path(), {"--version"}, "");
    ASSERT_EQ(version.status, 0) << version.err;
    EXPECT_TRUE(std::regex_match(
        version.out, std::regex("vardo(-emu)? [0-9]+\\.[0-9]+\\.[0-9]+ \\(commit ([0-9a-f]{7,}|"
                                "unknown)\\)\n")))
        << version.out;
    PipeRun run = runFromPipe(GetParam(), dir_.path(), options(), "");
    EXPECT_TRUE(std::regex_search(run.out, std::regex("vardo \\[built: [0-9/]+ [0-9:]+ [AP]M\\]")))
        << run.out;
    PipeRun help = runFromPipe(GetParam(), dir_.path(), {"-h"}, "");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
}

INSTANTIATE_TEST_SUITE_P(Boards, BoardFromPipe, ::testing::ValuesIn(boards()),
                         [](const ::testing::TestParamInfo<Board>& info) {
                             return info.param.name;
                         });

}  // namespace
