// The ARMv5TE filter that the recompiler engine runs every fetched instruction through,
// and what the core does with instructions it does not have: on both engines such an
// instruction is an undefined instruction, and no instruction word whatever ends the
// host process.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/emu/armv5.h"
#include "sim/emu/elf.h"
#include "sim/emu/machine.h"

namespace {

struct ArmCase {
    const char* label;
    uint32_t word;
    uint32_t runs;  // what the filter lets the engine run
};

constexpr uint32_t kUndefined = emu::kArmUndefined;

TEST(Armv5Filter, ArmInstructionsTheCoreHasRunUnchanged) {
    const ArmCase cases[] = {
        {"mov r0, r1", 0xE1A00001u, 0xE1A00001u},
        {"ldr r0, [r1, #4]", 0xE5910004u, 0xE5910004u},
        {"strh r0, [r1]", 0xE1C100B0u, 0xE1C100B0u},
        {"ldrd r2, [r1]", 0xE1C120D0u, 0xE1C120D0u},
        {"stmdb sp!, {r4, lr}", 0xE92D4010u, 0xE92D4010u},
        {"ldmia sp!, {r4, pc}", 0xE8BD8010u, 0xE8BD8010u},
        {"clz r0, r1", 0xE16F0F11u, 0xE16F0F11u},
        {"qadd r0, r1, r2", 0xE1020051u, 0xE1020051u},
        {"smulbb r0, r1, r2", 0xE1600281u, 0xE1600281u},
        {"umull r0, r1, r2, r3", 0xE0810392u, 0xE0810392u},
        {"swp r0, r1, [r2]", 0xE1020091u, 0xE1020091u},
        {"blx r3", 0xE12FFF33u, 0xE12FFF33u},
        {"blx label", 0xFA000010u, 0xFA000010u},
        {"pld [r0]", 0xF5D0F000u, 0xF5D0F000u},
        {"bkpt 0x12", 0xE1200172u, 0xE1200172u},
        {"svc 0x123456", 0xEF123456u, 0xEF123456u},
        {"mrs r0, cpsr", 0xE10F0000u, 0xE10F0000u},
        {"msr cpsr_f, r0", 0xE128F000u, 0xE128F000u},
        {"movs r0, r1 (flags, not pc)", 0xE1B00001u, 0xE1B00001u},
        {"cmp pc-free compare", 0xE1500001u, 0xE1500001u},
    };
    for (const ArmCase& c : cases) {
        EXPECT_EQ(emu::armv5Instruction(c.word), c.runs) << c.label;
    }
}

TEST(Armv5Filter, InstructionsTheCoreLacksAreUndefined) {
    const ArmCase cases[] = {
        {"rev r0, r0", 0xE6BF0F30u, kUndefined},
        {"uxtb r0, r0", 0xE6EF0070u, kUndefined},
        {"sxth r0, r1", 0xE6BF0071u, kUndefined},
        {"sel r0, r1, r2", 0xE6810FB2u, kUndefined},
        {"uadd8 r0, r1, r2", 0xE6510F92u, kUndefined},
        {"ubfx r0, r1, #0, #8", 0xE7E70051u, kUndefined},
        {"ldrex r0, [sp]", 0xE19D0F9Fu, kUndefined},
        {"strex r0, r1, [r2]", 0xE1820F91u, kUndefined},
        {"ldrexd r0, [r2]", 0xE1B20F9Fu, kUndefined},
        {"umaal r0, r1, r2, r3", 0xE0410392u, kUndefined},
        {"mls r0, r1, r2, r3", 0xE0603291u, kUndefined},
        {"movw r0, #0", 0xE3000000u, kUndefined},
        {"movt r0, #0", 0xE3400000u, kUndefined},
        {"setend le", 0xF1010000u, kUndefined},
        {"cpsid i", 0xF10C0080u, kUndefined},
        {"dmb", 0xF57FF05Fu, kUndefined},
        {"rfeia sp", 0xF89D0A00u, kUndefined},
        {"smc #0", 0xE1600070u, kUndefined},
        {"mrc p15, 0, r0, c0, c0, 0", 0xEE100F10u, kUndefined},
        {"mcr p15, 0, r0, c7, c10, 4", 0xEE070F9Au, kUndefined},
        {"ldc p1, c0, [r0]", 0xED901100u, kUndefined},
        {"mrs r0, spsr", 0xE14F0000u, kUndefined},
        {"msr spsr_fc, r0", 0xE169F000u, kUndefined},
        {"stmia sp, {r0, r1}^", 0xE8CD0003u, kUndefined},
        {"ldmia sp!, {r0, pc}^", 0xE8FD8001u, kUndefined},
        {"movs pc, lr", 0xE1B0F00Eu, kUndefined},
        {"subs pc, lr, #4", 0xE25EF004u, kUndefined},
        {"the kernel's trap word", 0xE6000010u | (9u << 5), kUndefined},
    };
    for (const ArmCase& c : cases) {
        EXPECT_EQ(emu::armv5Instruction(c.word), c.runs) << c.label;
    }
}

TEST(Armv5Filter, StatusWritesKeepOnlyTheFlagField) {
    const ArmCase cases[] = {
        {"msr cpsr_fsxc, r0", 0xE12FF000u, 0xE128F000u},
        {"msr cpsr_x, r0 (the endianness byte)", 0xE122F000u, 0xE1A00000u},
        {"msr cpsr_c, #0x10", 0xE321F010u, 0xE1A00000u},
        {"msr cpsr_fc, #0xF0000010", 0xE329F20Fu, 0xE328F20Fu},
    };
    for (const ArmCase& c : cases) {
        EXPECT_EQ(emu::armv5Instruction(c.word), c.runs) << c.label;
    }
}

TEST(Armv5Filter, UserModeTranslatedAccessesArePlainPostIndexedOnes) {
    const ArmCase cases[] = {
        {"strt r3, [r1], r7, ror #12", 0xE4A13667u, 0xE4813667u},
        {"ldrbt r0, [r1], #4", 0xE4F10004u, 0xE4D10004u},
        {"ldr r0, [r1, #4]! (pre-indexed, stays)", 0xE5B10004u, 0xE5B10004u},
    };
    for (const ArmCase& c : cases) {
        EXPECT_EQ(emu::armv5Instruction(c.word), c.runs) << c.label;
    }
}

struct ThumbCase {
    const char* label;
    uint16_t half, next, previous;
    bool runs;
};

TEST(Armv5Filter, ThumbInstructionsOfLaterCoresAreUndefined) {
    const ThumbCase cases[] = {
        {"svc 0xab", 0xDFAB, 0x4770, 0x0000, true},
        {"bx lr", 0x4770, 0x0000, 0xDFAB, true},
        {"push {r4, lr}", 0xB510, 0, 0, true},
        {"pop {r4, pc}", 0xBD10, 0, 0, true},
        {"add sp, #16", 0xB004, 0, 0, true},
        {"bkpt 1", 0xBE01, 0, 0, true},
        {"bl prefix before its suffix", 0xF000, 0xF801, 0x0000, true},
        {"bl suffix after its prefix", 0xF801, 0x0000, 0xF000, true},
        {"blx suffix after its prefix", 0xE800, 0x0000, 0xF000, true},
        {"rev r0, r1", 0xBA08, 0, 0, false},
        {"uxtb r0, r1", 0xB2C8, 0, 0, false},
        {"sxth r0, r1", 0xB208, 0, 0, false},
        {"setend le", 0xB650, 0, 0, false},
        {"cpsid i", 0xB672, 0, 0, false},
        {"cbz r0, label", 0xB100, 0, 0, false},
        {"it eq", 0xBF08, 0, 0, false},
        {"32-bit encoding after a prefix", 0xF000, 0x8000, 0x0000, false},
        {"a suffix on its own", 0xF801, 0x0000, 0x4770, false},
        {"ldm.w as a first half", 0xE890, 0x0003, 0x4770, false},
    };
    for (const ThumbCase& c : cases) {
        uint16_t got = emu::thumbv5Instruction(c.half, c.next, c.previous);
        EXPECT_EQ(got == c.half, c.runs) << c.label;
        if (!c.runs) {
            EXPECT_EQ(got, emu::kThumbUndefined) << c.label;
        }
    }
}

// Each word as the first instruction of a one-word program (then a permanently
// undefined instruction), with r0-r3 and sp pointing into mapped data; one machine per
// engine, the word written in before each run.
constexpr uint32_t kWordAt = 0x1001C;

struct WordRunner {
    std::unique_ptr<emu::Machine> machine;

