/*
 * Checks a NAND flash image for inconsistencies, repairs what it can, and renders either outcome
 * as JSON. A check mounts the flash and adds to the file system's own findings the traces of
 * interrupted deletes and puts; a flash that does not mount has its newest readable state
 * validated instead. A repair clears leftovers through file system requests on a repair mount,
 * ends with finishRepair, and then runs the same check on a fresh mount to learn what is left. The
 * image functions wrap the flash ones with opening the host file and, after a repair, syncing it.
 * A filled notRun outranks every other part of a result.
 */
#include "tools/nand_tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "sim/nandfs/metadata.h"
#include "sim/titles/title_db.h"
#include "tools/cli.h"
#include "tools/findings.h"
#include "tools/nand_paths.h"

namespace tools {

using nandfs::FileSystem;

namespace {

// Eight lower-case hexadecimal digits, as the title folders are named.
bool titleHalf(const std::string& name, uint32_t& value) {
    if (name.size() != 8) {
        return false;
    }
    // Eight digits of four bits fill value exactly, so the shift loses nothing. A refused name may
    // leave part of a number here: use value only after true.
    value = 0;
    for (char c : name) {
        // Upper-case digits are refused, so each value has one spelling: "00000101" gives 257,
        // while "0000000A" fails where "0000000a" gives 10.
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) {
            return false;
        }
        value = value << 4 | uint32_t(d);
    }
    return true;
}

}  // namespace

// The monitor's del removes a title's folder first and its metadata and tickets after,
// so a cut in between leaves a title that list no longer offers. Two things show it: a
// metadata folder "/meta/U/L" without "/title/U/L" (an import moves the title into place
// before its metadata), and a system title's scratch ticket file "/tmp/L.tik" beside its
// ticket file. A ticket alone is no sign: a ticket may be installed before its title.
std::vector<HalfDeletedTitle> findHalfDeletedTitles(FileSystem& fs) {
    nandfs::Attr attr;
    // Only the return code counts; attr is scratch space. Any error, not just a missing path,
    // reads as not there.
    auto there = [&](const std::string& path) {
        return fs.getAttr(kToolIdentity, path, attr) == nandfs::kOk;
    };
    std::vector<HalfDeletedTitle> found;
    std::vector<std::string> groups;
    // A folder that cannot be listed, here or below, adds nothing and does not stop the search.
    if (fs.readDir(kToolIdentity, "/meta", groups) == nandfs::kOk) {
        for (const std::string& g : groups) {
            uint32_t u;
            std::vector<std::string> names;
            if (!titleHalf(g, u) || fs.readDir(kToolIdentity, "/meta/" + g, names) != nandfs::kOk) {
                continue;
            }
            for (const std::string& n : names) {
                uint32_t l;
                std::string title = "/title/" + g + "/" + n;
                if (titleHalf(n, l) && !there(title)) {
                    // The upper half of the id is the group folder, the lower half the title
                    // folder: "00000001" and "00000002" give 0x0000000100000002.
                    found.push_back({uint64_t(u) << 32 | l, title, "/meta/" + g + "/" + n});
                }
            }
        }
    }
    std::vector<std::string> scratch;
    if (fs.readDir(kToolIdentity, "/tmp", scratch) == nandfs::kOk) {
        for (const std::string& name : scratch) {
            uint32_t l;
            // The length test must come first: compare throws when its start lies past the end of
            // a shorter name. Eight digits and ".tik" make 12, and the accepted names run from
            // "00000001.tik" to "00000101.tik", that is 1 to 257.
            if (name.size() != 12 || name.compare(8, 4, ".tik") != 0 ||
                !titleHalf(name.substr(0, 8), l) || l < 1 || l > 257) {
                continue;
            }
            std::string title = "/title/00000001/" + name.substr(0, 8);
            std::string ticket = "/ticket/00000001/" + name;
            // A title that left its metadata folder behind as well is already in the list; a
            // second entry would report it twice and have the repair handle it twice.
            bool listed = std::any_of(found.begin(), found.end(),
                                      [&](const auto& f) { return f.folder == title; });
            if (!listed && there(ticket) && !there(title)) {
                found.push_back({uint64_t(1) << 32 | l, title, "/tmp/" + name});
            }
        }
    }
    return found;
}

std::string halfDeletedFinding(const HalfDeletedTitle& title) {
    return "title " + jsonHex(title.id, 64) + " is half deleted: " + title.remains +
           " remains from an interrupted del (check --repair, then del it again)";
}

