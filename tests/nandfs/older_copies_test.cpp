// Well-formed older copies put back where newer ones lie, as a device meets them when a
// block is restored from an earlier image of itself: a data block from an earlier life
// of the same flash block (freed, erased and given again to the same file block), an
// abandoned write's pages in place of its retry, a checkpoint part taken from another
// checkpoint with its checksums made to fit. None of them may mount as a silently older
// or wrong state. A metadata block put back whole leaves what a crash of the PC leaves.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/nandfs/bytes.h"
#include "sim/nandfs/metadata.h"
#include "sim/nandfs/pages.h"
#include "tests/nandfs/support.h"

namespace nandfs {
namespace {

using namespace test;
using Tree = std::map<std::string, std::string>;

using RawBlock = std::vector<RawPage>;

RawBlock readBlock(Flash& flash, uint32_t block) {
    RawBlock b;
    const uint32_t ppb = flash.geometry().pagesPerBlock;
    for (uint32_t p = block * ppb; p < (block + 1) * ppb; p++) {
        b.push_back(readRaw(flash, p));
    }
    return b;
}

// Erases the block and programs it with the pages of an earlier copy of it.
void restoreBlock(Flash& flash, uint32_t block, const RawBlock& copy) {
    ASSERT_EQ(flash.erase(block), FlashResult::kOk);
    const uint32_t ppb = flash.geometry().pagesPerBlock;
    for (uint32_t k = 0; k < ppb; k++) {
        if (!copy[k].erased) {
            ASSERT_EQ(flash.program(block * ppb + k, copy[k].data.data(), copy[k].spare.data()),
                      FlashResult::kOk);
        }
    }
}

// The erase block whose first page begins with text; UINT32_MAX when none does.
uint32_t blockStartingWith(Flash& flash, const std::string& text) {
    const Geometry& g = flash.geometry();
    for (uint32_t b = 0; b < g.blockCount; b++) {
        RawPage r = readRaw(flash, b * g.pagesPerBlock);
        if (!r.erased && std::memcmp(r.data.data(), text.data(), text.size()) == 0) {
            return b;
        }
    }
    return UINT32_MAX;
}

std::string version(int k, size_t n) {
    std::string s = "version " + std::to_string(k) + " ";
    while (s.size() < n) {
        s.push_back(char('a' + (s.size() + k) % 26));
    }
    return s;
}

// Geometries with 16 blocks, so that the allocator comes round soon: one whose spare area
// holds only the tag and the code (the stamp is bound into the checksum alone), one with
// room for the stamp as well.
struct Shape {
    const char* what;
    Geometry geometry;
};
const Shape kShapes[] = {
    {"stamp in the checksum only", Geometry{512, 16, 16, 16}},
    {"stamp in the spare area too", Geometry{512, 32, 16, 16}},
};

// A file rewritten whole (its block freed, a fresh one taken) until its block is the
// one it had at first: the first version's pages, put back there whole or one page alone,
// are an older version of the very same flash pages, with the same owner, file block and
// pages in their tags.
TEST(OlderCopies, AnEarlierLifeOfTheSameDataBlockPutBackIsDamage) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.what);
        std::shared_ptr<Flash> flash;
        auto fs = freshFs(flash, shape.geometry);
        putFile(*fs, "/keep", "another file, untouched");
        const size_t size = 3 * 512 + 100;
        putFile(*fs, "/f", version(0, size));
        const uint32_t first = blockStartingWith(*flash, version(0, 16));
        ASSERT_NE(first, UINT32_MAX);
        const RawBlock earlier = readBlock(*flash, first);
        int k = 1;
        for (; k < 40; k++) {
            putFile(*fs, "/f", version(k, size));
            if (blockStartingWith(*flash, version(k, 16)) == first) {
                break;
            }
        }
        ASSERT_LT(k, 40) << "the allocator never came back to the block";
        const std::string now = version(k, size);
        ASSERT_EQ(readFile(*fs, "/f"), now);
        fs.reset();
        const std::vector<uint8_t> current = flash->imageBytes();
        const uint32_t ppb = shape.geometry.pagesPerBlock;
        for (int page = -1; page < 4; page++) {
            SCOPED_TRACE(page < 0 ? "the whole block" : "page " + std::to_string(page));
            std::string error;
            flash = Flash::fromBytes(current, error);
            ASSERT_TRUE(flash) << error;
            RawBlock put = readBlock(*flash, first);
            if (page < 0) {
                put = earlier;
            } else {
                put[size_t(page)] = earlier[size_t(page)];
            }
            restoreBlock(*flash, first, put);
            ASSERT_EQ(readRaw(*flash, first * ppb + uint32_t(std::max(page, 0))).data,
                      earlier[size_t(std::max(page, 0))].data);
            auto mounted = remount(flash);
            ASSERT_TRUE(mounted);
            EXPECT_EQ(readFile(*mounted, "/f"), "error " + std::to_string(kErrCorrupt));
            EXPECT_EQ(readFile(*mounted, "/keep"), "another file, untouched");
            auto findings = mounted->check();
            EXPECT_FALSE(findings.empty());
        }
    }
}

