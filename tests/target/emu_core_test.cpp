// The emulator's CPU and memory map with purpose-built guests: traps and their
// arguments, faults, the instruction budget, the tick counter and the compiler helpers.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/memmap.h"
#include "sim/emu/cpu.h"
#include "sim/emu/elf.h"
#include "sim/emu/machine.h"
#include "tests/target/aeabi_cases.h"

namespace {

// These tests load a prebuilt guest image, run it to its end on one CPU engine and compare what
// came out: console text, recorded traps, counters and the final status with its report. Most go
// through a helper that loads the image, builds the machine and installs the trap and host
// handlers, so a test only has to check that the machine exists, run it and read the results. The
// compiler helper test also runs its cases on the host, collecting their text in a string at file
// scope as the expected output. The loader test needs no CPU and feeds patched image bytes
// straight to the parser.
const std::string kGuests = VARDO_GUEST_DIR;

// A guest on the emulated CPU with a recording kernel and a console that keeps output.
struct GuestRun {
    emu::ElfImage image;
    // Stays null when the image fails to load, so a test must assert it before use. The handlers
    // capture this, so a GuestRun must stay where it was built.
    std::unique_ptr<emu::Machine> machine;
    std::string output;
    struct Call {
        uint32_t number;
        // Holds six words whatever the call takes; for shorter calls the rest is leftover register
        // or stack content.
        std::vector<uint32_t> args;
    };
    std::vector<Call> calls;

    // ahead: the engine is ordered first and made while the machine is set up.
    explicit GuestRun(const std::string& name, emu::Engine engine, emu::Machine::Config config = {},
                      bool ahead = false) {
        config.engine = engine;
        emu::CpuOrder cpu;
        if (ahead) {
            cpu = emu::orderCpu(engine, false);
        }
        std::string error;
        if (!emu::loadElf(kGuests + "/" + name + ".elf", image, error)) {
            ADD_FAILURE() << error;
            return;
        }
        machine = ahead ? std::make_unique<emu::Machine>(image, config, std::move(cpu))
                        : std::make_unique<emu::Machine>(image, config);
        machine->onKernelCall([this](uint32_t n, const uint32_t args[6], bool& known) {
            calls.push_back(Call{n, std::vector<uint32_t>(args, args + 6)});
            known = n != 99;
            return int32_t(0x1000 + n);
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
                a.status = arg == 0x20026 ? 0 : 1;
            } else {
                a.fault = true;
                a.what = "unexpected request";
            }
            return a;
        });
    }
};

// Every case runs on each CPU engine.
class EmuCore : public ::testing::TestWithParam<emu::Engine> {};

// The name becomes part of the test's name, so it may hold only letters, digits and underscores
// and must differ between engines.
std::string engineTestName(const ::testing::TestParamInfo<emu::Engine>& info) {
    return emu::engineName(info.param);
}

TEST_P(EmuCore, SixArgumentTrapsSeeRegistersThenStack) {
    GuestRun run("trap_args", GetParam());
    ASSERT_TRUE(run.machine);
    emu::RunResult r = run.machine->run();
    EXPECT_EQ(r.status, 0) << r.report;
    // This must be an ASSERT, because the lines below index the three calls.
    ASSERT_EQ(run.calls.size(), 3u);
    EXPECT_EQ(run.calls[0].number, 33u);
    // Every argument has its own pattern, so a swapped register or a wrong stack offset shows up
    // as a mismatch.
    EXPECT_EQ(run.calls[0].args, (std::vector<uint32_t>{0x11111111, 0x22222222, 0x33333333,
                                                        0x44444444, 0x55555555, 0x66666666}));
    EXPECT_EQ(run.calls[1].number, 34u);
    // This call passes five arguments, so the sixth recorded word is unspecified and is left out
    // of the comparison.
    std::vector<uint32_t> five(run.calls[1].args.begin(), run.calls[1].args.begin() + 5);
    EXPECT_EQ(five,
              (std::vector<uint32_t>{0x0A0A0A0A, 0x0B0B0B0B, 0x0C0C0C0C, 0x0D0D0D0D, 0x0E0E0E0E}));
    EXPECT_EQ(run.calls[2].number, 4u);
    // Each result came back in r0 and the guest went on behind the trap.
    EXPECT_EQ(run.output, "ioctl 0x00001021\nioctlv 0x00001022\npid 0x00001004\n");
    EXPECT_EQ(run.machine->stats().traps, 3u);
}

