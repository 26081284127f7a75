// The console and host-file layer: formatting, console pieces, line input, host files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/shell/console_fixture.h"
#include "tests/support/monitor_libc.h"

namespace {

// Formats through the monitor's function and checks that the returned count equals the stored
// length. That holds only for results shorter than the buffer, because the count also includes
// characters that were cut off.
std::string format(const char* fmt, ...) {
    char buf[256];
    // Filling the buffer with nonzero bytes means a missing terminator is not hidden by zeros that
    // happened to be there.
    std::memset(buf, 0x5A, sizeof buf);
    va_list args;
    va_start(args, fmt);
    int n = vardo_vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    EXPECT_GE(n, 0);
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf)) << fmt;
    return std::string(buf);
}

// What the host's C library makes of the same format: the reference for the standard
// conversions.
std::string reference(const char* fmt, ...) {
    char buf[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return std::string(buf);
}

TEST(Format, TheMonitorsConversions) {
    EXPECT_EQ(format("%d", 0), "0");
    EXPECT_EQ(format("%d", -42), "-42");
    EXPECT_EQ(format("%d", INT32_MIN), "-2147483648");
    EXPECT_EQ(format("%i", 17), "17");
    EXPECT_EQ(format("%3d", 5), "  5");
    EXPECT_EQ(format("%3d", -5), " -5");
    EXPECT_EQ(format("%3d", 12345), "12345");
    EXPECT_EQ(format("%8d", -106), "    -106");
    EXPECT_EQ(format("%u", 4294967295u), "4294967295");
    EXPECT_EQ(format("%s", "text"), "text");
    // A null string pointer prints as a fixed text instead of being read.
    EXPECT_EQ(format("%s", static_cast<const char*>(nullptr)), "(null)");
    EXPECT_EQ(format("%x", 0u), "0");
    EXPECT_EQ(format("%x", 0xdeadbeefu), "deadbeef");
    EXPECT_EQ(format("%X", 0xdeadbeefu), "DEADBEEF");
    EXPECT_EQ(format("%02x", 5u), "05");
    EXPECT_EQ(format("%02x", 0x1abu), "1ab");
    EXPECT_EQ(format("%04x", 0xbeu), "00be");
    EXPECT_EQ(format("%08x", 0x403ac68u), "0403ac68");
    EXPECT_EQ(format("%#x", 0u), "0");
    EXPECT_EQ(format("%#x", 0x1fu), "0x1f");
    // The width of 8 includes the 0x prefix, which leaves six digits for the number. On the next
    // line eight digits are needed, so the result grows to ten characters. Zero gets no prefix and
    // is padded to eight zeros.
    EXPECT_EQ(format("%#08x", 0x1234u), "0x001234");
    EXPECT_EQ(format("%#08x", 0x23456789u), "0x23456789");
    EXPECT_EQ(format("%#08x", 0u), "00000000");
    // The value has 16 hexadecimal digits when padded; without a width its three leading zeros are
    // not printed.
    EXPECT_EQ(format("%llx", 0x0001000200000003ull), "1000200000003");
    EXPECT_EQ(format("%llx", 0ull), "0");
    EXPECT_EQ(format("%016llx", 0x0001000256415246ull), "0001000256415246");
    EXPECT_EQ(format("%016llx", 0xFFFFFFFFFFFFFFFFull), "ffffffffffffffff");
    EXPECT_EQ(format("0x%016llx", 1ull), "0x0000000000000001");
    EXPECT_EQ(format("%c%c", 'o', 'k'), "ok");
    EXPECT_EQ(format("100%%"), "100%");
    EXPECT_EQ(format("/title/%08x/%08x/content", 0x10002u, 0x56415246u),
              "/title/00010002/56415246/content");
}

TEST(Format, AgreesWithTheHostLibraryOnStandardConversions) {
    const char* intFormats[] = {"%d", "%3d", "%8d", "%-5d|", "%05d", "%+d", "% d", "%.3d", "%i"};
    // The smallest int is written as a subtraction because 2147483648 itself does not fit an int.
    const int ints[] = {0, 1, -1, 7, -7, 123, -123, 99999, 2147483647, -2147483647 - 1};
    for (const char* f : intFormats) {
        for (int v : ints) {
            EXPECT_EQ(format(f, v), reference(f, v)) << f << " " << v;
        }
    }
    const char* hexFormats[] = {"%x",  "%X",    "%02x", "%04x",  "%08x", "%#x",
                                "%#X", "%#08x", "%#4x", "%-6x|", "%u",   "%8u"};
    const unsigned hexes[] = {0u, 1u, 0xfu, 0x10u, 0x1234u, 0xabcdefu, 0xffffffffu};
    for (const char* f : hexFormats) {
        for (unsigned v : hexes) {
            EXPECT_EQ(format(f, v), reference(f, v)) << f << " " << v;
        }
    }
    const char* longFormats[] = {"%llx", "%016llx", "%llu", "%lld", "%#llx"};
    // The values lie on both sides of the 32-bit limit, so a conversion that used only the low
    // half would differ from the reference.
    const unsigned long long longs[] = {
        0ull, 1ull, 0xffffffffull, 0x100000000ull, 0x0001000256415246ull, 0xffffffffffffffffull};
    for (const char* f : longFormats) {
        for (unsigned long long v : longs) {
            EXPECT_EQ(format(f, v), reference(f, v)) << f << " " << v;
        }
    }
    const char* textFormats[] = {"%s", "%8s|", "%-8s|", "%.2s", "%c"};
    for (const char* f : textFormats) {
        // This conversion takes a character rather than a pointer, so it needs an argument of
        // another type than the rest of the list.
        if (std::strcmp(f, "%c") == 0) {
            EXPECT_EQ(format(f, 'Z'), reference(f, 'Z'));
        } else {
            EXPECT_EQ(format(f, "abc"), reference(f, "abc")) << f;
        }
    }
    EXPECT_EQ(format("%ld|%lu|%lx", -5L, 5UL, 0xabcUL),
              reference("%ld|%lu|%lx", -5L, 5UL, 0xabcUL));
    EXPECT_EQ(format("%zu", static_cast<size_t>(77)), "77");
    // Each star takes its width from the arguments, before the value: width 4 for 7, then width 3,
    // left-aligned, for 8.
    EXPECT_EQ(format("%*d|%-*d|", 4, 7, 3, 8), reference("%*d|%-*d|", 4, 7, 3, 8));
}

TEST(Format, UnknownConversionsShowAsWrittenAndTakeNoArgument) {
    // If the unknown conversion consumed an argument, the 5 would be gone before the decimal
    // conversion could print it.
    EXPECT_EQ(format("%q%d", 5), "%q5");
    EXPECT_EQ(format("end%"), "end%");
    EXPECT_EQ(format("%5"), "%5");
}

TEST(Format, SnprintfCutsAndTerminatesButCountsEverything) {
    // The buffer is larger than the sizes passed below, so a byte written past the limit lands on
    // a filler character and can be seen.
    char buf[12];
    std::memset(buf, '#', sizeof buf);
    // Size 8 leaves room for seven characters and the terminator, yet the result is 12, the length
    // of the complete text. A caller can detect the cut by comparing the result with the size.
    EXPECT_EQ(vardo_snprintf(buf, 8, "%s", "hello, world"), 12);
    EXPECT_EQ(std::string(buf), "hello, ");
    EXPECT_EQ(buf[7], '\0');
    EXPECT_EQ(buf[8], '#') << "stored past the size";

    std::memset(buf, '#', sizeof buf);
    // Seven digits and the terminator fill the eight bytes, the longest result that is not cut.
    EXPECT_EQ(vardo_snprintf(buf, 8, "%d", 1234567), 7);  // exactly fits
    EXPECT_STREQ(buf, "1234567");

    std::memset(buf, '#', sizeof buf);
    // With a size of one there is room for the terminator and nothing else.
    EXPECT_EQ(vardo_snprintf(buf, 1, "abc"), 3);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '#');

    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(vardo_snprintf(buf, 0, "abc"), 3);
    EXPECT_EQ(buf[0], '#') << "a zero size stores nothing";
    // A null buffer is accepted together with size zero, which lets a caller measure a text before
    // storing it.
    EXPECT_EQ(vardo_snprintf(nullptr, 0, "%08x", 1u), 8);
}

