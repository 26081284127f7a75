// The file-system commands against scripted service answers: what they print, what they
// return, and the requests they make.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "monitor/fscmd.h"
#include "runtime/tarn.h"
#include "sim/host/semihost.h"
#include "sim/native/native.h"
#include "tests/support/recording_device.h"

using testsupport::Kind;
using testsupport::Request;

namespace {

// Lays the value out low byte first, so le32(1260), which is 0x4EC, gives EC 04 00 00. Tests
// compare this with the raw bytes of a request's input.
std::vector<uint8_t> le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// The path field of a request as the service reads it: up to its NUL.
std::string pathIn(const std::vector<uint8_t>& bytes, size_t offset = 0) {
    const char* p = reinterpret_cast<const char*>(bytes.data()) + offset;
    // strnlen stops at the end of the recorded bytes, so a field with no NUL is cut there instead
    // of being read past. The offset must not exceed the size, or the unsigned subtraction wraps.
    return std::string(p, strnlen(p, bytes.size() - offset));
}

std::string nameOf(size_t n, char c = 'n') {
    return std::string(n, c);
}

// Fixture that runs a command handler as plain C++ and then lets a test look at three places: the
// text on the scripted console, the requests recorded by fs, and the handles left in kernel. The
// commands keep state in globals (cur, buf, __isfsFd), so setup and teardown have to put the
// shared parts back between tests.
class FsCommands : public testsupport::NativeKernelFixture {
  protected:
    // The base fixture comes first, and the console exists before the Semihost that is built on
    // it. The descriptor is set to -1 before isfsCmdInit runs, so no handle number from an earlier
    // test is carried into this one.
    void SetUp() override {
        NativeKernelFixture::SetUp();
        console_ = std::make_unique<host::ScriptedConsole>("");
        host_ = std::make_unique<host::Semihost>(*console_);
        native::state().host = host_.get();
        native::state().ticks.step = 0;
        __isfsFd = -1;
        isfsCmdInit();
    }
    // The global state holds a raw pointer to host_, which dies with this fixture, so the pointer
    // is cleared here while the object still exists. The tick step is cleared too, because the
    // copy tests set it to 5.
    void TearDown() override {
        native::state().host = nullptr;
        native::state().ticks.step = 0;
        __isfsFd = -1;
        NativeKernelFixture::TearDown();
    }

    // Runs a handler on a writable copy of the line; the output is in out().
    int run(CmdHandler handler, const std::string& line) {
        // Handlers take a mutable char pointer, so the line is copied into storage of its own and
        // given the NUL that the iterator range leaves out. The copy lives only until run returns.
        std::vector<char> copy(line.begin(), line.end());
        copy.push_back('\0');
        // Clearing here makes out() hold the text of the latest run alone. Recorded requests are
        // not cleared: a test that runs several commands sees them add up unless it calls
        // fs->reset().
        console_->clear();
        return handler(copy.data(), 0);
    }
    const std::string& out() const { return console_->output(); }

    // Sets the working directory directly, without a cd and its request. The zero fill supplies
    // the terminator, so dir has to be shorter than cur; the length is not checked. Tests that
    // skip this call expect names to resolve against the root, as when "mkdir d" reports /d.
    void setCur(const std::string& dir) {
        std::memset(cur, 0, sizeof(cur));
        std::memcpy(cur, dir.data(), dir.size());
    }

    // Collects plain and vectored requests alike, so a test picks by number without caring which
    // kind the command used. The results are copies in the order the device recorded them, and
    // index 0 is the earliest.
    std::vector<Request> ioctls(uint32_t request) const {
        std::vector<Request> found;
        for (const Request& r : fs->requests()) {
            if ((r.kind == Kind::Ioctl || r.kind == Kind::Ioctlv) && r.request == request) {
                found.push_back(r);
            }
        }
        return found;
    }
    // Gives each open as path and mode in one string, such as "/tmp/src:1", so path, mode and
    // order are compared at once. Opens of the service device itself are left out, since they say
    // nothing about which files a command touched.
    std::vector<std::string> filesOpened() const {
        std::vector<std::string> paths;
        for (const Request& r : fs->requestsOf(Kind::Open)) {
            if (r.path != "/dev/fs") {
                paths.push_back(r.path + ":" + std::to_string(r.mode));
            }
        }
        return paths;
    }
    // Handles of NAND files still open in the kernel.
    uint32_t openFiles() const { return kernel->openHandles() - (__isfsFd >= 0 ? 1 : 0); }

