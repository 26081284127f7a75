// Power cuts on the real NAND file system over the title service's workloads: the flash
// loses power at a program or erase (the operation has no effect, or is torn); the
// image is mounted again, must check clean, and after the service's start the title is
// exactly the version before or exactly the version after, with nothing else changed.
// The normal run tries a seeded sample of the cut points; the soak run tries them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "sim/nandfs/flash.h"
#include "sim/titles/es_service.h"
#include "sim/titles/package.h"
#include "sim/titles/title_db.h"
#include "tests/titles/es_caller.h"
#include "tests/titles/fs_util.h"

namespace titles::test {
namespace {

constexpr uint64_t kApp = 0x0001000154455354ull;

// 64 blocks of 32 pages of 2 KiB: 4 MiB, small blocks, so that the metadata moves often.
nandfs::Geometry sweepGeometry() {
    return nandfs::Geometry{2048, 64, 32, 64};
}

Bytes fill(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = uint8_t(seed * 11 + i * 5);
    }
    return b;
}

Package version(uint16_t v, uint32_t contents, uint32_t scale = 1) {
    PackageRecipe s;
    s.titleId = kApp;
    s.titleVersion = v;
    for (uint32_t i = 0; i < contents; i++) {
        s.contents.push_back({0x40 + i * v, uint16_t(i), kContentNormal,
                              fill((3000 + 7000 * i) * scale, uint8_t(v + i))});
    }
    s.ticket.ticketId = 0x6060000000000000ull | v;
    Package p;
    DecodeError err;
    EXPECT_TRUE(parsePackage(buildPackage(s), p, err)) << err.what;
    return p;
}

// A version whose one content is long enough to be hashed on a second thread while the
// flash is written.
Package longContent(uint16_t v) {
    PackageRecipe s;
    s.titleId = kApp;
    s.titleVersion = v;
    s.contents.push_back(
        {0x40u + v, 0, kContentNormal, fill(size_t(kHashBesideMin) + 4096, uint8_t(v))});
    s.ticket.ticketId = 0x6060000000000000ull | v;
    Package p;
    DecodeError err;
    EXPECT_TRUE(parsePackage(buildPackage(s), p, err)) << err.what;
    return p;
}

// The title's files; its ticket file is committed by a request of its own, before them.
bool isTitlePath(const std::string& p) {
    return p.rfind(titleDir(kApp), 0) == 0 || p.rfind("/meta/00010001/54455354", 0) == 0;
}
bool isScratch(const std::string& p) {
    return p.rfind("/tmp", 0) == 0 || p.rfind("/sys", 0) == 0 || p == ticketPath(kApp);
}
std::string ticketOf(const Dump& d) {
    auto it = d.find(ticketPath(kApp));
    return it == d.end() ? "" : it->second;
}

Dump subset(const Dump& d, bool title) {
    Dump out;
    for (const auto& [p, v] : d) {
        if (title ? isTitlePath(p) : (!isTitlePath(p) && !isScratch(p))) {
            out[p] = v;
        }
    }
    return out;
}

using Workload = std::function<void(EsCaller&)>;

struct Image {
    Bytes bytes;  // the flash image before the workload
    Dump before, after;
    uint64_t writes = 0;  // programs and erases of the workload
};

std::unique_ptr<nandfs::FileSystem> mountImage(const Bytes& bytes,
                                               std::shared_ptr<nandfs::Flash>& flash) {
    std::string error;
    flash = nandfs::Flash::fromBytes(bytes, error);
    EXPECT_TRUE(flash) << error;
    auto fs = nandfs::FileSystem::mount(flash, error);
    EXPECT_TRUE(fs) << error;
    return fs;
}

Image prepare(const std::vector<Package>& installed, const Workload& work) {
    Image img;
    std::shared_ptr<nandfs::Flash> flash = nandfs::Flash::createInMemory(sweepGeometry(), {});
    std::string error;
    {
        auto fs = nandfs::FileSystem::formatNew(flash, nandfs::FormatOptions{128}, error);
        EXPECT_TRUE(fs) << error;
        EXPECT_EQ(provisionRoot(*fs, *devRootKey()), 0);
        EXPECT_EQ(installSampleTitles(*fs), 0);
        TitleDatabase db(*fs);
        for (const Package& p : installed) {
            EXPECT_EQ(db.installPackage(p), 0);
        }
        img.before = dumpTree(*fs);
    }
    img.bytes = flash->imageBytes();
    auto fs = mountImage(img.bytes, flash);
    auto svc = makeEsService(*fs, 1);
    EsCaller es(*svc, true);
    uint64_t start = flash->writeOperations();
    work(es);
    img.writes = flash->writeOperations() - start;
    img.after = dumpTree(*fs);
    EXPECT_NE(img.after, img.before) << "the workload changed nothing";
    return img;
}

// A second cut after the first: none, during the recovery (the mount and the service's
// start), or during the first request after it (the workload run again, as a user would
// retry it). at is the 1-based write of that stage.
enum class Stage { kNone, kRecovery, kRetry };
struct SecondCut {
    Stage stage = Stage::kNone;
    uint64_t at = 0;
};

// What one run found: whether the second cut fired, and (without a second cut) how many
// writes the recovery and a retry make when nothing cuts them.
struct CutResult {
    bool secondFired = false;
    uint64_t recoveryWrites = 0;
    uint64_t retryWrites = 0;
};

// The image after a restart must mount, check clean, start the service, and hold the
// title's old or new version with nothing else changed.
void expectOldOrNew(const Image& img, nandfs::FileSystem& fs, const std::string& where) {
    ASSERT_EQ(fs.check(), std::vector<std::string>{}) << where;
    auto svc = makeEsService(fs, 1);
    ASSERT_TRUE(svc) << where;
    EsCaller es(*svc, true);
    std::vector<uint64_t> ids;
    ASSERT_EQ(es.titles(ids), 0) << where;  // the start went through
    Dump now = dumpTree(fs);
    Dump title = subset(now, true);
    EXPECT_TRUE(title == subset(img.before, true) || title == subset(img.after, true))
        << where << ": the title is neither the old nor the new version";
    EXPECT_EQ(subset(now, false), subset(img.before, false)) << where;
    EXPECT_TRUE(ticketOf(now) == ticketOf(img.before) || ticketOf(now) == ticketOf(img.after))
        << where;
    EXPECT_FALSE(exists(fs, "/tmp/es")) << where;
}

// One cut (1-based write number of the workload), then the second cut if any.
CutResult cutAt(const Image& img, const Workload& work, uint64_t cut, nandfs::CutMode mode,
                SecondCut second = {}) {
    CutResult result;
    std::string where = "cut " + std::to_string(cut);
    if (second.stage != Stage::kNone) {
        where += (second.stage == Stage::kRecovery ? ", recovery cut " : ", retry cut ") +
                 std::to_string(second.at);
    }
    std::shared_ptr<nandfs::Flash> flash;
    {
        auto fs = mountImage(img.bytes, flash);
        auto svc = makeEsService(*fs, 1);
        EsCaller es(*svc, true);
        flash->armPowerCut(cut, mode);
        work(es);
        EXPECT_TRUE(fs->powerLost()) << where << ": the first cut never fired";
        if (!fs->powerLost()) {
            return result;
        }
    }
    flash->powerOn();
    std::string error;
    if (second.stage == Stage::kRecovery) {
        flash->armPowerCut(second.at, mode);
        auto fs = nandfs::FileSystem::mount(flash, error);
        if (fs && flash->powered()) {
            (void)makeEsService(*fs, 1);
        }
        result.secondFired = !flash->powered() || (fs && fs->powerLost());
        fs.reset();
        flash->powerOn();
    }
    uint64_t start = flash->writeOperations();
    auto fs = nandfs::FileSystem::mount(flash, error);
    if (!fs) {
        ADD_FAILURE() << where << ": " << error;
        return result;
    }
    if (second.stage == Stage::kRetry) {
        {
            auto svc = makeEsService(*fs, 1);
            if (!svc) {
                ADD_FAILURE() << where << ": the service did not start";
                return result;
            }
            EsCaller es(*svc, true);
            flash->armPowerCut(second.at, mode);
            work(es);
            result.secondFired = fs->powerLost();
        }
        fs.reset();
        flash->powerOn();
        fs = nandfs::FileSystem::mount(flash, error);
        if (!fs) {
            ADD_FAILURE() << where << ": " << error;
            return result;
        }
    }
    expectOldOrNew(img, *fs, where);
    result.recoveryWrites = flash->writeOperations() - start;
    if (second.stage == Stage::kNone) {
        // What a retry writes: the stage a second cut of kRetry strikes.
        auto svc = makeEsService(*fs, 1);
        EsCaller es(*svc, true);
        uint64_t before = flash->writeOperations();
        work(es);
        result.retryWrites = flash->writeOperations() - before;
    }
    return result;
}

struct Case {
    const char* name;
    std::vector<Package> installed;
    Workload work;
};

// The soak runs larger titles: more contents, more pages each.
std::vector<Case> cases(bool large) {
    Package v1 = large ? version(1, 8, 3) : version(1, 3);
    Package v2 = large ? version(2, 6, 3) : version(2, 2);
    Package v3 = longContent(3);
    return {
        // A ticket on its own is stored when the next request is not a title import.
        {"ticket import",
         {v1},
         [v2](EsCaller& es) {
             (void)es.call(1, {es.bytes(v2.ticketRaw), es.bytes(v2.certChain), es.none()}, {});
             (void)es.call(7, {}, {es.buffer(4)});
         }},
        {"ticket delete",
         {v1, v2},
         [v1](EsCaller& es) {
             (void)es.call(24, {es.bytes(ticketViewFromRaw(v1.ticketRaw))}, {});
         }},
        {"re-import", {v1}, [v2](EsCaller& es) { (void)es.importPackage(v2); }},
        {"first import", {}, [v1](EsCaller& es) { (void)es.importPackage(v1); }},
        {"re-import with a content hashed beside its write",
         {v1},
         [v3](EsCaller& es) { (void)es.importPackage(v3); }},
        {"delete title", {v1}, [](EsCaller& es) { (void)es.call(23, {es.slot64(kApp)}, {}); }},
    };
}

// Cut points tried and cuts that fired: a sweep fails when fewer fired than it tried.
struct CutCount {
    uint64_t tried = 0;
    uint64_t fired = 0;
    void add(bool f) {
        tried++;
        fired += f ? 1 : 0;
    }
};

// A seeded sample of `sample` of the points 1..n (0: all of them).
std::vector<uint64_t> samplePoints(uint64_t n, size_t sample, std::mt19937& rng) {
    std::vector<uint64_t> points;
    for (uint64_t k = 1; k <= n; k++) {
        points.push_back(k);
    }
    if (sample != 0 && points.size() > sample) {
        std::shuffle(points.begin(), points.end(), rng);
        points.resize(sample);
    }
    return points;
}

// Cuts at a sample of `sample` writes of each workload (0: every write) in both modes;
// after each, a second cut at `seconds` writes of the recovery and as many of the retry
// (0: none; SIZE_MAX: every one).
void sweep(size_t sample, bool large, size_t seconds) {
    CutCount first, second;
    for (const Case& c : cases(large)) {
        SCOPED_TRACE(c.name);
        Image img = prepare(c.installed, c.work);
        ASSERT_GT(img.writes, 0u);
        std::mt19937 rng(7 + uint32_t(img.writes));
        std::vector<uint64_t> cuts = samplePoints(img.writes, sample, rng);
        CutCount caseFirst, caseSecond;
        for (nandfs::CutMode mode : {nandfs::CutMode::kNothing, nandfs::CutMode::kTorn}) {
            for (uint64_t cut : cuts) {
                CutResult r = cutAt(img, c.work, cut, mode);
                caseFirst.add(true);
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
                if (seconds == 0) {
                    continue;
                }
                size_t n = seconds == SIZE_MAX ? 0 : seconds;
                for (uint64_t at : samplePoints(r.recoveryWrites, n, rng)) {
                    caseSecond.add(
                        cutAt(img, c.work, cut, mode, {Stage::kRecovery, at}).secondFired);
                }
                for (uint64_t at : samplePoints(r.retryWrites, n, rng)) {
                    caseSecond.add(cutAt(img, c.work, cut, mode, {Stage::kRetry, at}).secondFired);
                }
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
            }
        }
        EXPECT_EQ(caseSecond.fired, caseSecond.tried) << "second cuts that never fired";
        std::printf(
            "%s: %llu flash writes, %llu cut points tried in 2 modes, %llu second cuts "
            "fired of %llu tried\n",
            c.name, static_cast<unsigned long long>(img.writes),
            static_cast<unsigned long long>(caseFirst.tried),
            static_cast<unsigned long long>(caseSecond.fired),
            static_cast<unsigned long long>(caseSecond.tried));
        first.tried += caseFirst.tried;
        second.tried += caseSecond.tried;
        second.fired += caseSecond.fired;
    }
    ::testing::Test::RecordProperty("two-cut sequences", std::to_string(second.fired));
    std::printf("all workloads: %llu single cuts, %llu two-cut sequences on flash\n",
                static_cast<unsigned long long>(first.tried),
                static_cast<unsigned long long>(second.fired));
}

TEST(TitleNandPowerLoss, SampledCutPoints) {
    sweep(60, false, 0);
}

// A bounded sample of two-cut sequences: a second cut during the recovery and during
// the retry of a sample of first cuts.
TEST(TitleNandPowerLoss, SampledTwoCutSequences) {
    sweep(12, false, 2);
}

TEST(TitleNandPowerLossSoak, EveryCutPointOfLargeTitles) {
    sweep(0, true, 0);
}

TEST(TitleNandPowerLossSoak, TwoCutSequences) {
    sweep(0, false, 24);
}

}  // namespace
}  // namespace titles::test
