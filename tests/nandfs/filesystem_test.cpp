/*
 * Runs a file system on a simulated flash through its requests and checks result codes, contents,
 * listings, block and node counts, and pages programmed. The FsTest cases share a fixture that
 * builds a small volume before each test and runs the consistency check after it. The flash is
 * held apart from the file system, so a test can mount the same flash again and compare what it
 * finds. The image test does this through a file on the host, ending one file system before
 * opening the next. The cost tests read the counter of programmed pages before and after a request
 * and bound the difference.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "tests/nandfs/support.h"

namespace nandfs {
namespace {

using namespace test;

// Gives each test a volume holding two directories and one 5-byte file. The block and node counts
// expected below include these unless the test builds its own volume.
class FsTest : public ::testing::Test {
  protected:
    // Every test relies on /d, /d/f and the empty /e. All access values are 3, so the root
    // caller's results below turn on paths and state rather than on permissions.
    void SetUp() override {
        fs = freshFs(flash);
        ASSERT_EQ(fs->createDir(kRoot, "/d", access(3, 3, 3)), kOk);
        ASSERT_EQ(fs->createDir(kRoot, "/e", access(3, 3, 3)), kOk);
        putFile(*fs, "/d/f", "hello");
    }
    // check() returns one string per inconsistency, so an empty list is a pass. This covers
    // whichever file system the test left in fs, including one it mounted itself. The null test
    // keeps a failed setup or mount from being dereferenced here.
    void TearDown() override {
        if (fs) {
            EXPECT_EQ(fs->check(), std::vector<std::string>{});
        }
    }
    // Kept by the fixture so that a test can mount the same flash again. It is declared before fs
    // because members are destroyed in reverse order, which ends the file system first.
    std::shared_ptr<Flash> flash;
    std::unique_ptr<FileSystem> fs;
};

// One row of the table below: a label printed on failure, the request, and the exact code it must
// return.
struct Case {
    const char* what;
    std::function<int32_t(FileSystem&)> run;
    int32_t expected;
};

// The rows run in order on one volume, so a row that succeeds changes what later rows see. Only
// two are meant to succeed: the 12-character name, which leaves a file in the root, and the rename
// onto itself. A new row must not create or remove a path that another row expects to be missing
// or present.
TEST_F(FsTest, RequestsAnswerTheirResultCodes) {
    const Attr a = access(3, 3, 3);
    std::vector<std::string> names;
    // Malformed paths must be refused before any lookup. "/d//f" gives kErrInvalid although /d/f
    // exists and would answer kErrNotDir to a listing, and "/d/" is refused although /d is a
    // directory. A component may have 12 characters but not 13.
    const Case cases[] = {
        {"create existing file", [&](FileSystem& f) { return f.createFile(kRoot, "/d/f", a); },
         kErrExists},
        {"create existing dir", [&](FileSystem& f) { return f.createDir(kRoot, "/d", a); },
         kErrExists},
        {"create the root", [&](FileSystem& f) { return f.createDir(kRoot, "/", a); }, kErrExists},
        {"missing parent", [&](FileSystem& f) { return f.createFile(kRoot, "/nope/x", a); },
         kErrNotFound},
        {"parent is a file", [&](FileSystem& f) { return f.createFile(kRoot, "/d/f/x", a); },
         kErrNotDir},
        {"empty path", [&](FileSystem& f) { return f.createFile(kRoot, "", a); }, kErrInvalid},
        {"relative path", [&](FileSystem& f) { return f.createFile(kRoot, "d/x", a); },
         kErrInvalid},
        {"name of 13", [&](FileSystem& f) { return f.createFile(kRoot, "/abcdefghijklm", a); },
         kErrInvalid},
        {"name of 12", [&](FileSystem& f) { return f.createFile(kRoot, "/abcdefghijkl", a); }, kOk},
        {"dot", [&](FileSystem& f) { return f.readDir(kRoot, "/d/.", names); }, kErrInvalid},
        {"dot dot", [&](FileSystem& f) { return f.readDir(kRoot, "/d/..", names); }, kErrInvalid},
        {"doubled slash", [&](FileSystem& f) { return f.readDir(kRoot, "/d//f", names); },
         kErrInvalid},
        {"trailing slash", [&](FileSystem& f) { return f.readDir(kRoot, "/d/", names); },
         kErrInvalid},
        {"access above 3",
         [&](FileSystem& f) { return f.createFile(kRoot, "/x", access(4, 0, 0)); }, kErrInvalid},
        {"list a file", [&](FileSystem& f) { return f.readDir(kRoot, "/d/f", names); }, kErrNotDir},
        {"list missing", [&](FileSystem& f) { return f.readDir(kRoot, "/missing", names); },
         kErrNotFound},
        {"attr of missing",
         [&](FileSystem& f) {
             Attr out;
             return f.getAttr(kRoot, "/d/g", out);
         },
         kErrNotFound},
        {"delete missing", [&](FileSystem& f) { return f.remove(kRoot, "/missing"); },
         kErrNotFound},
        {"delete the root", [&](FileSystem& f) { return f.remove(kRoot, "/"); }, kErrInvalid},
        {"dir into itself", [&](FileSystem& f) { return f.rename(kRoot, "/d", "/d/sub"); },
         kErrInvalid},
        {"file over a dir", [&](FileSystem& f) { return f.rename(kRoot, "/d/f", "/e"); },
         kErrExists},
        {"dir over a dir", [&](FileSystem& f) { return f.rename(kRoot, "/e", "/d"); }, kErrExists},
        {"rename missing", [&](FileSystem& f) { return f.rename(kRoot, "/missing", "/x"); },
         kErrNotFound},
        {"rename to missing dir", [&](FileSystem& f) { return f.rename(kRoot, "/d/f", "/no/x"); },
         kErrNotFound},
        {"rename onto itself", [&](FileSystem& f) { return f.rename(kRoot, "/d/f", "/d/f"); }, kOk},
        {"open a dir", [&](FileSystem& f) { return f.openFile(kRoot, "/d", kOpenRead); },
         kErrIsDir},
        {"open mode 0", [&](FileSystem& f) { return f.openFile(kRoot, "/d/f", 0); }, kErrInvalid},
        {"open mode 4", [&](FileSystem& f) { return f.openFile(kRoot, "/d/f", 4); }, kErrInvalid},
        {"open missing", [&](FileSystem& f) { return f.openFile(kRoot, "/d/g", kOpenRead); },
         kErrNotFound},
        {"bad descriptor",
         [&](FileSystem& f) {
             // Every openFile in the table is refused, so descriptor 9 was never handed out by it.
             uint8_t b[4];
             return f.read(9, b, 4);
         },
         kErrInvalid},
    };
    // EXPECT rather than ASSERT, so one wrong code does not hide the results of the rows after it.
    for (const Case& c : cases) {
        EXPECT_EQ(c.run(*fs), c.expected) << c.what;
    }
    // The refused creates, renames and opens on this path must have left its contents alone.
    EXPECT_EQ(readFile(*fs, "/d/f"), "hello");
}

// The limit is on the whole path and is separate from the limit on each name. Four parts of a
// slash and 12 characters make 52, and a slash with 10 more makes 63.
TEST_F(FsTest, PathsUpTo63CharactersAreServed) {
    std::string dir = "/aaaaaaaaaaaa/bbbbbbbbbbbb/cccccccccccc/dddddddddddd";  // 52
    std::string at = "/";
    for (const char* part : {"aaaaaaaaaaaa", "bbbbbbbbbbbb", "cccccccccccc", "dddddddddddd"}) {
        // The root already ends in a slash, so only the later parts add one: "/" becomes
        // "/aaaaaaaaaaaa", then "/aaaaaaaaaaaa/bbbbbbbbbbbb".
        at += (at == "/" ? "" : "/") + std::string(part);
        ASSERT_EQ(fs->createDir(kRoot, at, access(3, 3, 3)), kOk) << at;
    }
    std::string p63 = dir + "/eeeeeeeeee";  // 63
    ASSERT_EQ(p63.size(), 63u);
    EXPECT_EQ(fs->createFile(kRoot, p63, access(3, 3, 3)), kOk);
    // The last name grows to 11 characters, still within the 12 allowed, so the refusal can only
    // come from the total of 64.
    EXPECT_EQ(fs->createFile(kRoot, p63 + "e", access(3, 3, 3)), kErrInvalid);
    Attr a;
    EXPECT_EQ(fs->getAttr(kRoot, p63, a), kOk);
}

TEST_F(FsTest, ListingCountsEntriesInOrder) {
    putFile(*fs, "/d/g", "");
    ASSERT_EQ(fs->createDir(kRoot, "/d/sub", access(3, 3, 3)), kOk);
    std::vector<std::string> names;
    ASSERT_EQ(fs->readDir(kRoot, "/d", names), kOk);
    EXPECT_EQ(names, (std::vector<std::string>{"f", "g", "sub"}));
    // names still holds the three entries of /d here, so readDir has to replace the list rather
    // than add to it.
    ASSERT_EQ(fs->readDir(kRoot, "/e", names), kOk);
    EXPECT_TRUE(names.empty());
    ASSERT_EQ(fs->readDir(kRoot, "/", names), kOk);
    EXPECT_EQ(names, (std::vector<std::string>{"d", "e"}));
}

TEST_F(FsTest, OpenForWriteReplacesOldContents) {
    // 20000 bytes span three blocks of 8192, so the open below has more than one block to let go.
    putFile(*fs, "/d/f", std::string(20000, 'x'));
    int32_t fd = fs->openFile(kRoot, "/d/f", kOpenWrite);
    ASSERT_GE(fd, 0);
    uint32_t length, offset;
    ASSERT_EQ(fs->fileStats(fd, length, offset), kOk);
    // The length is already 0 after the open, before anything is written: opening for write alone
    // empties the file.
    EXPECT_EQ(length, 0u);
    ASSERT_EQ(fs->write(fd, reinterpret_cast<const uint8_t*>("abc"), 3), 3);
    ASSERT_EQ(fs->fileStats(fd, length, offset), kOk);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(offset, 3u);
    // Reading needs the read mode.
    uint8_t b[4];
    EXPECT_EQ(fs->read(fd, b, 4), kErrAccess);
    ASSERT_EQ(fs->close(fd), kOk);
    // Exactly three bytes come back, with nothing left of the 20000 that were there.
    EXPECT_EQ(readFile(*fs, "/d/f"), "abc");
}

TEST_F(FsTest, ReadWriteModeOverwritesAndSeeks) {
    std::string data;
    // The pattern repeats every 23 bytes, which does not divide the 8192-byte block, so a block
    // put in the wrong place would show in the comparison.
    for (int i = 0; i < 30000; i++) {
        data.push_back(char('a' + i % 23));
    }
    putFile(*fs, "/d/f", data);
    int32_t fd = fs->openFile(kRoot, "/d/f", kOpenReadWrite);
    ASSERT_GE(fd, 0);
    // The 10 bytes cover 8190 to 8199 and cross the block boundary at 8192: two fall in the first
    // block and eight in the second.
    EXPECT_EQ(fs->seek(fd, 8190, 0), 8190);
    ASSERT_EQ(fs->write(fd, reinterpret_cast<const uint8_t*>("0123456789"), 10), 10);
    data.replace(8190, 10, "0123456789");
    // Five bytes before the end of 30000 is 29995. The 9 bytes written there replace the last 5
    // and add 4, so the file grows to 30004.
    EXPECT_EQ(fs->seek(fd, -5, 2), 29995);
    ASSERT_EQ(fs->write(fd, reinterpret_cast<const uint8_t*>("TAIL-TAIL"), 9), 9);
    data.replace(29995, 5, "TAIL-TAIL");
    EXPECT_EQ(fs->seek(fd, 1, 2), kErrInvalid);  // no holes
    EXPECT_EQ(fs->seek(fd, -1, 0), kErrInvalid);
    EXPECT_EQ(fs->seek(fd, 0, 7), kErrInvalid);
    // Seeking back to a known offset makes the read below independent of where the refused seeks
    // left the position.
    EXPECT_EQ(fs->seek(fd, 3, 0), 3);
    uint8_t b[5];
    ASSERT_EQ(fs->read(fd, b, 5), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 5), data.substr(3, 5));
    EXPECT_EQ(fs->seek(fd, 0, 2), int32_t(data.size()));
    // Reading at the end of the file returns 0 bytes and is not an error.
    EXPECT_EQ(fs->read(fd, b, 5), 0);
    ASSERT_EQ(fs->close(fd), kOk);
    EXPECT_EQ(readFile(*fs, "/d/f"), data);
}

// At most 16 descriptors may be open at once, even on the same file. While a file is open, neither
// it nor a directory above it can be removed, it can be neither source nor target of a rename, and
// the volume cannot be formatted.
TEST_F(FsTest, OpenFilesAreBoundedAndProtected) {
    putFile(*fs, "/e/g", "x");
    std::vector<int32_t> fds;
    for (int i = 0; i < 16; i++) {
        int32_t fd = fs->openFile(kRoot, "/d/f", kOpenRead);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    EXPECT_EQ(fs->openFile(kRoot, "/d/f", kOpenRead), kErrTooManyOpen);
    EXPECT_EQ(fs->remove(kRoot, "/d/f"), kErrBusy);
    EXPECT_EQ(fs->remove(kRoot, "/d"), kErrBusy);
    EXPECT_EQ(fs->rename(kRoot, "/d/f", "/e/f"), kErrBusy);
    EXPECT_EQ(fs->rename(kRoot, "/e/g", "/d/f"), kErrBusy);
    EXPECT_EQ(fs->format(), kErrBusy);
    for (int32_t fd : fds) {
        ASSERT_EQ(fs->close(fd), kOk);
    }
    // A closed descriptor is no longer valid, so closing it twice is an error.
    EXPECT_EQ(fs->close(fds[0]), kErrInvalid);
    // Several readers may share a file, as the loop above shows, but one open reader is enough to
    // keep a writer out.
    int32_t reader = fs->openFile(kRoot, "/d/f", kOpenRead);
    EXPECT_EQ(fs->openFile(kRoot, "/d/f", kOpenWrite), kErrBusy);
    ASSERT_EQ(fs->close(reader), kOk);
    // With every descriptor closed, the same removal that was busy above succeeds and takes /d/f
    // with it.
    EXPECT_EQ(fs->remove(kRoot, "/d"), kOk);
}

TEST_F(FsTest, RenameMovesAndReplaces) {
    putFile(*fs, "/e/new", "replacement");
    ASSERT_EQ(fs->rename(kRoot, "/e/new", "/d/f"), kOk);
    EXPECT_EQ(readFile(*fs, "/d/f"), "replacement");
    Attr a;
    EXPECT_EQ(fs->getAttr(kRoot, "/e/new", a), kErrNotFound);
    // Moving a directory takes its contents along: the file is found under the new path without
    // being touched itself.
    ASSERT_EQ(fs->rename(kRoot, "/d", "/e/moved"), kOk);
    EXPECT_EQ(readFile(*fs, "/e/moved/f"), "replacement");
    Stats s;
    ASSERT_EQ(fs->getStats(s), kOk);
    EXPECT_EQ(s.occupiedInodes, 4u);  // root, e, moved, f
    // Only the replacement's block is left. The block of the old "hello" was given back when the
    // rename replaced it, and directories occupy none.
    EXPECT_EQ(s.occupiedBlocks, 1u);
}

TEST_F(FsTest, RecursiveDeleteGivesEverythingBack) {
    Stats before;
    ASSERT_EQ(fs->getStats(before), kOk);
    ASSERT_EQ(fs->createDir(kRoot, "/d/x", access(3, 3, 3)), kOk);
    ASSERT_EQ(fs->createDir(kRoot, "/d/x/y", access(3, 3, 3)), kOk);
    putFile(*fs, "/d/x/y/z", std::string(30000, 'z'));
    putFile(*fs, "/d/x/w", std::string(100, 'w'));
    uint32_t blocks, nodes;
    ASSERT_EQ(fs->getUsage(kRoot, "/d", blocks, nodes), kOk);
    // One block for /d/f, four for the 30000 bytes of z (30000 / 8192 is 3.7, rounded up) and one
    // for the 100 bytes of w.
    EXPECT_EQ(blocks, 1u + 4u + 1u);
    // The directory asked about counts too: d, f, x, y, z and w.
    EXPECT_EQ(nodes, 6u);
    ASSERT_EQ(fs->remove(kRoot, "/d/x"), kOk);
    Stats after;
    ASSERT_EQ(fs->getStats(after), kOk);
    // Compared with the counts taken before the subtree was built, so a block or node that the
    // recursive delete missed shows here.
    EXPECT_EQ(after.freeBlocks, before.freeBlocks);
    EXPECT_EQ(after.freeInodes, before.freeInodes);
    std::vector<std::string> names;
    ASSERT_EQ(fs->readDir(kRoot, "/d", names), kOk);
    EXPECT_EQ(names, std::vector<std::string>{"f"});
}

TEST_F(FsTest, StatisticsAddUp) {
    // The volume from SetUp is dropped, and TearDown checks the one made here, with three bad
    // blocks and 64 nodes.
    fs.reset();
    fs = freshFs(flash, smallGeometry(), {6, 30, 31}, 64);
    Stats s;
    ASSERT_EQ(fs->getStats(s), kOk);
    EXPECT_EQ(s.blockSize, 8192u);
    EXPECT_EQ(s.badBlocks, 3u);
    // The metadata ring and the anchor's two copies.
    EXPECT_EQ(s.reservedBlocks, 6u);
    EXPECT_EQ(s.occupiedBlocks, 0u);
    // 64 blocks less 3 bad and 6 reserved leaves 55. The root takes one of the 64 nodes, hence 63
    // free below.
    EXPECT_EQ(s.freeBlocks, 64u - 3u - 6u);
    EXPECT_EQ(s.freeInodes, 63u);
    EXPECT_EQ(s.occupiedInodes, 1u);
}

TEST_F(FsTest, FullVolumeRefusesWritesAndStaysConsistent) {
    fs.reset();
    fs = freshFs(flash, smallGeometry(), {6, 30, 31}, 64);
    // Takes one of the 55 usable blocks, so /big can have at most 54, or 442368 bytes.
    putFile(*fs, "/keep", "kept");
    ASSERT_EQ(fs->createFile(kRoot, "/big", access(3, 3, 3)), kOk);
    int32_t fd = fs->openFile(kRoot, "/big", kOpenWrite);
    std::vector<uint8_t> chunk(5000, 0x42);
    int32_t rc;
    uint32_t written = 0;
    // Chunks of 5000 bytes do not line up with the 8192-byte blocks, so many writes straddle two.
    // The loop ends on 0 as well as on an error, and the check after it accepts only kErrNoSpace.
    while ((rc = fs->write(fd, chunk.data(), uint32_t(chunk.size()))) > 0) {
        written += uint32_t(rc);
    }
    EXPECT_EQ(rc, kErrNoSpace);
    uint32_t length, offset;
    ASSERT_EQ(fs->fileStats(fd, length, offset), kOk);
    // Only accepted bytes were counted, so equality shows that the refused write did not lengthen
    // the file.
    EXPECT_EQ(length, written);
    // Bad, metadata and anchor blocks stay out of use: everything else holds data.
    Stats s;
    ASSERT_EQ(fs->getStats(s), kOk);
    EXPECT_EQ(s.occupiedBlocks + s.freeBlocks, 64u - 3u - 6u);
    // One block may remain free when writes are refused; the test does not require the last one to
    // be used.
    EXPECT_LE(s.freeBlocks, 1u);
    ASSERT_EQ(fs->close(fd), kOk);
    EXPECT_EQ(fs->check(), std::vector<std::string>{});
    fs = remount(flash);
    EXPECT_EQ(readFile(*fs, "/keep"), "kept");
    EXPECT_EQ(readFile(*fs, "/big"), std::string(written, 0x42));
    ASSERT_EQ(fs->remove(kRoot, "/big"), kOk);
    ASSERT_EQ(fs->getStats(s), kOk);
    // The full volume must still accept a delete. Everything comes back but the block of /keep: 55
    // - 1 = 54.
    EXPECT_EQ(s.freeBlocks, 64u - 3u - 6u - 1u);
}

TEST_F(FsTest, NodeTableIsBounded) {
    Stats s;
    ASSERT_EQ(fs->getStats(s), kOk);
    // The count was read before the loop and is not refreshed, so the loop creates exactly as many
    // directories as there were free nodes.
    for (uint32_t i = 0; i < s.freeInodes; i++) {
        ASSERT_EQ(fs->createDir(kRoot, "/e/n" + std::to_string(i), access(3, 3, 3)), kOk);
    }
    EXPECT_EQ(fs->createDir(kRoot, "/e/last", access(3, 3, 3)), kErrNoSpace);
    // Removing /e frees its own node and those of all its children, which makes room to create it
    // again.
    ASSERT_EQ(fs->remove(kRoot, "/e"), kOk);
    EXPECT_EQ(fs->createDir(kRoot, "/e", access(3, 3, 3)), kOk);
}

TEST_F(FsTest, FormatLeavesAnEmptyRoot) {
    ASSERT_EQ(fs->format(), kOk);
    EXPECT_TRUE(dumpTree(*fs).empty());
    // Mounting again shows that the format reached the flash and not just the state in memory.
    fs = remount(flash);
    EXPECT_TRUE(dumpTree(*fs).empty());
    putFile(*fs, "/again", "ok");
    EXPECT_EQ(readFile(*fs, "/again"), "ok");
}

// Each round rewrites the same seven files with new lengths and letters, then mounts the flash
// again. Lengths run from 0 (round 0, file 0) to 11 * 997 + 6 * 131 = 11753, so empty, one-block
// and two-block files all occur.
TEST_F(FsTest, StateSurvivesManyRemountsAndCheckpoints) {
    std::map<std::string, std::string> expected;
    for (int round = 0; round < 12; round++) {
        for (int i = 0; i < 7; i++) {
            std::string path = "/e/f" + std::to_string(i);
            std::string data(size_t(round * 997 + i * 131), char('A' + round));
            putFile(*fs, path, data);
        }
        // The last field changes with the round, so an attribute left over from an earlier round
        // would differ in the dump.
        ASSERT_EQ(fs->setAttr(kRoot, "/e/f3", Attr{7, 8, 1, 2, 0, uint8_t(round)}), kOk);
        auto before = dumpTree(*fs);
        // The right side is evaluated first: the new file system is made before the assignment
        // destroys the old one.
        fs = remount(flash);
        ASSERT_EQ(dumpTree(*fs), before) << "round " << round;
        ASSERT_EQ(fs->check(), std::vector<std::string>{});
    }
}

TEST(FsImage, PersistsInItsFileAndRefusesWhatIsNoFileSystem) {
    // The process id keeps runs at the same time from sharing an image. The file is removed first
    // because a run that ended early may have left one.
    std::string path = ::testing::TempDir() + "/nandfs_fs_" + std::to_string(getpid());
    std::remove(path.c_str());
    std::string error;
    std::map<std::string, std::string> tree;
    {
        // The inner scope ends this file system before the image is opened again below.
        auto fs = FileSystem::createImage(path, smallGeometry(), {9}, FormatOptions{64}, error);
        ASSERT_TRUE(fs) << error;
        ASSERT_EQ(fs->createDir(kRoot, "/title", access(3, 1, 0, 0x20)), kOk);
        putFile(*fs, "/title/tmd", std::string(12345, 't'));
        ASSERT_EQ(fs->setAttr(kRoot, "/title/tmd", Attr{0x1000, 0x31, 3, 1, 1, 0}), kOk);
        tree = dumpTree(*fs);
    }
    {
        auto fs = FileSystem::openImage(path, error);
        ASSERT_TRUE(fs) << error;
        EXPECT_EQ(dumpTree(*fs), tree);
        EXPECT_EQ(fs->check(), std::vector<std::string>{});
    }
    // A flash image without a file system is refused, not formatted.
    std::remove(path.c_str());
    // The flash returned is a temporary and is gone at the end of this statement, so the image is
    // no longer held when openImage tries it.
    ASSERT_TRUE(Flash::create(path, smallGeometry(), {}, error));
    EXPECT_FALSE(FileSystem::openImage(path, error));
    EXPECT_NE(error.find("no file system"), std::string::npos) << error;
    std::remove(path.c_str());
    // A missing image is created with the default geometry and formatted.
    {
        auto fs = FileSystem::openImage(path, error);
        ASSERT_TRUE(fs) << error;
        Stats s;
        ASSERT_EQ(fs->getStats(s), kOk);
        EXPECT_EQ(s.blockSize, Geometry{}.blockSize());
        // No bad blocks here, so only the six reserved blocks are missing from the count.
        EXPECT_EQ(s.freeBlocks, Geometry{}.blockCount - 6);
    }
    std::remove(path.c_str());
}

// What a request costs on flash: pages programmed, on a device of the default page and
// block sizes.
TEST(FsCost, SmallRequestsProgramFewPages) {
    std::shared_ptr<Flash> flash;
    // Pages of 2048 bytes, 64 to a block, give blocks of 128 KiB.
    auto fs = freshFs(flash, Geometry{2048, 64, 64, 128}, {}, 1024);
    ASSERT_EQ(fs->createDir(kRoot, "/d", access(3, 3, 3)), kOk);
    putFile(*fs, "/d/f", std::string(98304, 'q'));  // 48 whole pages
    // The counter only grows, so each cost is the difference from a value of at taken just before
    // the request.
    auto programmed = [&] { return fs->counters().pagesProgrammed; };
    uint64_t at = programmed();
    ASSERT_EQ(fs->createFile(kRoot, "/d/g", access(3, 3, 3)), kOk);
    // One record, written twice.
    EXPECT_LE(programmed() - at, 2u) << "create";
    at = programmed();
    ASSERT_EQ(fs->rename(kRoot, "/d/g", "/h"), kOk);
    EXPECT_LE(programmed() - at, 2u) << "rename";
    int32_t fd = fs->openFile(kRoot, "/d/f", kOpenReadWrite);
    ASSERT_EQ(fs->seek(fd, 0, 2), 98304);
    // Eight pages, which follow the 48 already written and end at page 56 of 64. The append
    // therefore needs no new block and no copy.
    std::vector<uint8_t> chunk(16384, 7);
    at = programmed();
    ASSERT_EQ(fs->write(fd, chunk.data(), 16384), 16384);
    // 8 pages of data appended in place, one metadata record and its copy.
    EXPECT_EQ(programmed() - at, 10u) << "16 KiB append";
    // A write into a programmed page copies that block's written pages: bounded by the
    // block, not by the file or the volume.
    ASSERT_EQ(fs->seek(fd, 5, 0), 5);
    at = programmed();
    ASSERT_EQ(fs->write(fd, chunk.data(), 1), 1);
    // 56 pages are written by now, so a copy of the block with its record and the record's copy
    // comes to about 58, within the limit of 66.
    EXPECT_LE(programmed() - at, 64u + 2u) << "1-byte overwrite";
    ASSERT_EQ(fs->close(fd), kOk);
    EXPECT_EQ(fs->check(), std::vector<std::string>{});
}

// Small appends to a partly filled page move the file's tail to the next erased pages
// instead of copying the block: one data page and one metadata record (two pages) each,
// but now and then a checkpoint or a block copy when the block runs out of erased pages.
TEST(FsCost, SmallAppendsMoveTheTail) {
    std::shared_ptr<Flash> flash;
    auto fs = freshFs(flash, Geometry{2048, 64, 64, 128}, {}, 1024);
    // 70000 bytes are 34 full pages and 368 bytes, so the first append meets a partly filled page.
    std::string expected(70000, 's');
    putFile(*fs, "/f", expected);
    int32_t fd = fs->openFile(kRoot, "/f", kOpenReadWrite);
    ASSERT_EQ(fs->seek(fd, 0, 2), 70000);
    uint64_t start = fs->counters().pagesProgrammed;
    uint64_t cheap = 0;
    const int appends = 200;
    for (int i = 0; i < appends; i++) {
        // Pieces of 1 to 37 bytes, far below a page. The 200 of them add 3635 bytes, which takes
        // the file to 73635, still inside its first block.
        std::string piece(size_t(1 + i % 37), char('a' + i % 26));
        uint64_t before = fs->counters().pagesProgrammed;
        ASSERT_EQ(
            fs->write(fd, reinterpret_cast<const uint8_t*>(piece.data()), uint32_t(piece.size())),
            int32_t(piece.size()));
        // Adds 1 when the append cost exactly three pages, the ordinary case, and 0 otherwise.
        cheap += fs->counters().pagesProgrammed - before == 3;
        expected += piece;
    }
    ASSERT_EQ(fs->close(fd), kOk);
    // More than 150 of the 200 appends must have been ordinary, while the total below allows for
    // the dearer ones.
    EXPECT_GT(cheap, uint64_t(appends * 3 / 4));
    // About 3 pages a commit and a checkpoint every 19: at most 6 on average.
    EXPECT_LT(fs->counters().pagesProgrammed - start, uint64_t(appends * 6));
    EXPECT_EQ(readFile(*fs, "/f"), expected);
    EXPECT_EQ(fs->check(), std::vector<std::string>{});
    // Where the tail was moved to must be recorded on flash, or the mounted file would end in old
    // bytes.
    fs = remount(flash);
    EXPECT_EQ(readFile(*fs, "/f"), expected);
    // Growing past the block puts the tail back in place first.
    putFile(*fs, "/g", "x");
    fd = fs->openFile(kRoot, "/f", kOpenReadWrite);
    ASSERT_EQ(fs->seek(fd, 0, 2), int32_t(expected.size()));
    std::string more(200000, 'm');
    // The file grows to 273635 bytes and so from one block to three.
    ASSERT_EQ(fs->write(fd, reinterpret_cast<const uint8_t*>(more.data()), 200000), 200000);
    ASSERT_EQ(fs->close(fd), kOk);
    EXPECT_EQ(readFile(*fs, "/f"), expected + more);
    EXPECT_EQ(fs->check(), std::vector<std::string>{});
}

}  // namespace
}  // namespace nandfs
