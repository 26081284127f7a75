// The debugger stub at the protocol level, on each engine: a client on the loopback
// port reads registers and memory (and is refused outside the guest's regions), sets
// breakpoints and watchpoints, steps over traps and requests, interrupts a running
// guest, detaches, attaches again and kills. Every reply's checksum is checked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "sim/emu/elf.h"
#include "sim/emu/gdb_stub.h"
#include "sim/emu/machine.h"

namespace {

// Talks to the debugger stub over a real loopback socket with packets built by hand. A Session
// loads a guest, attaches a stub that waits for a client, runs the machine on a second thread and
// connects. The tests then use ask, which sends a packet and blocks for the reply, or send where
// no prompt reply is due. The run's result belongs to the runner thread until finish has joined
// it, so tests call finish before reading it.
const std::string kGuests = VARDO_GUEST_DIR;

// A guest on a machine with the stub attached, run on a thread of its own.
struct Session {
    emu::ElfImage image;
    std::unique_ptr<emu::Machine> machine;
    std::unique_ptr<emu::GdbStub> stub;
    std::thread runner;
    emu::RunResult result;
    std::string output;
    // Stays -1 when the constructor returns early. ASSERT macros cannot be used in a constructor,
    // so the tests check fd first and stop there.
    int fd = -1;
    uint16_t port = 0;

    explicit Session(const std::string& guest, emu::Engine engine, uint32_t entryArg = 0) {
        std::string error;
        if (!emu::loadElf(kGuests + "/" + guest + ".elf", image, error)) {
            ADD_FAILURE() << error;
            return;
        }
        emu::Machine::Config config;
        config.engine = engine;
        machine = std::make_unique<emu::Machine>(image, config);
        machine->onKernelCall([](uint32_t n, const uint32_t*, bool& known) {
            known = true;
            return int32_t(n);
        });
        machine->onHostCall([this](uint32_t op, uint32_t arg) {
            emu::HostAnswer a;
            if (op == 0x04) {
                for (uint8_t* p = machine->translate(arg, 1, false); p && *p;
                     p = machine->translate(++arg, 1, false)) {
                    output.push_back(char(*p));
                }
            } else if (op == 0x18) {
                a.stop = true;
            }
            return a;
        });
        stub = std::make_unique<emu::GdbStub>(*machine, /*wait=*/true);
        std::mt19937 random(std::random_device{}());
        for (int attempt = 0; attempt < 20 && port == 0; attempt++) {
            uint16_t candidate = uint16_t(20000 + random() % 40000);
            if (stub->listen(candidate, error)) {
                port = candidate;
            }
        }
        if (port == 0) {
            ADD_FAILURE() << error;
            return;
        }
        machine->attach(stub.get());
        runner = std::thread([this, entryArg] { result = machine->run(entryArg); });
        connectClient();
    }
    void connectClient() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ADD_FAILURE() << "cannot connect to the stub";
        }
    }
    void disconnect() {
        close(fd);
        fd = -1;
    }
    uint32_t symbol(const std::string& name) const { return image.symbols.at(name).value; }
    ~Session() {
        if (fd >= 0) {
            close(fd);
        }
        if (runner.joinable()) {
            machine->requestStop();
            runner.join();
        }
    }

    // The packet as the protocol frames it: $body#checksum, the sum of the body's
    // bytes modulo 256 in two hexadecimal digits.
    static std::string frame(const std::string& body) {
        uint8_t sum = 0;
        for (char c : body) {
            sum = uint8_t(sum + uint8_t(c));
        }
        char tail[4];
        std::snprintf(tail, sizeof tail, "#%02x", sum);
        return "$" + body + tail;
    }
    void sendRaw(const std::string& bytes) {
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void send(const std::string& body) { sendRaw(frame(body)); }
    // The next byte, or -1 after 10 s of silence or at the end of the connection.
    int nextByte() {
        pollfd p{fd, POLLIN, 0};
        char c;
        if (poll(&p, 1, 10000) <= 0 || read(fd, &c, 1) != 1) {
            return -1;
        }
        return uint8_t(c);
    }
    // The next packet's body (acknowledgements before it kept in acks); a reply whose
    // checksum is not its body's comes back marked, as a debugger would refuse it.
    std::string receive() {
        std::string got;
        for (;;) {
            int c = nextByte();
            if (c < 0) {
                return "<timeout or closed>";
            }
            got.push_back(char(c));
            size_t start = got.find('$');
            if (start == std::string::npos) {
                acks += got;
                got.clear();
                continue;
            }
            size_t hash = got.find('#', start);
            if (hash != std::string::npos && got.size() >= hash + 3) {
                std::string body = got.substr(start + 1, hash - start - 1);
                if (frame(body) != got.substr(start)) {
                    return "<bad checksum: " + got.substr(start) + ">";
                }
                return body;
            }
        }
    }
    std::string acks;
    std::string ask(const std::string& body) {
        send(body);
        return receive();
    }
    uint32_t reg(int n) {
        char q[8];
        std::snprintf(q, sizeof q, "p%x", n);
        std::string v = ask(q);
        return v.size() == 8 ? uint32_t(std::stoul(v, nullptr, 16)) : 0xDEADDEADu;
    }
    uint32_t pc() { return reg(15); }
    void finish() {
        if (runner.joinable()) {
            runner.join();
        }
    }
};

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", v);
    return text;
}

