// Grown bad blocks: a program or erase that fails in the middle of a request retires its
// block without losing anything, the request succeeds, and the block stays bad for good.
#include <gtest/gtest.h>

#include <set>

#include "sim/nandfs/metadata.h"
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

// Requests that program data in every way the file system does: new blocks, appends
// into a block's erased pages, moved tails, copies of a block, long runs of blocks; and
// enough small ones to go round the metadata ring.
std::vector<Step> workload() {
    std::vector<Step> steps = {
        mkdirStep("/d"),
        createStep("/d/a", access(3, 3, 3)),
        openStep("/d/a", kOpenReadWrite),
        writeStep(text(700, 'a')),
        writeStep(text(9000, 'b')),
        writeStep("x"),
        writeStep(text(40000, 'c')),
        seekStep(100),
        writeStep(text(30, 'd')),
        closeStep(),
        createStep("/d/b", access(3, 3, 3)),
        openStep("/d/b", kOpenWrite),
        writeStep(text(512, 'e')),
        writeStep(text(20, 'f')),
        closeStep(),
        renameStep("/d/b", "/b"),
    };
    for (int i = 0; i < 20; i++) {
        steps.push_back(createStep("/n" + std::to_string(i), access(3, 3, 3)));
    }
    steps.push_back(removeStep("/d"));
    steps.push_back(createStep("/z", access(3, 3, 3)));
    steps.push_back(openStep("/z", kOpenWrite));
    steps.push_back(writeStep(text(6000, 'z')));
    steps.push_back(closeStep());
    return steps;
}

uint32_t badCount(FileSystem& fs) {
    Stats s{};
    EXPECT_EQ(fs.getStats(s), kOk);
    return s.badBlocks;
}

struct Outcome {
    std::map<std::string, std::string> tree;
    uint64_t writes = 0;
};

Outcome runClean(const std::vector<Step>& steps) {
    std::shared_ptr<Flash> flash;
    auto fs = freshFs(flash);
    uint64_t base = flash->writeOperations();
    Context c;
    for (size_t i = 0; i < steps.size(); i++) {
        EXPECT_GE(steps[i](*fs, c), 0) << "step " << i;
    }
    return {dumpTree(*fs), flash->writeOperations() - base};
}

// One failure at operation k of the workload: every request still succeeds, the tree at
// the end is the one without failures, the failed block is marked bad (if the failure
// was in a data block), and all of it survives a remount.
void failAt(const std::vector<Step>& steps, const Outcome& clean, uint64_t k, uint32_t& retired,
            uint32_t& metadataRetired) {
    std::shared_ptr<Flash> flash;
    auto fs = freshFs(flash);
    flash->armFailure(k);
    Context c;
    for (size_t i = 0; i < steps.size(); i++) {
        ASSERT_GE(steps[i](*fs, c), 0) << "failure at " << k << ", step " << i;
    }
    // A failed erase wears its block out: a later erase of it fails again.
    ASSERT_GE(flash->failures(), 1u) << "failure at " << k << " never fired";
    const uint32_t block = flash->lastFailedPage() / flash->geometry().pagesPerBlock;
    ASSERT_EQ(dumpTree(*fs), clean.tree) << "failure at " << k;
    ASSERT_EQ(fs->check(), std::vector<std::string>{}) << "failure at " << k;
    // A failed copy of a commit's last page retires its block with the next commit.
    putFile(*fs, "/after", "1");
    const uint32_t bad = badCount(*fs);
    ASSERT_EQ(bad, 1u) << "failure at " << k << " in block " << block;
    ASSERT_EQ(fs->check(), std::vector<std::string>{}) << "failure at " << k;
    const std::vector<uint32_t> home = metadataBlocks(*flash);
    metadataRetired += std::find(home.begin(), home.end(), block) != home.end();
    retired += bad;
    auto tree = dumpTree(*fs);
    fs = remount(flash);
    ASSERT_TRUE(fs);
    ASSERT_EQ(dumpTree(*fs), tree) << "failure at " << k << ", remounted";
    ASSERT_EQ(fs->check(), std::vector<std::string>{}) << "failure at " << k << ", remounted";
    ASSERT_EQ(badCount(*fs), bad);
    // The bad block is never given again.
    for (int i = 0; i < 12; i++) {
        putFile(*fs, "/more" + std::to_string(i), text(9000, char('a' + i)));
    }
    ASSERT_EQ(badCount(*fs), bad);
    ASSERT_EQ(fs->check(), std::vector<std::string>{});
}

