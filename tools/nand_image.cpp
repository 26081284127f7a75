/*
 * Creates NAND image files and describes existing ones. Creation validates the options and the
 * root key first, builds the image under a temporary name, writes the keys into it, syncs and
 * closes it, and only then renames it into place, so a failure on the way leaves an older image as
 * it was. Description gathers its figures into one JSON object, and the text form is printed from
 * that same object, so the two cannot disagree. Keys left out of the JSON carry meaning, and the
 * text form tests for them.
 */
#include "tools/nand_tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "sim/nandfs/metadata.h"
#include "sim/titles/signing.h"
#include "sim/titles/title_db.h"
#include "tools/cli.h"
#include "tools/nand_map.h"
#include "tools/nand_paths.h"

namespace tools {

using nandfs::FileSystem;

namespace {

// The bad-block list of the image header: 4096 bytes less the fields before it and the
// checksum after it, four bytes a block.
constexpr size_t kMaxBadBlocks = nandfs::Flash::kMaxFactoryBad;

// What the keys every image holds take: four files in /sys/keys, a block each, and their
// nodes with the root, /sys and /sys/keys.
constexpr uint32_t kKeyBlocks = 4;
constexpr uint32_t kKeyNodes = 7;

}  // namespace

// Throws UsageError at the first rule broken. The order matters, since later checks do arithmetic
// that is sound only within the limits set by earlier ones.
void checkCreateOptions(const CreateImageOptions& o) {
    const nandfs::Geometry& g = o.geometry;
    // A power of two has a single bit set, so clearing the lowest one leaves zero: 2048 & 2047 is
    // 0, while 2560 & 2559 is 2048. Zero would pass that test and is excluded by name.
    auto pow2 = [](uint32_t v) { return v != 0 && (v & (v - 1)) == 0; };
    auto refuse = [](const char* option, uint32_t value, const char* rule) {
        throw UsageError(std::string(option) + " " + std::to_string(value) + ": " + rule);
    };
    if (!pow2(g.pageSize) || g.pageSize < 512 || g.pageSize > 16384) {
        refuse("--page-size", g.pageSize, "a page holds a power of two of bytes, 512 to 16384");
    }
    if (g.spareSize < 16 || g.spareSize > 1024) {
        refuse("--spare-size", g.spareSize, "a page has 16 to 1024 spare bytes");
    }
    if (!pow2(g.pagesPerBlock) || g.pagesPerBlock < 8 || g.pagesPerBlock > 256) {
        refuse("--pages-per-block", g.pagesPerBlock,
               "an erase block has a power of two of pages, 8 to 256");
    }
    if (g.blockCount < 8 || g.blockCount > 65536) {
        refuse("--blocks", g.blockCount, "a device has 8 to 65536 erase blocks");
    }
    if (g.endurance < 1 || g.endurance > nandfs::kMaxEndurance) {
        refuse("--endurance", g.endurance,
               ("a block is rated for 1 to " + std::to_string(nandfs::kMaxEndurance) + " erases")
                   .c_str());
    }
    if (o.format.maxNodes < kKeyNodes || o.format.maxNodes > 65535) {
        refuse("--max-nodes", o.format.maxNodes,
               "the node table holds 7 to 65535 nodes (the root and the image's keys take 7)");
    }
    // Sorts a copy, since the options are const. The largest number is then at the back for the
    // range check, and repeats lie side by side: 3, 1, 3 becomes 1, 3, 3 and block 3 is reported.
    std::vector<uint32_t> bad = o.badBlocks;
    std::sort(bad.begin(), bad.end());
    if (!bad.empty() && bad.back() >= g.blockCount) {
        throw UsageError("--bad-blocks: block " + std::to_string(bad.back()) +
                         " is past the last block, " + std::to_string(g.blockCount - 1) +
                         " (--blocks " + std::to_string(g.blockCount) + ")");
    }
    auto twice = std::adjacent_find(bad.begin(), bad.end());
    if (twice != bad.end()) {
        throw UsageError("--bad-blocks: block " + std::to_string(*twice) + " is listed twice");
    }
    if (bad.size() > kMaxBadBlocks) {
        throw UsageError("--bad-blocks: " + std::to_string(bad.size()) +
                         " blocks, the image header holds at most " +
                         std::to_string(kMaxBadBlocks));
    }
    // The subtraction cannot wrap: the numbers are distinct and below blockCount by now, so there
    // are at most blockCount of them.
    if (g.blockCount - bad.size() < nandfs::kMetaBlocks + kKeyBlocks) {
        throw UsageError("--bad-blocks: " + std::to_string(g.blockCount - bad.size()) +
                         " good blocks are left; the metadata takes " +
                         std::to_string(nandfs::kMetaBlocks) + " and the image's keys " +
                         std::to_string(kKeyBlocks) + " more");
    }
    // The smallest checkpoint a geometry may be given (format 3: without allocation stamps).
    uint32_t pages = nandfs::checkpointPages(g.pageSize, o.format.maxNodes, g.blockCount,
                                             nandfs::kFormatVersionPlaced);
    // A checkpoint may fill at most half an erase block. With 64 pages per block, 32 pages pass
    // and 33 are refused.
    if (pages > g.pagesPerBlock / 2) {
        throw UsageError("the metadata of " + std::to_string(o.format.maxNodes) + " nodes and " +
                         std::to_string(g.blockCount) + " blocks needs " + std::to_string(pages) +
                         " pages, more than half an erase block (" +
                         std::to_string(g.pagesPerBlock / 2) +
                         "): raise --pages-per-block or --page-size, or lower --max-nodes or "
                         "--blocks");
    }
}

// Loads a public key and checks that it can serve as a root. Both kinds of failure end in the one
// throw below, with error holding the reason from whichever step failed, and the returned key is
// not null.
titles::KeyRef readRootKey(const std::filesystem::path& file) {
    std::string error;
    titles::KeyRef key = titles::Key::fromFile(file.string(), error);
    // Dropping the key here sends an unsuitable one down the same path as a file that could not be
    // loaded.
    if (key && !titles::usableRootKey(*key, error)) {
        key = nullptr;
    }
    if (!key) {
        // The reason may name the file again.
        if (error.rfind(file.string() + ": ", 0) == 0) {
            // The added 2 covers the colon and the space. For the file root.pem, 10 characters go
            // from the front, and the message names the file once.
            error.erase(0, file.string().size() + 2);
        }
        throw Failure("--root " + file.string() + ": not a usable public key: " + error);
    }
    return key;
}

// Makes a complete image with its keys, or throws and removes the temporary file. The path itself
// changes only at the final rename.
void createImage(const std::filesystem::path& path, const CreateImageOptions& options) {
    checkCreateOptions(options);
    // Read before anything is made: a root that cannot be used leaves no file behind.
    titles::KeyRef root = options.root ? readRootKey(*options.root) : titles::devRootKey();
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        throw Failure("cannot create " + path.string() + ": is a folder");
    }
    // The entry itself is examined, so a symbolic link whose target is missing still counts as
    // existing and needs the replace option.
    if (!options.replace &&
        std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
        throw Failure(path.string() + " exists already (-f replaces it)");
    }
    refuseSpecialTarget(path);
    // A program writing the old image would go on writing a file no longer in place.
    std::string writer = nandfs::Flash::writerOf(path.string());
    // The string is empty when no writer was found, and otherwise it is already the message to
    // show.
    if (!writer.empty()) {
        throw Failure(writer);
    }
    std::filesystem::path tmp = temporarySibling(path);
    // Messages name the image, never the temporary name it is built under.
    auto fail = [&](const std::string& why) {
        std::filesystem::remove(tmp, ec);
        std::string text = why;
        for (size_t at; (at = text.find(tmp.string())) != std::string::npos;) {
            text.replace(at, tmp.string().size(), path.string());
        }
        std::string prefix = "cannot create " + path.string() + ": ";
        // A reason from deeper down may already start with this prefix once the names are swapped,
        // and it is then not added again.
        throw Failure(text.rfind(prefix, 0) == 0 ? text : prefix + text);
    };
    std::string error;
    Progress progress("creating " + path.string(), true);
    // Signals failure by a null pointer with the reason in error, so in that case there is no file
    // system to release before fail.
    std::unique_ptr<FileSystem> fs = FileSystem::createImage(
        tmp.string(), options.geometry, options.badBlocks, options.format, error);
    if (!fs) {
        fail(error);
    }
    // The keys go in before the rename, so an image found under its final name has them. The root
    // is the one read at the top, or the development root when none was named.
    int32_t rc = titles::provisionKeys(*fs, root.get(), titles::kDefaultDeviceId);
    if (rc != nandfs::kOk) {
        fs.reset();
        fail("cannot write the keys: " + nandError(rc));
    }
    // The result is kept across the reset and tested afterwards, because both the removal in fail
    // and the rename should find the file closed.
    rc = fs->sync();
    fs.reset();  // unmaps and closes the image file
    if (rc != nandfs::kOk) {
        fail(nandError(rc));
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        // The message is taken before fail runs. This matters because the removal inside fail
        // writes to the same ec.
        fail(ec.message());
    }
}

