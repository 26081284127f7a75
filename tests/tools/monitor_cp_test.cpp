// The monitor's forced copy onto a folder, seen from the PC afterwards: when its set-UID
// is refused, the monitor runs as a user of its own, and a folder that user cannot list
// (in a folder it may write) must come through cp -f whole.
#include <gtest/gtest.h>

#include "tests/tools/run.h"

namespace tools::test {
namespace {

TEST(MonitorCp, AForcedCopyOntoAFolderTheUserCannotListDeletesNothing) {
    ScratchDir dir;
    std::string image = dir / "n.img";
    ASSERT_EQ(
        nand({"create", image, "--pages-per-block", "16", "--blocks", "128", "--max-nodes", "128"})
            .status,
        0);
    writeFile(dir / "src", "source");
    ASSERT_EQ(nand({"put", image, dir / "src", "/src"}).status, 0);
    // A folder every user may write, and in it folders owned by user 0; what others (the monitor's
    // own user) may do: nothing, write only, read only.
    struct Folder {
        const char* path;
        const char* otherAccess;
    };
    ASSERT_EQ(nand({"mkdir", image, "/t"}).status, 0);
    const Folder folders[] = {{"/t/none", "0"}, {"/t/write", "2"}, {"/t/read", "1"}};
    for (const Folder& f : folders) {
        ASSERT_EQ(
            nand({"mkdir", image, f.path, "--group-access", "0", "--other-access", f.otherAccess})
                .status,
            0);
        ASSERT_EQ(nand({"put", image, dir / "src", std::string(f.path) + "/file"}).status, 0);
        ASSERT_EQ(nand({"mkdir", image, std::string(f.path) + "/sub"}).status, 0);
    }
    const std::string before = nand({"tree", image, "/t"}).out;
    ASSERT_NE(before.find("file"), std::string::npos) << before;

    std::string input;
    for (const Folder& f : folders) {
        input += "cp -f /src " + std::string(f.path) + "\n";
    }
    RunResult board =
        run(VARDO_NATIVE_EXE, {"--nand", image, "--empty", "--refuse-setuid", "-1"}, input);
    EXPECT_EQ(board.status, 0) << board.err;
    ASSERT_NE(board.out.find("Failed to set uid"), std::string::npos) << board.out;
    // Each copy fails, and says so, before anything of the folder goes.
    size_t failed = 0;
    for (size_t at = board.out.find("Failed to cp, rc=-3"); at != std::string::npos;
         at = board.out.find("Failed to cp, rc=-3", at + 1)) {
        failed++;
    }
    EXPECT_EQ(failed, std::size(folders)) << board.out;
    EXPECT_EQ(board.out.find("Copied file"), std::string::npos) << board.out;
    EXPECT_EQ(nand({"tree", image, "/t"}).out, before);
    EXPECT_EQ(nand({"check", image}).status, 0);
}

}  // namespace
}  // namespace tools::test
