// The wire records' accessors read each field at its own offset, big-endian, and
// nothing around it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "es/es_records.h"

namespace {

// A record filled with a background pattern, then one field written at its offset.
std::vector<uint8_t> recordWith(size_t size, uint8_t background, uint32_t offset, int width,
                                uint64_t value) {
    // The caller must keep offset + width within size, since the writes below are not checked.
    std::vector<uint8_t> r(size, background);
    for (int i = 0; i < width; i++) {
        // The most significant byte goes first. For width 2 and value 0x0203, i = 0 shifts by 8
        // and stores 0x02, then i = 1 shifts by 0 and stores 0x03.
        r[offset + i] = uint8_t(value >> (8 * (width - 1 - i)));
    }
    return r;
}

// One field of one record. read widens the accessor's result to 64 bits, so a single table can
// hold fields of one to eight bytes, and value must be the zero-extended number.
struct FieldCase {
    const char* name;
    size_t recordSize;
    uint32_t offset;
    int width;
    uint64_t value;
    std::function<uint64_t(const uint8_t*)> read;
};

void PrintTo(const FieldCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordField : public testing::TestWithParam<FieldCase> {};

TEST_P(RecordField, ReadsItsOwnBytesBigEndian) {
    const FieldCase& c = GetParam();
    // One background is not enough. A reader that took in an extra byte ahead of the field would
    // still give the right number over zeros, but not over 0xFF or 0x5A.
    for (uint8_t background : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x5A)}) {
        std::vector<uint8_t> r = recordWith(c.recordSize, background, c.offset, c.width, c.value);
        EXPECT_EQ(c.read(r.data()), c.value) << c.name << " over background " << int(background);
    }
}

// The cases work on raw bytes while the view accessors take typed pointers, so this and the next
// function convert between them.
const TmdView* asTmdView(const uint8_t* p) {
    return reinterpret_cast<const TmdView*>(p);
}
const TicketView* asTicketView(const uint8_t* p) {
    return reinterpret_cast<const TicketView*>(p);
}

// Room for three content records, 484 + 108 = 592 bytes, so index 2 is the last one that may be
// read. The view below has three as well, 92 + 48 = 140 bytes.
constexpr size_t kTmd = 484 + 36 * 3;
constexpr size_t kView = 92 + 16 * 3;
// The 16 bytes past the fixed 676 make room for the extension size field, which takes up bytes 680
// to 683.
constexpr size_t kTicket = 676 + 16;