// Looks the version up in the table. A number without a row gets the fallback text and no error,
// so an image of an unknown format can still be described.
std::string formatKeeps(uint32_t version) {
    // What each format keeps on flash, by its number; a new format is one more row.
    static constexpr struct {
        uint32_t version;
        const char* keeps;
    } kFormats[] = {
        {1, "a checksum per page, no error correction"},
        {2, "a code per 512 bytes in the spare area"},
        {3, "a code per 512 bytes in the spare area, each data page bound to where it was written"},
        {4,
         "a code per 512 bytes in the spare area, each data page bound to where it was written "
         "and to its block's allocation, a digest over each checkpoint"},
        {5,
         "a code per 512 bytes in the spare area that corrects several bits, each data page "
         "bound to where it was written and to its block's allocation, a digest over each "
         "checkpoint"},
    };
    for (const auto& f : kFormats) {
        if (f.version == version) {
            return f.keeps;
        }
    }
    return "unknown to this tool";
}

// Collects everything known about a mounted image. Failing statistics throw, but unreadable
// metadata is recorded as a problem and the rest is still reported, which keeps the description
// useful for a damaged image. The keys anchor, problem and damage appear only when they apply.
nlohmann::json describeImageJson(FileSystem& fs) {
    using nlohmann::json;
    nandfs::Flash& flash = fs.flash();
    const nandfs::Geometry& g = flash.geometry();
    json j;
    j["geometry"] = {
        {"pageSize", g.pageSize},           {"spareSize", g.spareSize},
        {"pagesPerBlock", g.pagesPerBlock}, {"blockSize", g.blockSize()},
        {"blocks", g.blockCount},           {"capacity", uint64_t(g.blockSize()) * g.blockCount},
        {"endurance", g.endurance}};
    json bad = json::array();
    for (uint32_t b = 0; b < g.blockCount; b++) {
        if (flash.isBad(b)) {
            bad.push_back(b);
        }
    }
    j["badBlocks"] = bad;
    nandfs::Stats s{};
    require(fs.getStats(s), "statistics of", "the image");
    j["statistics"] = {{"blockSize", s.blockSize},           {"freeBlocks", s.freeBlocks},
                       {"occupiedBlocks", s.occupiedBlocks}, {"badBlocks", s.badBlocks},
                       {"reservedBlocks", s.reservedBlocks}, {"freeNodes", s.freeInodes},
                       {"occupiedNodes", s.occupiedInodes}};
    nandfs::State state;
    nandfs::MetaPosition pos;
    std::string error;
    std::vector<uint32_t> meta = nandfs::findMetadata(flash);
    json m;
    m["blocks"] = meta;
    // The anchor that names the ring, where the volume keeps one.
    nandfs::Anchor anchor;
    if (nandfs::readAnchor(flash, anchor)) {
        json places = json::array();
        for (uint32_t b : anchor.places) {
            // Unused slots of the anchor hold a marker in place of a block number and are left out
            // of the list.
            if (b != nandfs::kNoPlace) {
                places.push_back(b);
            }
        }
        m["anchor"] = {{"blocks", places}, {"sequence", anchor.seq}};
    }
    if (nandfs::loadState(flash, meta, state, pos, error)) {
        // The position holds the number the next checkpoint will get, so the current one is a step
        // behind: 18 gives generation 17. Zero stays zero, since subtracting from it would wrap.
        m["generation"] = pos.nextSeq == 0 ? 0 : pos.nextSeq - 1;
        // The ring position is an index into the list of metadata blocks and has to be looked up
        // there to give a block number.
        m["liveBlock"] = meta[pos.ring];
        m["nextPage"] = pos.nextPage;
        m["nodes"] = state.nodes.size();
    } else {
        m["problem"] = error;
    }
    j["metadata"] = m;
    uint64_t maxWear = 0, totalWear = 0;
    for (uint32_t b = 0; b < g.blockCount; b++) {
        maxWear = std::max<uint64_t>(maxWear, flash.wear(b));
        totalWear += flash.wear(b);
    }
    // This assignment sets the whole wear object, so the two totals have to be added after it or
    // they would be lost.
    j["wear"] = wearJson(wearFigures(flash));
    j["wear"]["erases"] = totalWear;
    j["wear"]["mostOnOneBlock"] = maxWear;
    nandfs::Counters c = fs.counters();
    j["format"] = fs.formatVersion();
    j["formatKeeps"] = formatKeeps(fs.formatVersion());
    j["errorCorrection"] = {{"corrected", c.eccCorrected},
                            {"uncorrectable", c.eccUncorrectable},
                            {"fromCopy", c.metaFromCopy},
                            {"scrubbed", c.blocksScrubbed}};
    if (!fs.damageReport().empty()) {
        j["damage"] = fs.damageReport();
    }
    titles::ImageTrust trust = titles::readImageTrust(fs);
    if (trust.state == titles::ImageTrust::kRoot) {
        j["trust"] = {{"root", "present"},
                      {"fingerprint", trust.fingerprint},
                      {"development", trust.development}};
    } else {
        // A missing root and one that cannot be used are told apart here, with the reason beside
        // them. The text form prints both under the same heading and relies on that reason for the
        // difference.
        j["trust"] = {{"root", trust.state == titles::ImageTrust::kNoRoot ? "missing" : "unusable"},
                      {"problem", trust.why}};
    }
    return j;
}

