// Tokenizer, dispatcher, help, scripts and number parsing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "monitor/apputils.h"
#include "monitor/fscmd.h"
#include "tests/shell/console_fixture.h"

namespace {

// ---- tokenizer ----

struct TokenCase {
    // The input is read-only here; the test copies it, because the tokenizer writes into the line
    // it cuts.
    const char* line;
    std::vector<std::string> words;
};

// The rows with a tab or a carriage return show that these bytes are ordinary word characters: a
// tab joins ls and the slash into one word, and two tabs around a space are two words.
const TokenCase kTokenCases[] = {
    {"", {}},
    {"     ", {}},
    {"ls", {"ls"}},
    {"  ls  ", {"ls"}},
    {"cp a b", {"cp", "a", "b"}},
    {"cp   a  b   ", {"cp", "a", "b"}},
    {"ls\t/", {"ls\t/"}},
    {"ls /\r", {"ls", "/\r"}},
    {"\t \t", {"\t", "\t"}},
};

TEST(Tokenizer, CutsWordsAtSpacesOnly) {
    for (const TokenCase& c : kTokenCases) {
        SCOPED_TRACE(std::string("line '") + c.line + "'");
        char line[256];
        std::strcpy(line, c.line);
        char* cursor = line;
        char* word = nullptr;
        std::vector<std::string> words;
        // Each call receives the cursor the last one left behind, so the line is walked without
        // any other state. A result other than 1 ends the walk.
        while (getNextToken(&word, &cursor) == 1) {
            words.emplace_back(word);
            // the cursor rests on the next word or on the end of the line
            EXPECT_NE(*cursor, ' ');
        }
        EXPECT_EQ(words, c.words);
        // The call that finds no word still sets the word pointer, to the terminator where the
        // cursor stands, so a caller may read it as an empty string.
        EXPECT_EQ(*word, '\0');
        EXPECT_EQ(word, cursor);
        // The length comes from the untouched original, because the copy now has terminators after
        // its words and strlen on it would stop early.
        EXPECT_EQ(cursor, line + std::strlen(c.line)) << "cursor left before the end";
    }
}

TEST(Tokenizer, LeavesLeadingSpacesAndEndsTheWordInPlace) {
    char line[] = "   del  12 y";
    char* cursor = line;
    char* word = nullptr;
    ASSERT_EQ(getNextToken(&word, &cursor), 1);
    // In this line del occupies indexes 3 to 5, the two spaces after it 6 and 7, and 12 starts at
    // 8. The word pointer skips the leading spaces but leaves them in the buffer.
    EXPECT_EQ(word, line + 3);
    EXPECT_EQ(cursor, line + 8);
    // the line now reads as its leading spaces and its first word
    EXPECT_STREQ(line, "   del");
    // Both separating spaces become terminators, not just the first one.
    EXPECT_EQ(line[6], '\0');
    EXPECT_EQ(line[7], '\0');
    ASSERT_EQ(getNextToken(&word, &cursor), 1);
    EXPECT_STREQ(word, "12");
    ASSERT_EQ(getNextToken(&word, &cursor), 1);
    EXPECT_STREQ(word, "y");
    EXPECT_EQ(getNextToken(&word, &cursor), 0);
    // Asking again at the end gives the same answer and does not move the cursor past the
    // terminator.
    EXPECT_EQ(getNextToken(&word, &cursor), 0);
    EXPECT_EQ(cursor, line + sizeof line - 1);
}

// ---- dispatcher, over the real command names with recording handlers ----

struct Call {
    // One record per handler run: the index built into the handler, a copy of the text it was
    // given, and the context from its table entry. The text is copied because the line buffer is
    // reused for the next dispatch.
    int entry;
    std::string rest;
    uintptr_t context;
};
// This is shared by the recording handlers, which are plain functions and have no object to store
// results in. It must be cleared before each dispatch that is to be judged alone.
std::vector<Call> calls;

// The index is a template parameter so that each table slot gets a function of its own. A call
// through the wrong slot then shows up as a wrong entry number.
template <int I>
int record(char* rest, uintptr_t context) {
    calls.push_back({I, rest, context});
    return -7;  // the dispatcher must not pass a handler's status on
}

// Expands the sequence 0, 1, 2 and so on into an array holding record<0>, record<1>, record<2>, so
// that position and recorded number agree.
template <int... I>
constexpr std::array<CmdHandler, sizeof...(I)> recorders(std::integer_sequence<int, I...>) {
    return {record<I>...};
}

// Number of named commands in the real table, without its closing null entry. A command added to
// or removed from the table needs this changed, as well as kHelpLines, or SetUp fails.
constexpr int kEntries = 16;

// Runs the dispatcher over a copy of the real table that keeps names and help texts but replaces
// handlers and contexts. Name matching is thus tested against the real set of commands, while no
// command does its work.
class DispatchTest : public ConsoleTest {
  protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        calls.clear();
        auto handlers = recorders(std::make_integer_sequence<int, kEntries + 1>());
        int n = 0;
        for (; commands[n].name != nullptr; n++) {
            // Checked before the store, so a real table that has grown stops the test instead of
            // writing past the copy.
            ASSERT_LT(n, kEntries);
            // Contexts start at 100 so that they differ from the entry numbers: entry 3 gets 103,
            // and a mix-up of the two cannot pass unnoticed.
            table_[n] = {commands[n].name, handlers[n], commands[n].helpText,
                         static_cast<uintptr_t>(100 + n)};
        }
        ASSERT_EQ(n, kEntries);
        // The null name marks the end of the table, as it does in the real one that the loop above
        // walks.
        table_[n] = {nullptr, nullptr, nullptr, 0};
    }

