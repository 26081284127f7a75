// A write-back the PC's disk refuses part way: what the disk then holds is some mix of
// the old and the new, so the next write-back may take nothing for written. Here the
// disk refuses every write past the tables (a file size limit at the data area), which
// a write-back meets when it writes the pages of a reused metadata block that it held
// in memory; the write-back after the limit is lifted must put the whole flash on the
// disk, so that the image reopened holds every commit made.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/nandfs/support.h"

namespace nandfs {
namespace {

using namespace test;

// The image file of this geometry: the header, the wear table, the bitmap of programmed
// pages, each rounded up to 4 KiB, then the pages from the next multiple of the block size.
uint64_t up(uint64_t v) {
    return (v + 4095) / 4096 * 4096;
}
uint64_t bitmapOffset(const Geometry& g) {
    return 4096 + up(uint64_t(g.blockCount) * 4);
}
uint64_t dataOffset(const Geometry& g) {
    const uint64_t tables = bitmapOffset(g) + up((uint64_t(g.pageCount()) + 7) / 8);
    return (tables + g.blockSize() - 1) / g.blockSize() * g.blockSize();  // on a block boundary
}

// fs->sync() with every write at or past limit refused by the PC.
int32_t syncUnder(FileSystem& fs, uint64_t limit) {
    struct rlimit old {};
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = limit;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    int32_t rc = fs.sync();
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    return rc;
}

TEST(RefusedWriteBack, TheNextWriteBackPutsEverythingOnTheDisk) {
    // In memory where the PC has it: the write-backs' flushes of a disk cost more than
    // the rest of the test.
    char pattern[] = "/dev/shm/vardo-refused-XXXXXX";
    char onDisk[] = "/tmp/vardo-refused-XXXXXX";
    char* made = mkdtemp(pattern);
    if (made == nullptr) {
        made = mkdtemp(onDisk);
    }
    ASSERT_NE(made, nullptr);
    const std::string dir = made;
    const Geometry g = smallGeometry();
    // Refused from the bitmap on (the wear table lands, the bitmap and the held pages do
    // not), or from the pages on (only the held pages of a reused metadata block).
    for (uint64_t limit : {bitmapOffset(g), dataOffset(g)}) {
        SCOPED_TRACE("writes refused from byte " + std::to_string(limit));
        size_t refused = 0;
        // The commit after which the write-back is refused: each of a range, so that some of
        // them meet a reused metadata block whose pages are held.
        for (int at = 1; at <= 60; at++) {
            for (bool more : {false, true}) {
                const std::string path = dir + "/n.img";
                std::string error;
                auto fs = FileSystem::createImage(path, g, {}, FormatOptions{64}, error);
                ASSERT_TRUE(fs) << error;
                for (int k = 1; k <= at; k++) {
                    putFile(*fs, "/f" + std::to_string(k % 7),
                            std::string(100 + k, char('a' + k % 26)));
                    if (k % 5 == 0 && k != at) {
                        ASSERT_EQ(fs->sync(), kOk) << at;
                    }
                }
                refused += syncUnder(*fs, limit) != kOk;
                // The write-back with the disk whole again: at once, or after one more
                // commit.
                if (more) {
                    putFile(*fs, "/after", "after");
                }
                const std::map<std::string, std::string> tree = dumpTree(*fs);
                ASSERT_EQ(fs->sync(), kOk) << at << ": " << fs->flash().hostError();
                fs.reset();
                auto again = FileSystem::openImage(path, error);
                ASSERT_TRUE(again) << at << ": " << error;
                EXPECT_EQ(dumpTree(*again), tree)
                    << "refused after commit " << at << (more ? ", then one more" : "");
                EXPECT_EQ(again->check(), std::vector<std::string>{}) << at;
                EXPECT_EQ(again->damageReport(), "") << at;
                again.reset();
                std::filesystem::remove(path);
            }
        }
        // The limit met a write in some of the write-backs, or the test tested nothing.
        EXPECT_GT(refused, 0u);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nandfs
