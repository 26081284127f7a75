// The two CPU engines run the same guests and must agree on everything the device sees:
// the console output, every kernel trap and semihosting request with its arguments (and
// the words of each request's argument block), the exit status and the fault report.
// The guests are the test guests (faults of every kind included) and the monitor itself
// on the real device model with a console session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/memmap.h"
#include "sim/board/board.h"
#include "sim/emu/elf.h"
#include "sim/emu/machine.h"
#include "sim/emu/process.h"
#include "sim/emu/semihosting.h"
#include "sim/host/semihost.h"

#ifdef VARDO_HAVE_DYNARMIC

namespace {

// Each guest is run twice, once per engine, and each run is reduced to a trace of text: its
// requests in order, the console output, the report and the status. Comparing two traces then
// finds any difference the outside world could see, while differences inside an engine do not
// matter. For this to work, everything fed to the guest must be the same in both runs, so tick
// values, trap results and console input are scripted, and each monitor run gets its own storage
// directory.
const std::string kGuests = VARDO_GUEST_DIR;

// Everything one run showed the device, in order.
struct Trace {
    std::vector<std::string> events;  // "trap N a0..a5 -> r" and "host OP ARG [block] -> r"
    std::string console;
    std::string report;
    int status = 0;
};

// Always eight digits for a 32-bit value, so equal values give equal text.
std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

// Reads three words whatever the request is. For a print request they are simply the first twelve
// bytes of the string, and a word that cannot be read becomes "--", so a bad or short block is
// still comparable and does not fail the test.
std::string blockWords(const emu::Machine& m, uint32_t addr) {
    std::string s;
    for (uint32_t i = 0; i < 3; i++) {
        uint32_t w = 0;
        s += m.read32(addr + 4 * i, w) ? " " + hex(w) : " --";
    }
    return s;
}

// A test guest with a kernel that answers each trap by its number, heap 0 and the tick
// counter mapped as on the board, and a host that prints SYS_WRITE0 and ends on SYS_EXIT.
Trace runGuest(emu::Engine engine, const std::string& name, uint32_t entryArg) {
    Trace t;
    emu::ElfImage image;
    std::string error;
    if (!emu::loadElf(kGuests + "/" + name + ".elf", image, error)) {
        ADD_FAILURE() << error;
        return t;
    }
    emu::Machine::Config config;
    config.engine = engine;
    emu::Machine m(image, config);
    m.addRegion("heap 0", VARDO_HEAP_BASE, VARDO_HEAP_DEFAULT_SIZE, true);
    uint32_t ticks = 100;
    // The step comes before the return, so reads give 107, 114, 121 and so on. An engine that read
    // the counter once too often would shift all later values and be noticed.
    m.addTickCounter(VARDO_TICK_COUNTER, [&] { return ticks += 7; });
    m.onKernelCall([&](uint32_t n, const uint32_t a[6], bool& known) {
        known = n != 99;
        // The result depends on the number alone, so both engines get the same answer to the same
        // trap.
        int32_t r = int32_t(0x1000 + n);
        std::string e = "trap " + std::to_string(n);
        for (int i = 0; i < 6; i++) {
            e += " " + hex(a[i]);
        }
        t.events.push_back(e + " -> " + hex(uint32_t(r)));
        return r;
    });
    m.onHostCall([&](uint32_t op, uint32_t arg) {
        emu::HostAnswer a;
        // Recorded before the request is served, because the print loop below advances arg.
        t.events.push_back("host " + hex(op) + " " + hex(arg) + blockWords(m, arg));
        if (op == 0x04) {
            for (uint8_t* p = m.translate(arg, 1, false); p && *p;
                 p = m.translate(++arg, 1, false)) {
                t.console.push_back(char(*p));
            }
        } else if (op == 0x18) {
            a.stop = true;
            a.status = arg == 0x20026 ? 0 : 1;
        } else {
            a.fault = true;
            a.what = "unexpected request";
        }
        return a;
    });
    // Returns once the guest exits or faults; both endings are kept in the trace.
    emu::RunResult r = m.run(entryArg);
    t.report = r.report;
    t.status = r.status;
    return t;
}

// The console, report and status checks go on after a mismatch, so a failure shows all three. The
// event counts must match before the loop indexes both lists, and the loop stops at the first
// difference, since later ones usually follow from it.
void expectSame(const Trace& u, const Trace& d, const std::string& what) {
    EXPECT_EQ(u.console, d.console) << what;
    EXPECT_EQ(u.report, d.report) << what;
    EXPECT_EQ(u.status, d.status) << what;
    ASSERT_EQ(u.events.size(), d.events.size()) << what;
    for (size_t i = 0; i < u.events.size(); i++) {
        ASSERT_EQ(u.events[i], d.events[i]) << what << ": request " << i;
    }
}

struct GuestCase {
    const char* name;
    // Handed to the guest at its entry; only the faults guest is given values other than 0.
    uint32_t entryArg;
};

class EnginesAgree : public ::testing::TestWithParam<GuestCase> {};

TEST_P(EnginesAgree, OnEveryRequestAndTheEnd) {
    const GuestCase& c = GetParam();
    Trace u = runGuest(emu::Engine::Unicorn, c.name, c.entryArg);
    Trace d = runGuest(emu::Engine::Dynarmic, c.name, c.entryArg);
    // Two empty traces would compare equal, so one of them is checked for content.
    EXPECT_FALSE(u.events.empty());  // the guest did run
    expectSame(u, d, c.name);
}

// The guests run here with the simple kernel above, so address_refusal need not succeed; it only
// has to behave the same on both engines.
std::vector<GuestCase> guestCases() {
    std::vector<GuestCase> cases = {
        {"trap_args", 0},      {"null_jump", 0},      {"tick_read", 0},
        {"aeabi_selftest", 0}, {"stack_overflow", 0}, {"address_refusal", 0},
    };
    // Goes one beyond the faulting cases: 0 to 18 end in a fault, 19 exits normally.
    for (uint32_t which = 0; which <= 19; which++) {
        cases.push_back({"faults", which});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Guests, EnginesAgree, ::testing::ValuesIn(guestCases()),
                         [](const ::testing::TestParamInfo<GuestCase>& info) {
                             std::string n = info.param.name;
                             // This guest appears twenty times and test names must be unique, so
                             // the argument is appended, as in faults_3.
                             if (n == "faults") {
                                 n += "_" + std::to_string(info.param.entryArg);
                             }
                             return n;
                         });

// The monitor on the device model with a console session, as vardo-emu runs it.
Trace runMonitor(emu::Engine engine, const std::string& input, const std::string& dir) {
    Trace t;
    emu::ElfImage image;
    std::string error;
    if (!emu::loadElf(VARDO_MONITOR_ELF, image, error)) {
        ADD_FAILURE() << error;
        return t;
    }
    emu::Machine::Config config;
    config.engine = engine;
    config.returnStatus = 0;
    emu::Machine machine(image, config);
    board::Memory memory;
    // The device is handed the host pointers of the guest's own regions, so these must be mapped
    // before it boots.
    memory.heap = machine.addRegion("heap 0", VARDO_HEAP_BASE, VARDO_HEAP_DEFAULT_SIZE, true);
    memory.staging = machine.addRegion("staging", VARDO_STAGING_BASE, VARDO_STAGING_SIZE, true);
    board::Options options;
    options.nand = dir + "/nand.img";
    options.tickStep = 1;
    host::ScriptedConsole console(input);
    std::unique_ptr<board::Device> device =
        board::Device::boot(options, true, memory, console, error);
    // A device that fails to boot ends the run with an empty trace and a recorded failure.
    if (!device) {
        ADD_FAILURE() << error;
        return t;
    }
    // Must come after the boot, which creates the kernel, and before the guest runs.
    emu::mapProcessMemory(machine, device->kernel().memory());
    machine.addTickCounter(VARDO_TICK_COUNTER, [&] { return device->readTicks(); });
    machine.onKernelCall([&](uint32_t n, const uint32_t a[6], bool& known) {
        int32_t r = device->kernel().call(n, a, known);
        std::string e = "trap " + std::to_string(n);
        for (int i = 0; i < 6; i++) {
            e += " " + hex(a[i]);
        }
        t.events.push_back(e + " -> " + hex(uint32_t(r)));
        return r;
    });
    emu::SemihostServer server(device->host(), machine);
    machine.onHostCall([&](uint32_t op, uint32_t arg) {
        // The block is read before the request is served, because serving may change guest memory;
        // the answer is added afterwards.
        std::string e = "host " + hex(op) + " " + hex(arg) + blockWords(machine, arg);
        emu::HostAnswer a = server.serve(op, arg);
        t.events.push_back(e + " -> " + hex(a.r0));
        return a;
    });
    emu::RunResult r = machine.run(0);
    t.console = console.output();
    t.report = r.report;
    t.status = r.status;
    return t;
}

TEST(EnginesAgreeOnTheMonitor, ConsoleSessionWithFileAndTitleCommands) {
    // The session creates, moves and deletes files, so a shared directory would let the second run
    // start from what the first left behind.
    char dirs[2][64];
    for (auto& d : dirs) {
        // mkdtemp writes the unique suffix into the array itself, so each name needs its own
        // writable buffer, refilled here from the template.
        std::snprintf(d, sizeof d, "/tmp/vardo-engines-XXXXXX");
        ASSERT_NE(mkdtemp(d), nullptr);
    }
    // One command per line, including an unknown one, so the error path is compared as well.
    const std::string input =
        "help\nls\ncd /title\nls\nlist\nview 0\ncd /ticket\nls\n"
        "mkdir /tmp/d\ncp /sys/uid.sys /tmp/two\nstat /tmp/two\nmv /tmp/two /tmp/d/two\n"
        "ls /tmp/d\nrm /tmp/d/two\ncd /\nnosuchcommand\nstatfs\n";
    Trace u = runMonitor(emu::Engine::Unicorn, input, dirs[0]);
    Trace d = runMonitor(emu::Engine::Dynarmic, input, dirs[1]);
    // Removed before the checks, so a failed comparison does not leave the directories behind.
    for (auto& dir : dirs) {
        std::filesystem::remove_all(dir);
    }
    // Shows that the session really got going, since two runs that failed early in the same way
    // would also agree.
    EXPECT_GT(u.events.size(), 100u);
    EXPECT_NE(u.console.find("List of files/directories under /title"), std::string::npos)
        << u.console << u.report;
    expectSame(u, d, "monitor session");
}

}  // namespace

#else
// Keeps the comparison visible in a build without the second engine, as a skipped test instead of
// silence.
TEST(EnginesAgree, NeedsTheSecondEngine) {
    GTEST_SKIP() << "this build has the unicorn engine only";
}
#endif
