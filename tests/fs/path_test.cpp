// Resolution of typed names against the working directory, and the access names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "monitor/fscmd.h"

namespace {

// A fatal assertion returns from this helper alone, so after a failure the calling test goes on
// with the old cur. The strict comparison leaves at least one byte for the NUL, and clearing the
// whole array first removes the tail of a longer earlier path.
void setCur(const std::string& dir) {
    ASSERT_LT(dir.size(), sizeof(cur));
    std::memset(cur, 0, sizeof(cur));
    std::memcpy(cur, dir.data(), dir.size());
}

// The area starts filled with a marker so that "nothing written" can be told apart.
std::string resolve(const std::string& name) {
    char area[64];
    std::memset(area, '#', sizeof(area));
    getAbsolutePath(name.c_str(), area);
    // The terminator is looked for before the buffer is turned into a string, because that
    // conversion would read past the 64 bytes if none were there. Without a NUL, a buffer still
    // full of '#' means nothing was written; a mixture means a path was written without its end.
    if (std::memchr(area, '\0', sizeof(area)) == nullptr) {
        return std::all_of(area, area + sizeof(area), [](char c) { return c == '#'; })
                   ? "<nothing>"
                   : "<unterminated>";
    }
    return area;
}

// A directory of exactly n characters: "/" then n - 1 letters.
std::string dirOf(size_t n) {
    // n must be at least 1, since n - 1 is unsigned and would wrap to a huge length for 0.
    return "/" + std::string(n - 1, 'd');
}

// One row of the table: the working directory, the name typed in it and the path that must come
// out. The description also becomes the test's name, so two rows must not reduce to the same
// letters and digits.
struct PathCase {
    const char* what;
    std::string cur;
    std::string name;
    std::string expected;  // "<nothing>" when no path is built
};

class ResolveTest : public ::testing::TestWithParam<PathCase> {};

// A test name from a case's description: letters and digits kept, the rest joined by '_'.
std::string testName(const char* what) {
    std::string name;
    // A run of other characters gives a single '_', and none is put at the start: "10 + 1 + 52
    // fits" becomes "10_1_52_fits". GoogleTest accepts only letters, digits and underscores here.
    // The cast matters because isalnum is undefined for negative char values.
    for (const char* p = what; *p != '\0'; p++) {
        bool word = std::isalnum(static_cast<unsigned char>(*p)) != 0;
        if (word) {
            name += *p;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name;
}

TEST_P(ResolveTest, BuildsThePathOrNothing) {
    const PathCase& c = GetParam();
    setCur(c.cur);
    EXPECT_EQ(resolve(c.name), c.expected) << c.what;
}

// These lengths sit on both sides of the 64-byte limit, which includes the NUL. From a directory
// of 10 characters, 10 + 1 + 52 = 63 fits and 53 gives 64, one too many. From the root the slash
// is not doubled, so 1 + 62 = 63 fits and 63 does not.
const std::string kName52(52, 'n');
const std::string kName53(53, 'n');
const std::string kName62(62, 'r');
const std::string kName63(63, 'r');
const std::string kAbs63 = "/" + std::string(62, 'a');
const std::string kAbs64 = "/" + std::string(63, 'a');

// Besides the limits, the rows fix that resolution is plain joining: dots and repeated or trailing
// slashes are passed through, and a name that starts with '/' ignores the working directory. A
// path that is too long leaves the area untouched instead of being cut short.
INSTANTIATE_TEST_SUITE_P(
    Names, ResolveTest,
    ::testing::Values(PathCase{"root join has no double slash", "/", "title", "/title"},
                      PathCase{"one slash elsewhere", "/title", "00000001", "/title/00000001"},
                      PathCase{"absolute taken as it is", "/title", "/meta", "/meta"},
                      PathCase{"the root itself", "/title", "/", "/"},
                      PathCase{"absolute of 63 characters", "/", kAbs63, kAbs63},
                      PathCase{"absolute of 64 characters", "/", kAbs64, "<nothing>"},
                      PathCase{"10 + 1 + 52 fits", dirOf(10), kName52, dirOf(10) + "/" + kName52},
                      PathCase{"10 + 1 + 53 does not", dirOf(10), kName53, "<nothing>"},
                      PathCase{"root + 62 fits", "/", kName62, "/" + kName62},
                      PathCase{"root + 63 does not", "/", kName63, "<nothing>"},
                      PathCase{"two dots go unchanged", "/title", "..", "/title/.."},
                      PathCase{"one dot goes unchanged", "/", ".", "/."},
                      PathCase{"doubled and trailing slashes unchanged", "/a", "b//c/",
                               "/a/b//c/"}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return testName(info.param.what); });

TEST(Resolve, CopiesTheWorkingDirectoryPaddedWithNuls) {
    setCur("/title");
    char area[64];
    std::memset(area, '#', sizeof(area));
    getAbsolutePath("x", area);
    // "/title/x" and its NUL, then the NULs of the 64-byte copy of cur.
    EXPECT_STREQ(area, "/title/x");
    // The path takes bytes 0 to 7 and its NUL byte 8, which the string comparison has already
    // covered, so the check of the padding starts at 9.
    for (size_t i = 9; i < sizeof(area); i++) {
        EXPECT_EQ(area[i], '\0') << "byte " << i;
    }
}

TEST(Resolve, InitSetsTheRoot) {
    // A longer path is put in first, so that the loop below fails if init writes only "/" and a
    // NUL and leaves the rest of the old text behind.
    setCur("/title/00000001");
    EXPECT_EQ(isfsCmdInit(), 0);
    EXPECT_STREQ(cur, "/");
    for (size_t i = 1; i < sizeof(cur); i++) {
        EXPECT_EQ(cur[i], '\0') << "byte " << i;
    }
}

struct AccessCase {
    uint32_t value;
    uint32_t size;
    const char* expected;
};

class AccessTest : public ::testing::TestWithParam<AccessCase> {};

// The function must return the buffer it was given and keep within c.size, terminator included.
// With value 4 and size 4, "ILLEGAL" is cut to "ILL" plus its NUL; with size 1 only the NUL fits,
// so the result is empty.
TEST_P(AccessTest, NamesTheValue) {
    const AccessCase& c = GetParam();
    char area[16];
    std::memset(area, '#', sizeof(area));
    EXPECT_EQ(access(area, c.size, c.value), area);
    EXPECT_STREQ(area, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Values, AccessTest,
                         ::testing::Values(AccessCase{0, 16, "NONE"}, AccessCase{1, 16, "R"},
                                           AccessCase{2, 16, "W"}, AccessCase{3, 16, "RW"},
                                           AccessCase{4, 16, "ILLEGAL"},
                                           AccessCase{0xFFFFFFFFu, 16, "ILLEGAL"},
                                           AccessCase{4, 4, "ILL"}, AccessCase{3, 1, ""}),
                         [](const ::testing::TestParamInfo<AccessCase>& info) {
                             // Both numbers go into the name because values 3 and 4 each occur
                             // with two sizes, and GoogleTest needs distinct names; value 4 in 4
                             // bytes gives "value_4_in_4_bytes".
                             const AccessCase& c = info.param;
                             return "value_" + std::to_string(c.value) + "_in_" +
                                    std::to_string(c.size) + "_bytes";
                         });

// With size 0 there is no room even for a terminator, so the first byte must keep its marker,
// while the buffer is still returned.
TEST(Access, SizeZeroWritesNothing) {
    char area[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(access(area, 0, 1), area);
    EXPECT_EQ(area[0], '#');
}

}  // namespace
