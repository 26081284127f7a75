// How long flash of a low endurance lasts under a hot small-file workload: the erases
// performed before the first request that fails, over what the good blocks are rated for
// (good blocks x endurance), and the wear spread at that point (most worn over mean,
// metadata blocks included). Once on an empty volume, once with 80% of it cold data; each
// also with cold-data levelling off, to show what levelling gives and what it costs: the
// pages programmed and blocks erased over the first kCostRequests requests (before any
// block wears out), per 1,000 commits, and at their end the metadata ring's blocks' mean
// wear over the data blocks' (the anchor's blocks left out) and the most worn block over
// the mean.
//
//   nandfs_life_bench [ENDURANCE]   (default 200)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "sim/nandfs/flash.h"
#include "sim/nandfs/metadata.h"
#include "sim/nandfs/nandfs.h"

using namespace nandfs;

namespace {

const Identity kRoot{0, 0};

constexpr uint64_t kCostRequests = 2000;

struct Life {
    uint64_t erases = 0, rated = 0, requests = 0;
    uint64_t costPages = 0, costErases = 0, costCommits = 0;  // over kCostRequests
    double mostOverMean = 0;
    double ringOverData = 0, costMostOverMean = 0;  // after kCostRequests
    int32_t failure = 0;
    uint32_t bad = 0;
};

Life run(uint32_t endurance, double coldShare, bool levelling) {
    Geometry g{512, 16, 32, 128};
    g.endurance = endurance;
    std::shared_ptr<Flash> flash = Flash::createInMemory(g, {});
    std::string error;
    auto fs = FileSystem::formatNew(flash, FormatOptions{128}, error);
    if (!fs) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    const Attr attr{0, 0, 3, 3, 3, 0};
    Stats s{};
    (void)fs->getStats(s);
    const uint32_t cold = uint32_t(double(s.freeBlocks + s.occupiedBlocks) * coldShare);
    std::string block(g.blockSize(), 'c');
    for (uint32_t i = 0; i < cold; i++) {
        std::string path = "/cold" + std::to_string(i);
        (void)fs->createFile(kRoot, path, attr);
        int32_t fd = fs->openFile(kRoot, path, kOpenWrite);
        (void)fs->write(fd, reinterpret_cast<const uint8_t*>(block.data()), uint32_t(block.size()));
        (void)fs->close(fd);
    }
    fs->setWearLevelling(levelling);
    const uint64_t start = flash->counters().blocksErased;
    const Counters before = fs->counters();
    Life life;
    int32_t rc = kOk;
    for (uint64_t round = 0; rc >= 0; round++) {
        std::string path = "/hot" + std::to_string(round % 4);
        std::string data(200 + round % 900, char('a' + round % 26));
        (void)fs->createFile(kRoot, path, attr);
        int32_t fd = fs->openFile(kRoot, path, kOpenWrite);
        rc = fd < 0 ? fd
                    : fs->write(fd, reinterpret_cast<const uint8_t*>(data.data()),
                                uint32_t(data.size()));
        if (fd >= 0) {
            (void)fs->close(fd);
        }
        life.requests++;
        if (life.requests == kCostRequests) {
            const std::vector<uint32_t> ring = findMetadata(*flash);
            Anchor anchor;
            (void)readAnchor(*flash, anchor);
            double ringWear = 0, dataWear = 0, most = 0, all = 0;
            uint32_t dataBlocks = 0;
            for (uint32_t b = 0; b < g.blockCount; b++) {
                const double w = flash->wear(b);
                most = std::max(most, w);
                all += w;
                if (std::find(ring.begin(), ring.end(), b) != ring.end()) {
                    ringWear += w;
                } else if (std::find(anchor.places.begin(), anchor.places.end(), b) ==
                           anchor.places.end()) {
                    dataWear += w;
                    dataBlocks++;
                }
            }
            life.ringOverData = (ringWear / double(ring.size())) / (dataWear / dataBlocks);
            life.costMostOverMean = most / (all / g.blockCount);
        }
        if (life.requests == kCostRequests) {
            const Counters now = fs->counters();
            life.costPages = now.pagesProgrammed - before.pagesProgrammed;
            life.costErases = now.blocksErased - before.blocksErased;
            life.costCommits = now.commits - before.commits;
        }
    }
    life.failure = rc;
    life.erases = flash->counters().blocksErased - start;
    life.rated = uint64_t(g.blockCount - flash->badBlockCount()) * endurance;
    uint64_t most = 0, total = 0;
    for (uint32_t b = 0; b < g.blockCount; b++) {
        most = std::max<uint64_t>(most, flash->wear(b));
        total += flash->wear(b);
    }
    life.mostOverMean = double(most) / (double(total) / g.blockCount);
    (void)fs->getStats(s);
    life.bad = s.badBlocks;
    return life;
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t endurance = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 0)) : 200;
    for (double cold : {0.0, 0.8}) {
        Life off{};
        for (bool levelling : {false, true}) {
            Life l = run(endurance, cold, levelling);
            std::printf(
                "cold data %2.0f%%, levelling %-3s: %llu requests, first failure %d; erases %llu "
                "over rated %llu = %.3f; most worn over mean %.2f; %u bad blocks\n",
                cold * 100, levelling ? "on" : "off", (unsigned long long)l.requests, l.failure,
                (unsigned long long)l.erases, (unsigned long long)l.rated,
                double(l.erases) / double(l.rated), l.mostOverMean, l.bad);
            std::printf(
                "  after %llu requests: ring blocks' mean wear over data blocks' %.2f; most "
                "worn over mean %.2f\n",
                (unsigned long long)kCostRequests, l.ringOverData, l.costMostOverMean);
            if (!levelling) {
                off = l;
                continue;
            }
            auto per1000 = [](uint64_t n, uint64_t commits) {
                return commits == 0 ? 0.0 : 1000.0 * double(n) / double(commits);
            };
            std::printf(
                "  first %llu requests: %llu commits on, %llu off; per 1,000 commits %.1f pages "
                "programmed on, %.1f off; %.2f erases on, %.2f off\n",
                (unsigned long long)kCostRequests, (unsigned long long)l.costCommits,
                (unsigned long long)off.costCommits, per1000(l.costPages, l.costCommits),
                per1000(off.costPages, off.costCommits), per1000(l.costErases, l.costCommits),
                per1000(off.costErases, off.costCommits));
        }
    }
    return 0;
}
