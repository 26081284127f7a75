// vardo-nand check --repair: exit statuses and one line per change from the executable,
// leftovers removed in process, a power cut at every write of a repair, and a system
// title's delete cut off midway repaired into one that deleting again finishes.
#include <gtest/gtest.h>

#include "sim/nandfs/flash.h"
#include "sim/nandfs/metadata.h"
#include "sim/titles/es_service.h"
#include "sim/titles/signing.h"
#include "sim/titles/title_db.h"
#include "tests/nandfs/support.h"
#include "tests/tools/run.h"
#include "tools/cli.h"
#include "tools/nand_tool.h"

namespace tools::test {
namespace {

using nandfs::Flash;

// Formats a fresh in-memory flash and hands back both it and, through fs, the file system mounted
// on it. EXPECT stands here because gtest's fatal ASSERT works only in functions that return void,
// so after a failed format fs may be null. The flash is shared: callers reset fs before they give
// the flash to repairFlash or checkFlash, so that no older mount is still holding its own view of
// it.
std::shared_ptr<Flash> smallFlash(std::unique_ptr<nandfs::FileSystem>& fs) {
    std::shared_ptr<Flash> flash = Flash::createInMemory(nandfs::Geometry{512, 16, 16, 64}, {});
    std::string error;
    fs = nandfs::FileSystem::formatNew(flash, nandfs::FormatOptions{64}, error);
    EXPECT_TRUE(fs) << error;
    return flash;
}

// Stores text as a file with default attributes. The callers make the parent folder first, so a
// missing parent here means that the test set itself up wrongly.
void putText(nandfs::FileSystem& fs, const std::string& path, const std::string& text) {
    putNandFile(fs, path, std::vector<uint8_t>(text.begin(), text.end()), {});
}

// A file written by the file system's own requests, as an interrupted put leaves its
// staging file (put itself refuses the name).
void plantFile(nandfs::FileSystem& fs, const std::string& path, const std::string& text) {
    // A failed ASSERT returns from this helper only, and the calling test runs on with its failure
    // recorded.
    ASSERT_EQ(fs.createFile(kToolIdentity, path, nandfs::Attr{}), nandfs::kOk) << path;
    int32_t fd = fs.openFile(kToolIdentity, path, nandfs::kOpenWrite);
    ASSERT_GE(fd, 0);
    // The count returned must equal the full length, since a short write would otherwise plant a
    // truncated file unnoticed.
    ASSERT_EQ(fs.write(fd, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size())),
              int32_t(text.size()));
    ASSERT_EQ(fs.close(fd), nandfs::kOk);
}

// Walks one image through three outcomes of a repair: nothing to do, one leftover removed, and a
// file that is no image at all. The first two also compare the exact output, so an extra change
// line would fail the test.
TEST(NandRepairTool, ExitStatusesAndOneLinePerChange) {
    ScratchDir dir;
    std::string image = dir / "r.img";
    std::vector<std::string> args{"create", image};
    for (const std::string& o : smallImageOptions()) {
        args.push_back(o);
    }
    ASSERT_EQ(nand(args).status, 0);
    ASSERT_EQ(nand({"mkdir", image, "/d"}).status, 0);
    writeFile(dir / "f", "contents");
    ASSERT_EQ(nand({"put", image, dir / "f", "/d/f"}).status, 0);

    RunResult clean = nand({"check", "--repair", image});
    EXPECT_EQ(clean.status, kCheckClean) << clean.err;
    EXPECT_EQ(clean.out, image + ": consistent\n");

    // A put cut off after staging: its "~put.tmp" stays behind.
    {
        // The scope ends this mount before the next command opens the image file, and the sync
        // before it must succeed for that command to find the planted file.
        auto fs = mountImage(image);
        plantFile(*fs, "/d/~put.tmp", "staged");
        ASSERT_EQ(fs->sync(), nandfs::kOk);
    }
    RunResult fixed = nand({"check", "--repair", image});
    EXPECT_EQ(fixed.status, kCheckCorrected) << fixed.err;
    EXPECT_EQ(fixed.out, image + ": removed /d/~put.tmp: left by an interrupted put\n" + image +
                             ": repaired (1 change)\n");
    // Status 1 told of a correction already made, so a plain check must now be clean, and the
    // finished file beside the leftover must still have its contents.
    EXPECT_EQ(nand({"check", image}).status, kCheckClean);
    EXPECT_EQ(nand({"cat", image, "/d/f"}).out, "contents");

    writeFile(dir / "junk", std::string(8192, 'j'));
    RunResult notImage = nand({"check", "--repair", dir / "junk"});
    EXPECT_EQ(notImage.status, kCheckNotRun);
    EXPECT_NE(notImage.err.find("cannot repair"), std::string::npos) << notImage.err;
    // A refused repair must leave its input byte for byte as it was, even when the input is not an
    // image.
    EXPECT_EQ(readFile(dir / "junk"), std::vector<uint8_t>(8192, 'j'));
}

// A copy of the anchor damaged (its pages zeroed, as a zeroed stretch of the image file
// leaves them): the image still opens, check reports the lost redundancy (exit 4), the
// repair writes the anchor again (exit 1), and the image then checks clean.
TEST(NandRepairTool, ALostAnchorCopyIsLostRedundancyThatTheRepairRestores) {
    ScratchDir dir;
    std::string image = dir / "a.img";
    std::vector<std::string> args{"create", image};
    for (const std::string& o : smallImageOptions()) {
        args.push_back(o);
    }
    ASSERT_EQ(nand(args).status, 0);
    {
        std::string error;
        // Opened as bare flash and not mounted, because the damage has to be done to raw pages
        // beneath the file system.
        std::shared_ptr<Flash> flash = Flash::open(image, error);
        ASSERT_TRUE(flash) << error;
        nandfs::Anchor a;
        ASSERT_TRUE(nandfs::readAnchor(*flash, a));
        const uint32_t ppb = flash->geometry().pagesPerBlock;
        // Only the copy at index 1 is zeroed, and only its pages below next[1]; the copy at index
        // 0 stays whole, and that one is what lets the image open afterwards. A page's number is
        // its block times the pages per block plus its place in the block: with 16 pages per
        // block, page 2 of block 3 is 3 * 16 + 2 = 50.
        for (uint32_t p = 0; p < a.next[1]; p++) {
            // The page is read first to get data and spare buffers of the right sizes; what they
            // held is then replaced by zeros.
            nandfs::test::RawPage zeros = nandfs::test::readRaw(*flash, a.places[1] * ppb + p);
            std::fill(zeros.data.begin(), zeros.data.end(), 0);
            std::fill(zeros.spare.begin(), zeros.spare.end(), 0);
            nandfs::test::overwrite(*flash, a.places[1] * ppb + p, zeros);
        }
        ASSERT_TRUE(flash->sync());
    }
    // The check's finding and the repair's change line share this text, so the one string is
    // looked for in both outputs.
    const std::string lost =
        "metadata redundancy lost: the anchor readable in one copy only, the other damaged";
    RunResult check = nand({"check", image});
    EXPECT_EQ(check.status, kCheckDamage) << check.err;
    EXPECT_NE(check.out.find(lost), std::string::npos) << check.out;
    EXPECT_EQ(nand({"ls", image, "/"}).status, 0);
    RunResult fixed = nand({"check", "--repair", image});
    EXPECT_EQ(fixed.status, kCheckCorrected) << fixed.err;
    EXPECT_NE(fixed.out.find("wrote the anchor again in both copies: " + lost), std::string::npos)
        << fixed.out;
    EXPECT_EQ(nand({"check", image}).out, image + ": consistent\n");
}

// Lost commits: the board mounts what is whole and says what was lost on standard error;
// check reports it (exit 4); the repair accepts it (exit 1), and the image checks clean.
TEST(NandRepairTool, LostCommitsAreToldByTheBoardCheckAndRepair) {
    ScratchDir dir;
    std::string image = dir / "lost.img";
    {
        // Made without keys, so that the metadata records counted below are this test's.
        std::string error;
        ASSERT_TRUE(nandfs::FileSystem::createImage(image, nandfs::Geometry{512, 16, 16, 64}, {},
                                                    nandfs::FormatOptions{64}, error))
            << error;
    }
    {
        auto fs = mountImage(image);
        // Each folder becomes a metadata record of its own, in this order. Damage to the middle
        // one therefore leaves a whole state before it (/a) and a later commit after it (/c).
        for (const char* d : {"/a", "/b", "/c"}) {
            ASSERT_EQ(fs->createDir(kToolIdentity, d, nandfs::Attr{}), nandfs::kOk);
        }
        ASSERT_EQ(fs->sync(), nandfs::kOk);
    }
    {
        // Both copies of the record that made /b, after the checkpoint, the copy of its
        // last part and the record of /a.
        std::string error;
        std::shared_ptr<Flash> flash = Flash::open(image, error);
        ASSERT_TRUE(flash) << error;
        const nandfs::Geometry& g = flash->geometry();
        nandfs::State s;
        nandfs::MetaPosition pos;
        ASSERT_TRUE(nandfs::loadState(*flash, nandfs::metadataBlocks(*flash), s, pos, error));
        // Counts pages from the start of the metadata: the checkpoint, 1 page for the copy of its
        // last part, then 2 for the two copies of /a's record. If the checkpoint took 4 pages (0
        // to 3), its copy would be page 4, /a pages 5 and 6, and b = 4 + 1 + 2 = 7, with the
        // second copy of /b at page 8. A change in how many records a folder takes, or in their
        // order, breaks this sum.
        const uint32_t b =
            nandfs::checkpointPages(g.pageSize, uint32_t(s.nodes.size()), g.blockCount) + 1 + 2;
        // Both copies are damaged, since the second exists to stand in for the first.
        flash->corrupt(b, 40, 0x03);
        flash->corrupt(b + 1, 40, 0x03);
        ASSERT_TRUE(flash->sync()) << flash->hostError();
    }
    // Keeps the damaged bytes, because some commands below write to the image and would leave the
    // next one nothing to report.
    const std::vector<uint8_t> damaged = readFile(image);
    RunResult check = nand({"check", image});
    EXPECT_EQ(check.status, kCheckDamage);
    EXPECT_NE(check.out.find(image + ": metadata damaged: mounted generation "), std::string::npos)
        << check.out;
    // Only /c is counted and named as a later commit: the state mounted is the one with /a, and
    // the record of /b is itself the one that cannot be read.
    EXPECT_NE(check.out.find("lost 1 later commit"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("touching /c"), std::string::npos) << check.out;

    RunResult board = run(VARDO_NATIVE_EXE, {"--nand", image}, "");
    EXPECT_NE(board.err.find("vardo: NAND image " + image + ": metadata damaged: "),
              std::string::npos)
        << board.err;
    // Every command of the tool that mounts the image says so as the board does: one that
    // changes it makes the loss final, after which no check can see it any more.
    const std::vector<std::vector<std::string>> commands = {
        {"ls", image, "/"}, {"tree", image}, {"rm", image, "/a"}, {"mkdir", image, "/e"}};
    for (const std::vector<std::string>& args : commands) {
        // Puts the damage back before each command. Without it, mkdir would run on the image that
        // rm had already changed, and its warning would be missing.
        writeFile(image, damaged);
        RunResult r = nand(args);
        // The loss is a warning to these commands and not a failure, so they exit 0 where check
        // exits 4.
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("vardo-nand: NAND image " + image + ": metadata damaged: "),
                  std::string::npos)
            << args[0] << ": " << r.err;
    }

    writeFile(image, damaged);
    RunResult repaired = nand({"check", "--repair", image});
    EXPECT_EQ(repaired.status, kCheckCorrected) << repaired.out << repaired.err;
    EXPECT_NE(repaired.out.find("kept the newest whole state: metadata damaged"), std::string::npos)
        << repaired.out;
    EXPECT_EQ(nand({"check", image}).status, kCheckClean);
    // Accepting the loss does not bring later commits back: /c stays gone although its own record
    // was never damaged.
    EXPECT_EQ(nand({"ls", image, "/"}).out.find("c\n"), std::string::npos);
}

// A title an interrupted del left unlisted: the plain check names it and what finishes
// it (exit 4, in --json too); the repair makes it deletable (1); then the image is clean.
TEST(NandRepairTool, AHalfDeletedTitleIsAFindingOfThePlainCheck) {
    ScratchDir dir;
    std::string image = dir / "half.img";
    std::vector<std::string> args{"create", image};
    for (const std::string& o : smallImageOptions()) {
        args.push_back(o);
    }
    ASSERT_EQ(nand(args).status, 0);
    {
        auto fs = mountImage(image);
        // Only the metadata folder and its file are made, with no folder for the title under
        // /title. The title ID in the findings is read from the two path parts: 00010001 and
        // 56415244 give 0x0001000156415244.
        makeNandDir(*fs, "/meta/00010001/56415244", true, {});
        putText(*fs, "/meta/00010001/56415244/title.met", "record");
        ASSERT_EQ(fs->sync(), nandfs::kOk);
    }
    const std::string finding =
        "title 0x0001000156415244 is half deleted: /meta/00010001/56415244 remains from an "
        "interrupted del (check --repair, then del it again)";
    RunResult check = nand({"check", image});
    EXPECT_EQ(check.status, kCheckDamage);
    EXPECT_EQ(check.out, image + ": " + finding + "\n");
    // Findings go to standard output and the closing count to standard error, so a script can read
    // the findings alone.
    EXPECT_EQ(check.err, "vardo-nand: " + image + ": 1 finding\n");
    RunResult json = nand({"check", "--json", image});
    EXPECT_EQ(json.status, kCheckDamage);
    nlohmann::json j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["status"], kCheckDamage);
    EXPECT_EQ(j["consistent"], false);
    // The path in the record is the title folder that is absent, while the text names the metadata
    // folder that remains.
    EXPECT_EQ(j["findings"], nlohmann::json::array({{{"kind", "title"},
                                                     {"path", "/title/00010001/56415244"},
                                                     {"titleId", "0x0001000156415244"},
                                                     {"text", finding}}}));

