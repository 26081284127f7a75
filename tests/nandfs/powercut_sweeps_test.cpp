// Power-cut sweeps where the plain sweep does not go: a second cut during the recovery
// (the mount) and during the first request after it; a nearly full volume, where a
// request must reuse blocks that it frees itself; geometries with factory bad blocks;
// torn writes that stop at other fractions of the page or block, and torn programs that
// leave bits half cleared. Every sweep counts the cuts that fired and fails when one it
// tried did not; the counts are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>

#include "tests/nandfs/steps.h"
#include "tests/nandfs/support.h"

namespace nandfs {
namespace {

using namespace test;

std::string text(size_t n, char seed) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s.push_back(char(seed + i % 23));
    }
    return s;
}

// The volume a sweep starts from, and the requests it cuts.
struct Volume {
    Geometry geometry = smallGeometry();
    std::vector<uint32_t> bad;
    std::function<void(FileSystem&)> fill = [](FileSystem&) {};
    std::vector<Step> steps;
};

// The cut and how it tears.
struct Tear {
    CutMode mode = CutMode::kTorn;
    uint32_t numerator = 1, denominator = 2;
};

// The state before each step and at the end, and the flash writes before each step.
struct Reference {
    std::vector<uint8_t> image;  // the flash before the first step
    std::vector<std::map<std::string, std::string>> trees;
    std::vector<uint64_t> writesBefore;
    std::vector<int32_t> results;
};

std::unique_ptr<FileSystem> mountBytes(const std::vector<uint8_t>& image,
                                       std::shared_ptr<Flash>& flash) {
    std::string error;
    flash = Flash::fromBytes(image, error);
    EXPECT_TRUE(flash) << error;
    if (!flash) {
        return nullptr;
    }
    auto fs = FileSystem::mount(flash, error);
    EXPECT_TRUE(fs) << error;
    return fs;
}

Reference reference(const Volume& v) {
    Reference ref;
    std::shared_ptr<Flash> flash;
    {
        auto fs = freshFs(flash, v.geometry, v.bad);
        v.fill(*fs);
        EXPECT_EQ(fs->check(), std::vector<std::string>{}) << "the filled volume";
    }
    ref.image = flash->imageBytes();
    auto fs = mountBytes(ref.image, flash);
    uint64_t base = flash->writeOperations();
    Context c;
    for (const Step& step : v.steps) {
        ref.trees.push_back(dumpTree(*fs));
        ref.writesBefore.push_back(flash->writeOperations() - base);
        ref.results.push_back(step(*fs, c));
    }
    ref.trees.push_back(dumpTree(*fs));
    ref.writesBefore.push_back(flash->writeOperations() - base);
    EXPECT_EQ(fs->check(), std::vector<std::string>{}) << "after the uncut run";
    return ref;
}

// The request that follows the restart in a two-cut sequence: a new folder.
constexpr const char* kAfterPath = "/restart";

// Where the second cut strikes.
enum class Stage { kNone, kMount, kNextRequest };

struct CutOutcome {
    bool fired = false;        // the first cut
    bool secondFired = false;  // the second cut, if one was armed
    uint64_t mountWrites = 0;  // writes of the mount after the first cut (uncut)
    uint64_t nextWrites = 0;   // writes of the next request after that mount (uncut)
};

std::string describe(uint64_t cut, Stage stage, uint64_t at) {
    std::string s = "cut " + std::to_string(cut);
    if (stage == Stage::kMount) {
        s += ", second cut at write " + std::to_string(at) + " of the mount";
    } else if (stage == Stage::kNextRequest) {
        s += ", second cut at write " + std::to_string(at) + " of the next request";
    }
    return s;
}

