// The consoles: scripted input for tests, and the PC's standard input and output.
// This file and semihost.cpp are the only ones of the host layer that touch the PC.
#include <fcntl.h>
#include <histedit.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/host/semihost.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace host {

namespace {

// ---- output ----

// Console output held back while standard output is a pipe or a file. A static array,
// so that a signal handler can put it out with write(2) alone.
struct HeldOutput {
    bool holding = false;
    size_t used = 0;
    char data[64 * 1024];
};
HeldOutput held;

void writeAll(const char* p, size_t n) {
    while (n != 0) {
        ssize_t w = ::write(STDOUT_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // the reader has gone: console output has no failure result
        }
        p += w;
        n -= size_t(w);
    }
}

void putOut(std::string_view text) {
    if (!held.holding) {
        writeAll(text.data(), text.size());
        return;
    }
    if (held.used + text.size() > sizeof held.data) {
        flushConsoleOutput();
        if (text.size() > sizeof held.data) {
            writeAll(text.data(), text.size());
            return;
        }
    }
    std::memcpy(held.data + held.used, text.data(), text.size());
    held.used += text.size();
}

// ---- signals ----

volatile sig_atomic_t pendingStop = 0;

void onStopSignal(int signal) {
    pendingStop = signal;
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction previousFatal[sizeof kFatalSignals / sizeof kFatalSignals[0]];

// A fault puts out the held-back console output, then the handler that was there
// before (the default, or the sanitizer's report) takes the signal.
void onFatalSignal(int signal, siginfo_t* info, void*) {
    flushConsoleOutput();
    for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; i++) {
        if (kFatalSignals[i] == signal) {
            sigaction(signal, &previousFatal[i], nullptr);
        }
    }
    // A faulting instruction faults again on return; a signal sent (abort, kill) is
    // sent again.
    if (info == nullptr || info->si_code <= 0 || signal == SIGABRT) {
        raise(signal);
    }
}

// ---- plain lines ----

// Hands out one line of pending, at most max bytes of it; the newline is included when
// it fits. Returns the number of bytes taken from the front of pending.
size_t takeLine(const std::string& pending, size_t from, char* buf, uint32_t max) {
    size_t end = pending.find('\n', from);
    size_t lineLen = (end == std::string::npos ? pending.size() : end + 1) - from;
    size_t n = lineLen < max ? lineLen : max;
    std::memcpy(buf, pending.data() + from, n);
    return n;
}

// Standard input or output that is no terminal: plain lines, read ahead into our own
// buffer so that a pipe delivering many lines at once still yields one line per request.
class PipeConsole : public Console {
  public:
    PipeConsole() : typed_(::isatty(STDIN_FILENO) != 0) {}

    void write(std::string_view text) override {
        putOut(text);
        if (typed_) {
            size_t nl = text.rfind('\n');
            lastLine_ = nl == std::string_view::npos ? lastLine_ + std::string(text)
                                                     : std::string(text.substr(nl + 1));
        }
    }
    void flush() override { flushConsoleOutput(); }

    bool readLine(char* buf, uint32_t max, uint32_t& got) override {
        // Read on until a whole line is in, or max bytes of a longer one: a line without
        // end (a file of no newlines, /dev/zero) is handed out in pieces, in bounded
        // memory, and only the bytes not searched yet are searched for its end.
        while (!eof_ && !lineIn(max)) {
            pending_.erase(0, pos_);
            searched_ -= pos_;
            pos_ = 0;
            fill();
        }
        if (pos_ == pending_.size()) {
            got = 0;
            return false;
        }
        got = static_cast<uint32_t>(takeLine(pending_, pos_, buf, max));
        pos_ += got;
        searched_ = pos_;
        if (pos_ == pending_.size()) {
            pending_.clear();
            pos_ = 0;
            searched_ = 0;
        }
        return true;
    }

  private:
    bool lineIn(uint32_t max) {
        if (pending_.size() - pos_ >= max ||
            pending_.find('\n', std::max(searched_, pos_)) != std::string::npos) {
            return true;
        }
        searched_ = pending_.size();
        return false;
    }

    void fill() {
        char chunk[4096];
        ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            if (typed_ && stopSignal() == SIGINT) {
                // Typed at a terminal (the output going elsewhere): the terminal has
                // dropped the line being typed, and so goes what Ctrl-D handed over of
                // its start; the prompt comes again on a new line.
                clearStopSignal();
                pending_.erase(pos_);
                searched_ = pos_;
                putOut("\n" + lastLine_);
                flushConsoleOutput();
                return;
            }
            // a signal to end the run ends the input; any other read goes on
            eof_ = stopSignal() != 0;
            return;
        }
        if (n <= 0) {
            eof_ = true;
            return;
        }
        pending_.append(chunk, static_cast<size_t>(n));
        // Input that never waits (a file, a device) is no reason to miss a signal.
        if (!typed_ && stopSignal() != 0) {
            eof_ = true;
        }
    }