    RunResult repaired = nand({"check", "--repair", image});
    EXPECT_EQ(repaired.status, kCheckCorrected) << repaired.out << repaired.err;
    RunResult after = nand({"check", image});
    EXPECT_EQ(after.status, kCheckClean) << after.out;
    EXPECT_EQ(after.out, image + ": consistent\n");
}

// The flash is never formatted, so there is no tree to repair. The repair must come back with a
// result that says so, in a single entry under left.
TEST(NandRepairTool, NoStateToStartFromIsDamageLeft) {
    std::shared_ptr<Flash> flash = Flash::createInMemory(nandfs::Geometry{512, 16, 16, 64}, {});
    RepairResult r = repairFlash(flash);
    EXPECT_EQ(r.status(), kCheckDamage);
    ASSERT_EQ(r.left.size(), 1u);
    EXPECT_NE(r.left[0].find("cannot be repaired: no file system"), std::string::npos) << r.left[0];
}

// An abandoned import's staging and stray ticket files go; what was installed stays.
TEST(NandRepairTool, AnAbandonedImportsStagingIsRemoved) {
    std::unique_ptr<nandfs::FileSystem> fs;
    std::shared_ptr<Flash> flash = smallFlash(fs);
    makeNandDir(*fs, "/tmp/es/content", true, {});
    putText(*fs, "/tmp/es/content/title.tmd", "half a title");
    putText(*fs, "/tmp/estik.new", "half a ticket");
    makeNandDir(*fs, "/keep", false, {});
    fs.reset();
    RepairResult r = repairFlash(flash);
    EXPECT_EQ(r.status(), kCheckCorrected) << ::testing::PrintToString(r.left);
    // The whole list is compared, so order counts, and the staging folder must go as one change
    // without a line for the file inside it.
    EXPECT_EQ(r.changes, (std::vector<std::string>{
                             "removed /tmp/es: the staging of an abandoned import",
                             "removed /tmp/estik.new: left by an interrupted ticket write"}));
    fs = mountFlash(flash);
    nandfs::Attr a;
    EXPECT_EQ(fs->getAttr(kToolIdentity, "/tmp/es", a), nandfs::kErrNotFound);
    EXPECT_EQ(fs->getAttr(kToolIdentity, "/tmp/estik.new", a), nandfs::kErrNotFound);
    EXPECT_EQ(fs->getAttr(kToolIdentity, "/keep", a), nandfs::kOk);
    EXPECT_EQ(fs->check(), std::vector<std::string>{});
}

