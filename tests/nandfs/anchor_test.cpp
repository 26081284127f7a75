// The anchor that names the metadata ring: blocks that left the ring are never read as
// metadata, a damaged copy is reported and restored, and volumes written before anchors
// keep their fixed ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "sim/nandfs/metadata.h"
#include "tests/nandfs/old_formats.h"
#include "tests/nandfs/support.h"

namespace nandfs {
namespace {

using namespace test;

constexpr const char* kAnchorLost =
    "metadata redundancy lost: the anchor readable in one copy only, the other damaged";

// Damage that leaves a programmed page all zeros.
void zeroPage(Flash& flash, uint32_t page) {
    RawPage zeros = readRaw(flash, page);
    std::fill(zeros.data.begin(), zeros.data.end(), 0);
    std::fill(zeros.spare.begin(), zeros.spare.end(), 0);
    overwrite(flash, page, zeros);
}

// Programs an erased page with bytes read elsewhere.
void programRaw(Flash& flash, uint32_t page, const RawPage& with) {
    ASSERT_EQ(flash.program(page, with.data.data(), with.spare.data()), FlashResult::kOk);
}

Geometry rated200() {
    Geometry g = smallGeometry();
    g.endurance = 200;
    return g;
}

// A volume whose ring has moved `moves` times: each round wears the ring blocks of older
// states ahead of the free blocks, and the commits after it reach a checkpoint.
std::unique_ptr<FileSystem> movedRing(std::shared_ptr<Flash>& flash, uint32_t moves) {
    auto fs = freshFs(flash, rated200());
    for (uint32_t round = 0; round < moves; round++) {
        wearRingAhead(*fs, 13);
        for (uint32_t k = 0; k < 8; k++) {
            putFile(*fs, "/f" + std::to_string(k), std::string(200 + round, char('a' + k)));
        }
    }
    return fs;
}

// Blocks outside the ring whose first page still holds a valid first part of a checkpoint.
std::vector<uint32_t> formerRingBlocks(Flash& flash) {
    const std::vector<uint32_t> ring = findMetadata(flash);
    const Geometry& g = flash.geometry();
    std::vector<uint32_t> found;
    std::vector<uint8_t> page;
    for (uint32_t b = 0; b < g.blockCount; b++) {
        if (std::find(ring.begin(), ring.end(), b) == ring.end() && !flash.isBad(b) &&
            readMetaPage(flash, b * g.pagesPerBlock, page) && page[4] == kMetaCheckpoint &&
            page[5] == 0) {
            found.push_back(b);
        }
    }
    return found;
}

// A block that left the ring keeps its older checkpoints until it is erased for data; the
// mount reads only the blocks the anchor names (and the first page of each place the
// anchor may be in), so they are neither read nor taken for damage.
TEST(Anchor, BlocksThatLeftTheRingAreNeverReadAsMetadata) {
    std::shared_ptr<Flash> flash;
    auto fs = freshFs(flash, rated200());
    // Just short of the threshold: each block moves once a checkpoint of its own has worn
    // it past, and leaves with that checkpoint in it.
    wearRingAhead(*fs, 11);
    // Commits that take no data blocks, so that no block is erased for data meanwhile.
    for (uint32_t k = 0; k < 40; k++) {
        ASSERT_EQ(fs->createDir(kRoot, "/d", access(3, 3, 3)), kOk);
        ASSERT_EQ(fs->remove(kRoot, "/d"), kOk);
    }
    ASSERT_FALSE(formerRingBlocks(*flash).empty()) << "no block left the ring with a checkpoint";
    const std::vector<uint32_t> first = metadataBlocks(*flash);
    std::vector<uint32_t> ring = findMetadata(*flash);
    EXPECT_NE(ring, first) << "the ring never moved";
    const auto tree = dumpTree(*fs);
    fs.reset();
    const uint64_t readBefore = flash->counters().pagesRead;
    fs = remount(flash);
    ASSERT_TRUE(fs);
    // The ring's pages and the anchor's copies, each page read twice at most (an erased
    // page is read again), and the first page of each block the anchor may live in:
    // nothing of the blocks that left the ring.
    const uint32_t ppb = flash->geometry().pagesPerBlock;
    EXPECT_LE(flash->counters().pagesRead - readBefore,
              2 * (kMetaBlocks + kAnchorCopies) * ppb + kAnchorRange);
    EXPECT_EQ(fs->damageReport(), "");
    EXPECT_EQ(fs->check(), std::vector<std::string>{});
    EXPECT_EQ(dumpTree(*fs), tree);
}

// One copy of the anchor damaged as a device meets it: its pages zeroed, the block holding
// well-formed pages of another kind (a checkpoint block of the ring copied over it), or its
// newest page replaced by an older anchor page. check reports lost redundancy, the volume
// still mounts, and a repair writes the anchor again so that both copies hold it.
TEST(Anchor, ADamagedCopyIsReportedAndRestoredByRepair) {
    struct Case {
        const char* what;
        std::function<void(Flash&, const Anchor&)> damage;
    };
    auto pagesOf = [](Flash& flash, uint32_t block) {
        std::vector<RawPage> pages;
        for (uint32_t p = 0; p < flash.geometry().pagesPerBlock; p++) {
            pages.push_back(readRaw(flash, block * flash.geometry().pagesPerBlock + p));
        }
        return pages;
    };
    const Case cases[] = {
        {"every written page of copy 1 zeroed",
         [](Flash& flash, const Anchor& a) {
             const uint32_t ppb = flash.geometry().pagesPerBlock;
             for (uint32_t p = 0; p < a.next[1]; p++) {
                 zeroPage(flash, a.places[1] * ppb + p);
             }
         }},
        {"copy 0 overwritten by a ring block's checkpoint pages",
         [&](Flash& flash, const Anchor& a) {
             const uint32_t ppb = flash.geometry().pagesPerBlock;
             const std::vector<RawPage> ring = pagesOf(flash, a.ring[0]);
             ASSERT_EQ(flash.erase(a.places[0]), FlashResult::kOk);
             for (uint32_t p = 0; p < ppb; p++) {
                 if (!ring[p].erased) {
                     programRaw(flash, a.places[0] * ppb + p, ring[p]);
                 }
             }
         }},
        {"the newest page of copy 1 replaced by the page before it",
         [](Flash& flash, const Anchor& a) {
             const uint32_t at = a.places[1] * flash.geometry().pagesPerBlock + a.next[1] - 1;
             overwrite(flash, at, readRaw(flash, at - 1));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::shared_ptr<Flash> flash;
        auto fs = movedRing(flash, 3);
        const auto tree = dumpTree(*fs);
        fs.reset();
        Anchor a;
        ASSERT_TRUE(readAnchor(*flash, a));
        ASSERT_TRUE(a.holds[0] && a.holds[1]);
        ASSERT_GE(a.next[1], 2u);
        c.damage(*flash, a);
        fs = remount(flash);
        ASSERT_TRUE(fs);
        EXPECT_EQ(dumpTree(*fs), tree);
        EXPECT_EQ(fs->check(), std::vector<std::string>{kAnchorLost});
        fs.reset();
        std::vector<std::string> changes;
        std::string error;
        auto repaired = FileSystem::mountForRepair(flash, changes, error);
        ASSERT_TRUE(repaired) << error;
        EXPECT_EQ(changes, std::vector<std::string>{"wrote the anchor again in both copies: " +
                                                    std::string(kAnchorLost)});
        ASSERT_EQ(repaired->finishRepair(), kOk);
        repaired.reset();
        ASSERT_TRUE(readAnchor(*flash, a));
        EXPECT_TRUE(a.holds[0] && a.holds[1]);
        fs = remount(flash);
        ASSERT_TRUE(fs);
        EXPECT_EQ(fs->check(), std::vector<std::string>{});
        EXPECT_EQ(dumpTree(*fs), tree);
    }
}

// A cut between the two copies' writes leaves the second without the newest page: that is
// no damage, and the next commit writes it there.
TEST(Anchor, ACopyCutShortIsMendedByTheNextCommit) {
    std::shared_ptr<Flash> flash;
    auto fs = movedRing(flash, 3);
    fs.reset();
    Anchor a;
    ASSERT_TRUE(readAnchor(*flash, a));
    const uint32_t ppb = flash->geometry().pagesPerBlock;
    // The newest page of copy 1 as a torn program leaves it: erased again, or half written.
    for (bool torn : {false, true}) {
        SCOPED_TRACE(torn ? "torn" : "unwritten");
        const uint32_t at = a.places[1] * ppb + a.next[1] - 1;
        if (torn) {
            zeroPage(*flash, at);
        } else {
            // Unwritten: the block as it was before the page, by erasing and writing the
            // pages before it again.
            std::vector<RawPage> before;
            for (uint32_t p = 0; p + 1 < a.next[1]; p++) {
                before.push_back(readRaw(*flash, a.places[1] * ppb + p));
            }
            ASSERT_EQ(flash->erase(a.places[1]), FlashResult::kOk);
            for (uint32_t p = 0; p < before.size(); p++) {
                programRaw(*flash, a.places[1] * ppb + p, before[p]);
            }
        }
        fs = remount(flash);
        ASSERT_TRUE(fs);
        EXPECT_EQ(fs->check(), std::vector<std::string>{});
        Anchor now;
        ASSERT_TRUE(readAnchor(*flash, now));
        EXPECT_FALSE(now.holds[1]);
        EXPECT_FALSE(now.damaged[1]);
        putFile(*fs, "/after", "1");
        ASSERT_TRUE(readAnchor(*flash, now));
        EXPECT_TRUE(now.holds[0] && now.holds[1]);
        fs.reset();
        ASSERT_TRUE(readAnchor(*flash, a));
    }
}

// A program or erase that fails during a ring move or an anchor write, at each of them in
// turn: the failed block is retired (a ring block's role or an anchor place given to
// another block), nothing committed is lost, and check is clean, before and after a
// remount.
TEST(Anchor, AFailureDuringARingMoveOrAnAnchorWriteIsRetiredWithoutLoss) {
    std::shared_ptr<Flash> flash;
    auto fs = movedRing(flash, 15);  // the anchor's copies full: the next move erases them
    wearRingAhead(*fs, 13);
    fs.reset();
    const std::vector<uint8_t> start = flash->imageBytes();
    auto workload = [](FileSystem& fs) {
        for (uint32_t k = 0; k < 24; k++) {
            putFile(fs, "/g" + std::to_string(k % 6), std::string(300 + k, char('A' + k % 6)));
        }
    };
    // The uncut run: its writes, and the moves in it.
    uint64_t writes = 0;
    std::map<std::string, std::string> tree;
    {
        std::string error;
        std::shared_ptr<Flash> f = Flash::fromBytes(start, error);
        ASSERT_TRUE(f) << error;
        auto run = FileSystem::mount(f, error);
        ASSERT_TRUE(run) << error;
        Anchor before;
        ASSERT_TRUE(readAnchor(*f, before));
        const uint64_t base = f->writeOperations();
        workload(*run);
        writes = f->writeOperations() - base;
        tree = dumpTree(*run);
        Anchor after;
        ASSERT_TRUE(readAnchor(*f, after));
        ASSERT_NE(after.seq, before.seq) << "no ring move in the workload";
    }
    uint32_t anchorFailures = 0;
    for (uint64_t k = 1; k <= writes; k++) {
        std::string error;
        std::shared_ptr<Flash> f = Flash::fromBytes(start, error);
        ASSERT_TRUE(f) << error;
        auto run = FileSystem::mount(f, error);
        ASSERT_TRUE(run) << error;
        Anchor a;
        ASSERT_TRUE(readAnchor(*f, a));
        Stats s{};
        ASSERT_EQ(run->getStats(s), kOk);
        const uint32_t badBefore = s.badBlocks;
        f->armFailure(k);
        workload(*run);
        ASSERT_EQ(f->failures(), 1u) << "failure at " << k;
        const uint32_t failed = f->lastFailedPage() / f->geometry().pagesPerBlock;
        anchorFailures += std::find(a.places.begin(), a.places.end(), failed) != a.places.end();
        // A failed copy is given up with the next checkpoint: a commit after the workload.
        putFile(*run, "/after", "1");
        for (bool again : {false, true}) {
            if (again) {
                run = remount(f);
                ASSERT_TRUE(run);
            }
            auto now = dumpTree(*run);
            now.erase("/after");
            ASSERT_EQ(now, tree) << "failure at " << k;
            ASSERT_EQ(run->check(), std::vector<std::string>{}) << "failure at " << k;
        }
        ASSERT_EQ(run->getStats(s), kOk);
        ASSERT_EQ(s.badBlocks, badBefore + 1) << "failure at " << k << " in block " << failed;
    }
    EXPECT_GE(anchorFailures, 2u) << "failures in the anchor's blocks";
}

// Volumes of every format written before anchors mount as they are and keep their fixed
// ring: no anchor is written, however worn the ring gets.
TEST(Anchor, VolumesWrittenBeforeAnchorsKeepTheirFixedRing) {
    struct Case {
        uint8_t version;
        Geometry geometry;
    };
    Geometry roomy{512, 32, 16, 64};
    roomy.endurance = 200;
    const Case cases[] = {{kFormatVersionPlain, rated200()},
                          {kFormatVersionCoded, rated200()},
                          {kFormatVersionPlaced, rated200()},
                          {kFormatVersionStamped, roomy},
                          {kFormatVersionStrong, roomy}};
    for (const Case& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.version));
        auto flash = emptyImageOfFormat(c.version, c.geometry);
        const std::vector<uint32_t> fixed = metadataBlocks(*flash);
        auto fs = remount(flash);
        ASSERT_TRUE(fs);
        for (uint32_t round = 0; round < 3; round++) {
            wearRingAhead(*fs, 13);
            for (uint32_t k = 0; k < 8; k++) {
                putFile(*fs, "/f" + std::to_string(k), std::string(200 + round, char('a' + k)));
            }
        }
        const auto tree = dumpTree(*fs);
        fs = remount(flash);
        ASSERT_TRUE(fs);
        EXPECT_EQ(fs->formatVersion(), c.version);
        EXPECT_EQ(dumpTree(*fs), tree);
        EXPECT_EQ(fs->check(), std::vector<std::string>{});
        Anchor a;
        EXPECT_FALSE(readAnchor(*flash, a));
        EXPECT_EQ(findMetadata(*flash), fixed);
        Stats s{};
        ASSERT_EQ(fs->getStats(s), kOk);
        EXPECT_EQ(s.reservedBlocks, kMetaBlocks);
    }
}

}  // namespace
}  // namespace nandfs
