// Damage to the metadata as a device meets it -- flipped bits, a zeroed checksum, a page
// forged with fresh checksums, a valid page copied where it does not belong, a stale
// record in the place of a newer one -- never mounts a silently older or wrong state:
// the mount gives the newest state, or an older one of the volume's own history with a
// report that check() repeats, or refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "sim/nandfs/bytes.h"
#include "sim/nandfs/metadata.h"
#include "sim/nandfs/pages.h"
#include "tests/nandfs/old_formats.h"
#include "tests/nandfs/support.h"

namespace nandfs {
namespace {

using namespace test;
using Tree = std::map<std::string, std::string>;

bool isErased(const RawPage& r) {
    auto ones = [](const std::vector<uint8_t>& v) {
        return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0xff; });
    };
    return ones(r.data) && ones(r.spare);
}

class MetadataDamage : public ::testing::Test {
  protected:
    void SetUp() override {
        fs = freshFs(flash);
        history.push_back(dumpTree(*fs));
        // One request, one commit each: every state between them is one of the history.
        std::vector<std::function<int32_t()>> steps = {
            [&] { return fs->createDir(kRoot, "/a", access(3, 3, 3)); },
            [&] { return fs->createFile(kRoot, "/a/one", access(3, 3, 1)); },
            [&] { return writeAll("/a/one", "first file"); },
            [&] { return fs->createDir(kRoot, "/b", access(3, 1, 0)); },
            [&] { return fs->createFile(kRoot, "/b/two", access(3, 3, 3)); },
            [&] { return writeAll("/b/two", std::string(1500, 't')); },
            [&] { return fs->createFile(kRoot, "/c", access(3, 3, 3)); },
            [&] { return fs->rename(kRoot, "/c", "/a/c"); },
            [&] { return fs->createFile(kRoot, "/~put.tmp", access(3, 3, 3)); },
            [&] { return fs->remove(kRoot, "/~put.tmp"); },
            [&] { return fs->createDir(kRoot, "/late", access(3, 3, 3)); },
            [&] { return fs->createFile(kRoot, "/late/f", access(3, 3, 3)); },
        };
        for (auto& step : steps) {
            ASSERT_EQ(step(), kOk);
            history.push_back(dumpTree(*fs));
        }
        newest = history.back();
        pristine = flash->imageBytes();
        const uint32_t ppb = flash->geometry().pagesPerBlock;
        for (uint32_t b : metadataBlocks(*flash)) {
            for (uint32_t p = b * ppb; p < (b + 1) * ppb; p++) {
                if (!isErased(readRaw(*flash, p))) {
                    metaPages.push_back(p);
                }
            }
        }
        MetaPosition pos;
        State state;
        std::string error;
        ASSERT_TRUE(loadState(*flash, metadataBlocks(*flash), state, pos, error)) << error;
        liveFirst = metadataBlocks(*flash)[pos.ring] * ppb;
        liveNext = liveFirst + pos.nextPage;
    }

    int32_t writeAll(const std::string& path, const std::string& text) {
        int32_t fd = fs->openFile(kRoot, path, kOpenWrite);
        if (fd < 0) {
            return fd;
        }
        int32_t n =
            fs->write(fd, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()));
        (void)fs->close(fd);
        return n == int32_t(text.size()) ? kOk : n;
    }

    std::shared_ptr<Flash> copy() {
        std::string error;
        std::shared_ptr<Flash> f = Flash::fromBytes(pristine, error);
        EXPECT_TRUE(f) << error;
        return f;
    }

    // The rule every damaged image keeps. With clean set, the damage is within what the
    // code corrects: the newest state, no report, a clean check.
    void judge(std::shared_ptr<Flash> damaged, const std::string& what, bool clean = false) {
        std::string error;
        auto mounted = FileSystem::mount(damaged, error);
        if (!mounted) {
            EXPECT_FALSE(clean) << what << ": " << error;
            EXPECT_FALSE(error.empty()) << what;
            refused++;
            return;
        }
        Tree tree = dumpTree(*mounted);
        if (clean) {
            EXPECT_EQ(tree, newest) << what;
            EXPECT_EQ(mounted->damageReport(), "") << what;
            EXPECT_EQ(mounted->check(), std::vector<std::string>{}) << what;
            return;
        }
        if (tree == newest) {
            newestKept++;
            return;
        }
        olderReported++;
        EXPECT_NE(mounted->damageReport(), "") << what << ": an older state without a word";
        EXPECT_FALSE(mounted->check().empty()) << what << ": check passes an older state";
        EXPECT_NE(std::find(history.begin(), history.end(), tree), history.end())
            << what << ": a state the volume never had";
    }

    std::shared_ptr<Flash> flash;
    std::unique_ptr<FileSystem> fs;
    std::vector<Tree> history;
    Tree newest;
    std::vector<uint8_t> pristine;
    std::vector<uint32_t> metaPages;
    uint32_t liveFirst = 0, liveNext = 0;
    int refused = 0, newestKept = 0, olderReported = 0;
};

