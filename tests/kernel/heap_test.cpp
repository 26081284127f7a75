// Heap 0: alignment, accounting, exhaustion and refused frees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/kernel/kernel.h"

namespace {

constexpr tarn::GuestAddr kBase = 0x18000000;
constexpr uint32_t kArena = 64 * 1024;

class Heap : public ::testing::Test {
  protected:
    // The arena must be declared before the kernel, because members are built in that order and
    // config() takes the arena's address for the kernel.
    Heap() : arena(kArena), kernel(config()) {}
    tarn::Kernel::Config config() {
        tarn::Kernel::Config c;
        c.heapBase = kBase;
        c.heapHost = arena.data();
        c.heapSize = kArena;
        return c;
    }
    bool inArena(tarn::GuestAddr a, uint32_t size) const {
        return a >= kBase && a + size <= kBase + kArena;
    }
    std::vector<uint8_t> arena;
    tarn::Kernel kernel;
};

// Mixes six alignments with six sizes over three rounds, freeing half of the blocks after each, so
// that later requests meet a fragmented arena. Every block is checked for alignment and range on
// arrival; overlap is checked at the end among the survivors.
TEST_F(Heap, BlocksHonourEveryAlignmentAndNeverOverlap) {
    struct Block {
        tarn::GuestAddr addr;
        uint32_t size;
    };
    std::vector<Block> blocks;
    const uint32_t aligns[] = {32, 64, 4096, 16, 8, 1};
    const uint32_t sizes[] = {1, 100, 256, 33, 4095, 7};
    for (int round = 0; round < 3; round++) {
        for (uint32_t align : aligns) {
            for (uint32_t size : sizes) {
                tarn::GuestAddr a = kernel.allocAligned(0, size, align);
                if (a == 0) {
                    continue;  // 4096-aligned blocks may stop fitting: that is fine
                }
                EXPECT_EQ(a % align, 0u) << "align " << align << " size " << size;
                EXPECT_TRUE(inArena(a, size));
                blocks.push_back({a, size});
            }
        }
        // Free every other one so later rounds reuse the holes.
        for (size_t i = 0; i < blocks.size(); i += 2) {
            EXPECT_EQ(kernel.free(0, blocks[i].addr), tarn::kOk);
            // Size 0 marks a freed block for removal below. No request has that size, so a live
            // block cannot be mistaken for one.
            blocks[i].size = 0;
        }
        std::erase_if(blocks, [](const Block& b) { return b.size == 0; });
    }
    std::sort(blocks.begin(), blocks.end(),
              [](const Block& x, const Block& y) { return x.addr < y.addr; });
    // Once the blocks are sorted by address, comparing neighbours is enough to show that no two
    // overlap.
    for (size_t i = 1; i < blocks.size(); i++) {
        EXPECT_LE(blocks[i - 1].addr + blocks[i - 1].size, blocks[i].addr);
    }
    // Failed allocations are skipped above, so without this floor the test would also pass if
    // almost nothing had been handed out.
    ASSERT_GT(blocks.size(), 10u);
    EXPECT_EQ(kernel.heapStats().blocksInUse, blocks.size());
}

TEST_F(Heap, AllocUsesTheDefaultAlignment) {
    // None of these sizes is a multiple of 32, so a block cannot come out aligned merely because
    // of the sizes before it.
    for (uint32_t size : {1u, 3u, 17u, 40u}) {
        tarn::GuestAddr a = kernel.alloc(0, size);
        ASSERT_NE(a, 0u);
        EXPECT_EQ(a % tarn::Kernel::kDefaultAlignment, 0u);
    }
}

TEST_F(Heap, AccountingFollowsAllocationsAndFrees) {
    tarn::GuestAddr a = kernel.alloc(0, 256);
    tarn::GuestAddr b = kernel.allocAligned(0, 100, 64);  // reserved as 112
    tarn::GuestAddr c = kernel.alloc(0, 1);               // reserved as 16
    ASSERT_TRUE(a && b && c);
    tarn::HeapStats s = kernel.heapStats();
    EXPECT_EQ(s.arenaSize, kArena);
    EXPECT_EQ(s.blocksInUse, 3u);
    // Usage counts what is reserved in steps of 16 bytes, not what was asked for: 100 becomes 112
    // and 1 becomes 16, which with 256 makes 384.
    EXPECT_EQ(s.bytesInUse, 256u + 112u + 16u);
    EXPECT_EQ(s.highWaterBytes, s.bytesInUse);
    EXPECT_EQ(s.allocations, 3u);

    EXPECT_EQ(kernel.free(0, b), tarn::kOk);
    s = kernel.heapStats();
    EXPECT_EQ(s.blocksInUse, 2u);
    EXPECT_EQ(s.bytesInUse, 256u + 16u);
    EXPECT_EQ(s.highWaterBytes, 256u + 112u + 16u);  // the peak stays
    EXPECT_EQ(s.frees, 1u);

    EXPECT_EQ(kernel.free(0, a), tarn::kOk);
    EXPECT_EQ(kernel.free(0, c), tarn::kOk);
    s = kernel.heapStats();
    EXPECT_EQ(s.blocksInUse, 0u);
    EXPECT_EQ(s.bytesInUse, 0u);
    // Allocations and frees are running totals, so they stay at 3 when blocks and bytes in use are
    // back to 0.
    EXPECT_EQ(s.allocations, 3u);
    EXPECT_EQ(s.frees, 3u);
}

TEST_F(Heap, ExhaustionAnswersNullAndFreeingRecovers) {
    std::vector<tarn::GuestAddr> blocks;
    // The loop ends at the first 0. The arena gives 65536 / 1024 = 64 blocks, each followed by a
    // 16-byte gap up to the next 32-byte boundary.
    while (tarn::GuestAddr a = kernel.alloc(0, 1000)) {
        blocks.push_back(a);
    }
    EXPECT_EQ(blocks.size(), kArena / 1024);  // 1000 bytes reserve 1008, 32-aligned: 1024 each
    EXPECT_EQ(kernel.alloc(0, 1000), 0u);
    // Two requests have failed by now, the one that ended the loop and the one above, and neither
    // is counted.
    EXPECT_EQ(kernel.heapStats().allocations, blocks.size());

    EXPECT_EQ(kernel.free(0, blocks[5]), tarn::kOk);
    // The arena is full apart from this hole, so the same address must come back. That also keeps
    // the list correct for the loop that frees every block.
    EXPECT_EQ(kernel.alloc(0, 1000), blocks[5]);

    // Once all is back, neighbours have merged: the whole arena is one block again.
    for (tarn::GuestAddr a : blocks) {
        EXPECT_EQ(kernel.free(0, a), tarn::kOk);
    }
    // This succeeds only if all 64 blocks and the gaps between them have joined into one free
    // range; a single missed merge would make it return 0.
    tarn::GuestAddr whole = kernel.alloc(0, kArena);
    EXPECT_EQ(whole, kBase);
    EXPECT_EQ(kernel.alloc(0, 1), 0u);
}

TEST_F(Heap, RequestsThatCannotBeServedAnswerNull) {
    struct Case {
        int32_t heap;
        uint32_t size;
        uint32_t align;
    };
    // UINT32_MAX rounded up to 16 would wrap to 0 and look like a tiny request. 0x80000000 is a
    // valid power of two, but the first such boundary above 0x18000000 lies far beyond the arena's
    // end.
    const Case cases[] = {
        {0, 0, 32},           // nothing to allocate
        {0, 16, 0},           // no alignment
        {0, 16, 48},          // not a power of two
        {1, 16, 32},          // no such heap
        {-1, 16, 32},         //
        {0, kArena + 1, 32},  // larger than the arena
        {0, UINT32_MAX, 32},  // rounding must not wrap
        {0, 16, 0x80000000},  // no such boundary in the arena
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kernel.allocAligned(c.heap, c.size, c.align), 0u)
            << c.heap << " " << c.size << " " << c.align;
    }
    // Refused requests must leave no trace in the statistics.
    EXPECT_EQ(kernel.heapStats().blocksInUse, 0u);
    EXPECT_EQ(kernel.heapStats().allocations, 0u);
}