class GdbStub : public ::testing::TestWithParam<emu::Engine> {};

TEST_P(GdbStub, RegistersAndMemoryInsideTheGuestOnly) {
    Session s("trap_args", GetParam());
    ASSERT_GE(s.fd, 0);
    EXPECT_EQ(s.ask("?"), "S05");
    std::string regs = s.ask("g");
    // 17 registers of eight hex digits each, so register 15 starts at character 120.
    ASSERT_EQ(regs.size(), 17u * 8);
    EXPECT_EQ(regs.substr(15 * 8, 8), "000" + hex(s.image.entry));  // pc, big-endian
    EXPECT_EQ(s.pc(), s.image.entry);
    // The first instruction as the image holds it.
    std::string word = s.ask("m" + hex(s.image.entry) + ",4");
    uint32_t w = 0;
    ASSERT_TRUE(s.machine->read32(s.image.entry, w));
    char expected[16];
    std::snprintf(expected, sizeof expected, "%08x", w);
    EXPECT_EQ(word, expected);
    // Nothing outside the guest's regions, in either direction.
    EXPECT_EQ(s.ask("m0,4"), "E14");
    EXPECT_EQ(s.ask("mfffffff0,4"), "E14");
    EXPECT_EQ(s.ask("M0,1:00"), "E14");
    EXPECT_EQ(s.ask("M20000000,4:00000000"), "E14");
    EXPECT_EQ(s.ask("Z0,0,4"), "E14");
    // A register written is the register read back.
    EXPECT_EQ(s.ask("P5=12345678"), "OK");
    EXPECT_EQ(s.ask("p5"), "12345678");
    // No reply is awaited after a kill; the runner thread ending shows that it took effect.
    s.send("k");
    s.finish();
    EXPECT_NE(s.result.report.find("killed by the debugger"), std::string::npos) << s.result.report;
}

TEST_P(GdbStub, BreakpointStepAndDetach) {
    Session s("trap_args", GetParam());
    ASSERT_GE(s.fd, 0);
    uint32_t mainAt = s.image.symbols.at("main").value;
    EXPECT_EQ(s.ask("Z0," + hex(mainAt) + ",4"), "OK");
    EXPECT_EQ(s.ask("c"), "S05");
    EXPECT_EQ(s.pc(), mainAt);
    EXPECT_EQ(s.ask("z0," + hex(mainAt) + ",4"), "OK");
    EXPECT_EQ(s.ask("s"), "S05");
    // Holds because main's first instruction is four bytes long and does not branch.
    EXPECT_EQ(s.pc(), mainAt + 4);
    EXPECT_EQ(s.ask("D"), "OK");
    s.finish();
    // After the detach the guest ran to its end as it would have without a debugger.
    EXPECT_EQ(s.result.status, 0) << s.result.report;
    // 0x21, 0x22 and 4 are the kernel call numbers, which the Session's handler returns as
    // results.
    EXPECT_EQ(s.output, "ioctl 0x00000021\nioctlv 0x00000022\npid 0x00000004\n");
}

