// What comes back into the caller's variables: a scalar answer is copied from its slot
// only on success; a data request never writes the caller's count or size; the
// consumption count is rewritten whatever the result.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "es/es.h"
#include "tests/es/buffers.h"
#include "tests/es/client_fixture.h"

namespace estest {
namespace {

using testsupport::Kind;

// Differs from the 0x00012345 the service answers with, so a copied answer and an untouched
// variable cannot be confused.
constexpr uint32_t kUntouched = 0xC0DEC0DEu;
// These are globals because the case table is built before any test body runs, and its calls need
// an output address that already exists then and stays valid.
uint32_t gOut;
uint64_t gTitle;

// One call that returns a 32-bit answer through gOut. The request number says which call to script
// on the device, and name also becomes part of the test's name.
struct AnswerCase {
    std::string name;
    std::function<int32_t()> call;
    uint32_t request;
    uint32_t out;  // the output vector that carries the answer
};

// GoogleTest finds this by argument type and prints the name on a failure, where it would
// otherwise dump the object's bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

// The calls hold the shared buffers by reference, so they see what resetBuffers puts there in
// SetUp and not what was there when the table was built. The calls with a null array or record
// pointer are the ones that ask for a count or size first; dataCases holds their second halves.
std::vector<AnswerCase> answerCases() {
    Buffers& b = bufs();
    const uint64_t t = kTitleId;
    const uint32_t n = kTmdSize;
    return {
        {"GetDeviceId", [] { return ES_GetDeviceId(&gOut); }, 7, 0},
        {"ListTitlesOnCard", [] { return ES_ListTitlesOnCard(nullptr, &gOut); }, 14, 0},
        {"ListTitleContentsOnCard", [t] { return ES_ListTitleContentsOnCard(t, nullptr, &gOut); },
         16, 0},
        {"GetTicketViews", [t] { return ES_GetTicketViews(t, nullptr, &gOut); }, 18, 0},
        {"GetTmdView", [t] { return ES_GetTmdView(t, nullptr, &gOut); }, 20, 0},
        {"ListOwnedTitles", [] { return ES_ListOwnedTitles(nullptr, &gOut); }, 12, 0},
        {"ListTmdContentsOnCard",
         [&b, n] { return ES_ListTmdContentsOnCard(b.tmd, n, nullptr, &gOut); }, 50, 0},
        {"ListSharedContents", [] { return ES_ListSharedContents(&gOut, nullptr); }, 54, 0},
        {"GetTmd", [t] { return ES_GetTmd(t, nullptr, &gOut); }, 52, 0},
        {"GetTicketEx", [&b] { return ES_GetTicketEx(&b.views[0], nullptr, &gOut); }, 67, 0},
        {"GetBoot2Version", [] { return ES_GetBoot2Version(&gOut); }, 46, 0},
        {"DiGetTmd", [] { return ES_DiGetTmd(nullptr, &gOut); }, 57, 0},
        {"DiGetTmdView", [&b, n] { return ES_DiGetTmdView(b.tmd, n, nullptr, &gOut); }, 25, 0},
        {"DiVerify",
         [&b, n] { return ES_DiVerify(b.certs, 9, nullptr, 0, b.ticket, b.tmd, n, &gOut, b.hash); },
         28, 0},
        {"DiVerifyWithTicketView",
         [&b, n] {
             return ES_DiVerifyWithTicketView(b.certs, 9, nullptr, 0, &b.views[0], b.tmd, n, &gOut,
                                              b.hash);
         },
         59, 0},
        {"SetupStreamKey", [&b, n] { return ES_SetupStreamKey(&b.views[0], b.tmd, n, &gOut); }, 60,
         0},
    };
}

// The parameter comes in through WithParamInterface, because TestWithParam would bring a second
// testing::Test base beside the one the fixture already has.
class EsAnswer : public EsClientTest, public testing::WithParamInterface<AnswerCase> {
  protected:
    // The base goes first, since it sets up the kernel model and resets the handle. openClient
    // goes last, so the test starts with an open client and empty records.
    void SetUp() override {
        EsClientTest::SetUp();
        resetBuffers();
        gOut = kUntouched;
        openClient();
    }
};

TEST_P(EsAnswer, IsCopiedOnSuccess) {
    const AnswerCase& c = GetParam();
    // The answer is scripted before the call, on the output vector the case names.
    es->on(Kind::Ioctlv, c.request).answer(0).put32(c.out, 0, 0x00012345);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(gOut, 0x00012345u);
}

// Besides leaving gOut alone, the client must hand the service's own code, -1028, back unchanged.
TEST_P(EsAnswer, IsNotCopiedOnFailure) {
    const AnswerCase& c = GetParam();
    // The service wrote its answer and still failed: the caller's variable stays.
    es->on(Kind::Ioctlv, c.request).answer(-1028).put32(c.out, 0, 0x00012345);
    EXPECT_EQ(c.call(), -1028);
    EXPECT_EQ(gOut, kUntouched);
}

// The name becomes the test's suffix, so it has to be unique in the table and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Es, EsAnswer, testing::ValuesIn(answerCases()),
                         [](const testing::TestParamInfo<AnswerCase>& info) {
                             return info.param.name;
                         });

TEST_F(EsClientTest, GetTitleIdCopiesAllEightBytesOnSuccessOnly) {
    openClient();
    // Both halves are non-zero and differ, 0x00010001 above and 0x56415246 below, so copying only
    // four bytes or swapping the halves would fail.
    const uint64_t id = 0x0001000156415246ull;
    std::vector<uint8_t> bytes(8);
    std::memcpy(bytes.data(), &id, 8);  // the processor's byte order
    // Two answers are queued for request 32 and used in this order: the first call succeeds with
    // the id, the second fails with every byte of its answer set to 0xEE.
    es->on(Kind::Ioctlv, 32).answer(0).put(0, 0, bytes);
    es->on(Kind::Ioctlv, 32).answer(-1).put(0, 0, std::vector<uint8_t>(8, 0xEE));
    gTitle = 7;
    EXPECT_EQ(ES_GetTitleId(&gTitle), 0);
    EXPECT_EQ(gTitle, id);
    EXPECT_EQ(ES_GetTitleId(&gTitle), -1);
    // Still the id from the first call, not the 0xEE bytes of the failed one.
    EXPECT_EQ(gTitle, id);
}

TEST_F(EsClientTest, ContentHandlesComeBackAsTheResult) {
    openClient();
    // Answers queued for one request are used in order, so the two imports get 0 and then 5. Zero
    // is a usable handle here, and a result above zero is not an error.
    es->on(Kind::Ioctlv, 3).answer(0);
    es->on(Kind::Ioctlv, 3).answer(5);
    es->on(Kind::Ioctlv, 39).answer(2);
    es->on(Kind::Ioctlv, 9).answer(1);
    es->on(Kind::Ioctlv, 36).answer(4);
    EXPECT_EQ(ES_ImportContentBegin(kTitleId, 1), 0);
    EXPECT_EQ(ES_ImportContentBegin(kTitleId, 2), 5);
    EXPECT_EQ(ES_ExportContentBegin(kTitleId, 1), 2);
    EXPECT_EQ(ES_OpenContentFile(0), 1);
    resetBuffers();
    EXPECT_EQ(ES_OpenTitleContentFile(kTitleId, &bufs().views[0], 0), 4);
}

// Data requests, each with the count (size) it is given.
struct DataCase {
    // One call that fetches data. The count is passed in by the test, which keeps the variable and
    // can compare it afterwards.
    std::string name;
    std::function<int32_t(uint32_t*)> call;
    uint32_t request;
    uint32_t count;
};

void PrintTo(const DataCase& c, std::ostream* os) {
    *os << c.name;
}

// Each request number is one above that of the matching count or size query in answerCases, such
// as 14 and 15 for ListTitlesOnCard. The fixed sizes fit the record layouts: 124 is 92 + 16 * 2, a
// view with two contents, and 676 is a ticket without an extension.
std::vector<DataCase> dataCases() {
    Buffers& b = bufs();
    const uint64_t t = kTitleId;
    const uint32_t n = kTmdSize;
    return {
        {"ListTitlesOnCard", [&b](uint32_t* c) { return ES_ListTitlesOnCard(b.ids, c); }, 15, 4},
        {"ListTitleContentsOnCard",
         [t, &b](uint32_t* c) { return ES_ListTitleContentsOnCard(t, b.contentIds, c); }, 17, 3},
        {"GetTicketViews", [t, &b](uint32_t* c) { return ES_GetTicketViews(t, b.views, c); }, 19,
         2},
        {"GetTmdView", [t, &b](uint32_t* c) { return ES_GetTmdView(t, (TmdView*)b.tmdView, c); },
         21, 124},
        {"ListOwnedTitles", [&b](uint32_t* c) { return ES_ListOwnedTitles(b.ids, c); }, 13, 2},
        {"ListTmdContentsOnCard",
         [&b, n](uint32_t* c) { return ES_ListTmdContentsOnCard(b.tmd, n, b.contentIds, c); }, 51,
         2},
        {"ListSharedContents", [&b](uint32_t* c) { return ES_ListSharedContents(c, b.out); }, 55,
         3},
        {"GetTmd", [t, &b](uint32_t* c) { return ES_GetTmd(t, b.out, c); }, 53, kTmdSize},
        {"GetTicketEx", [&b](uint32_t* c) { return ES_GetTicketEx(&b.views[0], b.out, c); }, 68,
         676},
        {"DiGetTmd", [&b](uint32_t* c) { return ES_DiGetTmd(b.out, c); }, 58, kTmdSize},
        {"DiGetTmdView",
         [&b, n](uint32_t* c) { return ES_DiGetTmdView(b.tmd, n, (TmdView*)b.tmdView, c); }, 26,
         124},
    };
}

// The hook set in SetUp stays in force for the whole test, and the base TearDown removes it.
class EsDataRequest : public EsClientTest, public testing::WithParamInterface<DataCase> {
  protected:
    void SetUp() override {
        EsClientTest::SetUp();
        resetBuffers();
        openClient();
        // A service that overwrites every slot: a client that read a count back from any
        // of them would show it.
        afterIoctlv() = [] {
            // Fills the first eight bytes at offsets 0, 32 and 64 of the request buffer. A count
            // read back from one of them would be 0x77777777, which no case uses.
            for (int slot = 0; slot < 3; slot++) {
                std::memset(requestBuffer() + 32 * slot, 0x77, 8);
            }
        };
    }
};

TEST_P(EsDataRequest, NeverWritesTheCallersCount) {
    const DataCase& c = GetParam();
    // One success and one failure are queued, so the same variable is checked after both outcomes.
    es->on(Kind::Ioctlv, c.request).answer(0);
    es->on(Kind::Ioctlv, c.request).answer(-1022);
    uint32_t count = c.count;
    EXPECT_EQ(c.call(&count), 0);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(c.call(&count), -1022);
    EXPECT_EQ(count, c.count);
    // Two calls made exactly two requests, so the client does not send a count query of its own
    // ahead of the data request.
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[0].request, c.request);
}