namespace {

// Every file put stages under, anywhere in the tree (a folder of that name is the user's).
std::vector<std::string> putLeftovers(FileSystem& fs) {
    // Folders still to be listed, taken from the back, so the walk needs no recursion.
    std::vector<std::string> pending{"/"}, staged;
    while (!pending.empty()) {
        std::string dir = pending.back();
        pending.pop_back();
        std::vector<std::string> names;
        // Plain files are pushed too, without asking what they are; listing one fails and it drops
        // out here.
        if (fs.readDir(kToolIdentity, dir, names) != nandfs::kOk) {
            continue;
        }
        for (const std::string& name : names) {
            std::string path = (dir == "/" ? "/" : dir + "/") + name;
            // A folder with the staging name falls to the other branch, so it is searched like any
            // other and never reported itself.
            if (name == kPutStagingName && !isDirectory(fs, path)) {
                staged.push_back(path);
            } else {
                pending.push_back(path);
            }
        }
    }
    // The walk yields paths in stack order; sorting makes the report independent of it.
    std::sort(staged.begin(), staged.end());
    return staged;
}

// The flash's age as the mounted volume and the flash see it.
std::vector<Finding> blockNotes(FileSystem& fs) {
    nandfs::Flash& flash = fs.flash();
    const nandfs::Geometry& g = flash.geometry();
    std::vector<Finding> notes;
    auto note = [&](const char* kind, uint32_t b, std::string text) {
        Finding f;
        f.kind = kind;
        f.block = b;
        f.text = "block " + std::to_string(b) + " " + text;
        notes.push_back(std::move(f));
    };
    // Notes come grouped by kind, in the order of these loops, and one block can have several: a
    // grown bad block may also be worn.
    for (uint32_t b = 0; b < g.blockCount; b++) {
        if (flash.isBad(b)) {
            note("factory", b, "is factory bad");
        }
    }
    for (uint32_t b : fs.grownBadBlocks()) {
        note("bad", b, "is bad: a program or erase of it failed");
    }
    for (uint32_t b = 0; b < g.blockCount; b++) {
        // Compared as products in 64 bits, which avoids both the rounding of a division and an
        // overflow: 42949673 erases times 100 no longer fit in 32 bits. Reaching the percentage
        // exactly counts as worn. Factory-bad blocks are left out, having had their note above.
        if (!flash.isBad(b) &&
            uint64_t(flash.wear(b)) * 100 >= uint64_t(g.endurance) * kWornPercent) {
            note("worn", b,
                 "is worn past " + std::to_string(kWornPercent) +
                     "% of its endurance: " + std::to_string(flash.wear(b)) + " of " +
                     std::to_string(g.endurance) + " erases");
        }
    }
    std::vector<uint32_t> scrub = fs.blocksToScrub();
    std::sort(scrub.begin(), scrub.end());
    for (uint32_t b : scrub) {
        note("scrub", b, "needs scrubbing: its stored bits needed correcting");
    }
    return notes;
}

}  // namespace

// counters and blocks may be null. They are filled only when the flash mounts; otherwise they keep
// what the caller put in them.
std::vector<std::string> checkFlash(std::shared_ptr<nandfs::Flash> flash,
                                    nandfs::Counters* counters, std::vector<Finding>* blocks) {
    std::string error;
    std::unique_ptr<FileSystem> fs = FileSystem::mount(flash, error);
    if (fs) {
        std::vector<std::string> findings = fs->check();
        for (const HalfDeletedTitle& title : findHalfDeletedTitles(*fs)) {
            findings.push_back(halfDeletedFinding(title));
        }
        for (const std::string& path : putLeftovers(*fs)) {
            findings.push_back(path + ": left by an interrupted put (check --repair removes it)");
        }
        if (blocks != nullptr) {
            *blocks = blockNotes(*fs);
        }
        // Taken last, so that the counts include the reads made by the check and the searches
        // above.
        if (counters != nullptr) {
            *counters = fs->counters();
        }
        return findings;
    }
    // This first entry keeps the list from being empty, so a flash that does not mount can never
    // pass as consistent, even if no state loads below.
    std::vector<std::string> findings{"does not mount: " + error};
    // The structure of the newest state that still reads, rule by rule.
    nandfs::State state;
    nandfs::MetaPosition pos;
    std::string why;
    std::vector<uint32_t> meta = nandfs::findMetadata(*flash);
    nandfs::Anchor anchor;
    std::vector<uint32_t> reserved = meta;
    // Without a readable anchor the validation still runs, with the metadata blocks alone as
    // reserved.
    if (nandfs::readAnchor(*flash, anchor)) {
        reserved.insert(reserved.end(), anchor.places.begin(), anchor.places.end());
    }
    if (nandfs::loadState(*flash, meta, state, pos, why)) {
        for (std::string& f : nandfs::validateState(state, *flash, reserved)) {
            findings.push_back(std::move(f));
        }
    }
    return findings;
}