TEST_F(MetadataDamage, OneFlippedBitInAnyMetadataPageIsCorrected) {
    const Geometry& g = flash->geometry();
    ASSERT_GT(metaPages.size(), 8u);
    for (uint32_t page : metaPages) {
        for (uint32_t offset : {0u, 7u, 24u, 27u, 100u, g.pageSize - 1, g.pageSize, g.pageSize + 11,
                                g.pageSize + 12, g.pageSize + g.spareSize - 1}) {
            auto f = copy();
            f->corrupt(page, offset, uint8_t(1u << (offset % 8)));
            judge(f, "page " + std::to_string(page) + " offset " + std::to_string(offset), true);
        }
    }
}

// A metadata page whose stored bits needed correcting is rewritten by the next commit:
// the mount after it corrects nothing.
TEST_F(MetadataDamage, ACorrectedMetadataPageIsRewrittenByTheNextCommit) {
    auto f = copy();
    f->corrupt(liveFirst + 1, 300, 0x08);  // a checkpoint part of the live block
    auto mounted = remount(f);
    ASSERT_TRUE(mounted);
    EXPECT_EQ(dumpTree(*mounted), newest);
    EXPECT_GE(mounted->counters().eccCorrected, 1u);
    ASSERT_EQ(mounted->createDir(kRoot, "/after", access(3, 3, 3)), kOk);
    mounted = remount(f);
    ASSERT_TRUE(mounted);
    EXPECT_EQ(mounted->counters().eccCorrected, 0u);
    EXPECT_EQ(mounted->check(), std::vector<std::string>{});
}

// Damage of one page beyond the code, in every metadata page, in several shapes.
TEST_F(MetadataDamage, OneDamagedPageAnywhereIsNeverSilent) {
    const Geometry& g = flash->geometry();
    struct Kind {
        const char* name;
        std::function<void(Flash&, uint32_t)> apply;
    };
    std::vector<Kind> kinds = {
        {"two bits in a sector", [](Flash& f, uint32_t p) { f.corrupt(p, 40, 0x21); }},
        {"two bits in the spare tag",
         [&](Flash& f, uint32_t p) { f.corrupt(p, g.pageSize + 2, 0x81); }},
        {"a byte of each sector",
         [&](Flash& f, uint32_t p) {
             for (uint32_t s = 0; s < g.pageSize; s += 512) {
                 f.corrupt(p, s + 77, 0xff);
             }
         }},
        {"zeroed header checksum",
         [](Flash& f, uint32_t p) {
             RawPage r = readRaw(f, p);
             for (uint32_t i = 24; i < 28; i++) {
                 f.corrupt(p, i, r.data[i]);
             }
         }},
        {"payload changed, header checksum recomputed",
         [&](Flash& f, uint32_t p) {
             RawPage r = readRaw(f, p);
             r.data[kMetaHeaderBytes + 3] ^= 0x5a;
             uint32_t len = load32(&r.data[16]);
             uint32_t crc = checksum(r.data.data(), 24);
             store32(&r.data[24], checksum(r.data.data() + kMetaHeaderBytes, len, crc));
             overwrite(f, p, r);
         }},
        {"page zeroed",
         [&](Flash& f, uint32_t p) {
             RawPage r = readRaw(f, p);
             std::fill(r.data.begin(), r.data.end(), 0);
             std::fill(r.spare.begin(), r.spare.end(), 0);
             overwrite(f, p, r);
         }},
    };
    for (const Kind& kind : kinds) {
        for (uint32_t page : metaPages) {
            auto f = copy();
            kind.apply(*f, page);
            judge(f, std::string(kind.name) + ", page " + std::to_string(page));
        }
    }
    // Every page of a commit but the checkpoints' first parts has a copy or a later state
    // to fall back from: most damage keeps the newest state.
    EXPECT_GT(newestKept, olderReported);
}

