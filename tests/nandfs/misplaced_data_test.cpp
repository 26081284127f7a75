// Damage as a device meets it besides flipped bits: well-formed data in the wrong place.
// A valid page of one file copied over a page of another, a stale copy of a page that
// was since rewritten, a page whose spare area (where its checks live) is zeroed.
// Whatever the file system makes of it, it never hands out wrong data as if it were
// right: every file reads as its own contents or as an error, or, where the mount fell
// back to an older tree and check() says so, as one of its earlier versions.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/nandfs/metadata.h"
#include "tests/nandfs/old_formats.h"
#include "tests/nandfs/support.h"

namespace nandfs {
namespace {

using namespace test;

std::string pageText(char tag, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s.push_back(char(tag + (i / 512) * 3 + i % 7));
    }
    return s;
}

// Rewrites the block of page `target` with `with` in that page, every other page as it
// was (the block is erased and programmed again, as a stray rewrite would leave it).
void replacePage(Flash& flash, uint32_t target, const RawPage& with) {
    const uint32_t ppb = flash.geometry().pagesPerBlock;
    const uint32_t first = target / ppb * ppb;
    std::vector<RawPage> block;
    for (uint32_t p = first; p < first + ppb; p++) {
        block.push_back(p == target ? with : readRaw(flash, p));
    }
    ASSERT_EQ(flash.erase(target / ppb), FlashResult::kOk);
    for (uint32_t k = 0; k < ppb; k++) {
        if (!block[k].erased) {
            ASSERT_EQ(flash.program(first + k, block[k].data.data(), block[k].spare.data()),
                      FlashResult::kOk);
        }
    }
}

// The pages whose data begins with the text (the first page of each such file page).
std::vector<uint32_t> pagesStartingWith(Flash& flash, const std::string& text) {
    std::vector<uint32_t> out;
    for (uint32_t p = 0; p < flash.geometry().pageCount(); p++) {
        if (flash.isBad(p / flash.geometry().pagesPerBlock)) {
            continue;
        }
        RawPage r = readRaw(flash, p);
        if (!r.erased && std::memcmp(r.data.data(), text.data(), text.size()) == 0) {
            out.push_back(p);
        }
    }
    return out;
}

class MisplacedData : public ::testing::Test {
  protected:
    void SetUp() override {
        fs = freshFs(flash);
        ASSERT_EQ(fs->createDir(kRoot, "/d", access(3, 3, 3)), kOk);
        one = pageText('A', 4 * 512);
        two = pageText('a', 3 * 512);
        putFile(*fs, "/d/one", one);
        putFile(*fs, "/d/two", two);
        ASSERT_EQ(fs->sync(), kOk);
        tree = dumpTree(*fs);
    }

    // Mounts what the flash holds now: refused with a reason, or every file its own
    // contents or an error, and anything unreadable reported by check().
    void expectNoSilentWrongData(const std::string& what) {
        fs.reset();
        std::string error;
        auto again = FileSystem::mount(flash, error);
        if (!again) {
            EXPECT_FALSE(error.empty()) << what;
            return;
        }
        std::string r1 = readFile(*again, "/d/one"), r2 = readFile(*again, "/d/two");
        bool whole = r1 == one && r2 == two && dumpTree(*again) == tree;
        bool reported = !again->check().empty();
        if (!whole) {
            EXPECT_TRUE(reported) << what
                                  << ": files are lost or unreadable and check() finds nothing";
        }
        // Its own contents, an error, or (from an older state the mount fell back to, which
        // check() reports) one of its earlier versions: absent or empty. Never other bytes.
        auto acceptable = [&](const std::string& got, const std::string& own) {
            bool earlier = got == "" || got == "error " + std::to_string(kErrNotFound);
            return got == own || got.rfind("error ", 0) == 0 || (earlier && reported);
        };
        EXPECT_TRUE(acceptable(r1, one))
            << what << ": /d/one reads as other data: " << r1.substr(0, 16);
        EXPECT_TRUE(acceptable(r2, two))
            << what << ": /d/two reads as other data: " << r2.substr(0, 16);
    }

