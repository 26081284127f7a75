// What each operation sends: request number, vector counts, each vector's address and
// length, and the values staged in the request buffer; the result comes back unchanged.
// The same rows, on a client that is not open, send nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "es/es.h"
#include "tests/es/buffers.h"
#include "tests/es/client_fixture.h"

namespace estest {
namespace {

// An expected vector: a slot of the request buffer, a caller's buffer, or a null base.
struct Vec {
    // Counts staged values, not vectors: DiVerify's only slot is 0 although it travels as vector
    // 4. slotAddress turns the number into an address when the test runs.
    int slot;  // -1: base is the buffer below
    const void* base;
    uint32_t length;
};
Vec S(int slot, uint32_t length) {
    return {slot, nullptr, length};
}
// Takes the caller's pointer itself, so a row passes only if the client forwards that buffer
// rather than a copy. B(nullptr, 0) stands for an argument left out that still keeps its place
// among the vectors.
Vec B(const void* base, uint32_t length) {
    return {-1, base, length};
}

// A value the client staged: the recorded bytes of input vector `vector`.
struct Staged {
    // An index into the request's vectors, inputs first, and not a slot number.
    // OpenTitleContentFile stages its 6 in slot 1, but the entry is {2, 6} because the ticket view
    // sits between the two staged values.
    uint32_t vector;
    // Wide enough for an 8-byte title id. A 4-byte value is compared zero-extended, so the handle
    // -3 is expected as 0xFFFFFFFD and not with its sign carried into the upper half.
    uint64_t value;
};

struct RequestCase {
    std::string name;
    // Kept as a closure so that nothing is sent while the table is being built. Assignments inside
    // it, such as gCount = 3, happen at each call, so a count left by an earlier row does no harm.
    std::function<int32_t()> call;
    uint32_t request;
    // How many of the leading vectors are inputs; the numOut after them are outputs. A buffer used
    // in both directions takes a vector on each side, as the 16-byte IV does in Encrypt: vectors 1
    // and 3 share one address.
    uint32_t numIn;
    uint32_t numOut;
    std::vector<Vec> vectors;
    // Lists inputs the client wrote into its own buffer. Callers' buffers and output slots are
    // left out, since their contents say nothing about what was staged.
    std::vector<Staged> staged;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in its
// messages; without it the struct would be dumped as raw bytes. It has to stay in the namespace of
// RequestCase.
void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

// Globals, so that closures without a capture can pass their addresses and the variables still
// exist when the closures run. gCount is room on the way in and result on the way out, so rows
// that depend on its value assign it inside the call.
uint32_t gCount;
uint32_t gValue;
uint64_t gTitle;
// Called both while the table is built and when a closure runs, so the expected and the passed
// address agree only as long as bufs() returns the same object.
TicketView* view0() {
    return &bufs().views[0];
}
const uint8_t* tmd() {
    return bufs().tmd;
}

// Lengths follow from the arguments: 3 title ids give 24 bytes, 5 content ids 20, 2 ticket views
// 432. Many queries come in pairs, where a null buffer selects the request that yields the count
// or size and a real buffer selects another request that takes the count as a staged input.
// GetConsumption is different: it uses request 22 for both forms, lists its count only as an
// output, and gives the null buffer a length of 0.
std::vector<RequestCase> requestCases() {
    // A closure that captures this reference by reference is bound to the Buffers object itself,
    // not to the local name, so it stays valid after the function returns for as long as that
    // object lives.
    Buffers& b = bufs();
    uint8_t* d = b.data;
    uint8_t* o = b.out;
    const uint64_t t = kTitleId;
    const uint32_t n = kTmdSize;
    return {
        // The operations the monitor uses.
        {"GetDeviceId", [] { return ES_GetDeviceId(&gValue); }, 7, 0, 1, {S(0, 4)}, {}},
        {"ListTitlesOnCard_count",
         [] { return ES_ListTitlesOnCard(nullptr, &(gCount = 9)); },
         14,
         0,
         1,
         {S(0, 4)},
         {}},
        {"ListTitlesOnCard_countWhateverItHolds",
         [] { return ES_ListTitlesOnCard(nullptr, &(gCount = 0)); },
         14,
         0,
         1,
         {S(0, 4)},
         {}},
        {"ListTitlesOnCard_list",
         [&b] { return ES_ListTitlesOnCard(b.ids, &(gCount = 3)); },
         15,
         1,
         1,
         {S(0, 4), B(b.ids, 24)},
         {{0, 3}}},
        {"ListTitleContentsOnCard_count",
         [t] { return ES_ListTitleContentsOnCard(t, nullptr, &gCount); },
         16,
         1,
         1,
         {S(0, 8), S(1, 4)},
         {{0, t}}},
        {"ListTitleContentsOnCard_list",
         [t, &b] { return ES_ListTitleContentsOnCard(t, b.contentIds, &(gCount = 5)); },
         17,
         2,
         1,
         {S(0, 8), S(1, 4), B(b.contentIds, 20)},
         {{0, t}, {1, 5}}},
        {"GetTicketViews_count",
         [t] { return ES_GetTicketViews(t, nullptr, &gCount); },
         18,
         1,
         1,
         {S(0, 8), S(1, 4)},
         {{0, t}}},
        {"GetTicketViews_list",
         [t, &b] { return ES_GetTicketViews(t, b.views, &(gCount = 2)); },
         19,
         2,
         1,
         {S(0, 8), S(1, 4), B(b.views, 432)},
         {{0, t}, {1, 2}}},
        {"GetTmdView_size",
         [t] { return ES_GetTmdView(t, nullptr, &gCount); },
         20,
         1,
         1,
         {S(0, 8), S(1, 4)},
         {{0, t}}},
        {"GetTmdView_data",
         [t, &b] { return ES_GetTmdView(t, (TmdView*)b.tmdView, &(gCount = 124)); },
         21,
         2,
         1,
         {S(0, 8), S(1, 4), B(b.tmdView, 124)},
         {{0, t}, {1, 124}}},
        {"DeleteTitle", [t] { return ES_DeleteTitle(t); }, 23, 1, 0, {S(0, 8)}, {{0, t}}},
        {"DeleteTicket", [] { return ES_DeleteTicket(view0()); }, 24, 1, 0, {B(view0(), 216)}, {}},
        {"DeleteTicket_fourthViewOfAnArray",
         [&b] { return ES_DeleteTicket(&b.views[4]); },
         24,
         1,
         0,
         {B(&b.views[4], 216)},
         {}},
        {"ImportTicket_plain",
         [&b] { return ES_ImportTicket(b.ticket, b.certs, 1000, b.crl, 100, 0); },
         1,
         3,
         0,
         {B(b.ticket, 676), B(b.certs, 1000), B(b.crl, 100)},
         {}},
        {"ImportTicket_withExtension",
         [&b] { return ES_ImportTicket(b.extTicket, b.certs, 1000, b.crl, 100, 0); },
         1,
         3,
         0,
         {B(b.extTicket, 844), B(b.certs, 1000), B(b.crl, 100)},
         {}},
        {"ImportTicket_noCrl",
         [&b] { return ES_ImportTicket(b.ticket, b.certs, 1000, nullptr, 0, 0); },
         1,
         3,
         0,
         {B(b.ticket, 676), B(b.certs, 1000), B(nullptr, 0)},
         {}},
        {"ImportTitleInit_mode0",
         [&b, n] { return ES_ImportTitleInit(b.tmd, n, b.certs, 1000, b.crl, 100, 0, 1); },
         2,
         4,
         0,
         {B(b.tmd, n), B(b.certs, 1000), B(b.crl, 100), S(0, 4)},
         {{3, 1}}},
        {"ImportTitleInit_mode0_optionAsIs",
         [&b, n] { return ES_ImportTitleInit(b.tmd, n, b.certs, 1000, nullptr, 0, 0, 0xA5A5); },
         2,
         4,
         0,
         {B(b.tmd, n), B(b.certs, 1000), B(nullptr, 0), S(0, 4)},
         {{3, 0xA5A5}}},
        {"ImportTitleInit_mode2",
         [&b, n] { return ES_ImportTitleInit(b.tmd, n, b.certs, 1000, b.crl, 100, 2, 1); },
         43,
         1,
         0,
         {B(b.tmd, n)},
         {}},
        {"ImportTitleInit_mode2_ignoresChain",
         [&b, n] { return ES_ImportTitleInit(b.tmd, n, nullptr, 0, nullptr, 0, 2, 0); },
         43,
         1,
         0,
         {B(b.tmd, n)},
         {}},
        {"ImportContentBegin",
         [t] { return ES_ImportContentBegin(t, kContentId); },
         3,
         2,
         0,
         {S(0, 8), S(1, 4)},
         {{0, t}, {1, kContentId}}},
        {"ImportContentData",
         [d] { return ES_ImportContentData(7, d, 1000); },
         4,
         2,
         0,
         {S(0, 4), B(d, 1000)},
         {{0, 7}}},
        {"ImportContentEnd", [] { return ES_ImportContentEnd(7); }, 5, 1, 0, {S(0, 4)}, {{0, 7}}},
        {"ImportTitleDone", [] { return ES_ImportTitleDone(); }, 6, 0, 0, {}, {}},
        {"ImportBoot",
         [&b, n, d] {
             // Even for a ticket with an extension the first vector is 676 bytes, while
             // ImportTicket sends 844 for the same buffer. Nothing is staged here: all six vectors
             // point at the caller's memory.
             return ES_ImportBoot(b.extTicket, b.certs, 1000, b.tmd, n, b.tmdCerts, 900, b.crl, 100,
                                  d, 1000);
         },
         31,
         6,
         0,
         {B(b.extTicket, 676), B(b.certs, 1000), B(b.tmd, n), B(b.tmdCerts, 900), B(b.crl, 100),
          B(d, 1000)},
         {}},
        {"ImportBoot_noCrl",
         [&b, n, d] {
             // Without a crl the fifth vector becomes null with length 0 rather than dropping out,
             // so the count stays 6 and the data stays in sixth place.
             return ES_ImportBoot(b.ticket, b.certs, 1000, b.tmd, n, b.tmdCerts, 900, nullptr, 0, d,
                                  1000);
         },
         31,
         6,
         0,
         {B(b.ticket, 676), B(b.certs, 1000), B(b.tmd, n), B(b.tmdCerts, 900), B(nullptr, 0),
          B(d, 1000)},
         {}},

        // Title import and export.
        {"ImportTitleCancel", [] { return ES_ImportTitleCancel(); }, 47, 0, 0, {}, {}},
        {"ExportTitleInit",
         [t, &b, o] {
             // Only the title id, the output buffer and its size reach the request; the eight
             // arguments between them must leave no trace in the vectors or in the staged value.
             return ES_ExportTitleInit(t, 1, 2, b.big, 64, b.big + 64, 64, 2, b.big + 128, o,
                                       kTmdSize);
         },
         38,
         1,
         1,
         {S(0, 8), B(o, kTmdSize)},
         {{0, t}}},
        {"ExportContentBegin",
         [t] { return ES_ExportContentBegin(t, kContentId); },
         39,
         2,
         0,
         {S(0, 8), S(1, 4)},
         {{0, t}, {1, kContentId}}},
        {"ExportContentData",
         [o] { return ES_ExportContentData(3, o, 512); },
         40,
         1,
         1,
         {S(0, 4), B(o, 512)},
         {{0, 3}}},
        {"ExportContentEnd", [] { return ES_ExportContentEnd(3); }, 41, 1, 0, {S(0, 4)}, {{0, 3}}},
        {"ExportTitleDone", [] { return ES_ExportTitleDone(); }, 42, 0, 0, {}, {}},

        // Running titles and reading contents.
        {"LaunchTitle",
         [t] { return ES_LaunchTitle(t, view0()); },
         8,
         2,
         0,
         {S(0, 8), B(view0(), 216)},
         {{0, t}}},
        {"OpenContentFile", [] { return ES_OpenContentFile(6); }, 9, 1, 0, {S(0, 4)}, {{0, 6}}},
        {"OpenTitleContentFile",
         [t] { return ES_OpenTitleContentFile(t, view0(), 6); },
         36,
         3,
         0,
         {S(0, 8), B(view0(), 216), S(1, 4)},
         {{0, t}, {2, 6}}},
        {"ReadContentFile",
         [o] { return ES_ReadContentFile(4, o, 333); },
         10,
         1,
         1,
         {S(0, 4), B(o, 333)},
         {{0, 4}}},
        {"SeekContentFile_negativeHandleAsIs",
         [] { return ES_SeekContentFile(-3, -16, 2); },
         35,
         3,
         0,
         {S(0, 4), S(1, 4), S(2, 4)},
         {{0, 0xFFFFFFFDu}, {1, 0xFFFFFFF0u}, {2, 2}}},
        {"CloseContentFile", [] { return ES_CloseContentFile(4); }, 11, 1, 0, {S(0, 4)}, {{0, 4}}},
        {"SetUid", [t] { return ES_SetUid(t); }, 33, 1, 0, {S(0, 8)}, {{0, t}}},
        {"GetTitleId", [] { return ES_GetTitleId(&gTitle); }, 32, 0, 1, {S(0, 8)}, {}},
        {"GetDataDir",
         [t, &b] { return ES_GetDataDir(t, b.path); },
         29,
         1,
         1,
         {S(0, 8), B(b.path, 30)},
         {{0, t}}},

        // Listings.
        {"ListOwnedTitles_count",
         [] { return ES_ListOwnedTitles(nullptr, &gCount); },
         12,
         0,
         1,
         {S(0, 4)},
         {}},
        {"ListOwnedTitles_list",
         [&b] { return ES_ListOwnedTitles(b.ids, &(gCount = 4)); },
         13,
         1,
         1,
         {S(0, 4), B(b.ids, 32)},
         {{0, 4}}},
        {"ListTmdContentsOnCard_count",
         [n] { return ES_ListTmdContentsOnCard(tmd(), n, nullptr, &gCount); },
         50,
         1,
         1,
         {B(tmd(), n), S(0, 4)},
         {}},
        {"ListTmdContentsOnCard_list",
         [n, &b] { return ES_ListTmdContentsOnCard(tmd(), n, b.contentIds, &(gCount = 2)); },
         51,
         2,
         1,
         {B(tmd(), n), S(0, 4), B(b.contentIds, 8)},
         {{1, 2}}},
        {"ListTmdContentsOnCard_largestTmd",
         [&b] { return ES_ListTmdContentsOnCard(b.bigTmd, 18916, nullptr, &gCount); },
         50,
         1,
         1,
         {B(b.bigTmd, 18916), S(0, 4)},
         {}},
        {"ListSharedContents_count",
         [] { return ES_ListSharedContents(&gCount, nullptr); },
         54,
         0,
         1,
         {S(0, 4)},
         {}},
        {"ListSharedContents_list",
         [o] { return ES_ListSharedContents(&(gCount = 3), o); },
         55,
         1,
         1,
         {S(0, 4), B(o, 60)},
         {{0, 3}}},
        {"GetConsumption_count",
         [t] { return ES_GetConsumption(t, nullptr, &(gCount = 9)); },
         22,
         1,
         2,
         {S(0, 8), B(nullptr, 0), S(1, 4)},
         {{0, t}}},
        {"GetConsumption_list",
         [t, o] { return ES_GetConsumption(t, o, &(gCount = 3)); },
         22,
         1,
         2,
         {S(0, 8), B(o, 24), S(1, 4)},
         {{0, t}}},

        // Records.
        {"GetTmd_size",
         [t] { return ES_GetTmd(t, nullptr, &gCount); },
         52,
         1,
         1,
         {S(0, 8), S(1, 4)},
         {{0, t}}},
        {"GetTmd_data",
         [t, o] { return ES_GetTmd(t, o, &(gCount = kTmdSize)); },
         53,
         2,
         1,
         {S(0, 8), S(1, 4), B(o, kTmdSize)},
         {{0, t}, {1, kTmdSize}}},
        {"GetTicket",
         [o] { return ES_GetTicket(view0(), o); },
         64,
         1,
         1,
         {B(view0(), 216), B(o, 676)},
         {}},
        {"GetTicketEx_size",
         [] { return ES_GetTicketEx(view0(), nullptr, &gCount); },
         67,
         1,
         1,
         {B(view0(), 216), S(0, 4)},
         {}},
        {"GetTicketEx_data",
         [o] { return ES_GetTicketEx(view0(), o, &(gCount = 844)); },
         68,
         2,
         1,
         {B(view0(), 216), S(0, 4), B(o, 844)},
         {{1, 844}}},
        {"GetDeviceCert", [o] { return ES_GetDeviceCert(o); }, 30, 0, 1, {B(o, 384)}, {}},
        {"GetBoot2Version", [] { return ES_GetBoot2Version(&gValue); }, 46, 0, 1, {S(0, 4)}, {}},

        // Operations on records handed in.
        {"DiGetTicketView",
         [&b] { return ES_DiGetTicketView(b.ticket, view0()); },
         27,
         1,
         1,
         {B(b.ticket, 676), B(view0(), 216)},
         {}},
        {"DiGetTicketView_nullTicket",
         [] { return ES_DiGetTicketView(nullptr, view0()); },
         27,
         1,
         1,
         {B(nullptr, 0), B(view0(), 216)},
         {}},
        {"DiGetTmd_size", [] { return ES_DiGetTmd(nullptr, &gCount); }, 57, 0, 1, {S(0, 4)}, {}},
        {"DiGetTmd_data",
         [o] { return ES_DiGetTmd(o, &(gCount = 600)); },
         58,
         1,
         1,
         {S(0, 4), B(o, 600)},
         {{0, 600}}},
        {"DiGetTmdView_size",
         [n] { return ES_DiGetTmdView(tmd(), n, nullptr, &gCount); },
         25,
         1,
         1,
         {B(tmd(), n), S(0, 4)},
         {}},
        {"DiGetTmdView_sizeOfTheDiscTitle",
         [] { return ES_DiGetTmdView(nullptr, 0, nullptr, &gCount); },
         25,
         1,
         1,
         {B(nullptr, 0), S(0, 4)},
         {}},
        {"DiGetTmdView_largestTmd",
         [&b] { return ES_DiGetTmdView(b.bigTmd, 18916, nullptr, &gCount); },
         25,
         1,
         1,
         {B(b.bigTmd, 18916), S(0, 4)},
         {}},
        {"DiGetTmdView_data",
         [n, &b] { return ES_DiGetTmdView(tmd(), n, (TmdView*)b.tmdView, &(gCount = 124)); },
         26,
         2,
         1,
         {B(tmd(), n), S(0, 4), B(b.tmdView, 124)},
         {{1, 124}}},
        {"DiVerify",
         [&b, n] {
             // The hash buffer comes without a length argument, so the client has to work out the
             // 40 bytes itself. The slot for gValue and the hashes are the two outputs, after four
             // inputs.
             return ES_DiVerify(b.certs, 1000, b.crl, 100, b.ticket, b.tmd, n, &gValue, b.hash);
         },
         28,
         4,
         2,
         {B(b.certs, 1000), B(b.crl, 100), B(b.ticket, 676), B(b.tmd, n), S(0, 4), B(b.hash, 40)},
         {}},
        {"DiVerify_extendedTicketSentAsPlain",
         [&b, n] {
             // Of the rows that pass this ticket in, only ImportTicket's expects 844 bytes; here
             // it is cut to the 676 of a plain one.
             return ES_DiVerify(b.certs, 1000, nullptr, 0, b.extTicket, b.tmd, n, &gValue, b.hash);
         },
         28,
         4,
         2,
         {B(b.certs, 1000), B(nullptr, 0), B(b.extTicket, 676), B(b.tmd, n), S(0, 4),
          B(b.hash, 40)},
         {}},
        {"DiVerify_twentyHashBytesPerContent",
         [&b] {
             // At twenty bytes per content, b.tmd3 gives 3 x 20 = 60 where b.tmd gives 2 x 20 =
             // 40, so the length must come from the TMD passed in and not from a constant.
             return ES_DiVerify(b.certs, 1000, nullptr, 0, b.ticket, b.tmd3, 592, &gValue, b.hash);
         },
         28,
         4,
         2,
         {B(b.certs, 1000), B(nullptr, 0), B(b.ticket, 676), B(b.tmd3, 592), S(0, 4),
          B(b.hash, 60)},
         {}},
        {"DiVerifyWithTicketView",
         [&b, n] {
             // The 216-byte ticket view takes the place of the 676-byte ticket and the request
             // number changes from 28 to 59; the order of the vectors and the hash length are the
             // same as for DiVerify.
             return ES_DiVerifyWithTicketView(b.certs, 1000, b.crl, 100, view0(), b.tmd, n, &gValue,
                                              b.hash);
         },
         59,
         4,
         2,
         {B(b.certs, 1000), B(b.crl, 100), B(view0(), 216), B(b.tmd, n), S(0, 4), B(b.hash, 40)},
         {}},

        // Deletions.
        {"DeleteTitleContent",
         [t] { return ES_DeleteTitleContent(t); },
         34,
         1,
         0,
         {S(0, 8)},
         {{0, t}}},
        {"DeleteContent",
         [t] { return ES_DeleteContent(t, kContentId); },
         62,
         2,
         0,
         {S(0, 8), S(1, 4)},
         {{0, t}, {1, kContentId}}},
        {"DeleteSharedContent",
         [&b] { return ES_DeleteSharedContent(b.hash); },
         56,
         1,
         0,
         {B(b.hash, 20)},
         {}},

        // Encryption, stream keys and signatures.
        {"Encrypt",
         [&b, d, o] { return ES_Encrypt(5, b.iv, d, 96, o); },
         44,
         3,
         2,
         {S(0, 4), B(b.iv, 16), B(d, 96), B(b.iv, 16), B(o, 96)},
         {{0, 5}}},
        {"Decrypt",
         [&b, d, o] { return ES_Decrypt(6, b.iv, d, 48, o); },
         45,
         3,
         2,
         {S(0, 4), B(b.iv, 16), B(d, 48), B(b.iv, 16), B(o, 48)},
         {{0, 6}}},
        {"SetupStreamKey",
         [n] { return ES_SetupStreamKey(view0(), tmd(), n, &gValue); },
         60,
         2,
         1,
         {B(view0(), 216), B(tmd(), n), S(0, 4)},
         {}},
        {"DeleteStreamKey",
         [] { return ES_DeleteStreamKey(0x55); },
         61,
         1,
         0,
         {S(0, 4)},
         {{0, 0x55}}},
        {"Sign",
         [&b, d, o] { return ES_Sign(d, 100, o, b.out2); },
         48,
         1,
         2,
         {B(d, 100), B(o, 60), B(b.out2, 384)},
         {}},
        {"Sign_emptyData",
         [&b, d, o] { return ES_Sign(d, 0, o, b.out2); },
         48,
         1,
         2,
         {B(d, 0), B(o, 60), B(b.out2, 384)},
         {}},
        {"VerifySign",
         [&b, d] { return ES_VerifySign(d, 100, b.hash, b.certs, 384); },
         49,
         3,
         0,
         {B(d, 100), B(b.hash, 60), B(b.certs, 384)},
         {}},
        {"VerifyCK2", [] { return ES_VerifyCK2(); }, 69, 0, 0, {}, {}},

        // Kernel priorities.
        {"ChangeTARNPriorities_one",
         [d] { return ES_ChangeTARNPriorities(d, 1); },
         66,
         2,
         0,
         {S(0, 4), B(d, 8)},
         {{0, 1}}},
        {"ChangeTARNPriorities_nineteen",
         [d] { return ES_ChangeTARNPriorities(d, 19); },
         66,
         2,
         0,
         {S(0, 4), B(d, 152)},
         {{0, 19}}},
        {"GetMaxPriorities_one",
         [o] { return ES_GetMaxPriorities(o, 1); },
         65,
         1,
         1,
         {S(0, 4), B(o, 8)},
         {{0, 1}}},
        {"GetMaxPriorities_nineteen",
         [o] { return ES_GetMaxPriorities(o, 19); },
         65,
         1,
         1,
         {S(0, 4), B(o, 152)},
         {{0, 19}}},
    };
}

class EsRequest : public EsClientTest, public testing::WithParamInterface<RequestCase> {
  protected:
    // The buffers are shared by the rows through bufs() and keep what an earlier test left in
    // them, so they are reset before each test, once the base fixture is ready.
    void SetUp() override {
        EsClientTest::SetUp();
        resetBuffers();
    }
};

// A result no operation would make up: it must come back as the device gave it.
constexpr int32_t kDeviceAnswer = -3210;

// Looks at the same request twice: as the client handed it to the kernel, from ioctlvCalls(), and
// as the device received it, from sent(). The first shows the array and the addresses, the second
// the bytes that were in the buffers at that moment.
TEST_P(EsRequest, SendsOneRequestAndReturnsTheAnswerUnchanged) {
    const RequestCase& c = GetParam();
    openClient();
    // The answer is tied to this row's request number and is negative, so the test also shows that
    // an error code passes through unmapped.
    es->on(testsupport::Kind::Ioctlv, c.request).answer(kDeviceAnswer);

    EXPECT_EQ(c.call(), kDeviceAnswer);

    // The call as the client made it.
    ASSERT_EQ(ioctlvCalls().size(), 1u);
    const IoctlvCall& call = ioctlvCalls()[0];
    EXPECT_EQ(call.fd, __esFd);
    EXPECT_EQ(call.request, c.request);
    EXPECT_EQ(call.numIn, c.numIn);
    EXPECT_EQ(call.numOut, c.numOut);
    // The array has a fixed place in the request buffer, 208 bytes from its start, whatever the
    // number of vectors. That holds for rows without vectors too, such as ImportTitleDone.
    EXPECT_EQ(call.array, reinterpret_cast<const IoVector*>(requestBuffer() + 208));
    ASSERT_EQ(call.vectors.size(), c.vectors.size());
    for (size_t i = 0; i < c.vectors.size(); i++) {
        const Vec& v = c.vectors[i];
        // Both kinds end up as 32-bit device addresses, so a vector is compared the same way
        // whether it points into the request buffer or at the caller's memory.
        uint32_t base = v.slot >= 0 ? slotAddress(v.slot) : deviceAddress(v.base);
        EXPECT_EQ(call.vectors[i].base, base) << "vector " << i;
        EXPECT_EQ(call.vectors[i].length, v.length) << "vector " << i;
    }

    // And as it reached the device, with the staged values as they were sent.
    std::vector<testsupport::Request> got = sent();
    // A request can be recorded at the call and still not arrive, because the kernel checks the
    // vectors in between. Stopping here keeps got[0] from reading an empty list.
    ASSERT_EQ(got.size(), 1u) << "the kernel refused the request";
    EXPECT_EQ(got[0].request, c.request);
    EXPECT_EQ(got[0].numIn, c.numIn);
    EXPECT_EQ(got[0].numOut, c.numOut);
    for (const Staged& s : c.staged) {
        // A later vector would be an output, which carries nothing from the client to compare, so
        // such an entry is a mistake in the table and ends the test.
        ASSERT_LT(s.vector, c.numIn) << "a staged value travels in an input";
        EXPECT_EQ(nativeValue(got[0].in(s.vector).bytes), s.value) << "vector " << s.vector;
    }
}

// Goes through three ways of being closed, each reached from the one before. The test above shows
// that an open client sends the same arguments on, so here the closed handle is the only reason to
// refuse.
TEST_P(EsRequest, SendsNothingWhileTheClientIsClosed) {
    const RequestCase& c = GetParam();
    EXPECT_EQ(c.call(), ES_ERR_INVALID) << "never opened";
    expectNothingSent(c.name + ", never opened");

    // A failed open leaves its code in the handle: still closed.
    kernel->faults().openFailures["/dev/es"] = -6;
    // The open must report the injected code -6. Records are cleared afterwards so that the next
    // check judges the operation alone and not the attempt to open.
    ASSERT_EQ(ES_InitLib(), -6);
    clearRecords();
    EXPECT_EQ(c.call(), ES_ERR_INVALID) << "after a failed open";
    expectNothingSent(c.name + ", after a failed open");

    // And after a close.
    kernel->faults().openFailures.clear();
    // The fault has to be removed first or this open would fail as well. A failed open must not
    // keep the client from being opened later.
    openClient();
    ASSERT_EQ(ES_CloseLib(), 0);
    clearRecords();
    EXPECT_EQ(c.call(), ES_ERR_INVALID) << "after a close";
    expectNothingSent(c.name + ", after a close");
}

// The table is built when GoogleTest registers the tests, before any fixture exists, so
// requestCases() may take addresses but must not rely on an open client.
INSTANTIATE_TEST_SUITE_P(Es, EsRequest, testing::ValuesIn(requestCases()),
                         [](const testing::TestParamInfo<RequestCase>& info) {
                             // Becomes part of the test's name, so a row's name has to be unique
                             // and made of letters, digits and underscores.
                             return info.param.name;
                         });

// The two requests whose vectors the kernel does not accept as sent, so only the call
// itself shows them.

TEST_F(EsClientTest, SwitchModePassesANullVectorArray) {
    openClient();
    EXPECT_EQ(ES_SwitchMode(), 0);
    ASSERT_EQ(ioctlvCalls().size(), 1u);
    EXPECT_EQ(ioctlvCalls()[0].request, 37u);
    EXPECT_EQ(ioctlvCalls()[0].numIn, 0u);
    EXPECT_EQ(ioctlvCalls()[0].numOut, 0u);
    // Null, not the place at offset 208 that the table's rows without vectors still pass.
    EXPECT_EQ(ioctlvCalls()[0].array, nullptr);
    EXPECT_EQ(sent().size(), 1u);

    // This operation has no row in the table, so its refusal after a close is checked here.
    ASSERT_EQ(ES_CloseLib(), 0);
    clearRecords();
    EXPECT_EQ(ES_SwitchMode(), ES_ERR_INVALID);
    expectNothingSent("SwitchMode, closed");
}

TEST_F(EsClientTest, DeleteTicketSendsANullViewOnToTheKernel) {
    openClient();
    int32_t rc = ES_DeleteTicket(nullptr);
    // Tells the two refusals apart: a client that checked the pointer itself would return
    // ES_ERR_INVALID and record no call.
    EXPECT_NE(rc, ES_ERR_INVALID);
    ASSERT_EQ(ioctlvCalls().size(), 1u);
    EXPECT_EQ(ioctlvCalls()[0].request, 24u);
    ASSERT_EQ(ioctlvCalls()[0].vectors.size(), 1u);
    EXPECT_EQ(ioctlvCalls()[0].vectors[0].base, 0u);
    // The length is sent unchanged although the base is 0, and it is this pair that the kernel
    // turns down.
    EXPECT_EQ(ioctlvCalls()[0].vectors[0].length, 216u);
    // The kernel refuses a null base with a length: that is its answer, not the client's.
    EXPECT_EQ(rc, tarn::kErrInvalid);
}

TEST_F(EsClientTest, EncryptChecksNoArgumentsOfItsOwn) {
    openClient();
    // A size of 0 is not enough to get through, since the two IV vectors keep their 16 bytes with
    // a null base.
    EXPECT_EQ(ES_Encrypt(1, nullptr, nullptr, 0, nullptr), tarn::kErrInvalid);
    EXPECT_EQ(ES_Decrypt(1, nullptr, nullptr, 16, nullptr), tarn::kErrInvalid);
    ASSERT_EQ(ioctlvCalls().size(), 2u);
    EXPECT_EQ(ioctlvCalls()[0].request, 44u);
    EXPECT_EQ(ioctlvCalls()[1].request, 45u);
    // Vector 2 is the input data; its length is the size argument, passed on although the pointer
    // is null.
    EXPECT_EQ(ioctlvCalls()[1].vectors[2].length, 16u);
}

}  // namespace
}  // namespace estest
