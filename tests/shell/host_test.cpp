// The debug host: console line delivery, the semihosting file operations, the ticks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "monitor/fscmd.h"
#include "runtime/hw.h"
#include "sim/board/board.h"
#include "sim/host/semihost.h"
#include "sim/native/native.h"

namespace {

// Takes one delivery from the console, or "<end>" once readLine reports no more input. max must
// not exceed the 512 bytes of buf. got starts at 12345, above every max in use, so the check below
// fails if readLine leaves it unset, even at the end of input.
std::string take(host::Console& console, uint32_t max, bool* more = nullptr) {
    char buf[512];
    uint32_t got = 12345;
    bool ok = console.readLine(buf, max, got);
    if (more != nullptr) {
        *more = ok;
    }
    EXPECT_LE(got, max);
    return ok ? std::string(buf, got) : std::string("<end>");
}

// Line ends arrive unchanged, an empty line is a delivery of its own, and a last line without a
// newline is still delivered. The end is asked for twice because it must persist.
TEST(ScriptedConsole, DeliversOneLineAtATimeWithItsNewline) {
    host::ScriptedConsole c("one\ntwo\r\n\nthree");
    EXPECT_EQ(take(c, 128), "one\n");
    EXPECT_EQ(take(c, 128), "two\r\n");
    EXPECT_EQ(take(c, 128), "\n");
    EXPECT_EQ(take(c, 128), "three");
    EXPECT_EQ(take(c, 128), "<end>");
    EXPECT_EQ(take(c, 128), "<end>");
}

TEST(ScriptedConsole, SplitsALineLongerThanTheRead) {
    host::ScriptedConsole c("abcdefghij\nk\n");
    EXPECT_EQ(take(c, 4), "abcd");
    EXPECT_EQ(take(c, 4), "efgh");
    // Eleven characters with the newline split into 4, 4 and 3. The third read has room for one
    // more but stops at the newline, leaving "k" for the next.
    EXPECT_EQ(take(c, 4), "ij\n");
    EXPECT_EQ(take(c, 2), "k\n");
    EXPECT_EQ(take(c, 4), "<end>");
}

TEST(ScriptedConsole, KeepsEveryWriteAsAPiece) {
    host::ScriptedConsole c("");
    host::Semihost h(c);
    h.write0("abc");
    h.writeC('d');
    int32_t tt = h.open(":tt", 4);
    ASSERT_GT(tt, 0);
    const uint8_t bytes[] = {'e', 'f'};
    // A write answers the number of bytes not written, so 0 means that both went out.
    EXPECT_EQ(h.write(tt, bytes, 2), 0);
    EXPECT_EQ(c.output(), "abcdef");
    // Pieces follow the calls and not the characters: "ef" was one write and stays one piece.
    EXPECT_EQ(c.pieces(), (std::vector<std::string>{"abc", "d", "ef"}));
    EXPECT_EQ(h.close(tt), 0);
}

class SemihostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the name has to be a writable array and not a
        // string literal.
        char dir[] = "/tmp/vardo-host-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        // The file must go first because rmdir takes only an empty directory. A test that made no
        // file lets this call fail, which does no harm.
        std::remove(path().c_str());
        ::rmdir(dir_.c_str());
    }
    std::string path() const { return dir_ + "/file"; }
    std::string dir_;
    // Declared before host_, which is built on it: construction follows this order and destruction
    // reverses it.
    host::ScriptedConsole console_{"typed\n"};
    host::Semihost host_{console_};
};

TEST_F(SemihostTest, ConsoleReadsAnswerTheBytesNotRead) {
    int32_t tt = host_.open(":tt", 0);
    ASSERT_GT(tt, 0);
    EXPECT_EQ(host_.isTty(tt), 1);
    uint8_t buf[128];
    // The line and its newline are 6 bytes, so 122 of the 128 asked for stay unread.
    EXPECT_EQ(host_.read(tt, buf, 128), 128 - 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "typed\n");
    EXPECT_FALSE(host_.consoleEnded());
    // An answer equal to the whole request means that nothing was read. Only this read meets the
    // end of input; the one that took the last line did not set the flag.
    EXPECT_EQ(host_.read(tt, buf, 128), 128);
    EXPECT_TRUE(host_.consoleEnded());
    EXPECT_EQ(host_.close(tt), 0);
    EXPECT_EQ(host_.close(tt), -1) << "closed twice";
}