    std::shared_ptr<Flash> flash;
    std::unique_ptr<FileSystem> fs;
    std::string one, two;
    std::map<std::string, std::string> tree;
};

// Each page of /d/two in turn replaced by each page of /d/one: well-formed, checksummed,
// at the wrong place.
TEST_F(MisplacedData, AValidPageOfAnotherFileInItsPlaceIsNeverReadAsData) {
    std::vector<uint8_t> pristine = flash->imageBytes();
    std::vector<uint32_t> ofOne, ofTwo;
    for (size_t k = 0; k < 4; k++) {
        auto p = pagesStartingWith(*flash, one.substr(k * 512, 16));
        ASSERT_EQ(p.size(), 1u) << "page " << k << " of /d/one";
        ofOne.push_back(p[0]);
    }
    for (size_t k = 0; k < 3; k++) {
        auto p = pagesStartingWith(*flash, two.substr(k * 512, 16));
        ASSERT_EQ(p.size(), 1u) << "page " << k << " of /d/two";
        ofTwo.push_back(p[0]);
    }
    for (uint32_t from : ofOne) {
        for (uint32_t to : ofTwo) {
            std::string error;
            flash = Flash::fromBytes(pristine, error);
            ASSERT_TRUE(flash) << error;
            replacePage(*flash, to, readRaw(*flash, from));
            expectNoSilentWrongData("page " + std::to_string(from) + " copied to " +
                                    std::to_string(to));
        }
    }
}

// /d/one as it was before the file was rewritten, put back where its new version lies:
// stale copies with valid checksums, codes and tags naming the same owner, file block and
// page. Each page alone, in each position of the block, and the whole block at once.
TEST_F(MisplacedData, AStaleCopyOfARewrittenPageIsNeverReadAsData) {
    std::vector<RawPage> old;
    for (size_t k = 0; k < 4; k++) {
        auto p = pagesStartingWith(*flash, one.substr(k * 512, 16));
        ASSERT_EQ(p.size(), 1u);
        old.push_back(readRaw(*flash, p[0]));
    }
    one = pageText('K', 4 * 512);  // same length, other bytes
    putFile(*fs, "/d/one", one);
    ASSERT_EQ(fs->sync(), kOk);
    tree = dumpTree(*fs);
    std::vector<uint8_t> current = flash->imageBytes();
    std::vector<uint32_t> now;
    for (size_t k = 0; k < 4; k++) {
        auto p = pagesStartingWith(*flash, one.substr(k * 512, 16));
        ASSERT_EQ(p.size(), 1u);
        now.push_back(p[0]);
    }
    for (size_t k = 0; k < 4; k++) {
        std::string error;
        flash = Flash::fromBytes(current, error);
        ASSERT_TRUE(flash) << error;
        replacePage(*flash, now[k], old[k]);
        fs.reset();
        auto mounted = FileSystem::mount(flash, error);
        ASSERT_TRUE(mounted) << error;
        EXPECT_EQ(readFile(*mounted, "/d/one"), "error " + std::to_string(kErrCorrupt)) << k;
        EXPECT_FALSE(mounted->check().empty()) << k;
        mounted.reset();
        expectNoSilentWrongData("stale page " + std::to_string(k) + " of /d/one");
    }
    std::string error;
    flash = Flash::fromBytes(current, error);
    ASSERT_TRUE(flash) << error;
    for (size_t k = 0; k < 4; k++) {
        replacePage(*flash, now[k], old[k]);
    }
    fs.reset();
    auto mounted = FileSystem::mount(flash, error);
    ASSERT_TRUE(mounted) << error;
    EXPECT_EQ(readFile(*mounted, "/d/one"), "error " + std::to_string(kErrCorrupt));
    EXPECT_EQ(readFile(*mounted, "/d/two"), two);
    EXPECT_FALSE(mounted->check().empty());
    mounted.reset();
    std::vector<uint8_t> damaged = flash->imageBytes();
    expectNoSilentWrongData("the whole stale block of /d/one");
    // A repair takes the stale block for unreadable data: the file goes, the rest stays.
    flash = Flash::fromBytes(damaged, error);
    ASSERT_TRUE(flash) << error;
    std::vector<std::string> changes;
    auto repairing = FileSystem::mountForRepair(flash, changes, error);
    ASSERT_TRUE(repairing) << error;
    ASSERT_EQ(repairing->finishRepair(), kOk);
    repairing.reset();
    EXPECT_FALSE(changes.empty());
    auto repaired = FileSystem::mount(flash, error);
    ASSERT_TRUE(repaired) << error;
    EXPECT_EQ(readFile(*repaired, "/d/one"), "error " + std::to_string(kErrNotFound));
    EXPECT_EQ(readFile(*repaired, "/d/two"), two);
    EXPECT_EQ(repaired->check(), std::vector<std::string>{});
}

// An append to a partly filled last page writes the merged page after the tail, in the
// same block: the page's older version stays on flash, valid, one page before. Put in
// the new one's place, it is damage, not data.
TEST_F(MisplacedData, TheOlderVersionOfAMovedTailPageIsNeverReadAsData) {
    std::string half = pageText('T', 700);
    putFile(*fs, "/d/tail", half);
    auto before = pagesStartingWith(*flash, half.substr(512, 16));
    ASSERT_EQ(before.size(), 1u);
    RawPage old = readRaw(*flash, before[0]);
    int32_t fd = fs->openFile(kRoot, "/d/tail", kOpenReadWrite);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fs->seek(fd, 0, 2), int32_t(half.size()));  // from the end
    const std::string more = "appended";
    ASSERT_EQ(fs->write(fd, reinterpret_cast<const uint8_t*>(more.data()), uint32_t(more.size())),
              int32_t(more.size()));
    ASSERT_EQ(fs->close(fd), kOk);
    ASSERT_EQ(fs->sync(), kOk);
    auto after = pagesStartingWith(*flash, half.substr(512, 16));
    ASSERT_EQ(after.size(), 2u) << "the tail moved within its block";
    const uint32_t moved = after[0] == before[0] ? after[1] : after[0];
    ASSERT_EQ(moved / flash->geometry().pagesPerBlock, before[0] / flash->geometry().pagesPerBlock);
    replacePage(*flash, moved, old);
    fs.reset();
    std::string error;
    auto mounted = FileSystem::mount(flash, error);
    ASSERT_TRUE(mounted) << error;
    EXPECT_EQ(readFile(*mounted, "/d/tail"), "error " + std::to_string(kErrCorrupt));
    EXPECT_EQ(readFile(*mounted, "/d/one"), one);
    EXPECT_FALSE(mounted->check().empty());
}

