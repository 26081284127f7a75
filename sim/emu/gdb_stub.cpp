// The remote debugger stub. One thread (the machine's) talks to the debugger while the
// guest is stopped; a watcher thread accepts the connection and, while the guest runs,
// reads the debugger's interrupt byte and asks the machine to stop.
#include "sim/emu/gdb_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

namespace emu {
namespace {

constexpr uint32_t kMaxTransfer = 4096;
constexpr int kRegisterCount = 17;  // r0-r15, cpsr
// Watched ranges at once, and the longest one: a debugger splits a larger object.
constexpr size_t kMaxWatches = 16;
constexpr uint32_t kMaxWatchLength = 4096;

// gdb numbers the registers in the order they appear here, so the order has to match the numbers
// Cpu::reg takes: r0 to r12, then sp 13, lr 14, pc 15 and cpsr 16. sendPacket does no escaping, so
// the text must stay without '$', '#', '}' and '*'.
const char kTargetXml[] =
    "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\"><target>"
    "<architecture>arm</architecture><feature name=\"org.gnu.gdb.arm.core\">"
    "<reg name=\"r0\" bitsize=\"32\"/><reg name=\"r1\" bitsize=\"32\"/>"
    "<reg name=\"r2\" bitsize=\"32\"/><reg name=\"r3\" bitsize=\"32\"/>"
    "<reg name=\"r4\" bitsize=\"32\"/><reg name=\"r5\" bitsize=\"32\"/>"
    "<reg name=\"r6\" bitsize=\"32\"/><reg name=\"r7\" bitsize=\"32\"/>"
    "<reg name=\"r8\" bitsize=\"32\"/><reg name=\"r9\" bitsize=\"32\"/>"
    "<reg name=\"r10\" bitsize=\"32\"/><reg name=\"r11\" bitsize=\"32\"/>"
    "<reg name=\"r12\" bitsize=\"32\"/><reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>"
    "<reg name=\"lr\" bitsize=\"32\"/><reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>"
    "<reg name=\"cpsr\" bitsize=\"32\"/></feature></target>";

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Parses hexadecimal digits from text at pos up to a character that is not one.
bool parseHex(const std::string& text, size_t& pos, uint32_t& out) {
    size_t start = pos;
    uint64_t v = 0;
    while (pos < text.size() && hexDigit(text[pos]) >= 0) {
        // Sixty-four bits let a ninth significant digit show before it is lost: "100000000"
        // reaches 0x100000000 and is refused, while extra leading zeros pass.
        v = v << 4 | uint64_t(hexDigit(text[pos]));
        if (v > 0xFFFFFFFFu) {
            return false;
        }
        pos++;
    }
    out = uint32_t(v);
    return pos > start;
}

void appendHex8(std::string& out, uint8_t b) {
    static const char digits[] = "0123456789abcdef";
    out += digits[b >> 4];
    out += digits[b & 15];
}

// A register value as the guest holds it in memory: big-endian.
void appendWord(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        appendHex8(out, uint8_t(v >> shift));
    }
}

// The reverse of appendWord: exactly eight digits from pos, most significant first. On a bad digit
// out holds a partial value, so callers must not use it after false.
bool parseWord(const std::string& text, size_t pos, uint32_t& out) {
    if (pos + 8 > text.size()) {
        return false;
    }
    out = 0;
    for (size_t i = 0; i < 8; i++) {
        int d = hexDigit(text[pos + i]);
        if (d < 0) {
            return false;
        }
        out = out << 4 | uint32_t(d);
    }
    return true;
}

std::string hexSignal(int signal) {
    std::string s = "S";
    appendHex8(s, uint8_t(signal));
    return s;
}

}  // namespace

GdbStub::~GdbStub() {
    // Raised before the join: the watcher tests it on each pass, and its sleep of 20 ms and poll
    // of 50 ms keep the passes short.
    quit_ = true;
    if (watcher_.joinable()) {
        watcher_.join();
    }
    closeClient();
    if (listenFd_ >= 0) {
        close(listenFd_);
    }
}