    // Declared before host_ because members are destroyed in reverse order: the Semihost refers to
    // this console and has to go first.
    std::unique_ptr<host::ScriptedConsole> console_;
    std::unique_ptr<host::Semihost> host_;
};

// --- Messages and statuses of every command -----------------------------------------

struct MessageCase {
    // Label of the case; the name generator below turns it into the test's name, so it must stay
    // unique once punctuation is replaced.
    const char* what;
    CmdHandler handler;
    std::string line;
    // Runs before the handler and scripts the failure the case is about, either in the service
    // answers or in the kernel's open faults.
    std::function<void(FsCommands&, testsupport::RecordingDevice&, tarn::Kernel&)> setup;
    std::string expected;
    // The handler's return value. In most commands it tells which step failed, while the service's
    // own code shows up only in the text.
    int status;
};

auto noSetup = [](FsCommands&, testsupport::RecordingDevice&, tarn::Kernel&) {};
// Builds a setup that scripts one service answer. The inner lambda captures by value because it is
// stored in the MessageCase and called long after this function has returned.
auto answer = [](Kind kind, uint32_t request, int32_t code) {
    return [=](FsCommands&, testsupport::RecordingDevice& fs, tarn::Kernel&) {
        fs.on(kind, request).answer(code);
    };
};
// Makes the kernel refuse an open, as opposed to the service refusing a request. The key is the
// resolved path, so the case for "cp a b" names "/a". Only the pointer is captured, so path must
// outlive the case, as a string literal does.
auto openFails = [](const char* path, int32_t code) {
    return [=](FsCommands&, testsupport::RecordingDevice&, tarn::Kernel& k) {
        k.faults().openFailures[path] = code;
    };
};

class CommandMessages : public FsCommands, public ::testing::WithParamInterface<MessageCase> {};

// One body serves all the message cases: script the failure, run the line, then compare status and
// full text. The handle check applies to the failing cases too, so an early return in a command
// that skips a close is caught here.
TEST_P(CommandMessages, PrintAndReturn) {
    const MessageCase& c = GetParam();
    c.setup(*this, *fs, *kernel);
    EXPECT_EQ(run(c.handler, c.line), c.status);
    EXPECT_EQ(out(), c.expected);
    EXPECT_EQ(openFiles(), 0u) << "a command left a file open";
}

// The limit is 63 characters, since cur is 64 bytes and needs room for the NUL. This path is one
// character over it.
const std::string kLong = "/" + nameOf(63);  // 64 characters: cannot be resolved

// The statuses number the steps of a command. For cp, -1 is a missing name, -2 the source open, -3
// creating or replacing the destination, -4 its open and -5 the file stats; -6 and -7 are covered
// by the read and write test further down. A failed statfs or format request returns the service's
// code itself. A request with no script is expected to succeed, which is why noSetup also serves
// the cases that end in 0.
INSTANTIATE_TEST_SUITE_P(
    All, CommandMessages,
    ::testing::Values(
        MessageCase{"cd none", cd, "", noSetup, "Failed to cd, rc=-1\n", -1},
        MessageCase{"cd fails", cd, "x", answer(Kind::Ioctlv, 4, -106), "Failed to cd, rc=-2\n",
                    -2},
        MessageCase{"cd too long", cd, kLong, noSetup, "Failed to cd, rc=-2\n", -2},
        MessageCase{"ls count fails", ls, "", answer(Kind::Ioctlv, 4, -106),
                    "Failed to get the number of elements, rc=-106\nFailed to ls, rc=-1\n", -1},
        MessageCase{"mkdir none", mkdir, "", noSetup, "Failed to create the directory, rc=-1\n",
                    -1},
        MessageCase{"mkdir fails", mkdir, "d", answer(Kind::Ioctl, 3, -105),
                    "Failed to create the directory, rc=-2\n", -2},
        MessageCase{"mkdir too long", mkdir, kLong, noSetup,
                    "Failed to create the directory, rc=-2\n", -2},
        MessageCase{"mkdir", mkdir, "d", noSetup, "Created directory /d\n", 0},
        MessageCase{"rm none", rm, "", noSetup, "Failed to remove the file or directory, rc=-1\n",
                    -1},
        MessageCase{"rm fails", rm, "f", answer(Kind::Ioctl, 7, -106),
                    "Delete returns error -106\nFailed to remove the file or directory, rc=-2\n",
                    -2},
        MessageCase{"rm too long", rm, kLong, noSetup,
                    "Delete returns error -101\nFailed to remove the file or directory, rc=-2\n",
                    -2},
        MessageCase{"rm", rm, "/title/f", noSetup, "Removed /title/f\n", 0},
        MessageCase{"cp none", cp, "", noSetup, "Failed to cp, rc=-1\n", -1},
        MessageCase{"cp one name", cp, "a", noSetup, "Failed to cp, rc=-1\n", -1},
        MessageCase{"cp flag alone", cp, "-f", noSetup, "Failed to cp, rc=-1\n", -1},
        MessageCase{"cp flag and one name", cp, "-f a", noSetup, "Failed to cp, rc=-1\n", -1},
        MessageCase{"cp source fails", cp, "a b", openFails("/a", -106),
                    "Failed to open source file -106\n"
                    "Please use the put command to transfer from a remote host to the target "
                    "flash\nFailed to cp, rc=-2\n",
                    -2},
        MessageCase{"cp source too long", cp, kLong + " b", noSetup,
                    "Failed to open source file -101\n"
                    "Please use the put command to transfer from a remote host to the target "
                    "flash\nFailed to cp, rc=-2\n",
                    -2},
        MessageCase{"cp exists", cp, "a b", answer(Kind::Ioctl, 9, -105),
                    "File already exists, please delete first\nFailed to cp, rc=-3\n", -3},
        MessageCase{"cp create fails", cp, "a b", answer(Kind::Ioctl, 9, -108),
                    "Failed to create file -108\nFailed to cp, rc=-3\n", -3},
        MessageCase{"cp destination too long", cp, "a " + kLong, noSetup,
                    "Failed to create file -101\nFailed to cp, rc=-3\n", -3},
        MessageCase{"cp forced, delete fails", cp, "-f a b",
                    [](FsCommands&, testsupport::RecordingDevice& fs, tarn::Kernel&) {
                        // With -f, the answer -105 to the create leads to a folder check and then
                        // a delete. All three answers are needed to reach the delete failure:
                        // without the -109 the destination would count as a folder and the command
                        // would stop with -110.
                        fs.on(Kind::Ioctl, 9).answer(-105);
                        fs.on(Kind::Ioctlv, 4).answer(-109);  // no folder
                        fs.on(Kind::Ioctl, 7).answer(-102);
                    },
                    "Failed to delete -102\nFailed to cp, rc=-3\n", -3},
        MessageCase{"cp forced onto a folder", cp, "-f a b",
                    [](FsCommands&, testsupport::RecordingDevice& fs, tarn::Kernel& k) {
                        fs.on(Kind::Ioctl, 9).answer(-105);
                        // The kernel refuses to open the destination with -110, and that code is
                        // reported as the delete failure although no delete was sent.
                        k.faults().openFailures["/b"] = -110;
                    },
                    "Failed to delete -110\nFailed to cp, rc=-3\n", -3},
        MessageCase{"cp forced, second create fails", cp, "-f a b",
                    [](FsCommands&, testsupport::RecordingDevice& fs, tarn::Kernel&) {
                        fs.on(Kind::Ioctl, 9).answer(-105);  // every create answers -105
                        // Gets the command past the folder check and the delete to its second
                        // create. That one prints the code -105 as it is, where the first create
                        // without -f prints "File already exists".
                        fs.on(Kind::Ioctlv, 4).answer(-109);
                    },
                    "Failed to create file -105\nFailed to cp, rc=-3\n", -3},
        MessageCase{"cp destination open fails", cp, "a b", openFails("/b", -102),
                    "Failed to open destination file -102\nFailed to cp, rc=-4\n", -4},
        MessageCase{"cp stats fail", cp, "a b", answer(Kind::Ioctl, 11, -117),
                    "Failed to get file stats -117\nFailed to cp, rc=-5\n", -5},
        MessageCase{"mv none", mv, "", noSetup, "", -1},
        MessageCase{"mv one name", mv, "a", noSetup, "", -2},
        MessageCase{"mv", mv, "a b", noSetup, "", 0},
        MessageCase{"mv fails", mv, "a /t/b", answer(Kind::Ioctl, 8, -106),
                    "Failed to rename /a to /t/b, rc = -106\n", -3},
        MessageCase{"mv too long", mv, "a " + kLong, noSetup,
                    "Failed to rename /a to " + kLong + ", rc = -101\n", -3},
        MessageCase{"stat none", stat, "", noSetup, "", -1},
        MessageCase{"stat open fails", stat, "f", openFails("/f", -106), "", -2},
        MessageCase{"stat too long", stat, kLong, noSetup, "", -2},
        MessageCase{"stat stats fail", stat, "f", answer(Kind::Ioctl, 11, -4),
                    "Failed to get file stats -4\n", -3},
        MessageCase{"attr none", attr, "", noSetup, "", -1},
        MessageCase{"attr fails", attr, "f", answer(Kind::Ioctl, 6, -106),
                    "Failed to get file attributes -106\n", -3},
        MessageCase{"attr too long", attr, kLong, noSetup, "Failed to get file attributes -101\n",
                    -3},
        MessageCase{"statfs fails", statfs, "", answer(Kind::Ioctl, 2, -117),
                    "Failed to get FS stats, rc=-117\n", -117},
        MessageCase{"format none", format, "", noSetup, "Usage: format -f to force format\n", -1},
        MessageCase{"format other word", format, "now", noSetup, "Usage: format -f\n", -1},
        MessageCase{"format fails", format, "-f", answer(Kind::Ioctl, 1, -117),
                    "Failed to format file system, rc=-117\nFailed to format, rc=-117\n", -117}),
    [](const ::testing::TestParamInfo<MessageCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so "cp
        // forced, delete fails" becomes "cp_forced__delete_fails". Two labels that differ only in
        // punctuation would collide.
        std::string name = info.param.what;
        for (char& ch : name) {
            // isalnum is undefined for negative values, which a plain char can hold, hence the
            // cast.
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

// A name that cannot be resolved never reaches the service.
TEST_F(FsCommands, UnresolvableNamesMakeNoRequest) {
    setCur("/title");
    std::string name = nameOf(57);  // "/title" + "/" + 57 = 64 characters
    run(cd, name);
    run(mkdir, name);
    run(rm, name);
    // The second word resolves without trouble, here and in the cp below, so it is the first name
    // alone that has to stop the command.
    run(mv, name + " x");
    run(stat, name);
    run(attr, name);
    run(cp, name + " x");
    // The device's record is not reset between the seven runs, so these three checks cover all of
    // them together.
    EXPECT_TRUE(fs->requestsOf(Kind::Ioctl).empty());
    EXPECT_TRUE(fs->requestsOf(Kind::Ioctlv).empty());
    EXPECT_TRUE(filesOpened().empty());
    EXPECT_STREQ(cur, "/title");
}

// --- cd -----------------------------------------------------------------------------

TEST_F(FsCommands, CdJoinsNamesAndChecksWithACountRequest) {
    // The steps depend on their order: each relative name is joined to the directory left by the
    // step before. The ".." step shows that joining is plain text, giving "/title/00000001/.."
    // with nothing folded away. The last step shows that only the first word counts.
    struct {
        std::string line;
        std::string asked;
    } steps[] = {{"title", "/title"},
                 {"00000001", "/title/00000001"},
                 {"..", "/title/00000001/.."},
                 {"/", "/"},
                 {"/meta extra words", "/meta"}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.line);
        // Drops the previous step's request, so that exactly one is expected per step.
        fs->reset();
        EXPECT_EQ(run(cd, s.line), 0);
        EXPECT_EQ(out(), "Current directory is " + s.asked + "\n");
        auto r = ioctls(4);
        // An assertion rather than an expectation, because r[0] is read right after it and an
        // empty vector would be indexed out of range.
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].numIn, 1u);  // no name buffer: the count only
        EXPECT_EQ(r[0].numOut, 1u);
        EXPECT_EQ(pathIn(r[0].in(0).bytes), s.asked);
        EXPECT_EQ(std::string(cur), s.asked);
        // cur is kept as a 64-byte copy padded with NULs.
        for (size_t i = s.asked.size(); i < sizeof(cur); i++) {
            ASSERT_EQ(cur[i], '\0');
        }
    }
}

// The new path is sent to the service before cur is changed, so a refusal leaves cur as it was.
// The request still carries the joined path, which shows the failure came from the service's
// answer and not from resolving the name.
TEST_F(FsCommands, FailedCdKeepsTheWorkingDirectory) {
    setCur("/title");
    fs->on(Kind::Ioctlv, 4).answer(-109);
    EXPECT_EQ(run(cd, "file"), -2);
    EXPECT_STREQ(cur, "/title");
    ASSERT_EQ(ioctls(4).size(), 1u);
    EXPECT_EQ(pathIn(ioctls(4)[0].in(0).bytes), "/title/file");
}

TEST_F(FsCommands, CdTakesTheLongestNamesThatFit) {
    setCur("/" + nameOf(9, 'd'));  // 10 characters
    // 10 characters, a slash and 52 more make 63, the longest path that leaves room for the NUL in
    // cur.
    EXPECT_EQ(run(cd, nameOf(52)), 0);
    EXPECT_EQ(std::strlen(cur), 63u);
    setCur("/");
    // At the root no second slash is added, so 62 characters fit here: 1 + 62 = 63.
    EXPECT_EQ(run(cd, nameOf(62)), 0);
    EXPECT_EQ(std::strlen(cur), 63u);
    EXPECT_EQ(run(cd, "/" + nameOf(62)), 0);
    // All three names reached the service, so none was turned down while being resolved.
    EXPECT_EQ(ioctls(4).size(), 3u);
}

// --- ls -----------------------------------------------------------------------------

TEST_F(FsCommands, LsAsksForTheCountThenForThatManyNames) {
    setCur("/title");
    std::vector<uint8_t> listing;
    for (const char* n : {"a", "abcdefghijkl", "tmd.b"}) {
        // The extra 1 copies each NUL as well. Names are packed back to back, so this listing
        // takes 2 + 13 + 6 = 21 bytes although the buffer offered for it is larger.
        listing.insert(listing.end(), n, n + std::strlen(n) + 1);
    }
    // Two scripts for the same request answer in turn. The first is the count query, whose only
    // output is the number; the second returns the names in output 0 and their number in output 1.
    fs->on(Kind::Ioctlv, 4).put32(0, 0, 3);
    fs->on(Kind::Ioctlv, 4).put(0, 0, listing).put32(1, 0, 3);
    EXPECT_EQ(run(ls, "ignored"), 0);
    EXPECT_EQ(out(),
              "List of files/directories under /title:\n"
              "a\nabcdefghijkl\ntmd.b\n");
    auto r = ioctls(4);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(pathIn(r[0].in(0).bytes), "/title");  // the working directory, not the word
    EXPECT_EQ(r[1].numIn, 2u);
    EXPECT_EQ(r[1].in(1).bytes, le32(3));
    EXPECT_EQ(r[1].out(0).address, reinterpret_cast<uintptr_t>(buf));
    // Each name is allowed 13 bytes, 12 characters and a NUL, so three names ask for 3 * 13 = 39.
    EXPECT_EQ(r[1].out(0).length, 39u);
}

TEST_F(FsCommands, LsOfAnEmptyDirectoryPrintsTheHeadingOnly) {
    fs->on(Kind::Ioctlv, 4).put32(0, 0, 0);
    fs->on(Kind::Ioctlv, 4).put32(1, 0, 0);
    EXPECT_EQ(run(ls, ""), 0);
    EXPECT_EQ(out(), "List of files/directories under /:\n");
    auto r = ioctls(4);
    // A count of zero does not end the command early: the second request is still made, with a
    // limit of 0 and a zero-length name buffer.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].in(1).bytes, le32(0));
    EXPECT_EQ(r[1].out(0).length, 0u);
}

TEST_F(FsCommands, LsNameRequestFailure) {
    fs->on(Kind::Ioctlv, 4).put32(0, 0, 2);
    fs->on(Kind::Ioctlv, 4).answer(-102);
    EXPECT_EQ(run(ls, ""), -2);
    // The heading is missing here, so it is printed only once the names have arrived. The status
    // is -2, against -1 when the count request fails.
    EXPECT_EQ(out(), "Failed to read the directory, rc=-102\nFailed to ls, rc=-2\n");
}

// The limit comes from the worst case of 13 bytes a name: 1260 * 13 = 16380 fits in 16384 bytes,
// while 1261 * 13 = 16393 does not. The short names used here would leave room for more, but the
// command has to decide before it knows their lengths.
TEST_F(FsCommands, LsOfMoreNamesThanBufHoldsListsWhatFitsAndCountsTheRest) {
    std::vector<uint8_t> listing;
    std::string expected = "List of files/directories under /:\n";
    for (int i = 0; i < 1260; i++) {
        std::string n = "n" + std::to_string(i);
        listing.insert(listing.end(), n.begin(), n.end());
        listing.push_back(0);
        expected += n + "\n";
    }
    // 1300 reported less 1260 listed leaves 40.
    expected += "40 more entries not shown\n";
    fs->on(Kind::Ioctlv, 4).put32(0, 0, 1300);
    // Output 1 gives the number of names returned, which matches the limit asked for and not the
    // total of 1300.
    fs->on(Kind::Ioctlv, 4).put(0, 0, listing).put32(1, 0, 1260);
    EXPECT_EQ(run(ls, ""), 0);
    EXPECT_EQ(out(), expected);
    auto r = ioctls(4);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].in(1).bytes, le32(1260));
    EXPECT_EQ(r[1].out(0).length, 13u * 1260);
}