TEST(GrownBad, AFailureAtAnyProgramOrEraseIsRetiredWithoutLoss) {
    const std::vector<Step> steps = workload();
    const Outcome clean = runClean(steps);
    ASSERT_GT(clean.writes, 100u);
    uint32_t retired = 0, metadataRetired = 0;
    for (uint64_t k = 1; k <= clean.writes; k++) {
        failAt(steps, clean, k, retired, metadataRetired);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
    std::printf(
        "grown bad blocks: %llu single failures injected, %u blocks retired, %u of them "
        "in the first metadata ring\n",
        (unsigned long long)clean.writes, retired, metadataRetired);
    EXPECT_EQ(retired, clean.writes);
    EXPECT_GT(metadataRetired, 10u);
}

}  // namespace
}  // namespace nandfs

namespace nandfs {
namespace {

using namespace test;

// A hot small-file workload on flash of a low endurance, to the end of its life: every
// request succeeds until no good block is left, the one that fails answers kErrNoSpace,
// and then the volume still mounts with every committed byte, checks clean, and counts
// its bad blocks. With most of the volume held by cold data too.
TEST(GrownBad, FlashWornToTheEndLosesNothingCommitted) {
    struct Case {
        const char* name;
        uint32_t coldFiles;
    } cases[] = {{"empty", 0}, {"80% cold", 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Geometry g = smallGeometry();
        g.endurance = 6;
        std::shared_ptr<Flash> flash;
        auto fs = freshFs(flash, g);
        std::map<std::string, std::string> committed;
        for (uint32_t i = 0; i < c.coldFiles; i++) {
            std::string path = "/cold" + std::to_string(i);
            putFile(*fs, path, std::string(g.blockSize() - 100, char('A' + i % 26)));
            committed[path] = readFile(*fs, path);
        }
        int32_t rc = kOk;
        uint32_t round = 0;
        for (; rc >= 0 && round < 100000; round++) {
            std::string path = "/hot" + std::to_string(round % 5);
            std::string data(300 + round % 1700, char('a' + round % 26));
            int32_t fd = fs->openFile(kRoot, path, kOpenWrite);
            if (fd == kErrNotFound) {
                rc = fs->createFile(kRoot, path, access(3, 3, 3));
                if (rc < 0) {
                    break;
                }
                fd = fs->openFile(kRoot, path, kOpenWrite);
            }
            if (fd < 0) {
                rc = fd;
                break;
            }
            // Opened for writing, the file is empty (committed so).
            committed[path] = "";
            rc =
                fs->write(fd, reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size()));
            if (rc >= 0) {
                committed[path] = data;
            }
            (void)fs->close(fd);
        }
        ASSERT_LT(round, 100000u) << "the flash never wore out";
        EXPECT_EQ(rc, kErrNoSpace) << "after " << round << " rounds";
        uint32_t worn = 0;
        for (uint32_t b = 0; b < g.blockCount; b++) {
            worn += flash->wornOut(b) || flash->wear(b) >= g.endurance;
        }
        EXPECT_GT(worn, 0u);
        std::printf("%s: %u rounds, %u blocks worn\n", c.name, round, worn);
        for (bool again : {false, true}) {
            if (again) {
                fs = remount(flash);
                ASSERT_TRUE(fs);
            }
            for (const auto& [path, data] : committed) {
                ASSERT_EQ(readFile(*fs, path), data) << path;
            }
            EXPECT_EQ(fs->check(), std::vector<std::string>{});
            Stats s{};
            ASSERT_EQ(fs->getStats(s), kOk);
            EXPECT_GT(s.badBlocks, 0u);
            EXPECT_EQ(s.freeBlocks + s.occupiedBlocks + s.badBlocks + s.reservedBlocks,
                      g.blockCount);
        }
    }
}

}  // namespace
}  // namespace nandfs