// A valid metadata page copied where it does not belong: after the end of the live
// records, or in the place of a newer record.
TEST_F(MetadataDamage, ValidPagesInTheWrongPlaceAreReported) {
    ASSERT_LT(liveNext, liveFirst + flash->geometry().pagesPerBlock);
    {
        auto f = copy();
        RawPage old = readRaw(*f, liveFirst);  // the checkpoint's first part
        ASSERT_EQ(f->program(liveNext, old.data.data(), old.spare.data()), FlashResult::kOk);
        std::string error;
        auto mounted = FileSystem::mount(f, error);
        ASSERT_TRUE(mounted) << error;
        EXPECT_EQ(dumpTree(*mounted), newest);
        EXPECT_NE(mounted->damageReport(), "");
        EXPECT_FALSE(mounted->check().empty());
    }
    // A stale record (both copies) in the place of a later one: the later commits are
    // lost, and said to be.
    uint32_t firstDelta = liveFirst;
    while (readRaw(*flash, firstDelta).data[4] != kMetaDelta) {
        firstDelta++;
    }
    ASSERT_LT(firstDelta + 3, liveNext);
    auto f = copy();
    overwrite(*f, firstDelta + 2, readRaw(*f, firstDelta));
    overwrite(*f, firstDelta + 3, readRaw(*f, firstDelta + 1));
    judge(f, "stale record");
    EXPECT_EQ(olderReported, 1);
}

// Both copies of a record lost: the commits after it are named, with the files they
// touched -- by path where their folders are known, else by name.
TEST_F(MetadataDamage, LostRecordsNameTheirGenerationsAndFiles) {
    auto f = copy();
    uint32_t victim = liveNext - 4;  // the record before the newest, and its copy
    f->corrupt(victim, 50, 0x03);
    f->corrupt(victim + 1, 50, 0x03);
    std::string error;
    auto mounted = FileSystem::mount(f, error);
    ASSERT_TRUE(mounted) << error;
    EXPECT_EQ(dumpTree(*mounted), history[history.size() - 3]);
    std::string report = mounted->damageReport();
    EXPECT_NE(report.find("lost 1 later commit (generation "), std::string::npos) << report;
    EXPECT_NE(report.find("touching f"), std::string::npos) << report;  // its folder is lost
    auto findings = mounted->check();
    ASSERT_FALSE(findings.empty());
    EXPECT_EQ(findings.front(), report);
}

TEST(MetadataDamageLongBlock, LostRecordsNameThePathsTheyTouched) {
    std::shared_ptr<Flash> flash;
    auto fs = freshFs(flash, Geometry{512, 16, 32, 64});
    ASSERT_EQ(fs->createDir(kRoot, "/x", access(3, 3, 3)), kOk);
    ASSERT_EQ(fs->createDir(kRoot, "/y", access(3, 3, 3)), kOk);
    auto before = dumpTree(*fs);
    ASSERT_EQ(fs->createFile(kRoot, "/x/f", access(3, 3, 3)), kOk);
    ASSERT_EQ(fs->createDir(kRoot, "/x/g", access(3, 3, 3)), kOk);
    ASSERT_EQ(fs->remove(kRoot, "/y"), kOk);
    // The checkpoint and the copy of its last part, then two pages a record: the third
    // record's.
    const uint32_t third = checkpointPages(512, 64, 64) + 1 + 2 * 2;
    flash->corrupt(third, 70, 0x06);
    flash->corrupt(third + 1, 70, 0x06);
    fs = remount(flash);
    ASSERT_TRUE(fs);
    EXPECT_EQ(dumpTree(*fs), before);
    std::string report = fs->damageReport();
    EXPECT_NE(report.find("lost 2 later commits"), std::string::npos) << report;
    EXPECT_NE(report.find("touching /x/g, /y"), std::string::npos) << report;
    EXPECT_NE(report.find("2 metadata pages damaged"), std::string::npos) << report;
}