// Semihosting requests, and kernel traps where the engine can, are served inside its run:
// the recompiler leaves the run only at the end; the other engine leaves it for each
// trap (an undefined instruction always ends its run) but not for a request.
TEST_P(EmuCore, RequestsAreServedWithoutLeavingTheRun) {
    GuestRun run("trap_args", GetParam());
    ASSERT_TRUE(run.machine);
    emu::RunResult r = run.machine->run();
    EXPECT_EQ(r.status, 0) << r.report;
    const emu::RunStats& s = run.machine->stats();
    EXPECT_EQ(s.traps, 3u);
    EXPECT_GE(s.semihostCalls, 4u);  // three lines and the exit
    EXPECT_EQ(s.engineExits, GetParam() == emu::Engine::Dynarmic ? 1u : 1u + s.traps);
}

// The engine alone over a code page of the machine's kind (shared memory, which the
// recompiler also reads through its window): loads from it are direct, and may be
// folded into translations, yet a constant changed from outside is seen at the next
// run, and a store into the page is refused on its instruction.
TEST_P(EmuCore, ReadOnlyPagesAreReadDirectlyAndStillRefuseStores) {
    constexpr uint32_t kCode = 0x10000;
    void* mem = mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* code = static_cast<uint8_t*>(mem);
    auto put = [&](uint32_t offset, uint32_t word) {
        for (int i = 0; i < 4; i++) {
            code[offset + i] = uint8_t(word >> (24 - 8 * i));
        }
    };
    put(0x00, 0xE59F0008);  // ldr r0, [pc, #8]: the constant at 0x10
    put(0x04, 0xEF123456);  // svc 0x123456
    put(0x08, 0xEAFFFFFC);  // b 0x10000
    put(0x10, 0x11223344);
    put(0x20, 0xE5821000);  // str r1, [r2]
    put(0x24, 0xEF123456);
    {
        std::unique_ptr<emu::Cpu> cpu = emu::makeCpu(GetParam(), false);
        cpu->map(kCode, 0x1000, code, emu::kAccessRead | emu::kAccessExec);
        cpu->setReg(emu::kRegCpsr, emu::kInitialCpsr);
        for (uint32_t value : {0x11223344u, 0x55667788u, 0x99AABBCCu}) {
            put(0x10, value);
            cpu->invalidate(kCode + 0x10, 4);
            cpu->setReg(emu::kRegPc, kCode);
            emu::CpuStop stop = cpu->run(0, false);
            ASSERT_EQ(stop.kind, emu::CpuStop::Svc) << stop.what;
            EXPECT_EQ(stop.imm, 0x123456u);
            EXPECT_EQ(cpu->reg(0), value);
        }
        for (int i = 0; i < 2; i++) {  // the second time from a translation that refused it
            cpu->setReg(1, 0xDEADBEEF);
            cpu->setReg(2, kCode + 0x10);
            cpu->setReg(emu::kRegPc, kCode + 0x20);
            emu::CpuStop stop = cpu->run(0, false);
            ASSERT_EQ(stop.kind, emu::CpuStop::MemFault) << stop.what;
            EXPECT_EQ(stop.access, emu::Access::Write);
            EXPECT_EQ(stop.addr, kCode + 0x10);
            EXPECT_EQ(stop.pc, kCode + 0x20);
            EXPECT_EQ(code[0x10], 0x99) << "the refused store reached the page";
        }
    }
    munmap(mem, 0x1000);
}

