// The monitor's own commands under power cuts: `del` of an application (three title
// service requests) and of a system title (the folder delete and the ticket-file
// rewrite), `cp`, `mv` and `import`, each run whole on the device model over an
// in-memory flash and cut at every program and erase it makes. After the restart the
// command is done or not done, or, where it is not transactional, half done: a half-done
// `cp` is finished by running it again; a half-done `del` has removed the title's folder
// first, so `list` no longer offers the title until `vardo-nand check --repair` makes
// the folder again, and then `del` again removes everything of the title. A ticket left
// alone (the cut came after the metadata was gone) is a state a device may be in anyway
// and is left to be seen as that.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "es/es.h"
#include "fs/fs.h"
#include "monitor/fscmd.h"
#include "monitor/vardo.h"
#include "runtime/memmap.h"
#include "sim/host/semihost.h"
#include "sim/kernel/kernel.h"
#include "sim/nandfs/flash.h"
#include "sim/nandfs/fs_service.h"
#include "sim/nandfs/nandfs.h"
#include "sim/native/memory.h"
#include "sim/native/native.h"
#include "sim/native/tarn_native.h"
#include "sim/titles/es_service.h"
#include "sim/titles/signing.h"
#include "sim/titles/title_db.h"
#include "tests/titlecmds/model_device.h"
#include "tests/titlecmds/title_fixture.h"
#include "titles/titles.h"
#include "tools/cli.h"
#include "tools/nand_tool.h"