// --- mkdir, rm, mv ------------------------------------------------------------------

TEST_F(FsCommands, MkdirCreatesWithReadWriteForAll) {
    setCur("/title");
    EXPECT_EQ(run(mkdir, "new"), 0);
    EXPECT_EQ(out(), "Created directory /title/new\n");
    auto r = ioctls(3);
    ASSERT_EQ(r.size(), 1u);
    const auto& rec = r[0].in(0).bytes;
    ASSERT_EQ(rec.size(), 74u);
    EXPECT_EQ(pathIn(rec, 6), "/title/new");
    // The path field takes 64 bytes from offset 6, so the access bytes start at 70: owner, group
    // and others at 3 each, which attr shows as RW, then a zero attribute byte.
    EXPECT_EQ(std::vector<uint8_t>(rec.begin() + 70, rec.end()),
              (std::vector<uint8_t>{3, 3, 3, 0}));
}

TEST_F(FsCommands, RmSendsOneDeleteWithTheResolvedPath) {
    setCur("/title");
    EXPECT_EQ(run(rm, "00000001"), 0);
    EXPECT_EQ(out(), "Removed /title/00000001\n");
    auto r = ioctls(7);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(pathIn(r[0].in(0).bytes), "/title/00000001");
}

TEST_F(FsCommands, MvRenamesResolvedPaths) {
    setCur("/tmp");
    EXPECT_EQ(run(mv, "a /meta/b"), 0);
    auto r = ioctls(8);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(pathIn(r[0].in(0).bytes), "/tmp/a");
    // The record holds two 64-byte path fields in a row, so the new name starts at offset 64. It
    // is absolute and is sent unchanged, while "a" is joined to /tmp.
    EXPECT_EQ(pathIn(r[0].in(0).bytes, 64), "/meta/b");
}