// Cuts at write `cut` of the steps (1-based), then optionally once more, and checks that
// the volume holds the state before or after the interrupted step (and, after a cut of
// the next request, with or without that request), checks clean and mounts again.
CutOutcome cutAt(const Volume& v, const Reference& ref, const Tear& tear, uint64_t cut,
                 Stage stage = Stage::kNone, uint64_t at = 0) {
    CutOutcome out;
    const std::string where = describe(cut, stage, at);
    std::shared_ptr<Flash> flash;
    auto fs = mountBytes(ref.image, flash);
    if (!fs) {
        return out;
    }
    flash->setTearFraction(tear.numerator, tear.denominator);
    flash->armPowerCut(cut, tear.mode);
    Context c;
    size_t step = 0;
    for (; step < v.steps.size(); step++) {
        (void)v.steps[step](*fs, c);
        if (fs->powerLost()) {
            break;
        }
    }
    out.fired = step < v.steps.size();
    if (!out.fired) {
        ADD_FAILURE() << where << ": the cut never fired";
        return out;
    }
    EXPECT_LT(ref.writesBefore[step], cut) << where;
    EXPECT_LE(cut, ref.writesBefore[step + 1]) << where;
    fs.reset();
    flash->powerOn();
    std::string error;
    if (stage == Stage::kMount) {
        flash->armPowerCut(at, tear.mode);
        auto half = FileSystem::mount(flash, error);
        out.secondFired = !flash->powered() || (half && half->powerLost());
        half.reset();
        flash->powerOn();
    }
    uint64_t before = flash->writeOperations();
    fs = FileSystem::mount(flash, error);
    if (!fs) {
        ADD_FAILURE() << where << ": " << error;
        return out;
    }
    out.mountWrites = flash->writeOperations() - before;
    auto tree = dumpTree(*fs);
    bool old = tree == ref.trees[step], fresh = tree == ref.trees[step + 1];
    EXPECT_TRUE(old || fresh) << where << " in step " << step << " left a state between the two";
    EXPECT_EQ(fs->check(), std::vector<std::string>{}) << where;

    // The next request: cut (and the volume with or without it), or measured.
    before = flash->writeOperations();
    if (stage == Stage::kNextRequest) {
        flash->armPowerCut(at, tear.mode);
    }
    int32_t rc = fs->createDir(kRoot, kAfterPath, access(3, 3, 3));
    if (stage == Stage::kNextRequest) {
        out.secondFired = fs->powerLost();
        fs.reset();
        flash->powerOn();
        fs = FileSystem::mount(flash, error);
        if (!fs) {
            ADD_FAILURE() << where << ": " << error;
            return out;
        }
        auto now = dumpTree(*fs);
        EXPECT_TRUE(now == tree || (now.count(kAfterPath) != 0 && now.size() == tree.size() + 1))
            << where << ": the next request left a state between the two";
        now.erase(kAfterPath);
        EXPECT_EQ(now, tree) << where << ": the next request changed something else";
        EXPECT_EQ(fs->check(), std::vector<std::string>{}) << where;
    } else {
        out.nextWrites = flash->writeOperations() - before;
        EXPECT_TRUE(rc == kOk || rc == kErrNoSpace)
            << where << ": the next request answered " << rc;
    }
    // The volume goes on: it mounts again with the same tree.
    auto now = dumpTree(*fs);
    fs = remount(flash);
    if (fs) {
        EXPECT_EQ(dumpTree(*fs), now) << where << ": the tree changed over a remount";
    }
    return out;
}

// Cuts tried and fired, by kind.
struct Counts {
    uint64_t tried = 0, fired = 0, secondTried = 0, secondFired = 0;
};

// Cuts at every write of the steps; after each, with seconds > 0, a second cut at up
// to `seconds` writes of the mount that follows and as many of the next request (every
// write of both when there are fewer).
Counts sweep(const Volume& v, const Tear& tear, size_t seconds) {
    Reference ref = reference(v);
    Counts n;
    uint64_t total = ref.writesBefore.back();
    EXPECT_GT(total, 0u);
    std::mt19937 rng{uint32_t(total)};
    for (uint64_t cut = 1; cut <= total; cut++) {
        CutOutcome o = cutAt(v, ref, tear, cut);
        n.tried++;
        n.fired += o.fired ? 1 : 0;
        if (::testing::Test::HasFailure()) {
            return n;
        }
        for (Stage stage : {Stage::kMount, Stage::kNextRequest}) {
            uint64_t writes = stage == Stage::kMount ? o.mountWrites : o.nextWrites;
            std::vector<uint64_t> points;
            for (uint64_t k = 1; k <= writes; k++) {
                points.push_back(k);
            }
            if (points.size() > seconds) {
                std::shuffle(points.begin(), points.end(), rng);
                points.resize(seconds);
            }
            for (uint64_t at : points) {
                CutOutcome second = cutAt(v, ref, tear, cut, stage, at);
                n.secondTried++;
                n.secondFired += second.secondFired ? 1 : 0;
            }
            if (::testing::Test::HasFailure()) {
                return n;
            }
        }
    }
    return n;
}