bool GdbStub::listen(uint16_t port, std::string& error) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        error = std::string("cannot open the debugger socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from elsewhere
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 1) != 0) {
        // The message is built before close(), which may change errno.
        error = "cannot listen for the debugger on 127.0.0.1:" + std::to_string(port) + ": " +
                std::strerror(errno);
        close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    std::fprintf(stderr, "vardo-emu: debugger port 127.0.0.1:%u\n", unsigned(port));
    // Set before the watcher starts, so that a debugger accepted at once counts as attaching to a
    // running guest and gets a stop. stopped() lowers it again for a waiting start.
    running_ = true;
    watcher_ = std::thread([this] { watch(); });
    return true;
}

// One pass picks a single descriptor to poll: the listener without a client, or the client while
// the guest runs. A second debugger therefore waits in the listen backlog until the first is gone.
void GdbStub::watch() {
    while (!quit_) {
        pollfd fds[2];
        int n = 0;
        int client = clientFd_.load();
        if (client < 0) {
            fds[n++] = pollfd{listenFd_, POLLIN, 0};
        } else if (running_) {
            fds[n++] = pollfd{client, POLLIN, 0};
        }
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (poll(fds, nfds_t(n), 50) <= 0) {
            continue;
        }
        // stopped() holds this mutex through a whole conversation, so the watcher can wait here
        // for as long as the guest stays stopped. What it saw before the lock has to be checked
        // again.
        std::lock_guard<std::mutex> lock(socketMutex_);
        if (quit_ || clientFd_.load() != client) {
            continue;  // detached, or the machine's thread closed the connection meanwhile
        }
        if (client < 0) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // A new session begins with acknowledgements on and without bytes left by the last
                // one. Both are reset before clientFd_ is published, which is what the waiting
                // loop in stopped() looks at.
                noAck_ = false;
                pending_.clear();
                clientFd_ = fd;
                // A debugger that attaches to a running guest finds it stopped.
                if (running_) {
                    machine_.requestStop();
                }
            }
            continue;
        }
        if (!running_) {
            continue;  // the machine's thread owns the socket now
        }
        // The machine's thread may have read what woke the poll: look again, without
        // waiting, now that the socket is this thread's.
        pollfd again{client, POLLIN, 0};
        if (poll(&again, 1, 0) <= 0) {
            continue;
        }
        char buf[256];
        ssize_t got = recv(client, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        }
        // Zero is an orderly close by the peer, a negative result a real socket error; both end
        // the session.
        if (got <= 0) {
            closeClient();
            // Set before the stop is requested, so that stopped() finds it when the stop arrives.
            // The breakpoints are left in place here, since the machine's thread removes them
            // there.
            lostClient_ = true;
            machine_.requestStop();  // the stop detaches the session
            continue;
        }
        // The interrupt byte stops the guest; anything else is the start of the
        // conversation at the stop, kept for it.
        for (ssize_t i = 0; i < got; i++) {
            if (buf[i] == 0x03) {
                machine_.requestStop();
            } else {
                pending_.push_back(buf[i]);
            }
        }
    }
}

void GdbStub::closeClient() {
    // The exchange hands the descriptor to one caller; a second call, from either thread, gets -1
    // and closes nothing.
    int fd = clientFd_.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
}

// Returns the text between '$' and '#' of the next packet, blocking until it is there in full;
// false means the connection is gone. Incomplete input stays in pending_ across reads, and what
// follows the packet stays for the next call.
bool GdbStub::readPacket(std::string& packet) {
    int fd = clientFd_.load();
    for (;;) {
        size_t start = pending_.find('$');
        if (start != std::string::npos) {
            size_t hash = pending_.find('#', start);
            // Both checksum digits must have arrived. "$g#67" has five characters with '#' at
            // index 2, and 2 + 2 < 5 holds; with one character less it reads on.
            if (hash != std::string::npos && hash + 2 < pending_.size()) {
                packet = pending_.substr(start + 1, hash - start - 1);
                int hi = hexDigit(pending_[hash + 1]), lo = hexDigit(pending_[hash + 2]);
                pending_.erase(0, hash + 3);
                uint8_t sum = 0;
                for (char c : packet) {
                    sum = uint8_t(sum + uint8_t(c));
                }
                bool intact = hi >= 0 && lo >= 0 && sum == uint8_t(hi << 4 | lo);
                if (!noAck_) {
                    // A damaged packet is asked for again.
                    (void)!write(fd, intact ? "+" : "-", 1);
                }
                // Without acknowledgements there is no way to ask for a repeat, so the packet is
                // taken whatever its checksum; otherwise a damaged one is dropped and the loop
                // looks for the copy sent again.
                if (intact || noAck_) {
                    return true;
                }
                continue;
            }
        } else {
            pending_.clear();  // acknowledgements between packets
        }
        char buf[4096];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0) {
            return false;
        }
        pending_.append(buf, size_t(got));
    }
}

