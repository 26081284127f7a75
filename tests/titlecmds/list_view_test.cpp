// `list` and `view` against scripted title-service answers.
#include <cstdio>
#include <string>

#include "tests/titlecmds/title_fixture.h"
#include "titles/titles.h"

namespace titletest {
namespace {

// Checks the exact text, result codes and requests of the list and view commands. The list command
// asks for a title count and then for the IDs, and stores both in the shared titleIds and
// titleIdCount, through which the view command later turns an index into a title. The view command
// asks for contents, TMD view and ticket views in turn, and a scripted failure at one step shows
// whether it stops or goes on. Answers queued first are used first, so a test scripts its failure
// before it calls scriptTitle for the rest.
std::string line(const char* format, unsigned a, unsigned b) {
    char text[1024];
    std::snprintf(text, sizeof(text), format, a, b);
    return text;
}

using ListTest = TitleCommandTest;
using ViewTest = TitleCommandTest;

TEST_F(ListTest, MoreThan256TitlesAreCutTo256) {
    es->on(Kind::Ioctlv, kEsTitleCount).answer(0).put32(0, 0, 300);
    std::vector<uint8_t> list;
    for (uint32_t i = 0; i < 256; i++) {
        // The list is answered in host byte order, eight bytes for each ID, and the low word
        // equals the position in the list. A skipped or repeated entry would therefore show up in
        // the printed line.
        auto b = hostBytes(uint64_t(0x0001000100000000ULL) | i);
        list.insert(list.end(), b.begin(), b.end());
    }
    es->on(Kind::Ioctlv, kEsTitleList).answer(0).put(0, 0, list);

    // The list command takes no arguments and ignores the words given to it.
    EXPECT_EQ(run(titleListAll, "ignored words"), 0);

    std::string expected =
        "Number of titles: 300\nCan only retrieve up to 256 titles\nList of title IDs:\n";
    for (uint32_t i = 0; i < 256; i++) {
        char text[64];
        std::snprintf(text, sizeof(text), " %3u: 0x%08x%08x - Application\n", i, 0x00010001u, i);
        expected += text;
    }
    EXPECT_EQ(output(), expected);
    EXPECT_EQ(titleIdCount, 256u);
    auto data = esRequests(kEsTitleList);
    ASSERT_EQ(data.size(), 1u);
    // The service is asked for the 256 entries that fit and not for the 300 it reported. At eight
    // bytes each that makes the output length 2048.
    EXPECT_EQ(data[0].in(0).bytes, hostBytes(uint32_t(256)));
    EXPECT_EQ(data[0].out(0).length, 2048u);
    // The service writes straight into the shared index, so a larger request would run past the
    // end of that array.
    EXPECT_EQ(data[0].out(0).address, reinterpret_cast<uintptr_t>(titleIds));
}

// At the index's limit of 256 and one step either side: the limit line only above 256,
// as many IDs asked for and listed as fit, each once and in order.
TEST_F(ListTest, TitleCountsAtTheLimitAndOneStepEitherSide) {
    for (uint32_t count : {255u, 256u, 257u}) {
        SCOPED_TRACE(std::to_string(count) + " titles");
        es->reset();
        clearOutput();
        // The counts 255, 256 and 257 keep 255, 256 and 256 entries, so the list output is 2040,
        // 2048 and 2048 bytes long.
        uint32_t kept = count > 256 ? 256 : count;
        es->on(Kind::Ioctlv, kEsTitleCount).answer(0).put32(0, 0, count);
        std::vector<uint8_t> list;
        for (uint32_t i = 0; i < kept; i++) {
            // Starting the low word at 0x1000 keeps the ID distinct from the index printed in
            // front of it.
            auto b = hostBytes(uint64_t(0x0001000100000000ULL) | (0x1000 + i));
            list.insert(list.end(), b.begin(), b.end());
        }
        es->on(Kind::Ioctlv, kEsTitleList).answer(0).put(0, 0, list);
        EXPECT_EQ(run(titleListAll, ""), 0);
        std::string expected = "Number of titles: " + std::to_string(count) + "\n";
        if (count > 256) {
            expected += "Can only retrieve up to 256 titles\n";
        }
        expected += "List of title IDs:\n";
        for (uint32_t i = 0; i < kept; i++) {
            char text[64];
            std::snprintf(text, sizeof(text), " %3u: 0x%08x%08x - Application\n", i, 0x00010001u,
                          0x1000 + i);
            expected += text;
        }
        EXPECT_EQ(output(), expected);
        EXPECT_EQ(titleIdCount, kept);
        auto data = esRequests(kEsTitleList);
        ASSERT_EQ(data.size(), 1u);
        EXPECT_EQ(data[0].in(0).bytes, hostBytes(kept));
        EXPECT_EQ(data[0].out(0).length, 8 * kept);
    }
}

TEST_F(ListTest, FailedCountKeepsTheIndex) {
    // Two known entries are put in place first, so the checks below can tell an untouched index
    // from a cleared one.
    fillIndex({0x0000000100000002ULL, 0x0001000056415244ULL});
    es->on(Kind::Ioctlv, kEsTitleCount).answer(-1017);

    EXPECT_EQ(run(titleListAll, ""), -1017);

    EXPECT_EQ(output(), "Failed to get number of titles, rc=-1017\n");
    EXPECT_EQ(titleIdCount, 2u);
    EXPECT_EQ(titleIds[1], 0x0001000056415244ULL);
    // Without a count there is no number of IDs to ask for, so the list must not be requested.
    EXPECT_TRUE(esRequests(kEsTitleList).empty());
}

TEST_F(ListTest, FailedListKeepsTheNewCountAndClearedEntries) {
    fillIndex({0x0000000100000002ULL, 0x0001000056415244ULL});
    // The count succeeds and is stored before the list is requested. When that request fails, the
    // index therefore has three entries, and the two old IDs are gone instead of passing for
    // current ones.
    es->on(Kind::Ioctlv, kEsTitleCount).answer(0).put32(0, 0, 3);
    es->on(Kind::Ioctlv, kEsTitleList).answer(-106);

    EXPECT_EQ(run(titleListAll, ""), -106);

    EXPECT_EQ(output(), "Number of titles: 3\nFailed to get list of titles, rc=-106\n");
    EXPECT_EQ(titleIdCount, 3u);
    EXPECT_EQ(titleIds[0], 0u);
    EXPECT_EQ(titleIds[1], 0u);
}

TEST_F(ListTest, NoTitlesLeavesTheOldEntriesButAnEmptyIndex) {
    fillIndex({0x0001000056415244ULL});
    // With a count of 0 the command ends early with result 0, and neither the heading nor the list
    // request follows.
    es->on(Kind::Ioctlv, kEsTitleCount).answer(0).put32(0, 0, 0);

    EXPECT_EQ(run(titleListAll, ""), 0);

    EXPECT_EQ(output(), "Number of titles: 0\n");
    EXPECT_EQ(titleIdCount, 0u);
    EXPECT_TRUE(esRequests(kEsTitleList).empty());
    clearOutput();
    // The view command goes by the count, so after an empty list even index 0 is invalid, whatever
    // the array still holds.
    EXPECT_EQ(run(titleView, "0"), -4);
    EXPECT_EQ(output(), "Invalid title index 0, max=0\n");
}

TEST_F(ListTest, KindsAtTheEdges) {
    struct Case {
        uint64_t id;
        const char* suffix;
    };
    // The names depend on the whole 64-bit ID. From 0x0000000100000003 to 0x00000001000000ff the
    // low word is printed in decimal, so 0xff gives TARN 255. IDs below 0x0000000100000001 get a
    // question mark, and those above 0x0000000100000101 are applications.
    const Case cases[] = {
        {0x0000000100000000ULL, " - ?\n"},
        {0x0000000100000001ULL, " - Boot\n"},
        {0x0000000100000002ULL, " - Lobby\n"},
        {0x0000000100000003ULL, " - TARN 3\n"},
        {0x00000001000000ffULL, " - TARN 255\n"},
        {0x0000000100000100ULL, " - Compat Boot (rq.wad)\n"},
        {0x0000000100000101ULL, " - Compat App (tavo.wad)\n"},
        {0x0000000100000102ULL, " - Application\n"},
        {0x0000000200000000ULL, " - Application\n"},
        {0x0000000000000002ULL, " - ?\n"},
        {0xffffffffffffffffULL, " - Application\n"},
    };
    std::vector<uint64_t> ids;
    std::string expected = "List of title IDs:\n";
    for (size_t i = 0; i < std::size(cases); i++) {
        ids.push_back(cases[i].id);
        char text[64];
        std::snprintf(text, sizeof(text), " %3zu: 0x%016llx%s", i,
                      static_cast<unsigned long long>(cases[i].id), cases[i].suffix);
        expected += text;
    }
    es->on(Kind::Ioctlv, kEsTitleCount).answer(0).put32(0, 0, uint32_t(ids.size()));
    std::vector<uint8_t> list;
    for (uint64_t id : ids) {
        auto b = hostBytes(id);
        list.insert(list.end(), b.begin(), b.end());
    }
    es->on(Kind::Ioctlv, kEsTitleList).answer(0).put(0, 0, list);

    EXPECT_EQ(run(titleListAll, ""), 0);
    EXPECT_EQ(output(), "Number of titles: 11\n" + expected);
    for (const Case& c : cases) {
        // System titles are the closed range from the boot title to 0x0000000100000101. The ID
        // with all bits set is not one, which a signed comparison or a test of the low word alone
        // could get wrong.
        EXPECT_EQ(isSystemTitle(c.id) != 0,
                  c.id >= 0x0000000100000001ULL && c.id <= 0x0000000100000101ULL);
    }
}

// One title in the index with a TMD view of two contents and the given tickets.
void scriptTitle(testsupport::RecordingDevice& es, uint64_t titleId,
                 const std::vector<uint8_t>& view, uint32_t onCard, uint32_t tickets) {
    // onCard is given separately from the contents in the view, so a test can make the two numbers
    // disagree.
    es.on(Kind::Ioctlv, kEsContentCount).answer(0).put32(0, 0, onCard);
    es.on(Kind::Ioctlv, kEsTmdViewSize).answer(0).put32(0, 0, uint32_t(view.size()));
    es.on(Kind::Ioctlv, kEsTmdView).answer(0).put(0, 0, view);
    es.on(Kind::Ioctlv, kEsTicketViewCount).answer(0).put32(0, 0, tickets);
    std::vector<uint8_t> views;
    // At most ten views are supplied, the limit the command asks for, while the count answered
    // above keeps the full number of tickets.
    for (uint32_t k = 0; k < tickets && k < 10; k++) {
        // The number that changes sits in the upper half of the ticket ID and the lower half is 7.
        // The dump prints the upper half, so ticket 0 shows 0x00001000.
        auto v = ticketView(titleId, (uint64_t(0x1000 + k) << 32) | 7);
        views.insert(views.end(), v.begin(), v.end());
    }
    es.on(Kind::Ioctlv, kEsTicketViews).answer(0).put(0, 0, views);
}

constexpr uint64_t kApp = 0x0001000056415244ULL;

// The format has one conversion, the ticket ID. Calls through line also pass a 0 that the format
// does not use, which printf-style functions evaluate and ignore. The mask part expects the 64
// indexes from 00 to 3f, sixteen in a row.
const char* const kTicketDump =
    "  ----- Ticket View ----\n"
    "  Version:\t\t0\t\tTitle ID:\t0x0001000056415244\n"
    "  Ticket ID:\t\t0x%08x\tDevice ID:\t0x0403ac68\n"
    "  Sys Access Mask:\t0x0000\tTicket Version: 0x0000\n"
    "  Access Title ID:\t0x00000000\tAccess Title Mask: 0x00000000\n"
    "  License Type:\t0\n"
    "  cidx Mask (512 bits):"
    "\n    00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f "
    "\n    10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f "
    "\n    20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f "
    "\n    30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f \n";

TEST_F(ViewTest, TmdViewAndTicketViews) {
    fillIndex({kApp});
    // The second size does not fit in 32 bits, so it would be printed wrongly if the upper half
    // were lost.
    scriptTitle(*es, kApp, tmdView(kApp, {20, 0x123456789ULL}), 2, 2);

    // Words after the index are ignored.
    EXPECT_EQ(run(titleView, "0 extra"), 0);

    std::string expected =
        "  ----- TMD View ----\n"
        "  Version:\t1\tSys Version:\t0x000000010000001f\n"
        "  Group ID:\t12337\tTitle ID:\t0x0001000056415244\n"
        "  Title Type:\t1\tTitle Version:\t0x0102\n"
        "  Number of contents: 2\n"
        "  Contents:\n"
        "   -> Index:   0  ID: 0x00000100  Type: 0x00000001  Size: 0x14\n"
        "   -> Index:   1  ID: 0x00000101  Type: 0x00000001  Size: 0x123456789\n"
        "\n";
    expected += line(kTicketDump, 0x1000, 0) + line(kTicketDump, 0x1001, 0);
    EXPECT_EQ(output(), expected);
    auto fetch = esRequests(kEsTmdView);
    ASSERT_EQ(fetch.size(), 1u);
    EXPECT_EQ(fetch[0].out(0).address % 64, 0u);
    // A view takes 92 bytes plus 16 for each content, here 124 in all, and it is fetched into a
    // buffer aligned to 64.
    EXPECT_EQ(fetch[0].out(0).length, 92u + 32u);
    auto views = esRequests(kEsTicketViews);
    ASSERT_EQ(views.size(), 1u);
    // The ticket views go into the shared ticketViewList and not onto the heap, 216 bytes for each
    // ticket.
    EXPECT_EQ(views[0].out(0).address, reinterpret_cast<uintptr_t>(ticketViewList));
    EXPECT_EQ(views[0].out(0).length, 2u * 216u);
    expectHeapBack();
}

TEST_F(ViewTest, TitleIdMismatchEndsWithoutTickets) {
    fillIndex({kApp});
    // The view names a title one higher than the index does. The command prints both IDs, the
    // view's first, and ends with result 0.
    scriptTitle(*es, kApp, tmdView(0x0001000056415245ULL, {}), 0, 1);

    EXPECT_EQ(run(titleView, "0"), 0);

    EXPECT_EQ(output(), "Error: titleIds do not match!\n0001000056415245!= 0001000056415244\n");
    // Tickets must not be shown under a title whose TMD view belongs to another one.
    EXPECT_TRUE(esRequests(kEsTicketViewCount).empty());
    expectHeapBack();
}

TEST_F(ViewTest, TwelveTicketsShowTen) {
    fillIndex({kApp});
    // One content is reported on the card while the view has none. The difference is printed as a
    // remark and the command goes on to the tickets.
    scriptTitle(*es, kApp, tmdView(kApp, {}), 1, 12);

    EXPECT_EQ(run(titleView, "0"), 0);

    std::string out = output();
    EXPECT_NE(out.find("Number of contents are different: OnCard=1 Tmd=0\n"), std::string::npos);
    std::string limits =
        "Number of tickets (12) is greater than max (10) allowed\n"
        "Can only retrieve max (10) tickets\n";
    size_t at = out.find(limits);
    ASSERT_NE(at, std::string::npos);
    std::string dumps;
    for (unsigned k = 0; k < 10; k++) {
        dumps += line(kTicketDump, 0x1000 + k, 0);
    }
    // Compares everything after the limit lines, so an eleventh dump or a trailing message would
    // fail as well.
    EXPECT_EQ(out.substr(at + limits.size()), dumps);
    auto views = esRequests(kEsTicketViews);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].in(1).bytes, hostBytes(uint32_t(10)));
    // Ten views of 216 bytes make 2160, although twelve tickets were reported.
    EXPECT_EQ(views[0].out(0).length, 2160u);
}