TEST_P(GdbStub, InterruptStopsARunningGuest) {
    Session s("spin", GetParam());
    ASSERT_GE(s.fd, 0);
    // Sent without waiting: the answer to c comes when the guest stops, and spin does not stop by
    // itself.
    s.send("c");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The interrupt is a bare 0x03 byte outside the packet framing; the stub answers with signal
    // 2, not the 5 of a breakpoint or step.
    ASSERT_EQ(write(s.fd, "\x03", 1), 1);
    EXPECT_EQ(s.receive(), "S02");
    // Stopped inside the loop, which has run and counted.
    uint32_t mainAt = s.image.symbols.at("main").value;
    uint32_t pc = s.pc();
    EXPECT_GE(pc, mainAt);
    EXPECT_LT(pc, mainAt + s.image.symbols.at("main").size);
    std::string count = s.ask("m" + hex(s.image.symbols.at("spinCount").value) + ",4");
    EXPECT_NE(count, "00000000");
    EXPECT_EQ(s.output, "spinning\n");
    s.send("k");
    s.finish();
    EXPECT_NE(s.result.report.find("killed by the debugger"), std::string::npos);
}

// A debugger that continued the guest learns of its exit and its status.
TEST_P(GdbStub, TheGuestsExitIsReported) {
    Session s("trap_args", GetParam());
    ASSERT_GE(s.fd, 0);
    EXPECT_EQ(s.ask("c"), "W00");
    s.finish();
    EXPECT_EQ(s.result.status, 0) << s.result.report;
    EXPECT_EQ(s.output, "ioctl 0x00000021\nioctlv 0x00000022\npid 0x00000004\n");
}

// A packet that arrives damaged is asked for again ("-") and not acted on; whole ones
// are acknowledged ("+"). The replies' own checksums are checked by receive().
TEST_P(GdbStub, DamagedPacketIsAskedForAgain) {
    Session s("trap_args", GetParam());
    ASSERT_GE(s.fd, 0);
    std::string before = s.ask("p5");
    ASSERT_EQ(before.size(), 8u);
    std::string good = Session::frame("P5=12345678");
    for (std::string bad : {good, good, std::string("$P5=12345678#zz")}) {
        if (bad == good) {
            bad.back() = bad.back() == '0' ? '1' : '0';  // the checksum one off
            good.back() = good.back();
        }
        s.sendRaw(bad);
        EXPECT_EQ(s.nextByte(), '-') << bad;
    }
    s.acks.clear();
    EXPECT_EQ(s.ask("p5"), before);  // none of them wrote the register
    EXPECT_EQ(s.acks, "+");
    s.sendRaw(good);
    EXPECT_EQ(s.receive(), "OK");
    EXPECT_EQ(s.reg(5), 0x12345678u);
    // Long replies too: the sum wraps modulo 256.
    std::string regs = s.ask("g");
    EXPECT_EQ(regs.size(), 17u * 8) << regs;
    s.send("k");
    s.finish();
}

// A write that starts inside a region and runs past its end is refused whole: nothing
// of it lands, inside the region or beyond it. Reads stop at the end.
TEST_P(GdbStub, MemoryWritePastARegionsEndIsRefusedWhole) {
    Session s("watched", GetParam());
    ASSERT_GE(s.fd, 0);
    uint32_t end = 0;
    for (const emu::GuestRegion& r : s.machine->regions()) {
        if (s.machine->debugAccess(r.base + r.size, 1) == nullptr) {
            end = r.base + r.size;
            break;
        }
    }
    ASSERT_NE(end, 0u);
    std::string last = s.ask("m" + hex(end - 4) + ",4");
    ASSERT_EQ(last.size(), 8u);
    struct Case {
        uint32_t at;
        std::string data;
        std::string reply;
    };
    const Case cases[] = {
        {end - 2, "aabbccdd", "E14"},  // two bytes in, two past
        {end - 1, "aabb", "E14"},      // one byte past
        {end, "aa", "E14"},            // all past
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s.ask("M" + hex(c.at) + "," + hex(uint32_t(c.data.size() / 2)) + ":" + c.data),
                  c.reply)
            << hex(c.at);
        EXPECT_EQ(s.ask("m" + hex(end - 4) + ",4"), last) << hex(c.at);
    }
    // Up to the end exactly: written.
    EXPECT_EQ(s.ask("M" + hex(end - 2) + ",2:aabb"), "OK");
    EXPECT_EQ(s.ask("m" + hex(end - 4) + ",8"), last.substr(0, 4) + "aabb");
    s.send("k");
    s.finish();
}

