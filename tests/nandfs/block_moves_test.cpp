// A file block moved by the file system on its own (scrubbed because its stored bits
// needed correcting, or levelled because it holds cold data on a little worn block): a
// program or erase that fails under the move retires its block at once, in the move's
// commit, and the move is made elsewhere; a power cut at any step leaves the block where
// it was or where it went, with nothing lost.
#include <gtest/gtest.h>

#include <functional>

#include "sim/nandfs/metadata.h"
#include "tests/nandfs/support.h"

namespace nandfs {
namespace {

using namespace test;

// The first block of the file called name, as the newest state on flash has it.
uint32_t headOnFlash(Flash& flash, const std::string& name) {
    State s;
    MetaPosition pos;
    std::string error;
    EXPECT_TRUE(loadState(flash, findMetadata(flash), s, pos, error)) << error;
    for (const Node& n : s.nodes) {
        if (n.type == kNodeFile && n.nameString() == name) {
            return n.head;
        }
    }
    return kFatEnd;
}

std::string coldData(const Geometry& g) {
    std::string s;
    for (uint32_t i = 0; i + 100 < g.blockSize(); i++) {
        s.push_back(char('A' + i % 23));
    }
    return s;
}

// The last block, free, worn this far ahead of the rest: levelling moves /cold onto it.
constexpr uint32_t kWornAhead = 20;

// A move and the request after which the file system makes it.
struct MoveCase {
    const char* name;
    // A volume holding /cold (one block) that the trigger will move.
    std::function<void(std::shared_ptr<Flash>&, std::unique_ptr<FileSystem>&)> setUp;
    // The request after which /cold moves; its answer.
    std::function<int32_t(FileSystem&)> trigger;
    uint32_t target;  // where a clean move takes /cold (kFatEnd: anywhere)
};

Geometry movesGeometry() {
    Geometry g = smallGeometry();
    g.endurance = 64;  // a levelling threshold of 4 erases
    return g;
}

// Levelling looks every few commits: the folders made before the one it follows.
uint32_t foldersBeforeLevelling() {
    std::shared_ptr<Flash> flash;
    auto fs = freshFs(flash, movesGeometry());
    putFile(*fs, "/cold", coldData(flash->geometry()));
    const uint32_t last = flash->geometry().blockCount - 1;
    for (uint32_t i = 0; i < kWornAhead; i++) {
        EXPECT_EQ(flash->erase(last), FlashResult::kOk);
    }
    const uint32_t home = headOnFlash(*flash, "cold");
    for (uint32_t i = 0; i < 40; i++) {
        EXPECT_EQ(fs->createDir(kRoot, "/d" + std::to_string(i), access(3, 3, 3)), kOk);
        if (headOnFlash(*flash, "cold") != home) {
            return i;
        }
    }
    ADD_FAILURE() << "levelling never moved /cold";
    return 0;
}

std::vector<MoveCase> moveCases() {
    const uint32_t folders = foldersBeforeLevelling();
    const uint32_t last = movesGeometry().blockCount - 1;
    return {
        {"levelling",
         [=](std::shared_ptr<Flash>& flash, std::unique_ptr<FileSystem>& fs) {
             fs = freshFs(flash, movesGeometry());
             putFile(*fs, "/cold", coldData(flash->geometry()));
             for (uint32_t i = 0; i < kWornAhead; i++) {
                 ASSERT_EQ(flash->erase(last), FlashResult::kOk);
             }
             for (uint32_t i = 0; i < folders; i++) {
                 ASSERT_EQ(fs->createDir(kRoot, "/d" + std::to_string(i), access(3, 3, 3)), kOk);
             }
         },
         [=](FileSystem& fs) {
             return fs.createDir(kRoot, "/d" + std::to_string(folders), access(3, 3, 3));
         },
         last},
        {"scrub",
         [](std::shared_ptr<Flash>& flash, std::unique_ptr<FileSystem>& fs) {
             fs = freshFs(flash, movesGeometry());
             putFile(*fs, "/cold", coldData(flash->geometry()));
             // One stored bit flipped in its third page: the next read needs correcting.
             const uint32_t home = headOnFlash(*flash, "cold");
             flash->corrupt(home * flash->geometry().pagesPerBlock + 2, 77, 0x08);
         },
         [](FileSystem& fs) -> int32_t {
             int32_t fd = fs.openFile(kRoot, "/cold", kOpenRead);
             if (fd < 0) {
                 return fd;
             }
             std::string buf(coldData(movesGeometry()).size(), '\0');
             int32_t rc = fs.read(fd, reinterpret_cast<uint8_t*>(buf.data()), uint32_t(buf.size()));
             (void)fs.close(fd);
             return rc == int32_t(buf.size()) && buf == coldData(movesGeometry()) ? kOk
                                                                                  : kErrCorrupt;
         },
         kFatEnd},
    };
}

// The programs and erases of the trigger, the move's included, in a clean run; and where
// /cold was before and went.
struct CleanMove {
    uint64_t ops = 0;
    uint32_t from = kFatEnd, to = kFatEnd;
};

CleanMove cleanMove(const MoveCase& c) {
    std::shared_ptr<Flash> flash;
    std::unique_ptr<FileSystem> fs;
    c.setUp(flash, fs);
    CleanMove m;
    m.from = headOnFlash(*flash, "cold");
    const uint64_t start = flash->writeOperations();
    EXPECT_EQ(c.trigger(*fs), kOk);
    m.ops = flash->writeOperations() - start;
    m.to = headOnFlash(*flash, "cold");
    EXPECT_NE(m.to, m.from) << c.name << ": the move was not made";
    if (c.target != kFatEnd) {
        EXPECT_EQ(m.to, c.target) << c.name;
    }
    return m;
}

// A failure at each program and erase of the trigger: the request succeeds, the block that
// failed is retired before any other request meets it, /cold has moved (not onto it) and
// reads back whole, the check is clean, and all of it holds after a remount.
TEST(BlockMoves, AFailureUnderAMoveRetiresItsBlockAtOnce) {
    for (const MoveCase& c : moveCases()) {
        SCOPED_TRACE(c.name);
        const CleanMove clean = cleanMove(c);
        ASSERT_GT(clean.ops, 16u);
        uint32_t inMove = 0;
        for (uint64_t k = 1; k <= clean.ops; k++) {
            SCOPED_TRACE("failure at operation " + std::to_string(k));
            std::shared_ptr<Flash> flash;
            std::unique_ptr<FileSystem> fs;
            c.setUp(flash, fs);
            const std::vector<uint32_t> ring = metadataBlocks(*flash);
            flash->armFailure(k);
            ASSERT_EQ(c.trigger(*fs), kOk);
            ASSERT_EQ(flash->failures(), 1u);
            const uint32_t failed = flash->lastFailedPage() / flash->geometry().pagesPerBlock;
            const uint32_t now = headOnFlash(*flash, "cold");
            ASSERT_NE(now, clean.from) << "the move was not made";
            ASSERT_NE(now, failed);
            if (std::find(ring.begin(), ring.end(), failed) == ring.end()) {
                inMove++;
                ASSERT_EQ(fs->grownBadBlocks(), std::vector<uint32_t>{failed});
            }
            for (bool again : {false, true}) {
                if (again) {
                    fs = remount(flash);
                    ASSERT_TRUE(fs);
                }
                ASSERT_EQ(readFile(*fs, "/cold"), coldData(flash->geometry()));
                ASSERT_EQ(fs->check(), std::vector<std::string>{});
            }
        }
        // The erase and every program of the block the move writes.
        EXPECT_GE(inMove, 1 + 15u);
    }
}

// A power cut at each program and erase of the trigger, whole or torn: the remounted
// volume has /cold where it was or where the clean move took it, whole, and checks clean;
// a cut late enough finds the move made.
TEST(BlockMoves, APowerCutDuringAMoveLeavesTheBlockWhereItWasOrWhereItWent) {
    for (const MoveCase& c : moveCases()) {
        SCOPED_TRACE(c.name);
        const CleanMove clean = cleanMove(c);
        uint32_t moved = 0, stayed = 0;
        for (uint64_t cut = 1; cut <= clean.ops; cut++) {
            for (CutMode mode : {CutMode::kNothing, CutMode::kTorn}) {
                SCOPED_TRACE("cut at operation " + std::to_string(cut));
                std::shared_ptr<Flash> flash;
                std::unique_ptr<FileSystem> fs;
                c.setUp(flash, fs);
                flash->armPowerCut(cut, mode);
                (void)c.trigger(*fs);
                ASSERT_FALSE(flash->powered());
                flash->powerOn();
                fs = remount(flash);
                ASSERT_TRUE(fs);
                // Where the mount finds it (a read may scrub it again).
                const uint32_t now = headOnFlash(*flash, "cold");
                ASSERT_TRUE(now == clean.from || now == clean.to) << now;
                moved += now == clean.to;
                stayed += now == clean.from;
                ASSERT_EQ(readFile(*fs, "/cold"), coldData(flash->geometry()));
                ASSERT_EQ(fs->check(), std::vector<std::string>{});
            }
        }
        EXPECT_GT(moved, 0u);
        EXPECT_GT(stayed, 0u);
    }
}

}  // namespace
}  // namespace nandfs
