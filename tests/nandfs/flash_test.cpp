#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "sim/nandfs/bytes.h"
#include "sim/nandfs/flash.h"
#include "tests/nandfs/support.h"

namespace nandfs {
namespace {

using test::smallGeometry;

std::vector<uint8_t> pattern(uint32_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; i++) {
        v[i] = uint8_t(seed + i * 7);
    }
    return v;
}

std::string tempPath(const char* name) {
    return ::testing::TempDir() + "/nandfs_" + std::to_string(getpid()) + "_" + name;
}

TEST(Flash, KeepsTheRulesOfNand) {
    auto flash = Flash::createInMemory(smallGeometry(), {5});
    const Geometry& g = flash->geometry();
    std::vector<uint8_t> data = pattern(g.pageSize, 1), spare = pattern(g.spareSize, 9);
    std::vector<uint8_t> back(g.pageSize), backSpare(g.spareSize);

    // Fresh pages read erased.
    ASSERT_EQ(flash->read(3, back.data(), backSpare.data()), FlashResult::kOk);
    EXPECT_EQ(back, std::vector<uint8_t>(g.pageSize, 0xff));
    // Programmed once, then refused until the block is erased.
    EXPECT_EQ(flash->program(3, data.data(), spare.data()), FlashResult::kOk);
    EXPECT_EQ(flash->program(3, data.data(), spare.data()), FlashResult::kAlreadyProgrammed);
    ASSERT_EQ(flash->read(3, back.data(), backSpare.data()), FlashResult::kOk);
    EXPECT_EQ(back, data);
    EXPECT_EQ(backSpare, spare);
    EXPECT_EQ(flash->wear(0), 0u);
    EXPECT_EQ(flash->erase(0), FlashResult::kOk);
    EXPECT_EQ(flash->wear(0), 1u);
    ASSERT_EQ(flash->read(3, back.data(), nullptr), FlashResult::kOk);
    EXPECT_EQ(back, std::vector<uint8_t>(g.pageSize, 0xff));
    EXPECT_EQ(flash->program(3, data.data(), spare.data()), FlashResult::kOk);
    // A factory bad block refuses everything; out of range is refused too.
    EXPECT_TRUE(flash->isBad(5));
    EXPECT_EQ(flash->badBlockCount(), 1u);
    EXPECT_EQ(flash->program(5 * g.pagesPerBlock, data.data(), nullptr), FlashResult::kBadBlock);
    EXPECT_EQ(flash->erase(5), FlashResult::kBadBlock);
    EXPECT_EQ(flash->read(5 * g.pagesPerBlock, back.data(), nullptr), FlashResult::kBadBlock);
    EXPECT_EQ(flash->read(g.pageCount(), back.data(), nullptr), FlashResult::kOutOfRange);
    EXPECT_EQ(flash->erase(g.blockCount), FlashResult::kOutOfRange);
    FlashCounters c = flash->counters();
    EXPECT_EQ(c.pagesProgrammed, 2u);
    EXPECT_EQ(c.blocksErased, 1u);
}

struct CutCase {
    CutMode mode;
    bool eraseCut;
    size_t dataPrefix;  // bytes of the page that got through
};

class FlashCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(FlashCut, InterruptsTheCountedOperation) {
    auto flash = Flash::createInMemory(smallGeometry(), {});
    const Geometry& g = flash->geometry();
    std::vector<uint8_t> data = pattern(g.pageSize, 3), back(g.pageSize);
    ASSERT_EQ(flash->program(0, data.data(), nullptr), FlashResult::kOk);
    flash->armPowerCut(2, GetParam().mode);
    ASSERT_EQ(flash->program(1, data.data(), nullptr), FlashResult::kOk);
    if (GetParam().eraseCut) {
        EXPECT_THROW((void)flash->erase(0), PowerLoss);
    } else {
        EXPECT_THROW((void)flash->program(2, data.data(), nullptr), PowerLoss);
    }
    EXPECT_FALSE(flash->powered());
    EXPECT_THROW((void)flash->read(0, back.data(), nullptr), PowerLoss);
    flash->powerOn();
    uint32_t page = GetParam().eraseCut ? 0 : 2;
    ASSERT_EQ(flash->read(page, back.data(), nullptr), FlashResult::kOk);
    size_t prefix = GetParam().dataPrefix;
    for (size_t i = 0; i < g.pageSize; i++) {
        ASSERT_EQ(back[i], i < prefix ? data[i] : 0xff) << "byte " << i;
    }
}

// A torn program keeps half of data+spare; a torn erase clears the first half of the
// block (page 0 included); an interrupted operation of the other mode does nothing.
INSTANTIATE_TEST_SUITE_P(Modes, FlashCut,
                         ::testing::Values(CutCase{CutMode::kNothing, false, 0},
                                           CutCase{CutMode::kTorn, false, (512 + 16) / 2},
                                           CutCase{CutMode::kNothing, true, 512},
                                           CutCase{CutMode::kTorn, true, 0}),
                         [](const ::testing::TestParamInfo<CutCase>& info) {
                             std::string mode =
                                 info.param.mode == CutMode::kTorn ? "torn" : "nothing";
                             return std::string(info.param.eraseCut ? "erase_" : "program_") +
                                    "cut_" + mode;
                         });

TEST(Flash, ImageFilePersistsAndRefusesForeignOrDamagedHeaders) {
    std::string path = tempPath("image");
    std::remove(path.c_str());
    std::string error;
    std::vector<uint8_t> data = pattern(512, 5);
    {
        auto flash = Flash::create(path, smallGeometry(), {7, 9}, error);
        ASSERT_TRUE(flash) << error;
        ASSERT_EQ(flash->program(40, data.data(), nullptr), FlashResult::kOk);
        ASSERT_EQ(flash->erase(3), FlashResult::kOk);
        EXPECT_FALSE(Flash::create(path, smallGeometry(), {}, error));  // exists
    }
    {
        auto flash = Flash::open(path, error);
        ASSERT_TRUE(flash) << error;
        std::vector<uint8_t> back(512);
        ASSERT_EQ(flash->read(40, back.data(), nullptr), FlashResult::kOk);
        EXPECT_EQ(back, data);
        EXPECT_EQ(flash->program(40, data.data(), nullptr), FlashResult::kAlreadyProgrammed);
        EXPECT_TRUE(flash->isBad(7) && flash->isBad(9) && !flash->isBad(8));
        EXPECT_EQ(flash->wear(3), 1u);
    }
    // One flipped header byte: refused with the reason.
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(20);
        f.put('\x55');
    }
    EXPECT_FALSE(Flash::open(path, error));
    EXPECT_NE(error.find("checksum"), std::string::npos) << error;
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << std::string(8192, 'x');
    }
    EXPECT_FALSE(Flash::open(path, error));
    EXPECT_NE(error.find("not a NAND image"), std::string::npos) << error;
    std::remove(path.c_str());
}