// A detach takes the session's breakpoints and watchpoints with it: the guest then
// runs to its end without stopping.
TEST_P(GdbStub, DetachClearsBreakpointsAndWatchpoints) {
    Session s("watched", GetParam());
    ASSERT_GE(s.fd, 0);
    EXPECT_EQ(s.ask("Z0," + hex(s.symbol("storeMultiple")) + ",4"), "OK");
    EXPECT_EQ(s.ask("Z2," + hex(s.symbol("watched")) + ",4"), "OK");
    EXPECT_EQ(s.ask("Z3," + hex(s.symbol("watched")) + ",4"), "OK");
    EXPECT_EQ(s.ask("D"), "OK");
    s.finish();
    EXPECT_EQ(s.result.status, 0) << s.result.report;
    EXPECT_EQ(s.result.report, "");
}

// Each watchpoint stops before the instruction whose access hit it, reports the first
// watched byte touched, and leaves memory and registers as they were before it.
TEST_P(GdbStub, WatchpointsStopBeforeTheAccess) {
    Session s("watched", GetParam());
    ASSERT_GE(s.fd, 0);
    uint32_t w = s.symbol("watched");
    struct Case {
        char type;
        uint32_t at, len;
        const char* label;
        std::string reply;  // the stop reply's watch part
    };
    const Case cases[] = {
        {'2', w, 4, "storeWord", "watch:" + hex(w)},
        {'3', w, 4, "loadWord", "rwatch:" + hex(w)},
        // The load multiple reads w first (the loadWord's target, not watched here).
        {'4', w + 4, 4, "loadMultiple", "awatch:" + hex(w + 4)},
        // From the neighbour into w: the first watched byte is w's.
        {'2', w, 8, "storeMultiple", "watch:" + hex(w)},
    };
    const std::string memoryBefore[] = {"01020304", "00000007", "00000007", "00000007"};
    const std::string memoryAfter[] = {"00000007", "00000007", "00000007", "00000022"};
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        std::string z = std::string(1, c.type) + "," + hex(c.at) + "," + hex(c.len);
        ASSERT_EQ(s.ask("Z" + z), "OK");
        EXPECT_EQ(s.ask("c"), "T05" + c.reply + ";") << c.label;
        EXPECT_EQ(s.pc(), s.symbol(c.label)) << c.label;
        EXPECT_EQ(s.ask("m" + hex(w) + ",4"), memoryBefore[i]) << c.label;
        if (std::string(c.label) == "loadMultiple") {
            EXPECT_EQ(s.reg(1), w) << "the base register, loaded by the abandoned access";
        }
        EXPECT_EQ(s.ask("?"), "T05" + c.reply + ";");
        ASSERT_EQ(s.ask("z" + z), "OK");
        EXPECT_EQ(s.ask("s"), "S05") << c.label;
        EXPECT_EQ(s.pc(), s.symbol(c.label) + 4) << c.label;
        EXPECT_EQ(s.ask("m" + hex(w) + ",4"), memoryAfter[i]) << c.label;
    }
    EXPECT_EQ(s.reg(3), 0x22u);
    EXPECT_EQ(s.ask("m" + hex(s.symbol("neighbour")) + ",c"), "000000110000002205060708");
    s.send("c");
    s.finish();
    EXPECT_EQ(s.result.status, 0) << s.result.report;
}

// A read-only word whose load was translated before the watch was set (stepped over,
// then run over): the watch still sees the next load of it.
TEST_P(GdbStub, ReadWatchOnAConstantAlreadyTranslated) {
    Session s("watched", GetParam());
    ASSERT_GE(s.fd, 0);
    uint32_t fixed = s.symbol("fixed");
    ASSERT_EQ(s.machine->translate(fixed, 4, true), nullptr) << "not read-only";
    std::string load = hex(s.symbol("loadConstant"));
    ASSERT_EQ(s.ask("Z0," + load + ",4"), "OK");
    EXPECT_EQ(s.ask("c"), "S05");
    ASSERT_EQ(s.ask("z0," + load + ",4"), "OK");
    EXPECT_EQ(s.ask("s"), "S05");
    EXPECT_EQ(s.reg(3), 0xcafef00du);  // the first read is done
    ASSERT_EQ(s.ask("P3=00000000"), "OK");
    ASSERT_EQ(s.ask("Z3," + hex(fixed) + ",4"), "OK");
    EXPECT_EQ(s.ask("c"), "T05rwatch:" + hex(fixed) + ";");
    EXPECT_EQ(s.pc(), s.symbol("loadConstant"));
    EXPECT_EQ(s.reg(3), 0u);
    ASSERT_EQ(s.ask("z3," + hex(fixed) + ",4"), "OK");
    EXPECT_EQ(s.ask("s"), "S05");
    EXPECT_EQ(s.reg(3), 0xcafef00du);
    EXPECT_EQ(s.ask("D"), "OK");
    s.finish();
    EXPECT_EQ(s.result.status, 0) << s.result.report;
}