// A record whose two copies both pass every checksum but differ (one forged whole) is
// reported; the first copy is kept.
TEST_F(MetadataDamage, CopiesThatDifferAreReported) {
    auto f = copy();
    uint32_t second = liveNext - 1;
    RawPage r = readRaw(*f, second);
    r.data[kMetaHeaderBytes + 10] ^= 0x01;  // a byte of a node entry
    uint32_t len = load32(&r.data[16]);
    uint32_t crc = checksum(r.data.data(), 24);
    store32(&r.data[24], checksum(r.data.data() + kMetaHeaderBytes, len, crc));
    sealMetaPage(f->geometry(), r.data.data(), r.spare.data());
    overwrite(*f, second, r);
    std::string error;
    auto mounted = FileSystem::mount(f, error);
    ASSERT_TRUE(mounted) << error;
    EXPECT_EQ(dumpTree(*mounted), newest);
    EXPECT_NE(mounted->damageReport().find("copies differ"), std::string::npos)
        << mounted->damageReport();
}

// A damaged first copy is made good by the second, counted, and the next commit rewrites
// the metadata whole.
TEST_F(MetadataDamage, ARecordReadFromItsCopyIsCountedAndRewritten) {
    auto f = copy();
    f->corrupt(liveNext - 2, 60, 0x0f);
    std::string error;
    auto mounted = FileSystem::mount(f, error);
    ASSERT_TRUE(mounted) << error;
    EXPECT_EQ(dumpTree(*mounted), newest);
    EXPECT_EQ(mounted->damageReport(), "");
    EXPECT_EQ(mounted->counters().metaFromCopy, 1u);
    ASSERT_EQ(mounted->createDir(kRoot, "/after", access(3, 3, 3)), kOk);
    mounted = remount(f);
    ASSERT_TRUE(mounted);
    EXPECT_EQ(mounted->counters().metaFromCopy, 0u);
    EXPECT_EQ(mounted->check(), std::vector<std::string>{});
}

// How a data page at flash page p may be read: unbound (format 2), bound to its place
// (format 3), or to its place and a stamp (format 4; with the multi-bit codes, format 5).
bool opensUnbound(Flash& f, uint32_t p) {
    RawPage r = readRaw(f, p);
    return openPage(f.geometry(), r.data.data(), r.spare.data()).intact;
}
bool opensAtItsPlace(Flash& f, uint32_t p) {
    RawPage r = readRaw(f, p);
    return openPage(f.geometry(), r.data.data(), r.spare.data(), &p).intact;
}
bool opensWithItsStamp(Flash& f, uint32_t p, bool strong = false) {
    RawPage r = readRaw(f, p);
    if (!strong && !stampStored(f.geometry())) {
        return false;
    }
    PageBinding carried{p, true, 0, true};
    carried.strong = strong;
    return openPage(f.geometry(), r.data.data(), r.spare.data(), carried).intact;
}

// Rewrites every metadata page as if another format had written it: the version byte
// changed, the checksums and the code made to fit.
uint32_t relabelMetadata(Flash& f, uint8_t version) {
    const Geometry& g = f.geometry();
    uint32_t count = 0;
    for (uint32_t p = 0; p < g.pageCount(); p++) {
        RawPage r = readRaw(f, p);
        if (isErased(r) || pageTag(r.spare.data()).kind != kPageMeta) {
            continue;
        }
        r.data[7] = version;
        uint32_t crc = checksum(r.data.data(), 24);
        store32(&r.data[24], checksum(r.data.data() + kMetaHeaderBytes, load32(&r.data[16]), crc));
        sealMetaPage(g, r.data.data(), r.spare.data());
        overwrite(f, p, r);
        count++;
    }
    return count;
}