// Content k of a tmd starts at 484 + 36 * k, with its 64-bit size at 8 and the low half of that
// size at 12. Content k of a view starts at 92 + 16 * k, with index at 4, type at 6 and size at 8.
// Cases with k above 0 check the step as well as the offset, and the size above 4 GiB fails if the
// accessor cuts it to 32 bits. The title type is signed, so it is cast to uint32_t to keep sign
// bits out of the 64-bit result.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordField,
    testing::Values(
        FieldCase{"tmd titleId", kTmd, 396, 8, 0x0001000256415246ull,
                  [](const uint8_t* p) { return tmdTitleId(p); }},
        FieldCase{"tmd numContents", kTmd, 478, 2, 0x0203,
                  [](const uint8_t* p) { return tmdNumContents(p); }},
        FieldCase{"tmd content 0 id", kTmd, 484, 4, 0x11223344,
                  [](const uint8_t* p) { return tmdContentId(p, 0); }},
        FieldCase{"tmd content 2 id", kTmd, 484 + 72, 4, 0x55667788,
                  [](const uint8_t* p) { return tmdContentId(p, 2); }},
        FieldCase{"tmd content 1 size", kTmd, 484 + 36 + 8, 8, 0x0000000123456789ull,
                  [](const uint8_t* p) { return tmdContentSize(p, 1); }},
        FieldCase{"tmd content 1 size low", kTmd, 484 + 36 + 12, 4, 0x89ABCDEF,
                  [](const uint8_t* p) { return tmdContentSizeLow(p, 1); }},
        FieldCase{"ticket formatVersion", kTicket, 444, 1, 0x01,
                  [](const uint8_t* p) { return ticketFormatVersion(p); }},
        FieldCase{"ticket ticketId", kTicket, 464, 8, 0x0102030405060708ull,
                  [](const uint8_t* p) { return ticketId(p); }},
        FieldCase{"ticket extensionSize", kTicket, 680, 4, 0x000000A8,
                  [](const uint8_t* p) { return ticketExtensionSize(p); }},
        FieldCase{"view version", kView, 0, 1, 0x7E,
                  [](const uint8_t* p) { return tmdViewVersion(asTmdView(p)); }},
        FieldCase{"view sysVersion", kView, 4, 8, 0x0000000100000024ull,
                  [](const uint8_t* p) { return tmdViewSysVersion(asTmdView(p)); }},
        FieldCase{"view titleId", kView, 12, 8, 0x0001000156415247ull,
                  [](const uint8_t* p) { return tmdViewTitleId(asTmdView(p)); }},
        FieldCase{"view titleType", kView, 20, 4, 0x00000001,
                  [](const uint8_t* p) { return uint32_t(tmdViewTitleType(asTmdView(p))); }},
        FieldCase{"view groupId", kView, 24, 2, 0x3031,
                  [](const uint8_t* p) { return tmdViewGroupId(asTmdView(p)); }},
        FieldCase{"view titleVersion", kView, 88, 2, 0x1F02,
                  [](const uint8_t* p) { return tmdViewTitleVersion(asTmdView(p)); }},
        FieldCase{"view numContents", kView, 90, 2, 0x0003,
                  [](const uint8_t* p) { return tmdViewNumContents(asTmdView(p)); }},
        FieldCase{"view content 2 id", kView, 92 + 32, 4, 0xDEADBEEF,
                  [](const uint8_t* p) { return tmdViewContentId(asTmdView(p), 2); }},
        FieldCase{"view content 1 index", kView, 92 + 16 + 4, 2, 0x0102,
                  [](const uint8_t* p) { return tmdViewContentIndex(asTmdView(p), 1); }},
        FieldCase{"view content 1 type", kView, 92 + 16 + 6, 2, 0x8001,
                  [](const uint8_t* p) { return tmdViewContentType(asTmdView(p), 1); }},
        FieldCase{"view content 0 size above 4 GiB", kView, 92 + 8, 8, 0x0000000500000010ull,
                  [](const uint8_t* p) { return tmdViewContentSize(asTmdView(p), 0); }},
        FieldCase{"ticket view version", 216, 0, 1, 0x02,
                  [](const uint8_t* p) { return ticketViewVersion(asTicketView(p)); }},
        FieldCase{"ticket view ticketId", 216, 4, 8, 0x8877665544332211ull,
                  [](const uint8_t* p) { return ticketViewTicketId(asTicketView(p)); }},
        FieldCase{"ticket view deviceId", 216, 12, 4, 0x0403AC68,
                  [](const uint8_t* p) { return ticketViewDeviceId(asTicketView(p)); }},
        FieldCase{"ticket view titleId", 216, 16, 8, 0x0001000256415248ull,
                  [](const uint8_t* p) { return ticketViewTitleId(asTicketView(p)); }},
        FieldCase{"ticket view sysAccessMask", 216, 24, 2, 0xA1B2,
                  [](const uint8_t* p) { return ticketViewSysAccessMask(asTicketView(p)); }},
        FieldCase{"ticket view ticketVersion", 216, 26, 2, 0xC3D4,
                  [](const uint8_t* p) { return ticketViewTicketVersion(asTicketView(p)); }},
        FieldCase{"ticket view accessTitleId", 216, 28, 4, 0x00010002,
                  [](const uint8_t* p) { return ticketViewAccessTitleId(asTicketView(p)); }},
        FieldCase{"ticket view accessTitleMask", 216, 32, 4, 0xFFFF0000,
                  [](const uint8_t* p) { return ticketViewAccessTitleMask(asTicketView(p)); }},
        FieldCase{"ticket view licenseType", 216, 36, 1, 0x05,
                  [](const uint8_t* p) { return ticketViewLicenseType(asTicketView(p)); }}),
    [](const testing::TestParamInfo<FieldCase>& info) {
        // Test names may hold only letters, digits and underscores, so "tmd content 0 id" becomes
        // tmd_content_0_id. Names in the table must stay distinct after this change.
        std::string name = info.param.name;
        for (char& ch : name) {
            // The cast matters because isalnum is undefined for a negative char.
            if (!isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

// The field is a signed 32-bit number: four 0xFF bytes are -1, not 4294967295. The table above
// cannot show this, as it compares unsigned values.
TEST(TmdViewRecord, TitleTypeAllOnesReadsAsMinusOne) {
    std::vector<uint8_t> r = recordWith(kView, 0, 20, 4, 0xFFFFFFFF);
    EXPECT_EQ(tmdViewTitleType(asTmdView(r.data())), -1);
}

TEST(TicketViewRecord, CidxMaskIsTheSixtyFourBytesAtOffset86InStoredOrder) {
    alignas(32) TicketView view;
    std::memset(view.raw, 0xEE, sizeof view.raw);
    for (int i = 0; i < 64; i++) {
        // Bytes 86 to 149 get the values 1 to 64, so a shifted or reordered mask fails at the
        // index where it differs, and none of them equals the 0xEE fill.
        view.raw[86 + i] = uint8_t(i + 1);
    }
    const uint8_t* mask = ticketViewCidxMask(&view);
    // The accessor returns a pointer into the view and not a copy, so the mask is valid only as
    // long as the view is.
    EXPECT_EQ(mask - view.raw, 86);
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(mask[i], i + 1) << i;
    }
    // These are raw[85] and raw[150], the neighbours on either side. They confirm that the 64
    // bytes checked are the whole pattern.
    EXPECT_EQ(mask[-1], 0xEE);
    EXPECT_EQ(mask[64], 0xEE);
}

// A view is 216 bytes, which is 6 * 32 + 24, so each one starts 24 bytes further past a 32-byte
// boundary than the one before. View 1 is 24 past, view 2 is 48 - 32 = 16, view 3 is 8, and view 4
// at 864 = 27 * 32 is aligned again. Code that needs an aligned view cannot simply take an element
// of an array.
TEST(TicketViewRecord, ArrayViewsSitAt216StepsAndOnlyEveryFourthIs32Aligned) {
    alignas(32) static TicketView views[5];
    const uint8_t* base = views[0].raw;
    const int expectedOffset[] = {0, 216, 432, 648, 864};
    const int expectedPastBoundary[] = {0, 24, 16, 8, 0};
    for (int k = 0; k < 5; k++) {
        EXPECT_EQ(views[k].raw - base, expectedOffset[k]) << k;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(&views[k]) % 32, unsigned(expectedPastBoundary[k]))
            << k;
    }
}

TEST(TicketRecord, LengthIs676WhenFormatVersionIsZeroWhateverTheExtensionFieldHolds) {
    // The zero background leaves the format version at byte 444 zero. The large value at 680 would
    // show at once in the length if it were added anyway.
    std::vector<uint8_t> t = recordWith(kTicket, 0, 680, 4, 0x12345678);
    EXPECT_EQ(ticketLength(t.data()), 676u);
}

TEST(TicketRecord, LengthAddsTheExtensionWhenFormatVersionIsNotZero) {
    // The buffer is as long as the ticket it describes, 676 + 168 = 844 bytes, and the extension
    // field holds only the 168.
    std::vector<uint8_t> t = recordWith(676 + 168, 0, 680, 4, 168);
    t[444] = 1;
    EXPECT_EQ(ticketLength(t.data()), 844u);
    // Any non-zero version counts, not just 1. As a signed byte 0x80 is negative, so a test for
    // greater than zero could miss it.
    t[444] = 0x80;
    EXPECT_EQ(ticketLength(t.data()), 844u);
}

// The same 484 + 36 * count as ES_GetTmdSize gives, here from the count alone. One content gives
// 520, and the largest 16-bit count gives 2359744, so the sum must be done in more than 16 bits.
TEST(TmdRecord, LengthByContentCount) {
    EXPECT_EQ(tmdLengthFor(0), 484u);
    EXPECT_EQ(tmdLengthFor(1), 520u);
    EXPECT_EQ(tmdLengthFor(512), 18916u);
    EXPECT_EQ(tmdLengthFor(0xFFFF), 2359744u);
}

}  // namespace
