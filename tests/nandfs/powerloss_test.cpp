// Power cut at every program and erase of a workload: after the cut the image mounts,
// holds exactly the tree before or after the interrupted request, and checks clean.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>

#include "tests/nandfs/steps.h"
#include "tests/nandfs/support.h"

namespace nandfs {
namespace {

using namespace test;

// Byte i is seed + i % 19, so text(20, 'a') runs from 'a' to 's' and ends with 'a' again. The
// period of 19 does not divide 512, so neighbouring 512-byte stretches differ and data put at the
// wrong place shows up in a comparison. Seed 't' reaches 134, so contents are bytes, not always
// printable.
std::string text(size_t n, char seed) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s.push_back(char(seed + i % 19));
    }
    return s;
}

// One request per step; every step succeeds when nothing is cut.
std::vector<Step> workload() {
    // The steps run in order against one shared Context, so an open, its writes and its close must
    // stay together and in sequence. Each step is a separate unit for the cut test, which accepts
    // only the trees on either side of it.
    std::vector<Step> steps = {
        mkdirStep("/a"),
        mkdirStep("/a/b"),
        createStep("/a/f", access(3, 1, 0, 2)),
        openStep("/a/f", kOpenWrite),
        writeStep(text(700, 'a')),
        writeStep(text(5000, 'b')),
        writeStep(text(9000, 'c')),
        closeStep(),
        createStep("/a/b/g", access(3, 1, 0, 2)),
        openStep("/a/b/g", kOpenReadWrite),
        writeStep(text(100, 'd')),
        writeStep("z"),
        seekStep(50),
        writeStep(text(10, 'e')),
        closeStep(),
        createStep("/al", access(3, 1, 0, 2)),
        openStep("/al", kOpenWrite),
        writeStep(text(512, 'k')),
        writeStep(text(1024, 'l')),
        writeStep(text(8192, 'm')),
        closeStep(),
        createStep("/t", access(3, 1, 0, 2)),
        openStep("/t", kOpenWrite),
        writeStep(text(3000, 'f')),
        closeStep(),
        [](FileSystem& fs, Context&) { return fs.rename(kRoot, "/t", "/a/f"); },
        [](FileSystem& fs, Context&) {
            // The rename before this put /t over the existing /a/f, so the attributes are set on
            // the file that was moved in.
            return fs.setAttr(kRoot, "/a/f", Attr{0x99, 0x42, 1, 2, 3, 0x80});
        },
        openStep("/a/f", kOpenWrite),
        writeStep(text(10, 'g')),
        closeStep(),
        [](FileSystem& fs, Context&) { return fs.rename(kRoot, "/a/b", "/bb"); },
    };
    // Enough small requests to go round the metadata ring more than once.
    for (int i = 0; i < 24; i++) {
        std::string p = "/bb/n" + std::to_string(i);
        steps.push_back(createStep(p, access(3, 1, 0, 2)));
        // Files 0, 6, 12 and 18 get data: 600, 9600, 18600 and 27600 bytes. The rest stay empty.
        if (i % 6 == 0) {
            steps.push_back(openStep(p, kOpenWrite));
            steps.push_back(writeStep(text(size_t(600 + 1500 * i), char('h' + i % 5))));
            steps.push_back(closeStep());
        }
    }
    // /a still holds /a/f here (/a/b was moved to /bb), so one request removes a folder with its
    // contents, and a cut must not leave half of them.
    steps.push_back([](FileSystem& fs, Context&) { return fs.remove(kRoot, "/a"); });
    steps.push_back([](FileSystem& fs, Context&) { return fs.remove(kRoot, "/bb/n3"); });
    // A cut inside the format must give either the full old tree or the empty one. The steps after
    // it build their own folder, since nothing earlier is left.
    steps.push_back([](FileSystem& fs, Context&) { return fs.format(); });
    steps.push_back(mkdirStep("/after"));
    steps.push_back(createStep("/after/x", access(3, 1, 0, 2)));
    steps.push_back(openStep("/after/x", kOpenWrite));
    steps.push_back(writeStep(text(12000, 'q')));
    steps.push_back(closeStep());
    return steps;
}

// Both vectors end up one longer than the step list, so index step + 1 is valid for the last step
// too. With writesBefore {0, 2, 5}, write 3 belongs to step 1 and the allowed trees are trees[1]
// and trees[2].
struct Reference {
    std::vector<std::map<std::string, std::string>> trees;  // before step i, and the end
    std::vector<uint64_t> writesBefore;                     // flash writes before step i
    uint64_t totalWrites = 0;
};