// A write cut off before its commit leaves its pages in a free block, under the stamp the
// next request gives too. The retried write does not take that block again, so the
// abandoned pages, put back in place of the retried ones, are damage, not data.
TEST(OlderCopies, AnAbandonedWritesPagesPutBackInPlaceOfItsRetryAreDamage) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.what);
        std::shared_ptr<Flash> flash;
        auto fs = freshFs(flash, shape.geometry);
        putFile(*fs, "/f", "");
        fs.reset();
        const std::vector<uint8_t> before = flash->imageBytes();
        const std::string abandoned = version(1, 1200), retried = version(2, 1200);
        // The write's flash operations, uncut.
        uint64_t writes = 0;
        {
            auto f = remount(flash);
            uint64_t at = flash->writeOperations();
            putFile(*f, "/f", abandoned);
            writes = flash->writeOperations() - at;
        }
        std::string error;
        flash = Flash::fromBytes(before, error);
        ASSERT_TRUE(flash) << error;
        {
            auto f = remount(flash);
            int32_t fd = f->openFile(kRoot, "/f", kOpenWrite);
            ASSERT_GE(fd, 0);
            flash->armPowerCut(writes - 1, CutMode::kNothing);  // the record's first copy
            EXPECT_LT(f->write(fd, reinterpret_cast<const uint8_t*>(abandoned.data()),
                               uint32_t(abandoned.size())),
                      0);
            ASSERT_TRUE(f->powerLost());
        }
        flash->powerOn();
        const uint32_t left = blockStartingWith(*flash, version(1, 16));
        ASSERT_NE(left, UINT32_MAX);
        const RawBlock pages = readBlock(*flash, left);
        {
            auto f = remount(flash);
            ASSERT_TRUE(f);
            EXPECT_EQ(readFile(*f, "/f"), "");
            EXPECT_EQ(f->damageReport(), "");
            putFile(*f, "/f", retried);
        }
        const uint32_t retry = blockStartingWith(*flash, version(2, 16));
        ASSERT_NE(retry, UINT32_MAX);
        EXPECT_NE(retry, left) << "the retry took the abandoned write's block";
        restoreBlock(*flash, retry, pages);
        auto f = remount(flash);
        ASSERT_TRUE(f);
        EXPECT_EQ(readFile(*f, "/f"), "error " + std::to_string(kErrCorrupt));
        EXPECT_FALSE(f->check().empty());
    }
}

// A volume with some history, and snapshots of its metadata blocks on the way.
class OlderMetadata : public ::testing::Test {
  protected:
    void start(const Geometry& geometry) {
        fs = freshFs(flash, geometry);
        meta = metadataBlocks(*flash);
    }

    // The metadata block that holds the mounted state, and the page after its records.
    std::pair<uint32_t, uint32_t> live() {
        State s;
        MetaPosition pos;
        std::string error;
        EXPECT_TRUE(loadState(*flash, meta, s, pos, error)) << error;
        return {meta[pos.ring], pos.nextPage};
    }

    std::shared_ptr<Flash> flash;
    std::unique_ptr<FileSystem> fs;
    std::vector<uint32_t> meta;
};