namespace {

using titletest::Device;

const nandfs::Identity kSys{0, 0};

// 64 blocks of 32 pages of 2 KiB: room for the sample titles and an import's staging.
nandfs::Geometry geometry() {
    return nandfs::Geometry{2048, 64, 32, 64};
}

using Tree = std::map<std::string, std::string>;

// Every node but the scratch folder's contents: "d" or "f" with the contents.
void dumpInto(nandfs::FileSystem& fs, const std::string& dir, Tree& out) {
    std::vector<std::string> names;
    if (fs.readDir(kSys, dir, names) != 0) {
        out[dir] = "unreadable";
        return;
    }
    for (const std::string& name : names) {
        std::string path = (dir == "/" ? "/" : dir + "/") + name;
        int32_t fd = fs.openFile(kSys, path, nandfs::kOpenRead);
        if (fd < 0) {
            out[path] = "d";
            if (path != "/tmp") {
                dumpInto(fs, path, out);
            }
            continue;
        }
        std::string data;
        uint8_t buf[4096];
        int32_t n;
        while ((n = fs.read(fd, buf, sizeof buf)) > 0) {
            data.append(reinterpret_cast<char*>(buf), size_t(n));
        }
        (void)fs.close(fd);
        out[path] = n < 0 ? "unreadable file" : "f " + data;
    }
}

Tree dump(nandfs::FileSystem& fs) {
    Tree t;
    dumpInto(fs, "/", t);
    return t;
}

// The paths where two trees differ, for a message.
std::string differences(const Tree& want, const Tree& got) {
    std::string s;
    for (const auto& [path, node] : want) {
        auto it = got.find(path);
        if (it == got.end()) {
            s += "  missing " + path + "\n";
        } else if (it->second != node) {
            s += "  changed " + path + "\n";
        }
    }
    for (const auto& [path, node] : got) {
        if (want.count(path) == 0) {
            s += "  extra " + path + "\n";
        }
    }
    return s;
}

// What a command's line is when the title it names is not listed.
constexpr const char* kNotListed = "(not listed)";

// A command as a user types it: `prepare` runs first on the same boot (for `del`, the
// `list` that gives the index) and returns the line.
struct Command {
    const char* name;
    std::function<std::string(Device&)> line;
    bool mayBeHalfDone;  // not transactional: a half-done state is allowed if a retry ends it
    // For `del`: the title's own records (ticket file, metadata, their folders) that may
    // stay behind once the title's folder is gone, when `list` no longer offers the title
    // to a second `del`.
    std::function<bool(const std::string&)> orphan = [](const std::string&) { return false; };
    // For `del`: the title's ticket file and its folder, which alone may stay behind.
    std::function<bool(const std::string&)> ticket = [](const std::string&) { return false; };
    bool repairFirst = false;  // a half-done state is first repaired by vardo-nand
    uint64_t id = 0;           // for `del`: the title
};

// The paths of a title's ticket file and metadata, and the folders above them.
std::function<bool(const std::string&)> recordsOf(uint64_t id) {
    char hi[9], lo[9];
    std::snprintf(hi, sizeof hi, "%08x", unsigned(id >> 32));
    std::snprintf(lo, sizeof lo, "%08x", unsigned(id));
    std::string h(hi), l(lo);
    return [h, l](const std::string& p) {
        return p == "/ticket/" + h || p == "/ticket/" + h + "/" + l + ".tik" || p == "/meta/" + h ||
               p == "/meta/" + h + "/" + l || p == "/meta/" + h + "/" + l + "/title.met" ||
               p == "/title/" + h;
    };
}

// The title's ticket file and the folder above it.
std::function<bool(const std::string&)> ticketOf(uint64_t id) {
    char hi[9], lo[9];
    std::snprintf(hi, sizeof hi, "%08x", unsigned(id >> 32));
    std::snprintf(lo, sizeof lo, "%08x", unsigned(id));
    std::string h(hi), l(lo);
    return [h, l](const std::string& p) {
        return p == "/ticket/" + h || p == "/ticket/" + h + "/" + l + ".tik";
    };
}

std::string writeSamples(const std::string& dir) {
    std::string error;
    EXPECT_EQ(titles::writeSamplePackages(dir, error), 0) << error;
    return dir;
}

class WholeCommandPowerCut : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch_ = std::filesystem::temp_directory_path() /
                   ("vardo-whole-command-" + std::to_string(getpid()));
        std::filesystem::create_directories(scratch_);
        writeSamples(scratch_.string());
        std::shared_ptr<nandfs::Flash> flash = nandfs::Flash::createInMemory(geometry(), {});
        std::string error;
        auto fs = nandfs::FileSystem::formatNew(flash, nandfs::FormatOptions{256}, error);
        ASSERT_TRUE(fs) << error;
        ASSERT_EQ(titles::provisionRoot(*fs, *titles::devRootKey()), 0);
        ASSERT_EQ(titles::installSampleTitles(*fs), 0);
        // A file of three copy chunks for `cp` and `mv`.
        ASSERT_EQ(fs->createDir(kSys, "/shared", nandfs::Attr{0, 0, 3, 3, 3, 0}), 0);
        ASSERT_EQ(fs->createFile(kSys, "/shared/src", nandfs::Attr{0, 0, 3, 3, 3, 0}), 0);
        int32_t fd = fs->openFile(kSys, "/shared/src", nandfs::kOpenWrite);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> data(40000);
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = uint8_t(i * 7 + i / 251);
        }
        ASSERT_EQ(fs->write(fd, data.data(), uint32_t(data.size())), int32_t(data.size()));
        ASSERT_EQ(fs->close(fd), 0);
        fs.reset();
        image_ = flash->imageBytes();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(scratch_, ec);
    }

    std::shared_ptr<nandfs::Flash> freshFlash() {
        std::string error;
        std::shared_ptr<nandfs::Flash> flash = nandfs::Flash::fromBytes(image_, error);
        EXPECT_TRUE(flash) << error;
        return flash;
    }

    // Runs the command at every cut point in turn and checks each restart.
    void sweep(const Command& c, nandfs::CutMode mode) {
        Tree before, after;
        uint64_t writes = 0;
        {
            auto flash = freshFlash();
            Device d(flash);
            ASSERT_TRUE(d.started()) << d.output();
            before = dump(d.fs());
            std::string line = c.line(d);
            uint64_t start = flash->writeOperations();
            (void)d.run(line);
            writes = flash->writeOperations() - start;
            after = dump(d.fs());
            ASSERT_FALSE(after == before) << c.name << " changed nothing:\n" << d.output();
        }
        ASSERT_GT(writes, 0u);
        uint64_t fired = 0, halfDone = 0, repaired = 0, finishedByRepair = 0, finishedByRetry = 0,
                 recordsLeft = 0, ticketLeft = 0, reported = 0;
        for (uint64_t cut = 1; cut <= writes; cut++) {
            std::string where = std::string(c.name) + ", cut " + std::to_string(cut) + " of " +
                                std::to_string(writes);
            auto flash = freshFlash();
            {
                Device d(flash);
                ASSERT_TRUE(d.started()) << where;
                std::string line = c.line(d);
                flash->armPowerCut(cut, mode);
                (void)d.run(line);
                fired += flash->powered() ? 0 : 1;
            }
            flash->powerOn();
            bool wasRepaired = false;
            bool wholeAtCut = true;
            if (c.repairFirst) {
                {
                    std::string error;
                    auto fs = nandfs::FileSystem::mount(flash, error);
                    ASSERT_TRUE(fs) << where << ": the image does not mount: " << error;
                    Tree atCut = dump(*fs);
                    wholeAtCut = atCut == before || atCut == after;
                }
                // vardo-nand check, then check --repair, as a user runs them on the image
                // after the cut: the check names each title the repair makes deletable
                // again, and nothing else.
                const std::vector<uint8_t> cutImage = flash->imageBytes();
                std::vector<std::string> found = tools::checkFlash(flash);
                tools::RepairResult r = tools::repairFlash(flash);
                ASSERT_TRUE(r.notRun.empty() && r.left.empty())
                    << where << ": the repair failed: " << r.notRun
                    << ::testing::PrintToString(r.left);
                size_t made = size_t(std::count_if(
                    r.changes.begin(), r.changes.end(),
                    [](const std::string& l) { return l.rfind("made an empty /title/", 0) == 0; }));
                EXPECT_EQ(found.size(), made) << where << ": " << ::testing::PrintToString(found)
                                              << ::testing::PrintToString(r.changes);
                for (const std::string& f : found) {
                    EXPECT_NE(f.find("title " + tools::jsonHex(c.id, 64) + " is half deleted: "),
                              std::string::npos)
                        << where << ": " << f;
                    EXPECT_NE(f.find("(check --repair, then del it again)"), std::string::npos)
                        << where << ": " << f;
                }
                reported += found.empty() ? 0 : 1;
                wasRepaired = r.status() == tools::kCheckCorrected;
                if (wasRepaired) {
                    repaired++;
                    repairCutSweep(cutImage, where);
                }
            }
            Device d(flash);
            ASSERT_TRUE(d.started()) << where << ": the restart failed:\n" << d.output();
            EXPECT_EQ(d.fs().check(), std::vector<std::string>{}) << where;
            Tree now = dump(d.fs());
            if (now == before || now == after) {
                EXPECT_FALSE(wholeAtCut && wasRepaired)
                    << where << ": the repair changed a whole state";
                if (!wholeAtCut) {
                    halfDone++;
                    finishedByRepair++;
                }
                continue;
            }
            ASSERT_TRUE(c.mayBeHalfDone) << where << ": neither done nor not done; against done:\n"
                                         << differences(after, now);
            halfDone++;
            // Half done: running the command again finishes it, where it can be named.
            std::string again = c.line(d);
            if (again != kNotListed) {
                (void)d.run(again);
                now = dump(d.fs());
                EXPECT_EQ(d.fs().check(), std::vector<std::string>{})
                    << where << " after the retry";
            }
            if (now == after) {
                finishedByRetry++;
                continue;
            }
            // Else only the title's own records may be left, everything else as done; after
            // a repair, only its ticket file (a ticket may stand without its title).
            bool onlyRecords = true;
            bool onlyTicket = true;
            for (const auto& [path, node] : after) {
                auto it = now.find(path);
                onlyRecords = onlyRecords && it != now.end() && it->second == node;
            }
            for (const auto& [path, node] : now) {
                bool extra = after.count(path) == 0;
                onlyRecords = onlyRecords && (!extra || c.orphan(path));
                auto was = before.find(path);
                onlyTicket =
                    onlyTicket &&
                    (!extra || (c.ticket(path) && was != before.end() && was->second == node));
            }
            if (c.repairFirst) {
                EXPECT_TRUE(onlyRecords && onlyTicket)
                    << where << ": more than the title's ticket left after repair and del; "
                    << "against done:\n"
                    << differences(after, now) << d.output();
                ticketLeft++;
                continue;
            }
            EXPECT_TRUE(onlyRecords)
                << where << ": more than the title's records left; against done:\n"
                << differences(after, now) << d.output();
            recordsLeft++;
        }
        EXPECT_EQ(fired, writes) << c.name << ": cuts that never fired";
        if (c.repairFirst) {
            EXPECT_GT(repaired, 0u) << c.name << ": no cut left a state the repair mends";
            EXPECT_GT(reported, 0u) << c.name << ": the check reported no half-deleted title";
            std::printf(
                "%s: %llu flash writes, %llu cuts fired; %llu left it half done: %llu "
                "repaired (%llu finished by the repair alone), %llu reported half deleted "
                "by the check, %llu finished by list and del again, %llu left only the "
                "title's ticket, unchanged\n",
                c.name, static_cast<unsigned long long>(writes),
                static_cast<unsigned long long>(fired), static_cast<unsigned long long>(halfDone),
                static_cast<unsigned long long>(repaired),
                static_cast<unsigned long long>(finishedByRepair),
                static_cast<unsigned long long>(reported),
                static_cast<unsigned long long>(finishedByRetry),
                static_cast<unsigned long long>(ticketLeft));
            return;
        }
        std::printf(
            "%s: %llu flash writes, %llu cuts fired; %llu left it half done: %llu "
            "finished by running it again, %llu left only the title's ticket and "
            "metadata, which list no longer offers\n",
            c.name, static_cast<unsigned long long>(writes), static_cast<unsigned long long>(fired),
            static_cast<unsigned long long>(halfDone),
            static_cast<unsigned long long>(finishedByRetry),
            static_cast<unsigned long long>(recordsLeft));
    }

    // A repair cut at each of its own writes leaves the image it started from or the
    // repaired one, and a second repair ends on the repaired one.
    void repairCutSweep(const std::vector<uint8_t>& image, const std::string& where) {
        std::string error;
        auto tree = [](std::shared_ptr<nandfs::Flash> f) {
            std::string e;
            auto fs = nandfs::FileSystem::mount(f, e);
            return fs ? dump(*fs) : Tree{{"unmountable", e}};
        };
        std::shared_ptr<nandfs::Flash> probe = nandfs::Flash::fromBytes(image, error);
        ASSERT_TRUE(probe) << error;
        const Tree old = tree(probe);
        uint64_t start = probe->writeOperations();
        ASSERT_EQ(tools::repairFlash(probe).status(), tools::kCheckCorrected) << where;
        const uint64_t writes = probe->writeOperations() - start;
        const Tree fixed = tree(probe);
        ASSERT_GT(writes, 0u) << where;
        for (nandfs::CutMode mode : {nandfs::CutMode::kNothing, nandfs::CutMode::kTorn}) {
            for (uint64_t cut = 1; cut <= writes; cut++) {
                std::shared_ptr<nandfs::Flash> f = nandfs::Flash::fromBytes(image, error);
                ASSERT_TRUE(f) << error;
                f->armPowerCut(cut, mode);
                (void)tools::repairFlash(f);
                EXPECT_FALSE(f->powered()) << where << ", repair cut " << cut << " never fired";
                f->powerOn();
                Tree now = tree(f);
                EXPECT_TRUE(now == old || now == fixed)
                    << where << ", repair cut " << cut << ": against repaired:\n"
                    << differences(fixed, now);
                (void)tools::repairFlash(f);
                EXPECT_EQ(tree(f), fixed) << where << ", repair cut " << cut << " repaired again";
            }
        }
    }

    std::filesystem::path scratch_;
    std::vector<uint8_t> image_;
};