namespace nandfs {
namespace {

using namespace test;

// Cold data does not keep its blocks from wearing: once the most worn block is more than
// a sixteenth of the endurance ahead of the least worn one a file holds, that file block
// moves to the most worn free block, and the hot data wears the one it left. So under a
// hot workload beside 80% cold data every block wears, and the cold data stays whole. On
// an empty volume the hot data alone goes round every block: its blocks are not moved
// onto the worn ones.
TEST(WearLevelling, ColdDataMovesSoThatEveryBlockWears) {
    for (uint32_t coldFiles : {0u, 96u}) {
        SCOPED_TRACE(std::to_string(coldFiles) + " cold files");
        Geometry g{512, 16, 32, 128};
        g.endurance = 1000;
        std::shared_ptr<Flash> flash;
        auto fs = freshFs(flash, g, {}, 128);
        const uint32_t spread = g.endurance / 16;
        std::map<std::string, std::string> cold;
        for (uint32_t i = 0; i < coldFiles; i++) {
            std::string path = "/cold" + std::to_string(i);
            putFile(*fs, path, std::string(g.blockSize() - 7 * i, char('A' + i % 26)));
            cold[path] = readFile(*fs, path);
        }
        // Every block but the anchor's two, which are written only when the ring moves: the
        // metadata ring's blocks wear with the data blocks.
        const std::vector<uint32_t> anchor = anchorPlaces(*flash);
        auto spreadNow = [&](uint32_t& most) {
            uint32_t least = UINT32_MAX;
            most = 0;
            for (uint32_t b = 0; b < g.blockCount; b++) {
                if (std::find(anchor.begin(), anchor.end(), b) != anchor.end()) {
                    continue;
                }
                least = std::min(least, flash->wear(b));
                most = std::max(most, flash->wear(b));
            }
            return most - least;
        };
        uint32_t most = 0;
        for (uint32_t round = 0; most < 200; round++) {
            putFile(*fs, "/hot" + std::to_string(round % 3), std::string(300 + round % 700, 'h'));
            if (round % 500 == 0) {
                (void)spreadNow(most);
            }
        }
        // Every data block has worn with the rest, within two spreads (a cold block waits
        // for its turn, one move per few commits).
        EXPECT_LE(spreadNow(most), 2 * spread) << "most worn " << most;
        for (const auto& [path, data] : cold) {
            ASSERT_EQ(readFile(*fs, path), data) << path;
        }
        EXPECT_EQ(fs->check(), std::vector<std::string>{});
        fs = remount(flash);
        for (const auto& [path, data] : cold) {
            ASSERT_EQ(readFile(*fs, path), data) << path;
        }
    }
}

}  // namespace
}  // namespace nandfs