TEST_P(EmuCore, JumpToNullIsReportedAsFault) {
    GuestRun run("null_jump", GetParam());
    ASSERT_TRUE(run.machine);
    emu::RunResult r = run.machine->run();
    EXPECT_EQ(r.status, emu::kFaultStatus);
    EXPECT_EQ(run.output, "jumping to null\n");
    EXPECT_NE(r.report.find("instruction fetch from unmapped address 0x00000000"),
              std::string::npos)
        << r.report;
    // The reported pc is the jump's target, not the branch; lr is what leads back to the caller.
    EXPECT_NE(r.report.find("pc=0x00000000"), std::string::npos) << r.report;
    // Matching only the leading digits accepts any return address from 0x00010000 to 0x0001ffff,
    // so the guest can be relinked without changing the test.
    EXPECT_NE(r.report.find("lr=0x0001"), std::string::npos) << r.report;
    EXPECT_NE(r.report.find("sp=0x"), std::string::npos) << r.report;
}

// Builds the machine directly, because the handler in GuestRun would accept call 33, the first one
// this guest makes.
TEST_P(EmuCore, UnknownKernelCallIsReportedAsFault) {
    emu::ElfImage image;
    std::string error;
    ASSERT_TRUE(emu::loadElf(kGuests + "/trap_args.elf", image, error)) << error;
    emu::Machine::Config config;
    config.engine = GetParam();
    emu::Machine m(image, config);
    m.onKernelCall([](uint32_t, const uint32_t*, bool& known) {
        known = false;
        return 0;
    });
    emu::RunResult r = m.run();
    EXPECT_EQ(r.status, emu::kFaultStatus);
    EXPECT_NE(r.report.find("unknown kernel call 33"), std::string::npos) << r.report;
}

TEST_P(EmuCore, InstructionBudgetStopsTheRun) {
    emu::Machine::Config config;
    // Far too few to finish: the same guest executes more than 10000 instructions in the compiler
    // helper test.
    config.budget = 2000;
    GuestRun run("aeabi_selftest", GetParam(), config);
    ASSERT_TRUE(run.machine);
    emu::RunResult r = run.machine->run();
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.report.find("instruction budget of 2000 exhausted"), std::string::npos) << r.report;
    // The engine may run somewhat past the budget before it stops, but by fewer than 200
    // instructions.
    EXPECT_LT(run.machine->stats().instructions, 2000u + 200u);
}

TEST_P(EmuCore, TickCounterReadsInGuestOrder) {
    GuestRun run("tick_read", GetParam());
    ASSERT_TRUE(run.machine);
    // All four bytes differ, so a byte-order mistake is visible: reversed, the guest would print
    // 0x04030201.
    uint32_t next = 0x01020304;
    run.machine->addTickCounter(VARDO_TICK_COUNTER, [&] {
        uint32_t v = next;
        // The second read must give a new value, which shows that each guest load calls the
        // function and no earlier value is reused.
        next = 0xA0B0C0D0;
        return v;
    });
    emu::RunResult r = run.machine->run();
    EXPECT_EQ(r.status, 0) << r.report;
    EXPECT_EQ(run.output, "ticks 0x01020304 0xa0b0c0d0\n");
}

std::string reference;
}  // namespace

// Receives the text of the host-side cases. It sits outside the unnamed namespace so that code in
// other translation units can link to it.
void casesPut(const char* text) {
    reference += text;
}