// What an interrupted del of the monitor leaves, and what looks like it but is not.
struct HalfDeleteCase {
    // Becomes the gtest case name through the lambda at the end of the suite, so it must be unique
    // and hold only letters, digits and underscores.
    const char* name;
    std::vector<std::string> folders;  // made in this order
    // Each is written with the text "record" and must still exist after the repair, whatever the
    // case.
    std::vector<std::string> files;
    // The exact change lines in order. An empty list means more than no lines: the repair must
    // then leave the image bytes untouched.
    std::vector<std::string> changes;
    std::vector<std::string> gone;     // folders the repair removes
    // May stay empty while changes is not: in EmptyGroupFoldersGo the repair removes folders that
    // the plain check does not report.
    std::vector<std::string> found{};  // what a plain check reports before the repair
};

class NandRepairHalfDelete : public ::testing::TestWithParam<HalfDeleteCase> {};

// Builds the tree of one case, then runs the plain check, the repair, a look at the mounted
// result, the check again and a second repair, all on one flash. Between these steps the mount is
// dropped, so each works from what the flash holds.
TEST_P(NandRepairHalfDelete, IsMadeDeletableOrLeftAlone) {
    const HalfDeleteCase& c = GetParam();
    std::unique_ptr<nandfs::FileSystem> fs;
    std::shared_ptr<Flash> flash = smallFlash(fs);
    for (const char* d : {"/title", "/meta", "/ticket", "/tmp"}) {
        makeNandDir(*fs, d, false, {});
    }
    for (const std::string& d : c.folders) {
        makeNandDir(*fs, d, true, {});
    }
    for (const std::string& f : c.files) {
        putText(*fs, f, "record");
    }
    fs.reset();
    // Taken after the mount is gone, as the reference for two promises: the plain check never
    // writes, and neither does a repair that finds nothing to do.
    const std::vector<uint8_t> start = flash->imageBytes();
    EXPECT_EQ(checkFlash(flash), c.found) << "the plain check";
    EXPECT_EQ(flash->imageBytes(), start) << "the plain check wrote the image";
    RepairResult r = repairFlash(flash);
    EXPECT_EQ(r.changes, c.changes);
    EXPECT_EQ(r.status(), c.changes.empty() ? kCheckClean : kCheckCorrected)
        << ::testing::PrintToString(r.left);
    if (c.changes.empty()) {
        EXPECT_EQ(flash->imageBytes(), start) << "a repair with nothing to do wrote the image";
    }
    fs = mountFlash(flash);
    nandfs::Attr a;
    // A repair does not finish the delete by removing records; it only makes the title deletable,
    // so that a later del can do the rest.
    for (const std::string& f : c.files) {
        EXPECT_EQ(fs->getAttr(kToolIdentity, f, a), nandfs::kOk) << f << " is kept";
    }
    for (const std::string& g : c.gone) {
        EXPECT_EQ(fs->getAttr(kToolIdentity, g, a), nandfs::kErrNotFound) << g;
    }
    for (const std::string& line : c.changes) {
        const std::string made = "made an empty ";
        // A prefix test: rfind with position 0 can match only at the start of the line. Lines
        // about removed folders are skipped here, as those are covered by the list of folders
        // gone.
        if (line.rfind(made, 0) != 0) {
            continue;
        }
        // Cuts the folder's path out of the change line, from the end of the prefix to the first
        // colon. For "made an empty /title/00010001/56415244: ..." the prefix is 14 characters and
        // the colon is at 38, which leaves the 24 characters of the path.
        std::string title = line.substr(made.size(), line.find(':') - made.size());
        // Fatal, because after a failed call the checks below would compare attributes left in a
        // by an earlier one.
        ASSERT_EQ(fs->getAttr(kToolIdentity, title, a), nandfs::kOk) << title;
        EXPECT_EQ(a.ownerId, 0u);
        EXPECT_EQ(a.groupId, 0u);
        EXPECT_EQ(a.ownerAccess, 3u);
        EXPECT_EQ(a.groupAccess, 3u);
        EXPECT_EQ(a.otherAccess, 3u);
        std::vector<std::string> inside;
        EXPECT_EQ(fs->readDir(kToolIdentity, title, inside), nandfs::kOk);
        EXPECT_TRUE(inside.empty()) << title;
    }
    EXPECT_EQ(fs->check(), std::vector<std::string>{});
    fs.reset();
    EXPECT_EQ(checkFlash(flash), std::vector<std::string>{}) << "the check after the repair";
    // Repairing must settle in one pass: the folder just made, though empty, must not count as a
    // leftover the next time.
    EXPECT_EQ(repairFlash(flash).status(), kCheckClean) << "a second repair found more";
}

