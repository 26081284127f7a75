// Start-up: identity, request buffer, title service, device ID and title count.
#include <string>

#include "es/es.h"
#include "monitor/fscmd.h"
#include "monitor/vardo.h"
#include "tests/titlecmds/title_fixture.h"
#include "titles/titles.h"

// Drives start-up against a simulated kernel and title device, then checks the printed text, the
// return code and the requests that reached the device. The fixture first undoes the service
// opening done by its base class, so that start-up has to open the service itself. Two tests call
// vardoCmdInit directly, while the failure table goes through vardoMain to cover the banner and
// the closing error line too. Device answers have to be queued before either call.
int vardoMain(void);

namespace titletest {
namespace {

class StartupTest : public TitleCommandTest {
  public:
    void SetUp() override {
        TitleCommandTest::SetUp();
        // Start-up opens the title service itself.
        ES_CloseLib();
        es->reset();
    }
    // Queues one success for each of the two device queries: the ID goes out as 0x0403ac68 and the
    // count as 7, the values the expected output repeats.
    void answerAll() {
        es->on(Kind::Ioctlv, kEsDeviceId).answer(0).put32(0, 0, 0x0403ac68);
        es->on(Kind::Ioctlv, kEsTitleCount).answer(0).put32(0, 0, 7);
    }
};

TEST_F(StartupTest, ReachesThePrompt) {
    answerAll();
    EXPECT_EQ(vardoCmdInit(), 0);
    EXPECT_EQ(output(),
              "Current PID = 5\n"
              "Set UID of PID (5) to 0\n"
              "Set GID of PID (5) to 0\n"
              "Device ID: 0x0403ac68\n"
              "Number of titles on NAND: 7\n\n");
    EXPECT_EQ(kernel->caller().uid, 0u);
    EXPECT_EQ(kernel->caller().gid, 0u);
    // The request buffer is a heap block of its own, used by every later request.
    EXPECT_NE(__esBuf, static_cast<void*>(__esInternalBuf));
    EXPECT_EQ(kernel->heapStats().blocksInUse, 1u);
    auto id = esRequests(kEsDeviceId);
    ASSERT_EQ(id.size(), 1u);
    // The device's reply lands straight in the heap block, which shows that the buffer was already
    // in place before the first query.
    EXPECT_EQ(id[0].out(0).address, reinterpret_cast<uintptr_t>(__esBuf));
    EXPECT_EQ(std::string(cur), "/");
    // The index is filled by `list` only.
    EXPECT_EQ(titleIdCount, 0u);
}

// A refused uid or gid only changes the printed line: the result is still 0 and both queries still
// run, unlike the failures in the table below.
TEST_F(StartupTest, RefusedIdsAreReportedAndStartUpGoesOn) {
    kernel->faults().setUidResult = -1;
    kernel->faults().setGidResult = -4;
    answerAll();
    EXPECT_EQ(vardoCmdInit(), 0);
    EXPECT_EQ(output(),
              "Current PID = 5\n"
              "Failed to set uid (pid=5), rc=-1\n"
              "Failed to set gid (pid=5), rc=-4\n"
              "Device ID: 0x0403ac68\n"
              "Number of titles on NAND: 7\n\n");
}

TEST_F(StartupTest, FailuresEndStartUp) {
    struct Case {
        const char* name;
        void (*script)(StartupTest&);
        int result;
        const char* last;
        // Requests the device has seen by the time start-up stops: the open plus the ID query make
        // 2, and the count query makes 3.
        size_t esRequests;
    };
    const Case cases[] = {
        {"no heap", [](StartupTest& t) { t.failAllocsAfter(0); }, -22,
         "Failed to allocate __esBuf\n", 0},
        {"no service", [](StartupTest& t) { t.kernel->faults().openFailures["/dev/es"] = -6; }, -6,
         "Failed to init ES library, rc=-6\n", 0},
        {"no device ID", [](StartupTest& t) { t.es->on(Kind::Ioctlv, kEsDeviceId).answer(-1); }, -1,
         "Failed to read device ID, rc=-1\n", 2},
        {"no count", [](StartupTest& t) { t.es->on(Kind::Ioctlv, kEsTitleCount).answer(-2); }, -2,
         "Device ID: 0x0403ac68\nFailed to get titles, rc=-2\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ES_CloseLib();
        es->reset();
        // Has to come before the case's script, which may set a fault of its own, such as the -6
        // for opening "/dev/es".
        kernel->faults() = tarn::Faults{};
        // The case's answer comes first in its queue.
        c.script(*this);
        answerAll();
        clearOutput();

        EXPECT_EQ(vardoMain(), c.result);

        std::string expected = std::string("\nvardo [built: ") + VARDO_BUILD_STAMP +
                               "]\n\nCurrent PID = 5\nSet UID of PID (5) to 0\n"
                               "Set GID of PID (5) to 0\n" +
                               c.last + "Failed to initialize ES, rv=" + std::to_string(c.result) +
                               "\n";
        EXPECT_EQ(output(), expected);
        // The open of "/dev/es" counts as a request of the device.
        EXPECT_EQ(es->requests().size(), c.esRequests);
        // Puts the pointer back to the built-in buffer, so the next case doesn't begin with the
        // block this one allocated.
        __esBuf = __esInternalBuf;
    }
}

}  // namespace
}  // namespace titletest
