// The monitor's memory and string routines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/monitor_libc.h"

namespace {

TEST(Strings, MemmoveCopiesOverlappingRangesBothWays) {
    char a[] = "0123456789";
    // The destination lies above the source, so bytes 0 to 5 must land at 2 to 7 unharmed. A plain
    // forward byte copy would reread bytes it had just overwritten and give "0101010189".
    vardo_memmove(a + 2, a, 6);
    EXPECT_STREQ(a, "0101234589");
    char b[] = "0123456789";
    // Here the destination lies below the source, and a backward copy is the one that would go
    // wrong, giving "6786786789".
    vardo_memmove(b, b + 3, 6);
    EXPECT_STREQ(b, "3456786789");
    char c[4] = {};
    vardo_memcpy(c, "xyz", 3);
    EXPECT_STREQ(c, "xyz");
}

// Every pair of offsets within two words of each other and every length up to five
// words, against a plain byte-by-byte reference: the word loops, their byte heads and
// tails, and overlaps by exactly a word either way (aligned alike) are all reached.
TEST(Strings, MemmoveAtEveryAlignmentOverlapAndLength) {
    // The highest byte reached is 23 + 20 - 1 = 42 and the lowest is 0, so every case stays inside
    // the area.
    alignas(8) unsigned char area[64];
    unsigned char want[64];
    for (size_t src = 8; src < 16; src++) {
        for (size_t dst = src - 8; dst <= src + 8; dst++) {
            for (size_t n = 0; n <= 20; n++) {
                for (size_t i = 0; i < sizeof area; i++) {
                    // 7 is odd, so the 64 values all differ modulo 256 and a byte copied from the
                    // wrong place shows. Both arrays are refilled because the previous case
                    // changed them.
                    area[i] = want[i] = (unsigned char)(i * 7 + 1);
                }
                // The reference goes through a separate buffer, so overlap cannot affect it.
                unsigned char copy[64];
                for (size_t i = 0; i < n; i++) {
                    copy[i] = want[src + i];
                }
                for (size_t i = 0; i < n; i++) {
                    want[dst + i] = copy[i];
                }
                EXPECT_EQ(vardo_memmove(area + dst, area + src, n), area + dst);
                // Comparing the whole area also catches a write outside the destination range.
                ASSERT_EQ(std::memcmp(area, want, sizeof area), 0)
                    << "from offset " << src << " to " << dst << ", " << n << " bytes";
            }
        }
    }
}

// memcpy and memset at every alignment of both ends and every length up to five words,
// with the bytes just outside the range left alone.
TEST(Strings, MemcpyAndMemsetAtEveryAlignmentAndLength) {
    // Offset 7 plus 20 bytes ends at 27, which leaves untouched bytes after the range in each
    // case. No byte of the source pattern equals the 0xEE filler, so a byte that was not copied
    // cannot pass for a copied one.
    alignas(8) unsigned char from[48], to[48];
    for (size_t i = 0; i < sizeof from; i++) {
        from[i] = (unsigned char)(i * 13 + 5);
    }
    for (size_t s = 0; s < 8; s++) {
        for (size_t d = 0; d < 8; d++) {
            for (size_t n = 0; n <= 20; n++) {
                std::memset(to, 0xEE, sizeof to);
                EXPECT_EQ(vardo_memcpy(to + d, from + s, n), to + d);
                for (size_t i = 0; i < sizeof to; i++) {
                    // With s = 3, d = 5 and n = 4, bytes 5 to 8 must hold from[3] to from[6] and
                    // the rest the filler.
                    unsigned char expected = i >= d && i < d + n ? from[s + i - d] : 0xEE;
                    ASSERT_EQ(to[i], expected)
                        << "from " << s << " to " << d << ", " << n << " bytes: byte " << i;
                }
            }
        }
        // A fill has only one alignment to vary, so it runs once per s, outside the loop over d.
        for (size_t n = 0; n <= 20; n++) {
            std::memset(to, 0xEE, sizeof to);
            EXPECT_EQ(vardo_memset(to + s, 0x5A, n), to + s);
            for (size_t i = 0; i < sizeof to; i++) {
                ASSERT_EQ(to[i], i >= s && i < s + n ? 0x5A : 0xEE)
                    << "at " << s << ", " << n << " bytes: byte " << i;
            }
        }
    }
}

TEST(Strings, MemsetAndMemcmp) {
    unsigned char a[5];
    vardo_memset(a, 0x1AB, sizeof a);  // only the low byte counts
    for (unsigned char x : a) {
        EXPECT_EQ(x, 0xAB);
    }
    // As signed bytes 0x80 would be -128 and sort below 0x7F, turning both results round.
    const unsigned char lo[] = {1, 2, 0x7F};
    const unsigned char hi[] = {1, 2, 0x80};
    EXPECT_LT(vardo_memcmp(lo, hi, 3), 0) << "bytes compare unsigned";
    EXPECT_GT(vardo_memcmp(hi, lo, 3), 0);
    // The only difference is at index 2, just outside this length.
    EXPECT_EQ(vardo_memcmp(lo, hi, 2), 0);
    EXPECT_EQ(vardo_memcmp(lo, hi, 0), 0);
}

TEST(Strings, LengthsAndComparisons) {
    EXPECT_EQ(vardo_strlen(""), 0u);
    EXPECT_EQ(vardo_strlen("title"), 5u);
    EXPECT_EQ(vardo_strnlen("title", 3), 3u);
    EXPECT_EQ(vardo_strnlen("ti", 8), 2u);
    EXPECT_EQ(vardo_strcmp("abc", "abc"), 0);
    // The NUL that ends the shorter string is compared with 'c' and ranks lower.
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
    // The explicit length keeps the embedded NULs in the comparison. The last two bytes show that
    // padding stops at n = 6.
    EXPECT_EQ(std::string(field, 8), std::string("abc\0\0\0##", 8));
    std::memset(field, '#', sizeof field);
    vardo_strncpy(field, "abcdefgh", 4);
    EXPECT_EQ(std::string(field, 8), "abcd####") << "no NUL when the text fills the field";
}

TEST(Strings, StrrchrFindsTheLastOccurrence) {
    const char* path = "/title/00000001/00000002";
    // The slashes are at 0, 6 and 15.
    EXPECT_EQ(vardo_strrchr(path, '/'), path + 15);
    EXPECT_EQ(vardo_strrchr(path, 'x'), nullptr);
    // The terminator counts as part of the string, so searching for NUL finds the end.
    EXPECT_EQ(vardo_strrchr(path, '\0'), path + std::strlen(path));
}

}  // namespace
