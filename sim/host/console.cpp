// The consoles: scripted input for tests, and the PC's standard input and output.
// This file and semihost.cpp are the only ones of the host layer that touch the PC.
#include <editline/readline.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/host/semihost.h"

namespace host {

namespace {

// Hands out one line of pending, at most max bytes of it; the newline is included when
// it fits. Returns the number of bytes taken from the front of pending.
size_t takeLine(const std::string& pending, size_t from, char* buf, uint32_t max) {
    size_t end = pending.find('\n', from);
    size_t lineLen = (end == std::string::npos ? pending.size() : end + 1) - from;
    size_t n = lineLen < max ? lineLen : max;
    std::memcpy(buf, pending.data() + from, n);
    return n;
}

// Output goes out at once: a prompt without a newline must show before the next read.
void writeOut(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Standard input that is no terminal: plain lines, read ahead into our own buffer so
// that a pipe delivering many lines at once still yields one line per request.
class PipeConsole : public Console {
  public:
    void write(std::string_view text) override { writeOut(text); }

    bool readLine(char* buf, uint32_t max, uint32_t& got) override {
        while (pending_.find('\n', pos_) == std::string::npos && !eof_) {
            fill();
        }
        if (pos_ == pending_.size()) {
            got = 0;
            return false;
        }
        got = static_cast<uint32_t>(takeLine(pending_, pos_, buf, max));
        pos_ += got;
        if (pos_ == pending_.size()) {
            pending_.clear();
            pos_ = 0;
        }
        return true;
    }

  private:
    void fill() {
        char chunk[4096];
        ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            return;
        }
        if (n <= 0) {
            eof_ = true;
            return;
        }
        pending_.append(chunk, static_cast<size_t>(n));
    }

    std::string pending_;
    size_t pos_ = 0;
    bool eof_ = false;
};

// A terminal: line editing and history. The text written since the last newline (the
// prompt) becomes the editor's prompt, so that editing redraws it correctly.
class TerminalConsole : public Console {
  public:
    explicit TerminalConsole(const char* promptHint) : hint_(promptHint ? promptHint : "") {}

    void write(std::string_view text) override {
        writeOut(text);
        size_t nl = text.rfind('\n');
        if (nl == std::string_view::npos) {
            partial_.append(text);
        } else {
            partial_.assign(text.substr(nl + 1));
        }
    }

    bool readLine(char* buf, uint32_t max, uint32_t& got) override {
        if (pos_ == pending_.size()) {
            std::string prompt = partial_.empty() ? hint_ : partial_;
            if (!partial_.empty()) {
                writeOut("\r");  // the editor draws the prompt again from column 0
            }
            char* line = ::readline(prompt.c_str());
            partial_.clear();
            if (line == nullptr) {
                writeOut("\n");
                got = 0;
                return false;
            }
            if (line[0] != '\0') {
                ::add_history(line);
            }
            pending_ = line;
            pending_ += '\n';
            pos_ = 0;
            std::free(line);
        }
        got = static_cast<uint32_t>(takeLine(pending_, pos_, buf, max));
        pos_ += got;
        return true;
    }

    bool isTerminal() const override { return true; }

  private:
    std::string hint_;
    std::string partial_;
    std::string pending_;
    size_t pos_ = 0;
};

}  // namespace

bool ScriptedConsole::readLine(char* buf, uint32_t max, uint32_t& got) {
    if (pos_ >= input_.size()) {
        got = 0;
        return false;
    }
    got = static_cast<uint32_t>(takeLine(input_, pos_, buf, max));
    pos_ += got;
    return true;
}

std::unique_ptr<Console> makeStdConsole(const char* prompt_hint) {
    // line editing only when both ends are the terminal: with output redirected the
    // editor's redraws would land in the file
    if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) {
        return std::make_unique<TerminalConsole>(prompt_hint);
    }
    return std::make_unique<PipeConsole>();
}

}  // namespace host
