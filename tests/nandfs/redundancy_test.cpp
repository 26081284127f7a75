// Damage to the metadata that costs no commit yet, and damage that hides one: a record
// left in one copy is reported by the check and written again by a repair; a ring block
// that reads as junk is damage, never an older state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "sim/nandfs/metadata.h"
#include "tests/nandfs/old_formats.h"
#include "tests/nandfs/support.h"

using namespace nandfs;
using namespace nandfs::test;

namespace {

bool mentions(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

MetaPosition positionOf(Flash& flash) {
    State s;
    MetaPosition pos;
    std::string error;
    EXPECT_TRUE(loadState(flash, metadataBlocks(flash), s, pos, error)) << error;
    return pos;
}

// What a zeroed sector of the image file leaves in a page: well-formed zeros, no code,
// no checksum that fits.
void zeroPage(Flash& flash, uint32_t page) {
    const Geometry& g = flash.geometry();
    overwrite(
        flash, page,
        RawPage{std::vector<uint8_t>(g.pageSize, 0), std::vector<uint8_t>(g.spareSize, 0), false});
}

std::vector<std::string> repairLines(std::shared_ptr<Flash>& flash) {
    std::vector<std::string> changes;
    std::string error;
    auto r = FileSystem::mountForRepair(flash, changes, error);
    EXPECT_TRUE(r) << error;
    if (r) {
        EXPECT_EQ(r->finishRepair(), kOk);
    }
    return changes;
}

struct Layout {
    const char* what;
    Geometry geometry;
    uint32_t format;
};

const Layout kLayouts[] = {
    {"format 4", smallGeometry(), kFormatVersionStamped},
    {"format 5", Geometry{512, 32, 16, 64}, kFormatVersionStrong},
};

}  // namespace

// A record with one of its two copies gone: the mount loses nothing and says nothing, the
// check reports the lost copy in one line, and a repair writes the metadata again, after
// which the check is clean. The newest record's second copy torn or missing is what a
// cut between its two writes leaves: not reported (the next commit writes a checkpoint).
TEST(Redundancy, ARecordLeftInOneCopyIsReportedAndRestoredByRepair) {
    struct Copy {
        const char* what;
        uint32_t back;  // pages before the end of the live block's writes
        bool reported;
    };
    const Copy copies[] = {
        {"the newest record's first copy", 2, true},
        {"the second copy of the record before it", 3, true},
        {"the newest record's second copy, as a cut leaves it", 1, false},
    };
    for (const Layout& l : kLayouts) {
        for (const Copy& c : copies) {
            SCOPED_TRACE(std::string(l.what) + ", " + c.what);
            std::shared_ptr<Flash> flash;
            auto fs = freshFs(flash, l.geometry);
            ASSERT_EQ(fs->formatVersion(), l.format);
            ASSERT_EQ(fs->createDir(kRoot, "/d", access(3, 3, 3)), kOk);
            putFile(*fs, "/d/f", "contents");
            ASSERT_EQ(fs->createFile(kRoot, "/d/newest", access(3, 3, 3)), kOk);
            const auto newest = dumpTree(*fs);
            fs.reset();
            const MetaPosition pos = positionOf(*flash);
            const uint32_t ppb = flash->geometry().pagesPerBlock;
            zeroPage(*flash, metadataBlocks(*flash)[pos.ring] * ppb + pos.nextPage - c.back);
            fs = remount(flash);
            ASSERT_TRUE(fs);
            EXPECT_EQ(dumpTree(*fs), newest);
            EXPECT_EQ(fs->damageReport(), "");
            const std::vector<std::string> findings = fs->check();
            if (!c.reported) {
                EXPECT_EQ(findings, std::vector<std::string>{});
                continue;
            }
            ASSERT_EQ(findings.size(), 1u) << ::testing::PrintToString(findings);
            EXPECT_EQ(findings[0],
                      "metadata redundancy lost: 1 page of the mounted state readable in one "
                      "copy only, the other damaged");
            fs.reset();
            EXPECT_TRUE(mentions(repairLines(flash), "wrote the metadata again"));
            fs = remount(flash);
            ASSERT_TRUE(fs);
            EXPECT_EQ(dumpTree(*fs), newest);
            EXPECT_EQ(fs->check(), std::vector<std::string>{});
        }
    }
}

// Offsets in the image file of the flash's page data and spare areas, as docs/nandfs.md
// lays the file out.
struct FileLayout {
    uint64_t data, spares;
};
FileLayout fileLayout(const Geometry& g) {
    auto round = [](uint64_t v) { return (v + 4095) / 4096 * 4096; };
    const uint64_t pages = uint64_t(g.pageCount());
    const uint64_t tables = 4096 + round(uint64_t(g.blockCount) * 4) + round((pages + 7) / 8);
    const uint64_t data = (tables + g.blockSize() - 1) / g.blockSize() * g.blockSize();
    return {data, data + pages * g.pageSize};
}

// One zeroed 4 KiB sector of the image file over the live ring block -- its first pages'
// data, a record and its copy, or the spare areas of all its pages -- while the ring has
// moved on from older blocks: the mount keeps the newest whole state it finds and reports
// the damage; the check reports it too (exit 4 in the tool). Never a silent step back.
TEST(Redundancy, AJunkRingBlockIsDamageNeverAnOlderState) {
    const Geometry g{2048, 64, 64, 64};
    struct Case {
        const char* what;
        bool spare;
        uint32_t sector;  // 4 KiB sector within the block's data or spare area
        const char* finding;
    };
    const Case cases[] = {
        {"page data, the block's first sector", false, 0, "metadata damaged: mounted generation"},
        {"page data, a record and its copy", false, 16, "metadata damaged: mounted generation"},
        {"the spare areas of the whole block", true, 0, "metadata damaged: mounted generation"},
    };
    std::shared_ptr<Flash> sound;
    auto fs = freshFs(sound, g, {}, 64);
    ASSERT_EQ(fs->formatVersion(), kFormatVersionStrong);
    // Commits until the live state lies in the second ring block with records after it.
    uint32_t made = 0;
    for (; made < 200; made++) {
        ASSERT_EQ(fs->createFile(kRoot, "/f" + std::to_string(made), access(3, 3, 3)), kOk);
        fs.reset();
        const MetaPosition pos = positionOf(*sound);
        fs = remount(sound);
        if (pos.ring == 1 && pos.nextPage >= 48) {
            break;
        }
    }
    ASSERT_LT(made, 200u);
    fs.reset();
    const uint32_t live = metadataBlocks(*sound)[1];
    const std::vector<uint8_t> image = sound->imageBytes();
    const FileLayout at = fileLayout(g);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = image;
        const uint64_t blockStart = c.spare
                                        ? at.spares + uint64_t(live) * g.pagesPerBlock * g.spareSize
                                        : at.data + uint64_t(live) * g.blockSize();
        std::memset(&bytes[blockStart + 4096 * uint64_t(c.sector)], 0, 4096);
        std::string error;
        std::shared_ptr<Flash> flash = Flash::fromBytes(bytes, error);
        ASSERT_TRUE(flash) << error;
        auto mounted = FileSystem::mount(flash, error);
        ASSERT_TRUE(mounted) << error;
        const std::vector<std::string> findings = mounted->check();
        ASSERT_FALSE(findings.empty());
        EXPECT_EQ(findings[0].find(c.finding), 0u) << findings[0];
        EXPECT_EQ(findings[0], mounted->damageReport());
        // A repair keeps that state and leaves an image that checks clean.
        mounted.reset();
        EXPECT_FALSE(repairLines(flash).empty());
        mounted = remount(flash);
        ASSERT_TRUE(mounted);
        EXPECT_EQ(mounted->check(), std::vector<std::string>{});
    }
}

