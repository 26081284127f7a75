// Repair of a damaged file system: what is whole stays, what is not goes, the result
// checks clean, and a power cut at any write of the repair leaves the old image or the
// repaired one.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "sim/nandfs/metadata.h"
#include "tests/nandfs/support.h"

namespace nandfs {
namespace {

using namespace test;

// Writes state as the newest checkpoint, with valid checksums and codes: damage that only
// the structural rules can find.
void plantState(Flash& flash, const State& s) {
    // Loads the current state only to learn where the log stands: the ring slot, the next sequence
    // number and the version. The planted checkpoint goes into the next block of the ring, so the
    // block the current state was loaded from keeps its contents.
    std::vector<uint32_t> meta = metadataBlocks(flash);
    State current;
    MetaPosition pos;
    std::string error;
    ASSERT_TRUE(loadState(flash, meta, current, pos, error)) << error;
    const Geometry& g = flash.geometry();
    // The modulo wraps the ring: with 4 metadata blocks and pos.ring at 3, the checkpoint goes to
    // meta[0].
    uint32_t block = meta[(pos.ring + 1) % meta.size()];
    ASSERT_EQ(flash.erase(block), FlashResult::kOk);
    // The sequence number follows the loaded state's, which is what makes loadState prefer this
    // checkpoint to the one before it.
    auto pages = buildCheckpoint(g.pageSize, s, pos.nextSeq, pos.version);
    for (uint32_t part = 0; part < pages.size(); part++) {
        ASSERT_EQ(programMetaPage(flash, block * g.pagesPerBlock + part, pages[part]),
                  FlashResult::kOk);
    }
}

// The check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value;
// after a failed load the caller goes on with whatever s then holds.
State loaded(Flash& flash) {
    State s;
    MetaPosition pos;
    std::string error;
    EXPECT_TRUE(loadState(flash, metadataBlocks(flash), s, pos, error)) << error;
    return s;
}

// Matches the bare name, not the path, and returns the first hit, so it relies on names being
// unique across the whole tree. Look a node up before changing its name, as it cannot be found by
// the old one afterwards.
uint32_t nodeNamed(const State& s, const std::string& name) {
    for (uint32_t i = 0; i < s.nodes.size(); i++) {
        if (s.nodes[i].type != kNodeFree && s.nodes[i].nameString() == name) {
            return i;
        }
    }
    // Index 0 is returned only so that the caller can go on; the test has already failed by then.
    ADD_FAILURE() << "no node " << name;
    return 0;
}

// Each test starts with a small tree on the flash and nothing mounted. Tests damage the flash
// directly, then call repair(), which leaves the repaired image mounted in fs for the checks that
// follow. Unmount fs before altering the flash again.
class Repair : public ::testing::Test {
  protected:
    void SetUp() override {
        fs = freshFs(flash);
        ASSERT_EQ(fs->createDir(kRoot, "/d", access(3, 3, 3)), kOk);
        putFile(*fs, "/d/one", std::string(3000, '1'));
        putFile(*fs, "/d/two", std::string(9000, '2'));  // two blocks
        ASSERT_EQ(fs->createDir(kRoot, "/d/sub", access(3, 3, 3)), kOk);
        putFile(*fs, "/d/sub/three", "three");
        putFile(*fs, "/keep", "kept whatever happens");
        fs.reset();
    }

    // Repairs, and returns the change lines; the image then mounts and checks clean.
    std::vector<std::string> repair() {
        std::vector<std::string> changes;
        std::string error;
        auto r = FileSystem::mountForRepair(flash, changes, error);
        // A refused repair leaves r null; the early return keeps the rest from dereferencing it,
        // and hands back the lines gathered so far.
        EXPECT_TRUE(r) << error;
        if (!r) {
            return changes;
        }
        EXPECT_EQ(r->finishRepair(), kOk);
        // A second, ordinary mount reads back what the repair put on the flash, so the checks
        // below do not depend on what r holds in memory.
        fs = remount(flash);
        EXPECT_TRUE(fs);
        if (fs) {
            EXPECT_EQ(fs->check(), std::vector<std::string>{});
            EXPECT_EQ(fs->damageReport(), "");
            // Checked after each repair, so no test may plant damage that costs /keep its data or
            // its entry.
            EXPECT_EQ(readFile(*fs, "/keep"), "kept whatever happens");
        }
        return changes;
    }