// At the limit of ten views and one step either side: every view asked for is shown,
// in order, each once; above ten the two limit lines come first and ten are asked for.
TEST_F(ViewTest, TicketCountsAtTheLimitAndOneStepEitherSide) {
    for (uint32_t count : {9u, 10u, 11u}) {
        SCOPED_TRACE(std::to_string(count) + " tickets");
        es->reset();
        clearOutput();
        fillIndex({kApp});
        // The content count of 0 matches the empty TMD view, so no line about differing contents
        // appears.
        scriptTitle(*es, kApp, tmdView(kApp, {}), 0, count);
        EXPECT_EQ(run(titleView, "0"), 0);
        uint32_t shown = count > 10 ? 10 : count;
        std::string expected;
        if (count > 10) {
            expected = "Number of tickets (" + std::to_string(count) +
                       ") is greater than max (10) allowed\nCan only retrieve max (10) tickets\n";
        }
        for (uint32_t k = 0; k < shown; k++) {
            expected += line(kTicketDump, 0x1000 + k, 0);
        }
        std::string out = output();
        size_t at = out.find("  ----- Ticket View ----\n");
        size_t limits = out.find("Number of tickets (");
        // The TMD part comes first and is not of interest here. The comparison starts at the limit
        // line if there is one, and otherwise at the first ticket dump.
        size_t from = limits != std::string::npos ? limits : at;
        ASSERT_NE(from, std::string::npos) << out;
        EXPECT_EQ(out.substr(from), expected);
        auto views = esRequests(kEsTicketViews);
        ASSERT_EQ(views.size(), 1u);
        EXPECT_EQ(views[0].in(1).bytes, hostBytes(shown));
    }
    expectHeapBack();
}