// --- cp -----------------------------------------------------------------------------

struct CopyCase {
    uint32_t length;
    std::vector<uint32_t> writes;  // lengths of the writes
};

class CopySizes : public FsCommands, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopySizes, MovesTheLengthInChunksOf16384) {
    const CopyCase& c = GetParam();
    // Gives the read and write times a known size, so the totals in the output can be predicted
    // exactly.
    native::state().ticks.step = 5;
    setCur("/tmp");
    fs->on(Kind::Ioctl, 11).put32(0, 0, c.length);
    // What a read answers is not used: the chunks follow the file length alone.
    fs->on(Kind::Read).answer(100);
    EXPECT_EQ(run(cp, "src /dst"), 0);

    char loading[128];
    // The '#' flag adds no prefix to zero, so an empty file is expected to read "Loading 0 bytes".
    // The width of 8 in the address counts its 0x.
    std::snprintf(loading, sizeof loading, "Loading %#x bytes from 'src' @ %#08x\n", c.length,
                  deviceAddress(buf));
    std::string expected = loading;
    // An empty file makes no reads or writes, and the two tick lines are then left out altogether.
    // For 40000 bytes there are three chunks, and each total is 15.
    if (!c.writes.empty()) {
        // Each reading of the counter steps it by 5: each call measures 5 ticks.
        std::string n = std::to_string(5 * c.writes.size());
        expected += "Total read time is " + n + " ticks\nTotal write time is " + n + " ticks\n";
    }
    expected += "Copied file to /dst\n";
    EXPECT_EQ(out(), expected);

