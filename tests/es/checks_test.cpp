// The client's own argument checks on an open client: each refused call returns its
// code, sends nothing and writes no output.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "es/es.h"
#include "tests/es/buffers.h"
#include "tests/es/client_fixture.h"

namespace estest {
namespace {

// Runs a table of bad calls against an open client, one test per row, and expects each to be
// refused before it has any effect. checkCases() builds the rows once, before the tests run; a row
// holds a deferred call and the code it must return. EsCheck then puts the shared state, bufs()
// and gOut, back to known contents, and the test body opens the client, copies the buffers, makes
// the call and compares. The rows keep pointers into that shared state, so it must stay static and
// a row must not depend on contents at build time. A separate test at the end needs its own memory
// layout, a TMD that stops at an inaccessible page.
struct CheckCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, or googletest rejects it.
    std::string name;
    // Runs in the test body, not when the table is built. A row that uses count(0) therefore sets
    // gOut after SetUp has reset it, just before the client sees the pointer.
    std::function<int32_t()> call;
    // The exact code, not just any failure: where a call breaks two rules at once, the code tells
    // which check came first.
    int32_t expected;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// CheckCase. Without it a failing parameter would be printed as the raw bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

// The output a refused call must leave alone.
constexpr uint32_t kUntouched = 0xC0DEC0DEu;
// Stands in for counts, sizes, handles and other scalar outputs. It lies outside Buffers, so the
// buffer comparison does not cover it and it needs its own reset and check. As an input count,
// kUntouched is nonzero, so a row such as ListTitlesOnCard_unalignedArray is not refused for a
// count of 0 and only the alignment is left to refuse.
uint32_t gOut;

// Builds the rows, most of them a good call with one argument spoiled, so that the refusal can be
// traced to that argument. It runs while googletest registers the tests, before any SetUp, when
// the buffers have not been filled yet: take addresses here, but do not read contents.
std::vector<CheckCase> checkCases() {
    // A reference to the static buffers, which is why the rows may capture it with [&b] and still
    // be called after this function has returned: the capture refers to the object, not to this
    // local name. The other locals end with the function, so the rows must capture them by value.
    Buffers& b = bufs();
    uint8_t* d = b.data;
    uint8_t* o = b.out;
    // The first view starts on a 64-byte boundary and serves as the good view. The later entries
    // follow at multiples of sizeof(TicketView), so the rows that use them as unaligned views need
    // those multiples to miss the required boundary; a change to the size of the struct can turn
    // such a row into a valid call.
    TicketView* v = &b.views[0];
    const uint64_t t = kTitleId;
    // Equals 484 + 36 * 2 = 556, which agrees with the count of 2 that resetBuffers() stores at
    // offset 478 of b.tmd. Length and count must change together: the mode 2 rows pass 555 and 557
    // and expect both to be refused.
    const uint32_t n = kTmdSize;
    constexpr int32_t INV = ES_ERR_INVALID;
    // Expected for a mode the call does not support. The rows with two errors pin the order of the
    // checks: alignment comes before the mode, so mode 1 with off16(b.tmd) gives INV, while the
    // mode comes before the null check, so ImportTitleInit in mode 1 with a null TMD gives UNS.
    constexpr int32_t UNS = ES_ERR_UNSUPPORTED;
    // gOut starts at kUntouched; rows that need a count set it themselves.
    auto count = [](uint32_t value) { return &(gOut = value); };
    // Small lengths such as 9, 10 and 100 are there to be nonzero, so that only the length 0 rows
    // break that rule. The length 18917 is one byte more than a TMD of 512 contents takes, 484 +
    // 36 * 512 = 18916; those rows use b.bigTmd, whose stored count is 512.
    return {
        {"GetDeviceId_nullOut", [] { return ES_GetDeviceId(nullptr); }, INV},

        {"ListTitlesOnCard_nullCount", [&b] { return ES_ListTitlesOnCard(b.ids, nullptr); }, INV},
        {"ListTitlesOnCard_nullCountNoArray", [] { return ES_ListTitlesOnCard(nullptr, nullptr); },
         INV},
        {"ListTitlesOnCard_arrayWithCount0",
         [&b, count] { return ES_ListTitlesOnCard(b.ids, count(0)); }, INV},
        {"ListTitlesOnCard_unalignedArray", [&b] { return ES_ListTitlesOnCard(b.ids + 1, &gOut); },
         INV},
        {"ListTitleContentsOnCard_nullCount",
         [t] { return ES_ListTitleContentsOnCard(t, nullptr, nullptr); }, INV},
        {"ListTitleContentsOnCard_arrayWithCount0",
         [t, &b, count] { return ES_ListTitleContentsOnCard(t, b.contentIds, count(0)); }, INV},
        {"ListTitleContentsOnCard_unalignedArray",
         [t, &b] { return ES_ListTitleContentsOnCard(t, b.contentIds + 4, &gOut); }, INV},
        {"GetTicketViews_nullCount", [t, v] { return ES_GetTicketViews(t, v, nullptr); }, INV},
        {"GetTicketViews_arrayWithCount0",
         [t, v, count] { return ES_GetTicketViews(t, v, count(0)); }, INV},
        {"GetTicketViews_secondViewOfAnArray",
         [t, &b] { return ES_GetTicketViews(t, &b.views[1], &gOut); }, INV},
        {"GetTmdView_nullSize", [t] { return ES_GetTmdView(t, nullptr, nullptr); }, INV},
        {"GetTmdView_bufferWithSize0",
         [t, &b, count] { return ES_GetTmdView(t, (TmdView*)b.tmdView, count(0)); }, INV},
        {"GetTmdView_unalignedBuffer",
         [t, &b] { return ES_GetTmdView(t, (TmdView*)off16(b.tmdView), &gOut); }, INV},

        {"DeleteTicket_secondViewOfAnArray", [&b] { return ES_DeleteTicket(&b.views[1]); }, INV},
        {"DeleteTicket_thirdViewOfAnArray", [&b] { return ES_DeleteTicket(&b.views[2]); }, INV},
        {"DeleteTicket_fourthViewOfAnArray", [&b] { return ES_DeleteTicket(&b.views[3]); }, INV},

        {"ImportTicket_nullTicket",
         [&b] { return ES_ImportTicket(nullptr, b.certs, 100, b.crl, 10, 0); }, INV},
        {"ImportTicket_nullChain",
         [&b] { return ES_ImportTicket(b.ticket, nullptr, 100, b.crl, 10, 0); }, INV},
        {"ImportTicket_chainLength0",
         [&b] { return ES_ImportTicket(b.ticket, b.certs, 0, b.crl, 10, 0); }, INV},
        {"ImportTicket_unalignedTicket",
         [&b] { return ES_ImportTicket(off16(b.ticket), b.certs, 100, b.crl, 10, 0); }, INV},
        {"ImportTicket_unalignedChain",
         [&b] { return ES_ImportTicket(b.ticket, off16(b.certs), 100, b.crl, 10, 0); }, INV},
        {"ImportTicket_unalignedCrl",
         [&b] { return ES_ImportTicket(b.ticket, b.certs, 100, off16(b.crl), 10, 0); }, INV},
        {"ImportTicket_mode1",
         [&b] { return ES_ImportTicket(b.ticket, b.certs, 100, b.crl, 10, 1); }, UNS},
        {"ImportTicket_mode1UnalignedFirst",
         [&b] { return ES_ImportTicket(off16(b.ticket), b.certs, 100, b.crl, 10, 1); }, INV},

        {"ImportTitleInit_mode1",
         [&b, n] { return ES_ImportTitleInit(b.tmd, n, b.certs, 100, b.crl, 10, 1, 1); }, UNS},
        {"ImportTitleInit_mode3",
         [&b, n] { return ES_ImportTitleInit(b.tmd, n, b.certs, 100, b.crl, 10, 3, 1); }, UNS},
        {"ImportTitleInit_mode1NullTmd",
         [&b, n] { return ES_ImportTitleInit(nullptr, n, b.certs, 100, b.crl, 10, 1, 1); }, UNS},
        {"ImportTitleInit_mode1UnalignedTmdFirst",
         [&b, n] { return ES_ImportTitleInit(off16(b.tmd), n, b.certs, 100, b.crl, 10, 1, 1); },
         INV},
        {"ImportTitleInit_mode1UnalignedChainFirst",
         [&b, n] { return ES_ImportTitleInit(b.tmd, n, off16(b.certs), 100, b.crl, 10, 1, 1); },
         INV},
        {"ImportTitleInit_mode1UnalignedCrlFirst",
         [&b, n] { return ES_ImportTitleInit(b.tmd, n, b.certs, 100, off16(b.crl), 10, 1, 1); },
         INV},
        {"ImportTitleInit_mode0NullTmd",
         [&b, n] { return ES_ImportTitleInit(nullptr, n, b.certs, 100, b.crl, 10, 0, 1); }, INV},
        {"ImportTitleInit_mode0TmdLength0",
         [&b] { return ES_ImportTitleInit(b.tmd, 0, b.certs, 100, b.crl, 10, 0, 1); }, INV},
        {"ImportTitleInit_mode0NullChain",
         [&b, n] { return ES_ImportTitleInit(b.tmd, n, nullptr, 100, b.crl, 10, 0, 1); }, INV},
        {"ImportTitleInit_mode0ChainLength0",
         [&b, n] { return ES_ImportTitleInit(b.tmd, n, b.certs, 0, b.crl, 10, 0, 1); }, INV},
        {"ImportTitleInit_mode2NullTmd",
         [&b, n] { return ES_ImportTitleInit(nullptr, n, b.certs, 100, b.crl, 10, 2, 1); }, INV},
        {"ImportTitleInit_mode2TmdLengthOneShort",
         [&b, n] { return ES_ImportTitleInit(b.tmd, n - 1, b.certs, 100, b.crl, 10, 2, 1); }, INV},
        {"ImportTitleInit_mode2TmdLengthOneOver",
         [&b, n] { return ES_ImportTitleInit(b.tmd, n + 1, b.certs, 100, b.crl, 10, 2, 1); }, INV},

        {"ImportContentData_negativeHandle", [d] { return ES_ImportContentData(-1, d, 64); }, INV},
        {"ImportContentData_nullData", [] { return ES_ImportContentData(1, nullptr, 64); }, INV},
        {"ImportContentData_length0", [d] { return ES_ImportContentData(1, d, 0); }, INV},
        {"ImportContentData_unalignedData", [d] { return ES_ImportContentData(1, off16(d), 64); },
         INV},
        {"ImportContentEnd_negativeHandle", [] { return ES_ImportContentEnd(-1); }, INV},

        // Every pointer and length of the boot import but the CRL's.
        {"ImportBoot_nullTicket",
         [&b, n, d] {
             // The arguments are the ticket, then four pairs of pointer and length: ticket chain,
             // TMD, TMD chain and CRL, and last the content with its length. The ticket has no
             // length, so null and misaligned are the two ways these rows spoil it.
             return ES_ImportBoot(nullptr, b.certs, 9, b.tmd, n, b.tmdCerts, 9, b.crl, 9, d, 9);
         },
         INV},
        {"ImportBoot_nullTicketChain",
         [&b, n, d] {
             // The length stays 9, so a null pointer must be refused even when its length looks
             // good.
             return ES_ImportBoot(b.ticket, nullptr, 9, b.tmd, n, b.tmdCerts, 9, b.crl, 9, d, 9);
         },
         INV},
        {"ImportBoot_ticketChainLength0",
         [&b, n, d] {
             // The other half of the pair: a good pointer does not make up for a length of 0.
             return ES_ImportBoot(b.ticket, b.certs, 0, b.tmd, n, b.tmdCerts, 9, b.crl, 9, d, 9);
         },
         INV},
        {"ImportBoot_nullTmd",
         [&b, n, d] {
             // The length still says 556, so the null check has to come before any read of the
             // content count at offset 478.
             return ES_ImportBoot(b.ticket, b.certs, 9, nullptr, n, b.tmdCerts, 9, b.crl, 9, d, 9);
         },
         INV},
        {"ImportBoot_tmdLength0",
         [&b, d] {
             // The record in b.tmd is complete and holds a count of 2; the length argument alone
             // makes the call invalid.
             return ES_ImportBoot(b.ticket, b.certs, 9, b.tmd, 0, b.tmdCerts, 9, b.crl, 9, d, 9);
         },
         INV},
        {"ImportBoot_nullTmdChain",
         [&b, n, d] {
             // The ticket chain is good here, so this row shows that the TMD chain is checked in
             // its own right.
             return ES_ImportBoot(b.ticket, b.certs, 9, b.tmd, n, nullptr, 9, b.crl, 9, d, 9);
         },
         INV},
        {"ImportBoot_tmdChainLength0",
         [&b, n, d] {
             return ES_ImportBoot(b.ticket, b.certs, 9, b.tmd, n, b.tmdCerts, 0, b.crl, 9, d, 9);
         },
         INV},
        {"ImportBoot_nullContent",
         [&b, n] {
             // Uses nullptr in place of d, which is why this lambda captures one local fewer than
             // its neighbours.
             return ES_ImportBoot(b.ticket, b.certs, 9, b.tmd, n, b.tmdCerts, 9, b.crl, 9, nullptr,
                                  9);
         },
         INV},
        {"ImportBoot_contentLength0",
         [&b, n, d] {
             return ES_ImportBoot(b.ticket, b.certs, 9, b.tmd, n, b.tmdCerts, 9, b.crl, 9, d, 0);
         },
         INV},
        {"ImportBoot_unalignedTicket",
         [&b, n, d] {
             // off16 keeps the pointer non-null and inside its buffer, 16 bytes past a 32-byte
             // boundary, so the null check passes and the alignment is what is wrong.
             return ES_ImportBoot(off16(b.ticket), b.certs, 9, b.tmd, n, b.tmdCerts, 9, b.crl, 9, d,
                                  9);
         },
         INV},
        {"ImportBoot_unalignedTicketChain",
         [&b, n, d] {
             return ES_ImportBoot(b.ticket, off16(b.certs), 9, b.tmd, n, b.tmdCerts, 9, b.crl, 9, d,
                                  9);
         },
         INV},
        {"ImportBoot_unalignedTmd",
         [&b, n, d] {
             return ES_ImportBoot(b.ticket, b.certs, 9, off16(b.tmd), n, b.tmdCerts, 9, b.crl, 9, d,
                                  9);
         },
         INV},
        {"ImportBoot_unalignedTmdChain",
         [&b, n, d] {
             // Each chain has an alignment row of its own, as b.certs and b.tmdCerts are separate
             // arguments and a check of one says nothing about the other.
             return ES_ImportBoot(b.ticket, b.certs, 9, b.tmd, n, off16(b.tmdCerts), 9, b.crl, 9, d,
                                  9);
         },
         INV},
        {"ImportBoot_unalignedCrl",
         [&b, n, d] {
             // The CRL has no null or length 0 row, but a pointer that is given must still be
             // aligned.
             return ES_ImportBoot(b.ticket, b.certs, 9, b.tmd, n, b.tmdCerts, 9, off16(b.crl), 9, d,
                                  9);
         },
         INV},
        {"ImportBoot_unalignedContent",
         [&b, n, d] {
             // d is b.data, so off16(d) still leaves 1008 bytes behind it, far more than the 9
             // claimed; the length cannot be the reason for the refusal.
             return ES_ImportBoot(b.ticket, b.certs, 9, b.tmd, n, b.tmdCerts, 9, b.crl, 9, off16(d),
                                  9);
         },
         INV},

        {"ExportTitleInit_mode0",
         [t, &b, o] { return ES_ExportTitleInit(t, 0, 0, b.big, 1, b.big, 1, 0, b.big, o, 9); },
         UNS},
        {"ExportTitleInit_mode1",
         [t, &b, o] { return ES_ExportTitleInit(t, 0, 0, b.big, 1, b.big, 1, 1, b.big, o, 9); },
         UNS},
        {"ExportTitleInit_unalignedBuffer1",
         [t, &b, o] {
             // Mode 2 is used because modes 0 and 1 give UNS in the rows above, which would hide a
             // missing alignment check. b.big can serve as all three buffers, since a refused call
             // must not write to them.
             return ES_ExportTitleInit(t, 0, 0, off16(b.big), 1, b.big, 1, 2, b.big, o, 9);
         },
         INV},
        {"ExportTitleInit_unalignedBuffer2",
         [t, &b, o] {
             return ES_ExportTitleInit(t, 0, 0, b.big, 1, off16(b.big), 1, 2, b.big, o, 9);
         },
         INV},
        {"ExportTitleInit_unalignedBuffer3Mode0",
         [t, &b, o] {
             // Combines two errors on purpose. Mode 0 alone gives UNS, so INV here shows that even
             // the third buffer's alignment is checked before the mode.
             return ES_ExportTitleInit(t, 0, 0, b.big, 1, b.big, 1, 0, off16(b.big), o, 9);
         },
         INV},
        {"ExportTitleInit_unalignedTmd",
         [t, &b, o] {
             // o is where the TMD would be written, so an output pointer has to meet the alignment
             // rule as well as the inputs.
             return ES_ExportTitleInit(t, 0, 0, b.big, 1, b.big, 1, 2, b.big, off16(o), 9);
         },
         INV},
        {"ExportContentData_negativeHandle", [o] { return ES_ExportContentData(-2, o, 8); }, INV},
        {"ExportContentData_nullBuffer", [] { return ES_ExportContentData(2, nullptr, 8); }, INV},
        {"ExportContentData_length0", [o] { return ES_ExportContentData(2, o, 0); }, INV},
        {"ExportContentData_unaligned", [o] { return ES_ExportContentData(2, off16(o), 8); }, INV},
        {"ExportContentEnd_negativeHandle", [] { return ES_ExportContentEnd(-2); }, INV},

        {"LaunchTitle_unalignedView", [t, &b] { return ES_LaunchTitle(t, &b.views[1]); }, INV},
        {"OpenTitleContentFile_unalignedView",
         [t, &b] { return ES_OpenTitleContentFile(t, &b.views[1], 0); }, INV},
        {"ReadContentFile_negativeHandle", [o] { return ES_ReadContentFile(-1, o, 8); }, INV},
        {"ReadContentFile_nullBuffer", [] { return ES_ReadContentFile(1, nullptr, 8); }, INV},
        {"ReadContentFile_length0", [o] { return ES_ReadContentFile(1, o, 0); }, INV},
        {"ReadContentFile_unaligned", [o] { return ES_ReadContentFile(1, off16(o), 8); }, INV},
        {"CloseContentFile_negativeHandle", [] { return ES_CloseContentFile(-1); }, INV},
        {"GetTitleId_nullOut", [] { return ES_GetTitleId(nullptr); }, INV},
        {"GetDataDir_nullBuffer", [t] { return ES_GetDataDir(t, nullptr); }, INV},
        {"GetDataDir_unalignedBuffer", [t, &b] { return ES_GetDataDir(t, off16(b.path)); }, INV},

        {"ListOwnedTitles_nullCount", [&b] { return ES_ListOwnedTitles(b.ids, nullptr); }, INV},
        {"ListOwnedTitles_arrayWithCount0",
         [&b, count] { return ES_ListOwnedTitles(b.ids, count(0)); }, INV},
        {"ListOwnedTitles_unalignedArray", [&b] { return ES_ListOwnedTitles(b.ids + 2, &gOut); },
         INV},
        {"ListTmdContentsOnCard_nullTmd",
         [n] { return ES_ListTmdContentsOnCard(nullptr, n, nullptr, &gOut); }, INV},
        {"ListTmdContentsOnCard_tmdLength0",
         [&b] { return ES_ListTmdContentsOnCard(b.tmd, 0, nullptr, &gOut); }, INV},
        {"ListTmdContentsOnCard_tmdLength18917",
         [&b] { return ES_ListTmdContentsOnCard(b.bigTmd, 18917, nullptr, &gOut); }, INV},
        {"ListTmdContentsOnCard_nullCount",
         [&b, n] { return ES_ListTmdContentsOnCard(b.tmd, n, nullptr, nullptr); }, INV},
        {"ListTmdContentsOnCard_unalignedTmd",
         [&b, n] { return ES_ListTmdContentsOnCard(off16(b.tmd), n, nullptr, &gOut); }, INV},
        {"ListTmdContentsOnCard_unalignedArray",
         [&b, n] { return ES_ListTmdContentsOnCard(b.tmd, n, b.contentIds + 1, &gOut); }, INV},
        {"ListTmdContentsOnCard_arrayWithCount0",
         [&b, n, count] { return ES_ListTmdContentsOnCard(b.tmd, n, b.contentIds, count(0)); },
         INV},
        {"ListSharedContents_nullCount", [o] { return ES_ListSharedContents(nullptr, o); }, INV},
        {"ListSharedContents_arrayWithCount0",
         [o, count] { return ES_ListSharedContents(count(0), o); }, INV},
        {"ListSharedContents_unalignedArray",
         [o] { return ES_ListSharedContents(&gOut, off16(o)); }, INV},
        {"GetConsumption_unalignedArray", [t, o] { return ES_GetConsumption(t, off16(o), &gOut); },
         INV},
        {"GetConsumption_nullCount", [t, o] { return ES_GetConsumption(t, o, nullptr); }, INV},

        {"GetTmd_nullSize", [t, o] { return ES_GetTmd(t, o, nullptr); }, INV},
        {"GetTmd_bufferWithSize0", [t, o, count] { return ES_GetTmd(t, o, count(0)); }, INV},
        {"GetTmd_unalignedBuffer", [t, o] { return ES_GetTmd(t, off16(o), &gOut); }, INV},
        {"GetTicket_unalignedView", [&b, o] { return ES_GetTicket(&b.views[1], o); }, INV},
        {"GetTicket_unalignedTicket", [v, o] { return ES_GetTicket(v, off16(o)); }, INV},
        {"GetTicketEx_nullView", [o] { return ES_GetTicketEx(nullptr, o, &gOut); }, INV},
        {"GetTicketEx_nullSize", [v, o] { return ES_GetTicketEx(v, o, nullptr); }, INV},
        {"GetTicketEx_unalignedView", [&b, o] { return ES_GetTicketEx(&b.views[1], o, &gOut); },
         INV},
        {"GetTicketEx_unalignedBuffer", [v, o] { return ES_GetTicketEx(v, off16(o), &gOut); }, INV},
        {"GetTicketEx_bufferWithSize0", [v, o, count] { return ES_GetTicketEx(v, o, count(0)); },
         INV},
        {"GetDeviceCert_null", [] { return ES_GetDeviceCert(nullptr); }, INV},
        {"GetDeviceCert_aligned32Not64", [o] { return ES_GetDeviceCert(off32(o)); }, INV},
        {"GetDeviceCert_unaligned", [o] { return ES_GetDeviceCert(off16(o)); }, INV},
        {"GetBoot2Version_nullOut", [] { return ES_GetBoot2Version(nullptr); }, INV},

        {"DiGetTicketView_nullView", [&b] { return ES_DiGetTicketView(b.ticket, nullptr); }, INV},
        {"DiGetTicketView_unalignedTicket",
         [&b, v] { return ES_DiGetTicketView(off16(b.ticket), v); }, INV},
        {"DiGetTicketView_unalignedView",
         [&b] { return ES_DiGetTicketView(b.ticket, &b.views[1]); }, INV},
        {"DiGetTmd_nullSize", [o] { return ES_DiGetTmd(o, nullptr); }, INV},
        {"DiGetTmd_unalignedBuffer", [o] { return ES_DiGetTmd(off16(o), &gOut); }, INV},
        {"DiGetTmd_bufferWithSize0", [o, count] { return ES_DiGetTmd(o, count(0)); }, INV},
        {"DiGetTmdView_tmdLength18917",
         [&b] { return ES_DiGetTmdView(b.bigTmd, 18917, nullptr, &gOut); }, INV},
        {"DiGetTmdView_nullSize", [&b, n] { return ES_DiGetTmdView(b.tmd, n, nullptr, nullptr); },
         INV},
        {"DiGetTmdView_nullTmdWithLength",
         [n] { return ES_DiGetTmdView(nullptr, n, nullptr, &gOut); }, INV},
        {"DiGetTmdView_tmdWithLength0", [&b] { return ES_DiGetTmdView(b.tmd, 0, nullptr, &gOut); },
         INV},
        {"DiGetTmdView_unalignedTmd",
         [&b, n] { return ES_DiGetTmdView(off16(b.tmd), n, nullptr, &gOut); }, INV},
        {"DiGetTmdView_unalignedView",
         [&b, n] { return ES_DiGetTmdView(b.tmd, n, (TmdView*)off16(b.tmdView), &gOut); }, INV},
        {"DiGetTmdView_viewWithSize0",
         [&b, n, count] { return ES_DiGetTmdView(b.tmd, n, (TmdView*)b.tmdView, count(0)); }, INV},

        {"DiVerify_nullChain",
         [&b, n] { return ES_DiVerify(nullptr, 9, b.crl, 9, b.ticket, b.tmd, n, &gOut, b.hash); },
         INV},
        {"DiVerify_chainLength0",
         [&b, n] { return ES_DiVerify(b.certs, 0, b.crl, 9, b.ticket, b.tmd, n, &gOut, b.hash); },
         INV},
        {"DiVerify_nullTicket",
         [&b, n] { return ES_DiVerify(b.certs, 9, b.crl, 9, nullptr, b.tmd, n, &gOut, b.hash); },
         INV},
        {"DiVerify_nullTmd",
         [&b, n] { return ES_DiVerify(b.certs, 9, b.crl, 9, b.ticket, nullptr, n, &gOut, b.hash); },
         INV},
        {"DiVerify_tmdLength0",
         [&b] { return ES_DiVerify(b.certs, 9, b.crl, 9, b.ticket, b.tmd, 0, &gOut, b.hash); },
         INV},
        {"DiVerify_nullValue",
         [&b, n] { return ES_DiVerify(b.certs, 9, b.crl, 9, b.ticket, b.tmd, n, nullptr, b.hash); },
         INV},
        {"DiVerify_nullHashes",
         [&b, n] { return ES_DiVerify(b.certs, 9, b.crl, 9, b.ticket, b.tmd, n, &gOut, nullptr); },
         INV},
        {"DiVerify_unalignedTicket",
         [&b, n] {
             // The ticket comes after the chain and CRL pairs here, unlike in ImportBoot, where it
             // comes first. Keep that in mind when copying a row from one call to the other.
             return ES_DiVerify(b.certs, 9, b.crl, 9, off16(b.ticket), b.tmd, n, &gOut, b.hash);
         },
         INV},
        {"DiVerify_unalignedTmd",
         [&b, n] {
             return ES_DiVerify(b.certs, 9, b.crl, 9, b.ticket, off16(b.tmd), n, &gOut, b.hash);
         },
         INV},
        {"DiVerify_unalignedHashes",
         [&b, n] {
             // The hashes are an output inside Buffers, so a write that came before the refusal
             // would also show up in the comparison of the buffers.
             return ES_DiVerify(b.certs, 9, b.crl, 9, b.ticket, b.tmd, n, &gOut, off16(b.hash));
         },
         INV},
        {"DiVerify_unalignedChain",
         [&b, n] {
             return ES_DiVerify(off16(b.certs), 9, b.crl, 9, b.ticket, b.tmd, n, &gOut, b.hash);
         },
         INV},
        {"DiVerify_unalignedCrl",
         [&b, n] {
             // As in the boot import, the table has no row that refuses a null CRL, only one for a
             // misaligned pointer.
             return ES_DiVerify(b.certs, 9, off16(b.crl), 9, b.ticket, b.tmd, n, &gOut, b.hash);
         },
         INV},
        {"DiVerifyWithTicketView_nullView",
         [&b, n] {
             // Takes a ticket view where ES_DiVerify takes the whole ticket. Only the view is
             // spoiled in these two rows; the other arguments are the good ones from the DiVerify
             // rows.
             return ES_DiVerifyWithTicketView(b.certs, 9, b.crl, 9, nullptr, b.tmd, n, &gOut,
                                              b.hash);
         },
         INV},
        {"DiVerifyWithTicketView_unalignedView",
         [&b, n] {
             // Element 1 of the array is a properly typed, non-null view, yet its address misses
             // the boundary. A caller who walks an array of views meets this case without any
             // cast.
             return ES_DiVerifyWithTicketView(b.certs, 9, b.crl, 9, &b.views[1], b.tmd, n, &gOut,
                                              b.hash);
         },
         INV},

        {"DeleteSharedContent_unalignedHash",
         [&b] { return ES_DeleteSharedContent(off16(b.hash)); }, INV},

        {"SetupStreamKey_nullView", [&b, n] { return ES_SetupStreamKey(nullptr, b.tmd, n, &gOut); },
         INV},
        {"SetupStreamKey_nullTmd", [v, n] { return ES_SetupStreamKey(v, nullptr, n, &gOut); }, INV},
        {"SetupStreamKey_tmdLength0", [v, &b] { return ES_SetupStreamKey(v, b.tmd, 0, &gOut); },
         INV},
        {"SetupStreamKey_nullHandle",
         [v, &b, n] { return ES_SetupStreamKey(v, b.tmd, n, nullptr); }, INV},
        {"SetupStreamKey_unalignedView",
         [&b, n] { return ES_SetupStreamKey(&b.views[1], b.tmd, n, &gOut); }, INV},
        {"SetupStreamKey_unalignedTmd",
         [v, &b, n] { return ES_SetupStreamKey(v, off16(b.tmd), n, &gOut); }, INV},

        {"Sign_nullData", [&b, o] { return ES_Sign(nullptr, 9, o, b.out2); }, INV},
        {"Sign_nullSignature", [&b, d] { return ES_Sign(d, 9, nullptr, b.out2); }, INV},
        {"Sign_nullCert", [d, o] { return ES_Sign(d, 9, o, nullptr); }, INV},
        {"Sign_unalignedData", [&b, d, o] { return ES_Sign(off16(d), 9, o, b.out2); }, INV},
        {"Sign_unalignedSignature", [&b, d, o] { return ES_Sign(d, 9, off16(o), b.out2); }, INV},
        {"Sign_unalignedCert", [&b, d, o] { return ES_Sign(d, 9, o, off16(b.out2)); }, INV},
        {"VerifySign_nullData", [&b] { return ES_VerifySign(nullptr, 9, b.hash, b.certs, 9); },
         INV},
        {"VerifySign_nullSignature", [&b, d] { return ES_VerifySign(d, 9, nullptr, b.certs, 9); },
         INV},
        {"VerifySign_nullCert", [&b, d] { return ES_VerifySign(d, 9, b.hash, nullptr, 9); }, INV},
        {"VerifySign_certLength0", [&b, d] { return ES_VerifySign(d, 9, b.hash, b.certs, 0); },
         INV},
        {"VerifySign_dataAligned32Not64",
         [&b, d] { return ES_VerifySign(off32(d), 9, b.hash, b.certs, 9); }, INV},
        {"VerifySign_unalignedSignature",
         [&b, d] { return ES_VerifySign(d, 9, off16(b.hash), b.certs, 9); }, INV},
        {"VerifySign_unalignedCert",
         [&b, d] { return ES_VerifySign(d, 9, b.hash, off16(b.certs), 9); }, INV},

        {"ChangeTARNPriorities_null", [] { return ES_ChangeTARNPriorities(nullptr, 1); }, INV},
        {"ChangeTARNPriorities_count0", [d] { return ES_ChangeTARNPriorities(d, 0); }, INV},
        {"ChangeTARNPriorities_count20", [d] { return ES_ChangeTARNPriorities(d, 20); }, INV},
        {"ChangeTARNPriorities_unaligned", [d] { return ES_ChangeTARNPriorities(off16(d), 1); },
         INV},
        {"GetMaxPriorities_null", [] { return ES_GetMaxPriorities(nullptr, 1); }, INV},
        {"GetMaxPriorities_count0", [o] { return ES_GetMaxPriorities(o, 0); }, INV},
        {"GetMaxPriorities_count20", [o] { return ES_GetMaxPriorities(o, 20); }, INV},
        {"GetMaxPriorities_unaligned", [o] { return ES_GetMaxPriorities(off16(o), 1); }, INV},
    };
}

// Adds the row parameter to the client fixture. WithParamInterface is used instead of
// TestWithParam because the fixture already brings googletest's Test base, and a second one would
// make the base ambiguous.
class EsCheck : public EsClientTest, public testing::WithParamInterface<CheckCase> {
  protected:
    // Runs before every row, so the rows do not depend on their order or on being run together.
    void SetUp() override {
        // An override replaces the base version, so the client fixture's own set-up has to be
        // called by hand.
        EsClientTest::SetUp();
        // The buffers are one static object for the whole process; without the reset, whatever an
        // earlier test left there would be input to this one.
        resetBuffers();
        // resetBuffers() does not reach gOut, and a 0 left by an earlier count row would otherwise
        // be the count that the next row passes.
        gOut = kUntouched;
    }
};

// Four things must hold for a row: the code, no traffic, the scalar output and the buffers. All
// are EXPECT checks, so a wrong code does not hide a write or a request that went out as well.
TEST_P(EsCheck, RefusesAndSendsNothing) {
    const CheckCase& c = GetParam();
    // Opened before the call so that a refusal is due to the arguments and not to a client that is
    // still closed.
    openClient();
    // A byte copy of the whole struct, padding included, taken after the reset and the opening so
    // that only the call under test lies between copy and comparison. It covers buffers the row
    // does not even name.
    std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(&bufs()),
                                reinterpret_cast<uint8_t*>(&bufs()) + sizeof(Buffers));
    // Count rows also change gOut inside this call. The buffer copy is not upset by that, as gOut
    // is not part of Buffers.
    int32_t rc = c.call();
    EXPECT_EQ(rc, c.expected);
    expectNothingSent(c.name);
    // No output written: neither the scalar outputs nor any caller buffer (the count
    // rows set gOut themselves, so it only has to keep what the row gave it).
    EXPECT_TRUE(gOut == kUntouched || gOut == 0) << "output written: " << gOut;
    // Compares inputs as well as outputs, so a call that altered its own ticket or TMD before
    // refusing would fail here too.
    EXPECT_EQ(std::memcmp(before.data(), &bufs(), sizeof(Buffers)), 0) << "a buffer changed";
}

// Yields names such as Es/EsCheck.RefusesAndSendsNothing/GetDeviceId_nullOut, which can be used in
// a test filter. A new row in checkCases() becomes a test without further changes.
INSTANTIATE_TEST_SUITE_P(Es, EsCheck, testing::ValuesIn(checkCases()),
                         [](const testing::TestParamInfo<CheckCase>& info) {
                             // Without this function the tests would be numbered by position, and
                             // inserting a row would rename the ones after it.
                             return info.param.name;
                         });

// A TMD passed by a length shorter than its header, ending right at an inaccessible page:
// the client must refuse it without reading the count that such a record does not hold.
TEST_F(EsClientTest, AShortTmdIsRefusedWithoutReadingPastIt) {
    // Asked from the system because protection applies to whole pages and the size differs between
    // machines.
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    // Two adjacent pages in one mapping, so the address right after the first page is certain to
    // belong to the second.
    void* area =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED, not with a null pointer. The check is fatal because
    // the steps below do arithmetic on the address and write through it.
    ASSERT_NE(area, MAP_FAILED);
    uint8_t* guard = static_cast<uint8_t*>(area) + page;
    // From here on any access to the second page faults, so a read past the record ends the test
    // program instead of quietly returning some value.
    ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
    // Shorter than the 484-byte header, and a multiple of 64 so that the record stays aligned.
    // With 4096-byte pages it starts at 4032 = 63 * 64; a length of 60 would put it off the
    // boundary, and the call could be refused for alignment without the length being tested.
    constexpr uint32_t kShort = 64;
    // The last byte of the record is the last readable one. The count at offset 478 would lie 414
    // bytes into the inaccessible page.
    uint8_t* tmd = guard - kShort;
    std::memset(tmd, 0, kShort);
    Buffers& b = bufs();
    openClient();
    // Mode 2 is the one whose length is held against the content count in the table above, so it
    // has reason to read that count. The client must see that 64 bytes cannot hold it before it
    // looks.
    EXPECT_EQ(ES_ImportTitleInit(tmd, kShort, b.certs, 100, nullptr, 0, 2, 1), ES_ERR_INVALID);
    // The verify calls take the TMD and its length as well, so they need the same guard against a
    // short record.
    EXPECT_EQ(ES_DiVerify(b.certs, 100, nullptr, 0, b.ticket, tmd, kShort, &gOut, b.hash),
              ES_ERR_INVALID);
    // Uses the first view, which is aligned, so that the view is not what gets the call refused.
    EXPECT_EQ(ES_DiVerifyWithTicketView(b.certs, 100, nullptr, 0, &b.views[0], tmd, kShort, &gOut,
                                        b.hash),
              ES_ERR_INVALID);
    // Checked once after the three calls, so it covers them all together.
    expectNothingSent("short TMD");
    // Releases both pages, whatever their protection. It has to follow the last call that is given
    // tmd.
    munmap(area, 2 * page);
}

}  // namespace
}  // namespace estest