// ---- console output pieces ----

class PrintfTest : public ConsoleTest {};

TEST_F(PrintfTest, OutputReachesTheConsoleInPiecesOfFifteen) {
    std::string forty(40, 'a');
    for (int i = 0; i < 40; i++) {
        // Neighbouring letters differ, so a piece that was lost, repeated or out of order would
        // change the result. Forty characters come out as 15, 15 and 10.
        forty[i] = static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(vardo_printf("%s", forty.c_str()), 40);
    EXPECT_EQ(pieces(), (std::vector<std::string>{forty.substr(0, 15), forty.substr(15, 15),
                                                  forty.substr(30, 10)}));
    clearOutput();
    EXPECT_EQ(vardo_printf("exactly fifteen"), 15);
    // A text of exactly 15 must not be followed by an empty piece.
    EXPECT_EQ(pieces(), std::vector<std::string>{"exactly fifteen"});
    clearOutput();
    EXPECT_EQ(vardo_printf("sixteen chars..."), 16);
    EXPECT_EQ(pieces(), (std::vector<std::string>{"sixteen chars..", "."}));
    clearOutput();
    EXPECT_EQ(vardo_printf("%s", ""), 0);
    // Empty output makes no console request at all.
    EXPECT_TRUE(pieces().empty());
}

// Text, padding and text again, each starting at every position of a word and of a
// piece, and each as long as a piece or a word and one either side: the output is the
// produced text cut into pieces of fifteen, whatever the stretches it came in.
TEST_F(PrintfTest, PiecesAreTheTextCutEveryFifteenWhereverItsPartsStartAndEnd) {
    std::string letters;
    for (int i = 0; i < 40; i++) {
        letters.push_back(static_cast<char>('A' + i % 26));
    }
    for (int before = 0; before <= 16; before++) {
        for (int pad = 0; pad <= 9; pad++) {
            for (int after = 0; after <= 33; after++) {
                std::string head = letters.substr(0, size_t(before));
                std::string tail = letters.substr(size_t(40 - after));
                clearOutput();
                int n = vardo_printf("%s%*s%s", head.c_str(), pad, "", tail.c_str());
                std::string produced = head + std::string(size_t(pad), ' ') + tail;
                ASSERT_EQ(n, int(produced.size()));
                std::vector<std::string> cut;
                for (size_t at = 0; at < produced.size(); at += 15) {
                    cut.push_back(produced.substr(at, 15));
                }
                ASSERT_EQ(pieces(), cut) << before << " + " << pad << " + " << after;
            }
        }
    }
}

TEST_F(PrintfTest, PiecesCountConvertedCharacters) {
    // pieces follow the produced text, not the format
    EXPECT_EQ(vardo_printf("Device ID: 0x%08x\n", 0x0403ac68u), 22);
    // The fixed text up to 0x has 13 characters, so the first piece takes two digits of the
    // number. The other six and the newline make the second piece: 15 + 7 = 22.
    EXPECT_EQ(pieces(), (std::vector<std::string>{"Device ID: 0x04", "03ac68\n"}));
    EXPECT_EQ(output(), "Device ID: 0x0403ac68\n");
}

// ---- console line input ----

class GetsTest : public ConsoleTest {
  protected:
    // Reads one line into a prefilled buffer, so that a missing terminator would show. It also
    // checks that the buffer itself is returned and that no more than 128 characters arrive.
    std::string line() {
        char buf[256];
        std::memset(buf, 0x77, sizeof buf);
        EXPECT_EQ(vardo_gets(buf), buf);
        EXPECT_LE(std::strlen(buf), 128u);
        return buf;
    }
};

TEST_F(GetsTest, DeliversOneLineWithoutItsNewline) {
    useInput("ls /\nhelp\r\n\nlast");
    EXPECT_EQ(line(), "ls /");
    EXPECT_EQ(line(), "help\r") << "the carriage return stays";
    EXPECT_EQ(line(), "");
    EXPECT_EQ(line(), "last");
    // The last text has no newline but is still delivered as a line, and the end of input is not
    // counted yet. The following call finds nothing, gives an empty line and raises the count to
    // 1.
    EXPECT_EQ(consoleEnds(), 0);
    EXPECT_EQ(line(), "");
    EXPECT_EQ(consoleEnds(), 1);
}

TEST_F(GetsTest, OpensTheConsoleForReadingEachTime) {
    useInput("a\nb\n");
    line();
    line();
    // Two lines read mean two opens: the console handle is not kept from one call to the next.
    ASSERT_EQ(openRequests().size(), 2u);
    for (const OpenRequest& r : openRequests()) {
        EXPECT_EQ(r.name, ":tt");
        EXPECT_EQ(r.mode, 0u);
    }
}

TEST_F(GetsTest, ALongLineGivesItsFirst128AndItsRestNeverRuns) {
    std::string longLine;
    for (int i = 0; i < 300; i++) {
        // A pattern of 23 letters does not line up with 128, so text taken from a wrong offset
        // would not match.
        longLine += static_cast<char>('A' + i % 23);
    }
    useInput(longLine + "\nnext\n");
    // The notice about dropped text goes to stderr, apart from the console output that the fixture
    // records.
    testing::internal::CaptureStderr();
    EXPECT_EQ(line(), longLine.substr(0, 128));
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line(), "next") << "the rest of the long line came as a line of its own";
    EXPECT_NE(said.find("longer than 128 characters"), std::string::npos) << said;
    // Of 300 characters 128 are delivered, and 300 - 128 = 172 are reported as dropped.
    EXPECT_NE(said.find("172 characters were dropped"), std::string::npos) << said;
    // A single newline means one notice for the line, not one for each piece thrown away.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// At the limit and one step either side: a line of 128 characters is whole, its newline
// belongs to it; one more character is cut off and said so.
TEST_F(GetsTest, LinesAroundTheLimitOf128) {
    struct {
        size_t length;
        bool cut;
    } cases[] = {{127, false}, {128, false}, {129, true}, {130, true}};
    for (const auto& c : cases) {
        std::string text(c.length, 'x');
        // Each case supplies fresh input, and the second line proves that the first was consumed
        // through its newline, cut or not.
        useInput(text + "\nnext\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(line(), text.substr(0, 128)) << c.length;
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(line(), "next") << c.length;
        EXPECT_EQ(said.empty(), !c.cut) << c.length << ": " << said;
        if (c.cut) {
            // Builds the count with matching grammar: length 129 loses 1 character, length 130
            // loses 2 characters.
            std::string tail = std::to_string(c.length - 128) +
                               (c.length == 129 ? " character was" : " characters were");
            EXPECT_NE(said.find("its last " + tail + " dropped"), std::string::npos) << said;
        }
        EXPECT_EQ(consoleEnds(), 0);
    }
}

TEST_F(GetsTest, ALongLastLineWithoutNewlineEndsTheInputAfterItsFirst128) {
    useInput(std::string(200, 'y'));
    testing::internal::CaptureStderr();
    EXPECT_EQ(line(), std::string(128, 'y'));
    testing::internal::GetCapturedStderr();
    // Dropping the remaining 72 characters runs into the end of the input, but this is not counted
    // until the next call has no line to give.
    EXPECT_EQ(consoleEnds(), 0);
    EXPECT_EQ(line(), "");
    EXPECT_EQ(consoleEnds(), 1);
}

TEST_F(GetsTest, ANulByteEndsTheLine) {
    // The length is passed because the literal contains a NUL, where construction from a plain C
    // string would stop. The 11 bytes include both newlines.
    useInput(std::string("ab\0cd\nnext\n", 11));
    // The characters between the NUL and the newline are discarded, and the next line starts
    // cleanly after that newline.
    EXPECT_EQ(line(), "ab");
    EXPECT_EQ(line(), "next");
}

// ---- host files ----

class HostFileTest : public ConsoleTest {
  protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        char dir[] = "/tmp/vardo-shell-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    // Only the file named f is removed, so a test that created another name would leave the
    // directory behind. The directory must be empty before rmdir.
    void TearDown() override {
        std::remove(path("f").c_str());
        ::rmdir(dir_.c_str());
        ConsoleTest::TearDown();
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    void writeFile(const std::string& p, const std::string& content) {
        std::ofstream(p, std::ios::binary) << content;
    }
    std::string dir_;
};

TEST_F(HostFileTest, AShortReadKeepsWhatArrivedAndReturnsZero) {
    std::string content;
    for (int i = 0; i < 60; i++) {
        // The bytes run from 1 to 60 and so include line feed and carriage return, which must come
        // through a binary read unchanged.
        content += static_cast<char>(i + 1);
    }
    writeFile(path("f"), content);
    VioFile* f = vardo_fopen(path("f").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vardo_flen(f), 60);
    unsigned char buf[128];
    std::memset(buf, 0xEE, sizeof buf);
    // Asking for 100 bytes from a file of 60 returns 0, where the standard fread would return 60.
    // A caller cannot learn from the result how much arrived, although the bytes are in the
    // buffer.
    EXPECT_EQ(vardo_fread(buf, 1, 100, f), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 60), content);
    for (int i = 60; i < 128; i++) {
        ASSERT_EQ(buf[i], 0xEE) << "byte " << i << " touched";
    }
    // at the end of the file nothing is stored
    buf[0] = 0;
    EXPECT_EQ(vardo_fread(buf, 1, 1, f), 0u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(vardo_fclose(f), 0);
}

TEST_F(HostFileTest, AFullReadReturnsTheElementCount) {
    writeFile(path("f"), std::string(60, 'x'));
    VioFile* f = vardo_fopen(path("f").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[60];
    // The result counts elements, not bytes. Three elements of 10 and one of 30 use up the 60
    // bytes, so the read after them gets nothing.
    EXPECT_EQ(vardo_fread(buf, 10, 3, f), 3u);
    EXPECT_EQ(vardo_fread(buf, 30, 1, f), 1u);
    EXPECT_EQ(vardo_fread(buf, 1, 1, f), 0u);
    EXPECT_EQ(vardo_fclose(f), 0);
}

TEST_F(HostFileTest, OpenModesFollowTheSemihostingNumbers) {
    writeFile(path("f"), "abc");
    struct ModeCase {
        const char* mode;
        uint32_t number;
    };
    // The letter gives the base, 0 for r, 4 for w and 8 for a; b adds 1 and a plus sign adds 2, so
    // a+b is 8 + 2 + 1 = 11. Unknown or empty modes fall back to 0, a plain read.
    const ModeCase cases[] = {{"r", 0},   {"rb", 1},   {"r+", 2},  {"r+b", 3}, {"w", 4},
                              {"wb", 5},  {"w+", 6},   {"w+b", 7}, {"a", 8},   {"ab", 9},
                              {"a+", 10}, {"a+b", 11}, {"x", 0},   {"", 0}};
    for (const ModeCase& c : cases) {
        // The open log is emptied for each mode, so its first entry belongs to the open just made.
        openRequests().clear();
        VioFile* f = vardo_fopen(path("f").c_str(), c.mode);
        ASSERT_EQ(openRequests().size(), 1u);
        EXPECT_EQ(openRequests()[0].mode, c.number) << "mode '" << c.mode << "'";
        EXPECT_EQ(openRequests()[0].name, path("f"));
        ASSERT_NE(f, nullptr) << c.mode;
        EXPECT_EQ(vardo_fclose(f), 0);
    }
}

TEST_F(HostFileTest, ReadOpensLeaveTheFileAsItIs) {
    writeFile(path("f"), "abc");
    VioFile* f = vardo_fopen(path("f").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vardo_flen(f), 3);
    EXPECT_EQ(vardo_fclose(f), 0);
    // a write open truncates: the mode number did reach the host
    f = vardo_fopen(path("f").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The same file had length 3 a moment ago, so zero here shows that the write open emptied it.
    EXPECT_EQ(vardo_flen(f), 0);
    EXPECT_EQ(vardo_fclose(f), 0);
}

TEST_F(HostFileTest, MissingFilesAndNullHandles) {
    EXPECT_EQ(vardo_fopen(path("missing").c_str(), "rb"), nullptr);
    char c = 0;
    // A null handle, as a failed open returns it, is answered with an ordinary failure value: no
    // elements read, and -1 for length and close.
    EXPECT_EQ(vardo_fread(&c, 1, 1, nullptr), 0u);
    EXPECT_EQ(vardo_flen(nullptr), -1);
    EXPECT_EQ(vardo_fclose(nullptr), -1);
}

}  // namespace