    // The copy gives parseCommand a writable line. The text must fit 256 bytes with its
    // terminator.
    int dispatch(const char* text) {
        std::strcpy(line_, text);
        return parseCommand(line_, table_);
    }

    CmdEntry table_[kEntries + 1];
    char line_[256];
};

// Turns a name into its table position, so that expectations do not depend on the order of
// commands. The result is -1 for a name that is not there, which the caller rules out before using
// it.
int indexOf(const char* name) {
    for (int i = 0; commands[i].name != nullptr; i++) {
        if (std::strcmp(commands[i].name, name) == 0) {
            return i;
        }
    }
    return -1;
}

// When no command is to run, both the command and the rest are null, and the result separates a
// blank line (0) from a refused one (-1).
struct DispatchCase {
    const char* line;
    const char* runs;  // command that runs, or null
    const char* rest;  // the rest it is given
    int result;
    const char* output;
};

// A full name wins over longer names it begins: stat runs although statfs also starts with it,
// while sta fits both and is refused. Case matters. The rest starts at the next word and keeps its
// inner and trailing spaces, as in the cp row. Blank lines succeed without running anything.
const DispatchCase kDispatchCases[] = {

    {"stat", "stat", "", 0, ""},
    {"statf", "statfs", "", 0, ""},
    {"statfs", "statfs", "", 0, ""},
    {"sta", nullptr, nullptr, -1, "Ambiguous command: 'sta'\n"},
    {"st x", nullptr, nullptr, -1, "Ambiguous command: 'st'\n"},
    {"s", nullptr, nullptr, -1, "Ambiguous command: 's'\n"},
    {"h", "help", "", 0, ""},
    {"so a.txt", "source", "a.txt", 0, ""},
    {"lsx", nullptr, nullptr, -1, "Unknown command: 'lsx'\n"},
    {"LS", nullptr, nullptr, -1, "Unknown command: 'LS'\n"},
    {"  ls  ", "ls", "", 0, ""},
    {"ls\t/", nullptr, nullptr, -1, "Unknown command: 'ls\t/'\n"},
    {"frob a b", nullptr, nullptr, -1, "Unknown command: 'frob'\n"},
    {"help\r", nullptr, nullptr, -1, "Unknown command: 'help\r'\n"},
    {"cp  a   b ", "cp", "a   b ", 0, ""},
    {"mk d", "mkdir", "d", 0, ""},
    {"m", nullptr, nullptr, -1, "Ambiguous command: 'm'\n"},
    {"de 3", "del", "3", 0, ""},
    {"i pkg", "import", "pkg", 0, ""},
    {"", nullptr, nullptr, 0, ""},
    {"    ", nullptr, nullptr, 0, ""},
};