void expectAllFired(const Counts& n, const char* what) {
    EXPECT_GT(n.tried, 0u) << what;
    EXPECT_EQ(n.fired, n.tried) << what << ": cuts that never fired";
    EXPECT_EQ(n.secondFired, n.secondTried) << what << ": second cuts that never fired";
    std::printf("%s: %llu cuts fired of %llu tried, %llu second cuts fired of %llu tried\n", what,
                static_cast<unsigned long long>(n.fired), static_cast<unsigned long long>(n.tried),
                static_cast<unsigned long long>(n.secondFired),
                static_cast<unsigned long long>(n.secondTried));
    ::testing::Test::RecordProperty("cuts fired", std::to_string(n.fired + n.secondFired));
}

bool soak() {
    return std::getenv("VARDO_SOAK") != nullptr;
}

// An ordinary mix of requests: folders, files written in several requests, a rename
// over an existing file, removals.
std::vector<Step> mixedSteps(const std::string& top = "/d") {
    return {mkdirStep(top),
            createStep(top + "/f", access(3, 3, 0)),
            openStep(top + "/f", kOpenWrite),
            writeStep(text(700, 'a')),
            writeStep(text(3000, 'b')),
            closeStep(),
            createStep("/g", access(3, 3, 0)),
            openStep("/g", kOpenWrite),
            writeStep(text(5000, 'c')),
            closeStep(),
            renameStep("/g", top + "/f"),
            createStep(top + "/h", access(3, 3, 0)),
            removeStep(top + "/h"),
            openStep(top + "/f", kOpenReadWrite),
            writeStep(text(600, 'e')),
            closeStep(),
            removeStep(top)};
}

// The workload of the two-cut sequences: every cut of it, then a second cut of each
// write of the mount and of the next request (a sample of 2 of each in the normal run
// when there are more).
TEST(PowerCutSweeps, TwoCutSequencesOnFlash) {
    Volume v;
    // The mix three times over, in folders of their own, so that the metadata moves on.
    for (const char* top : {"/d", "/e", "/k"}) {
        for (Step& s : mixedSteps(top)) {
            v.steps.push_back(std::move(s));
        }
    }
    Counts total;
    const Tear tears[] = {{CutMode::kTorn, 1, 2},
                          {CutMode::kNothing, 0, 1},
                          {CutMode::kTornBits, 1, 4},
                          {CutMode::kTorn, 1, 8}};
    for (const Tear& tear : tears) {
        Counts n = sweep(v, tear, soak() ? SIZE_MAX : 2);
        total.tried += n.tried;
        total.fired += n.fired;
        total.secondTried += n.secondTried;
        total.secondFired += n.secondFired;
        if (HasFailure()) {
            break;
        }
    }
    expectAllFired(total, "two-cut sequences");
    EXPECT_GE(total.secondFired, 1000u) << "fewer two-cut sequences than the sweep stands for";
}