// Any one page of the live checkpoint lost -- a part zeroed, the last part with its copy,
// a part whose bitmap bit is cleared (it reads erased), or the parity page -- costs no
// commit: the part is made again from the parity page and the other parts. The mount says
// nothing, the check reports the lost redundancy, a repair writes the metadata again.
TEST(Redundancy, ALostCheckpointPageCostsNoCommit) {
    const Geometry g{2048, 64, 64, 256};
    std::shared_ptr<Flash> sound;
    auto fs = freshFs(sound, g, {}, 1024);
    ASSERT_EQ(fs->formatVersion(), kFormatVersionStrong);
    ASSERT_EQ(fs->createDir(kRoot, "/d", access(3, 3, 3)), kOk);
    putFile(*fs, "/d/f", std::string(5000, 'c'));
    ASSERT_EQ(fs->createFile(kRoot, "/d/newest", access(3, 3, 3)), kOk);
    const auto newest = dumpTree(*fs);
    fs.reset();
    const MetaPosition pos = positionOf(*sound);
    const uint32_t parts = checkpointPages(g.pageSize, 1024, g.blockCount);
    ASSERT_GE(parts, 20u);
    ASSERT_EQ(pos.ring, 0u);                 // the first checkpoint and the records after it
    ASSERT_GE(pos.nextPage, parts + 2 + 2);  // parts, copy, parity, records twice
    const uint32_t first = metadataBlocks(*sound)[pos.ring] * g.pagesPerBlock;
    struct Case {
        const char* what;
        std::vector<uint32_t> zeroed;  // pages of the block
        uint32_t unmarked;             // a page whose bitmap bit is cleared (~0: none)
    };
    const Case cases[] = {
        {"part 0", {0}, ~0u},
        {"a middle part", {parts / 2}, ~0u},
        {"the last part and its copy", {parts - 1, parts}, ~0u},
        {"a part reading erased", {}, 3},
        {"the parity page", {parts + 1}, ~0u},
    };
    const std::vector<uint8_t> image = sound->imageBytes();
    const uint64_t bitmap = 4096 + (uint64_t(g.blockCount) * 4 + 4095) / 4096 * 4096;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = image;
        if (c.unmarked != ~0u) {
            const uint64_t p = first + c.unmarked;
            bytes[bitmap + p / 8] &= uint8_t(~(1u << (p % 8)));
        }
        std::string error;
        std::shared_ptr<Flash> flash = Flash::fromBytes(bytes, error);
        ASSERT_TRUE(flash) << error;
        for (uint32_t p : c.zeroed) {
            zeroPage(*flash, first + p);
        }
        auto mounted = FileSystem::mount(flash, error);
        ASSERT_TRUE(mounted) << error;
        EXPECT_EQ(dumpTree(*mounted), newest);
        EXPECT_EQ(mounted->damageReport(), "");
        const std::vector<std::string> findings = mounted->check();
        ASSERT_EQ(findings.size(), 1u) << ::testing::PrintToString(findings);
        EXPECT_EQ(findings[0].find("metadata redundancy lost: 1 page"), 0u) << findings[0];
        mounted.reset();
        EXPECT_TRUE(mentions(repairLines(flash), "wrote the metadata again"));
        mounted = remount(flash);
        ASSERT_TRUE(mounted);
        EXPECT_EQ(dumpTree(*mounted), newest);
        EXPECT_EQ(mounted->check(), std::vector<std::string>{});
    }
}