TEST_F(DispatchTest, PicksFullNameOrUniquePrefix) {
    for (const DispatchCase& c : kDispatchCases) {
        SCOPED_TRACE(std::string("line '") + c.line + "'");
        // Both records pile up over calls, so they are emptied for each row.
        calls.clear();
        clearOutput();
        // The recording handlers return -7, yet a successful dispatch must give 0.
        EXPECT_EQ(dispatch(c.line), c.result);
        EXPECT_EQ(output(), c.output);
        if (c.runs == nullptr) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        // An assertion that stops the test, because the lines below read the first element.
        ASSERT_EQ(calls.size(), 1u);
        int want = indexOf(c.runs);
        ASSERT_GE(want, 0);
        EXPECT_EQ(calls[0].entry, want);
        EXPECT_EQ(calls[0].rest, c.rest);
        EXPECT_EQ(calls[0].context, static_cast<uintptr_t>(100 + want));
    }
}

TEST_F(DispatchTest, AWordLongerThanEveryNameMatchesNothing) {
    // With its terminator this word fills the 256-byte line exactly. It begins with ls, so a
    // comparison that stopped at the end of the shorter name would wrongly accept it.
    std::string word(255, 'l');
    word[1] = 's';
    EXPECT_EQ(dispatch(word.c_str()), -1);
    EXPECT_EQ(output(), "Unknown command: '" + word + "'\n");
    EXPECT_TRUE(calls.empty());
}

// ---- the real table and help ----

const char* const kHelpLines[] = {
    "    help                   - Print this message\n",
    "    source <file>          - Execute commands from file\n",
    "    statfs                 - Get file system statistics\n",
    "    cd                     - Change to a directory\n",
    "    ls                     - List the names of files and directories\n",
    "    cp src_file dst_file   - Copy a file\n",
    "    mv src_file dst_file   - Move a file\n",
    "    mkdir dirname          - Create a new directory\n",
    "    rm name                - Remove a file or directory\n",
    "    stat name              - Get file stats\n",
    "    attr name              - Get file/dir attributes\n",
    "    format                 - Re-format the NAND flash (requires restart)\n",
    "    import title_name      - Import a title (qpf format) from PC\n",
    "    list                   - List all titles on NAND\n",
    "    view title_index       - View a title in details\n",
    "    del title_index        - Delete a title of given index\n",
};

// Joins the lines at the given positions in kHelpLines, which follows the order of the command
// table: 3 is cd, 4 is ls, 6 and 7 are mv and mkdir, 9 is stat. Moving a command shifts these
// numbers throughout the tests.
std::string helpLines(std::initializer_list<int> which) {
    std::string s;
    for (int i : which) {
        s += kHelpLines[i];
    }
    return s;
}

// The heading belongs to the unfiltered listing alone; the tests for a filtered one expect bare
// lines from helpLines.
std::string fullListing() {
    std::string all = "Possible commands:\n";
    for (const char* l : kHelpLines) {
        all += l;
    }
    return all;
}

class HelpTest : public ConsoleTest {
  protected:
    // Help finds the table through its context argument, passed as an integer. The returned output
    // holds everything since the last clear, so tests that call this twice clear it in between.
    std::string run(const char* text) {
        char line[256];
        std::strcpy(line, text);
        EXPECT_EQ(help(line, reinterpret_cast<uintptr_t>(commands)), 0);
        return output();
    }
};

TEST_F(HelpTest, WithoutAWordListsEveryCommandInTableOrder) {
    EXPECT_EQ(run(""), fullListing());
    clearOutput();
    EXPECT_EQ(run("   "), fullListing());
}

TEST_F(HelpTest, WithAWordListsTheCommandsItBegins) {
    EXPECT_EQ(run("m"), helpLines({6, 7}));
    clearOutput();
    // Leading spaces are skipped and the x is ignored. The letter s begins source, statfs and
    // stat, which are entries 1, 2 and 9.
    EXPECT_EQ(run("  s  x"), helpLines({1, 2, 9}));
    clearOutput();
    // Unlike the dispatcher, help gives an exact name no preference: statfs is listed along with
    // stat.
    EXPECT_EQ(run("stat"), helpLines({2, 9}));
    clearOutput();
    EXPECT_EQ(run("del"), helpLines({15}));
    clearOutput();
    EXPECT_EQ(run("zz"), "");
    clearOutput();
    // The word has to begin the command name, not the other way round, so a word longer than help
    // does not find it.
    EXPECT_EQ(run("helpme"), "");
}