// Pairs each leftover with near misses that must stay as they are. A scratch ticket gives only the
// lower half of a title ID; the ticket file supplies the upper, so /tmp/00000002.tik with
// /ticket/00000001/00000002.tik means 0x0000000100000002. Without that file it is ignored, and so
// is lower half 0x102 (256 + 2 = 258) even with it. A ticket alone is no sign of a cut-off del.
// Group folders go only when empty and named with eight digits: "0001000" has seven and stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, NandRepairHalfDelete,
    ::testing::Values(
        HalfDeleteCase{"MetadataWithoutItsTitleFolder",
                       {"/meta/00010001/56415244", "/ticket/00010001"},
                       {"/meta/00010001/56415244/title.met", "/ticket/00010001/56415244.tik"},
                       {"made an empty /title/00010001/56415244: /meta/00010001/56415244 "
                        "remains from an interrupted del, which del finishes"},
                       {},
                       {"title 0x0001000156415244 is half deleted: /meta/00010001/56415244 "
                        "remains from an interrupted del (check --repair, then del it again)"}},
        HalfDeleteCase{"EmptyMetadataFolderWithoutItsTitleFolder",
                       {"/meta/00000001/00000002", "/title/00000001/0000001f"},
                       {},
                       {"made an empty /title/00000001/00000002: /meta/00000001/00000002 "
                        "remains from an interrupted del, which del finishes"},
                       {},
                       {"title 0x0000000100000002 is half deleted: /meta/00000001/00000002 "
                        "remains from an interrupted del (check --repair, then del it again)"}},
        HalfDeleteCase{"SystemScratchTicketBesideItsTicketFile",
                       {"/ticket/00000001"},
                       {"/tmp/00000002.tik", "/ticket/00000001/00000002.tik"},
                       {"made an empty /title/00000001/00000002: /tmp/00000002.tik remains "
                        "from an interrupted del, which del finishes"},
                       {},
                       {"title 0x0000000100000002 is half deleted: /tmp/00000002.tik remains "
                        "from an interrupted del (check --repair, then del it again)"}},
        HalfDeleteCase{"ScratchTicketOfLowerHalf258IsNotASystemTitles",
                       {"/ticket/00000001"},
                       {"/tmp/00000102.tik", "/ticket/00000001/00000102.tik"},
                       {},
                       {}},
        HalfDeleteCase{"ScratchTicketWithoutItsTicketFile", {}, {"/tmp/00000002.tik"}, {}, {}},
        HalfDeleteCase{
            "TicketAloneIsKept", {"/ticket/00010001"}, {"/ticket/00010001/56415244.tik"}, {}, {}},
        HalfDeleteCase{
            "InstalledTitleIsLeftAlone",
            {"/title/00010001/56415244/content", "/meta/00010001/56415244", "/ticket/00010001"},
            {"/title/00010001/56415244/content/title.tmd", "/meta/00010001/56415244/title.met",
             "/ticket/00010001/56415244.tik"},
            {},
            {}},
        HalfDeleteCase{
            "EmptyGroupFoldersGo",
            {"/title/00010001", "/meta/00000001", "/ticket/00010001"},
            {},
            {"removed the empty group folder /title/00010001: left by an interrupted del or import",
             "removed the empty group folder /meta/00000001: left by an interrupted del or import",
             "removed the empty group folder /ticket/00010001: left by an interrupted del or "
             "import"},
            {"/title/00010001", "/meta/00000001", "/ticket/00010001"}},
        HalfDeleteCase{
            "FoldersNotNamedAsTitleGroupsStay", {"/title/shared", "/meta/0001000"}, {}, {}, {}}),
    [](const ::testing::TestParamInfo<HalfDeleteCase>& info) { return info.param.name; });