// Runs written into a file image read back after reopening, also across the places
// where the image takes file space, and the unwritten rest of the image stays holes.
TEST(Flash, AFileImageKeepsRunsAndStaysSparse) {
    const Geometry g;  // the full-size device: a 264 MiB file
    std::string path = tempPath("sparse");
    std::remove(path.c_str());
    std::string error;
    struct Run {
        uint32_t first, count;
    };
    // Pages 2032..2035 hold the 4 MiB file offset; the last run ends the device.
    const Run runs[] = {{0, 8}, {2032, 4}, {70000, 16}, {g.pageCount() - 8, 8}};
    std::vector<uint8_t> data = pattern(16 * g.pageSize, 3), spares = pattern(16 * g.spareSize, 9);
    {
        auto flash = Flash::create(path, g, {}, error);
        ASSERT_TRUE(flash) << error;
        for (const Run& r : runs) {
            ASSERT_EQ(flash->programRun(r.first, r.count, data.data(), spares.data()),
                      FlashResult::kOk);
        }
    }
    auto flash = Flash::open(path, error);
    ASSERT_TRUE(flash) << error;
    std::vector<uint8_t> back(g.pageSize), backSpare(g.spareSize);
    for (const Run& r : runs) {
        for (uint32_t k = 0; k < r.count; k++) {
            ASSERT_EQ(flash->read(r.first + k, back.data(), backSpare.data()), FlashResult::kOk);
            EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + k * g.pageSize))
                << r.first + k;
            EXPECT_TRUE(
                std::equal(backSpare.begin(), backSpare.end(), spares.begin() + k * g.spareSize))
                << r.first + k;
        }
    }
    for (uint32_t page : {8u, 2036u, 69999u}) {
        ASSERT_EQ(flash->read(page, back.data(), nullptr), FlashResult::kOk);
        EXPECT_EQ(back, std::vector<uint8_t>(g.pageSize, 0xff)) << page;
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(32) << 20) << st.st_size;
    std::remove(path.c_str());
}