namespace nandfs {
namespace {

using namespace test;

// Failures drawn at random (one program or erase in 40) on volumes filled with cold
// files up to their last 24 free blocks, many runs of a workload of new files and
// removals, each run until ten failures: each request succeeds, or
// answers kErrNoSpace when there is no room and then changes nothing but the marks of the
// blocks that failed under it; at the end every committed byte is there, before and after
// a remount, check is clean, and every failure cost exactly one block once the next commit
// is made.
TEST(GrownBad, ManyFailuresOnFullVolumesLoseNothingCommitted) {
    Geometry g = smallGeometry();
    uint64_t failures = 0, refused = 0;
    for (uint64_t seed = 1; seed <= 130; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::shared_ptr<Flash> flash;
        auto fs = freshFs(flash, g);
        std::map<std::string, std::string> committed;
        // Cold files until the volume is full.
        for (uint32_t i = 0;; i++) {
            std::string path = "/c" + std::to_string(i);
            std::string data(g.blockSize() - 64 * (i % 3), char('A' + i % 26));
            if (fs->createFile(kRoot, path, access(3, 3, 3)) != kOk) {
                break;
            }
            committed[path] = "";
            int32_t fd = fs->openFile(kRoot, path, kOpenWrite);
            ASSERT_GE(fd, 0);
            int32_t rc =
                fs->write(fd, reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size()));
            ASSERT_EQ(fs->close(fd), kOk);
            if (rc < 0) {
                ASSERT_EQ(rc, kErrNoSpace);
                break;
            }
            committed[path] = data;
        }
        // Room for the workload and for the blocks that go bad under it.
        for (auto it = committed.begin(); it != committed.end();) {
            Stats st{};
            ASSERT_EQ(fs->getStats(st), kOk);
            if (st.freeBlocks >= 24) {
                break;
            }
            ASSERT_EQ(fs->remove(kRoot, it->first), kOk);
            it = committed.erase(it);
        }
        flash->setFailures(seed, 40);
        uint32_t next = 0;
        for (uint32_t round = 0; round < 200 && flash->failures() < 10; round++) {
            // Remove two files, then write a new one of up to four blocks (runs of whole blocks
            // too).
            for (int k = 0; k < 2 && !committed.empty(); k++) {
                auto it = committed.begin();
                std::advance(it, (seed * 7 + round * 13 + uint32_t(k)) % committed.size());
                int32_t rc = fs->remove(kRoot, it->first);
                ASSERT_TRUE(rc == kOk || rc == kErrNoSpace) << rc << " removing " << it->first;
                refused += rc == kErrNoSpace;
                if (rc == kOk) {
                    committed.erase(it);
                }
            }
            std::string path = "/n" + std::to_string(next++);
            int32_t rc = fs->createFile(kRoot, path, access(3, 3, 3));
            ASSERT_TRUE(rc == kOk || rc == kErrNoSpace) << rc << " creating " << path;
            if (rc != kOk) {
                refused++;
                continue;
            }
            committed[path] = "";
            int32_t fd = fs->openFile(kRoot, path, kOpenWrite);
            ASSERT_GE(fd, 0) << path;
            std::string data((seed * 977 + round * 4099) % (4 * g.blockSize()) + 1,
                             char('a' + round % 26));
            rc =
                fs->write(fd, reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size()));
            ASSERT_TRUE(rc == int32_t(data.size()) || rc == kErrNoSpace)
                << rc << " writing " << path;
            refused += rc == kErrNoSpace;
            if (rc >= 0) {
                committed[path] = data;
            }
            rc = fs->close(fd);
            ASSERT_TRUE(rc == kOk || rc == kErrNoSpace) << rc << " closing " << path;
        }
        flash->setFailures(0, 0);
        // A run of failures within one request may have taken the last free block: room
        // for the commit below.
        for (Stats st{}; fs->getStats(st) == kOk && st.freeBlocks == 0 && !committed.empty();) {
            ASSERT_EQ(fs->remove(kRoot, committed.begin()->first), kOk);
            committed.erase(committed.begin());
        }
        // A failed copy of a commit's last page retires its block with the next commit.
        putFile(*fs, "/after", "1");
        committed["/after"] = "1";
        failures += flash->failures();
        for (bool again : {false, true}) {
            if (again) {
                fs = remount(flash);
                ASSERT_TRUE(fs);
            }
            std::map<std::string, std::string> files;
            for (const auto& [path, entry] : dumpTree(*fs)) {
                if (path != "/") {
                    files[path] = readFile(*fs, path);
                }
            }
            ASSERT_EQ(files, committed) << (again ? "remounted" : "");
            ASSERT_EQ(fs->check(), std::vector<std::string>{});
            // A request refused for room keeps the marks of the blocks that failed under
            // it: none fails twice.
            ASSERT_EQ(badCount(*fs), flash->failures());
        }
    }
    std::printf(
        "grown bad blocks on full volumes: %llu failures injected over 130 runs, "
        "%llu requests refused for room\n",
        (unsigned long long)failures, (unsigned long long)refused);
    EXPECT_GE(failures, 1000u);
}

}  // namespace
}  // namespace nandfs