INSTANTIATE_TEST_SUITE_P(Es, EsDataRequest, testing::ValuesIn(dataCases()),
                         [](const testing::TestParamInfo<DataCase>& info) {
                             return info.param.name;
                         });

TEST_F(EsClientTest, GetConsumptionRewritesTheCountWhateverTheResult) {
    resetBuffers();
    openClient();
    // Starts at 9 so that the 7 written by the service can be told from a variable left alone.
    uint32_t count = 9;

    // The count query fails, and the count is still what the service left in slot 1.
    es->on(Kind::Ioctlv, 22).answer(-1017 - 100).put32(1, 0, 7);
    // The scripted code is -1017 - 100 = -1117. Unlike the scalar answers above, the count is
    // copied back despite the failure.
    EXPECT_EQ(ES_GetConsumption(kTitleId, nullptr, &count), -1117);
    EXPECT_EQ(count, 7u);

    // With an array the count goes out in slot 1 and comes back from it, failure or not.
    es->reset();
    es->on(Kind::Ioctlv, 22).answer(-3).put32(1, 0, 2);
    count = 3;
    EXPECT_EQ(ES_GetConsumption(kTitleId, bufs().out, &count), -3);
    EXPECT_EQ(count, 2u);
    // The earlier query would make this two if the device's records had not been reset.
    ASSERT_EQ(sent().size(), 1u);
    // The recorded bytes are what the device received, so they still show 3 although the service
    // has since answered 2 in the same slot.
    EXPECT_EQ(nativeValue(sent()[0].out(1).bytes), 3u) << "slot 1 carried the count out";

    // Success copies too.
    es->reset();
    es->on(Kind::Ioctlv, 22).answer(0).put32(1, 0, 4);
    EXPECT_EQ(ES_GetConsumption(kTitleId, nullptr, &count), 0);
    EXPECT_EQ(count, 4u);
}

}  // namespace
}  // namespace estest