// Cut at every write of a repair that removes leftovers: the tree after the cut is the
// old one or the repaired one, and repairing again gives the repaired one.
TEST(NandRepairTool, ACutAtAnyWriteLeavesTheOldOrTheRepairedTree) {
    std::unique_ptr<nandfs::FileSystem> fs;
    std::shared_ptr<Flash> flash = smallFlash(fs);
    makeNandDir(*fs, "/d", false, {});
    putText(*fs, "/d/a", std::string(5000, 'a'));
    // Leftovers of different kinds and in different folders, so that a repair which made its
    // removals visible one at a time would show a mixed tree at some cut.
    plantFile(*fs, "/d/~put.tmp", std::string(700, 'p'));
    plantFile(*fs, "/~put.tmp", "x");
    makeNandDir(*fs, "/tmp/es", true, {});
    fs.reset();
    const std::vector<uint8_t> start = flash->imageBytes();
    std::string error;
    auto tree = [](std::shared_ptr<Flash> f) { return formatTree(*mountFlash(f), "/"); };
    const std::string oldTree = tree(flash);
    // A trial repair on a copy counts the writes and gives the expected tree. Every run below
    // starts from the same bytes, so the count holds for each of them.
    std::shared_ptr<Flash> probe = Flash::fromBytes(start, error);
    uint64_t before = probe->writeOperations();
    ASSERT_EQ(repairFlash(probe).status(), kCheckCorrected);
    const uint64_t writes = probe->writeOperations() - before;
    const std::string newTree = tree(probe);
    ASSERT_NE(oldTree, newTree);
    ASSERT_GT(writes, 2u);
    uint64_t fired = 0;
    for (nandfs::CutMode mode : {nandfs::CutMode::kNothing, nandfs::CutMode::kTorn}) {
        for (uint64_t cut = 1; cut <= writes; cut++) {
            std::shared_ptr<Flash> f = Flash::fromBytes(start, error);
            // Cuts are numbered from 1, the first write of the repair, up to its last.
            f->armPowerCut(cut, mode);
            RepairResult r = repairFlash(f);
            fired += !f->powered();
            // Holds for the last write too: a repair that lost power may not claim success, even
            // if the repaired tree turns out to be in place.
            EXPECT_EQ(r.status(), kCheckNotRun) << cut;
            f->powerOn();
            std::string now = tree(f);
            EXPECT_TRUE(now == oldTree || now == newTree) << "cut " << cut << "\n" << now;
            // What the second repair reports must fit the tree found: nothing to do if the first
            // one had taken effect, the same corrections if not.
            EXPECT_EQ(repairFlash(f).status(), now == newTree ? kCheckClean : kCheckCorrected);
            EXPECT_EQ(tree(f), newTree) << cut;
        }
    }
    // Each run must have lost power, or its checks would prove nothing. With 5 writes, the two
    // modes make 10 runs and fired must be 10.
    EXPECT_EQ(fired, 2 * writes);
}