    auto reads = fs->requestsOf(Kind::Read);
    auto writes = fs->requestsOf(Kind::Write);
    ASSERT_EQ(reads.size(), c.writes.size());
    ASSERT_EQ(writes.size(), c.writes.size());
    for (size_t i = 0; i < reads.size(); i++) {
        // Each read asks for a full chunk, the last one included; only the write is cut to what
        // remains. For 40000 bytes the last write is 40000 - 2 * 16384 = 7232.
        EXPECT_EQ(reads[i].out(0).length, 16384u);
        EXPECT_EQ(reads[i].out(0).address, reinterpret_cast<uintptr_t>(buf));
        EXPECT_EQ(writes[i].in(0).length, c.writes[i]);
        // Both directions use the one global buf, the same memory ls reads its names into, so a
        // chunk has to be written before the next read replaces it.
        EXPECT_EQ(writes[i].in(0).address, reinterpret_cast<uintptr_t>(buf));
    }
    EXPECT_EQ(filesOpened(), (std::vector<std::string>{"/tmp/src:1", "/dst:2"}));
    EXPECT_EQ(fs->requestsOf(Kind::Close).size(), 3u);  // the device after the create, two files
    EXPECT_EQ(openFiles(), 0u);
}

// The lengths sit around the chunk edges: nothing, less than one chunk, exactly one, one byte
// over, and several with a remainder. The exact case guards against an extra empty write at the
// end.
INSTANTIATE_TEST_SUITE_P(Lengths, CopySizes,
                         ::testing::Values(CopyCase{0, {}}, CopyCase{1, {1}},
                                           CopyCase{16384, {16384}}, CopyCase{16385, {16384, 1}},
                                           CopyCase{40000, {16384, 16384, 7232}}),
                         [](const ::testing::TestParamInfo<CopyCase>& info) {
                             return "file_of_" + std::to_string(info.param.length) + "_bytes_in_" +
                                    std::to_string(info.param.writes.size()) + "_writes";
                         });