TEST_F(HelpTest, HelpAndSourceAreGivenTheTable) {
    for (int i = 0; commands[i].name != nullptr; i++) {
        bool table = std::strcmp(commands[i].name, "help") == 0 ||
                     std::strcmp(commands[i].name, "source") == 0;
        // Help and source need the table to do their work and get it as context. For the other
        // entries the context must be zero.
        EXPECT_EQ(commands[i].context, table ? reinterpret_cast<uintptr_t>(commands) : 0u)
            << commands[i].name;
        EXPECT_NE(commands[i].handler, nullptr) << commands[i].name;
    }
}

TEST_F(HelpTest, TheLetterHRunsHelpThroughTheTable) {
    char line[] = "h";
    EXPECT_EQ(parseCommand(line, commands), 0);
    EXPECT_EQ(output(), fullListing());
}

TEST_F(HelpTest, AFailedDispatchFollowedByHelpListsTheCandidates) {
    // what the prompt loop does with the already tokenized line
    char line[256] = "s";
    // Dispatching stops the test if it succeeds, since the help call relies on the line a failed
    // dispatch leaves behind.
    ASSERT_EQ(parseCommand(line, commands), -1);
    // The buffer still starts with the refused word, so help filters by it and shows the commands
    // that made it ambiguous.
    help(line, reinterpret_cast<uintptr_t>(commands));
    EXPECT_EQ(output(), "Ambiguous command: 's'\n" + helpLines({1, 2, 9}));
    clearOutput();
    char other[256] = "  nothing here";
    ASSERT_EQ(parseCommand(other, commands), -1);
    // Here the dispatcher has cut the line after nothing, a word that begins no command, so help
    // adds no text after the error.
    help(other, reinterpret_cast<uintptr_t>(commands));
    EXPECT_EQ(output(), "Unknown command: 'nothing'\n");
}

// ---- source, with the arguments that open nothing ----

TEST_F(HelpTest, SourceWithoutANameDoesNothing) {
    char line[] = "   ";
    // A line of spaces holds no file name. It counts as success, and no open reaches the host.
    EXPECT_EQ(source(line, reinterpret_cast<uintptr_t>(commands)), 0);
    EXPECT_EQ(output(), "");
    EXPECT_TRUE(openRequests().empty());
}

TEST_F(HelpTest, SourceOfAMissingFileSaysSo) {
    char line[] = "/nonexistent/dir/script.txt more words";
    // The failure is reported in the output only; the status stays 0. Just the first word is taken
    // as the name, and the words after it are ignored.
    EXPECT_EQ(source(line, reinterpret_cast<uintptr_t>(commands)), 0);
    EXPECT_EQ(output(), "fopen: unable to source file '/nonexistent/dir/script.txt'\n");
    ASSERT_EQ(openRequests().size(), 1u);
    EXPECT_EQ(openRequests()[0].name, "/nonexistent/dir/script.txt");
    EXPECT_EQ(openRequests()[0].mode, 1u);  // "rb"
}

// ---- number parsing ----

struct NumberCase {
    const char* text;
    uint32_t value;
};

// Parsing stops at the first character that is no digit, so 12ab gives 12 and a sign or a leading
// space gives 0. A leading zero does not mean octal. Values too large keep their low 32 bits:
// 4294967297 is 2^32 + 1 and gives 1, and 0x123456789 loses its leading 1.
const NumberCase kNumberCases[] = {
    {"0x1F", 31},
    {"0X1f", 31},
    {"010", 10},
    {"12ab", 12},
    {"0x", 0},
    {"-1", 0},
    {"+5", 0},
    {"4294967296", 0},
    {"4294967295", 0xFFFFFFFFu},
    {"4294967297", 1},
    {"0x123456789", 0x23456789u},
    {"0xFFFFFFFF", 0xFFFFFFFFu},
    {"", 0},
    {" 7", 0},
    {"0", 0},
    {"0xg", 0},
    {"0x1g2", 1},
    {"x12", 0},
    {"42", 42},
    {"0xAbCd", 0xABCD},
};