TEST(Flash, BitErrorsAreSeededAndTransient) {
    auto flash = Flash::createInMemory(smallGeometry(), {});
    std::vector<uint8_t> data = pattern(512, 8), back(512);
    ASSERT_EQ(flash->program(0, data.data(), nullptr), FlashResult::kOk);
    auto flips = [&](uint64_t seed) {
        flash->setBitErrors(seed, 2);
        std::vector<int> out;
        for (int i = 0; i < 40; i++) {
            (void)flash->read(0, back.data(), nullptr);
            out.push_back(back == data ? 0 : 1);
        }
        return out;
    };
    std::vector<int> a = flips(42), b = flips(42);
    EXPECT_EQ(a, b);
    EXPECT_GT(std::count(a.begin(), a.end(), 1), 5);
    EXPECT_GT(std::count(a.begin(), a.end(), 0), 5);
    flash->setBitErrors(0, 0);
    ASSERT_EQ(flash->read(0, back.data(), nullptr), FlashResult::kOk);
    EXPECT_EQ(back, data);
}

// A run of pages behaves as the programs one by one: refused where one page is refused,
// cut where the countdown ends.
TEST(Flash, ProgramRunIsProgramsInTurn) {
    const Geometry g = smallGeometry();
    std::vector<uint8_t> data = pattern(4 * g.pageSize, 2), spares = pattern(4 * g.spareSize, 4);
    std::vector<uint8_t> back(g.pageSize), backSpare(g.spareSize);
    auto flash = Flash::createInMemory(g, {});
    ASSERT_EQ(flash->programRun(8, 4, data.data(), spares.data()), FlashResult::kOk);
    for (uint32_t k = 0; k < 4; k++) {
        ASSERT_EQ(flash->read(8 + k, back.data(), backSpare.data()), FlashResult::kOk);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + k * g.pageSize));
        EXPECT_TRUE(
            std::equal(backSpare.begin(), backSpare.end(), spares.begin() + k * g.spareSize));
    }
    EXPECT_EQ(flash->writeOperations(), 4u);
    // Page 2 of this run is programmed already: pages 0 and 1 get written, then refusal.
    EXPECT_EQ(flash->programRun(6, 4, data.data(), spares.data()), FlashResult::kAlreadyProgrammed);
    ASSERT_EQ(flash->read(7, back.data(), nullptr), FlashResult::kOk);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + g.pageSize));
    // A cut at the third page of a run: two pages written, the third not.
    flash->armPowerCut(3, CutMode::kNothing);
    EXPECT_THROW((void)flash->programRun(32, 4, data.data(), spares.data()), PowerLoss);
    flash->powerOn();
    ASSERT_EQ(flash->read(33, back.data(), nullptr), FlashResult::kOk);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + g.pageSize));
    ASSERT_EQ(flash->read(34, back.data(), nullptr), FlashResult::kOk);
    EXPECT_EQ(back, std::vector<uint8_t>(g.pageSize, 0xff));
}