// The order decides: a check that did not run has no findings either and must not answer
// kCheckClean.
int CheckResult::status() const {
    if (!notRun.empty()) {
        return kCheckNotRun;
    }
    return findings.empty() ? kCheckClean : kCheckDamage;
}

CheckResult checkImage(const std::filesystem::path& image) {
    CheckResult result;
    std::string error;
    Progress progress("checking " + image.string(), true);
    // Read-only, since a check must leave the image as it found it.
    std::shared_ptr<nandfs::Flash> flash =
        nandfs::Flash::open(image.string(), error, nandfs::Access::kReadOnly);
    if (!flash) {
        result.notRun = withoutImageName(error, image);
        return result;
    }
    nandfs::Counters c;
    result.findings = checkFlash(flash, &c, &result.blocks);
    // The paths serve only to render findings, so a consistent image is spared the work.
    if (!result.findings.empty()) {
        result.nodePaths = nodePaths(*flash);
    }
    // Corrections are told but do not touch the status: with no findings the answer is still
    // kCheckClean.
    if (c.eccCorrected + c.metaFromCopy > 0) {
        result.corrected = "corrected on reading: " + std::to_string(c.eccCorrected) +
                           " bits by the error-correcting code, " + std::to_string(c.metaFromCopy) +
                           " metadata pages from their copies (a commit rewrites them)";
    }
    return result;
}

// What is left outranks what was changed: three changes and one remaining finding answer
// kCheckDamage, and kCheckCorrected needs changes with nothing left.
int RepairResult::status() const {
    if (!notRun.empty()) {
        return kCheckNotRun;
    }
    if (!left.empty()) {
        return kCheckDamage;
    }
    return changes.empty() ? kCheckClean : kCheckCorrected;
}

namespace {

// Titles are remade before the empty group folders are removed; the other way round, a group could
// be removed just before its title needs it again.
void finishHalfDeletedTitles(FileSystem& fs, RepairResult& result) {
    nandfs::Attr attr;
    auto there = [&](const std::string& path) {
        return fs.getAttr(kToolIdentity, path, attr) == nandfs::kOk;
    };
    for (const HalfDeletedTitle& h : findHalfDeletedTitles(fs)) {
        // An empty title folder, made as the title service makes its folders, lets list
        // offer the title again and del finish it.
        const std::string& title = h.folder;
        const std::string& why = h.remains;
        int32_t rc = nandfs::kOk;
        for (const std::string& dir : {std::string("/title"), parentOf(title), title}) {
            // Parents come first, for instance "/title", "/title/00000001", then the title itself.
            // After one failure rc stops the rest, and that first error is the one reported.
            if (rc == nandfs::kOk && !there(dir)) {
                rc = fs.createDir(kToolIdentity, dir, nandfs::Attr{});
            }
        }
        if (rc == nandfs::kOk) {
            result.changes.push_back("made an empty " + title + ": " + why +
                                     " remains from an interrupted del, which del finishes");
        } else {
            result.left.push_back("cannot make " + title + " for the interrupted del that " + why +
                                  " shows: " + nandError(rc));
        }
    }
    // A group folder the del emptied but was cut off before removing. Nothing else leaves
    // one: an import makes its folders again from its commit record.
    for (const char* root : {"/title", "/meta", "/ticket"}) {
        std::vector<std::string> names;
        if (fs.readDir(kToolIdentity, root, names) != nandfs::kOk) {
            continue;
        }
        for (const std::string& g : names) {
            uint32_t u;
            std::string path = std::string(root) + "/" + g;
            std::vector<std::string> inside;
            // Each test guards the next: remove is reached only for a title-shaped name whose
            // listing succeeded and came back empty.
            if (titleHalf(g, u) && fs.readDir(kToolIdentity, path, inside) == nandfs::kOk &&
                inside.empty() && fs.remove(kToolIdentity, path) == nandfs::kOk) {
                result.changes.push_back("removed the empty group folder " + path +
                                         ": left by an interrupted del or import");
            }
        }
    }
}

}  // namespace