namespace nandfs {
namespace {

using namespace test;

// A volume full of one-block files but for free blocks (three unless said).
std::unique_ptr<FileSystem> nearlyFull(std::shared_ptr<Flash>& flash, uint32_t free = 3) {
    auto fs = freshFs(flash);
    const Geometry& g = flash->geometry();
    for (uint32_t i = 0;; i++) {
        Stats s{};
        EXPECT_EQ(fs->getStats(s), kOk);
        if (s.freeBlocks == free) {
            break;
        }
        putFile(*fs, "/c" + std::to_string(i), std::string(g.blockSize(), char('A' + i % 26)));
    }
    return fs;
}

int32_t writeNew(FileSystem& fs, const std::string& path, size_t size) {
    int32_t rc = fs.createFile(kRoot, path, access(3, 3, 3));
    if (rc != kOk) {
        return rc;
    }
    int32_t fd = fs.openFile(kRoot, path, kOpenWrite);
    if (fd < 0) {
        return fd;
    }
    std::string data(size, 'w');
    rc = fs.write(fd, reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size()));
    int32_t closed = fs.close(fd);
    return rc < 0 ? rc : closed;
}

// A write that needs every free block, and one of them fails under it, at each of the
// write's programs and erases: the write is refused for room, the tree is as before it,
// and the failed block stays retired (after a remount too) and is never used again.
TEST(GrownBad, ARequestRefusedForRoomKeepsTheBlocksThatFailedUnderIt) {
    std::shared_ptr<Flash> flash;
    auto fs = nearlyFull(flash);
    const uint32_t blockSize = flash->geometry().blockSize();
    ASSERT_EQ(writeNew(*fs, "/w", 0), kOk);
    const uint64_t before = flash->writeOperations();
    ASSERT_EQ(writeNew(*fs, "/w2", 0), kOk);
    const uint64_t create = flash->writeOperations() - before;
    const uint64_t start = flash->writeOperations();
    ASSERT_EQ(writeNew(*fs, "/w3", 3 * blockSize), kOk);
    const uint64_t ops = flash->writeOperations() - start - create;
    ASSERT_GT(ops, 3u * 16);
    uint32_t refused = 0;
    for (uint64_t k = 1; k <= ops; k++) {
        SCOPED_TRACE("failure at operation " + std::to_string(k) + " of the write");
        fs = nearlyFull(flash);
        ASSERT_EQ(fs->createFile(kRoot, "/w", access(3, 3, 3)), kOk);
        const std::map<std::string, std::string> tree = dumpTree(*fs);
        const std::vector<uint32_t> ring = metadataBlocks(*flash);
        int32_t fd = fs->openFile(kRoot, "/w", kOpenWrite);
        ASSERT_GE(fd, 0);
        const std::string data(3 * blockSize, 'w');
        flash->armFailure(k);
        int32_t rc =
            fs->write(fd, reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size()));
        ASSERT_EQ(fs->close(fd), kOk);
        ASSERT_EQ(flash->failures(), 1u);
        const uint32_t failed = flash->lastFailedPage() / flash->geometry().pagesPerBlock;
        if (std::find(ring.begin(), ring.end(), failed) != ring.end()) {
            // The commit's own program failed: the metadata goes on elsewhere in the ring.
            ASSERT_EQ(rc, int32_t(data.size()));
            continue;
        }
        refused++;
        ASSERT_EQ(rc, kErrNoSpace);
        for (bool again : {false, true}) {
            if (again) {
                fs = remount(flash);
                ASSERT_TRUE(fs);
            }
            ASSERT_EQ(dumpTree(*fs), tree) << (again ? "remounted" : "");
            ASSERT_EQ(fs->check(), std::vector<std::string>{});
            ASSERT_EQ(fs->grownBadBlocks(), std::vector<uint32_t>{failed});
            Stats s{};
            ASSERT_EQ(fs->getStats(s), kOk);
            ASSERT_EQ(s.freeBlocks, 2u);
        }
        // The two good blocks left take a write; the bad one is not erased again.
        const uint32_t wear = flash->wear(failed);
        ASSERT_EQ(writeNew(*fs, "/w", 2 * blockSize), kErrExists);
        fd = fs->openFile(kRoot, "/w", kOpenWrite);
        ASSERT_EQ(fs->write(fd, reinterpret_cast<const uint8_t*>(data.data()), 2 * blockSize),
                  int32_t(2 * blockSize));
        ASSERT_EQ(fs->close(fd), kOk);
        ASSERT_EQ(flash->wear(failed), wear);
        ASSERT_EQ(flash->failures(), 1u);
        ASSERT_EQ(fs->check(), std::vector<std::string>{});
    }
    EXPECT_GE(refused, 3u * 16);
}

