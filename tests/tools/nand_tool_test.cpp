// vardo-nand: put cut off at every write of the flash, check on each kind of planted
// damage, listings, exit statuses, and images left as they were by failures and reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "sim/nandfs/flash.h"
#include "sim/nandfs/metadata.h"
#include "tests/nandfs/old_formats.h"
#include "tests/tools/run.h"
#include "tools/cli.h"
#include "tools/nand_tool.h"

namespace tools::test {
namespace {

using nandfs::Flash;
using nandfs::FlashResult;

std::vector<uint8_t> readAll(nandfs::FileSystem& fs, const std::string& path) {
    return readNandFile(fs, path);
}

// ---- put under power cuts ----

TEST(NandPut, CutOffAtAnyWriteLeavesTheOldOrTheNewFile) {
    // A block holds 16 pages of 512 bytes, 8192 in all, so the old file of 10000 bytes takes two
    // blocks and the new one of 20000 takes three. The sweep therefore cuts inside data that spans
    // blocks as well as inside the metadata writes.
    std::shared_ptr<Flash> flash = Flash::createInMemory(nandfs::Geometry{512, 16, 16, 64}, {});
    std::string error;
    auto fs = nandfs::FileSystem::formatNew(flash, nandfs::FormatOptions{64}, error);
    ASSERT_TRUE(fs) << error;
    // Sizes and seeds all differ, so the bytes read back after a cut tell the old file, the new
    // one and the neighbour apart.
    const std::vector<uint8_t> oldData = pattern(10000, 1), newData = pattern(20000, 2),
                               other = pattern(700, 3);
    makeNandDir(*fs, "/d", false, {});
    // Set on the first put only. The later puts of /d/f pass empty options, so an owner of 0x1000
    // seen after a cut can come only from the file that was replaced.
    AttrOptions owned;
    owned.owner = 0x1000;
    owned.group = 1;
    putNandFile(*fs, "/d/f", oldData, owned);
    putNandFile(*fs, "/d/other", other, {});
    // The file system is closed before the bytes are taken. Each run below starts from its own
    // copy of this snapshot, so damage from one cut cannot leak into the next.
    fs.reset();
    const std::vector<uint8_t> start = flash->imageBytes();

    // How many flash writes a whole put takes.
    std::shared_ptr<Flash> probe = Flash::fromBytes(start, error);
    // Mounted before the counter is read, so writes made by mounting do not count. The sweep arms
    // its cut after mounting too, which makes cut number n mean the same write there as here. This
    // relies on a put from equal bytes making equal writes.
    auto probeFs = mountFlash(probe);
    uint64_t before = probe->writeOperations();
    putNandFile(*probeFs, "/d/f", newData, {});
    uint64_t writes = probe->writeOperations() - before;
    // Guards the sweep itself: with a count of zero the loop below would run no cut and check
    // nothing.
    ASSERT_GT(writes, 10u);

    std::set<std::string> outcomes;
    uint64_t fired = 0;
    // Cuts are counted from 1 and run up to and including the last write. The total of fired cuts
    // at the end would fall short if the last value lay past the put's final write.
    for (uint64_t cut = 1; cut <= writes; cut++) {
        for (nandfs::CutMode mode : {nandfs::CutMode::kNothing, nandfs::CutMode::kTorn}) {
            std::shared_ptr<Flash> f = Flash::fromBytes(start, error);
            ASSERT_TRUE(f) << error;
            auto cfs = mountFlash(f);
            f->armPowerCut(cut, mode);
            // A cut at the last write has to be reported too: the put must throw whichever file
            // the flash then holds, so a failure tells the caller nothing about which one
            // survived.
            EXPECT_THROW(putNandFile(*cfs, "/d/f", newData, {}), Failure) << cut;
            // Read before the power comes back on, since it is the lost power that shows the cut
            // was reached.
            fired += f->powered() ? 0 : 1;
            // The mounted object goes while the power is still off, so nothing it holds in memory
            // can reach the flash. What follows sees just what the cut left, as after a restart.
            cfs.reset();
            f->powerOn();
            std::unique_ptr<nandfs::FileSystem> after;
            // A plain mount has to be enough after a cut; no repair runs first.
            ASSERT_NO_THROW(after = mountFlash(f)) << cut;
            EXPECT_EQ(after->check(), std::vector<std::string>{}) << cut;
            std::vector<uint8_t> got = readAll(*after, "/d/f");
            // Compared inside ASSERT_TRUE so that a failure prints the cut and the size read, not
            // thousands of bytes. A size other than 10000 or 20000 points to a mixed or shortened
            // file.
            ASSERT_TRUE(got == oldData || got == newData) << "cut " << cut << ": " << got.size();
            outcomes.insert(got == oldData ? "old" : "new");
            EXPECT_EQ(readAll(*after, "/d/other"), other) << cut;
            EntryInfo e = statEntry(*after, "/d/f");
            EXPECT_EQ(e.attr.ownerId, 0x1000u) << cut;  // kept from the replaced file
            EXPECT_EQ(e.attr.groupId, 1u) << cut;
            // A staging file may still lie in the folder after a cut and is no fault. Any other
            // name is.
            for (const EntryInfo& x : listEntries(*after, "/d")) {
                EXPECT_TRUE(x.name == "f" || x.name == "other" || x.name == kPutStagingName)
                    << x.name;
            }
            // The next put clears what the cut left behind.
            putNandFile(*after, "/d/f", other, {});
            // Two entries are /d/f and /d/other: a staging file still there would make three.
            EXPECT_EQ(listEntries(*after, "/d").size(), 2u) << cut;
            EXPECT_EQ(after->check(), std::vector<std::string>{}) << cut;
        }
    }
    // Cuts before the rename keep the old file, the rename's own writes bring the new one.
    EXPECT_EQ(outcomes, (std::set<std::string>{"old", "new"}));
    // One count for each cut point in each of the two modes. A cut that did not fire would have
    // tested an ordinary put, and the total would come out lower.
    EXPECT_EQ(fired, 2 * writes) << "cuts that never fired";
    std::printf("put swept over %llu cut points, two cut modes each: %llu cuts fired\n",
                static_cast<unsigned long long>(writes), static_cast<unsigned long long>(fired));
}

// ---- images on the PC ----

class NandImage : public ::testing::Test {
  protected:
    // Builds the image that the tests of this fixture start from. Many expected texts rest on its
    // numbers: /d/one is 4 + 3000 = 3004 bytes with default owner and access, /d/two is 4 + 700 =
    // 704 bytes with each attribute set to a value of its own. Changing one here changes listings,
    // JSON and node counts further down.
    void SetUp() override {
        image = dir / "n.img";
        std::vector<std::string> args{"create", image};
        // The options come as a flat list of name, value, name, value; the geometry tests rely on
        // that pairing when they swap single values.
        for (const std::string& o : smallImageOptions()) {
            args.push_back(o);
        }
        RunResult r = nand(args);
        ASSERT_EQ(r.status, 0) << r.err;
        writeFile(dir / "one", std::string("ONE:") + std::string(3000, '1'));
        writeFile(dir / "two", std::string("TWO:") + std::string(700, '2'));
        ASSERT_EQ(nand({"mkdir", image, "/d"}).status, 0);
        ASSERT_EQ(nand({"put", image, dir / "one", "/d/one"}).status, 0);
        // Each attribute differs from its default, so a listing that dropped or swapped one would
        // show it: owner 0x1000 prints as 00001000, group 7 as 0007, attributes 0x20 as 20.
        r = nand({"put", image, dir / "two", "/d/two", "--owner", "0x1000", "--group", "7",
                  "--owner-access", "3", "--group-access", "1", "--other-access", "0",
                  "--attributes", "0x20"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // The node index of a name in the mounted state, and the state itself.
    nandfs::State state(Flash& flash) {
        nandfs::State s;
        nandfs::MetaPosition pos;
        std::string error;
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns
        // void. After a failure the caller goes on with whatever s holds, and the test is marked
        // as failed.
        EXPECT_TRUE(nandfs::loadState(flash, nandfs::metadataBlocks(flash), s, pos, error))
            << error;
        return s;
    }
    // Finds the first node in use with this name, whatever folder it is in, so it suits names that
    // occur once in the image. Free slots are skipped, so a name left in one cannot match. When
    // nothing matches it records a failure and returns index 0, which lets the caller finish.
    static uint32_t nodeNamed(const nandfs::State& s, const std::string& name) {
        for (uint32_t i = 0; i < s.nodes.size(); i++) {
            if (s.nodes[i].type != nandfs::kNodeFree && s.nodes[i].nameString() == name) {
                return i;
            }
        }
        ADD_FAILURE() << "no node " << name;
        return 0;
    }

    // Writes s as the newest checkpoint, in the next block of the metadata ring, with
    // valid checksums: damage that only the structural rules can find.
    static void plantState(Flash& flash, const nandfs::State& s) {
        // The current state is loaded again for its position alone: the caller's s is already
        // altered, and the ring slot, next sequence number and format version have to come from
        // the flash.
        std::vector<uint32_t> meta = nandfs::metadataBlocks(flash);
        nandfs::State current;
        nandfs::MetaPosition pos;
        std::string error;
        ASSERT_TRUE(nandfs::loadState(flash, meta, current, pos, error)) << error;
        const nandfs::Geometry& g = flash.geometry();
        // The block after the current one, wrapping at the end of the ring: with four metadata
        // blocks, slot 3 is followed by slot 0. The checkpoint in use stays in its own block
        // untouched.
        uint32_t block = meta[(pos.ring + 1) % meta.size()];
        // NAND pages can be programmed only after their block is erased, so the older contents of
        // this slot go first.
        ASSERT_EQ(flash.erase(block), FlashResult::kOk);
        // pos.nextSeq makes the planted checkpoint the newest, so a mount picks it over the sound
        // one, and pos.version keeps it in the image's own format.
        auto pages = nandfs::buildCheckpoint(g.pageSize, s, pos.nextSeq, pos.version);
        // The parts go to consecutive pages from the start of the block. They have to fit in one
        // block, which holds here because create refuses metadata larger than half an erase block.
        for (uint32_t part = 0; part < pages.size(); part++) {
            ASSERT_EQ(nandfs::programMetaPage(flash, block * g.pagesPerBlock + part, pages[part]),
                      FlashResult::kOk);
        }
    }

    // Splits at newlines and drops them; a newline at the end adds no empty last element. "a\nb\n"
    // and "a\nb" both give two lines, since for an unterminated last line substr takes what is
    // left.
    std::vector<std::string> lines(const std::string& out) {
        std::vector<std::string> v;
        size_t at = 0;
        while (at < out.size()) {
            size_t nl = out.find('\n', at);
            v.push_back(out.substr(at, nl - at));
            at = nl == std::string::npos ? out.size() : nl + 1;
        }
        return v;
    }

    // gtest builds a fresh fixture for each test, so each test has its own folder and image and
    // may damage them freely.
    ScratchDir dir;
    std::string image;
};

TEST_F(NandImage, ListingsShowOwnerGroupAccessAndSizes) {
    RunResult r = nand({"ls", image, "/d"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The mode column shows owner, group and other as two characters each: 3 is "rw", 1 is "r-"
    // and 0 is "--". /d/two was put with 3, 1 and 0, hence "-rwr---". The columns after it are
    // owner, group, attributes and size.
    EXPECT_EQ(r.out,
              "-rwrwrw  00000000  0000  00        3004  one\n"
              "-rwr---  00001000  0007  20         704  two\n");
    // Access 1 for others applies to both folders that -p makes: the tree below shows /e and /e/f
    // as "drwrwr-", while folders made without the option show "drwrwrw".
    ASSERT_EQ(nand({"mkdir", "-p", image, "/e/f", "--other-access", "1"}).status, 0);
    // Made again, the folders are there already: no error, and nothing changes.
    ASSERT_EQ(nand({"mkdir", "-p", image, "/e/f", "--other-access", "1"}).status, 0);
    r = nand({"tree", image});
    ASSERT_EQ(r.status, 0) << r.err;
    // For a folder the size column counts its direct entries: 3 for the root (sys, d and e) and 4
    // for keys. Names are indented by two spaces a level, and the listing starts with the folder
    // asked for, here the root.
    EXPECT_EQ(r.out,
              "drwrwrw  00000000  0000  00           3  /\n"
              "drwrwrw  00000000  0000  00           1    sys/\n"
              "drwrwrw  00000000  0000  00           4      keys/\n"
              "-rwrwrw  00000000  0000  00         221        device.pem\n"
              "-rwrwrw  00000000  0000  00         384        device.cert\n"
              "-rwrwrw  00000000  0000  00         768        signer.cert\n"
              "-rwrwrw  00000000  0000  00         451        root.pem\n"
              "drwrwrw  00000000  0000  00           2    d/\n"
              "-rwrwrw  00000000  0000  00        3004      one\n"
              "-rwr---  00001000  0007  20         704      two\n"
              "drwrwr-  00000000  0000  00           1    e/\n"
              "drwrwr-  00000000  0000  00           0      f/\n");
    // Replacing a file keeps its owner, group and access unless told otherwise.
    writeFile(dir / "new", std::string("replaced"));
    // No attribute options are given, so the listing that follows must change in size alone, from
    // 704 to the 8 bytes of "replaced".
    ASSERT_EQ(nand({"put", image, dir / "new", "/d/two"}).status, 0);
    r = nand({"ls", image, "/d/two"});
    EXPECT_EQ(r.out, "-rwr---  00001000  0007  20           8  two\n");
    r = nand({"cat", image, "/d/two"});
    EXPECT_EQ(r.out, "replaced");
    ASSERT_EQ(nand({"get", image, "/d/one", dir / "got"}).status, 0);
    EXPECT_EQ(readFile(dir / "got"), readFile(dir / "one"));
    // /e still holds /e/f, so it needs -r; a plain rm refuses a folder that is not empty.
    ASSERT_EQ(nand({"rm", "-r", image, "/e"}).status, 0);
    ASSERT_EQ(nand({"rm", image, "/d/one"}).status, 0);
    r = nand({"ls", image, "/"});
    // /d has dropped from two entries to one, and /e is gone from the root.
    EXPECT_EQ(r.out,
              "drwrwrw  00000000  0000  00           1  sys/\n"
              "drwrwrw  00000000  0000  00           1  d/\n");
    EXPECT_EQ(nand({"check", image}).status, 0);
}

// A path of up to 63 characters is a path put writes, however little room its folder's
// path leaves beside the staging name; one character more is a usage error.
TEST_F(NandImage, PutWritesEveryPathUpToTheLengthLimit) {
    // Four names of 12 characters with a slash each: 4 * 13 = 52. With "/eeeeeeee" the folder is
    // 61 characters long, and "/x" brings the path to 63. The staging name "~put.tmp" has 8
    // characters, so beside that file its path would be 61 + 1 + 8 = 70, past the limit, and the
    // put must still succeed.
    const std::string folder = "/aaaaaaaaaaaa/bbbbbbbbbbbb/cccccccccccc/dddddddddddd";
    ASSERT_EQ(nand({"mkdir", "-p", image, folder + "/eeeeeeee"}).status, 0);
    struct Case {
        const char* name;
        std::string path;
        size_t length;
        int status;
    };
    const Case cases[] = {
        {"a folder of 61 characters", folder + "/eeeeeeee/x", 63, 0},
        {"a folder of 52, one below the limit", folder + "/" + std::string(9, 'f'), 62, 0},
        {"a folder of 52, at the limit", folder + "/" + std::string(10, 'g'), 63, 0},
        {"one above the limit", folder + "/eeeeeeee/xy", 64, 2},
    };
    writeFile(dir / "small", std::string("small"));
    writeFile(dir / "other", pattern(9000, 3));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Checks the table itself: a path miscounted here would test some other length than its
        // case names.
        ASSERT_EQ(c.path.size(), c.length);
        // Made, then replaced.
        for (const char* source : {"small", "other"}) {
            RunResult r = nand({"put", image, dir / source, c.path});
            EXPECT_EQ(r.status, c.status) << r.err;
            // A refused path was not written, so there is nothing to read back.
            if (c.status != 0) {
                continue;
            }
            // A path near the limit must not draw so much as a warning.
            EXPECT_EQ(r.err, "");
            const std::vector<uint8_t> want = readFile(dir / source);
            EXPECT_EQ(nand({"cat", image, c.path}).out, std::string(want.begin(), want.end()));
        }
    }
    RunResult tree = nand({"tree", image});
    // A staging file left under any of the folders would appear in the tree, even where its full
    // path would be too long to ask for.
    EXPECT_EQ(tree.out.find(kPutStagingName), std::string::npos) << tree.out;
    EXPECT_EQ(nand({"check", image}).status, 0);
}

// An image is a regular file: a FIFO with no writer is refused at once, by every command
// that opens an image, never waited on (each run is bounded, so a wait shows as 124).
TEST_F(NandImage, AFifoInPlaceOfTheImageIsRefusedWithoutWaitingForAWriter) {
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // check answers 8, its status for an image it could not examine at all, with or without
    // --repair. The other commands answer 1, an operation that failed.
    const Case cases[] = {
        {{"check", fifo}, 8},         {{"check", "--repair", fifo}, 8},
        {{"info", fifo}, 1},          {{"ls", fifo}, 1},
        {{"cat", fifo, "/d/one"}, 1}, {{"put", fifo, dir / "one", "/x"}, 1},
    };
    for (const Case& c : cases) {
        // Runs the real executable under timeout with a bound of 10 seconds. Opening a FIFO to
        // read normally blocks until a writer comes, and without the bound such a wait would hang
        // the whole test run.
        std::vector<std::string> args{"10", VARDO_NAND_EXE};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run("/usr/bin/timeout", args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(fifo + ": not a NAND image: not a regular file"), std::string::npos)
            << c.args[0] << ": " << r.err;
    }
}

// A folder renamed to a longer name can leave entries whose path is longer than a path
// may be, which no request reaches by path. Listings show everything else and name each
// entry left out (not a usage error: the command line is sound); a copy of the tree fails
// naming it; rm -r of a folder above it removes it.
TEST_F(NandImage, EntriesPastThePathLimitAreNamedAndTheRestListed) {
    // The folder is 3 * 13 + 3 = 42 characters, so the file put below it has a path of 42 + 13 =
    // 55 and is accepted. After the rename the folder is 52 long and the same file lies at 65, two
    // past the limit.
    const std::string folder = "/aaaaaaaaaaaa/bbbbbbbbbbbb/cccccccccccc/dd";
    const std::string longer = "/aaaaaaaaaaaa/bbbbbbbbbbbb/cccccccccccc/dddddddddddd";
    ASSERT_EQ(nand({"mkdir", "-p", image, folder}).status, 0);
    ASSERT_EQ(nand({"put", image, dir / "two", folder + "/eeeeeeeeeeee"}).status, 0);
    {
        // The rename goes through the file system directly, and the block ends before the tool
        // runs, so the mount is closed by the time another process opens the image. The sync comes
        // first so that the rename is in the image.
        auto fs = mountImage(image);
        ASSERT_EQ(fs->rename(kToolIdentity, folder, longer), nandfs::kOk);
        ASSERT_EQ(fs->sync(), nandfs::kOk);
    }
    const std::string beyond = longer + "/eeeeeeeeeeee";
    ASSERT_EQ(beyond.size(), 65u);
    const std::string said =
        "vardo-nand: not listed: " + beyond + ": its path is longer than 63 characters";
    // An empty shown matches any output, as find of an empty string succeeds at 0. It stands for
    // the listing of the renamed folder itself, whose one entry is the one left out.
    struct Case {
        std::vector<std::string> args;
        std::string shown;  // in the listing still
    };
    const Case cases[] = {
        {{"tree", image}, "dddddddddddd/"},
        {{"tree", "--json", image}, "\"" + longer + "\""},
        {{"ls", image, "/aaaaaaaaaaaa/bbbbbbbbbbbb/cccccccccccc"}, "dddddddddddd/"},
        {{"ls", image, longer}, ""}};
    for (const Case& c : cases) {
        RunResult r = nand(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << c.args[0] << ": " << r.out;
        // A plain ls of the parent shows the renamed folder but does not go into it, so it meets
        // no path that is too long and owes no message. The other three cases do reach the entry.
        if (c.args.back() != "/aaaaaaaaaaaa/bbbbbbbbbbbb/cccccccccccc") {
            EXPECT_NE(r.err.find(said), std::string::npos) << c.args[0] << ": " << r.err;
        }
    }
    // Unlike a listing, a copy that lacks a file would be wrong without looking so. It fails as a
    // whole, and the target folder must not be left behind half filled.
    RunResult copy = nand({"get", "-r", image, "/aaaaaaaaaaaa", dir / "copy"});
    EXPECT_EQ(copy.status, 1) << copy.err;
    EXPECT_NE(copy.err.find("vardo-nand: cannot copy " + beyond + ": its path is longer"),
              std::string::npos)
        << copy.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "copy"));
    EXPECT_EQ(nand({"check", image}).status, 0);
    // The path given is short; the entry past the limit goes along with the folder above it. The
    // empty error output of the tree afterwards shows that it is really gone.
    EXPECT_EQ(nand({"rm", "-r", image, "/aaaaaaaaaaaa"}).status, 0);
    RunResult tree = nand({"tree", image});
    EXPECT_EQ(tree.status, 0);
    EXPECT_EQ(tree.err, "");
}

// put stages under "~put.tmp" and removes a file of that name left by a put cut off; a
// folder of that name is the user's: put refuses to write beside it, the repair keeps it.
TEST_F(NandImage, AFolderNamedAsPutsStagingIsNeverRemoved) {
    const std::string folder = std::string("/d/") + kPutStagingName;
    ASSERT_EQ(nand({"mkdir", image, folder}).status, 0);
    // Putting into the folder works: its name is in the way only for files written beside it, in
    // /d.
    ASSERT_EQ(nand({"put", image, dir / "two", folder + "/kept"}).status, 0);
    // The new file would be staged in /d under the name the folder holds, so the put has to stop
    // before it writes anything.
    RunResult put = nand({"put", image, dir / "one", "/d/new"});
    EXPECT_EQ(put.status, 1);
    EXPECT_EQ(put.err, "vardo-nand: cannot put /d/new: " + folder +
                           " is a folder, and put stages the file under that name\n");
    // The repair must not take the folder for a leftover of a put. The file inside is compared
    // byte for byte afterwards, and /d/new must not exist.
    RunResult repair = nand({"check", "--repair", image});
    EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
    const std::vector<uint8_t> two = readFile(dir / "two");
    EXPECT_EQ(nand({"cat", image, folder + "/kept"}).out, std::string(two.begin(), two.end()));
    EXPECT_EQ(nand({"ls", image, "/d/new"}).status, 1);
}

TEST_F(NandImage, CreateTakesGeometryAndBadBlocks) {
    // Bad blocks may be given in decimal or hexadecimal: 0x21 is reported as 33. With block 0 bad,
    // the metadata ring moves up to blocks 1 to 4 and the anchor to 5 and 6.
    std::string other = dir / "bad.img";
    RunResult r =
        nand({"create", other, "--page-size", "512", "--spare-size", "16", "--pages-per-block",
              "16", "--blocks", "64", "--max-nodes", "64", "--bad-blocks", "0,9,0x21"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = nand({"info", other});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* want :
         {"  Page size:        512 + 16 spare bytes\n", "  Pages per block:  16\n",
          "  Blocks:           64\n", "  Bad blocks:       3 (0, 9, 33)\n",
          "  Free blocks:      51\n",  // 64 - 3 bad - 4 metadata - 2 anchor - 4 key files
          "  Reserved blocks:  6\n", "  Blocks:           1 2 3 4\n",
          "  Anchor blocks:    5 6 (it names the blocks above; the ring moves as it wears)\n",
          "  Node table:       64 nodes\n", "  Free nodes:       57\n"}) {  // 7 for the keys
        EXPECT_NE(r.out.find(want), std::string::npos) << want << r.out;
    }
    // Factory bad blocks are listed by the check but are no damage: the image still counts as
    // consistent.
    EXPECT_EQ(nand({"check", other}).out,
              other + ": block 0 is factory bad\n" + other + ": block 9 is factory bad\n" + other +
                  ": block 33 is factory bad\n" + other + ": consistent\n");
    // The generation grows with each change.
    auto generation = [&](const std::string& img) {
        // Reads the number from the text output: "Generation:" has 11 characters, and stoull skips
        // the spaces that follow.
        std::string out = nand({"info", img}).out;
        size_t at = out.find("Generation:");
        return std::stoull(out.substr(at + 11));
    };
    uint64_t g0 = generation(other);
    ASSERT_EQ(nand({"mkdir", other, "/x"}).status, 0);
    EXPECT_GT(generation(other), g0);
}

// info names the format of an image by what it keeps, each format in words of its own,
// in the text and in --json; a new image is of the current format.
TEST_F(NandImage, InfoNamesEachFormatByWhatItKeeps) {
    struct Case {
        uint32_t format;
        std::string keeps;
    };
    // One row for each format, with the exact words info must use. A new format needs a row here,
    // or the lookup at the end of this test fails.
    const std::vector<Case> cases{
        {1, "a checksum per page, no error correction"},
        {2, "a code per 512 bytes in the spare area"},
        {3,
         "a code per 512 bytes in the spare area, each data page bound to where it was "
         "written"},
        {4,
         "a code per 512 bytes in the spare area, each data page bound to where it was "
         "written and to its block's allocation, a digest over each checkpoint"},
        {5,
         "a code per 512 bytes in the spare area that corrects several bits, each data page "
         "bound to where it was written and to its block's allocation, a digest over each "
         "checkpoint"},
    };
    std::set<std::string> words;
    for (const Case& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format));
        // insert reports false for words already in the set, so two formats described alike fail
        // even if info prints both as the table says.
        EXPECT_TRUE(words.insert(c.keeps).second) << "two formats named alike";
        // Hides the fixture's image within the loop: each format gets a file of its own. The
        // images come from the old-format helper, since create makes images of the current format.
        std::string image = dir / ("format" + std::to_string(c.format) + ".img");
        writeFile(image, nandfs::test::emptyImageOfFormat(uint8_t(c.format),
                                                          nandfs::Geometry{512, 32, 16, 64})
                             ->imageBytes());
        RunResult text = nand({"info", image});
        ASSERT_EQ(text.status, 0) << text.err;
        EXPECT_NE(text.out.find("  Format:           " + std::to_string(c.format) + " (" + c.keeps +
                                ")\n"),
                  std::string::npos)
            << text.out;
        RunResult json = nand({"info", "--json", image});
        ASSERT_EQ(json.status, 0) << json.err;
        nlohmann::json j = nlohmann::json::parse(json.out);
        EXPECT_EQ(j["format"], c.format);
        EXPECT_EQ(j["formatKeeps"], c.keeps);
    }
    std::string fresh = dir / "fresh.img";
    std::vector<std::string> args{"create", fresh};
    // The options are copied one by one. When the argument pushed last is --spare-size, the next
    // one is its value, and 32 goes in its place.
    for (const std::string& o : smallImageOptions()) {
        // room for the current format's codes
        args.push_back(!args.empty() && args.back() == "--spare-size" ? "32" : o);
    }
    ASSERT_EQ(nand(args).status, 0);
    nlohmann::json j = nlohmann::json::parse(nand({"info", "--json", fresh}).out);
    EXPECT_EQ(j["format"], nandfs::kFormatVersion);
    // Finds the row by the version constant instead of naming a number, so the expectation follows
    // when the current format changes.
    auto current = std::find_if(cases.begin(), cases.end(),
                                [](const Case& c) { return c.format == nandfs::kFormatVersion; });
    ASSERT_NE(current, cases.end()) << "the current format has no row here";
    EXPECT_EQ(j["formatKeeps"], current->keeps);
}

// Each limit of the geometry at the limit and one step beyond: what the device cannot
// have is a usage error that names the limit and the option to change.
TEST_F(NandImage, CreateRefusesAGeometryBeyondALimitNamingItAsAUsageError) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // over the small geometry
        std::string errStart;           // empty: accepted
    };
    // Accepted cases sit at a limit and refused ones one step past it. Block numbers start at 0,
    // so with 64 blocks 63 is the last valid one and 64 is refused. Some cases lower --max-nodes
    // as well, because the metadata may take no more than half an erase block: with 8 pages per
    // block that is 4 pages.
    const Case cases[] = {
        {"smallest page", {"--page-size", "512"}, ""},
        {"page below 512", {"--page-size", "256"}, "vardo-nand: --page-size 256: a page holds"},
        {"page not a power of two", {"--page-size", "513"}, "vardo-nand: --page-size 513: "},
        {"largest page", {"--page-size", "16384"}, ""},
        {"page above 16384", {"--page-size", "32768"}, "vardo-nand: --page-size 32768: "},
        {"fewest spare bytes", {"--spare-size", "16"}, ""},
        {"spare below 16", {"--spare-size", "15"}, "vardo-nand: --spare-size 15: "},
        {"most spare bytes", {"--spare-size", "1024"}, ""},
        {"spare above 1024", {"--spare-size", "1025"}, "vardo-nand: --spare-size 1025: "},
        {"fewest pages per block", {"--pages-per-block", "8", "--max-nodes", "16"}, ""},
        {"pages per block below 8",
         {"--pages-per-block", "4"},
         "vardo-nand: --pages-per-block 4: "},
        {"most pages per block", {"--pages-per-block", "256"}, ""},
        {"pages per block above 256",
         {"--pages-per-block", "512"},
         "vardo-nand: --pages-per-block 512: "},
        {"fewest blocks", {"--blocks", "8", "--max-nodes", "16"}, ""},
        {"blocks below 8", {"--blocks", "7"}, "vardo-nand: --blocks 7: a device has 8 to 65536"},
        {"blocks above 65536", {"--blocks", "65537"}, "vardo-nand: --blocks 65537: "},
        {"no node table", {"--max-nodes", "0"}, "vardo-nand: --max-nodes 0: "},
        {"node table above 65535", {"--max-nodes", "65536"}, "vardo-nand: --max-nodes 65536: "},
        {"last block bad", {"--bad-blocks", "63"}, ""},
        {"bad block past the end",
         {"--bad-blocks", "64"},
         "vardo-nand: --bad-blocks: block 64 is past the last block, 63 (--blocks 64)\n"},
        {"bad block twice",
         {"--bad-blocks", "5,5"},
         "vardo-nand: --bad-blocks: block 5 is listed twice\n"},
        // The metadata's four blocks and one for each of the image's four key files.
        {"eight good blocks left",
         {"--blocks", "11", "--max-nodes", "16", "--bad-blocks", "0,1,2"},
         ""},
        {"seven good blocks left",
         {"--blocks", "11", "--max-nodes", "16", "--bad-blocks", "0,1,2,3"},
         "vardo-nand: --bad-blocks: 7 good blocks are left"},
        // The root, /sys, /sys/keys and the four key files.
        {"fewest nodes", {"--max-nodes", "7"}, ""},
        {"nodes below 7", {"--max-nodes", "6"}, "vardo-nand: --max-nodes 6: "},
        {"metadata larger than half a block",
         {"--max-nodes", "400"},
         "vardo-nand: the metadata of 400 nodes and 64 blocks needs 34 pages, more than half an "
         "erase block (8): raise --pages-per-block or --page-size, or lower --max-nodes or "
         "--blocks\n"},
    };
    // The cases share one file name, and create refuses a file that exists, so the image of the
    // case before is removed first. That also lets the refused cases show that no file was made.
    for (const Case& c : cases) {
        std::string img = dir / "geo.img";
        std::filesystem::remove(img);
        // The small geometry, with the case's values in place of its own.
        std::vector<std::string> args{"create", img};
        std::vector<std::string> base = smallImageOptions();
        // Steps over name and value together and leaves out each option the case sets itself, so
        // no option is given twice. For {"--blocks", "7"} the small geometry's --blocks and its
        // value are skipped and the rest are kept.
        for (size_t i = 0; i + 1 < base.size(); i += 2) {
            auto given = std::find(c.args.begin(), c.args.end(), base[i]);
            if (given == c.args.end()) {
                args.insert(args.end(), {base[i], base[i + 1]});
            }
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = nand(args);
        if (c.errStart.empty()) {
            EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
            // Being accepted is not enough: an image made at a limit must also pass the check.
            EXPECT_EQ(nand({"check", img}).status, 0) << c.name;
        } else {
            EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
            // rfind with position 0 matches only at the start of the text, so this tests for a
            // prefix. Many cases give just the option and the value, which leaves the wording
            // after them open.
            EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << c.name << ": " << r.err;
            // The geometry has to be refused before the file is created.
            EXPECT_FALSE(std::filesystem::exists(img)) << c.name;
        }
    }
}

TEST_F(NandImage, JsonShowsWhatTheTextShowsWithIdsInHexadecimal) {
    RunResult r = nand({"ls", "--json", image, "/d"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json ls = nlohmann::json::parse(r.out);
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(ls[0]["name"], "one");
    EXPECT_EQ(ls[0]["size"], 3004);
    // The whole record is compared, so a field added, dropped or renamed fails here. Owner, group
    // and attributes are strings in hexadecimal with fixed widths, as in the text listing; access
    // values and size are plain numbers.
    EXPECT_EQ(ls[1], nlohmann::json({{"name", "two"},
                                     {"path", "/d/two"},
                                     {"type", "file"},
                                     {"ownerId", "0x00001000"},
                                     {"groupId", "0x0007"},
                                     {"ownerAccess", 3},
                                     {"groupAccess", 1},
                                     {"otherAccess", 0},
                                     {"attributes", "0x20"},
                                     {"size", 704}}));
    r = nand({"tree", "--json", image});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json tree = nlohmann::json::parse(r.out);
    EXPECT_EQ(tree["type"], "folder");
    EXPECT_EQ(tree["entryCount"], 2);  // /sys (the image's keys) and /d
    ASSERT_EQ(tree["entries"].size(), 2u);
    EXPECT_EQ(tree["entries"][0]["path"], "/sys");
    EXPECT_EQ(tree["entries"][1]["path"], "/d");
    // The tree nests the same record that ls gives, so both commands must describe a file alike.
    EXPECT_EQ(tree["entries"][1]["entries"][1], ls[1]);

    r = nand({"info", "--json", image});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json info = nlohmann::json::parse(r.out);
    EXPECT_EQ(info["geometry"]["pageSize"], 512);
    EXPECT_EQ(info["geometry"]["blocks"], 64);
    EXPECT_EQ(info["statistics"]["reservedBlocks"], 6);  // the ring and the anchor's two copies
    // This image has no bad blocks, so the anchor lies at 4 and 5, one lower than in the image
    // whose block 0 is bad.
    EXPECT_EQ(info["metadata"]["anchor"]["blocks"], nlohmann::json::array({4, 5}));
    // The root, /sys, /sys/keys and its four files, /d and its two files.
    EXPECT_EQ(info["statistics"]["occupiedNodes"], 10);
    EXPECT_EQ(info["metadata"]["nodes"], 64);
    std::string text = nand({"info", image}).out;
    // The generation is taken from the JSON and looked for in the text, because its value depends
    // on how many changes SetUp made.
    EXPECT_NE(text.find("  Generation:       " + info["metadata"]["generation"].dump() + "\n"),
              std::string::npos)
        << text;

    r = nand({"check", "--json", image});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(nlohmann::json::parse(r.out),
              nlohmann::json({{"image", image},
                              {"status", 0},
                              {"checked", true},
                              {"consistent", true},
                              {"findings", nlohmann::json::array()}}));
    // The source file of /d/one serves as a file that is no image: its 3004 bytes are too few for
    // one.
    r = nand({"check", "--json", dir / "one"});
    EXPECT_EQ(r.status, 8);
    // Not checked, and said so: neither consistent nor an empty list of findings.
    EXPECT_EQ(nlohmann::json::parse(r.out),
              nlohmann::json({{"image", dir / "one"},
                              {"status", 8},
                              {"checked", false},
                              {"problem", "not a NAND image: too short"}}));

    r = nand({"titles", "--json", image});
    EXPECT_EQ(r.status, 0);
    // With no titles the list is there and empty, so a reader of the JSON need not handle a
    // missing key.
    EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json({{"titles", nlohmann::json::array()}}));
}

TEST_F(NandImage, PutAndGetRecursiveCopyWholeTrees) {
    namespace fsys = std::filesystem;
    // The tree covers the edge cases of a copy: nested folders, an empty folder, an empty file,
    // and a file of 9000 bytes that needs more than one block.
    fsys::path tree = dir.path() / "tree";
    fsys::create_directories(tree / "a" / "b");
    fsys::create_directories(tree / "empty");
    writeFile((tree / "top").string(), pattern(100, 1));
    writeFile((tree / "a" / "mid").string(), pattern(9000, 2));
    writeFile((tree / "a" / "b" / "low").string(), std::vector<uint8_t>{});
    RunResult r = nand({"put", "-r", image, tree.string(), "/t", "--owner", "0x1000"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = nand({"tree", image, "/t"});
    // The owner given to put -r is on each folder and file it made. Comparing the whole text also
    // fixes the order of the entries: a, empty, top.
    EXPECT_EQ(r.out,
              "drwrwrw  00001000  0000  00           3  t/\n"
              "drwrwrw  00001000  0000  00           2    a/\n"
              "drwrwrw  00001000  0000  00           1      b/\n"
              "-rwrwrw  00001000  0000  00           0        low\n"
              "-rwrwrw  00001000  0000  00        9000      mid\n"
              "drwrwrw  00001000  0000  00           0    empty/\n"
              "-rwrwrw  00001000  0000  00         100    top\n");
    // Out again: as a new folder, or into an existing one under the folder's name.
    ASSERT_EQ(nand({"get", "-r", image, "/t", dir / "out"}).status, 0);
    fsys::create_directory(dir.path() / "into");
    // Where the target does not exist it becomes the copy itself, so /t/top lands in out/top.
    // Where it is a folder already the copy goes inside under its own name, so /t/a lands in
    // into/a.
    ASSERT_EQ(nand({"get", "-r", image, "/t/a", dir / "into"}).status, 0);
    for (const char* rel : {"top", "a/mid", "a/b/low"}) {
        EXPECT_EQ(readFile(dir / ("out/" + std::string(rel))), readFile((tree / rel).string()))
            << rel;
    }
    EXPECT_TRUE(fsys::is_directory(dir.path() / "out" / "empty"));
    EXPECT_EQ(readFile(dir / "into/a/mid"), pattern(9000, 2));
    // A second put -r replaces the files and keeps what is there.
    writeFile((tree / "top").string(), pattern(50, 9));
    // Onto an existing /t the contents are merged in; no /t/tree is made. The file shrinks from
    // 100 to 50 bytes, so a tail left from the old one would show in the size.
    ASSERT_EQ(nand({"put", "-r", image, tree.string(), "/t"}).status, 0);
    EXPECT_EQ(nand({"cat", image, "/t/top"}).out.size(), 50u);
    EXPECT_EQ(nand({"check", image}).status, 0);

    // Refused before anything changes: a name the device cannot hold, no room, the wrong
    // kind of source; on the PC, a target that exists.
    const std::vector<uint8_t> before = readFile(image);
    fsys::path badName = dir.path() / "badname";
    fsys::create_directories(badName);
    // A file the device could hold lies beside the one it cannot. If names were checked one by one
    // while copying, this one could already be in the image when the bad name is met.
    writeFile((badName / "fine").string(), pattern(10, 1));
    writeFile((badName / "much-too-long-name").string(), pattern(10, 1));
    fsys::path tooBig = dir.path() / "toobig";
    fsys::create_directories(tooBig);
    // Each file of 60000 bytes takes 8 blocks of 8192, so the eight need 64, as many as the device
    // has in total. One of them alone would fit, so only a check of the whole tree beforehand
    // leaves the image unchanged.
    for (int i = 0; i < 8; i++) {
        writeFile((tooBig / ("f" + std::to_string(i))).string(), pattern(60000, uint8_t(i)));
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{"put", "-r", image, badName.string(), "/x"},
         1,
         "vardo-nand: cannot put " + (badName / "much-too-long-name").string() +
             ": a NAND name has 1 to 12 printable characters\n"},
        {{"put", "-r", image, tooBig.string(), "/x"},
         1,
         "vardo-nand: cannot put " + tooBig.string() + ": no room left (-108)"},
        {{"put", "-r", image, (tree / "top").string(), "/x"},
         1,
         "vardo-nand: cannot put " + (tree / "top").string() +
             ": not a folder (-r copies folders)\n"},
        {{"get", "-r", image, "/t/a", dir / "into"},
         1,
         "vardo-nand: " + (dir / "into/a") + " exists already\n"},
        {{"get", "-r", image, "/t/top", dir / "new"},
         1,
         "vardo-nand: cannot get /t/top: not a folder (without -r, get copies a file)\n"},
        {{"get", "-r", image, "/nope", dir / "new"},
         1,
         "vardo-nand: cannot stat /nope: no such path (-106)\n"},
    };
    // The fourth argument, the source or NAND path that differs between the cases, labels the
    // failures. The image bytes and the PC folder are compared on each pass, so a refusal that
    // leaves anything behind is pinned to its case.
    for (const Case& c : cases) {
        std::vector<std::string> hostBefore = listDir(dir.path());
        r = nand(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[3];
        // Compares just the first part of the message, so an expected text may stop early, as the
        // one for missing room does after its code.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.args[3];
        EXPECT_TRUE(readFile(image) == before) << c.args[3];
        EXPECT_EQ(listDir(dir.path()), hostBefore) << c.args[3];
    }
}

TEST_F(NandImage, CheckFindsEachKindOfPlantedDamage) {
    EXPECT_EQ(nand({"check", image}).out, image + ": consistent\n");
    // Each case starts again from these bytes; otherwise the damage would pile up and a finding
    // could come from an earlier case.
    const std::vector<uint8_t> sound = readFile(image);
    struct Case {
        const char* name;
        // Plants the damage; returns a finding the check must list, as its line and as
        // its --json record.
        std::function<std::pair<std::string, nlohmann::json>(Flash&, nandfs::State&)> plant;
        bool mounts;  // whether the damaged image still mounts
    };
    // The first two cases alter the state and plant it as a valid checkpoint, so the checksums
    // hold and the mount fails on the structure. The third leaves the metadata alone and damages
    // file data, which a mount accepts and which shows once the data is read.
    const Case cases[] = {
        {"a block owned twice",
         [&](Flash& flash, nandfs::State& s) {
             // Both files now start at the same block. The finding names the lower node first,
             // whichever file that is, hence min and max.
             uint32_t one = nodeNamed(s, "one"), two = nodeNamed(s, "two");
             uint32_t block = s.nodes[one].head;
             s.nodes[two].head = block;
             plantState(flash, s);
             std::string text = "block " + std::to_string(block) + " owned twice (node " +
                                std::to_string(std::min(one, two)) + ", node " +
                                std::to_string(std::max(one, two)) + ")";
             return std::pair{text,
                              nlohmann::json{{"kind", "block"}, {"block", block}, {"text", text}}};
         },
         false},
        {"an unreachable node",
         [&](Flash& flash, nandfs::State& s) {
             // The file's parent becomes a node that is not in use, which cuts it off from the
             // root. The search needs a free node to end, and there are plenty: 10 of the 64 are
             // taken.
             uint32_t two = nodeNamed(s, "two");
             uint16_t freeNode = 1;
             while (s.nodes[freeNode].type != nandfs::kNodeFree) {
                 freeNode++;
             }
             s.nodes[two].parent = freeNode;
             plantState(flash, s);
             // No path: the root does not reach it.
             std::string text = "node " + std::to_string(two) + " is not reachable from the root";
             return std::pair{text,
                              nlohmann::json{{"kind", "node"}, {"node", two}, {"text", text}}};
         },
         false},
        {"a bad checksum",
         [&](Flash& flash, nandfs::State& s) {
             // The 3004 bytes of /d/one fill five pages and part of a sixth, so page 1 holds bytes
             // 512 to 1023 of the file. Damage in a page past its end would not concern the file's
             // data.
             uint32_t one = nodeNamed(s, "one");
             uint32_t block = s.nodes[one].head;
             // Two bits of one sector: more than the code in the spare area corrects.
             flash.corrupt(block * flash.geometry().pagesPerBlock + 1, 10, 0x05);
             std::string text = "node " + std::to_string(one) + " block " + std::to_string(block) +
                                " page 1: damaged (checksum or owner tag)";
             return std::pair{text, nlohmann::json{{"kind", "data"},
                                                   {"path", "/d/one"},
                                                   {"node", one},
                                                   {"block", block},
                                                   {"page", 1},
                                                   {"text", text}}};
         },
         true},
    };
    for (const Case& c : cases) {
        writeFile(image, sound);
        std::string finding;
        nlohmann::json record;
        {
            std::string error;
            // Opened on the image file itself, so that the planted damage is what the tool reads.
            // The block closes the flash again before the tool runs.
            std::shared_ptr<Flash> flash = Flash::open(image, error);
            ASSERT_TRUE(flash) << error;
            nandfs::State s = state(*flash);
            std::tie(finding, record) = c.plant(*flash, s);
        }
        RunResult r = nand({"check", image});
        // 4 means the image was examined and damage was found; 8 is kept for what could not be
        // examined.
        EXPECT_EQ(r.status, 4) << c.name;
        std::vector<std::string> found = lines(r.out);
        // The planted finding has to be among the lines, not the only one: one change can break
        // several rules, as a file pointed at another's block also leaves its own block behind.
        EXPECT_NE(std::find(found.begin(), found.end(), image + ": " + finding), found.end())
            << c.name << "\n"
            << r.out;
        // The findings go to the standard output and their count to the error output. The two must
        // agree, so any extra line, such as "consistent", would fail here.
        EXPECT_EQ(r.err, "vardo-nand: " + image + ": " + std::to_string(found.size()) +
                             (found.size() == 1 ? " finding\n" : " findings\n"))
            << c.name;
        nlohmann::json j = nlohmann::json::parse(nand({"check", "--json", image}).out);
        EXPECT_EQ(j["status"], 4) << c.name;
        EXPECT_EQ(j["consistent"], false) << c.name;
        std::vector<std::string> bare;
        for (const std::string& line : found) {
            // Cuts off the image path and the two characters ": ", as the JSON text carries the
            // finding alone.
            bare.push_back(line.substr(image.size() + 2));  // "IMAGE: " goes
        }
        // Each finding a record with its kind and its line; the planted one says where.
        ASSERT_EQ(j["findings"].size(), bare.size()) << c.name;
        // The records must come in the same order as the lines, because they are compared index by
        // index.
        for (size_t k = 0; k < bare.size(); k++) {
            EXPECT_EQ(j["findings"][k]["text"], bare[k]) << c.name;
            EXPECT_TRUE(j["findings"][k]["kind"].is_string()) << c.name;
        }
        EXPECT_NE(std::find(j["findings"].begin(), j["findings"].end(), record),
                  j["findings"].end())
            << c.name << "\n"
            << j["findings"].dump(2);
        RunResult ls = nand({"ls", image, "/d"});
        if (c.mounts) {
            EXPECT_EQ(ls.status, 0) << c.name;
            // Repair from the PC: the damaged file goes, and the image is sound again.
            EXPECT_EQ(nand({"cat", image, "/d/one"}).status, 1) << c.name;
            EXPECT_EQ(nand({"rm", image, "/d/one"}).status, 0) << c.name;
            EXPECT_EQ(nand({"check", image}).status, 0) << c.name;
        } else {
            EXPECT_EQ(ls.status, 1) << c.name;
            EXPECT_NE(ls.err.find("cannot mount: metadata damaged: "), std::string::npos) << ls.err;
        }
    }
}

TEST_F(NandImage, ExitStatusesAndTheImageUntouchedByReadsAndFailures) {
    writeFile(dir / "small", std::string("x"));
    // 60 * 8192 bytes need 60 whole blocks. The device has 64, of which 6 are reserved, so this
    // would not fit even with no files on it.
    writeFile(dir / "huge", pattern(60 * 8192, 4));  // more blocks than the image has free
    // A name of 13 characters, one more than a NAND name may have. It counts as bad usage, not as
    // a failed operation.
    std::string longName = "/d/" + std::string(13, 'n');
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string errStart;
    };
    // 0 is success, 1 an operation that failed on a sound command line, 2 a command line that is
    // wrong in itself. A path with an empty, invalid or relative name is the last kind, since no
    // image could make it valid; a path that is merely absent is the second.
    const Case cases[] = {
        // Reads.
        {{"info", image}, 0, ""},
        {{"ls", image}, 0, ""},
        {{"tree", image, "/d"}, 0, ""},
        {{"cat", image, "/d/one"}, 0, ""},
        {{"titles", image, "-l"}, 0, ""},
        {{"check", image}, 0, ""},
        {{"get", image, "/d/one", dir / "copy"}, 0, ""},
        // Failures of the operation.
        {{"put", image, dir / "missing", "/d/x"}, 1, "vardo-nand: cannot open"},
        {{"put", image, dir / "small", "/nodir/x"},
         1,
         "vardo-nand: cannot put /nodir/x: no such path (-106)"},
        {{"put", image, dir / "small", "/d"}, 1, "vardo-nand: cannot put /d: is a folder"},
        {{"put", image, dir / "huge", "/d/huge"},
         1,
         "vardo-nand: cannot put /d/huge: no room left (-108): 60 blocks needed"},
        {{"put", image, dir / "small", longName}, 2, "vardo-nand: NAND path with an invalid name"},
        {{"put", image, dir / "small", "/d/one/x"},
         1,
         "vardo-nand: cannot put /d/one/x: not a folder"},
        {{"rm", image, "/nope"}, 1, "vardo-nand: cannot stat /nope: no such path (-106)"},
        {{"rm", image, "/d"}, 1, "vardo-nand: cannot remove /d: folder not empty"},
        {{"rm", image, "/"}, 1, "vardo-nand: cannot remove /"},
        {{"mkdir", image, "/d"}, 1, "vardo-nand: cannot make /d: name exists"},
        {{"mkdir", image, "/x/y"}, 1, "vardo-nand: cannot make /x/y: no such path"},
        {{"cat", image, "/d"}, 1, "vardo-nand: cannot read /d: is a folder"},
        {{"get", image, "/d/one", dir / "nofolder/copy"}, 1, "vardo-nand: cannot"},
        {{"ls", dir / "missing.img"}, 1, "vardo-nand: "},
        {{"create", image}, 1, "vardo-nand: "},
        {{"create", dir.path(), "-f"},
         1,
         "vardo-nand: cannot create " + dir.path().string() + ": is a folder\n"},
        {{"get", image, "/d/one", dir / "small"},
         1,
         "vardo-nand: " + (dir / "small") + " exists already (-f replaces it)\n"},
        // Bad usage.
        {{"put", image, dir / "small", "/d/x", "--owner-access", "4"}, 2, "vardo-nand: "},
        {{"put", image, dir / "small", "d/x"}, 2, "vardo-nand: NAND paths are absolute"},
        {{"put", image, dir / "small", "//x"},
         2,
         "vardo-nand: NAND path with an empty name: '//x'\n"},
        {{"ls", image, "/d//one"}, 2, "vardo-nand: NAND path with an empty name"},
        {{"ls", image, "d"}, 2, "vardo-nand: NAND paths are absolute: 'd'\n"},
        {{"rm", image, "/d/.."}, 2, "vardo-nand: NAND path with an invalid name '..'"},
        {{"create", dir / "geo.img", "--blocks", "many"}, 2, "vardo-nand: --blocks"},
        {{"ls"}, 2, "vardo-nand: image is required"},
        {{"rm", image}, 2, "vardo-nand: path is required"},
        {{"frobnicate", image}, 2, "vardo-nand: "},
    };
    const std::vector<uint8_t> before = readFile(image);
    for (const Case& c : cases) {
        // The get case above makes this file. It is removed before the PC folder is listed, so
        // each case starts from the same folder.
        std::filesystem::remove(dir / "copy");
        std::vector<std::string> hostBefore = listDir(dir.path());
        RunResult r = nand(c.args);
        std::string line = c.args.empty() ? "" : c.args[0] + " " + c.args.back();
        EXPECT_EQ(r.status, c.status) << line << ": " << r.err;
        // An empty errStart matches any text, so for the reads this adds nothing to the status.
        EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << line << ": " << r.err;
        // Compared after successful reads as well as failures: not even mounting for a read may
        // change a byte of the image.
        EXPECT_TRUE(readFile(image) == before) << line;
        if (c.status == 2) {
            // Every usage error, whoever finds it, points to the help in a second line.
            const std::string hint = "\nRun with --help for more information.\n";
            // A text shorter than the hint would make the subtraction below wrap around, as sizes
            // are unsigned; ASSERT stops before that.
            ASSERT_GE(r.err.size(), hint.size()) << line;
            EXPECT_EQ(r.err.substr(r.err.size() - hint.size()), hint) << line;
        }
        if (c.status != 0) {
            // A failed command prints nothing on the standard output, so a script that captures it
            // cannot take part of a result for the whole.
            EXPECT_EQ(r.out, "") << line;
            EXPECT_EQ(listDir(dir.path()), hostBefore) << line;  // nothing new on the PC
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.img"));  // never created by a read
    // A file that is no image cannot be checked at all: not the same as damage found.
    RunResult notImage = nand({"check", dir / "small"});
    EXPECT_EQ(notImage.status, 8);
    EXPECT_EQ(notImage.out, "");
    EXPECT_EQ(notImage.err,
              "vardo-nand: cannot check " + (dir / "small") + ": not a NAND image: too short\n");
    RunResult missing = nand({"check", dir / "missing.img"});
    EXPECT_EQ(missing.status, 8);
    EXPECT_EQ(missing.err, "vardo-nand: cannot check " + (dir / "missing.img") +
                               ": No such file or directory\n");
    // A file too short, a missing one and a folder each have a message of their own, but share
    // status 8.
    RunResult folder = nand({"check", dir.path()});
    EXPECT_EQ(folder.status, 8);
    EXPECT_EQ(folder.err, "vardo-nand: cannot check " + dir.path().string() + ": is a folder\n");
    // The empty string stands for the tool without a command. The others show that --help wins
    // over the missing image and path, which on their own would be usage errors.
    for (const char* sub : {"", "create", "info", "ls", "tree", "cat", "get", "put", "rm", "mkdir",
                            "check", "titles"}) {
        std::vector<std::string> args;
        if (*sub) {
            args.push_back(sub);
        }
        args.push_back("--help");
        RunResult r = nand(args);
        EXPECT_EQ(r.status, 0) << sub;
        EXPECT_NE(r.out.find("Usage: "), std::string::npos) << sub;
    }
}

}  // namespace
}  // namespace tools::test