TEST_F(Heap, FreeOfAnythingButALiveBlockIsRefused) {
    tarn::GuestAddr a = kernel.alloc(0, 64);
    tarn::GuestAddr b = kernel.alloc(0, 64);
    ASSERT_TRUE(a && b);
    const tarn::HeapStats before = kernel.heapStats();
    struct Case {
        int32_t heap;
        tarn::GuestAddr addr;
    };
    // In order: null, an address inside a live block, one below it, the first byte past the arena,
    // one far outside, and a live block named with the wrong heap. Only the exact start of a live
    // block in heap 0 may be freed.
    const Case cases[] = {
        {0, 0}, {0, a + 16}, {0, a - 32}, {0, kBase + kArena}, {0, 0x1000}, {1, a},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kernel.free(c.heap, c.addr), tarn::kErrInvalid) << std::hex << c.addr;
    }
    EXPECT_EQ(kernel.free(0, a), tarn::kOk);
    EXPECT_EQ(kernel.free(0, a), tarn::kErrInvalid);  // twice
    tarn::HeapStats after = kernel.heapStats();
    EXPECT_EQ(after.blocksInUse, before.blocksInUse - 1);
    // The six refused frees and the second free of a do not count.
    EXPECT_EQ(after.frees, 1u);

    // b is still live: a new block never lands on it.
    tarn::GuestAddr c = kernel.alloc(0, 128);
    ASSERT_NE(c, 0u);
    // The new block must end at or before the start of b, or begin at or after its end.
    EXPECT_TRUE(c + 128 <= b || c >= b + 64);
}