    bool typed_;            // standard input is a terminal, in its own line mode
    std::string lastLine_;  // the output since its last newline: the prompt, at a read
    std::string pending_;
    size_t pos_ = 0;
    size_t searched_ = 0;  // pending_ holds no newline from pos_ up to here
    bool eof_ = false;
};

// ---- the terminal ----

constexpr wchar_t kCtrlC = 0x03;
constexpr wchar_t kCtrlG = 0x07;
constexpr wchar_t kBackspace = 0x08;
constexpr wchar_t kCtrlR = 0x12;
constexpr wchar_t kDelete = 0x7f;
constexpr int kHistorySize = 1000;

std::string historyPath() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        const passwd* pw = getpwuid(getuid());
        home = pw != nullptr ? pw->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] == '\0') {
        return {};
    }
    return std::string(home) + "/.vardo_history";
}

// A terminal: line editing, history kept across runs, completion of command names and a
// reverse search of the history. The text written since the last newline (the prompt)
// becomes the editor's prompt, so that editing redraws it correctly.
class TerminalConsole : public Console {
  public:
    TerminalConsole(const char* promptHint, std::vector<std::string> words)
        : hint_(promptHint ? promptHint : ""), words_(std::move(words)) {
        history_ = ::history_init();
        HistEvent ev;
        ::history(history_, &ev, H_SETSIZE, kHistorySize);
        ::history(history_, &ev, H_SETUNIQUE, 1);
        historyFile_ = historyPath();
        if (!historyFile_.empty()) {
            ::history(history_, &ev, H_LOAD, historyFile_.c_str());
        }
        // the search walks its own copy, oldest first
        for (int rc = ::history(history_, &ev, H_LAST); rc != -1;
             rc = ::history(history_, &ev, H_PREV)) {
            lines_.emplace_back(ev.str);
            stripNewline(lines_.back());
        }

        static EditLine* const editor =
            ::el_init(program_invocation_short_name, stdin, stdout, stderr);
        el_ = editor;
        ::el_set(el_, EL_CLIENTDATA, this);
        ::el_set(el_, EL_EDITOR, "emacs");
        ::el_set(el_, EL_HIST, ::history, history_);
        ::el_set(el_, EL_PROMPT, &TerminalConsole::promptOf);
        ::el_set(el_, EL_GETCFN, &TerminalConsole::getChar);
        ::el_set(el_, EL_ADDFN, "vardo-complete", "complete a command name",
                 &TerminalConsole::complete);
        ::el_set(el_, EL_BIND, "^I", "vardo-complete", nullptr);
        ::el_set(el_, EL_ADDFN, "vardo-abandon", "abandon the line", &TerminalConsole::abandon);
        ::el_set(el_, EL_BIND, "^C", "vardo-abandon", nullptr);
        ::el_set(el_, EL_ADDFN, "vardo-search", "search the history backwards",
                 &TerminalConsole::search);
        ::el_set(el_, EL_BIND, "^R", "vardo-search", nullptr);
    }

    // The editor lives as long as the process (el_end would not free the names of the
    // functions added to it); between lines the terminal is in its own mode already.
    ~TerminalConsole() override { ::history_end(history_); }

    void write(std::string_view text) override {
        putOut(text);
        size_t nl = text.rfind('\n');
        if (nl == std::string_view::npos) {
            partial_.append(text);
        } else {
            partial_.assign(text.substr(nl + 1));
        }
    }

    bool readLine(char* buf, uint32_t max, uint32_t& got) override {
        if (pos_ == pending_.size() && !editLine()) {
            got = 0;
            return false;
        }
        got = static_cast<uint32_t>(takeLine(pending_, pos_, buf, max));
        pos_ += got;
        return true;
    }

    bool isTerminal() const override { return true; }

  private:
    static TerminalConsole& of(EditLine* el) {
        void* self = nullptr;
        ::el_get(el, EL_CLIENTDATA, &self);
        return *static_cast<TerminalConsole*>(self);
    }