// Runs the steps uncut to learn which tree and write count belong to each boundary. cutAt relies
// on a replay making the same writes in the same order. Unless mayFail is set, a negative result
// from a step is a test failure.
Reference runReference(const std::vector<Step>& steps, bool mayFail = false) {
    Reference ref;
    std::shared_ptr<Flash> flash;
    auto fs = freshFs(flash);
    // Writes made while setting up the volume are subtracted, so write 1 is the first one of the
    // workload.
    uint64_t base = flash->writeOperations();
    Context c;
    for (size_t i = 0; i < steps.size(); i++) {
        ref.trees.push_back(dumpTree(*fs));
        ref.writesBefore.push_back(flash->writeOperations() - base);
        int32_t rc = steps[i](*fs, c);
        EXPECT_TRUE(mayFail || rc >= 0) << "step " << i << ": " << rc;
    }
    ref.trees.push_back(dumpTree(*fs));
    ref.writesBefore.push_back(flash->writeOperations() - base);
    ref.totalWrites = flash->writeOperations() - base;
    EXPECT_EQ(fs->check(), std::vector<std::string>{});
    return ref;
}

// Cuts at write number cut (1-based, counted after the format) and checks the remount.
void cutAt(const std::vector<Step>& steps, const Reference& ref, uint64_t cut, CutMode mode) {
    std::shared_ptr<Flash> flash;
    auto fs = freshFs(flash);
    // Armed only after the setup, to match the counting in runReference.
    flash->armPowerCut(cut, mode);
    Context c;
    size_t step = 0;
    for (; step < steps.size(); step++) {
        (void)steps[step](*fs, c);
        // Step results are ignored because a random workload has requests that fail without a cut;
        // only the loss of power ends the loop.
        if (fs->powerLost()) {
            break;
        }
    }
    // Without this stop, step would equal steps.size() and the step + 1 lookups below would run
    // past the end.
    ASSERT_LT(step, steps.size()) << "cut " << cut << " never fired";
    // The cut fell inside this step's writes.
    ASSERT_LT(ref.writesBefore[step], cut);
    // If the counts around the step are 7 and 10, only cuts 8, 9 and 10 belong to it. Anything
    // else means the replay drifted from the reference and its trees prove nothing.
    ASSERT_LE(cut, ref.writesBefore[step + 1]);
    // The old instance goes before power returns, so the new mount has just the flash contents to
    // work from.
    fs.reset();
    flash->powerOn();
    std::string error;
    fs = FileSystem::mount(flash, error);
    ASSERT_TRUE(fs) << "cut " << cut << ": " << error;
    auto tree = dumpTree(*fs);
    // Both are true when the interrupted step does not change the tree, as with a request that
    // fails.
    bool before = tree == ref.trees[step], after = tree == ref.trees[step + 1];
    ASSERT_TRUE(before || after) << "cut " << cut << " in step " << step
                                 << " left a state between the two";
    ASSERT_EQ(fs->check(), std::vector<std::string>{}) << "cut " << cut;
    // The volume goes on working after the cut: every file takes an append (past pages
    // an interrupted write may have left programmed), and a new file.
    for (auto& [path, line] : tree) {
        // The first character of a dump line tells files ('f') from the rest.
        if (line[0] != 'f') {
            continue;
        }
        std::string old = readFile(*fs, path);
        int32_t fd = fs->openFile(kRoot, path, kOpenReadWrite);
        ASSERT_GE(fd, 0) << path;
        // Origin 2 seeks from the end, which is why the expected content below is the old bytes
        // followed by the new.
        ASSERT_GE(fs->seek(fd, 0, 2), 0);
        std::string more = text(1024, 'r');
        ASSERT_EQ(fs->write(fd, reinterpret_cast<const uint8_t*>(more.data()), 1024), 1024);
        ASSERT_EQ(fs->close(fd), kOk);
        ASSERT_EQ(readFile(*fs, path), old + more) << "cut " << cut << " " << path;
    }
    putFile(*fs, "/post", text(3000, 'p'));
    ASSERT_EQ(readFile(*fs, "/post"), text(3000, 'p'));
    ASSERT_EQ(fs->check(), std::vector<std::string>{}) << "cut " << cut << " after more work";
    // Reading again through a new mount shows that the file can be found from the flash, not just
    // from the state of the instance that wrote it.
    fs = remount(flash);
    ASSERT_EQ(readFile(*fs, "/post"), text(3000, 'p'));
}

// Every cut point of the workload.
uint64_t sweep(CutMode mode, const std::vector<Step>& steps, bool mayFail) {
    Reference ref = runReference(steps, mayFail);
    // Guards against a sweep that passes because there was almost nothing to cut.
    EXPECT_GT(ref.totalWrites, 10u);
    uint64_t tried = 0;
    for (uint64_t cut = 1; cut <= ref.totalWrites; cut++) {
        cutAt(steps, ref, cut, mode);
        tried++;
        // A failed ASSERT only returns from cutAt, so the sweep has to look for it and stop here.
        // The failing cut is already in the count.
        if (::testing::Test::HasFatalFailure()) {
            break;
        }
    }
    return tried;
}

void report(const char* what, uint64_t tried) {
    std::printf("power-cut sweep, %s: %llu cut points tried\n", what, (unsigned long long)tried);
}