    std::shared_ptr<Flash> flash;
    std::unique_ptr<FileSystem> fs;
};

// One line containing the text is enough; an empty list gives false.
bool mentions(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST_F(Repair, ASoundImageIsLeftAsItIs) {
    std::vector<uint8_t> before = flash->imageBytes();
    EXPECT_EQ(repair(), std::vector<std::string>{});
    // The comparison is byte for byte, so neither the repair, the mount after it nor the
    // unmounting here may write anything to a sound image.
    fs.reset();
    EXPECT_EQ(flash->imageBytes(), before);
}

// Each kind of structural damage, planted with valid checksums: the damaged entries go,
// everything else stays.
TEST_F(Repair, BrokenEntriesAreDroppedAndTheRestKept) {
    // plant edits the loaded state in memory; plantState then writes it out. An empty gone list
    // means that the repair mends the damage without removing a path.
    struct Case {
        const char* name;
        std::function<void(State&)> plant;
        std::vector<std::string> gone;  // paths that cannot stay
        const char* said;               // in a change line
    };
    const std::vector<Case> cases = {
        {"block owned twice",
         [](State& s) { s.nodes[nodeNamed(s, "three")].head = s.nodes[nodeNamed(s, "one")].head; },
         {"/d/sub/three"},
         "dropped /d/sub/three"},
        {"unreachable node",
         [](State& s) { s.nodes[nodeNamed(s, "sub")].parent = 60; },
         {"/d/sub", "/d/sub/three"},
         "not reachable from the root"},
        {"invalid name",
         [](State& s) { s.nodes[nodeNamed(s, "two")].name[0] = '/'; },
         {"/d/two"},
         "an invalid name"},
        {"chain too short",
         [](State& s) { s.fat[s.nodes[nodeNamed(s, "two")].head] = kFatEnd; },
         {"/d/two"},
         "chain of blocks is broken"},
        {"block in use by nobody",
         [](State& s) {
             // Takes the first free block and marks it as the end of a chain that no file starts.
             // It returns after one, since the expected line says that 1 block was freed.
             for (uint32_t b = 0; b < s.fat.size(); b++) {
                 if (s.fat[b] == kFatFree) {
                     s.fat[b] = kFatEnd;
                     return;
                 }
             }
         },
         {},
         "freed 1 block"},
        {"folder holding data",
         [](State& s) { s.nodes[nodeNamed(s, "sub")].size = 12; },
         {},
         "cleared the data fields of folder /d/sub"},
        {"name repeated",  // the later entry of the two, which no lookup reaches
         [](State& s) {
             Node& n = s.nodes[nodeNamed(s, "three")];
             // Moved into /d because a name clashes only with others in the same folder. This
             // lookup has to come before the rename below, which leaves no node called "three".
             n.parent = uint16_t(nodeNamed(s, "d"));
             // Four bytes: "two" and its terminating zero, without which the name would read
             // "twoee".
             std::memcpy(n.name, "two", 4);
         },
         {"/d/sub/three"},
         "a name taken before it"},
    };
    // Each case starts from a copy of these bytes, so the damage of one never reaches the next.
    const std::vector<uint8_t> sound = flash->imageBytes();
    for (const Case& c : cases) {
        std::string error;
        flash = Flash::fromBytes(sound, error);
        ASSERT_TRUE(flash) << error;
        State s = loaded(*flash);
        c.plant(s);
        plantState(*flash, s);
        auto changes = repair();
        EXPECT_TRUE(mentions(changes, c.said))
            << c.name << ": " << ::testing::PrintToString(changes);
        // repair() notes a failed mount without ending the test, so a null fs has to stop it here,
        // before the reads.
        ASSERT_TRUE(fs) << c.name;
        for (const std::string& p : c.gone) {
            Attr a;
            EXPECT_EQ(fs->getAttr(kRoot, p, a), kErrNotFound) << c.name << " " << p;
        }
        std::vector<std::string> kept = {"/d/one", "/d/two", "/d/sub/three"};
        for (const std::string& p : kept) {
            // Picks the paths that should still be readable. For "invalid name", gone holds
            // /d/two, so /d/one and /d/sub/three are read.
            if (std::find(c.gone.begin(), c.gone.end(), p) == c.gone.end() &&
                std::find(c.gone.begin(), c.gone.end(), "/d/sub") == c.gone.end()) {
                std::string got = readFile(*fs, p);
                // A failed read shows as a text containing "error", a word that none of the
                // fixture's files contain.
                EXPECT_EQ(got.find("error"), std::string::npos) << c.name << " " << p;
            }
        }
    }
}

TEST_F(Repair, AFileWithAnUnreadablePageIsDropped) {
    fs = remount(flash);
    std::vector<uint8_t> data(512);
    uint32_t page = UINT32_MAX;
    // Finds the first page filled with '2' by looking at both of its ends. The page after it is
    // full too: 9000 bytes make 17 whole pages of 512 and 296 bytes more.
    for (uint32_t p = 0; p < flash->geometry().pageCount() && page == UINT32_MAX; p++) {
        if (flash->read(p, data.data(), nullptr) == FlashResult::kOk && data[0] == '2' &&
            data[511] == '2') {
            page = p + 1;  // the second page of /d/two
        }
    }
    ASSERT_NE(page, UINT32_MAX);
    fs.reset();
    // The damage is in file data, not metadata, so the structure stays valid and only reading the
    // file's pages can reveal it.
    flash->corrupt(page, 30, 0x18);
    auto changes = repair();
    EXPECT_TRUE(mentions(changes, "dropped /d/two: its data cannot be read")) << changes.size();
    Attr a;
    EXPECT_EQ(fs->getAttr(kRoot, "/d/two", a), kErrNotFound);
    EXPECT_EQ(readFile(*fs, "/d/one"), std::string(3000, '1'));
    // Its two blocks are free again.
    Stats st;
    ASSERT_EQ(fs->getStats(st), kOk);
    EXPECT_EQ(st.occupiedBlocks, 3u);  // /d/one, /d/sub/three, /keep
}

// A commit lost to damage (both copies of a record) is accepted as lost: the newest whole
// state becomes the image's, and the report goes.
TEST_F(Repair, LostCommitsAreAcceptedAndNoLongerReported) {
    fs = remount(flash);
    ASSERT_EQ(fs->createDir(kRoot, "/x", access(3, 3, 3)), kOk);
    // Taken between the commits: /x must survive, while /y and /z are the two that get lost.
    auto keptTree = dumpTree(*fs);
    ASSERT_EQ(fs->createDir(kRoot, "/y", access(3, 3, 3)), kOk);
    ASSERT_EQ(fs->createDir(kRoot, "/z", access(3, 3, 3)), kOk);
    MetaPosition pos;
    State s;
    std::string error;
    ASSERT_TRUE(loadState(*flash, metadataBlocks(*flash), s, pos, error));
    uint32_t live = metadataBlocks(*flash)[pos.ring] * flash->geometry().pagesPerBlock;
    // The pages damaged below are counted back from the end of the log, so they must belong to
    // records and not to the checkpoint.
    ASSERT_GE(pos.nextPage, 4u + 7u) << "the two newest records sit after the checkpoint";
    fs.reset();
    // With nextPage at 11, pages 7 and 8 are damaged, the two copies of the record for /y. The
    // record for /z stays whole but cannot be applied without the one before it.
    flash->corrupt(live + pos.nextPage - 4, 44, 0x11);
    flash->corrupt(live + pos.nextPage - 3, 44, 0x11);
    fs = remount(flash);
    EXPECT_EQ(dumpTree(*fs), keptTree);
    // An ordinary mount already falls back to the state with /x, but goes on reporting the loss;
    // repair() then requires the report to be empty.
    EXPECT_NE(fs->damageReport(), "");
    fs.reset();
    auto changes = repair();
    EXPECT_TRUE(mentions(changes, "kept the newest whole state")) << changes.size();
    EXPECT_EQ(dumpTree(*fs), keptTree);
}

TEST(RepairNothing, AFlashWithoutAnyCheckpointCannotBeRepaired) {
    // Created but never formatted, so it holds no state at all to repair from.
    auto flash = std::shared_ptr<Flash>(Flash::createInMemory(smallGeometry(), {}));
    std::vector<std::string> changes;
    std::string error;
    EXPECT_FALSE(FileSystem::mountForRepair(flash, changes, error));
    EXPECT_NE(error.find("no valid checkpoint"), std::string::npos) << error;
}

// A power cut at every write of a repair, both cut modes: the flash then holds the old
// state (with its damage) or the repaired one, nothing else.
TEST_F(Repair, ACutAtAnyWriteLeavesTheOldOrTheRepairedImage) {
    State s = loaded(*flash);
    s.nodes[nodeNamed(s, "sub")].parent = 60;  // unreachable: /d/sub and below go
    s.nodes[nodeNamed(s, "one")].name[0] = '/';
    plantState(*flash, s);
    const std::vector<uint8_t> damaged = flash->imageBytes();
    // Read back from the flash, so that it is compared with later states on equal terms.
    const State oldState = loaded(*flash);
    std::string error;
    // The whole repair, once, for its write count and its result.
    auto probe = std::shared_ptr<Flash>(Flash::fromBytes(damaged, error));
    std::vector<std::string> changes;
    // Counting starts before the mount, while the cuts below are armed after it. The numbers agree
    // only because mountForRepair writes nothing and leaves all writing to finishRepair.
    uint64_t before = probe->writeOperations();
    {
        auto r = FileSystem::mountForRepair(probe, changes, error);
        ASSERT_TRUE(r) << error;
        ASSERT_EQ(r->finishRepair(), kOk);
    }
    const uint64_t writes = probe->writeOperations() - before;
    const State repaired = loaded(*probe);
    ASSERT_GT(writes, 3u);
    // Were the two states equal, isOld and isNew could not tell the outcomes apart.
    ASSERT_FALSE(repaired.nodes == oldState.nodes);
    uint64_t fired = 0, sawOld = 0, sawRepaired = 0;
    for (CutMode mode : {CutMode::kNothing, CutMode::kTorn}) {
        for (uint64_t cut = 1; cut <= writes; cut++) {
            auto f = std::shared_ptr<Flash>(Flash::fromBytes(damaged, error));
            std::vector<std::string> lines;
            auto r = FileSystem::mountForRepair(f, lines, error);
            ASSERT_TRUE(r) << error;
            uint64_t at = f->writeOperations();
            f->armPowerCut(cut, mode);
            EXPECT_EQ(r->finishRepair(), kErrIo) << cut;
            fired += !f->powered() && f->writeOperations() >= at;
            // Destroyed while the power is still off, so nothing it might do on the way out can
            // reach the flash.
            r.reset();
            f->powerOn();
            State now = loaded(*f);
            bool isOld = now.nodes == oldState.nodes && now.fat == oldState.fat;
            // finishRepair reports an error for each cut, yet the repaired state can already be
            // the one that loads, when the cut comes late enough.
            bool isNew = now.nodes == repaired.nodes && now.fat == repaired.fat;
            EXPECT_TRUE(isOld || isNew) << "cut " << cut;
            sawOld += isOld;
            sawRepaired += isNew;
            // And the repair, run again, finishes.
            std::vector<std::string> again;
            // Starts from either outcome: the old state is repaired afresh, a repaired one has to
            // stay as it is, and both must end in the same nodes and table.
            auto r2 = FileSystem::mountForRepair(f, again, error);
            ASSERT_TRUE(r2) << error;
            ASSERT_EQ(r2->finishRepair(), kOk) << cut;
            r2.reset();
            State done = loaded(*f);
            EXPECT_TRUE(done.nodes == repaired.nodes && done.fat == repaired.fat) << cut;
        }
    }
    // Each armed cut went off, once per write in both modes: 5 writes would give 10.
    EXPECT_EQ(fired, 2 * writes);
    // Both outcomes must turn up, which shows that the cuts fell on either side of the point where
    // the new state takes over.
    EXPECT_GT(sawOld, 0u);
    EXPECT_GT(sawRepaired, 0u);
}

}  // namespace
}  // namespace nandfs