// Reads of the console on one handle take a line piece by piece (a script read from
// ":tt" one byte at a time); only a handle closed inside a line drops the line's rest.
TEST(SemihostConsole, ALineReadInPiecesGoesOnAndItsRestIsDroppedOnlyAtTheClose) {
    host::ScriptedConsole console("ls\nhelp cd\nnext\n");
    host::Semihost h(console);
    int32_t tt = h.open(":tt", 0);
    ASSERT_GT(tt, 0);
    // The host reports a dropped line rest on stderr, so capturing it shows at which call the drop
    // happens.
    testing::internal::CaptureStderr();
    std::string taken;
    // "ls" and "help cd" with their newlines are 3 + 8 = 11 bytes, so the loop stops exactly at
    // the start of "next".
    for (int i = 0; i < 11; i++) {
        uint8_t byte = 0;
        ASSERT_EQ(h.read(tt, &byte, 1), 0) << "byte " << i;
        taken += char(byte);
    }
    EXPECT_EQ(taken, "ls\nhelp cd\n");
    uint8_t piece[2] = {0, 0};
    ASSERT_EQ(h.read(tt, piece, 2), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(piece), 2), "ne");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing was dropped yet";
    testing::internal::CaptureStderr();
    EXPECT_EQ(h.close(tt), 0);
    std::string said = testing::internal::GetCapturedStderr();
    // "ne" was taken and "xt" dropped; the newline is not counted in the message.
    EXPECT_NE(said.find("longer than 2 characters: its last 2 characters were dropped"),
              std::string::npos)
        << said;
    tt = h.open(":tt", 0);
    uint8_t buf[16];
    // "next" was the last line, so a new handle finds the input at its end and all 16 bytes stay
    // unread.
    EXPECT_EQ(h.read(tt, buf, 16), 16) << "the rest of the line came back";
    EXPECT_TRUE(h.consoleEnded());
    EXPECT_EQ(h.close(tt), 0);
}

TEST_F(SemihostTest, FilesReadSeekAndMeasure) {
    std::ofstream(path(), std::ios::binary) << "0123456789";
    int32_t h = host_.open(path(), 1);
    ASSERT_GT(h, 0);
    EXPECT_EQ(host_.isTty(h), 0);
    EXPECT_EQ(host_.flen(h), 10);
    uint8_t buf[16] = {};
    EXPECT_EQ(host_.read(h, buf, 4), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "0123");
    // measuring does not move the read position
    EXPECT_EQ(host_.flen(h), 10);
    // Six bytes are left after the first four, so 16 - 6 = 10 are reported as unread.
    EXPECT_EQ(host_.read(h, buf, 16), 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "456789");
    // The offset counts from the start of the file, and success answers 0 rather than the new
    // position.
    EXPECT_EQ(host_.seek(h, 8), 0);
    EXPECT_EQ(host_.read(h, buf, 2), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "89");
    EXPECT_EQ(host_.close(h), 0);
}

TEST_F(SemihostTest, WriteModesCreateTruncateAndAppend) {
    int32_t h = host_.open(path(), 5);  // wb
    ASSERT_GT(h, 0);
    const uint8_t data[] = {'x', 'y', 'z'};
    EXPECT_EQ(host_.write(h, data, 3), 0);
    EXPECT_EQ(host_.close(h), 0);
    h = host_.open(path(), 9);  // ab
    ASSERT_GT(h, 0);
    EXPECT_EQ(host_.write(h, data, 2), 0);
    EXPECT_EQ(host_.close(h), 0);
    h = host_.open(path(), 1);
    // Three bytes from the first open plus two appended; had the append mode truncated the file,
    // the length would be 2.
    EXPECT_EQ(host_.flen(h), 5);
    EXPECT_EQ(host_.close(h), 0);
    h = host_.open(path(), 4);  // w truncates
    EXPECT_EQ(host_.flen(h), 0);
    EXPECT_EQ(host_.close(h), 0);
}