TEST_F(ViewTest, NoHeapForTheTmdView) {
    fillIndex({kApp});
    scriptTitle(*es, kApp, tmdView(kApp, {1}), 1, 1);
    // The first allocation of the command is the buffer for the TMD view, 92 + 16 = 108 bytes for
    // one content. When it fails, the view is not requested and the tickets are not reached.
    failAllocsAfter(0);

    EXPECT_EQ(run(titleView, "0"), -22);

    EXPECT_EQ(output(), "Failed to allocate TMD view (108 bytes)\n");
    EXPECT_TRUE(esRequests(kEsTmdView).empty());
    expectHeapBack();
}

TEST_F(ViewTest, ViewShorterThanItsRecordsIsNotRead) {
    fillIndex({kApp});
    auto view = tmdView(kApp, {1, 2, 3});
    // The view still says it has three contents, which need 92 + 48 = 140 bytes, but it is cut to
    // 108, room for one. The command must compare the count with the size before it reads the
    // records.
    view.resize(92 + 16);
    scriptTitle(*es, kApp, view, 3, 1);

    EXPECT_EQ(run(titleView, "0"), -1017);

    EXPECT_EQ(output(), "Bad TMD view (108 bytes)\n");
    expectHeapBack();
}

TEST_F(ViewTest, FailuresOfEachRequest) {
    struct Case {
        uint32_t request;
        int32_t code;
        int result;
        const char* expected;
    };
    // The ticket requests come after the TMD view has been printed, so their cases have no full
    // text here and are checked by the end of the output.
    const Case cases[] = {
        {kEsContentCount, -1, -1, "Failed to get list of contents, rc=-1\n"},
        {kEsTmdViewSize, -1017, -1017, "Failed to get TMD view size , rc=-1017\n"},
        {kEsTmdView, -2, -2, "Failed to get TMD view, rc=-2\n"},
        {kEsTicketViewCount, -3, -3, nullptr},
        {kEsTicketViews, -4, -4, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        fillIndex({kApp});
        // Queued ahead of scriptTitle, whose good answer for the same request then waits behind
        // this one.
        es->on(Kind::Ioctlv, c.request).answer(c.code);
        scriptTitle(*es, kApp, tmdView(kApp, {}), 0, 1);
        EXPECT_EQ(run(titleView, "0"), c.result);
        std::string out = output();
        if (c.expected != nullptr) {
            EXPECT_EQ(out, c.expected);
        } else if (c.request == kEsTicketViewCount) {
            EXPECT_TRUE(out.ends_with("\n\nFailed to get Ticket view size , rc=-3\n")) << out;
        } else {
            EXPECT_TRUE(out.ends_with("\n\nFailed to get Ticket view, rc=-4\n")) << out;
        }
        expectHeapBack();
        // Drops both the recorded requests and the answers that are still queued, so that the next
        // case can put its own failure first.
        es->reset();
        clearOutput();
    }
}

TEST_F(ViewTest, MissingRecordsGoOnToTheTickets) {
    fillIndex({kApp});
    // Contents missing: silent, no TMD part.
    es->on(Kind::Ioctlv, kEsContentCount).answer(-106);
    scriptTitle(*es, kApp, tmdView(kApp, {}), 0, 1);
    EXPECT_EQ(run(titleView, "0"), 0);
    EXPECT_EQ(output(), line(kTicketDump, 0x1000, 0));
    // Without contents there is no point in asking for a TMD, so the command goes straight to the
    // tickets.
    EXPECT_TRUE(esRequests(kEsTmdViewSize).empty());

    // No TMD.
    es->reset();
    clearOutput();
    // -106 for the TMD size means there is none. It is reported, but the tickets are still shown
    // and the result is 0.
    es->on(Kind::Ioctlv, kEsTmdViewSize).answer(-106);
    scriptTitle(*es, kApp, tmdView(kApp, {}), 0, 1);
    EXPECT_EQ(run(titleView, "0"), 0);
    EXPECT_EQ(output(), "Failed to get TMD view size - non-existent, rc=-106\n" +
                            line(kTicketDump, 0x1000, 0));

    // No ticket, a size of 0.
    es->reset();
    clearOutput();
    // The TMD view succeeds and no tickets are reported, so the missing ticket gets a line of its
    // own while the result stays 0.
    scriptTitle(*es, kApp, tmdView(kApp, {}), 0, 0);
    EXPECT_EQ(run(titleView, "0"), 0);
    EXPECT_TRUE(
        output().ends_with("  Contents:\n\nError: Title (0x0001000056415244) has no ticket\n"))
        << output();
    es->reset();
    clearOutput();
    // A size of 0 with a good code ends the command after the message, which shows rc=0. Unlike
    // with -106, the tickets are not looked at, or the line about the missing ticket would follow.
    es->on(Kind::Ioctlv, kEsTmdViewSize).answer(0).put32(0, 0, 0);
    scriptTitle(*es, kApp, tmdView(kApp, {}), 0, 0);
    EXPECT_EQ(run(titleView, "0"), 0);
    EXPECT_EQ(output(), "Failed to get TMD view size , rc=0\n");
    expectHeapBack();
}

TEST_F(ViewTest, Headings) {
    struct Case {
        uint64_t id;
        uint16_t version;
        const char* heading;
    };
    // The version 0x0c03 is split into its two bytes, 12 and 3, after the 31 taken from the low
    // word 0x1f of the ID. For the lobby the 31 matches the low word of the system version in the
    // TMD view. The boot title and applications get no heading.
    const Case cases[] = {
        {0x000000010000001fULL, 0x0c03, "\n  Title: TARN 31.12.3\n\n"},
        {0x0000000100000002ULL, 0x0001, "\n  Title: Lobby (TARN 31)\n\n"},
        {0x0000000100000001ULL, 0x0001, ""},
        {kApp, 0x0c03, ""},
    };
    for (const Case& c : cases) {
        fillIndex({c.id});
        scriptTitle(*es, c.id, tmdView(c.id, {}, c.version), 0, 1);
        // The index may be given in hexadecimal.
        EXPECT_EQ(run(titleView, "0x0"), 0);
        // Takes what stands before the TMD part, which is an empty string if there is no heading.
        // If the TMD part were missing, the whole output would be compared and the check would
        // fail.
        EXPECT_EQ(output().substr(0, output().find("  ----- TMD View")), c.heading);
        es->reset();
        clearOutput();
    }
}

TEST_F(ViewTest, UsageAndIndex) {
    fillIndex({kApp, kApp});
    EXPECT_EQ(run(titleView, ""), -4);
    EXPECT_EQ(run(titleView, "2"), -4);
    // The largest 32-bit value is refused as an index but printed as -1, because the message
    // formats it as a signed number.
    EXPECT_EQ(run(titleView, "4294967295"), -4);
    // The output is not cleared between the three runs, so their messages are compared together
    // and in order.
    EXPECT_EQ(output(),
              "Usage: view title_index\n"
              "Invalid title index 2, max=2\n"
              "Invalid title index -1, max=2\n");
    EXPECT_TRUE(es->requests().empty());
}

}  // namespace
}  // namespace titletest