TEST_P(GdbStub, WatchpointLimits) {
    Session s("watched", GetParam());
    ASSERT_GE(s.fd, 0);
    uint32_t end = 0;
    for (const emu::GuestRegion& r : s.machine->regions()) {
        if (r.size >= 8192 && s.machine->debugAccess(r.base + r.size, 1) == nullptr) {
            end = r.base + r.size;
            break;
        }
    }
    ASSERT_NE(end, 0u);
    EXPECT_EQ(s.ask("Z2," + hex(end - 1) + ",1"), "OK");   // the last byte
    EXPECT_EQ(s.ask("Z2," + hex(end - 1) + ",2"), "E14");  // one past the end
    EXPECT_EQ(s.ask("Z2," + hex(end) + ",1"), "E14");
    EXPECT_EQ(s.ask("Z3," + hex(end - 4) + ",0"), "E14");
    EXPECT_EQ(s.ask("Z3," + hex(end - 4096) + ",1000"), "OK");  // the longest
    EXPECT_EQ(s.ask("Z3," + hex(end - 4097) + ",1001"), "E14");
    EXPECT_EQ(s.ask("Z5," + hex(end - 4) + ",4"), "");  // no such kind
    // Sixteen at once; a seventeenth is refused until one goes.
    for (uint32_t i = 2; i < 16; i++) {
        EXPECT_EQ(s.ask("Z4," + hex(end - 64 + 4 * i) + ",4"), "OK") << i;
    }
    EXPECT_EQ(s.ask("Z4," + hex(end - 64) + ",4"), "E28");
    EXPECT_EQ(s.ask("z2," + hex(end - 1) + ",1"), "OK");
    EXPECT_EQ(s.ask("Z4," + hex(end - 64) + ",4"), "OK");
    s.send("k");
    s.finish();
}

// vCont as a debugger uses it to step: a trap word or a semihosting request is one
// instruction, and a run that serves a trap stops at a breakpoint right behind it.
TEST_P(GdbStub, VContStepsOverTrapsAndRequests) {
    Session s("trap_args", GetParam());
    ASSERT_GE(s.fd, 0);
    EXPECT_NE(s.ask("qSupported:multiprocess+").find("vContSupported+"), std::string::npos);
    EXPECT_EQ(s.ask("vCont?"), "vCont;c;C;s;S");
    uint32_t ioctl = s.symbol("TARN_Ioctl"), pid = s.symbol("TARN_GetProcessId");
    uint32_t request = s.symbol("vioRequest") & ~1u;  // a Thumb function: bit 0 set
    EXPECT_EQ(s.ask("Z0," + hex(ioctl + 4) + ",4"), "OK");
    EXPECT_EQ(s.ask("vCont;c"), "S05");
    EXPECT_EQ(s.pc(), ioctl + 4);
    EXPECT_EQ(s.reg(0), 33u);  // the trap was served: the kernel's answer is in r0
    EXPECT_EQ(s.ask("z0," + hex(ioctl + 4) + ",4"), "OK");
    EXPECT_EQ(s.ask("Z0," + hex(pid) + ",4"), "OK");
    EXPECT_EQ(s.ask("vCont;c:1"), "S05");
    EXPECT_EQ(s.pc(), pid);
    EXPECT_EQ(s.ask("vCont;s:1;c"), "S05");
    EXPECT_EQ(s.pc(), pid + 4);
    EXPECT_EQ(s.reg(0), 4u);
    EXPECT_EQ(s.ask("z0," + hex(pid) + ",4"), "OK");
    // The request is Thumb code: a two-byte SVC.
    EXPECT_EQ(s.ask("Z0," + hex(request) + ",2"), "OK");
    EXPECT_EQ(s.ask("vCont;C05:1"), "S05");
    EXPECT_EQ(s.pc(), request);
    std::string before = s.output;
    EXPECT_EQ(s.ask("vCont;S05"), "S05");
    EXPECT_EQ(s.pc(), request + 2);
    EXPECT_NE(s.output, before);  // the request was served by the step
    EXPECT_EQ(s.ask("z0," + hex(request) + ",2"), "OK");
    EXPECT_EQ(s.ask("Z0," + hex(request + 2) + ",2"), "OK");
    EXPECT_EQ(s.ask("vCont;c"), "S05");  // the next request, served, then this stop
    EXPECT_EQ(s.pc(), request + 2);
    EXPECT_EQ(s.ask("z0," + hex(request + 2) + ",2"), "OK");
    // bx lr: one step lands on the return address, in the caller's state.
    uint32_t back = s.reg(14);
    EXPECT_EQ(s.ask("vCont;s"), "S05");
    EXPECT_EQ(s.pc(), back & ~1u);
    EXPECT_EQ(s.ask("vCont;x"), "E01");
    EXPECT_EQ(s.ask("vCont;s:2"), "E01");  // no such thread
    EXPECT_EQ(s.ask("D"), "OK");
    s.finish();
    EXPECT_EQ(s.result.status, 0) << s.result.report;
    EXPECT_EQ(s.output, "ioctl 0x00000021\nioctlv 0x00000022\npid 0x00000004\n");
}