TEST_F(SemihostTest, FailuresAnswerMinusOneAndKeepErrno) {
    EXPECT_EQ(host_.open(dir_ + "/missing", 1), -1);
    EXPECT_EQ(host_.lastErrno(), ENOENT);
    EXPECT_EQ(host_.open(path(), 12), -1) << "no such open mode";
    uint8_t b;
    // A failed read answers the full count, here 1, because its result is the number of bytes not
    // read. That looks the same as the end of a file, so the errno is what tells them apart.
    EXPECT_EQ(host_.read(99, &b, 1), 1);
    EXPECT_EQ(host_.lastErrno(), EBADF);
    EXPECT_EQ(host_.flen(99), -1);
    EXPECT_EQ(host_.seek(99, 0), -1);
    EXPECT_EQ(host_.close(99), -1);
}

TEST_F(SemihostTest, HandlesAreNonZeroAndDistinct) {
    int32_t a = host_.open(":tt", 0);
    int32_t b = host_.open(":tt", 4);
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
    // Both handles name the same console, yet each needs its own number so that closing one leaves
    // the other valid.
    EXPECT_NE(a, b);
    EXPECT_EQ(host_.close(a), 0);
    EXPECT_EQ(host_.close(b), 0);
}

// Host files that are FIFOs: a package must be a regular file, a script may come from a
// FIFO whose writer arrives before or after the open.
class SemihostFifoTest : public SemihostTest {
  protected:
    void SetUp() override {
        SemihostTest::SetUp();
        // The base SetUp has to run first, as path() lies in the directory it creates.
        ASSERT_EQ(mkfifo(path().c_str(), 0600), 0);
    }
    // Waits for a host call run beside the test; a call still blocked after 10 s is let go
    // by both ends of the FIFO appearing, so a hang fails the test instead of stalling it.
    template <typename T>
    T within(std::future<T>& call, const char* what) {
        if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << what << " still waits after 10 s";
            // The reading end must be opened first: without blocking, it opens even with no
            // writer, while a non-blocking open for writing fails if there is no reader. Both stay
            // open until the stuck call has returned.
            int r = ::open(path().c_str(), O_RDONLY | O_NONBLOCK);
            int w = ::open(path().c_str(), O_WRONLY | O_NONBLOCK);
            T result = call.get();
            ::close(w);
            ::close(r);
            return result;
        }
        // get() uses up the future, so each call can be passed to within only once.
        return call.get();
    }
    // The script's writer: opens (waiting for a reader), writes text, closes.
    std::thread writer(std::string text, std::chrono::milliseconds delay) {
        // The thread keeps its own copy of text but uses the fixture through this, so the test
        // must join it before ending. Destroying an unjoined thread would also terminate the whole
        // program.
        return std::thread([this, text, delay] {
            std::this_thread::sleep_for(delay);
            int w = ::open(path().c_str(), O_WRONLY);
            if (w >= 0) {
                EXPECT_EQ(::write(w, text.data(), text.size()), ssize_t(text.size()));
                ::close(w);
            }
        });
    }
    // Reads until a request answers 1, its one byte unread, which covers both the end of input and
    // an error.
    std::string readAll(int32_t h) {
        std::string text;
        uint8_t byte;
        // one byte a request, as a script is read
        while (host_.read(h, &byte, 1) == 0) {
            text.push_back(char(byte));
        }
        return text;
    }
};

TEST_F(SemihostFifoTest, WithNoWriterTheOpenReturnsAtOnceAndTheLengthIsRefused) {
    // The launch policy forces a separate thread. A deferred call would not start until get(), and
    // the timed wait could never find it ready.
    auto open = std::async(std::launch::async, [this] { return host_.open(path(), 1); });
    int32_t h = within(open, "the open of a FIFO with no writer");
    ASSERT_GT(h, 0);
    EXPECT_EQ(host_.flen(h), -1) << "a FIFO has no length";
    EXPECT_EQ(host_.lastErrno(), EINVAL);
    EXPECT_EQ(host_.close(h), 0);
}

TEST_F(SemihostFifoTest, AWriterArrivingAfterTheOpenIsWaitedForByTheFirstRead) {
    int32_t h = host_.open(path(), 1);
    ASSERT_GT(h, 0);
    // The thread starts only after the open has returned, and then waits 300 ms so that the first
    // read begins with no writer there. A plain read of such a FIFO finds the end at once, so the
    // host has to wait for the writer or the script would seem empty.
    std::thread late = writer("ls\nstatfs\n", std::chrono::milliseconds(300));
    auto read = std::async(std::launch::async, [this, h] { return readAll(h); });
    EXPECT_EQ(within(read, "the read of a FIFO"), "ls\nstatfs\n");
    late.join();
    EXPECT_EQ(host_.close(h), 0);
}

