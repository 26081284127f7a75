// The debugger stub at the protocol level, on each engine: a client on the loopback
// port reads registers and memory (and is refused outside the guest's regions), sets a
// breakpoint, steps, interrupts a running guest, detaches and kills.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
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

    Session(const std::string& guest, emu::Engine engine) {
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
        // A taken port makes listen fail, so up to 20 random ones from 20000 to 59999 are tried;
        // port stays 0 if none works.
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
        // Attached before run starts, or the guest could leave its entry before the client has a
        // say.
        machine->attach(stub.get());
        runner = std::thread([this] { result = machine->run(0); });
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ADD_FAILURE() << "cannot connect to the stub";
        }
    }
    ~Session() {
        if (fd >= 0) {
            close(fd);
        }
        // The runner uses this object's members, and destroying a joinable std::thread terminates
        // the program, so the thread is stopped and joined here even when a test gave up halfway.
        if (runner.joinable()) {
            machine->requestStop();
            runner.join();
        }
    }

    // Frames the body as $body#checksum, the checksum being the byte sum modulo 256 in two hex
    // digits: g is 0x67 and goes out as $g#67.
    void send(const std::string& body) {
        uint8_t sum = 0;
        for (char c : body) {
            sum = uint8_t(sum + uint8_t(c));
        }
        char tail[4];
        std::snprintf(tail, sizeof tail, "#%02x", sum);
        std::string packet = "$" + body + tail;
        ASSERT_EQ(write(fd, packet.data(), packet.size()), ssize_t(packet.size()));
    }
    // The next packet's body (acknowledgements skipped); empty after 10 s of silence.
    std::string receive() {
        std::string got;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // The ten seconds start anew for each byte. The bracketed texts match no expected
            // reply, so a silent stub fails a comparison instead of hanging the test.
            if (poll(&p, 1, 10000) <= 0) {
                return "<timeout>";
            }
            char c;
            if (read(fd, &c, 1) != 1) {
                return "<closed>";
            }
            got.push_back(c);
            size_t start = got.find('$');
            size_t hash = got.find('#', start == std::string::npos ? 0 : start);
            // Complete once two checksum digits follow the hash. In +$S05#b8 the dollar is at 1
            // and the hash at 5, so 8 bytes are needed and S05 is returned; the checksum is not
            // compared.
            if (start != std::string::npos && hash != std::string::npos && got.size() >= hash + 3) {
                return got.substr(start + 1, hash - start - 1);
            }
        }
    }
    std::string ask(const std::string& body) {
        send(body);
        return receive();
    }
    uint32_t pc() {
        std::string v = ask("pf");
        return uint32_t(std::stoul(v, nullptr, 16));
    }
    // Waits without asking the guest to stop, so a kill or a detach must come first.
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

INSTANTIATE_TEST_SUITE_P(Engines, GdbStub,
                         ::testing::Values(emu::Engine::Unicorn, emu::Engine::Dynarmic),
                         [](const ::testing::TestParamInfo<emu::Engine>& info) {
                             return std::string(emu::engineName(info.param));
                         });

}  // namespace