// A whole metadata block put back as it was earlier -- in its erase cycle, or in its
// previous life in the ring -- leaves metadata that is byte for byte a state the metadata
// area passed through; the data of the commits lost with it lies in blocks that state calls
// free, under later stamps. A crash of the PC during a write-back leaves the same: the
// data blocks' bits land before the metadata's. That is a whole state of the image, not
// damage: every crash image mounts and checks clean, and some of them do show data pages
// of later generations in free blocks.
TEST(OlderCopies, NewerDataBesideAnOlderStateIsWhatAPcCrashLeavesAndNoDamage) {
    // Blocks of 256 pages: the image's first bitmap sector, which a write-back puts last,
    // covers the metadata and the first 12 data blocks; a file of 14 blocks fills them, so
    // that the later files lie under other sectors.
    std::shared_ptr<Flash> flash = Flash::createInMemory(Geometry{512, 32, 256, 64}, {});
    std::string error;
    auto fs = FileSystem::formatNew(flash, FormatOptions{32}, error);
    ASSERT_TRUE(fs) << error;
    flash->modelWriteBack();
    const std::string filler = version(0, 14 * 256 * 512);
    putFile(*fs, "/a", filler);
    ASSERT_TRUE(flash->sync()) << flash->hostError();
    const size_t first = flash->recordedWrites();
    for (int k = 1; k < 6; k++) {
        putFile(*fs, "/f" + std::to_string(k), version(k, 700 + 300 * size_t(k)));
    }
    ASSERT_TRUE(flash->sync()) << flash->hostError();
    const size_t total = flash->recordedWrites();
    ASSERT_GT(total, first);
    fs.reset();
    uint32_t showingNewer = 0;
    for (size_t at = first + 1; at <= total; at++) {
        for (bool waiting : {false, true}) {
            SCOPED_TRACE("crash after " + std::to_string(at) + " writes" +
                         (waiting ? " in the wait after them" : ""));
            std::shared_ptr<Flash> after =
                Flash::fromBytes(flash->crashImage(at, at, waiting), error);
            ASSERT_TRUE(after) << error;
            auto mounted = FileSystem::mount(after, error);
            ASSERT_TRUE(mounted) << error;
            EXPECT_EQ(mounted->damageReport(), "");
            EXPECT_EQ(mounted->check(), std::vector<std::string>{});
            Attr attr;
            EXPECT_EQ(mounted->getAttr(kRoot, "/a", attr), kOk);
            mounted.reset();
            // Free blocks whose first page carries a stamp later than the commit after the
            // mounted state.
            State state;
            MetaPosition pos;
            ASSERT_TRUE(loadState(*after, metadataBlocks(*after), state, pos, error)) << error;
            const Geometry& g = after->geometry();
            for (uint32_t b = 0; b < g.blockCount; b++) {
                if (state.fat[b] != kFatFree) {
                    continue;
                }
                RawPage r = readRaw(*after, b * g.pagesPerBlock);
                PageBinding carried{b * g.pagesPerBlock, true, 0, true};
                carried.strong = pos.version >= kFormatVersionStrong;
                PageCheck c = openPage(g, r.data.data(), r.spare.data(), carried);
                if (!r.erased && c.intact && int32_t(c.stamp - pos.nextStamp) > 0) {
                    showingNewer++;
                    break;
                }
            }
            // The volume goes on from there.
            auto again = remount(after);
            ASSERT_TRUE(again);
            putFile(*again, "/after", version(9, 2000));
            again = remount(after);
            ASSERT_TRUE(again);
            EXPECT_EQ(readFile(*again, "/after"), version(9, 2000));
            EXPECT_EQ(again->damageReport(), "");
        }
    }
    EXPECT_GT(showingNewer, 0u) << "no crash image showed data newer than its metadata";
}

// A middle part of the live checkpoint replaced by the same part of an earlier checkpoint,
// renumbered, with its header checksum and its code made to fit: every page of the
// checkpoint is valid and in sequence, but the parts are not the ones written together.
// The requests change only access values, so that any mix of parts keeps the structural
// rules: only the digest in the last part tells the mix from a state the volume had.
TEST_F(OlderMetadata, ACheckpointPartFromAnotherCheckpointIsDamage) {
    start(Geometry{512, 16, 16, 64});
    const int files = 40;  // node entries over every part of the checkpoint
    for (int i = 0; i < files; i++) {
        ASSERT_EQ(fs->createFile(kRoot, "/f" + std::to_string(i), access(3, 3, 3)), kOk);
    }
    std::vector<Tree> history{dumpTree(*fs)};
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < files; i++) {
            Attr a = access(3, uint8_t((round + i) % 4), uint8_t((round * 3 + i) % 4));
            ASSERT_EQ(fs->setAttr(kRoot, "/f" + std::to_string(i), a), kOk);
            history.push_back(dumpTree(*fs));
        }
    }
    fs.reset();
    const Geometry g = flash->geometry();
    const uint32_t ppb = g.pagesPerBlock;
    auto [liveBlock, next] = live();
    auto partOf = [&](uint32_t block, uint32_t part) {
        return readRaw(*flash, block * ppb + part);
    };
    const RawPage head = partOf(liveBlock, 0);
    const uint32_t parts = head.data[6];
    ASSERT_GE(parts, 3u);
    const uint64_t seq = load64(&head.data[8]);
    uint32_t replaced = 0;
    const std::vector<uint8_t> pristine = flash->imageBytes();
    for (uint32_t other : meta) {
        if (other == liveBlock || partOf(other, 0).erased || partOf(other, 0).data[4] != 1) {
            continue;
        }
        for (uint32_t part = 1; part + 1 < parts; part++) {
            RawPage from = partOf(other, part);
            RawPage to = partOf(liveBlock, part);
            if (std::memcmp(from.data.data() + kMetaHeaderBytes, to.data.data() + kMetaHeaderBytes,
                            g.pageSize - kMetaHeaderBytes) == 0) {
                continue;  // the same bytes: no other state
            }
            std::string error;
            flash = Flash::fromBytes(pristine, error);
            ASSERT_TRUE(flash) << error;
            store64(&from.data[8], seq + part);
            uint32_t crc = checksum(from.data.data(), 24);
            store32(&from.data[24],
                    checksum(from.data.data() + kMetaHeaderBytes, load32(&from.data[16]), crc));
            sealMetaPage(g, from.data.data(), from.spare.data());
            overwrite(*flash, liveBlock * ppb + part, from);
            const std::string what =
                "part " + std::to_string(part) + " from block " + std::to_string(other);
            auto mounted = FileSystem::mount(flash, error);
            ASSERT_TRUE(mounted) << what << ": " << error;
            Tree tree = dumpTree(*mounted);
            EXPECT_NE(std::find(history.begin(), history.end(), tree), history.end())
                << what << ": a state the volume never had";
            EXPECT_NE(mounted->damageReport(), "") << what << ": mounted without a word";
            EXPECT_FALSE(mounted->check().empty()) << what;
            replaced++;
        }
    }
    EXPECT_GE(replaced, 4u) << "too few differing parts to try";
}