// A step of a load that faults stops on the load, which has not run, with SIGSEGV; the
// run then ends with the fault's report.
TEST_P(GdbStub, AStepOfAFaultingLoadStopsOnIt) {
    uint32_t load = 0;
    {
        Session first("faults", GetParam(), 5);  // a load from 0xfffffff0
        ASSERT_GE(first.fd, 0);
        EXPECT_EQ(first.ask("c"), "S0b");
        load = first.pc();
        first.send("k");
        first.finish();
    }
    Session s("faults", GetParam(), 5);
    ASSERT_GE(s.fd, 0);
    ASSERT_EQ(s.ask("Z0," + hex(load) + ",4"), "OK");
    EXPECT_EQ(s.ask("c"), "S05");
    EXPECT_EQ(s.pc(), load);
    ASSERT_EQ(s.ask("z0," + hex(load) + ",4"), "OK");
    EXPECT_EQ(s.ask("s"), "S0b");
    EXPECT_EQ(s.pc(), load);
    s.send("c");
    s.finish();
    EXPECT_EQ(s.result.status, emu::kFaultStatus);
    EXPECT_NE(s.result.report.find("read from unmapped address 0xfffffff0"), std::string::npos)
        << s.result.report;
}

// After a detach, and after a connection lost while the guest ran, the port serves the
// next debugger: its attach stops the guest.
TEST_P(GdbStub, ASecondDebuggerIsServed) {
    Session s("spin", GetParam());
    ASSERT_GE(s.fd, 0);
    std::string count = "m" + hex(s.symbol("spinCount")) + ",4";
    uint32_t mainAt = s.symbol("main"), mainEnd = mainAt + s.image.symbols.at("main").size;
    EXPECT_EQ(s.ask("D"), "OK");
    s.disconnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the loop
    s.connectClient();
    EXPECT_EQ(s.ask("?"), "S02");
    EXPECT_GE(s.pc(), mainAt);
    EXPECT_LT(s.pc(), mainEnd);
    std::string first = s.ask(count);
    EXPECT_NE(first, "00000000");
    s.send("c");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.disconnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.connectClient();
    EXPECT_EQ(s.ask("?"), "S02");
    EXPECT_GE(s.pc(), mainAt);
    EXPECT_LT(s.pc(), mainEnd);
    EXPECT_NE(s.ask(count), first);  // it ran on between the sessions
    s.send("k");
    s.finish();
    EXPECT_NE(s.result.report.find("killed by the debugger"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, GdbStub,
                         ::testing::Values(emu::Engine::Unicorn, emu::Engine::Dynarmic),
                         [](const ::testing::TestParamInfo<emu::Engine>& info) {
                             return std::string(emu::engineName(info.param));
                         });

}  // namespace