// A volume filled but for a few blocks; each request rewrites most of a large file, so
// the blocks it needs are the ones its own rewrite frees.
Volume nearlyFull(uint32_t spareBlocks) {
    Volume v;
    v.geometry = Geometry{512, 16, 16, 32};
    const Geometry g = v.geometry;
    const uint32_t blockBytes = g.pageSize * g.pagesPerBlock;
    v.fill = [spareBlocks, blockBytes](FileSystem& fs) {
        putFile(fs, "/small", text(300, 's'));
        ASSERT_EQ(fs.createFile(kRoot, "/big", access(3, 3, 3)), kOk);
        int32_t fd = fs.openFile(kRoot, "/big", kOpenWrite);
        ASSERT_GE(fd, 0);
        std::string chunk = text(blockBytes, 'B');
        // Fill block by block until the free blocks come down to spareBlocks.
        for (;;) {
            Stats st{};
            ASSERT_EQ(fs.getStats(st), kOk);
            if (st.freeBlocks <= spareBlocks) {
                break;
            }
            int32_t w =
                fs.write(fd, reinterpret_cast<const uint8_t*>(chunk.data()), uint32_t(blockBytes));
            ASSERT_EQ(w, int32_t(blockBytes)) << "free blocks " << st.freeBlocks;
        }
        ASSERT_EQ(fs.close(fd), kOk);
    };
    // Overwrites of the large file one block at a time: each needs a block and frees
    // one, so the next must take a block just freed; then a new file that takes the last
    // free space, a removal that gives it back, and an overwrite across two blocks.
    v.steps = {openStep("/big", kOpenReadWrite)};
    for (int i = 0; i < 6; i++) {
        v.steps.push_back(writeStep(text(blockBytes, char('P' + i))));
    }
    v.steps.insert(
        v.steps.end(),
        {closeStep(), createStep("/late", access(3, 3, 0)), openStep("/late", kOpenWrite),
         writeStep(text(blockBytes / 2, 'L')), closeStep(), removeStep("/late"),
         openStep("/big", kOpenReadWrite), writeStep(text(blockBytes + 100, 'Z')), closeStep()});
    return v;
}

TEST(PowerCutSweeps, NearlyFullVolumeReusesWhatTheRequestFrees) {
    std::vector<uint32_t> spares =
        soak() ? std::vector<uint32_t>{2, 3, 4} : std::vector<uint32_t>{2};
    for (uint32_t spare : spares) {
        SCOPED_TRACE("free blocks " + std::to_string(spare));
        Volume v = nearlyFull(spare);
        Reference ref = reference(v);
        // Every request of the workload succeeds although space is short.
        for (size_t i = 0; i < ref.results.size(); i++) {
            ASSERT_GE(ref.results[i], 0) << "step " << i;
        }
        Counts n = sweep(v, Tear{CutMode::kTorn}, soak() ? SIZE_MAX : 1);
        expectAllFired(n, ("nearly full volume, " + std::to_string(spare) + " free").c_str());
        if (HasFailure()) {
            return;
        }
    }
}

// The ring's moves and the anchor's writes: the ring blocks worn ahead so that the
// checkpoints of the steps hand their roles to fresh blocks, with the anchor's copies full
// so that one move erases them; on a volume with room and on one full but for two blocks.
// Every write cut: the old ring or the new one, nothing committed lost, check clean.
TEST(PowerCutSweeps, RingMovesAndAnchorWrites) {
    const Geometry roomy = [] {
        Geometry g = smallGeometry();
        g.endurance = 200;  // moves past 12 erases ahead
        return g;
    }();
    Volume withRoom;
    withRoom.geometry = roomy;
    withRoom.fill = [](FileSystem& fs) {
        // One move per round fills the anchor's copies (16 pages each) to their last page.
        for (uint32_t round = 0; round < 15; round++) {
            wearRingAhead(fs, 13);
            for (uint32_t k = 0; k < 8; k++) {
                putFile(fs, "/w" + std::to_string(k), text(100 + round, 'w'));
            }
        }
        wearRingAhead(fs, 13);
    };
    withRoom.steps = mixedSteps();
    Volume full = nearlyFull(2);
    full.geometry.endurance = 200;
    full.fill = [fill = full.fill](FileSystem& fs) {
        fill(fs);
        wearRingAhead(fs, 13);
    };
    for (const Volume* v : {&withRoom, &full}) {
        // The uncut run moves the ring, and the anchor follows.
        std::set<uint64_t> anchors;
        {
            std::shared_ptr<Flash> flash;
            auto fs = freshFs(flash, v->geometry, v->bad);
            v->fill(*fs);
            Anchor a;
            ASSERT_TRUE(readAnchor(*flash, a));
            const uint64_t before = a.seq;
            Context c;
            for (const Step& step : v->steps) {
                (void)step(*fs, c);
                ASSERT_TRUE(readAnchor(*flash, a));
                if (a.seq != before) {
                    anchors.insert(a.seq);
                }
            }
            EXPECT_GE(anchors.size(), 2u) << "ring moves in the steps";
        }
        Counts n = sweep(*v, Tear{CutMode::kTorn}, soak() ? SIZE_MAX : 1);
        expectAllFired(n, v == &full ? "ring moves, nearly full volume" : "ring moves");
        if (HasFailure()) {
            return;
        }
    }
}