// Frames a body with its sum modulo 256: "OK" adds 0x4f and 0x4b and goes out as "$OK#9a". The
// body is sent unescaped and the acknowledgement is not awaited; readPacket discards it later.
void GdbStub::sendPacket(const std::string& body) {
    uint8_t sum = 0;
    for (char c : body) {
        sum = uint8_t(sum + uint8_t(c));
    }
    std::string out = "$" + body + "#";
    appendHex8(out, sum);
    int fd = clientFd_.load();
    size_t done = 0;
    while (fd >= 0 && done < out.size()) {
        ssize_t n = write(fd, out.data() + done, out.size() - done);
        if (n <= 0) {
            return;
        }
        done += size_t(n);
    }
}

std::string GdbStub::registers() const {
    std::string out;
    for (int r = 0; r < kRegisterCount; r++) {
        appendWord(out, machine_.cpu().reg(r));
    }
    return out;
}

std::string GdbStub::readMemory(uint32_t addr, uint32_t len) const {
    std::string out;
    len = len > kMaxTransfer ? kMaxTransfer : len;
    for (uint32_t i = 0; i < len; i++) {
        // Looking up one byte at a time lets a read run on into an adjoining region and stop at
        // the first unmapped byte: eight bytes asked at 0x1ffc with nothing mapped from 0x2000
        // give four.
        const uint8_t* p = machine_.debugAccess(addr + i, 1);
        if (p == nullptr) {
            break;
        }
        appendHex8(out, *p);
    }
    return out.empty() && len != 0 ? "E14" : out;
}