// The monitor's delete of a system title is two requests of the title database (the
// title's folder, then its ticket file rewritten or removed), not one transaction. Cut
// off at any write in between, the repaired image lets the delete run again to the end.
TEST(NandRepairTool, AHalfDoneTitleDeleteIsFinishedByDeletingAgain) {
    std::shared_ptr<Flash> flash = Flash::createInMemory(nandfs::Geometry{2048, 64, 64, 64}, {});
    std::string error;
    {
        auto fs = nandfs::FileSystem::formatNew(flash, nandfs::FormatOptions{1024}, error);
        ASSERT_TRUE(fs) << error;
        ASSERT_EQ(titles::provisionRoot(*fs, *titles::devRootKey()), 0);
        ASSERT_EQ(titles::installSampleTitles(*fs), 0);
    }
    const std::vector<uint8_t> start = flash->imageBytes();
    const uint64_t id = titles::kSampleLobbyId;
    // Deletes the title and then each of its tickets, and can be run again after a cut. A title
    // not found is no error, since the first half may already be done with only tickets left; any
    // other failure stops it and is returned.
    auto del = [&](nandfs::FileSystem& fs) -> int32_t {
        titles::TitleDatabase db(fs);
        int32_t rc = db.deleteTitle(id);
        if (rc != 0 && rc != nandfs::kErrNotFound) {
            return rc;
        }
        std::vector<titles::Bytes> tickets;
        rc = db.readTickets(id, tickets);
        for (const titles::Bytes& t : tickets) {
            uint64_t ticketId = 0;
            for (int k = 0; k < 8; k++) {
                // Builds the 64-bit ID from 8 bytes, highest first: bytes ending in 01 02 after
                // zeros give 1, then 1 << 8 | 2 = 0x102.
                ticketId = ticketId << 8 | t[titles::tikoff::ticketId + k];
            }
            if ((rc = db.deleteTicket(id, ticketId)) != 0) {
                return rc;
            }
        }
        // No tickets to read means that nothing is left to delete, which counts as success. After
        // a loop that ran to its end, rc is 0 from the last deletion.
        return rc == nandfs::kErrNotFound ? 0 : rc;
    };
    std::shared_ptr<Flash> probe = Flash::fromBytes(start, error);
    // This count starts before the mount, while the loop below arms its cut after mounting. The
    // two agree only as long as mounting writes nothing; otherwise the last cuts would not fire,
    // which the loop checks.
    uint64_t before = probe->writeOperations();
    ASSERT_EQ(del(*mountFlash(probe)), 0);
    const uint64_t writes = probe->writeOperations() - before;
    const std::string done = formatTree(*mountFlash(probe), "/");
    ASSERT_GT(writes, 1u);
    for (uint64_t cut = 1; cut <= writes; cut++) {
        std::shared_ptr<Flash> f = Flash::fromBytes(start, error);
        {
            auto fs = mountFlash(f);
            f->armPowerCut(cut, nandfs::CutMode::kTorn);
            // The delete must report failure at each cut, the one at its very last write included.
            EXPECT_NE(del(*fs), 0) << cut;
            EXPECT_FALSE(f->powered()) << "cut " << cut << " did not fire";
        }
        f->powerOn();
        RepairResult r = repairFlash(f);
        // Clean is as good as corrected here, because some cuts leave a tree with nothing to
        // repair. The comparison relies on damage having a higher status than corrected.
        EXPECT_LE(r.status(), kCheckCorrected) << cut << ": " << ::testing::PrintToString(r.left);
        auto fs = mountFlash(f);
        ASSERT_EQ(del(*fs), 0) << cut;
        // However far the first attempt got, the second must end in the same tree as a delete that
        // was never cut, with no empty folder left over from the repair.
        EXPECT_EQ(formatTree(*fs, "/"), done) << cut;
        EXPECT_EQ(fs->check(), std::vector<std::string>{}) << cut;
    }
}

}  // namespace
}  // namespace tools::test

