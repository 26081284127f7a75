// vardo-nand when the PC's disk refuses its writes: a command whose last write-back (the
// flush before it ends) is refused has failed, exit 1, and the image holds the state
// before the command.
#include <gtest/gtest.h>

#include "tests/tools/run.h"

namespace tools::test {
namespace {

// A commit that lands in a reused metadata block is held in memory until the write-back:
// the request succeeds, and only the flush at the end of the command meets the disk's
// refusal. A file size limit at the image's pages (the tables before them still land)
// refuses exactly such writes; a command whose commit writes at once fails at its
// request instead. Both exit 1; none leaves the image damaged.
TEST(NandHostFaults, ACommandWhoseLastFlushIsRefusedExits1) {
    ScratchDir dir;
    std::string image = dir / "n.img";
    std::vector<std::string> args{"create", image};
    for (const std::string& o : smallImageOptions()) {
        args.push_back(o);
    }
    ASSERT_EQ(nand(args).status, 0);
    // Header, wear table and bitmap of this geometry: 4 KiB each; the pages from 12 KiB.
    const std::string limited = "ulimit -f 12; exec \"$0\" \"$@\"";
    size_t lastFlushRefused = 0;
    for (int k = 0; k < 80 && lastFlushRefused < 2; k++) {
        const std::string dirName = "/d" + std::to_string(k);
        RunResult r = run("/bin/bash", {"-c", limited, VARDO_NAND_EXE, "mkdir", image, dirName});
        ASSERT_NE(r.status, 0) << k << ": every commit writes pages";
        EXPECT_EQ(r.status, 1) << k << ": " << r.err;
        EXPECT_EQ(r.out, "") << k;
        const bool atTheEnd = r.err.find(image + ": cannot write the image") != std::string::npos;
        if (atTheEnd) {
            lastFlushRefused++;
            // With the reason the disk gave.
            EXPECT_NE(
                r.err.find("vardo-nand: " + image + ": cannot write the image: File too large\n"),
                std::string::npos)
                << r.err;
        } else {
            EXPECT_NE(r.err.find("cannot make " + dirName), std::string::npos)
                << k << ": " << r.err;
        }
        // Refused, it changed nothing; then made without the limit.
        EXPECT_EQ(nand({"check", image}).status, 0) << k;
        EXPECT_EQ(nand({"ls", image, dirName}).status, 1) << k;
        ASSERT_EQ(nand({"mkdir", image, dirName}).status, 0) << k;
        ASSERT_EQ(nand({"rm", image, dirName}).status, 0) << k;
    }
    EXPECT_GT(lastFlushRefused, 0u) << "no command met the refusal in its last flush";
}

}  // namespace
}  // namespace tools::test