// Every page in use with its spare area zeroed: the checks that travel with the page
// read as zero, the data stays well-formed.
TEST_F(MisplacedData, APageWithItsChecksZeroedIsNeverReadAsData) {
    std::vector<uint8_t> pristine = flash->imageBytes();
    std::vector<uint32_t> used;
    for (uint32_t p = 0; p < flash->geometry().pageCount(); p++) {
        if (!readRaw(*flash, p).erased) {
            used.push_back(p);
        }
    }
    ASSERT_GT(used.size(), 7u);
    for (uint32_t p : used) {
        std::string error;
        flash = Flash::fromBytes(pristine, error);
        ASSERT_TRUE(flash) << error;
        RawPage r = readRaw(*flash, p);
        std::fill(r.spare.begin(), r.spare.end(), 0);
        replacePage(*flash, p, r);
        expectNoSilentWrongData("page " + std::to_string(p) + " with a zeroed spare area");
    }
}

// The older formats' own check of a page's owner: format 2 binds no page to its place, so
// the owner tag (node, file block, page) alone tells a valid page of /d/one put in the
// place of a page of /d/two; format 1 has its own tag. The page reads as damage, and the
// check names that page.
TEST(MisplacedDataOldFormat, APageOfAnotherFileIsToldByItsOwnerTag) {
    for (uint8_t version : {kFormatVersionCoded, kFormatVersionPlain}) {
        SCOPED_TRACE("format " + std::to_string(version));
        std::shared_ptr<Flash> flash = emptyImageOfFormat(version, smallGeometry());
        const std::string one = pageText('A', 2 * 512), two = pageText('a', 2 * 512);
        {
            auto fs = remount(flash);
            ASSERT_TRUE(fs);
            ASSERT_EQ(fs->formatVersion(), version);
            ASSERT_EQ(fs->createDir(kRoot, "/d", access(3, 3, 3)), kOk);
            putFile(*fs, "/d/one", one);
            putFile(*fs, "/d/two", two);
        }
        const std::vector<uint8_t> pristine = flash->imageBytes();
        for (size_t k = 0; k < 2; k++) {
            std::string error;
            flash = Flash::fromBytes(pristine, error);
            ASSERT_TRUE(flash) << error;
            auto from = pagesStartingWith(*flash, one.substr(k * 512, 16));
            auto to = pagesStartingWith(*flash, two.substr(k * 512, 16));
            ASSERT_EQ(from.size(), 1u);
            ASSERT_EQ(to.size(), 1u);
            // The same page of the other file: same page index, same file block.
            replacePage(*flash, to[0], readRaw(*flash, from[0]));
            auto fs = remount(flash);
            ASSERT_TRUE(fs);
            EXPECT_EQ(readFile(*fs, "/d/one"), one);
            EXPECT_EQ(readFile(*fs, "/d/two"), "error " + std::to_string(kErrCorrupt)) << k;
            const uint32_t ppb = flash->geometry().pagesPerBlock;
            const std::string where = " block " + std::to_string(to[0] / ppb) + " page " +
                                      std::to_string(to[0] % ppb) +
                                      ": damaged (checksum or owner tag)";
            std::vector<std::string> findings = fs->check();
            ASSERT_EQ(findings.size(), 1u) << k;
            EXPECT_NE(findings[0].find(where), std::string::npos) << findings[0];
        }
    }
}

}  // namespace
}  // namespace nandfs