// "del N -f" with the index `list` gives the title; a title that is not listed any more
// cannot be named, and the line says so.
std::string delLine(Device& d, uint64_t id) {
    int index = d.indexOf(id);
    return index < 0 ? std::string(kNotListed) : "del " + std::to_string(index) + " -f";
}

TEST_F(WholeCommandPowerCut, DelOfAnApplicationIsDoneOrNotOrFinishedAfterRepair) {
    Command c{"del of the application",
              [](Device& d) { return delLine(d, titles::kSampleAppId); },
              true,
              recordsOf(titles::kSampleAppId),
              ticketOf(titles::kSampleAppId),
              true,
              titles::kSampleAppId};
    for (nandfs::CutMode mode : {nandfs::CutMode::kNothing, nandfs::CutMode::kTorn}) {
        sweep(c, mode);
    }
}

TEST_F(WholeCommandPowerCut, DelOfASystemTitleIsDoneOrNotOrFinishedAfterRepair) {
    Command c{"del of the Lobby title",
              [](Device& d) { return delLine(d, titles::kSampleLobbyId); },
              true,
              recordsOf(titles::kSampleLobbyId),
              ticketOf(titles::kSampleLobbyId),
              true,
              titles::kSampleLobbyId};
    for (nandfs::CutMode mode : {nandfs::CutMode::kNothing, nandfs::CutMode::kTorn}) {
        sweep(c, mode);
    }
}

TEST_F(WholeCommandPowerCut, CpIsDoneOrFinishedByAForcedCpAgain) {
    // The first run creates the copy; a half-done copy is finished by the forced form.
    Command c{"cp", [](Device&) { return std::string("cp -f /shared/src /shared/copy"); }, true};
    for (nandfs::CutMode mode : {nandfs::CutMode::kNothing, nandfs::CutMode::kTorn}) {
        sweep(c, mode);
    }
}

TEST_F(WholeCommandPowerCut, MvIsDoneOrNotDone) {
    Command c{"mv", [](Device&) { return std::string("mv /shared/src /shared/moved"); }, false};
    for (nandfs::CutMode mode : {nandfs::CutMode::kNothing, nandfs::CutMode::kTorn}) {
        sweep(c, mode);
    }
}

TEST_F(WholeCommandPowerCut, ImportOfANewVersionIsDoneOrNotDone) {
    std::string package = (scratch_ / "app2.pkg").string();
    Command c{"import of the application's second version",
              [package](Device&) { return "import " + package; }, false};
    for (nandfs::CutMode mode : {nandfs::CutMode::kNothing, nandfs::CutMode::kTorn}) {
        sweep(c, mode);
    }
}

}  // namespace