    explicit WordRunner(emu::Engine engine) {
        emu::ElfImage image;
        image.entry = 0x10000;
        emu::Segment text;
        text.vaddr = 0x10000;
        text.memSize = 0x1000;
        text.readable = text.executable = true;
        for (uint32_t w : {0xE59FD000u, 0xEA000000u, 0x00020800u,               // ldr sp, =0x20800
                           0xE1A0000Du, 0xE1A0100Du, 0xE1A0200Du, 0xE1A0300Du,  // r0-r3 = sp
                           0u, kUndefined}) {
            for (int b = 3; b >= 0; b--) {
                text.data.push_back(uint8_t(w >> (8 * b)));
            }
        }
        image.segments.push_back(text);
        emu::Machine::Config config;
        config.engine = engine;
        config.budget = 1000;
        machine = std::make_unique<emu::Machine>(image, config);
        machine->addRegion("data", 0x20000, 0x1000, true);
        machine->onKernelCall([](uint32_t, const uint32_t*, bool& known) {
            known = true;
            return 0;
        });
        machine->onHostCall([](uint32_t, uint32_t) {
            emu::HostAnswer a;
            a.stop = true;
            return a;
        });
    }

    emu::RunResult run(uint32_t word) {
        uint8_t* p = machine->debugAccess(kWordAt, 4);
        for (int b = 0; b < 4; b++) {
            p[b] = uint8_t(word >> (8 * (3 - b)));
        }
        machine->cpu().invalidate(kWordAt, 4);
        return machine->run(0);
    }
};

class AnyInstructionWord : public ::testing::TestWithParam<emu::Engine> {};

TEST_P(AnyInstructionWord, EndsTheRunWithoutEndingTheHost) {
    // A fixed sample of words from every encoding class: the run ends (with a report or
    // a request) and the test process is still here to check it.
    std::mt19937 random(20261224);
    WordRunner runner(GetParam());
    for (int i = 0; i < 20000; i++) {
        uint32_t word = uint32_t(random());
        emu::RunResult r = runner.run(word);
        char label[16];
        std::snprintf(label, sizeof label, "0x%08x", word);
        EXPECT_TRUE(r.status == emu::kFaultStatus || r.status == 0) << label << ": " << r.report;
    }
}

TEST_P(AnyInstructionWord, StoreIntoCodeRunsTheNewInstruction) {
    // Code in a writable segment: a routine runs (bx lr), the program stores a kernel
    // trap word over it and calls it again; the second call must make the trap.
    emu::ElfImage image;
    image.entry = 0x10000;
    emu::Segment text;
    text.vaddr = 0x10000;
    text.memSize = 0x1000;
    text.readable = text.writable = text.executable = true;
    for (uint32_t w : {0xE59F000Cu,     // ldr r0, [pc, #12]: the trap word
                       0xEB000003u,     // bl routine
                       0xE58F0008u,     // str r0, [pc, #8]: over the routine's first word
                       0xEB000001u,     // bl routine
                       kUndefined,      // the end
                       0xE60000F0u,     // the trap word of kernel call 7
                       0xE12FFF1Eu,     // routine: bx lr
                       0xE12FFF1Eu}) {  // bx lr
        for (int b = 3; b >= 0; b--) {
            text.data.push_back(uint8_t(w >> (8 * b)));
        }
    }
    image.segments.push_back(text);
    emu::Machine::Config config;
    config.engine = GetParam();
    emu::Machine m(image, config);
    std::vector<uint32_t> calls;
    m.onKernelCall([&](uint32_t n, const uint32_t*, bool& known) {
        calls.push_back(n);
        known = true;
        return 0;
    });
    emu::RunResult r = m.run(0);
    EXPECT_EQ(calls, std::vector<uint32_t>{7});
    EXPECT_EQ(r.report.rfind("guest fault: undefined instruction 0xe7f000f0 at 0x00010010", 0), 0u)
        << r.report;
}

INSTANTIATE_TEST_SUITE_P(Engines, AnyInstructionWord,
                         ::testing::Values(emu::Engine::Unicorn, emu::Engine::Dynarmic),
                         [](const ::testing::TestParamInfo<emu::Engine>& info) {
                             return std::string(emu::engineName(info.param));
                         });

TEST(EnginesAgreeOnInstructionsTheCoreLacks, ConditionalOnesAreSkippedWhenTheConditionFails) {
    // With the flags clear, NE holds and EQ does not: the refused instruction faults
    // under NE and is skipped under EQ (the run then meets the undefined word after it).
    WordRunner unicorn(emu::Engine::Unicorn), dynarmic(emu::Engine::Dynarmic);
    for (uint32_t body : {0x06BF0F30u, 0x019D0F9Fu, 0x0E100F10u, 0x03000000u, 0x04A13667u}) {
        for (uint32_t cond : {0x0u, 0x1u}) {
            uint32_t word = cond << 28 | body;
            emu::RunResult u = unicorn.run(word);
            emu::RunResult d = dynarmic.run(word);
            EXPECT_EQ(d.report, u.report) << std::hex << word;
            bool skipped = u.report.find("at 0x00010020") != std::string::npos;
            EXPECT_EQ(skipped, cond == 0 || body == 0x04A13667u) << std::hex << word << u.report;
        }
    }
}

TEST(EnginesAgreeOnInstructionsTheCoreLacks, BothReportAnUndefinedInstruction) {
    // The filter's refusals, run: both engines stop on the word with the same report.
    WordRunner unicorn(emu::Engine::Unicorn), dynarmic(emu::Engine::Dynarmic);
    for (uint32_t word : {0xE6BF0F30u, 0xE6EF0070u, 0xE19D0F9Fu, 0xE3000000u, 0xF1010000u,
                          0xEE100F10u, 0xE14F0000u, 0xE8CD0003u, 0xE0410392u, 0xF57FF05Fu}) {
        emu::RunResult u = unicorn.run(word);
        emu::RunResult d = dynarmic.run(word);
        char text[64];
        std::snprintf(text, sizeof text, "guest fault: undefined instruction 0x%08x at 0x0001001c",
                      word);
        EXPECT_EQ(u.report.rfind(text, 0), 0u) << u.report;
        EXPECT_EQ(d.report, u.report);
    }
}

}  // namespace