TEST_F(FsCommands, ForcedCopyDeletesAndCreatesTheDestinationAgain) {
    fs->on(Kind::Ioctl, 9).answer(-105);
    fs->on(Kind::Ioctlv, 4).answer(-109);  // the destination is no folder
    // Second answer for the create: the first attempt meets -105 and the one after the delete
    // succeeds.
    fs->on(Kind::Ioctl, 9).answer(0);
    fs->on(Kind::Ioctl, 11).put32(0, 0, 0);
    // "-force" works like "-f" here.
    EXPECT_EQ(run(cp, "-force a b"), 0);
    std::vector<uint32_t> order;
    for (const Request& r : fs->requests()) {
        if (r.kind == Kind::Ioctl) {
            order.push_back(r.request);
        }
    }
    // Create, delete, create, file stats. The folder check does not appear because it is a
    // vectored request, and this loop gathers the plain ones.
    EXPECT_EQ(order, (std::vector<uint32_t>{9, 7, 9, 11}));
    EXPECT_EQ(pathIn(ioctls(7)[0].in(0).bytes), "/b");
}

TEST_F(FsCommands, ForcedCopyOntoAFolderMakesNoDeleteRequest) {
    fs->on(Kind::Ioctl, 9).answer(-105);
    // The refused open is what tells the command that the destination is a folder. It must stop
    // there, since a delete request could take the folder's contents with it.
    kernel->faults().openFailures["/b"] = -110;
    EXPECT_EQ(run(cp, "-f a b"), -3);
    EXPECT_TRUE(ioctls(7).empty()) << "the folder was asked to be deleted";
    EXPECT_EQ(ioctls(9).size(), 1u) << "nothing is created after the refusal";
    EXPECT_EQ(openFiles(), 0u);
}