// A run of reads gives what the reads one by one give: erased pages read erased, a
// snapshot's changes show, seeded bit errors fall on the same reads, a bad block is
// refused, and every page counts as read.
TEST(Flash, ReadRunIsReadsInTurn) {
    const Geometry g = smallGeometry();  // 16 pages a block; block 2 bad
    const std::string path = tempPath("readrun");
    std::remove(path.c_str());
    std::string error;
    {
        auto made = Flash::create(path, g, {2}, error);
        ASSERT_TRUE(made) << error;
        std::vector<uint8_t> data = pattern(4 * g.pageSize, 5),
                             spares = pattern(4 * g.spareSize, 6);
        ASSERT_EQ(made->programRun(8, 4, data.data(), spares.data()), FlashResult::kOk);
        ASSERT_EQ(made->program(13, data.data(), spares.data()), FlashResult::kOk);
    }
    struct Device {
        const char* name;
        std::unique_ptr<Flash> flash;
    };
    std::vector<Device> devices;
    devices.push_back({"file", Flash::open(path, error, Access::kReadOnly)});
    devices.push_back({"snapshot", Flash::open(path, error, Access::kSnapshot)});
    devices.push_back({"memory", Flash::fromBytes(devices[0].flash->imageBytes(), error)});
    // The snapshot's change of page 9 lives in its memory only.
    std::vector<uint8_t> other = pattern(g.pageSize, 99);
    ASSERT_EQ(devices[1].flash->erase(0), FlashResult::kOk);
    ASSERT_EQ(devices[1].flash->program(9, other.data(), nullptr), FlashResult::kOk);
    for (uint64_t seed : {uint64_t(0), uint64_t(7)}) {
        for (Device& d : devices) {
            ASSERT_TRUE(d.flash) << d.name << ": " << error;
            Flash& flash = *d.flash;
            const uint32_t first = 7, count = 8;  // erased 7, written 8-11, erased 12, 13, ...
            std::vector<uint8_t> one(count * g.pageSize), oneSpare(count * g.spareSize);
            std::vector<uint8_t> run(one.size()), runSpare(oneSpare.size());
            flash.setBitErrors(seed, seed == 0 ? 0 : 3);
            uint64_t before = flash.counters().pagesRead;
            for (uint32_t k = 0; k < count; k++) {
                ASSERT_EQ(flash.read(first + k, &one[k * g.pageSize], &oneSpare[k * g.spareSize]),
                          FlashResult::kOk);
            }
            flash.setBitErrors(seed, seed == 0 ? 0 : 3);
            ASSERT_EQ(flash.readRun(first, count, run.data(), runSpare.data()), FlashResult::kOk);
            EXPECT_EQ(flash.counters().pagesRead - before, 2u * count) << d.name;
            EXPECT_EQ(run, one) << d.name << " seed " << seed;
            EXPECT_EQ(runSpare, oneSpare) << d.name << " seed " << seed;
            // Into the bad block: the pages before it read, then refusal.
            EXPECT_EQ(flash.readRun(g.pagesPerBlock * 2 - 2, 4, run.data(), runSpare.data()),
                      FlashResult::kBadBlock)
                << d.name;
        }
    }
    std::vector<uint8_t> two(2 * g.pageSize), twoSpares(2 * g.spareSize);
    ASSERT_EQ(devices[1].flash->readRun(8, 2, two.data(), twoSpares.data()), FlashResult::kOk);
    EXPECT_TRUE(std::equal(other.begin(), other.end(), two.begin() + g.pageSize));
    EXPECT_EQ(two[0], 0xff);  // erased with its block in the snapshot
    devices.clear();
    std::remove(path.c_str());
}

// A run read keeps its block's spare bytes for the next runs of the block: whatever
// changes them afterwards (pages programmed after the run, damage, an erase and new
// pages) must show in the next run read.
TEST(Flash, ARunReadSeesEveryLaterChangeOfItsBlocksSpares) {
    const Geometry g = smallGeometry();  // 16 pages a block
    const std::string path = tempPath("sparecache");
    std::remove(path.c_str());
    std::string error;
    auto flash = Flash::create(path, g, {}, error);
    ASSERT_TRUE(flash) << error;
    const uint32_t first = g.pagesPerBlock;  // block 1
    std::vector<uint8_t> data = pattern(4 * g.pageSize, 5), spares = pattern(4 * g.spareSize, 6);
    std::vector<uint8_t> run(4 * g.pageSize), runSpare(4 * g.spareSize);
    ASSERT_EQ(flash->programRun(first, 4, data.data(), spares.data()), FlashResult::kOk);
    ASSERT_EQ(flash->readRun(first, 4, run.data(), runSpare.data()), FlashResult::kOk);
    EXPECT_EQ(runSpare, spares);
    // The next pages of the block, programmed after the block's spares were read.
    std::vector<uint8_t> later = pattern(4 * g.spareSize, 9);
    ASSERT_EQ(flash->programRun(first + 4, 4, data.data(), later.data()), FlashResult::kOk);
    ASSERT_EQ(flash->readRun(first + 4, 4, run.data(), runSpare.data()), FlashResult::kOk);
    EXPECT_EQ(runSpare, later);
    // Damage to a spare byte of a page read before.
    flash->corrupt(first + 1, g.pageSize + 3, 0x10);
    ASSERT_EQ(flash->readRun(first, 4, run.data(), runSpare.data()), FlashResult::kOk);
    std::vector<uint8_t> damaged = spares;
    damaged[g.spareSize + 3] ^= 0x10;
    EXPECT_EQ(runSpare, damaged);
    // Erased and written anew: the new spares, and erased bytes after them.
    ASSERT_EQ(flash->erase(1), FlashResult::kOk);
    std::vector<uint8_t> anew = pattern(g.spareSize, 12);
    ASSERT_EQ(flash->program(first, data.data(), anew.data()), FlashResult::kOk);
    ASSERT_EQ(flash->readRun(first, 2, run.data(), runSpare.data()), FlashResult::kOk);
    EXPECT_TRUE(std::equal(anew.begin(), anew.end(), runSpare.begin()));
    EXPECT_TRUE(std::all_of(runSpare.begin() + g.spareSize, runSpare.begin() + 2 * g.spareSize,
                            [](uint8_t b) { return b == 0xff; }));
    flash.reset();
    std::remove(path.c_str());
}