// A program that fails in a block holding a file's committed pages (an append into its
// erased pages) retires it only once those pages are copied: with one free block the
// append succeeds with the block retired; with none it is refused, and the block, which
// still holds the file's pages, is not marked (that would lose them).
TEST(GrownBad, AFailedBlockHoldingCommittedPagesIsRetiredOnlyWithRoomForThem) {
    for (uint32_t free : {0u, 1u}) {
        SCOPED_TRACE(std::to_string(free) + " free blocks");
        std::shared_ptr<Flash> flash;
        auto fs = nearlyFull(flash, free + 1);
        const std::string first(512, 'a'), more(512, 'b');
        putFile(*fs, "/a", first);  // one page; the rest of its block erased
        Stats s{};
        ASSERT_EQ(fs->getStats(s), kOk);
        ASSERT_EQ(s.freeBlocks, free);
        const std::map<std::string, std::string> tree = dumpTree(*fs);
        int32_t fd = fs->openFile(kRoot, "/a", kOpenReadWrite);
        ASSERT_EQ(fs->seek(fd, 0, 2), 512);
        flash->armFailure(1);
        int32_t rc = fs->write(fd, reinterpret_cast<const uint8_t*>(more.data()), 512);
        ASSERT_EQ(fs->close(fd), kOk);
        ASSERT_EQ(flash->failures(), 1u);
        const uint32_t failed = flash->lastFailedPage() / flash->geometry().pagesPerBlock;
        for (bool again : {false, true}) {
            if (again) {
                fs = remount(flash);
                ASSERT_TRUE(fs);
            }
            if (free == 0) {
                ASSERT_EQ(rc, kErrNoSpace);
                ASSERT_EQ(dumpTree(*fs), tree);
                ASSERT_EQ(fs->grownBadBlocks(), std::vector<uint32_t>{});
            } else {
                ASSERT_EQ(rc, 512);
                ASSERT_EQ(readFile(*fs, "/a"), first + more);
                ASSERT_EQ(fs->grownBadBlocks(), std::vector<uint32_t>{failed});
            }
            ASSERT_EQ(fs->check(), std::vector<std::string>{});
        }
    }
}

// A power cut at each program and erase of such a refused write, its failure at the
// first erase: the remounted volume holds the tree as before the write, checks clean,
// and has the failed block retired once the marks' commit is made, free before.
TEST(GrownBad, APowerCutInARefusedRequestLeavesTheTreeAsBefore) {
    std::shared_ptr<Flash> flash;
    const uint32_t blockSize = smallGeometry().blockSize();
    const std::string data(3 * blockSize, 'w');
    auto refusedWrite = [&](FileSystem& fs) {
        int32_t fd = fs.openFile(kRoot, "/w", kOpenWrite);
        EXPECT_GE(fd, 0);
        flash->armFailure(1);
        int32_t rc =
            fs.write(fd, reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size()));
        (void)fs.close(fd);
        return rc;
    };
    auto fs = nearlyFull(flash);
    ASSERT_EQ(fs->createFile(kRoot, "/w", access(3, 3, 3)), kOk);
    const std::map<std::string, std::string> tree = dumpTree(*fs);
    uint64_t start = flash->writeOperations();
    ASSERT_EQ(refusedWrite(*fs), kErrNoSpace);
    const uint64_t ops = flash->writeOperations() - start;
    const uint32_t failed = flash->lastFailedPage() / flash->geometry().pagesPerBlock;
    ASSERT_EQ(fs->grownBadBlocks(), std::vector<uint32_t>{failed});
    uint32_t kept = 0;
    for (uint64_t cut = 1; cut <= ops; cut++) {
        for (CutMode mode : {CutMode::kNothing, CutMode::kTorn}) {
            SCOPED_TRACE("cut at operation " + std::to_string(cut));
            fs = nearlyFull(flash);
            ASSERT_EQ(fs->createFile(kRoot, "/w", access(3, 3, 3)), kOk);
            flash->armPowerCut(cut, mode);
            ASSERT_EQ(refusedWrite(*fs), kErrIo);
            flash->powerOn();
            fs = remount(flash);
            ASSERT_TRUE(fs);
            ASSERT_EQ(dumpTree(*fs), tree);
            ASSERT_EQ(fs->check(), std::vector<std::string>{});
            const std::vector<uint32_t> bad = fs->grownBadBlocks();
            ASSERT_TRUE(bad.empty() || bad == std::vector<uint32_t>{failed});
            // The marks' record is committed once its first copy is written: only a cut at
            // its second, the last operation, finds them kept.
            ASSERT_EQ(!bad.empty(), cut == ops);
            kept += !bad.empty();
        }
    }
    EXPECT_EQ(kept, 2u);
}

}  // namespace
}  // namespace nandfs
