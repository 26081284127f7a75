// Board options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board/board.h"

namespace {

// Takes the strings by value because it both inserts a program name and hands out writable
// pointers into them. The argument array has exactly argc entries and no closing null pointer. The
// result is that of parseOptions: the tests expect 0 for accepted arguments and 2 for a usage
// error.
int parse(std::vector<std::string> args, board::Options& options, bool emulator = false) {
    // The name goes in before the pointers are collected, since an insert can move the strings and
    // leave earlier pointers dangling.
    args.insert(args.begin(), "vardo");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    return board::parseOptions(static_cast<int>(argv.size()), argv.data(), options, emulator);
}

TEST(Options, DefaultsWithoutArguments) {
    board::Options o;
    EXPECT_EQ(parse({}, o), 0);
    EXPECT_EQ(o.nand, "vardo.nand");
    EXPECT_FALSE(o.empty);
    EXPECT_EQ(o.tickStep, 0u);
    EXPECT_EQ(o.failAllocAfter, -1);
    EXPECT_FALSE(o.help);
}

TEST(Options, EveryRowReachesItsField) {
    board::Options o;
    // Values are given both as a separate word and after an equals sign, in decimal, hexadecimal
    // and negative form, so one call covers each way of writing them.
    EXPECT_EQ(parse({"--nand", "x.img", "--empty", "--ticks-step", "3", "--heap-size", "0x20000",
                     "--device-id=0x1234abcd", "--refuse-setuid", "-1017", "--refuse-setgid=-5",
                     "--fail-alloc-after", "2", "--help"},
                    o),
              0);
    EXPECT_EQ(o.nand, "x.img");
    EXPECT_TRUE(o.empty);
    EXPECT_EQ(o.tickStep, 3u);
    EXPECT_EQ(o.heapSize, 0x20000u);
    EXPECT_EQ(o.deviceId, 0x1234abcdu);
    EXPECT_EQ(o.refuseSetUid, -1017);
    EXPECT_EQ(o.refuseSetGid, -5);
    EXPECT_EQ(o.failAllocAfter, 2);
    EXPECT_TRUE(o.help);
}

TEST(Options, ShortHelpAndVersion) {
    board::Options h;
    EXPECT_EQ(parse({"-h"}, h), 0);
    EXPECT_TRUE(h.help);
    EXPECT_FALSE(h.version);
    board::Options v;
    // Version is accepted with the emulator flag set too, and must not switch help on as a side
    // effect.
    EXPECT_EQ(parse({"--version"}, v, true), 0);
    EXPECT_TRUE(v.version);
    EXPECT_FALSE(v.help);
    board::Options bad;
    testing::internal::CaptureStderr();
    // An option that takes no value is refused when one is attached with an equals sign.
    EXPECT_EQ(parse({"--version=1"}, bad), 2);
    // Fetching the text also ends the capture, which must happen before another capture of stderr
    // can start.
    testing::internal::GetCapturedStderr();
}

TEST(Options, EmulatorRowsOnlyForTheEmulator) {
    board::Options o;
    EXPECT_EQ(parse({"--elf", "v.elf", "--budget", "1000", "--stats"}, o, true), 0);
    EXPECT_EQ(o.elf, "v.elf");
    EXPECT_EQ(o.instructionBudget, 1000u);
    EXPECT_TRUE(o.stats);
    board::Options n;
    testing::internal::CaptureStderr();
    // The same words that were accepted above are refused once the emulator flag is false, and
    // reported like a name that does not exist.
    EXPECT_EQ(parse({"--elf", "v.elf"}, n, false), 2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown option '--elf'"),
              std::string::npos);
}

TEST(Options, BadArgumentsAreUsageErrors) {
    // The numeric rows sit just outside their types: 4294967296 is one more than 32 unsigned bits
    // hold, and 2147483648 one more than a signed 32-bit value holds. Others have trailing text,
    // an empty value, or no value.
    const std::vector<std::vector<std::string>> bad = {
        {"--frob"},
        {"nand.img"},
        {"--nand"},
        {"--ticks-step", "many"},
        {"--ticks-step", "-1"},
        {"--ticks-step", "4294967296"},
        {"--refuse-setuid", "2147483648"},
        {"--empty=yes"},
        {"--heap-size", "0x7fffffff"},
        {"--device-id", "12x"},
        {"--device-id", ""},
    };
    for (const auto& args : bad) {
        // A new object for each row keeps fields set by one failed parse from reaching the next.
        board::Options o;
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse(args, o), 2) << args[0];
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("vardo: "), std::string::npos) << err;
    }
}

TEST(Options, UsageListsTheRowsOfTheBoard) {
    testing::internal::CaptureStdout();
    board::printUsage("vardo", false);
    std::string native = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    board::printUsage("vardo-emu", true);
    std::string emu = testing::internal::GetCapturedStdout();
    for (const char* row : {"--nand IMAGE", "--empty", "--ticks-step N", "--heap-size BYTES",
                            "--device-id ID", "--refuse-setuid CODE", "--refuse-setgid CODE",
                            "--fail-alloc-after N", "--help", "--version"}) {
        EXPECT_NE(native.find(row), std::string::npos) << row;
        EXPECT_NE(emu.find(row), std::string::npos) << row;
    }
    // These rows must be missing from the native text as well as present in the emulator's, so a
    // listing that ignored the flag would fail here.
    for (const char* row : {"--elf PATH", "--budget N", "--stats"}) {
        EXPECT_EQ(native.find(row), std::string::npos) << row;
        EXPECT_NE(emu.find(row), std::string::npos) << row;
    }
}

}  // namespace