// A NAND folder at a path the kernel opens as a device ("/dev/es") opens as the device:
// the listing request tells the folder, and nothing is deleted.
TEST_F(FsCommands, ForcedCopyOntoAFolderThatOpensAsADeviceMakesNoDeleteRequest) {
    fs->on(Kind::Ioctl, 9).answer(-105);
    // A successful listing means the path is a folder. The forced copies that go on to delete
    // script -109 for this same request.
    fs->on(Kind::Ioctlv, 4).answer(0);
    EXPECT_EQ(run(cp, "-f a /dev/es"), -3);
    // No script supplies -110 in this test, so the command produces the code itself and prints the
    // same text as when the open is refused.
    EXPECT_EQ(out(), "Failed to delete -110\nFailed to cp, rc=-3\n");
    EXPECT_TRUE(ioctls(7).empty()) << "the folder was asked to be deleted";
    ASSERT_EQ(ioctls(4).size(), 1u);
    EXPECT_EQ(pathIn(ioctls(4)[0].in(0).bytes), "/dev/es");
    EXPECT_EQ(openFiles(), 0u);
}

TEST_F(FsCommands, CopyReadAndWriteFailuresCloseBothFiles) {
    struct {
        Kind failing;
        std::string expected;
        int status;
    } cases[] = {{Kind::Read, "Failed to read -117\nFailed to cp, rc=-6\n", -6},
                 {Kind::Write, "Failed to write -108\nFailed to cp, rc=-7\n", -7}};
    for (const auto& c : cases) {
        fs->reset();
        // 20000 bytes would take two chunks, so the failure comes with part of the file still to
        // copy. Status and text show that the loop ends at once, and the handle check that both
        // files are closed on the way out.
        fs->on(Kind::Ioctl, 11).put32(0, 0, 20000);
        fs->on(c.failing).answer(c.failing == Kind::Read ? -117 : -108);
        EXPECT_EQ(run(cp, "a b"), c.status);
        // Only the tail of the output: the loading line comes first.
        ASSERT_GE(out().size(), c.expected.size());
        EXPECT_EQ(out().substr(out().size() - c.expected.size()), c.expected);
        // The tick totals belong to a finished copy and must not appear after a failure.
        EXPECT_EQ(out().find("ticks"), std::string::npos);
        EXPECT_EQ(openFiles(), 0u);
    }
}

