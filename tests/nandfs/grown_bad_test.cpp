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
void failAt(const std::vector<Step>& steps, const Outcome& clean, uint64_t k, uint32_t& retired) {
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
    const std::vector<uint32_t> ring = metadataBlocks(*flash);
    const bool inRing = std::find(ring.begin(), ring.end(), block) != ring.end();
    ASSERT_EQ(dumpTree(*fs), clean.tree) << "failure at " << k;
    ASSERT_EQ(fs->check(), std::vector<std::string>{}) << "failure at " << k;
    const uint32_t bad = badCount(*fs);
    ASSERT_EQ(bad, inRing ? 0u : 1u) << "failure at " << k << " in block " << block;
    retired += bad;
    fs = remount(flash);
    ASSERT_TRUE(fs);
    ASSERT_EQ(dumpTree(*fs), clean.tree) << "failure at " << k << ", remounted";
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
    uint32_t retired = 0;
    for (uint64_t k = 1; k <= clean.writes; k++) {
        failAt(steps, clean, k, retired);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
    std::printf("grown bad blocks: %llu single failures injected, %u data blocks retired\n",
                (unsigned long long)clean.writes, retired);
    EXPECT_GT(retired, clean.writes / 2);
}

}  // namespace
}  // namespace nandfs
