// The monitor's memory and string routines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/monitor_libc.h"

namespace {

TEST(Strings, MemmoveCopiesOverlappingRangesBothWays) {
    char a[] = "0123456789";
    vardo_memmove(a + 2, a, 6);
    EXPECT_STREQ(a, "0101234589");
    char b[] = "0123456789";
    vardo_memmove(b, b + 3, 6);
    EXPECT_STREQ(b, "3456786789");
    char c[4] = {};
    vardo_memcpy(c, "xyz", 3);
    EXPECT_STREQ(c, "xyz");
}

TEST(Strings, MemsetAndMemcmp) {
    unsigned char a[5];
    vardo_memset(a, 0x1AB, sizeof a);  // only the low byte counts
    for (unsigned char x : a) {
        EXPECT_EQ(x, 0xAB);
    }
    const unsigned char lo[] = {1, 2, 0x7F};
    const unsigned char hi[] = {1, 2, 0x80};
    EXPECT_LT(vardo_memcmp(lo, hi, 3), 0) << "bytes compare unsigned";
    EXPECT_GT(vardo_memcmp(hi, lo, 3), 0);
    EXPECT_EQ(vardo_memcmp(lo, hi, 2), 0);
    EXPECT_EQ(vardo_memcmp(lo, hi, 0), 0);
}

TEST(Strings, LengthsAndComparisons) {
    EXPECT_EQ(vardo_strlen(""), 0u);
    EXPECT_EQ(vardo_strlen("title"), 5u);
    EXPECT_EQ(vardo_strnlen("title", 3), 3u);
    EXPECT_EQ(vardo_strnlen("ti", 8), 2u);
    EXPECT_EQ(vardo_strcmp("abc", "abc"), 0);
    EXPECT_LT(vardo_strcmp("ab", "abc"), 0);
    EXPECT_GT(vardo_strcmp("abd", "abc"), 0);
    EXPECT_LT(vardo_strcmp("a\x7f", "a\x80"), 0);
    EXPECT_EQ(vardo_strncmp("statfs", "stat", 4), 0);
    EXPECT_NE(vardo_strncmp("stat", "statf", 5), 0);
    EXPECT_EQ(vardo_strncmp("ab\0x", "ab\0y", 4), 0) << "nothing compared past the NUL";
}

TEST(Strings, StrncpyFillsTheFieldWithNuls) {
    char field[8];
    std::memset(field, '#', sizeof field);
    vardo_strncpy(field, "abc", 6);
    EXPECT_EQ(std::string(field, 8), std::string("abc\0\0\0##", 8));
    std::memset(field, '#', sizeof field);
    vardo_strncpy(field, "abcdefgh", 4);
    EXPECT_EQ(std::string(field, 8), "abcd####") << "no NUL when the text fills the field";
}

TEST(Strings, StrrchrFindsTheLastOccurrence) {
    const char* path = "/title/00000001/00000002";
    EXPECT_EQ(vardo_strrchr(path, '/'), path + 15);
    EXPECT_EQ(vardo_strrchr(path, 'x'), nullptr);
    EXPECT_EQ(vardo_strrchr(path, '\0'), path + std::strlen(path));
}

}  // namespace
