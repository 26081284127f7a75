// `del` against scripted title-service and file-system answers.
#include <map>
#include <string>

#include "tests/titlecmds/title_fixture.h"
#include "titles/titles.h"

namespace titletest {
namespace {

// Runs the delete command against scripted answers and checks its result code, its printed text,
// the requests it makes and what it leaves allocated or open. A test fills the title index, queues
// answers on es and fs, calls run with the words that follow the command name, and then reads back
// the recorded requests. Answers for one request are used in the order they were queued and the
// last one stays, so a failure has to be queued before the ordinary answers. An application is
// deleted through the title service and then loses its metadata file, while a system title has its
// directories and ticket file changed through the file system.
constexpr uint64_t kApp = 0x0001000056415244ULL;
constexpr uint64_t kLobby = 0x0000000100000002ULL;
// The leading zeros show up in the expected text: a ticket ID is printed without padding, so
// kTicketB appears as b000b000b000b.
constexpr uint64_t kTicketA = 0x000a000a000a000aULL;
constexpr uint64_t kTicketB = 0x000b000b000b000bULL;

// Reads a path out of a recorded request vector, starting at byte at. The strnlen limit keeps the
// scan inside the recorded bytes when a path fills its field with no terminating zero. The offset
// must not exceed the recorded size, because the subtraction is unsigned and would wrap to a huge
// limit.
std::string pathOf(const testsupport::RecordedVector& v, size_t at = 0) {
    const char* p = reinterpret_cast<const char*>(v.bytes.data()) + at;
    return std::string(p, strnlen(p, v.bytes.size() - at));
}

// The helpers are public because the case tables hold plain function pointers, whose lambdas
// capture nothing and get the fixture as a DeleteTest&. A test body's class derives from
// DeleteTest and could not reach a protected member of DeleteTest through that reference.
class DeleteTest : public TitleCommandTest {
  public:
    // Every directory count answers n.
    void countsAre(uint32_t n) { fs->on(Kind::Ioctlv, kFsReadDir).answer(0).put32(0, 0, n); }
    // Takes the count and the list from the same vector, so the two answers agree. Neither call
    // clears what is already queued, which lets a test put a failing count or list in front of
    // these answers.
    void ticketsAre(uint64_t titleId, const std::vector<uint64_t>& ticketIds) {
        es->on(Kind::Ioctlv, kEsTicketViewCount).answer(0).put32(0, 0, uint32_t(ticketIds.size()));
        std::vector<uint8_t> views;
        for (uint64_t id : ticketIds) {
            auto v = ticketView(titleId, id);
            views.insert(views.end(), v.begin(), v.end());
        }
        // The views lie back to back in the first output vector, in the order of ticketIds, and
        // the deletions are expected in that same order.
        es->on(Kind::Ioctlv, kEsTicketViews).answer(0).put(0, 0, views);
    }
    // Keeps the order in which the deletions were requested, because a directory can go only after
    // the file or directory inside it.
    std::vector<std::string> deletedPaths() const {
        std::vector<std::string> paths;
        for (const Request& r : fsRequests(Kind::Ioctl, kFsDelete)) {
            paths.push_back(pathOf(r.in(0)));
        }
        return paths;
    }
    // Every NAND file handle the command opened was closed exactly once (handle numbers
    // are reused, so the record is replayed in order).
    void expectFilesClosed() const {
        // Holds the handles that are open at this point of the replay. An entry is dropped on
        // close, so a later open that gets the same number starts afresh.
        std::map<int32_t, bool> open;  // handle -> is a NAND file
        for (const Request& r : fs->requests()) {
            // A failed open has a negative handle and leaves nothing to close.
            if (r.kind == Kind::Open && r.handle >= 0) {
                // The file-system device itself is opened like a file but may stay open, so it is
                // marked false and passes the last loop.
                open[r.handle] = r.path != "/dev/fs";
            } else if (r.kind == Kind::Close) {
                // erase returns 1 for a handle that was open and 0 for one that is already closed,
                // which is how a second close is caught.
                EXPECT_EQ(open.erase(r.handle), 1u) << "handle " << r.handle << " closed twice";
            }
        }
        for (const auto& [handle, file] : open) {
            EXPECT_FALSE(file) << "file handle " << handle << " left open";
        }
    }
};

TEST_F(DeleteTest, UsageIndexAndConfirmation) {
    // Index 0 is an application, 1 and 2 are system titles, and 3 lies just above the last system
    // ID, 0x0000000100000101. Four entries make 4 the first invalid index.
    fillIndex({kApp, kLobby, 0x0000000100000101ULL, 0x0000000100000102ULL});
    struct Case {
        const char* rest;
        int result;
        const char* expected;
    };
    // Without a word that counts as -f, an application is only reported as unconfirmed with result
    // 0, while a system title is refused with -4. A lone dash and -x do not count, whereas other
    // tests here confirm with both -f and -force.
    const Case cases[] = {
        {"", -4, "Usage: del title_index [-f]\n"},
        {"4 -f", -4, "Invalid title index 4, max=4\n"},
        {"0", 0, "No confirmation to delete title (0x0001000056415244)\n"},
        {"0 -", 0, "No confirmation to delete title (0x0001000056415244)\n"},
        {"1", -4, "Cannot delete system title (0x0000000100000002) - Use \"del title_id -f\"\n"},
        {"2 -x", -4, "Cannot delete system title (0x0000000100000101) - Use \"del title_id -f\"\n"},
        {"3", 0, "No confirmation to delete title (0x0000000100000102)\n"},
    };
    for (const Case& c : cases) {
        clearOutput();
        EXPECT_EQ(run(titleDelete, c.rest), c.result) << c.rest;
        EXPECT_EQ(output(), c.expected);
    }
    // Whatever the reason for stopping, the command must stop before it sends a request, so both
    // records are still empty after seven runs.
    EXPECT_TRUE(es->requests().empty());
    EXPECT_TRUE(fs->requests().empty());
}

TEST_F(DeleteTest, ApplicationWithTicketFailures) {
    struct Case {
        // Answered in the order of the views, so the first value belongs to kTicketA and the
        // second to kTicketB.
        std::vector<int32_t> answers;  // of the two ticket deletions
        int result;
        const char* expected;
    };
    // The result of the last ticket decides: -5 followed by 0 ends as success, while 0 followed by
    // -5 ends as -5. The code -106 is a case of its own, since the title is still reported as
    // deleted although -106 is returned.
    const Case cases[] = {
        {{-5, 0},
         0,
         "Failed to delete ticket, rc=-5\nDeleting title ID (0x0001000056415244) -> OK\n"},
        {{0, -5},
         -5,
         "Failed to delete ticket, rc=-5\n"
         "Failed to delete (tickets) of title ID (0x0001000056415244), rc=-5\n"},
        {{-106, -106},
         -106,
         "Failed to delete ticket, rc=-106\nFailed to delete ticket, rc=-106\n"
         "Deleting title ID (0x0001000056415244) -> OK\n"},
    };
    for (const Case& c : cases) {
        // The checks below expect exactly one title deletion and the text of this case alone, so
        // the title-service record and the output have to start each pass empty, as the
        // file-system record does.
        fillIndex({kApp});
        fs->reset();
        // A count of 0 tells the command that a metadata directory is empty, which lets it go on
        // to delete that directory and then its parent.
        countsAre(0);
        ticketsAre(kApp, {kTicketA, kTicketB});
        for (int32_t a : c.answers) {
            es->on(Kind::Ioctlv, kEsDeleteTicket).answer(a);
        }
        // The longer word -force is accepted as the confirmation too.
        EXPECT_EQ(run(titleDelete, "0 -force"), c.result);
        EXPECT_EQ(output(), c.expected);

        ASSERT_EQ(esRequests(kEsDeleteTitle).size(), 1u);
        EXPECT_EQ(esRequests(kEsDeleteTitle)[0].in(0).bytes, hostBytes(kApp));
        auto deletions = esRequests(kEsDeleteTicket);
        // Both tickets are tried even when the first deletion fails. The assertion also guards the
        // indexing in the loop that follows.
        ASSERT_EQ(deletions.size(), 2u);
        for (size_t k = 0; k < 2; k++) {
            // The ticket view goes to the service from an address that is a multiple of 32.
            EXPECT_EQ(deletions[k].in(0).address % 32, 0u);
            EXPECT_EQ(deletions[k].in(0).bytes, ticketView(kApp, k == 0 ? kTicketA : kTicketB));
        }
        // The metadata file, then its two emptied directories.
        EXPECT_EQ(deletedPaths(),
                  (std::vector<std::string>{"/meta/00010000/56415244/title.met",
                                            "/meta/00010000/56415244", "/meta/00010000"}));
        expectHeapBack();
    }
}

// The failures come in the order of the work: title, then metadata, then tickets. A failure in the
// first two ends the command before it asks how many tickets there are.
TEST_F(DeleteTest, EarlyFailuresEndTheCommand) {
    fillIndex({kApp, kLobby});
    struct Case {
        const char* rest;
        void (*script)(DeleteTest&);
        int result;
        const char* expected;
    };
    // In the two application cases the title deletion fails, or it succeeds and the metadata file
    // fails. For the system title the first deletion is its own directory, then the parent is
    // counted, and the parent is deleted if it is empty.
    const Case cases[] = {
        {"0 -f", [](DeleteTest& t) { t.es->on(Kind::Ioctlv, kEsDeleteTitle).answer(-5); }, -5,
         "Failed to delete title ID (0x0001000056415244), rc=-5\n"},
        {"0 -f", [](DeleteTest& t) { t.fs->on(Kind::Ioctl, kFsDelete).answer(-7); }, -7,
         "Failed to delete file (/meta/00010000/56415244/title.met), rc=-7\n"
         "Failed to delete (meta) of title ID (0x0001000056415244), rc=-7\n"},
        {"1 -f", [](DeleteTest& t) { t.fs->on(Kind::Ioctl, kFsDelete).answer(-7); }, -7,
         "Failed to delete directory (/title/00000001/00000002), rc=-7\n"
         "Failed to delete title ID (0x0000000100000002), rc=-7\n"},
        {"1 -f", [](DeleteTest& t) { t.fs->on(Kind::Ioctlv, kFsReadDir).answer(-7); }, -7,
         "Failed to read dir (/title/00000001), rc=-7\n"
         "Failed to delete title ID (0x0000000100000002), rc=-7\n"},
        {"1 -f",
         [](DeleteTest& t) {
             // The first deletion takes the title's own directory. The count of 0 then makes the
             // command try the parent, and that second deletion gets the -7.
             t.countsAre(0);
             t.fs->on(Kind::Ioctl, kFsDelete).answer(0);
             t.fs->on(Kind::Ioctl, kFsDelete).answer(-7);
         },
         -7,
         "Failed to delete directory (/title/00000001), rc=-7\n"
         "Failed to delete title ID (0x0000000100000002), rc=-7\n"},
    };
    for (const Case& c : cases) {
        es->reset();
        fs->reset();
        clearOutput();
        c.script(*this);
        EXPECT_EQ(run(titleDelete, c.rest), c.result);
        EXPECT_EQ(output(), c.expected);
        // This shows that the command stopped before the ticket stage and did not merely return
        // the earlier code.
        EXPECT_TRUE(esRequests(kEsTicketViewCount).empty());
        expectHeapBack();
    }
}

// A failed count of the metadata directories does not change the result, unlike a failed read of a
// system title's parent directory. The parent is counted as well, even though the count of the
// inner directory has failed.
TEST_F(DeleteTest, EmptyDirectoryFailuresAreOnlyReported) {
    fillIndex({kApp});
    fs->on(Kind::Ioctlv, kFsReadDir).answer(-7);
    ticketsAre(kApp, {});
    EXPECT_EQ(run(titleDelete, "0 -f"), 0);
    EXPECT_EQ(output(),
              "Failed to get number of directory elements (/meta/00010000/56415244), rc=-7\n"
              "Failed to get number of directory elements (/meta/00010000), rc=-7\n"
              "Deleting title ID (0x0001000056415244) -> OK\n");
}

TEST_F(DeleteTest, TicketCountAndListFailures) {
    fillIndex({kApp});
    // A count of 1 means the metadata directories still hold something, so they stay and print
    // nothing. This answer also serves the second half, which resets only es.
    countsAre(1);
    // With -106 for the count the command returns that code but still reports the title as
    // deleted.
    es->on(Kind::Ioctlv, kEsTicketViewCount).answer(-106);
    EXPECT_EQ(run(titleDelete, "0 -f"), -106);
    EXPECT_EQ(output(),
              "Failed to get Ticket view size, rc=-106\n"
              "Deleting title ID (0x0001000056415244) -> OK\n");

    es->reset();
    clearOutput();
    // Queued before ticketsAre so that the list request gets -9. The count has no earlier answer
    // and still returns 1.
    es->on(Kind::Ioctlv, kEsTicketViews).answer(-9);
    ticketsAre(kApp, {kTicketA});
    EXPECT_EQ(run(titleDelete, "0 -f"), -9);
    EXPECT_EQ(output(),
              "Failed to get list of Ticket view, rc=-9\n"
              "Failed to delete (tickets) of title ID (0x0001000056415244), rc=-9\n");
    EXPECT_TRUE(esRequests(kEsDeleteTicket).empty());
    expectHeapBack();
}

TEST_F(DeleteTest, NoHeapForTheTicketViews) {
    fillIndex({kApp});
    countsAre(1);
    ticketsAre(kApp, {kTicketA, kTicketB});
    // Zero allocations succeed, so the first one the command makes, the buffer for the two views,
    // fails. The list must then not be requested, because it would have nowhere to go.
    failAllocsAfter(0);
    EXPECT_EQ(run(titleDelete, "0 -f"), -22);
    EXPECT_EQ(output(),
              "Failed to allocate 2 ticket views\n"
              "Failed to delete (tickets) of title ID (0x0001000056415244), rc=-22\n");
    EXPECT_TRUE(esRequests(kEsTicketViews).empty());
    expectHeapBack();
}

// The ticket-file rewrite of a system title, one failure at a time. The file holds the
// tickets A and B; the view names A.
TEST_F(DeleteTest, TicketFileRewrite) {
    // The ticket path is built from both halves of the title ID, 00000001 as the directory and
    // 00000002 as the file name. The scratch name uses the lower half alone.
    const char* const ticketPath = "/ticket/00000001/00000002.tik";
    const char* const scratchPath = "/tmp/00000002.tik";
    struct Case {
        const char* name;
        void (*script)(DeleteTest&);
        int result;
        const char* lines;  // between the start and the last line
    };
    // The cases follow the rewrite: open the ticket file, allocate record buffers, get the size,
    // create the scratch file, copy records, rename. A create answer of -105 means the scratch
    // file exists, so the rewrite goes on by setting its attributes. A read of 675 bytes instead
    // of 676 gives -1009, and a failed write gives -1010.
    const Case cases[] = {
        {"copies B over", [](DeleteTest&) {}, 0, "Copied ticket b000b000b000b\n"},
        {"open fails",
         [](DeleteTest& t) {
             t.kernel->faults().openFailures["/ticket/00000001/00000002.tik"] = -106;
         },
         -106,
         "Failed to open ticket file (/ticket/00000001/00000002.tik), rc=-106\n"
         "Failed to delete ticket, rc=-106\n"},
        {"no heap", [](DeleteTest& t) { t.failAllocsAfter(1); }, -22,
         "Failed to allocate ticket record buffers\nFailed to delete ticket, rc=-22\n"},
        {"stat fails", [](DeleteTest& t) { t.fs->on(Kind::Ioctl, kFsFileStats).answer(-5); }, -5,
         "Failed to stat ticket file (/ticket/00000001/00000002.tik), rc=-5\n"
         "Failed to delete ticket, rc=-5\n"},
        {"scratch exists, attr fails",
         [](DeleteTest& t) {
             t.fs->on(Kind::Ioctl, kFsCreateFile).answer(-105);
             t.fs->on(Kind::Ioctl, kFsSetAttr).answer(-9);
         },
         -9,
         "Failed to set attr to file (/tmp/00000002.tik), rc=-9\nFailed to delete ticket, rc=-9\n"},
        {"scratch exists", [](DeleteTest& t) { t.fs->on(Kind::Ioctl, kFsCreateFile).answer(-105); },
         0, "Copied ticket b000b000b000b\n"},
        {"create fails", [](DeleteTest& t) { t.fs->on(Kind::Ioctl, kFsCreateFile).answer(-9); }, -9,
         "Failed to create file (/tmp/00000002.tik), rc=-9\nFailed to delete ticket, rc=-9\n"},
        {"short read", [](DeleteTest& t) { t.fs->on(Kind::Read).answer(675); }, -1009,
         "Failed to delete ticket, rc=-1009\n"},
        {"short write", [](DeleteTest& t) { t.fs->on(Kind::Write).answer(-3); }, -1010,
         "Failed to delete ticket, rc=-1010\n"},
        {"rename fails", [](DeleteTest& t) { t.fs->on(Kind::Ioctl, kFsRename).answer(-9); }, -9,
         "Copied ticket b000b000b000b\n"
         "Failed to rename file (/ticket/00000001/00000002.tik), rc=-9\n"
         "Failed to delete ticket, rc=-9\n"},
    };
    fillIndex({kLobby});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        es->reset();
        fs->reset();
        // Removes the faults of the previous case, such as the scripted open failure, which would
        // otherwise end the following cases too.
        kernel->faults() = tarn::Faults{};
        clearOutput();
        // The case's answer comes first in its queue.
        c.script(*this);
        countsAre(1);
        ticketsAre(kLobby, {kTicketA});
        // 1352 bytes are two whole ticket records, so the rewrite reads twice, drops A because the
        // view names it, and copies B.
        fs->on(Kind::Ioctl, kFsFileStats).answer(0).put32(0, 0, 2 * 676);
        fs->on(Kind::Read).answer(676).put(0, 0, rawTicket(kTicketA));
        fs->on(Kind::Read).answer(676).put(0, 0, rawTicket(kTicketB));

        EXPECT_EQ(run(titleDelete, "0 -f"), c.result);

        std::string last =
            (c.result == 0 || c.result == -106)
                ? "Deleting title ID (0x0000000100000002) -> OK\n"
                : "Failed to delete (tickets) of title ID (0x0000000100000002), rc=" +
                      std::to_string(c.result) + "\n";
        EXPECT_EQ(output(), c.lines + last);
        // A system title's tickets and contents are removed by file operations alone, so neither
        // deletion request may reach the title service.
        EXPECT_TRUE(esRequests(kEsDeleteTicket).empty());
        EXPECT_TRUE(esRequests(kEsDeleteTitle).empty());
        // Checked for the failing cases as well, since an early return must still close the ticket
        // and scratch files it has opened.
        expectFilesClosed();
        expectHeapBack();
        if (c.result == 0) {
            auto writes = fs->requestsOf(Kind::Write);
            ASSERT_EQ(writes.size(), 1u);
            EXPECT_EQ(writes[0].in(0).bytes, rawTicket(kTicketB));
            auto renames = fsRequests(Kind::Ioctl, kFsRename);
            ASSERT_EQ(renames.size(), 1u);
            EXPECT_EQ(pathOf(renames[0].in(0)), scratchPath);
            // The rename request carries both paths in one vector, the old one at byte 0 and the
            // new one at byte 64.
            EXPECT_EQ(pathOf(renames[0].in(0), 64), ticketPath);
        }
    }
}

// A file that holds only the deleted ticket and a partial record: both files go.
TEST_F(DeleteTest, LastTicketRemovesTheFile) {
    fillIndex({kLobby});
    countsAre(1);
    ticketsAre(kLobby, {kTicketA});
    // 1000 bytes hold one whole record of 676, and the remaining 324 are too few for another, so
    // exactly one read is expected.
    fs->on(Kind::Ioctl, kFsFileStats).answer(0).put32(0, 0, 1000);
    fs->on(Kind::Read).answer(676).put(0, 0, rawTicket(kTicketA));

    EXPECT_EQ(run(titleDelete, "0 -f"), 0);

    EXPECT_EQ(output(), "Deleting title ID (0x0000000100000002) -> OK\n");
    EXPECT_EQ(fs->requestsOf(Kind::Read).size(), 1u);
    EXPECT_TRUE(fs->requestsOf(Kind::Write).empty());
    EXPECT_TRUE(fsRequests(Kind::Ioctl, kFsRename).empty());
    auto deleted = deletedPaths();
    // The two indexes below count back from the end and would wrap with fewer than two deletions.
    // Earlier entries, such as the title's own directory, are not checked here.
    ASSERT_GE(deleted.size(), 2u);
    EXPECT_EQ(deleted[deleted.size() - 2], "/tmp/00000002.tik");
    EXPECT_EQ(deleted[deleted.size() - 1], "/ticket/00000001/00000002.tik");
    expectFilesClosed();
    expectHeapBack();
}

}  // namespace
}  // namespace titletest