// Where the spare area has room for a data page's allocation stamp, the pages carry it as
// well: the sweeps on such a geometry, a nearly full one too, where the allocator must pass
// over blocks a cut request wrote under the stamp it gives.
TEST(PowerCutSweeps, DataPagesThatCarryTheirStamps) {
    Volume v;
    v.geometry = Geometry{512, 32, 16, 64};
    v.steps = mixedSteps();
    for (Step& s : mixedSteps("/e")) {
        v.steps.push_back(std::move(s));
    }
    Counts n = sweep(v, Tear{CutMode::kTorn}, soak() ? SIZE_MAX : 1);
    expectAllFired(n, "data pages with their stamps");
    Volume full = nearlyFull(2);
    full.geometry = Geometry{512, 32, 16, 32};
    Counts m = sweep(full, Tear{CutMode::kNothing, 0, 1}, soak() ? SIZE_MAX : 1);
    expectAllFired(m, "data pages with their stamps, nearly full");
}

// One long write that adds many whole blocks at once, over free blocks scattered between
// files and around a factory bad block, then one that adds them to a file's partial end:
// a cut anywhere in either leaves the volume as before the write or after it.
TEST(PowerCutSweeps, LongWritesOverScatteredFreeBlocks) {
    Volume v;
    v.geometry = Geometry{512, 16, 16, 80};
    v.bad = {37};
    const uint32_t blockBytes = v.geometry.blockSize();
    v.fill = [](FileSystem& fs) {
        // Every other one of a run of one-block files removed: free blocks lie apart.
        for (int i = 0; i < 16; i++) {
            putFile(fs, "/s" + std::to_string(i), text(900, char('a' + i)));
        }
        for (int i = 0; i < 16; i += 2) {
            ASSERT_EQ(fs.remove(kRoot, "/s" + std::to_string(i)), kOk);
        }
    };
    v.steps = {createStep("/long", access(3, 3, 0)),
               openStep("/long", kOpenWrite),
               writeStep(text(12 * blockBytes + 700, 'L')),
               closeStep(),
               openStep("/s1", kOpenReadWrite),
               seekStep(900),
               writeStep(text(3 * blockBytes, 'M')),
               closeStep()};
    {
        // Uncut, the writes read back whole, before and after a mount.
        std::shared_ptr<Flash> flash;
        auto fs = freshFs(flash, v.geometry, v.bad);
        v.fill(*fs);
        Context c;
        for (const Step& step : v.steps) {
            ASSERT_GE(step(*fs, c), 0);
        }
        const std::string s1 = text(900, 'b') + text(3 * blockBytes, 'M');
        EXPECT_EQ(readFile(*fs, "/long"), text(12 * blockBytes + 700, 'L'));
        EXPECT_EQ(readFile(*fs, "/s1"), s1);
        EXPECT_TRUE(fs->check().empty());
        fs.reset();
        auto again = remount(flash);
        EXPECT_EQ(readFile(*again, "/long"), text(12 * blockBytes + 700, 'L'));
        EXPECT_EQ(readFile(*again, "/s1"), s1);
        EXPECT_TRUE(again->check().empty());
    }
    Counts n = sweep(v, Tear{CutMode::kTorn}, 0);
    expectAllFired(n, "long writes over scattered free blocks");
}

