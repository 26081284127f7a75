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

// One cut (1-based write number of the workload); returns false when a check failed.
void cutAt(const Image& img, const Workload& work, uint64_t cut, nandfs::CutMode mode) {
    std::shared_ptr<nandfs::Flash> flash;
    {
        auto fs = mountImage(img.bytes, flash);
        auto svc = makeEsService(*fs, 1);
        EsCaller es(*svc, true);
        flash->armPowerCut(cut, mode);
        work(es);
        ASSERT_TRUE(fs->powerLost()) << "cut " << cut << " never fired";
    }
    flash->powerOn();
    std::string error;
    auto fs = nandfs::FileSystem::mount(flash, error);
    ASSERT_TRUE(fs) << "cut " << cut << ": " << error;
    ASSERT_EQ(fs->check(), std::vector<std::string>{}) << "cut " << cut;
    auto svc = makeEsService(*fs, 1);
    EsCaller es(*svc, true);
    std::vector<uint64_t> ids;
    ASSERT_EQ(es.titles(ids), 0) << "cut " << cut;  // the start went through
    Dump now = dumpTree(*fs);
    Dump title = subset(now, true);
    EXPECT_TRUE(title == subset(img.before, true) || title == subset(img.after, true))
        << "cut " << cut << ": the title is neither the old nor the new version";
    EXPECT_EQ(subset(now, false), subset(img.before, false)) << "cut " << cut;
    EXPECT_TRUE(ticketOf(now) == ticketOf(img.before) || ticketOf(now) == ticketOf(img.after))
        << "cut " << cut;
    EXPECT_FALSE(exists(*fs, "/tmp/es")) << "cut " << cut;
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
        {"delete title", {v1}, [](EsCaller& es) { (void)es.call(23, {es.slot64(kApp)}, {}); }},
    };
}

// Every cut point, or a seeded sample of `sample` of them (0: all).
void sweep(size_t sample, bool large) {
    for (const Case& c : cases(large)) {
        SCOPED_TRACE(c.name);
        Image img = prepare(c.installed, c.work);
        ASSERT_GT(img.writes, 0u);
        std::vector<uint64_t> cuts;
        for (uint64_t k = 1; k <= img.writes; k++) {
            cuts.push_back(k);
        }
        if (sample != 0 && cuts.size() > sample) {
            std::mt19937 rng(7 + uint32_t(img.writes));
            std::shuffle(cuts.begin(), cuts.end(), rng);
            cuts.resize(sample);
        }
        for (nandfs::CutMode mode : {nandfs::CutMode::kNothing, nandfs::CutMode::kTorn}) {
            for (uint64_t cut : cuts) {
                cutAt(img, c.work, cut, mode);
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
            }
        }
        std::printf("%s: %llu flash writes, %zu cut points tried in each of 2 modes\n", c.name,
                    static_cast<unsigned long long>(img.writes), cuts.size());
    }
}

TEST(TitleNandPowerLoss, SampledCutPoints) {
    sweep(60, false);
}

TEST(TitleNandPowerLossSoak, EveryCutPointOfLargeTitles) {
    sweep(0, true);
}

}  // namespace
}  // namespace titles::test