// Formats the JSON description for people and reads nothing further from the image. Numbers are
// streamed as JSON values, while strings are fetched with get, because streaming them directly
// would print their quotation marks.
std::string describeImage(FileSystem& fs) {
    // The object is const, and reading a key that is absent from a const JSON object is undefined
    // behaviour, so the optional keys are tested with contains first.
    const nlohmann::json j = describeImageJson(fs);
    const nlohmann::json& g = j["geometry"];
    std::ostringstream out;
    out << "Geometry:\n";
    out << "  Page size:        " << g["pageSize"] << " + " << g["spareSize"] << " spare bytes\n";
    out << "  Pages per block:  " << g["pagesPerBlock"] << "\n";
    out << "  Block size:       " << g["blockSize"] << " bytes\n";
    out << "  Blocks:           " << g["blocks"] << "\n";
    out << "  Capacity:         " << g["capacity"] << " bytes\n";
    out << "  Endurance:        " << g["endurance"] << " erases per block\n";
    out << "  Bad blocks:       " << j["badBlocks"].size();
    // The separator doubles as a flag. It turns into a comma after the first number, so the
    // closing bracket is printed only if one was opened: blocks 5 and 9 give 2 (5, 9), and an
    // empty list gives just 0.
    std::string sep = " (";
    for (const nlohmann::json& b : j["badBlocks"]) {
        out << sep << b;
        sep = ", ";
    }
    out << (sep == ", " ? ")\n" : "\n");
    const nlohmann::json& s = j["statistics"];
    out << "Statistics:\n";
    out << "  Block size:       " << s["blockSize"] << "\n";
    out << "  Free blocks:      " << s["freeBlocks"] << "\n";
    out << "  Occupied blocks:  " << s["occupiedBlocks"] << "\n";
    out << "  Bad blocks:       " << s["badBlocks"] << "\n";
    out << "  Reserved blocks:  " << s["reservedBlocks"] << "\n";
    out << "  Free nodes:       " << s["freeNodes"] << "\n";
    out << "  Occupied nodes:   " << s["occupiedNodes"] << "\n";
    const nlohmann::json& m = j["metadata"];
    out << "Metadata:\n";
    out << "  Blocks:          ";
    for (const nlohmann::json& b : m["blocks"]) {
        out << " " << b;
    }
    out << "\n";
    if (m.contains("anchor")) {
        out << "  Anchor blocks:   ";
        for (const nlohmann::json& b : m["anchor"]["blocks"]) {
            out << " " << b;
        }
        out << " (it names the blocks above; the ring moves as it wears)\n";
    } else {
        out << "  Anchor blocks:    none (the ring moves only when a block of it fails)\n";
    }
    // The generation, live block and node count exist only when the state could be loaded, so
    // exactly one of the two branches has its keys.
    if (m.contains("problem")) {
        out << "  State:            unreadable: " << m["problem"].get<std::string>() << "\n";
    } else {
        out << "  Generation:       " << m["generation"] << "\n";
        out << "  Live block:       " << m["liveBlock"] << ", next page " << m["nextPage"] << "\n";
        out << "  Node table:       " << m["nodes"] << " nodes\n";
    }
    out << "  Format:           " << j["format"] << " (" << j["formatKeeps"].get<std::string>()
        << ")\n";
    if (j.contains("damage")) {
        out << "  Damage:           " << j["damage"].get<std::string>() << "\n";
    }
    const nlohmann::json& e = j["errorCorrection"];
    out << "Error correction (reads of this mount):\n";
    out << "  Bits corrected:   " << e["corrected"] << "\n";
    out << "  Uncorrectable:    " << e["uncorrectable"] << " page reads\n";
    out << "  From the copy:    " << e["fromCopy"] << " metadata pages\n";
    out << "  Blocks rewritten: " << e["scrubbed"] << "\n";
    const nlohmann::json& t = j["trust"];
    out << "Trust:\n";
    // The fingerprint and development keys exist only beside this value, and the other values come
    // with a problem text.
    if (t["root"] == "present") {
        out << "  Root:             "
            << (t["development"].get<bool>() ? "the development root" : "not the development root")
            << "\n";
        out << "  Fingerprint:      sha256 " << t["fingerprint"].get<std::string>() << "\n";
    } else {
        out << "  Root:             none, imports are refused: " << t["problem"].get<std::string>()
            << "\n";
    }
    out << "Wear:\n";
    out << "  Erases:           " << j["wear"]["erases"]
        << " (most on one block: " << j["wear"]["mostOnOneBlock"] << ")\n";
    return out.str();
}

}  // namespace tools