TEST(Numbers, HexAfter0xElseDecimalElseZero) {
    for (const NumberCase& c : kNumberCases) {
        EXPECT_EQ(atou32(c.text), c.value) << "'" << c.text << "'";
        // The two functions are held to one table, so a change to either that makes them differ
        // fails here.
        EXPECT_EQ(asciiToInt(c.text), c.value) << "'" << c.text << "'";
    }
}

}  // namespace

namespace {

// ---- scripts on the PC, run in-process ----

class SourceTest : public ConsoleTest {
  protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        // A writable array, since mkdtemp replaces the X characters in place with the name it
        // chose.
        char dir[] = "/tmp/vardo-source-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    // The files go first, because rmdir removes only an empty directory. A script written several
    // times under one name is listed several times, and the later removals simply find nothing.
    void TearDown() override {
        for (const std::string& f : files_) {
            std::remove(f.c_str());
        }
        ::rmdir(dir_.c_str());
        ConsoleTest::TearDown();
    }
    std::string script(const char* name, const std::string& content) {
        std::string p = dir_ + "/" + name;
        // The stream is a temporary that closes at the end of this statement, so the content is in
        // the file before source opens it. Binary mode keeps line ends as given.
        std::ofstream(p, std::ios::binary) << content;
        files_.push_back(p);
        return p;
    }
    // The path and anything after it must fit the 256-byte line. Source is expected to return 0 in
    // each of these tests, so what happened is judged from the output.
    std::string run(const std::string& rest) {
        char line[256];
        std::strcpy(line, rest.c_str());
        EXPECT_EQ(source(line, reinterpret_cast<uintptr_t>(commands)), 0);
        return output();
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(SourceTest, ABlankLineEndsTheScriptAndClosesIt) {
    std::string p = script("s.txt", "help cd\n\nhelp ls\n");
    // Each line is echoed with a source prefix before it runs. The second help command stands
    // after the blank line, so it is neither echoed nor run.
    EXPECT_EQ(run(p), "source: help cd\n" + helpLines({3}));
    EXPECT_EQ(host_->openHandles(), 0u);
}

TEST_F(SourceTest, ScriptsAreReadOneByteAtATime) {
    const std::string text = "help cd\nhelp ls\n";
    std::string p = script("s.txt", text);
    run(p);
    ASSERT_EQ(openRequests().size(), 1u);
    EXPECT_EQ(openRequests()[0].mode, 1u);
    // The handle picks this script's reads out of the log, which may hold reads of other handles.
    int32_t handle = openRequests()[0].handle;
    ASSERT_GE(handle, 0);
    // Every read of the script asks for one byte; every byte is read, then the end.
    size_t reads = 0;
    for (const ReadRequest& r : readRequests()) {
        if (r.handle == handle) {
            EXPECT_EQ(r.length, 1u) << "read " << reads;
            reads++;
        }
    }
    EXPECT_GE(reads, text.size());
    // The text has 16 bytes, so 16 to 18 reads are accepted. The margin of two leaves room for
    // reads that meet the end of the file.
    EXPECT_LE(reads, text.size() + 2);
    EXPECT_EQ(host_->openHandles(), 0u);
}

TEST_F(SourceTest, ASelfSourcingScriptStopsAtTheNestingBoundAndClosesEveryLevel) {
    std::string self = dir_ + "/self.txt";
    script("self.txt", "help cd\nsource " + self + "\n");
    std::string want;
    // Each level runs its first line and echoes the second, which starts the next level. Nothing
    // follows that line in the script, so the levels return without printing more.
    for (int level = 0; level < SOURCE_MAX_DEPTH; level++) {
        want += "source: help cd\n" + helpLines({3}) + "source: source " + self + "\n";
    }
    want += "source: too deeply nested, '" + self + "' not run\n";
    EXPECT_EQ(run(self), want);
    // The refused run must not open the file: the number of opens equals the bound rather than
    // being one higher.
    EXPECT_EQ(openRequests().size(), static_cast<size_t>(SOURCE_MAX_DEPTH));
    EXPECT_EQ(host_->openHandles(), 0u);
    // the bound is per nesting, not per run: the next script runs normally
    clearOutput();
    std::string p = script("s.txt", "help ls\n");
    EXPECT_EQ(run(p), "source: help ls\n" + helpLines({4}));
}

// A line of n bytes: "help", spaces, and "m" as its last byte; then "help cd".
struct LongLineCase {
    // The m at the very end tells whether the line arrived whole. With it help lists mv and mkdir;
    // without it help sees no word and prints the full listing.
    const char* name;
    size_t length;
    const char* ending;  // what follows the long line
    bool ranWhole;       // help m ran (mv, mkdir), not help alone (the listing)
    const char* note;    // what the script says of the dropped rest, if anything
    bool nextRuns;       // the script went on to "help cd"
};

// A line of 254 bytes ends normally. At 255 the newline is left for the next read, which sees an
// empty line and ends the script. Beyond that, the surplus is dropped through the newline and
// reading goes on. A carriage return counts as a character: 300 bytes and CR LF lose 301 - 255 =
// 46.
constexpr LongLineCase kLongLineCases[] = {
    {"254 bytes", 254, "\n", true, "", true},
    {"255 bytes: the line end begins an empty line", 255, "\n", true, "", false},
    {"255 bytes and CR LF", 255, "\r\n", true, "", false},
    {"256 bytes: the last one dropped", 256, "\n", false,
     "source: line longer than 255 characters: its last 1 character was dropped\n", true},
    {"300 bytes: the last 45 dropped", 300, "\n", false,
     "source: line longer than 255 characters: its last 45 characters were dropped\n", true},
    {"300 bytes and CR LF", 300, "\r\n", false,
     "source: line longer than 255 characters: its last 46 characters were dropped\n", true},
};

TEST_F(SourceTest, ALineLongerThan255BytesRunsItsFirst255AndItsRestNeverRuns) {
    for (const LongLineCase& c : kLongLineCases) {
        SCOPED_TRACE(c.name);
        clearOutput();
        // Four letters, length - 5 spaces and the m add up to the wanted length: for 254 that is 4
        // + 249 + 1.
        std::string line = "help" + std::string(c.length - 5, ' ') + "m";
        std::string p = script("long.txt", line + c.ending + "help cd\n");
        // Shorter lines are unchanged by the cut to 255. The note about dropped characters is
        // expected after the echo and before the command's own output.
        std::string want = "source: " + line.substr(0, 255) + "\n" + c.note +
                           (c.ranWhole ? helpLines({6, 7}) : fullListing());
        if (c.nextRuns) {
            want += "source: help cd\n" + helpLines({3});
        }
        EXPECT_EQ(run(p), want);
        EXPECT_EQ(host_->openHandles(), 0u);
    }
}

// The rest of an overlong line is dropped up to its newline, whatever it holds.
TEST_F(SourceTest, TheRestOfAnOverlongLineIsNeverACommand) {
    // Five bytes and 250 letters make exactly 255, so the rm command begins at the first dropped
    // byte. The word of letters matches no command, which leaves the echo and the note as the
    // line's whole output.
    std::string cut = "help " + std::string(250, 'a');
    std::string p = script("cut.txt", cut + "rm /title\nhelp ls\n");
    EXPECT_EQ(run(p), "source: " + cut + "\n" +
                          "source: line longer than 255 characters: its last 9 characters were "
                          "dropped\n" +
                          "source: help ls\n" + helpLines({4}));
}

TEST_F(SourceTest, NestedScriptsRunToTheirEndAndTheOuterGoesOn) {
    // The blank line ends the inner script before its rm line. It must not end the outer one,
    // whose next line still runs.
    std::string inner = script("inner.txt", "help mv\n\nhelp rm\n");
    std::string outer = script("outer.txt", "source " + inner + "\nhelp cd\n");
    EXPECT_EQ(run(outer), "source: source " + inner + "\nsource: help mv\n" + helpLines({6}) +
                              "source: help cd\n" + helpLines({3}));
    EXPECT_EQ(host_->openHandles(), 0u);
}

}  // namespace
