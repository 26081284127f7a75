// Power cuts over title imports and deletions: the power goes at every writing
// operation of the workload in turn; after the restart the title must be exactly the
// version before or exactly the version after, and nothing else on the NAND changed.
// The soak cases also cut the power a second time during the recovery itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>

#include "sim/titles/es_service.h"
#include "sim/titles/package.h"
#include "sim/titles/title_db.h"
#include "tests/titles/es_caller.h"
#include "tests/titles/memfs.h"

namespace titles::test {
namespace {

constexpr uint64_t kApp = 0x0001000154455354ull;

Bytes fill(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = uint8_t(seed * 11 + i * 5);
    }
    return b;
}

Package version(uint16_t v, uint32_t contents) {
    PackageRecipe s;
    s.titleId = kApp;
    s.titleVersion = v;
    for (uint32_t i = 0; i < contents; i++) {
        s.contents.push_back(
            {0x40 + i * v, uint16_t(i), kContentNormal, fill(30 + 17 * i, uint8_t(v + i))});
    }
    s.ticket.ticketId = 0x6060000000000000ull | v;
    Package p;
    DecodeError err;
    EXPECT_TRUE(parsePackage(buildPackage(s), p, err)) << err.what;
    return p;
}

bool isTitlePath(const std::string& p) {
    return p.rfind(titleDir(kApp), 0) == 0 || p.rfind("/meta/00010001/54455354", 0) == 0;
}
bool isScratch(const std::string& p) {
    return p.rfind("/tmp", 0) == 0 || p.rfind("/sys", 0) == 0 || p == ticketPath(kApp);
}

// The title's own files, and everything that is neither the title's nor scratch.
MemFs::Tree subset(const MemFs::Tree& t, const std::function<bool(const std::string&)>& keep) {
    MemFs::Tree out;
    for (const auto& [p, n] : t) {
        if (keep(p)) {
            out[p] = n;
        }
    }
    return out;
}
MemFs::Tree titlePart(const MemFs::Tree& t) {
    return subset(t, isTitlePath);
}
MemFs::Tree otherPart(const MemFs::Tree& t) {
    return subset(t, [](const std::string& p) { return !isTitlePath(p) && !isScratch(p); });
}
Bytes ticketFile(const MemFs::Tree& t) {
    auto it = t.find(ticketPath(kApp));
    return it == t.end() ? Bytes{} : it->second.data;
}

using Workload = std::function<void(EsCaller&)>;

struct Sweep {
    MemFs::Tree start;
    Workload work;
    uint64_t writes = 0;  // writing operations of a whole run
    MemFs::Tree after;    // the NAND after a whole run
};

// Runs the workload without a cut to learn its writes and its end state.
Sweep prepare(const MemFs::Tree& start, Workload work) {
    Sweep s;
    s.start = start;
    s.work = std::move(work);
    MemFs fs;
    fs.setTree(start);
    auto svc = makeEsService(fs, 1);
    EsCaller es(*svc, false);
    uint64_t before = fs.writes();
    s.work(es);
    s.writes = fs.writes() - before;
    s.after = fs.tree();
    return s;
}

// Checks one restarted NAND against the two allowed outcomes.
void expectBeforeOrAfter(const Sweep& s, const MemFs::Tree& now, const std::string& where) {
    MemFs::Tree title = titlePart(now);
    bool old = title == titlePart(s.start), fresh = title == titlePart(s.after);
    EXPECT_TRUE(old || fresh) << where << ": the title is neither the old nor the new version";
    EXPECT_EQ(otherPart(now), otherPart(s.start)) << where << ": something else changed";
    Bytes tik = ticketFile(now);
    EXPECT_TRUE(tik == ticketFile(s.start) || tik == ticketFile(s.after)) << where;
    EXPECT_EQ(now.count("/tmp/es"), 0u) << where << ": staging left after the restart";
}

// One run with a cut: the NAND after the last restart, whether each armed cut fired, and
// how many writes the recovery that followed the first cut made when nothing cut it.
struct CutRun {
    MemFs::Tree tree;
    bool fired = false;
    bool recoveryFired = false;
    bool retryFired = false;
    uint64_t recoveryWrites = 0;
    uint64_t retryWrites = 0;  // of the workload run again after the restart
};

// Cuts the power after cut writes of the workload, restarts (optionally cutting again
// after recoveryCut writes of the recovery, then restarting once more). With retryCut
// >= 0 the workload then runs again, as a user would retry it, and is cut after retryCut
// writes; the NAND is then restarted once more.
CutRun runWithCut(const Sweep& s, uint64_t cut, int64_t recoveryCut, int64_t retryCut = -1) {
    CutRun r;
    MemFs fs;
    fs.setTree(s.start);
    {
        auto svc = makeEsService(fs, 1);
        EsCaller es(*svc, false);
        fs.cutAfter(cut);
        s.work(es);
    }
    r.fired = fs.cut();
    fs.powerOn();
    if (recoveryCut >= 0) {
        fs.cutAfter(uint64_t(recoveryCut));
        (void)makeEsService(fs, 1);
        r.recoveryFired = fs.cut();
        fs.powerOn();
    }
    uint64_t before = fs.writes();
    auto svc = makeEsService(fs, 1);
    r.recoveryWrites = fs.writes() - before;
    EXPECT_NE(svc, nullptr);
    if (retryCut >= 0 && svc) {
        EsCaller es(*svc, false);
        before = fs.writes();
        fs.cutAfter(uint64_t(retryCut));
        s.work(es);
        r.retryFired = fs.cut();
        r.retryWrites = fs.writes() - before;
        svc.reset();
        fs.powerOn();
        svc = makeEsService(fs, 1);
        EXPECT_NE(svc, nullptr);
    }
    r.tree = fs.tree();
    return r;
}

// Cut points tried and cuts that fired; a sweep fails when fewer fired than it tried.
struct CutCount {
    uint64_t tried = 0;
    uint64_t fired = 0;
};

// Every write of the workload is cut once. With recoveryCuts > 0, the recovery after
// each cut is then cut again, and so is the workload run again after it: at every one of
// their writes (recoveryCuts == UINT64_MAX) or at a seeded sample of that many of each.
void sweep(const Sweep& s, uint64_t recoveryCuts, CutCount& first, CutCount& second) {
    ASSERT_GT(s.writes, 0u);
    std::mt19937 rng(11 + uint32_t(s.writes));
    for (uint64_t cut = 0; cut < s.writes; cut++) {
        std::string where = "cut at write " + std::to_string(cut);
        CutRun r = runWithCut(s, cut, -1);
        expectBeforeOrAfter(s, r.tree, where);
        first.tried++;
        first.fired += r.fired ? 1 : 0;
        std::vector<int64_t> points;
        for (uint64_t k = 0; k < r.recoveryWrites; k++) {
            points.push_back(int64_t(k));
        }
        if (points.size() > recoveryCuts) {
            std::shuffle(points.begin(), points.end(), rng);
            points.resize(size_t(recoveryCuts));
        }
        for (int64_t rc : points) {
            CutRun again = runWithCut(s, cut, rc);
            expectBeforeOrAfter(s, again.tree, where + ", recovery cut at " + std::to_string(rc));
            second.tried++;
            second.fired += again.recoveryFired ? 1 : 0;
        }
        if (recoveryCuts == 0) {
            continue;
        }
        // The first request after the restart: the workload again, cut at its writes (a
        // cut past its last write does not fire and is not counted).
        CutRun whole = runWithCut(s, cut, -1, int64_t(UINT32_MAX));
        points.clear();
        for (uint64_t k = 0; k < whole.retryWrites; k++) {
            points.push_back(int64_t(k));
        }
        if (points.size() > recoveryCuts) {
            std::shuffle(points.begin(), points.end(), rng);
            points.resize(size_t(recoveryCuts));
        }
        for (int64_t rc : points) {
            CutRun again = runWithCut(s, cut, -1, rc);
            expectBeforeOrAfter(s, again.tree, where + ", retry cut at " + std::to_string(rc));
            second.tried++;
            second.fired += again.retryFired ? 1 : 0;
        }
    }
}

MemFs::Tree samplesWith(const std::vector<Package>& installed) {
    MemFs fs;
    EXPECT_EQ(installSampleTitles(fs), 0);
    TitleDatabase db(fs);
    EXPECT_EQ(db.boot(), 0);
    for (const Package& p : installed) {
        EXPECT_EQ(db.installPackage(p), 0);
    }
    return fs.tree();
}

Workload importOf(const Package& p) {
    return [p](EsCaller& es) { (void)es.importPackage(p); };
}

// The workloads do what they should when nothing cuts them.
TEST(TitlePowerLoss, WorkloadsEndInTheNewState) {
    Package v1 = version(1, 3), v2 = version(2, 4);
    Sweep re = prepare(samplesWith({v1}), importOf(v2));
    EXPECT_NE(titlePart(re.after), titlePart(re.start));
    EXPECT_EQ(re.after.at(tmdPath(kApp)).data, v2.tmdRaw);
    Sweep del = prepare(samplesWith({v1}),
                        [](EsCaller& es) { EXPECT_EQ(es.call(23, {es.slot64(kApp)}, {}), 0); });
    EXPECT_TRUE(titlePart(del.after).empty() ||
                titlePart(del.after).begin()->first.rfind("/meta", 0) == 0);
}

struct Case {
    const char* name;
    std::function<Sweep()> make;
};

std::vector<Case> cases() {
    return {
        {"re-import",
         [] { return prepare(samplesWith({version(1, 3)}), importOf(version(2, 4))); }},
        {"first import", [] { return prepare(samplesWith({}), importOf(version(1, 3))); }},
        {"delete title",
         [] {
             return prepare(samplesWith({version(1, 3)}),
                            [](EsCaller& es) { (void)es.call(23, {es.slot64(kApp)}, {}); });
         }},
        {"boot import",
         [] {
             PackageRecipe s;
             s.boot = true;
             s.contents = {{1, 0, kContentNormal, fill(700, 3)}};
             Package p;
             DecodeError err;
             EXPECT_TRUE(parsePackage(buildPackage(s), p, err));
             return prepare(samplesWith({}), [p](EsCaller& es) {
                 Bytes padded = p.contents[0];
                 padded.resize(roundUp16(padded.size()));
                 tarn::UserBuffer chain = es.bytes(p.certChain);
                 (void)es.call(31,
                               {es.bytes(p.ticketRaw), chain, es.bytes(p.tmdRaw), chain, es.none(),
                                es.bytes(padded)},
                               {});
             });
         }},
    };
}

// Boot-import sweeps look at the boot program instead of the application.
bool isBootSweep(const Sweep& s) {
    return s.after.count(titleDir(kBootTitleId)) != 0 && s.start.count(titleDir(kBootTitleId)) == 0;
}

void sweepCase(const Case& c, uint64_t recoveryCuts) {
    Sweep s = c.make();
    CutCount first, second;
    if (isBootSweep(s)) {
        // The boot program: absent, or present with its ticket.
        for (uint64_t cut = 0; cut < s.writes; cut++) {
            CutRun r = runWithCut(s, cut, -1);
            const MemFs::Tree& now = r.tree;
            bool present = now.count(tmdPath(kBootTitleId)) != 0;
            EXPECT_EQ(present, now.count(ticketPath(kBootTitleId)) != 0) << "cut " << cut;
            EXPECT_EQ(present, now.count(contentPath(kBootTitleId, 1)) != 0) << "cut " << cut;
            if (!present) {
                EXPECT_EQ(now.count(titleDir(kBootTitleId)), 0u) << "cut " << cut;
            }
            first.tried++;
            first.fired += r.fired ? 1 : 0;
        }
    } else {
        sweep(s, recoveryCuts, first, second);
    }
    EXPECT_EQ(first.fired, first.tried) << c.name << ": cuts of the workload that never fired";
    EXPECT_EQ(second.fired, second.tried) << c.name << ": second cuts that never fired";
    ::testing::Test::RecordProperty(std::string(c.name) + " cuts fired",
                                    std::to_string(first.fired + second.fired));
    std::printf(
        "%s: %llu writes, %llu cuts fired of %llu tried, %llu second cuts (recovery, retry) "
        "fired of %llu tried\n",
        c.name, static_cast<unsigned long long>(s.writes),
        static_cast<unsigned long long>(first.fired), static_cast<unsigned long long>(first.tried),
        static_cast<unsigned long long>(second.fired),
        static_cast<unsigned long long>(second.tried));
}

TEST(TitlePowerLoss, CutAtEveryWrite) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        sweepCase(c, 0);
    }
}

// A bounded sample of the soak below: two cuts of every recovery.
TEST(TitlePowerLoss, SampledSecondCutsDuringRecovery) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        sweepCase(c, 2);
    }
}

// Long: a second cut at every write of every recovery.
TEST(TitlePowerLossSoak, CutAtEveryWriteAndDuringRecovery) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        sweepCase(c, UINT64_MAX);
    }
}

}  // namespace
}  // namespace titles::test