RepairResult repairFlash(std::shared_ptr<nandfs::Flash> flash) {
    RepairResult result;
    std::string error;
    // The mount records its own repairs in result.changes, so they stand ahead of those made
    // below.
    std::unique_ptr<FileSystem> fs = FileSystem::mountForRepair(flash, result.changes, error);
    if (!fs) {
        result.left.push_back("cannot be repaired: " + error);
        return result;
    }
    // Leftovers: what put stages under, anywhere in the tree.
    for (const std::string& path : putLeftovers(*fs)) {
        // A removal that fails needs no entry here: the closing check finds the file again and
        // puts it in left.
        if (fs->remove(kToolIdentity, path) == nandfs::kOk) {
            result.changes.push_back("removed " + path + ": left by an interrupted put");
        }
    }
    // An import's staging: the title database's own start-up finishes a committed one and
    // throws the rest away, as the device does when it boots.
    nandfs::Attr attr;
    // Both are looked up before boot, which clears the staging; afterwards a finished import could
    // not be told from an abandoned one.
    bool staging = fs->getAttr(kToolIdentity, "/tmp/es", attr) == nandfs::kOk;
    bool committed = fs->getAttr(kToolIdentity, "/tmp/es/commit", attr) == nandfs::kOk;
    std::vector<std::string> spare;
    for (const char* p : {"/tmp/estik.new", "/tmp/estkx.new"}) {
        if (fs->getAttr(kToolIdentity, p, attr) == nandfs::kOk) {
            spare.push_back(p);
        }
    }
    // The title database is started only when there is something for it to clear.
    if (staging || !spare.empty()) {
        titles::TitleDatabase db(*fs);
        int32_t rc = db.boot();
        if (rc != nandfs::kOk) {
            result.left.push_back("cannot clear the import staging: " + nandError(rc));
        } else {
            if (staging) {
                result.changes.push_back(committed
                                             ? "finished the import recorded in /tmp/es/commit"
                                             : "removed /tmp/es: the staging of an abandoned "
                                               "import");
            }
            for (const std::string& p : spare) {
                result.changes.push_back("removed " + p + ": left by an interrupted ticket write");
            }
        }
    }
    // Comes after boot, so that a committed import has its folders in place before titles and
    // groups are judged.
    finishHalfDeletedTitles(*fs, result);
    int32_t rc = fs->finishRepair();
    // The repair mount is gone before checkFlash mounts the same flash again, so the check reads
    // what the flash holds and not this mount's memory.
    fs.reset();
    if (rc != nandfs::kOk) {
        result.notRun = "cannot write the repair: " + nandError(rc) + " (the image is unchanged)";
        return result;
    }
    for (std::string& f : checkFlash(flash)) {
        result.left.push_back(std::move(f));
    }
    if (!result.left.empty()) {
        result.nodePaths = nodePaths(*flash);
    }
    return result;
}

RepairResult repairImage(const std::filesystem::path& image) {
    std::string error;
    std::shared_ptr<nandfs::Flash> flash = nandfs::Flash::open(image.string(), error);
    if (!flash) {
        RepairResult result;
        result.notRun = withoutImageName(error, image);
        return result;
    }
    RepairResult result = repairFlash(flash);
    // Synced even when findings are left, so a partial repair is kept. If the sync fails, notRun
    // turns the status into kCheckNotRun although changes are listed.
    if (result.notRun.empty() && !flash->sync()) {
        result.notRun = "cannot write the repair back: " + flash->hostError();
    }
    return result;
}

nlohmann::json checkJson(const std::filesystem::path& image, const CheckResult& result) {
    nlohmann::json j = {{"image", image.string()}, {"status", result.status()}};
    if (!result.corrected.empty()) {
        j["corrected"] = result.corrected;
    }
    // Readers should look at this first: when it is false, "problem" follows and "consistent",
    // "findings" and "blocks" are absent.
    j["checked"] = result.notRun.empty();
    if (!result.notRun.empty()) {
        j["problem"] = result.notRun;
        return j;
    }
    j["consistent"] = result.findings.empty();
    j["findings"] = findingsJson(result.findings, result.nodePaths);
    // Only where the flash shows its age.
    for (const Finding& f : result.blocks) {
        // The first push_back turns the missing key into an array, so without notes there is no
        // "blocks" at all.
        j["blocks"].push_back(findingJson(f));
    }
    return j;
}

// Unlike checkJson, this gives "changes" and "left" even when the repair did not run; "problem" is
// added to them.
nlohmann::json repairJson(const std::filesystem::path& image, const RepairResult& result) {
    nlohmann::json j = {{"image", image.string()},
                        {"status", result.status()},
                        {"changes", changesJson(result.changes)},
                        {"left", findingsJson(result.left, result.nodePaths)}};
    if (!result.notRun.empty()) {
        j["problem"] = result.notRun;
    }
    return j;
}

}  // namespace tools