TEST(PowerCutSweeps, GeometriesWithFactoryBadBlocks) {
    struct Case {
        const char* what;
        Geometry geometry;
        std::vector<uint32_t> bad;
    };
    const Case cases[] = {
        {"bad blocks at the start and in the middle", smallGeometry(), {0, 1, 9, 30}},
        {"bad blocks at the end", smallGeometry(), {62, 63}},
        {"every other block of a stretch bad", Geometry{512, 16, 16, 48}, {4, 6, 8, 10, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Volume v;
        v.geometry = c.geometry;
        v.bad = c.bad;
        v.steps = mixedSteps();
        Counts n = sweep(v, Tear{CutMode::kTorn}, soak() ? SIZE_MAX : 0);
        expectAllFired(n, c.what);
        if (HasFailure()) {
            return;
        }
    }
}

TEST(PowerCutSweeps, TornWritesAtOtherFractionsAndHalfClearedBits) {
    struct Case {
        const char* what;
        Tear tear;
    };
    const Case cases[] = {
        {"torn after nothing", {CutMode::kTorn, 0, 1}},
        {"torn after one byte in eight", {CutMode::kTorn, 1, 8}},
        {"torn after seven eighths", {CutMode::kTorn, 7, 8}},
        {"torn with every byte through", {CutMode::kTorn, 1, 1}},
        {"bits half cleared past a quarter", {CutMode::kTornBits, 1, 4}},
        {"bits half cleared over the whole page", {CutMode::kTornBits, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Volume v;
        v.steps = mixedSteps();
        Counts n = sweep(v, c.tear, soak() ? SIZE_MAX : 0);
        expectAllFired(n, c.what);
        if (HasFailure()) {
            return;
        }
    }
}

// What the sweeps rely on: the tear options leave exactly the bytes they claim.
TEST(PowerCutSweeps, TearOptionsLeaveWhatTheyClaim) {
    auto flash = Flash::createInMemory(smallGeometry(), {});
    const Geometry& g = flash->geometry();
    const uint32_t all = g.pageSize + g.spareSize;
    std::vector<uint8_t> data(g.pageSize, 0x00), spare(g.spareSize, 0x00), back(g.pageSize),
        backSpare(g.spareSize);
    auto stored = [&](uint32_t page) {
        EXPECT_EQ(flash->read(page, back.data(), backSpare.data()), FlashResult::kOk);
        std::vector<uint8_t> b(back);
        b.insert(b.end(), backSpare.begin(), backSpare.end());
        return b;
    };
    // A program torn after 3/8 of the bytes: that prefix written, the rest erased.
    flash->setTearFraction(3, 8);
    flash->armPowerCut(1, CutMode::kTorn);
    EXPECT_THROW((void)flash->program(0, data.data(), spare.data()), PowerLoss);
    flash->powerOn();
    std::vector<uint8_t> b = stored(0);
    for (uint32_t i = 0; i < all; i++) {
        ASSERT_EQ(b[i], i < all * 3 / 8 ? 0x00 : 0xff) << "byte " << i;
    }
    // Half-cleared bits past a quarter: the prefix written, then bytes that are neither
    // all written nor all erased, and only ever bits that stayed set.
    flash->setTearFraction(1, 4);
    flash->armPowerCut(1, CutMode::kTornBits);
    EXPECT_THROW((void)flash->program(1, data.data(), spare.data()), PowerLoss);
    flash->powerOn();
    b = stored(1);
    uint32_t mixed = 0;
    for (uint32_t i = 0; i < all; i++) {
        if (i < all / 4) {
            ASSERT_EQ(b[i], 0x00) << "byte " << i;
        } else if (b[i] != 0x00 && b[i] != 0xff) {
            mixed++;
        }
    }
    EXPECT_GT(mixed, (all - all / 4) / 2) << "the torn part holds no half-cleared bytes";
    // An erase torn after a quarter of the block's pages clears those pages only.
    std::vector<uint8_t> one(g.pageSize, 0x5a);
    for (uint32_t p = 16; p < 32; p++) {
        ASSERT_EQ(flash->program(p, one.data(), nullptr), FlashResult::kOk);
    }
    flash->armPowerCut(1, CutMode::kTorn);
    EXPECT_THROW((void)flash->erase(1), PowerLoss);
    flash->powerOn();
    for (uint32_t p = 16; p < 32; p++) {
        ASSERT_EQ(flash->read(p, back.data(), nullptr), FlashResult::kOk);
        EXPECT_EQ(back[0], p < 16 + 4 ? 0xff : 0x5a) << "page " << p;
    }
}

}  // namespace
}  // namespace nandfs
