// Outside input never crashes the parser or the service: seeded mutations of a good
// package, and seeded requests with arbitrary vectors. Run under the sanitizers, these
// catch reads past a buffer; the checks below catch what is accepted wrongly.
#include <gtest/gtest.h>

#include <random>

#include "runtime/endian.h"
#include "sim/titles/es_service.h"
#include "sim/titles/package.h"
#include "tests/titles/es_caller.h"
#include "tests/titles/memfs.h"

namespace titles::test {
namespace {

TEST(TitleRobustness, MutatedPackagesAreRefusedOrConsistent) {
    PackageRecipe s;
    s.titleId = 0x0001000152424e44ull;
    for (uint32_t i = 0; i < 4; i++) {
        s.contents.push_back({i, uint16_t(i), kContentNormal, Bytes(10 + 9 * i, uint8_t(i))});
    }
    const Bytes good = buildPackage(s);
    std::mt19937 rng(20261222);
    int accepted = 0;
    for (int round = 0; round < 4000; round++) {
        Bytes f = good;
        switch (rng() % 4) {
            case 0:  // a header field
                setBe32(&f[4 * (rng() % 8)], rng() % 2 ? rng() : rng() % 4096);
                break;
            case 1:  // bytes anywhere
                for (int k = 0; k < 4; k++) {
                    f[rng() % f.size()] = uint8_t(rng());
                }
                break;
            case 2:  // truncated or extended
                f.resize(rng() % (f.size() + 64));
                break;
            case 3: {  // a TMD count or size
                PackageHeader h;
                DecodeError e;
                ASSERT_TRUE(decodePackageHeader(good, h, e));
                uint32_t tmd = h.hdrSize + h.certSize + h.ticketSize;
                if (rng() % 2) {
                    setBe16(&f[tmd + tmdoff::numContents], uint16_t(rng()));
                } else {
                    setBe64(&f[tmd + kTmdHeaderSize + 36 * (rng() % 4) + contentoff::size],
                            rng() % 2 ? rng() : uint64_t(rng()) << 32);
                }
                break;
            }
        }
        Package p;
        DecodeError err;
        if (!parsePackage(f, p, err)) {
            EXPECT_FALSE(err.what.empty());
            continue;
        }
        accepted++;
        ASSERT_EQ(p.contents.size(), p.tmd.contents.size());
        for (size_t i = 0; i < p.contents.size(); i++) {
            EXPECT_EQ(sha1(p.contents[i]), p.tmd.contents[i].hash);
            EXPECT_EQ(p.contents[i].size(), p.tmd.contents[i].size);
        }
    }
    // Flips in padding and reserved bytes pass; most damage does not.
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, 4000);
}

// Vector counts (in, out) of requests 0..69, as the client sends them.
constexpr uint32_t kShapes[70][2] = {
    {0, 0}, {3, 0}, {4, 0}, {2, 0}, {2, 0}, {1, 0}, {0, 0}, {0, 1}, {2, 0}, {1, 0}, {1, 1}, {1, 0},
    {0, 1}, {1, 1}, {0, 1}, {1, 1}, {1, 1}, {2, 1}, {1, 1}, {2, 1}, {1, 1}, {2, 1}, {1, 2}, {1, 0},
    {1, 0}, {1, 1}, {2, 1}, {1, 1}, {4, 2}, {1, 1}, {0, 1}, {6, 0}, {0, 1}, {1, 0}, {1, 0}, {3, 0},
    {3, 0}, {0, 0}, {1, 1}, {2, 0}, {1, 1}, {1, 0}, {0, 0}, {1, 0}, {3, 2}, {3, 2}, {0, 1}, {0, 0},
    {1, 2}, {3, 0}, {1, 1}, {2, 1}, {1, 1}, {2, 1}, {0, 1}, {1, 1}, {1, 0}, {0, 1}, {1, 1}, {4, 2},
    {2, 1}, {1, 0}, {2, 0}, {0, 0}, {1, 1}, {1, 1}, {2, 0}, {1, 1}, {2, 1}, {0, 0}};

TEST(TitleRobustness, ArbitraryRequestsGetCodesAndHarmNothing) {
    MemFs fs;
    ASSERT_EQ(installSampleTitles(fs), 0);
    auto svc = makeEsService(fs, 7);
    EsCaller es(*svc, true);
    Bytes before;
    ASSERT_EQ(es.tmdView(kSampleAppId, before), 0);
    std::mt19937 rng(4242);
    for (int round = 0; round < 20000; round++) {
        uint32_t request = rng() % 72;
        if (request == 23 || request == 34 || request == 56 || request == 62) {
            continue;  // deletions, which may legitimately hit a sample title
        }
        std::vector<tarn::UserBuffer> in, out;
        // Mostly the vector counts the request takes, so that the request gets past them.
        uint32_t nIn = rng() % 7, nOut = rng() % 3;
        if (request < 70 && rng() % 4 != 0) {
            nIn = kShapes[request][0];
            nOut = kShapes[request][1];
        }
        for (uint32_t k = 0; k < nIn + nOut; k++) {
            uint32_t len =
                std::array<uint32_t, 6>{0, 4, 8, 216, 676, uint32_t(rng() % 1200)}[rng() % 6];
            tarn::UserBuffer b = len == 0 && rng() % 2 ? EsCaller::none() : es.buffer(len);
            for (uint32_t i = 0; i < len; i++) {
                b.data()[i] = uint8_t(rng() % 4 ? rng() % 3 : rng());
            }
            (k < nIn ? in : out).push_back(b);
        }
        int32_t rc = es.call(request, in, out);
        EXPECT_TRUE(rc <= 0 || request == 3 || request == 9 || request == 10 || request == 35 ||
                    request == 36 || request == 39 || request == 40)
            << "request " << request << " answered " << rc;
    }
    Bytes after;
    ASSERT_EQ(es.tmdView(kSampleAppId, after), 0);
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace titles::test