    static void stripNewline(std::string& line) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
    }

    // One edited line into pending_; false at the end of input (Ctrl-D on an empty line)
    // or when a signal asks the run to end.
    bool editLine() {
        prompt_ = partial_.empty() ? hint_ : partial_;
        if (!partial_.empty()) {
            putOut("\r");  // the editor draws the prompt again from column 0
        }
        partial_.clear();
        for (;;) {
            abandoned_ = false;
            int count = 0;
            const char* line = ::el_gets(el_, &count);
            if (abandoned_) {
                continue;  // Ctrl-C: a fresh prompt, as a shell gives
            }
            if (line == nullptr || count <= 0) {
                putOut("\n");
                return false;
            }
            pending_ = line;
            pos_ = 0;
            if (pending_.empty() || pending_.back() != '\n') {
                pending_ += '\n';
            }
            remember(pending_);
            return true;
        }
    }

    void remember(std::string line) {
        stripNewline(line);
        if (line.find_first_not_of(' ') == std::string::npos) {
            return;
        }
        HistEvent ev;
        ::history(history_, &ev, H_ENTER, line.c_str());
        lines_.erase(std::remove(lines_.begin(), lines_.end(), line), lines_.end());
        lines_.push_back(line);
        if (!historyFile_.empty()) {
            // written at once: a run may end from inside a command
            mode_t old = ::umask(077);
            ::history(history_, &ev, H_SAVE, historyFile_.c_str());
            ::umask(old);
        }
    }

    static char* promptOf(EditLine* el) {
        TerminalConsole& self = of(el);
        return const_cast<char*>(self.searching_ ? self.searchPrompt_.c_str()
                                                 : self.prompt_.c_str());
    }

    // One character of input. Ctrl-C arrives as SIGINT on a terminal: the read is
    // interrupted and the character handed on is ^C, bound to abandoning the line. Any
    // other signal to end the run ends the input.
    static int getChar(EditLine*, wchar_t* c) {
        for (;;) {
            int signal = stopSignal();
            if (signal == SIGINT) {
                clearStopSignal();
                *c = kCtrlC;
                return 1;
            }
            if (signal != 0) {
                return -1;
            }
            unsigned char byte = 0;
            ssize_t n = ::read(STDIN_FILENO, &byte, 1);
            if (n == 1) {
                *c = wchar_t(byte);
                return 1;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n == 0 ? 0 : -1;
        }
    }

    static unsigned char abandon(EditLine* el, int) {
        TerminalConsole& self = of(el);
        self.abandoned_ = true;
        self.searching_ = false;
        // shown as a shell shows it, then the line ends at its end
        const LineInfo* li = ::el_line(el);
        ::el_cursor(el, int(li->lastchar - li->cursor));
        ::el_insertstr(el, "^C");
        ::el_push(el, "\n");
        return CC_REFRESH;
    }

    void setLine(EditLine* el, const std::string& text) {
        const LineInfo* li = ::el_line(el);
        ::el_cursor(el, int(li->lastchar - li->cursor));
        ::el_deletestr(el, int(li->lastchar - li->buffer));
        ::el_insertstr(el, text.c_str());
    }

    // Completes the command name the cursor is in; lists the names when several fit.
    static unsigned char complete(EditLine* el, int) {
        TerminalConsole& self = of(el);
        const LineInfo* li = ::el_line(el);
        std::string before(li->buffer, li->cursor);
        size_t start = before.find_first_not_of(' ');
        if (start == std::string::npos) {
            start = before.size();
        }
        std::string word = before.substr(start);
        if (word.find(' ') != std::string::npos) {
            return CC_REFRESH_BEEP;  // only the command word completes
        }
        std::vector<std::string> fits;
        for (const std::string& w : self.words_) {
            if (w.compare(0, word.size(), word) == 0) {
                fits.push_back(w);
            }
        }
        if (fits.empty()) {
            return CC_REFRESH_BEEP;
        }
        if (fits.size() == 1) {
            ::el_insertstr(el, (fits[0].substr(word.size()) + " ").c_str());
            return CC_REFRESH;
        }
        size_t common = word.size();
        while (std::all_of(fits.begin(), fits.end(), [&](const std::string& w) {
            return common < w.size() && w[common] == fits[0][common];
        })) {
            common++;
        }
        if (common > word.size()) {
            ::el_insertstr(el, fits[0].substr(word.size(), common - word.size()).c_str());
            return CC_REFRESH;
        }
        std::string list = "\n";
        for (const std::string& w : fits) {
            list += w + "  ";
        }
        list += "\n";
        writeAll(list.data(), list.size());
        return CC_REDISPLAY;
    }

    // The newest line at or before from (an index into lines_) that holds text; -1 if none.
    int findBack(const std::string& text, int from) const {
        for (int i = std::min(from, int(lines_.size()) - 1); i >= 0; i--) {
            if (lines_[size_t(i)].find(text) != std::string::npos) {
                return i;
            }
        }
        return -1;
    }

    // Reverse search: each typed character narrows the search, Ctrl-R goes further back,
    // Enter runs the line found, Ctrl-G gives the line back as it was, any other key
    // keeps the line found for editing.
    static unsigned char search(EditLine* el, int) {
        TerminalConsole& self = of(el);
        const LineInfo* li = ::el_line(el);
        std::string original(li->buffer, li->lastchar);
        std::string text;
        const int newest = int(self.lines_.size()) - 1;
        int match = -1;  // the line shown, an index into lines_; -1: the line as it was
        bool failing = false;
        self.searching_ = true;
        for (;;) {
            self.searchPrompt_ =
                std::string(failing ? "no earlier line holds '" : "search history for '") + text +
                "': ";
            self.setLine(el, match >= 0 ? self.lines_[size_t(match)] : original);
            // the prompt changes length: draw the line again from its first column
            putOut("\r\x1b[K");
            ::el_set(el, EL_REFRESH);
            wchar_t c = 0;
            if (::el_wgetc(el, &c) != 1) {
                self.searching_ = false;
                return CC_EOF;
            }
            int next = match;
            if (c == kCtrlR) {
                next =
                    text.empty() ? -1 : self.findBack(text, (match >= 0 ? match : newest + 1) - 1);
            } else if (c == kBackspace || c == kDelete) {
                if (!text.empty()) {
                    text.pop_back();
                }
                next = text.empty() ? -1 : self.findBack(text, newest);
                match = text.empty() ? -1 : match;
            } else if (c >= 0x20 && c < 0x7f) {
                text += char(c);
                next = self.findBack(text, match >= 0 ? match : newest);
            } else if (c == kCtrlC) {
                return abandon(el, 0);
            } else if (c == kCtrlG) {
                self.searching_ = false;
                self.setLine(el, original);
                return CC_REDISPLAY;
            } else if (c == '\r' || c == '\n') {
                self.searching_ = false;
                ::el_push(el, "\n");
                return CC_REDISPLAY;
            } else {
                self.searching_ = false;  // the line found stays for editing
                return CC_REDISPLAY;
            }
            failing = !text.empty() && next < 0;
            if (next >= 0) {
                match = next;
            }
        }
    }

    EditLine* el_ = nullptr;
    History* history_ = nullptr;
    std::string historyFile_;
    std::vector<std::string> lines_;  // the history, oldest first
    std::string hint_;
    std::vector<std::string> words_;
    std::string prompt_;
    std::string searchPrompt_;
    bool searching_ = false;
    bool abandoned_ = false;
    std::string partial_;
    std::string pending_;
    size_t pos_ = 0;
};

}  // namespace

