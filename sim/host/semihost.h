// The debug host: its console and its files, served with the semantics of the ARM
// semihosting operations. The native board calls it directly; the emulator serves
// the guest's SVC 0xAB requests with it. Both boards therefore behave alike.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// The developer's console.
class Console {
  public:
    virtual ~Console() = default;
    // Takes console output as it comes (one SYS_WRITE0 piece, one SYS_WRITEC char...).
    virtual void write(std::string_view text) = 0;
    // Delivers at most max bytes of one input line, its newline included when it fits.
    // The rest of a longer line stays for the next call. Returns false at end of input.
    virtual bool readLine(char* buf, uint32_t max, uint32_t& got) = 0;
    // Puts out whatever output is held back. The debug host calls it before every
    // console read, so a prompt is always out before the line it asks for is read.
    virtual void flush() {}
    virtual bool isTerminal() const { return false; }
};

// Standard input and output of the PC. On a terminal: line editing, completion of the
// words given (the command names), and history kept in ~/.vardo_history. Otherwise
// plain lines, and the output held back in a buffer until the next console read, the
// end of the run, a fault or a signal.
std::unique_ptr<Console> makeStdConsole(const char* promptHint = nullptr,
                                        const std::vector<std::string>& words = {});

// Puts out the standard console's held-back output (safe inside a signal handler).
void flushConsoleOutput();

// Ctrl-C (SIGINT), SIGTERM and SIGHUP become a request to end the run, which the board
// serves once the request in flight is finished; a fault flushes the console first.
void catchSignals();
// The signal that asked the run to end, or 0.
int stopSignal();
// Forgets a pending request to end the run (Ctrl-C at the prompt only abandons a line).
void clearStopSignal();
// The board's exit status for a run ended by stopSignal(): 128 + the signal's number.
inline int stopStatus(int signal) {
    return 128 + signal;
}

// A console for tests: input from a string, output kept, every write kept as a piece.
class ScriptedConsole : public Console {
  public:
    explicit ScriptedConsole(std::string input) : input_(std::move(input)) {}
    void write(std::string_view text) override {
        output_.append(text);
        pieces_.emplace_back(text);
    }
    bool readLine(char* buf, uint32_t max, uint32_t& got) override;
    const std::string& output() const { return output_; }
    const std::vector<std::string>& pieces() const { return pieces_; }
    void clear() {
        output_.clear();
        pieces_.clear();
    }

  private:
    std::string input_;
    size_t pos_ = 0;
    std::string output_;
    std::vector<std::string> pieces_;
};

class Semihost {
  public:
    explicit Semihost(Console& console) : console_(console) {}
    ~Semihost();

    // Keeps the PC files inside folder dir from now on: relative names are taken from
    // there, and a name that leads outside it (by "..", a symbolic link or an absolute
    // path elsewhere) is refused with EACCES. False when dir is not a folder.
    bool confineTo(const std::string& dir);

    // SYS_OPEN: name ":tt" is the console; other names are PC files (mode 0-11 as the
    // standard gives them). Returns a non-zero handle, or -1.
    int32_t open(const std::string& name, uint32_t mode);
    int32_t close(int32_t handle);                                   // SYS_CLOSE: 0 or -1
    void writeC(char c);                                             // SYS_WRITEC
    void write0(std::string_view text);                              // SYS_WRITE0
    int32_t write(int32_t handle, const uint8_t* data, uint32_t n);  // SYS_WRITE: bytes not written
    int32_t read(int32_t handle, uint8_t* buf, uint32_t n);          // SYS_READ: bytes not read
    int32_t seek(int32_t handle, uint32_t pos);                      // SYS_SEEK: 0 or -1
    int32_t flen(int32_t handle);                                    // SYS_FLEN: length or -1
    int32_t isTty(int32_t handle);                                   // SYS_ISTTY: 1 or 0
    int32_t lastErrno() const { return errno_; }                     // SYS_ERRNO

    // True once a console read met the end of console input, or was interrupted by a
    // signal to end the run: the board then ends the run with endStatus().
    bool consoleEnded() const { return consoleEnded_; }
    int endStatus() const { return endStatus_; }
    // Number of handles open now (console handles included).
    size_t openHandles() const { return files_.size(); }
    Console& console() { return console_; }
    // Called before each read of a console line and of a PC file (a script's next line,
    // a package): the board writes the NAND image back. A script's commands are commands
    // as much as typed ones, and a read may wait long (a FIFO), so the image should not
    // wait for the console to come back.
    void setBeforeRead(std::function<void()> hook) { beforeRead_ = std::move(hook); }
    // A board's way to put a PC file's bytes into the device's memory without a copy:
    // given the file's descriptor, the read's position, destination and length, it
    // places a first part and returns its length (0: none); SYS_READ copies the rest.
    // Asked only for reads of at least least bytes: a script's short reads never are.
    using FilePlacer = std::function<size_t(int fd, uint64_t offset, uint8_t* buf, size_t n)>;
    void setFilePlacer(FilePlacer placer, size_t least) {
        placer_ = std::move(placer);
        placeLeast_ = least;
    }

  private:
    struct File;
    int32_t readConsole(File& file, uint8_t* buf, uint32_t n);
    void dropRestOfLine(uint32_t taken);
    void endConsole();
    struct File {
        FILE* fp = nullptr;  // null for the console
        bool console = false;
        bool awaitWriter = false;  // a FIFO's read end not read yet
        uint32_t lineTaken = 0;    // the console: bytes read of a line not read to its end
    };
    bool awaitWriter(int fd);
    Console& console_;
    std::map<int32_t, File> files_;
    int32_t next_ = 1;
    int32_t errno_ = 0;
    bool consoleEnded_ = false;
    int endStatus_ = 0;
    std::string root_;  // empty: unconfined
    std::function<void()> beforeRead_;
    FilePlacer placer_;
    size_t placeLeast_ = 0;
};

}  // namespace host