TEST(Checksum, IsCrc32cOnEveryPath) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(checksum(digits, 9), 0xe3069283u);
    EXPECT_EQ(checksumPortable(digits, 9), 0xe3069283u);
    std::vector<uint8_t> big = pattern(5000, 77);
    EXPECT_EQ(checksum(big.data(), big.size()), checksumPortable(big.data(), big.size()));
    EXPECT_EQ(checksum(big.data() + 100, 4900, checksum(big.data(), 100)),
              checksum(big.data(), big.size()));
    // lengths and starts around the sizes where long runs go by several streams at once
    for (size_t len : {383u, 384u, 385u, 767u, 768u, 2048u, 2100u, 4996u}) {
        for (size_t at : {0u, 1u, 3u}) {
            ASSERT_LE(at + len, big.size());
            EXPECT_EQ(checksum(big.data() + at, len, 0x12345678u),
                      checksumPortable(big.data() + at, len, 0x12345678u))
                << len << " bytes from " << at;
        }
    }
}

// Image files of version 2 (the page data right after the bitmap) still open, read the
// pages they hold and keep their layout when written; a new file starts its page data on
// a block boundary.
TEST(ImageLayout, FilesOfTheEarlierLayoutStillOpenAndKeepIt) {
    const Geometry g{2048, 64, 64, 24};  // tables of 12 KiB, blocks of 128 KiB
    auto made = Flash::createInMemory(g, {5});
    ASSERT_TRUE(made);
    const std::vector<uint8_t> data = pattern(g.pageSize, 3), spare = pattern(g.spareSize, 4);
    ASSERT_EQ(made->erase(2), FlashResult::kOk);
    ASSERT_EQ(made->program(2 * g.pagesPerBlock + 1, data.data(), spare.data()), FlashResult::kOk);
    const std::vector<uint8_t> now = made->imageBytes();
    EXPECT_EQ(now.size(), 128 * 1024 + uint64_t(g.pageCount()) * (g.pageSize + g.spareSize));
    const std::vector<uint8_t> earlier = test::inEarlierLayout(now, 2);
    ASSERT_EQ(earlier.size() + 116 * 1024, now.size());
    std::string error;
    auto old = Flash::fromBytes(earlier, error);
    ASSERT_TRUE(old) << error;
    EXPECT_TRUE(old->isBad(5));
    std::vector<uint8_t> d(g.pageSize), sp(g.spareSize);
    ASSERT_EQ(old->read(2 * g.pagesPerBlock + 1, d.data(), sp.data()), FlashResult::kOk);
    EXPECT_EQ(d, data);
    EXPECT_EQ(sp, spare);
    const std::vector<uint8_t> more = pattern(g.pageSize, 5);
    ASSERT_EQ(old->program(2 * g.pagesPerBlock + 2, more.data(), spare.data()), FlashResult::kOk);
    const std::vector<uint8_t> after = old->imageBytes();
    ASSERT_EQ(after.size(), earlier.size());
    const uint64_t at = 12 * 1024 + uint64_t(2 * g.pagesPerBlock + 2) * g.pageSize;
    EXPECT_TRUE(std::equal(more.begin(), more.end(), after.begin() + ptrdiff_t(at)));
    // The same bytes read as the current version do not fit its layout: refused.
    std::vector<uint8_t> misread = earlier;
    store32(&misread[8], 3);
    store32(&misread[4092], checksum(misread.data(), 4092));
    EXPECT_FALSE(Flash::fromBytes(misread, error));
}

// Runs checksummed each on its own from a zero register, as the sector codes' pass makes
// them, join into the checksum of all their bytes, from any start value.
TEST(Checksum, RunsCheckedApartJoinIntoTheChecksumOfAll) {
    std::vector<uint8_t> big = pattern(5 * 1024, 91);
    for (size_t len : {128u, 256u, 512u, 1024u}) {
        for (uint32_t runs : {1u, 2u, 4u, 5u}) {
            for (uint32_t from : {0u, 0x12345678u}) {
                std::vector<uint32_t> registers(runs);
                for (uint32_t i = 0; i < runs; i++) {
                    // the register fed from zero: not inverted before or after
                    registers[i] = ~checksumPortable(big.data() + i * len, len, 0xffffffffu);
                }
                EXPECT_EQ(checksumOfRuns(registers.data(), runs, len, from),
                          checksum(big.data(), runs * len, from))
                    << runs << " runs of " << len << " from " << from;
            }
        }
    }
}

}  // namespace
}  // namespace nandfs