std::string GdbStub::writeMemory(uint32_t addr, const std::string& hexData) {
    uint32_t len = uint32_t(hexData.size() / 2);
    // Unlike a read, the whole range must lie in one region. debugAccess ignores write protection,
    // so the debugger can patch code and constants.
    uint8_t* p = machine_.debugAccess(addr, len);
    if (p == nullptr || hexData.size() % 2 != 0) {
        return "E14";
    }
    for (uint32_t i = 0; i < len; i++) {
        int hi = hexDigit(hexData[2 * i]), lo = hexDigit(hexData[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return "E01";
        }
        p[i] = uint8_t(hi << 4 | lo);
    }
    // The bytes went straight to host memory, past the engine, so it is told which range changed
    // once they are in place.
    machine_.cpu().invalidate(addr, len);
    return "OK";
}

// The first character selects the request and the returned string is the reply. With resumes set,
// stopped() leaves its loop as resume says; otherwise even an empty string is sent, which tells
// the debugger that the request is not supported.
std::string GdbStub::answer(const std::string& p, Resume& resume, bool& resumes) {
    Cpu& cpu = machine_.cpu();
    resumes = false;
    if (p.empty()) {
        return "";
    }
    size_t pos = 1;
    uint32_t a = 0, b = 0;
    switch (p[0]) {
        case '?':
            return stopReply(lastStop_);
        case 'g':
            return registers();
        case 'G':
            for (int r = 0; r < kRegisterCount; r++) {
                uint32_t v = 0;
                if (!parseWord(p, 1 + 8 * size_t(r), v)) {
                    return "E01";
                }
                cpu.setReg(r, v);
            }
            return "OK";
        case 'p': {
            if (!parseHex(p, pos, a)) {
                return "E01";
            }
            if (a >= uint32_t(kRegisterCount)) {
                return "E45";
            }
            std::string out;
            appendWord(out, cpu.reg(int(a)));
            return out;
        }
        case 'P': {
            uint32_t v = 0;
            if (!parseHex(p, pos, a) || pos >= p.size() || p[pos] != '=' ||
                !parseWord(p, pos + 1, v) || a >= uint32_t(kRegisterCount)) {
                return "E01";
            }
            cpu.setReg(int(a), v);
            return "OK";
        }
        case 'm':
            if (!parseHex(p, pos, a) || pos >= p.size() || p[pos++] != ',' ||
                !parseHex(p, pos, b)) {
                return "E01";
            }
            return readMemory(a, b);
        case 'M': {
            if (!parseHex(p, pos, a) || pos >= p.size() || p[pos++] != ',' ||
                !parseHex(p, pos, b) || pos >= p.size() || p[pos++] != ':' || b > kMaxTransfer) {
                return "E01";
            }
            std::string data = p.substr(pos);
            // Two digits for each byte announced, "M8000,2:beef" for two; writeMemory takes its
            // length from the data and relies on this match.
            if (data.size() != size_t(b) * 2) {
                return "E01";
            }
            return writeMemory(a, data);
        }
        case 'Z':
        case 'z':
            return point(p);
        case 'c':
        case 's':
            // The address is optional: "c8000" moves pc before resuming, while a bare "c" goes on
            // from the present pc.
            if (parseHex(p, pos, a)) {
                cpu.setReg(kRegPc, a);
            }
            resume = p[0] == 'c' ? Resume::Continue : Resume::Step;
            resumes = true;
            return "";
        case 'v':
            return resumeAction(p, resume, resumes);
        case 'D':
            resume = Resume::Detach;
            resumes = true;
            return "OK";
        case 'k':
            resume = Resume::Kill;
            resumes = true;
            return "";
        case 'H':
        case 'T':
            return "OK";
        case 'q':
            if (p.rfind("qSupported", 0) == 0) {
                // PacketSize is hexadecimal, 4096 characters. The features named must agree with
                // the packets answered below and in resumeAction.
                return "PacketSize=1000;qXfer:features:read+;QStartNoAckMode+;vContSupported+";
            }
            if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) {
                pos = sizeof "qXfer:features:read:target.xml:" - 1;
                if (!parseHex(p, pos, a) || pos >= p.size() || p[pos++] != ',' ||
                    !parseHex(p, pos, b)) {
                    return "E01";
                }
                std::string xml = kTargetXml;
                if (a >= xml.size()) {
                    return "l";
                }
                std::string part = xml.substr(a, b);
                return (a + part.size() >= xml.size() ? "l" : "m") + part;
            }
            if (p == "qAttached") {
                // Says that the process existed before the debugger came, so gdb detaches by
                // default when it quits instead of killing it.
                return "1";
            }
            if (p == "qC") {
                return "QC1";
            }
            if (p == "qfThreadInfo") {
                return "m1";
            }
            if (p == "qsThreadInfo") {
                return "l";
            }
            if (p.rfind("qSymbol", 0) == 0) {
                return "OK";
            }
            return "";
        case 'Q':
            if (p == "QStartNoAckMode") {
                sendPacket("OK");
                noAck_ = true;
                // An empty string would go out as a packet meaning unsupported, so one nul
                // character is the sign to stopped() to send nothing more.
                return std::string(1, '\0');  // already answered
            }
            return "";
        default:
            return "";
    }
}