// An image of each older format mounts as it is, and what is written to it stays in its
// format: its data pages are laid out as that format laid them, never as the current one.
TEST(OldFormat, AnImageOfEachOlderFormatMountsAndStaysInItsFormat) {
    struct Case {
        const char* what;
        uint8_t version;
        Geometry geometry;
    };
    const Case cases[] = {
        {"format 1, a checksum per page", kFormatVersionPlain, smallGeometry()},
        {"format 2, codes and unbound data", kFormatVersionCoded, smallGeometry()},
        {"format 3, data bound to its place", kFormatVersionPlaced, smallGeometry()},
        {"format 3 where a stamp would fit the spare area", kFormatVersionPlaced,
         Geometry{512, 32, 16, 64}},
        {"format 4 where the multi-bit codes would fit the spare area", kFormatVersionStamped,
         Geometry{512, 32, 16, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto flash = emptyImageOfFormat(c.version, c.geometry);
        {
            auto fs = remount(flash);
            ASSERT_TRUE(fs);
            EXPECT_EQ(fs->formatVersion(), c.version);
            ASSERT_EQ(fs->createDir(kRoot, "/d", access(3, 3, 3)), kOk);
            putFile(*fs, "/d/f", std::string(3000, 'v'));
            putFile(*fs, "/d/f", std::string(2500, 'w'));  // a block freed, another taken
        }
        auto fs = remount(flash);
        ASSERT_TRUE(fs);
        EXPECT_EQ(fs->formatVersion(), c.version);
        EXPECT_EQ(readFile(*fs, "/d/f"), std::string(2500, 'w'));
        EXPECT_EQ(fs->check(), std::vector<std::string>{});
        EXPECT_EQ(fs->damageReport(), "");
        const Geometry& g = flash->geometry();
        uint32_t dataPages = 0;
        for (uint32_t p = 0; p < g.pageCount(); p++) {
            RawPage r = readRaw(*flash, p);
            if (isErased(r)) {
                continue;
            }
            if (c.version == kFormatVersionPlain) {
                ASSERT_FALSE(openPage(g, r.data.data(), r.spare.data()).intact) << p;
                continue;
            }
            if (pageTag(r.spare.data()).kind != kPageData) {
                continue;
            }
            dataPages++;
            EXPECT_EQ(opensUnbound(*flash, p), c.version == kFormatVersionCoded) << p;
            EXPECT_EQ(opensAtItsPlace(*flash, p), c.version == kFormatVersionPlaced) << p;
            EXPECT_EQ(opensWithItsStamp(*flash, p), c.version == kFormatVersionStamped) << p;
            EXPECT_FALSE(opensWithItsStamp(*flash, p, true)) << p;
        }
        EXPECT_EQ(dataPages, c.version == kFormatVersionPlain ? 0u : 11u);
    }
}

// The current format's data pages open only under their place and their block's stamp,
// and only with the multi-bit codes.
TEST(OldFormat, TheCurrentFormatBindsDataToPlaceAndStamp) {
    std::shared_ptr<Flash> flash;
    auto fs = freshFs(flash, Geometry{512, 32, 16, 64});
    EXPECT_EQ(fs->formatVersion(), kFormatVersion);
    putFile(*fs, "/f", std::string(3000, 'v'));
    uint32_t dataPages = 0;
    for (uint32_t p = 0; p < flash->geometry().pageCount(); p++) {
        RawPage r = readRaw(*flash, p);
        if (isErased(r) || pageTag(r.spare.data()).kind != kPageData) {
            continue;
        }
        dataPages++;
        EXPECT_FALSE(opensUnbound(*flash, p)) << p;
        EXPECT_FALSE(opensAtItsPlace(*flash, p)) << p;
        EXPECT_FALSE(opensWithItsStamp(*flash, p)) << p;
        EXPECT_TRUE(opensWithItsStamp(*flash, p, true)) << p;
    }
    EXPECT_EQ(dataPages, 6u);
}

// Metadata of one format over pages of another is never misread: formats 2 and 3 share a
// checkpoint layout, and their data pages fail each other's checksum; format 4's
// checkpoint has another layout, and a checkpoint of another format's layout under its
// name is refused; formats 4 and 5 share the checkpoint's layout, and their pages fail
// each other's codes.
TEST(OldFormat, PagesOfOneFormatAreNeverReadAsAnothers) {
    struct Case {
        const char* what;
        uint8_t written, labelled;
        bool mounts;  // the checkpoints still fit the label's layout
        Geometry geometry = smallGeometry();
    };
    const Case cases[] = {
        {"format 3 read as format 2", kFormatVersionPlaced, kFormatVersionCoded, true},
        {"format 2 read as format 3", kFormatVersionCoded, kFormatVersionPlaced, true},
        {"format 3 read as format 4", kFormatVersionPlaced, kFormatVersionStamped, false},
        {"format 4 read as format 3", kFormatVersionStamped, kFormatVersionPlaced, false},
        {"format 4 read as format 5", kFormatVersionStamped, kFormatVersionStrong, true,
         Geometry{512, 32, 16, 64}},
        {"format 5 read as format 4", kFormatVersionStrong, kFormatVersionStamped, true,
         Geometry{512, 32, 16, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool made = c.written == kFormatVersionStrong ||
                          (c.written == kFormatVersionStamped && strongStrength(c.geometry) == 0);
        auto flash = made ? std::shared_ptr<Flash>(Flash::createInMemory(c.geometry, {}))
                          : emptyImageOfFormat(c.written, c.geometry);
        {
            std::string error;
            auto fs = made ? FileSystem::formatNew(flash, FormatOptions{64}, error)
                           : FileSystem::mount(flash, error);
            ASSERT_TRUE(fs) << error;
            putFile(*fs, "/f", std::string(3000, 'v'));
        }
        ASSERT_GT(relabelMetadata(*flash, c.labelled), 0u);
        std::string error;
        auto mixed = FileSystem::mount(flash, error);
        if (!c.mounts) {
            EXPECT_FALSE(mixed);
            EXPECT_NE(error, "");
            continue;
        }
        ASSERT_TRUE(mixed) << error;
        EXPECT_EQ(mixed->formatVersion(), c.labelled);
        EXPECT_EQ(readFile(*mixed, "/f"), "error " + std::to_string(kErrCorrupt));
        EXPECT_FALSE(mixed->check().empty());
    }
}

// A spare area without room for the tag and a code per sector (16 bytes for a 2048-byte
// page needs 28): the file system is laid out in format 1 and works as before.
TEST(OldFormat, ASpareAreaTooSmallForTheCodeGetsFormat1) {
    std::shared_ptr<Flash> flash;
    auto fs = freshFs(flash, Geometry{2048, 16, 16, 64});
    ASSERT_TRUE(fs);
    EXPECT_EQ(fs->formatVersion(), 1u);
    putFile(*fs, "/f", std::string(5000, 'z'));
    fs = remount(flash);
    ASSERT_TRUE(fs);
    EXPECT_EQ(fs->formatVersion(), 1u);
    EXPECT_EQ(readFile(*fs, "/f"), std::string(5000, 'z'));
    EXPECT_EQ(fs->check(), std::vector<std::string>{});
    // One spare byte more than needed, or exactly enough: codes; format 5's multi-bit
    // codes from 16 + 4 x 7 bytes on (a code of strength 4 takes 52 bits).
    for (uint32_t spare : {28u, 29u, 43u, 44u, 45u}) {
        std::shared_ptr<Flash> roomy;
        auto fs2 = freshFs(roomy, Geometry{2048, spare, 16, 64});
        ASSERT_TRUE(fs2);
        EXPECT_EQ(fs2->formatVersion(), spare < 44 ? kFormatVersionStamped : kFormatVersionStrong)
            << spare;
    }
    std::shared_ptr<Flash> tight;
    auto fs3 = freshFs(tight, Geometry{2048, 27, 16, 64});
    ASSERT_TRUE(fs3);
    EXPECT_EQ(fs3->formatVersion(), 1u);
}

// Where the allocation stamps would take the checkpoint past half a block, the volume is
// laid out in format 3; one block fewer and they fit.
TEST(OldFormat, ACheckpointTooLargeForTheStampsGetsFormat3) {
    // 512-byte pages (480 payload bytes), 16 pages a block: 8 pages at most. 64 nodes
    // take 2568 bytes; each block 4 bytes more in format 3 and 8 in format 4.
    uint32_t blocks = 4;
    while (checkpointPages(512, 64, blocks + 1, kFormatVersion) <= 8) {
        blocks++;
    }
    ASSERT_LE(checkpointPages(512, 64, blocks + 1, kFormatVersionPlaced), 8u);
    for (uint32_t count : {blocks, blocks + 1}) {
        std::shared_ptr<Flash> flash;
        auto fs = freshFs(flash, Geometry{512, 16, 16, count});
        ASSERT_TRUE(fs) << count;
        EXPECT_EQ(fs->formatVersion(),
                  count == blocks ? kFormatVersionStamped : kFormatVersionPlaced)
            << count;
        putFile(*fs, "/f", std::string(5000, 'z'));
        fs = remount(flash);
        ASSERT_TRUE(fs);
        EXPECT_EQ(readFile(*fs, "/f"), std::string(5000, 'z'));
        EXPECT_EQ(fs->check(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace nandfs