void flushConsoleOutput() {
    size_t n = held.used;
    held.used = 0;
    writeAll(held.data, n);
}

void catchSignals() {
    struct sigaction stop {};
    stop.sa_handler = onStopSignal;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = 0;  // no restart: a blocking read returns, so the board can end
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &stop, nullptr);
    }
    struct sigaction fatal {};
    fatal.sa_sigaction = onFatalSignal;
    sigemptyset(&fatal.sa_mask);
    fatal.sa_flags = SA_SIGINFO | SA_NODEFER;
    for (size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; i++) {
        sigaction(kFatalSignals[i], &fatal, &previousFatal[i]);
    }
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(flushConsoleOutput);
#endif
}

int stopSignal() {
    return pendingStop;
}

void clearStopSignal() {
    pendingStop = 0;
}

bool ScriptedConsole::readLine(char* buf, uint32_t max, uint32_t& got) {
    if (pos_ >= input_.size()) {
        got = 0;
        return false;
    }
    got = static_cast<uint32_t>(takeLine(input_, pos_, buf, max));
    pos_ += got;
    return true;
}

std::unique_ptr<Console> makeStdConsole(const char* promptHint,
                                        const std::vector<std::string>& words) {
    // line editing only when both ends are the terminal: with output redirected the
    // editor's redraws would land in the file
    if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) {
        return std::make_unique<TerminalConsole>(promptHint, words);
    }
    if (!::isatty(STDOUT_FILENO) && !held.holding) {
        held.holding = true;
        std::atexit(flushConsoleOutput);
    }
    return std::make_unique<PipeConsole>();
}

}  // namespace host