// Z0/Z1 breakpoints, Z2/Z3/Z4 watchpoints (write, read, either), and their removal.
std::string GdbStub::point(const std::string& p) {
    if (p.size() < 3 || p[1] < '0' || p[1] > '4' || p[2] != ',') {
        return "";
    }
    size_t pos = 3;
    uint32_t addr = 0, len = 0;
    if (!parseHex(p, pos, addr) || pos >= p.size() || p[pos++] != ',' || !parseHex(p, pos, len)) {
        return "E01";
    }
    bool on = p[0] == 'Z';
    Cpu& cpu = machine_.cpu();
    if (p[1] == '0' || p[1] == '1') {
        // Software and hardware breakpoints alike: the CPU stops before the address.
        if (machine_.debugAccess(addr, 2) == nullptr) {
            return "E14";
        }
        // The set mirrors what the CPU holds, so that clearPoints can undo it; inserting the same
        // address twice leaves one entry.
        cpu.setBreakpoint(addr, on);
        if (on) {
            breakpoints_.insert(addr);
        } else {
            breakpoints_.erase(addr);
        }
        return "OK";
    }
    // clearPoints maps the type to the same mask when it removes the watch, so the two must change
    // together.
    unsigned access = p[1] == '2'   ? kAccessWrite
                      : p[1] == '3' ? kAccessRead
                                    : kAccessRead | kAccessWrite;
    if (!on) {
        for (size_t i = 0; i < watches_.size(); i++) {
            const Watch& w = watches_[i];
            if (w.addr == addr && w.len == len && w.type == p[1]) {
                cpu.setWatchpoint(addr, len, access, false);
                watches_.erase(watches_.begin() + long(i));
                // w refers into the vector and is no longer valid after the erase, so the loop
                // must end here.
                break;
            }
        }
        return "OK";
    }
    if (len == 0 || len > kMaxWatchLength || machine_.debugAccess(addr, len) == nullptr) {
        return "E14";
    }
    if (watches_.size() >= kMaxWatches) {
        return "E28";  // no room: the debugger says it cannot insert the watchpoint
    }
    cpu.setWatchpoint(addr, len, access, true);
    watches_.push_back(Watch{addr, len, p[1]});
    return "OK";
}

// vCont? and vCont: one thread, so the first action for it (or for all) decides; a
// signal to deliver is not passed on (the guest has no handlers). vKill ends the run.
std::string GdbStub::resumeAction(const std::string& p, Resume& resume, bool& resumes) {
    if (p == "vCont?") {
        return "vCont;c;C;s;S";
    }
    if (p.rfind("vKill", 0) == 0) {
        resume = Resume::Kill;
        resumes = true;
        return "OK";
    }
    if (p.rfind("vCont;", 0) != 0) {
        return "";
    }
    size_t pos = 6;
    // In "vCont;s:1;c" the first action names thread 1 and decides, so the guest steps and "c" is
    // not looked at. An action for some other thread is skipped; if none applies the reply is E01.
    while (pos < p.size()) {
        size_t next = p.find(';', pos);
        std::string action =
            p.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        pos = next == std::string::npos ? p.size() : next + 1;
        size_t colon = action.find(':');
        std::string thread = colon == std::string::npos ? "" : action.substr(colon + 1);
        if (!thread.empty() && thread != "-1" && thread != "1" && thread != "p1.1" &&
            thread != "p1.-1" && thread != "p-1.-1") {
            continue;
        }
        char what = action.empty() ? '\0' : action[0];
        if (what == 'c' || what == 'C' || what == 's' || what == 'S') {
            resume = (what == 's' || what == 'S') ? Resume::Step : Resume::Continue;
            resumes = true;
            return "";
        }
        return "E01";
    }
    return "E01";
}

std::string GdbStub::stopReply(const DebugStop& stop) const {
    if (!stop.watch) {
        return hexSignal(stop.signal);
    }
    // Which of the debugger's watchpoints this access hit: one for either access first,
    // then the one for this access.
    const char* kind = stop.watchAccess == Access::Write ? "watch" : "rwatch";
    char wanted = stop.watchAccess == Access::Write ? '2' : '3';
    for (const Watch& w : watches_) {
        // Subtracting after the first test avoids a sum that could wrap: a range of 16 bytes at
        // 0xfffffff0 would end at 0.
        bool covers = stop.watchAddr >= w.addr && stop.watchAddr - w.addr < w.len;
        if (covers && w.type == '4') {
            kind = "awatch";
            break;
        }
        if (covers && w.type == wanted) {
            break;
        }
    }
    std::string reply = hexSignal(stop.signal);
    // The T form may carry name and value pairs, so a write hit at 0x20000000 with signal 5 reads
    // "T05watch:20000000;".
    reply[0] = 'T';
    char addr[16];
    std::snprintf(addr, sizeof addr, "%x", stop.watchAddr);
    return reply + kind + ":" + addr + ";";
}