// ---- an old volume: generations past 32 bits ----

// A volume whose generation has run long: a fresh one's state laid out again as a
// checkpoint of generation `seq`. Allocation stamps are the generation's low 32 bits:
// they wrap while the generation goes on.
struct HighGeneration {
    const char* name;
    uint64_t seq;
};

void PrintTo(const HighGeneration& c, std::ostream* os) {
    *os << c.name;
}

class OldVolume : public ::testing::TestWithParam<HighGeneration> {};

// Files written, rewritten and removed, each request a commit, across the generation
// where the stamps wrap (or far past it): the commits stay records in the ring block
// (a checkpoint only when a block is full), and every state mounts again whole and
// checks clean.
TEST_P(OldVolume, CommitsStayRecordsAndEveryStateMountsWholeAcrossTheStampsWrap) {
    const Geometry g{512, 16, 64, 64};
    std::shared_ptr<Flash> flash;
    auto fs = freshFs(flash, g);
    fs.reset();
    const std::vector<uint32_t> meta = metadataBlocks(*flash);
    {
        State s;
        MetaPosition pos;
        std::string error;
        ASSERT_TRUE(loadState(*flash, meta, s, pos, error)) << error;
        ASSERT_EQ(pos.version, kFormatVersionStamped);
        uint32_t block = meta[(pos.ring + 1) % meta.size()];
        ASSERT_EQ(flash->erase(block), FlashResult::kOk);
        auto pages = buildCheckpoint(g.pageSize, s, GetParam().seq);
        for (uint32_t part = 0; part < pages.size(); part++) {
            ASSERT_EQ(programMetaPage(*flash, block * g.pagesPerBlock + part, pages[part]),
                      FlashResult::kOk);
        }
        // The last part twice, as every commit's last page.
        ASSERT_EQ(
            programMetaPage(*flash, block * g.pagesPerBlock + uint32_t(pages.size()), pages.back()),
            FlashResult::kOk);
    }
    fs = remount(flash);
    ASSERT_TRUE(fs);
    auto ringErases = [&] {
        uint32_t n = 0;
        for (uint32_t b : meta) {
            n += flash->wear(b);
        }
        return n;
    };
    const uint32_t erasesBefore = ringErases();
    int commits = 0;
    for (int step = 0; step < 60 && !HasFatalFailure(); step++) {
        std::string name = "/f" + std::to_string(step % 4);
        if (step % 7 == 6) {
            ASSERT_EQ(fs->remove(kRoot, name), kOk);
            commits++;
        } else {
            putFile(*fs, name, std::string(300 + size_t(step) * 97 % 3000, char('a' + step % 26)));
            commits += 2;
        }
        if (step % 10 == 9) {
            Tree tree = dumpTree(*fs);
            fs = remount(flash);
            ASSERT_TRUE(fs);
            EXPECT_EQ(dumpTree(*fs), tree) << "after step " << step;
            EXPECT_EQ(fs->check(), std::vector<std::string>{}) << "after step " << step;
            EXPECT_EQ(fs->damageReport(), "") << "after step " << step;
        }
    }
    // Some 28 records fill a block: one checkpoint per commit would erase a ring block
    // each time.
    EXPECT_LT(ringErases() - erasesBefore, uint32_t(commits / 8)) << commits << " commits";
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, OldVolume,
    ::testing::Values(HighGeneration{"JustBelowTheWrap", (uint64_t(1) << 32) - 40},
                      HighGeneration{"OneGenerationLaterBelowTheWrap", (uint64_t(1) << 32) - 39},
                      HighGeneration{"FarPastTheWrap", (uint64_t(5) << 32) + 12345}),
    [](const ::testing::TestParamInfo<HighGeneration>& info) { return info.param.name; });

}  // namespace
}  // namespace nandfs