TEST(PowerLoss, TornWritesAtEveryCutPoint) {
    report("torn writes", sweep(CutMode::kTorn, workload(), false));
}
TEST(PowerLoss, LostWritesAtEveryCutPoint) {
    report("lost writes", sweep(CutMode::kNothing, workload(), false));
}

// A seeded random workload over a small set of names; some requests fail (the name
// exists, the parent is missing), which the sweep takes as it comes.
std::vector<Step> randomWorkload(uint32_t seed) {
    // All random draws happen while the list is built, and the steps capture the chosen values.
    // The reference run and each cut therefore replay identical requests.
    std::mt19937 rng(seed);
    const char* dirs[] = {"/p", "/q", "/p/r"};
    const char* files[] = {"/x", "/p/y", "/q/z", "/p/r/w"};
    // The table is taken by reference to keep its array type, which std::size needs.
    auto pick = [&](auto& table) { return std::string(table[rng() % std::size(table)]); };
    std::vector<Step> steps{mkdirStep("/p"), mkdirStep("/q"), mkdirStep("/p/r")};
    for (int i = 0; i < 120; i++) {
        switch (rng() % 9) {
            case 0:
                steps.push_back(mkdirStep(pick(dirs)));
                break;
            case 1:
                steps.push_back(createStep(pick(files), access(3, 1, 0, 2)));
                break;
            case 2:
            case 3: {
                std::string f = pick(files);
                bool append = rng() % 2;
                steps.push_back(openStep(f, append ? kOpenReadWrite : kOpenWrite));
                if (append) {
                    // The descriptor is read from the Context when the step runs, as it does not
                    // exist yet when the list is built.
                    steps.push_back([](FileSystem& fs, Context& c) { return fs.seek(c.fd, 0, 2); });
                }
                // 512, 1024 and 8192 are whole multiples of 512; the others end part of the way
                // through one.
                static const size_t sizes[] = {1, 300, 512, 1024, 5000, 8192, 12000};
                steps.push_back(writeStep(text(sizes[rng() % 7], char('a' + rng() % 20))));
                steps.push_back(closeStep());
                break;
            }
            case 4: {
                // The two names are drawn independently, so a file may be renamed onto itself or
                // onto a missing one.
                std::string from = pick(files), to = pick(files);
                steps.push_back(
                    [from, to](FileSystem& fs, Context&) { return fs.rename(kRoot, from, to); });
                break;
            }
            case 5: {
                // Removing /p takes /p/r with it, so later requests below it fail until both are
                // made again.
                std::string d = pick(dirs);
                steps.push_back([d](FileSystem& fs, Context&) { return fs.remove(kRoot, d); });
                break;
            }
            case 6: {
                std::string f = pick(files);
                uint8_t attr = uint8_t(rng());
                steps.push_back([f, attr](FileSystem& fs, Context&) {
                    return fs.setAttr(kRoot, f, Attr{attr, 3, 3, 2, 1, attr});
                });
                break;
            }
            case 7: {
                std::string f = pick(files);
                if (rng() % 2) {
                    steps.push_back([f](FileSystem& fs, Context&) { return fs.remove(kRoot, f); });
                    break;
                }
                // Small appends one after another: the tail of the last page moves.
                steps.push_back(openStep(f, kOpenReadWrite));
                steps.push_back([](FileSystem& fs, Context& c) { return fs.seek(c.fd, 0, 2); });
                // The count is drawn once, giving 2 to 6 writes of 1 to 400 bytes through one
                // descriptor, with no seek between them.
                for (uint32_t k = 2 + rng() % 5; k > 0; k--) {
                    steps.push_back(writeStep(text(1 + rng() % 400, char('A' + rng() % 20))));
                }
                steps.push_back(closeStep());
                break;
            }
            default:
                // Only value 8 gets here, so a format has a chance of 1 in 72 per round, under two
                // per workload on average.
                if (rng() % 8 == 0) {
                    steps.push_back([](FileSystem& fs, Context&) { return fs.format(); });
                } else {
                    steps.push_back(mkdirStep(pick(dirs)));
                }
        }
    }
    return steps;
}

// Ten seeds by default; with VARDO_SOAK set (ctest -L soak) five hundred.
TEST(PowerLoss, RandomWorkloadsAtEveryCutPoint) {
    uint32_t seeds = std::getenv("VARDO_SOAK") != nullptr ? 500 : 10;
    uint64_t tried = 0;
    for (uint32_t seed = 1; seed <= seeds; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Odd seeds use torn writes and even seeds lost ones, so ten seeds give five sweeps of
        // each.
        tried += sweep(seed % 2 ? CutMode::kTorn : CutMode::kNothing, randomWorkload(seed), true);
        if (HasFatalFailure()) {
            return;
        }
    }
    report(("random workloads, " + std::to_string(seeds) + " seeds").c_str(), tried);
}

}  // namespace
}  // namespace nandfs