TEST_F(FsCommands, CopyShowsTheSourceAsTypedAndTheDestinationAsResolved) {
    setCur("/title");
    fs->on(Kind::Ioctl, 11).put32(0, 0, 0);
    EXPECT_EQ(run(cp, "a b"), 0);
    EXPECT_NE(out().find("from 'a' @"), std::string::npos);
    EXPECT_NE(out().find("Copied file to /title/b\n"), std::string::npos);
    EXPECT_EQ(filesOpened(), (std::vector<std::string>{"/title/a:1", "/title/b:2"}));
}

// --- stat, attr, statfs, format -----------------------------------------------------

TEST_F(FsCommands, StatShowsLengthAndOffsetAndCloses) {
    setCur("/tmp");
    // The stats reply is two 32-bit words, the length at offset 0 and the file offset at 4.
    fs->on(Kind::Ioctl, 11).put32(0, 0, 4660).put32(0, 4, 12);
    EXPECT_EQ(run(stat, "f"), 0);
    EXPECT_EQ(out(), "'f' stats:\n  bytes:  4660\n  offset: 12\n");
    EXPECT_EQ(filesOpened(), (std::vector<std::string>{"/tmp/f:1"}));
    EXPECT_EQ(openFiles(), 0u);
}

TEST_F(FsCommands, AttrShowsEveryFieldAndNamesAccessValues) {
    std::vector<uint8_t> rec(74, 0);
    // The owner is a 32-bit value at offset 0 and the group a 16-bit value at offset 4, both low
    // byte first: 10 20 00 00 reads as 0x2010 and 01 10 as 0x1001.
    std::vector<uint8_t> head = {0x10, 0x20, 0, 0, 0x01, 0x10};
    std::copy(head.begin(), head.end(), rec.begin());
    rec[70] = 3;
    rec[71] = 1;
    // A value with no access name, to show that it is printed as ILLEGAL.
    rec[72] = 4;
    // The attribute byte comes last in the record but is printed before the three access lines.
    rec[73] = 0xA5;
    fs->on(Kind::Ioctl, 6).put(0, 0, rec);
    EXPECT_EQ(run(attr, "sys"), 0);
    EXPECT_EQ(out(),
              "'sys' attributes:\n"
              "  owner: 0x2010\n"
              "  group: 0x1001\n"
              "  attributes: 0xa5\n"
              "  owner access: RW\n"
              "  group access: R\n"
              "  others access: ILLEGAL\n");
    EXPECT_EQ(pathIn(ioctls(6)[0].in(0).bytes), "/sys");
}

TEST_F(FsCommands, StatfsPrintsTheSevenCounts) {
    auto& reply = fs->on(Kind::Ioctl, 2);
    for (uint32_t i = 0; i < 7; i++) {
        // Seven 32-bit words, four bytes apart. The values all differ, so two counts printed in
        // each other's place would show up in the text.
        reply.put32(0, 4 * i, i == 0 ? 16384 : 100 + i);
    }
    EXPECT_EQ(run(statfs, "ignored words"), 0);
    EXPECT_EQ(out(),
              "File system statistics:\n"
              "Block size:         16384\n"
              "Free blocks:        101\n"
              "Occupied blocks:    102\n"
              "Bad blocks:         103\n"
              "Reserved blocks:    104\n"
              "Free inodes:        105\n"
              "Occupied inodes:    106\n");
}

TEST_F(FsCommands, FormatResetsTheWorkingDirectoryOnlyOnSuccess) {
    setCur("/title");
    fs->on(Kind::Ioctl, 1).answer(-117);
    EXPECT_EQ(run(format, "-f"), -117);
    EXPECT_STREQ(cur, "/title");
    // Removes both the scripted failure and the record of the first request, so the count at the
    // end of the test covers the second format alone.
    fs->reset();
    // "-fx" is accepted like "-f", while the word "now" in the message cases only gets the usage
    // line.
    EXPECT_EQ(run(format, "-fx"), 0);
    EXPECT_EQ(out(), "Formatted the file system\n");
    EXPECT_STREQ(cur, "/");
    // The old "/title" has to be wiped to the end of the array, not just cut short by a NUL after
    // the slash.
    for (size_t i = 1; i < sizeof(cur); i++) {
        ASSERT_EQ(cur[i], '\0');
    }
    EXPECT_EQ(ioctls(1).size(), 1u);
}

}  // namespace