// The machine's thread calls this at a stop and stays in it for the whole conversation, under
// socketMutex_. Kill ends the run, and Unattached tells Machine::run to treat the stop as if there
// were no debugger; the other results hand the guest back to it.
Resume GdbStub::stopped(const DebugStop& stop) {
    // A connection lost while the guest ran ends that session: its breakpoints go, and
    // the stop its loss asked for only resumes the guest.
    bool lost = lostClient_.exchange(false);
    if (lost) {
        // Done before clientFd_ is looked at, because a new debugger may already be connected and
        // must not inherit the old breakpoints or be sent a stop reply it did not ask for.
        clearPoints();
    }
    if (clientFd_.load() < 0) {
        // No debugger: a waiting start waits for one; anything else goes on as without.
        if (!stop.atStart) {
            // The difference matters to Machine::run: after Detach an interrupted guest goes on,
            // while Unattached would end the run there.
            return lost ? Resume::Detach : Resume::Unattached;
        }
        {
            std::lock_guard<std::mutex> lock(socketMutex_);
            running_ = false;
        }
        std::fprintf(stderr, "vardo-emu: waiting for the debugger\n");
        // If quit_ ends the wait there is no client; readPacket then fails and the run goes on as
        // detached.
        while (clientFd_.load() < 0 && !quit_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::unique_lock<std::mutex> lock(socketMutex_);
    // The watcher tests running_ again after taking the mutex, so from here to the return the
    // socket and pending_ belong to this thread.
    running_ = false;
    // Stopped now: a stop asked for meanwhile (the attach, an interrupt) is served.
    machine_.cpu().clearStopRequest();
    lastStop_ = stop;
    // A debugger that sent c, s or vCont is owed one reply at the next stop. One that has just
    // attached is not, and asks with '?', which is answered from lastStop_.
    if (awaitingStop_) {
        sendPacket(stopReply(stop));
        awaitingStop_ = false;
    }
    std::string packet;
    for (;;) {
        if (!readPacket(packet)) {
            closeClient();
            clearPoints();
            running_ = true;
            return Resume::Detach;
        }
        Resume resume = Resume::Continue;
        bool resumes = false;
        std::string reply = answer(packet, resume, resumes);
        if (resumes) {
            if (resume == Resume::Detach) {
                sendPacket(reply);
                closeClient();
                clearPoints();
                running_ = true;
                return Resume::Detach;
            }
            if (resume == Resume::Kill) {
                if (!reply.empty()) {
                    sendPacket(reply);
                }
                closeClient();
                return Resume::Kill;
            }
            // Continue and step get no reply now; the stop reply, or the exit packet from ended(),
            // is the answer. The mutex is released on return, and running_ lets the watcher listen
            // for the interrupt byte.
            awaitingStop_ = true;
            running_ = true;
            return resume;
        }
        if (reply.size() != 1 || reply[0] != '\0') {
            sendPacket(reply);
        }
    }
}

// A debugger waiting for the guest's stop learns that it exited, and with what status.
void GdbStub::ended(int status) {
    std::lock_guard<std::mutex> lock(socketMutex_);
    running_ = false;
    if (clientFd_.load() >= 0 && awaitingStop_) {
        std::string reply = "W";
        // One byte of status: 1 gives "W01" and 256 gives "W00".
        appendHex8(reply, uint8_t(status));
        sendPacket(reply);
        awaitingStop_ = false;
    }
    closeClient();
}

// Nothing of a session that has ended stops the guest any more.
void GdbStub::clearPoints() {
    for (uint32_t a : breakpoints_) {
        machine_.cpu().setBreakpoint(a, false);
    }
    breakpoints_.clear();
    for (const Watch& w : watches_) {
        unsigned access = w.type == '2'   ? kAccessWrite
                          : w.type == '3' ? kAccessRead
                                          : kAccessRead | kAccessWrite;
        machine_.cpu().setWatchpoint(w.addr, w.len, access, false);
    }
    watches_.clear();
    // The next debugger must not be sent the answer to a request made in the session before.
    awaitingStop_ = false;
}

}  // namespace emu