namespace tools::test {
namespace {

// A repair that changes something but cannot finish leaves damage: exit 4, not 1, and
// --json gives each change and each finding left as a record. The node table is full, so
// the repair can remove a staged file but not make the folder a half-deleted title needs.
TEST(NandRepairTool, ARepairThatChangedSomethingAndLeftDamageExits4) {
    ScratchDir dir;
    std::string image = dir / "full.img";
    std::vector<std::string> args{"create", image};
    for (const std::string& o : smallImageOptions()) {
        args.push_back(o);
    }
    ASSERT_EQ(nand(args).status, 0);
    {
        auto fs = mountImage(image);
        makeNandDir(*fs, "/meta/00010001/56415244", true, {});
        putText(*fs, "/meta/00010001/56415244/title.met", "record");
        plantFile(*fs, "/meta/~put.tmp", "staged");
        makeNandDir(*fs, "/x", false, {});
        // Makes folders until the file system refuses one, which is the only way out of the loop.
        // It comes last because the files and folders above need nodes too. Removing the staged
        // file gives one node back, but the title's folder needs its group folder /title/00010001
        // as well.
        for (int k = 0;; k++) {
            int32_t rc = fs->createDir(kToolIdentity, "/x/" + std::to_string(k), nandfs::Attr{});
            if (rc != nandfs::kOk) {
                break;
            }
        }
        ASSERT_EQ(fs->sync(), nandfs::kOk);
    }
    // The first repair changes the image, so the --json run gets the same damaged bytes to start
    // from.
    const std::vector<uint8_t> damaged = readFile(image);
    RunResult text = nand({"check", "--repair", image});
    EXPECT_EQ(text.status, kCheckDamage) << text.out << text.err;
    EXPECT_NE(text.out.find(image + ": removed /meta/~put.tmp: left by an interrupted put\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find(image + ": title 0x0001000156415244 is half deleted"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.err.find(" left after the repair\n"), std::string::npos) << text.err;

    writeFile(image, damaged);
    RunResult json = nand({"check", "--repair", "--json", image});
    EXPECT_EQ(json.status, kCheckDamage) << json.out << json.err;
    nlohmann::json j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["status"], kCheckDamage);
    ASSERT_FALSE(j["changes"].empty()) << j.dump(2);
    EXPECT_EQ(j["changes"][0], nlohmann::json({{"kind", "removed"},
                                               {"path", "/meta/~put.tmp"},
                                               {"text",
                                                "removed /meta/~put.tmp: left by an "
                                                "interrupted put"}}));
    ASSERT_FALSE(j["left"].empty()) << j.dump(2);
    bool titleLeft = false;
    // Looks for the title among the findings without fixing how many there are or in what order.
    for (const nlohmann::json& f : j["left"]) {
        EXPECT_TRUE(f["kind"].is_string()) << f;
        EXPECT_TRUE(f["text"].is_string()) << f;
        // The kind is tested first, so titleId is looked up only in a record for a title. These
        // records are const, and nlohmann's const operator[] must not be given a key that is
        // absent.
        titleLeft |= f["kind"] == "title" && f["titleId"] == "0x0001000156415244";
    }
    EXPECT_TRUE(titleLeft) << j.dump(2);
}

}  // namespace
}  // namespace tools::test