namespace {

TEST_P(EmuCore, CompilerHelpersMatchHostArithmetic) {
    // The string outlives a test and this test runs once per engine, so without the reset the
    // second run would compare against doubled text.
    reference.clear();
    runAeabiCases();
    reference += "done\n";
    emu::Machine::Config config;
    config.countInstructions = true;
    GuestRun run("aeabi_selftest", GetParam(), config);
    ASSERT_TRUE(run.machine);
    emu::RunResult r = run.machine->run();
    EXPECT_EQ(r.status, 0) << r.report;
    // Guards against a pass in which both sides printed next to nothing.
    ASSERT_GT(reference.size(), 1000u);
    EXPECT_EQ(run.output, reference);
    EXPECT_GT(run.machine->stats().instructions, 10000u);
}

TEST_P(EmuCore, GuestAccessesAreChecked) {
    GuestRun run("trap_args", GetParam());
    ASSERT_TRUE(run.machine);
    uint8_t* heap = run.machine->addRegion("heap", VARDO_HEAP_BASE, 0x2000, true);
    ASSERT_NE(heap, nullptr);
    // The last word of the region: 0x1FFC + 4 is exactly 0x2000. One byte more crosses the end,
    // and the whole access is refused, not shortened.
    EXPECT_EQ(run.machine->translate(VARDO_HEAP_BASE + 0x1FFC, 4, true), heap + 0x1FFC);
    EXPECT_EQ(run.machine->translate(VARDO_HEAP_BASE + 0x1FFC, 5, true), nullptr);
    EXPECT_EQ(run.machine->translate(0, 4, false), nullptr);
    EXPECT_EQ(run.machine->translate(0x10000, 4, true), nullptr);  // text is read-only
    EXPECT_NE(run.machine->translate(0x10000, 4, false), nullptr);
    // The new range lies wholly inside the heap, from 0x1000 to its end at 0x2000.
    EXPECT_THROW(run.machine->addRegion("overlap", VARDO_HEAP_BASE + 0x1000, 0x1000, true),
                 std::runtime_error);
}

// One way to damage a good image: a single byte replaced at an offset in the ELF header, and a
// part of the error it must cause.
struct BadElf {
    const char* name;
    size_t offset;
    uint8_t value;
    const char* message;
};

TEST(EmuElf, LoaderRefusesDamagedImages) {
    std::vector<uint8_t> file;
    {
        FILE* f = std::fopen((kGuests + "/trap_args.elf").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // An int, so that a 0xFF byte in the file is not mistaken for EOF.
        int c;
        while ((c = std::fgetc(f)) != EOF) {
            file.push_back(uint8_t(c));
        }
        std::fclose(f);
    }
    emu::ElfImage image;
    std::string error;
    ASSERT_TRUE(emu::parseElf(file, image, error)) << error;
    EXPECT_EQ(image.entry, image.symbols.at("_start").value);
    // Multi-byte fields are big-endian, so offset 19 is the low byte of the machine field, while
    // 24 and 28 are the top bytes of the entry address and the program header offset. A header
    // offset of 0x34 becomes 0x7F000034, far beyond the file.
    const BadElf cases[] = {
        {"magic", 1, 'X', "not an ELF file"},
        {"little-endian", 5, 1, "big-endian"},
        {"64-bit", 4, 2, "32-bit"},
        {"machine", 19, 3, "not an ARM executable"},
        {"program headers far away", 28, 0x7F, "program headers lie outside"},
        {"entry outside", 24, 0x40, "entry point"},
    };
    for (const BadElf& c : cases) {
        // Each case starts from the intact bytes, so exactly one byte is wrong and the message can
        // be tied to it.
        std::vector<uint8_t> bad = file;
        bad[c.offset] = c.value;
        EXPECT_FALSE(emu::parseElf(bad, image, error)) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    }
    // Sixty bytes hold the 52-byte ELF header but at most 8 bytes of a 32-byte program header.
    std::vector<uint8_t> cut(file.begin(), file.begin() + 60);
    EXPECT_FALSE(emu::parseElf(cut, image, error));
}

}  // namespace

namespace {

TEST_P(EmuCore, StackOverflowHitsTheGuardPage) {
    emu::Machine::Config config;
    // Needed for the stackUsed figures checked at the end.
    config.measureStack = true;
    GuestRun run("stack_overflow", GetParam(), config);
    ASSERT_TRUE(run.machine);
    const emu::Symbol stack = run.image.symbols.at("_initStack");
    emu::RunResult r = run.machine->run();
    EXPECT_EQ(r.status, emu::kFaultStatus);
    EXPECT_EQ(run.output, "recursing\n");
    ASSERT_EQ(run.calls.size(), 1u);  // the entry set the thread's priority
    EXPECT_EQ(run.calls[0].number, 9u);
    EXPECT_EQ(run.calls[0].args[0], 0u);
    EXPECT_EQ(run.calls[0].args[1], 11u);
    // The exact faulting address depends on the frame layout, so only its first five hex digits,
    // the 4 KiB page, are compared. With a stack starting at 0x00020000, the word below is
    // 0x0001fffc and the text searched for ends in 0x0001f.
    EXPECT_NE(r.report.find("write to unmapped address 0x" +
                            [&] {
                                char text[16];
                                std::snprintf(text, sizeof text, "%08x", stack.value - 4);
                                return std::string(text, 5);  // the page below the stack
                            }()),
              std::string::npos)
        << r.report;
    // Painting sees written bytes only: the last frame may leave part of itself untouched.
    EXPECT_GT(run.machine->stats().stackUsed, int64_t(stack.size) - 128);
    EXPECT_LE(run.machine->stats().stackUsed, int64_t(stack.size));
}

}  // namespace

namespace {

struct FaultCase {
    // Passed to run() as the entry argument; it selects what the guest does.
    uint32_t which;
    const char* report;
};

// The faults guest with heap 0 and the tick counter mapped as on the board.
struct FaultRun : GuestRun {
    FaultRun(emu::Engine engine) : GuestRun("faults", engine) {
        if (machine) {
            machine->addRegion("heap 0", VARDO_HEAP_BASE, VARDO_HEAP_DEFAULT_SIZE, true);
            // A constant is enough here, as the case that touches the counter tries to write it.
            machine->addTickCounter(VARDO_TICK_COUNTER, [] { return 7u; });
        }
    }
};

const FaultCase kFaultCases[] = {
    {0, "guest fault: instruction fetch from unmapped address 0x00000000\n"},
    {1, "guest fault: unknown SVC 0x00000042 at 0x"},
    {2, "guest fault: undefined instruction 0xe7f000f0 at 0x"},
    {3, "guest fault: write to unmapped address 0x0e000000 at 0x"},
    {4, "guest fault: write to read-only address 0x00010000 at 0x"},
    {5, "guest fault: read from unmapped address 0xfffffff0 at 0x"},
    {6, "guest fault: instruction fetch from non-executable address 0x18000100\n"},
    {7, "guest fault: write to the read-only tick counter at 0x0d800010 at 0x"},
    {8, "guest fault: breakpoint at 0x"},
    {9, "guest fault: undefined instruction 0xe6bf0f30 at 0x"},
    {10, "guest fault: undefined instruction 0xe6ef0070 at 0x"},
    {11, "guest fault: undefined instruction 0xe19d0f9f at 0x"},
    {12, "guest fault: undefined instruction 0xee100f10 at 0x"},
    {13, "guest fault: undefined instruction 0xf1010000 at 0x"},
    {14, "guest fault: undefined instruction 0xe3000000 at 0x"},
    {15, "guest fault: undefined instruction 0xe14f0000 at 0x"},
    {16, "guest fault: undefined instruction 0xe8cd0003 at 0x"},
    {17, "guest fault: write to unmapped address 0x18100000 at 0x"},
    {18, "guest fault: read from unmapped address 0x18100000 at 0x"},
    {20, "guest fault: unknown SVC 0x00fffffe at 0x"},
    {21, "guest fault: unknown SVC 0x00ffffff at 0x"},
};

// An engine ordered ahead gets the regions added before it was there (without heap 0 the
// store below would fault on its first byte), and a stop asked for before it was there
// ends the run at its start.
TEST_P(EmuCore, AnEngineOrderedAheadTakesWhatWasSetUpBeforeIt) {
    GuestRun run("faults", GetParam(), {}, /*ahead=*/true);
    ASSERT_TRUE(run.machine);
    run.machine->addRegion("heap 0", VARDO_HEAP_BASE, VARDO_HEAP_DEFAULT_SIZE, true);
    emu::RunResult r = run.machine->run(17);
    EXPECT_EQ(r.report.rfind("guest fault: write to unmapped address 0x18100000 at 0x", 0), 0u)
        << r.report;
    GuestRun stopped("faults", GetParam(), {}, /*ahead=*/true);
    ASSERT_TRUE(stopped.machine);
    stopped.machine->requestStop();
    emu::RunResult s = stopped.machine->run(19);
    EXPECT_TRUE(s.interrupted);
    EXPECT_EQ(s.status, emu::kInterruptStatus);
    EXPECT_EQ(stopped.output, "");
}

TEST_P(EmuCore, EachGuestFaultEndsTheRunWithItsReport) {
    for (const FaultCase& c : kFaultCases) {
        // A new guest for each case, so output and machine state from one fault cannot leak into
        // the next.
        FaultRun run(GetParam());
        ASSERT_TRUE(run.machine);
        emu::RunResult r = run.machine->run(c.which);
        EXPECT_EQ(r.status, emu::kFaultStatus) << c.which;
        EXPECT_EQ(run.output, "before the fault\n") << c.which;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(r.report.rfind(c.report, 0), 0u) << c.which << ": " << r.report;
        EXPECT_NE(r.report.find(" lr=0x"), std::string::npos) << r.report;
    }
}

TEST_P(EmuCore, FaultReportNamesTheFaultingInstruction) {
    // The instruction itself, not the start of its block: the report's pc is the address
    // the report gives, and the word there is the store.
    FaultRun run(GetParam());
    ASSERT_TRUE(run.machine);
    emu::RunResult r = run.machine->run(3);
    size_t at = r.report.find(" at 0x");
    ASSERT_NE(at, std::string::npos) << r.report;
    // Skips the four characters of " at " and takes ten, "0x" plus eight digits; base 16 accepts
    // the prefix.
    uint32_t pc = uint32_t(std::stoul(r.report.substr(at + 4, 10), nullptr, 16));
    EXPECT_NE(r.report.find("pc=" + r.report.substr(at + 4, 10)), std::string::npos) << r.report;
    uint32_t word = 0;
    ASSERT_TRUE(run.machine->read32(pc, word));
    // The mask keeps the two bits that mark a single load or store and the load bit. A store such
    // as 0xE5801000 gives 0x04000000, while the load 0xE5901000 gives 0x04100000 and fails.
    EXPECT_EQ(word & 0x0C100000u, 0x04000000u) << std::hex << word;  // a single store
}

TEST_P(EmuCore, StatusRegisterWritesKeepTheDataBigEndian) {
    FaultRun run(GetParam());
    ASSERT_TRUE(run.machine);
    emu::RunResult r = run.machine->run(19);
    EXPECT_EQ(r.status, 0) << r.report;
    EXPECT_EQ(run.output, "before the fault\nbig-endian\n");
}

#ifdef VARDO_RECOMPILER_STAND_IN
// The recompiler engine takes the stand-in for its library's disassembler dependency from
// its own folder, and no library of that name from anywhere else (which would cost every
// start the large one's load).
TEST(EmuEngines, TheRecompilerLoadsTheDisassemblerStandInFromItsOwnFolder) {
    std::unique_ptr<emu::Cpu> cpu = emu::makeCpu(emu::Engine::Dynarmic, false);
    ASSERT_TRUE(cpu);
    std::ifstream maps("/proc/self/maps");
    std::string line, module;
    std::set<std::string> standIns;
    while (std::getline(maps, line)) {
        size_t slash = line.find('/');
        if (slash == std::string::npos) {
            continue;
        }
        std::string path = line.substr(slash);
        std::string dir = path.substr(0, path.rfind('/')), base = path.substr(path.rfind('/') + 1);
        if (base == "vardo-emu-dynarmic.so") {
            module = dir;
        } else if (base == VARDO_RECOMPILER_STAND_IN) {
            standIns.insert(dir);
        }
    }
    ASSERT_FALSE(module.empty()) << "the engine module is not loaded";
    EXPECT_EQ(standIns, std::set<std::string>{module});
}
#endif

INSTANTIATE_TEST_SUITE_P(Engines, EmuCore,
                         ::testing::Values(emu::Engine::Unicorn, emu::Engine::Dynarmic),
                         engineTestName);

}  // namespace

namespace {

// Which accesses touch a watched range: at its first and last byte and one step
// outside each, for the kinds it watches, and the first watched byte reported.
TEST(Watchpoints, AnAccessHitsWhenItTouchesTheRangeForItsKind) {
    emu::Watchpoints w;
    EXPECT_TRUE(w.empty());
    w.set(0x1000, 8, emu::kAccessWrite, true);
    w.set(0x2FFF, 2, emu::kAccessRead | emu::kAccessWrite, true);
    EXPECT_FALSE(w.empty());
    struct Case {
        uint32_t addr, size;
        unsigned kind;
        bool hit;
        uint32_t at;
    };
    const Case cases[] = {
        {0x0FFF, 1, emu::kAccessWrite, false, 0},     {0x0FFF, 2, emu::kAccessWrite, true, 0x1000},
        {0x0FFC, 4, emu::kAccessWrite, false, 0},     {0x0FFD, 4, emu::kAccessWrite, true, 0x1000},
        {0x1000, 4, emu::kAccessWrite, true, 0x1000}, {0x1007, 1, emu::kAccessWrite, true, 0x1007},
        {0x1008, 1, emu::kAccessWrite, false, 0},     {0x1004, 8, emu::kAccessWrite, true, 0x1004},
        {0x1000, 4, emu::kAccessRead, false, 0},      {0x2FFE, 1, emu::kAccessRead, false, 0},
        {0x2FFE, 2, emu::kAccessRead, true, 0x2FFF},  {0x3000, 4, emu::kAccessWrite, true, 0x3000},
        {0x3001, 1, emu::kAccessRead, false, 0},      {0xFFFFFFFF, 1, emu::kAccessRead, false, 0},
    };
    for (const Case& c : cases) {
        uint32_t at = 0;
        EXPECT_EQ(w.hit(c.addr, c.size, c.kind, at), c.hit) << std::hex << c.addr << "+" << c.size;
        if (c.hit) {
            EXPECT_EQ(at, c.at) << std::hex << c.addr;
        }
    }
    EXPECT_TRUE(w.onPage(0x1));
    EXPECT_TRUE(w.onPage(0x2));
    EXPECT_TRUE(w.onPage(0x3));
    EXPECT_FALSE(w.onPage(0x0));
    EXPECT_FALSE(w.onPage(0x4));
    // Removing one leaves the other; a range set twice needs two removals.
    w.set(0x2FFF, 2, emu::kAccessRead | emu::kAccessWrite, true);
    w.set(0x2FFF, 2, emu::kAccessRead | emu::kAccessWrite, false);
    uint32_t at = 0;
    EXPECT_TRUE(w.hit(0x3000, 1, emu::kAccessRead, at));
    w.set(0x2FFF, 2, emu::kAccessRead | emu::kAccessWrite, false);
    EXPECT_FALSE(w.hit(0x3000, 1, emu::kAccessRead, at));
    EXPECT_FALSE(w.onPage(0x3));
    w.set(0x1000, 8, emu::kAccessWrite, false);
    EXPECT_TRUE(w.empty());
}

}  // namespace