TEST_F(SemihostFifoTest, AWriterWaitingBeforeTheOpenMayHaveLeftBeforeTheFirstRead) {
    // the shell's "echo cmds > FIFO &" started before the board opens the FIFO
    std::thread early = writer("mkdir /a\n", std::chrono::milliseconds(0));
    // Gives the writer time to block in its own open, so that the host's open is what releases it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int32_t h = host_.open(path(), 1);
    ASSERT_GT(h, 0);
    early.join();  // written and closed: the bytes wait in the FIFO
    // No writer is left and none will come, so a host that waited for one before looking for data
    // would hang here. The handle opened above has kept the bytes in the FIFO.
    auto read = std::async(std::launch::async, [this, h] { return readAll(h); });
    EXPECT_EQ(within(read, "the read of a FIFO"), "mkdir /a\n");
    EXPECT_EQ(host_.close(h), 0);
}

TEST_F(SemihostFifoTest, AWriterThatWritesNothingEndsTheInput) {
    int32_t h = host_.open(path(), 1);
    ASSERT_GT(h, 0);
    // Opens and closes without sending a byte. That visit counts as the writer having come and
    // gone, so the read ends with no text instead of waiting for another.
    std::thread quiet = writer("", std::chrono::milliseconds(100));
    auto read = std::async(std::launch::async, [this, h] { return readAll(h); });
    EXPECT_EQ(within(read, "the read of a FIFO"), "");
    quiet.join();
    EXPECT_EQ(host_.close(h), 0);
}

TEST_F(SemihostFifoTest, OpenedForWritingItStillWaitsForItsReader) {
    std::thread reader([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::ifstream in(path(), std::ios::binary);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "out");
    });
    // The reader arrives after 200 ms, so this open has to block until then; failing at once for
    // lack of a reader would give no handle.
    auto open = std::async(std::launch::async, [this] { return host_.open(path(), 5); });
    int32_t h = within(open, "the open of a FIFO for writing");
    ASSERT_GT(h, 0);
    const uint8_t text[] = {'o', 'u', 't', '\n'};
    EXPECT_EQ(host_.write(h, text, 4), 0);
    EXPECT_EQ(host_.close(h), 0);
    reader.join();
}

TEST_F(SemihostTest, ADeviceOpensButHasNoLength) {
    int32_t h = host_.open("/dev/zero", 1);
    ASSERT_GT(h, 0);
    EXPECT_EQ(host_.flen(h), -1);
    // The bytes start as ones so that the zeros from the device can be told from an untouched
    // buffer.
    uint8_t buf[4] = {1, 1, 1, 1};
    EXPECT_EQ(host_.read(h, buf, 4), 0) << "read as it always was";
    EXPECT_EQ(buf[3], 0);
    EXPECT_EQ(host_.close(h), 0);
}

}  // namespace

namespace {

TEST(Ticks, AStepMakesTheCounterDeterministicAndWrapping) {
    native::BoardState& board = native::state();
    board.ticks.step = 5;
    // The counter is advanced before it is returned, so the first read gives 0xFFFFFFF5 and the
    // second 0xFFFFFFFA. The third reaches 0xFFFFFFFF and the fourth wraps to 4; unsigned
    // subtraction keeps differences right across the wrap.
    board.ticks.value = 0xFFFFFFF0u;
    uint32_t a = readTickCounter();
    uint32_t b = readTickCounter();
    EXPECT_EQ(a, 0xFFFFFFF5u);
    EXPECT_EQ(b - a, 5u);
    EXPECT_EQ(readTickCounter(), 0xFFFFFFFFu);
    EXPECT_EQ(readTickCounter(), 4u);
    // The board state is shared by the whole process, so the step must not leak into later tests.
    board.ticks.step = 0;
}

}  // namespace

namespace {

// The console completes the command words it is given; the board's list must be the
// monitor's own table, in its order.
TEST(Completion, TheWordsAreTheMonitorsCommandTableInOrder) {
    std::vector<std::string> table;
    // The table ends at the first entry with a null name, which is not a command.
    for (const CmdEntry* e = commands; e->name != nullptr; e++) {
        table.emplace_back(e->name);
    }
    // Comparing the vectors checks length, words and order together, so a command added to only
    // one list fails here.
    EXPECT_EQ(board::commandWords(), table);
}

}  // namespace