TEST_F(Heap, WritingOverTheWholeArenaDoesNotMisleadTheAllocator) {
    tarn::GuestAddr a = kernel.alloc(0, 512);
    tarn::GuestAddr b = kernel.alloc(0, 512);
    ASSERT_TRUE(a && b);
    // This overwrites every byte of the arena, live and free parts alike, as a program writing out
    // of bounds might. The frees and the final allocation of the whole arena work only if the
    // allocator's records are kept outside it.
    std::memset(arena.data(), 0xFF, arena.size());
    EXPECT_EQ(kernel.free(0, a), tarn::kOk);
    EXPECT_EQ(kernel.free(0, b), tarn::kOk);
    EXPECT_EQ(kernel.free(0, b), tarn::kErrInvalid);
    EXPECT_EQ(kernel.alloc(0, kArena), kBase);
}

TEST(HeapArena, AnUnalignedArenaIsTrimmedToWholeGranules) {
    std::vector<uint8_t> arena(4096 + 8);
    tarn::Kernel::Config c;
    // The base is 8 bytes past a 16-byte boundary, so the start moves up to 0x20000010 and 4104 -
    // 8 = 4096 bytes remain. A request for 4097 would round up to 4112 and cannot fit, while 4096
    // takes everything and leaves nothing for one more byte.
    c.heapBase = 0x20000008;
    c.heapHost = arena.data();
    c.heapSize = 4096 + 8;
    tarn::Kernel kernel(c);
    // 4096 whole granules remain from 0x20000010 on; the 8 bytes before them are unused.
    EXPECT_EQ(kernel.allocAligned(0, 4097, 16), 0u);
    tarn::GuestAddr a = kernel.allocAligned(0, 4096, 16);
    EXPECT_EQ(a, 0x20000010u);
    EXPECT_EQ(kernel.allocAligned(0, 1, 16), 0u);
}

}  // namespace