// Junk over a ring block of older states only (the spare areas of the block before the
// live one): it may have hidden newer commits, so it is reported; a repair keeps the
// newest whole state and erases the junk block, after which the image checks clean.
TEST(Redundancy, AJunkOlderRingBlockIsReportedAndErasedByRepair) {
    const Geometry g{2048, 64, 64, 64};
    std::shared_ptr<Flash> flash;
    auto fs = freshFs(flash, g, {}, 64);
    for (uint32_t made = 0; made < 200; made++) {
        ASSERT_EQ(fs->createFile(kRoot, "/f" + std::to_string(made), access(3, 3, 3)), kOk);
        fs.reset();
        const MetaPosition pos = positionOf(*flash);
        fs = remount(flash);
        if (pos.ring == 2) {
            break;
        }
    }
    const auto newest = dumpTree(*fs);
    fs.reset();
    ASSERT_EQ(positionOf(*flash).ring, 2u);
    std::vector<uint8_t> bytes = flash->imageBytes();
    const uint32_t older = metadataBlocks(*flash)[1];
    std::memset(&bytes[fileLayout(g).spares + uint64_t(older) * g.pagesPerBlock * g.spareSize], 0,
                4096);
    std::string error;
    flash = Flash::fromBytes(bytes, error);
    ASSERT_TRUE(flash) << error;
    auto mounted = FileSystem::mount(flash, error);
    ASSERT_TRUE(mounted) << error;
    EXPECT_EQ(dumpTree(*mounted), newest);
    EXPECT_NE(mounted->damageReport().find("metadata pages damaged or out of place"),
              std::string::npos)
        << mounted->damageReport();
    EXPECT_FALSE(mounted->check().empty());
    mounted.reset();
    EXPECT_FALSE(repairLines(flash).empty());
    mounted = remount(flash);
    ASSERT_TRUE(mounted);
    EXPECT_EQ(dumpTree(*mounted), newest);
    EXPECT_EQ(mounted->check(), std::vector<std::string>{});
}
