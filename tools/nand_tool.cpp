#include "tools/nand_tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "sim/nandfs/metadata.h"
#include "sim/titles/records.h"
#include "sim/titles/title_db.h"
#include "tools/cli.h"
#include "tools/title_kind.h"

namespace tools {

namespace {

using nandfs::FileSystem;

struct ErrorText {
    int32_t code;
    const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {nandfs::kErrInvalid, "invalid argument"},
    {nandfs::kErrAccess, "access denied"},
    {nandfs::kErrCorrupt, "data damaged (checksum failed)"},
    {nandfs::kErrExists, "name exists"},
    {nandfs::kErrNotFound, "no such path"},
    {nandfs::kErrTooManyOpen, "too many open files"},
    {nandfs::kErrNoSpace, "no room left"},
    {nandfs::kErrNotDir, "not a folder"},
    {nandfs::kErrIsDir, "is a folder"},
    {nandfs::kErrBusy, "file is open"},
    {nandfs::kErrNotEmpty, "folder not empty"},
    {nandfs::kErrIo, "flash failed"},
};

// Throws Failure "what path: reason" for a failed request.
void require(int32_t rc, const std::string& what, const std::string& path) {
    if (rc < 0) {
        throw Failure(what + " " + path + ": " + nandError(rc));
    }
}

std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string leafOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// An entry of a folder whose path is longer than a path may be (its folder was renamed
// to a longer name after it was made): no request reaches it by its path.
bool pastThePathLimit(const std::string& path) {
    return path.size() > nandfs::kPathMax;
}

std::string pastThePathLimitText(const std::string& path) {
    return path +
           ": its path is longer than 63 characters, which no request of the device "
           "reaches (rm -r of a folder above it removes it)";
}

// A listing leaves such an entry out and says so.
bool listable(const std::string& path) {
    if (!pastThePathLimit(path)) {
        return true;
    }
    std::fprintf(stderr, "vardo-nand: not listed: %s\n", pastThePathLimitText(path).c_str());
    return false;
}

const char* accessText(uint8_t access) {
    static const char* const texts[] = {"--", "r-", "-w", "rw"};
    return access < 4 ? texts[access] : "??";
}

nandfs::Attr applyOptions(nandfs::Attr attr, const AttrOptions& o) {
    attr.ownerId = o.owner.value_or(attr.ownerId);
    attr.groupId = o.group.value_or(attr.groupId);
    attr.ownerAccess = o.ownerAccess.value_or(attr.ownerAccess);
    attr.groupAccess = o.groupAccess.value_or(attr.groupAccess);
    attr.otherAccess = o.otherAccess.value_or(attr.otherAccess);
    attr.attributes = o.attributes.value_or(attr.attributes);
    if (attr.ownerAccess > 3 || attr.groupAccess > 3 || attr.otherAccess > 3) {
        throw UsageError("access values are 0 (none), 1 (read), 2 (write) or 3 (both)");
    }
    return attr;
}

// The host's "Is a directory" as these tools say it.
std::string inOurWords(std::string error) {
    const std::string host = std::strerror(EISDIR);
    size_t at = error.find(host);
    if (at != std::string::npos && at + host.size() == error.size()) {
        error.replace(at, host.size(), "is a folder");
    }
    return error;
}

// The bad-block list of the image header: 4096 bytes less the fields before it and the
// checksum after it, four bytes a block.
constexpr size_t kMaxBadBlocks = nandfs::Flash::kMaxFactoryBad;

bool isDirectory(FileSystem& fs, const std::string& path) {
    std::vector<std::string> names;
    return fs.readDir(kToolIdentity, path, names) == nandfs::kOk;
}

}  // namespace

std::string normalPath(const std::string& path) {
    if (path.empty() || path[0] != '/') {
        throw UsageError("NAND paths are absolute: '" + path + "'");
    }
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    if (p.size() > nandfs::kPathMax) {
        throw UsageError("NAND path longer than " + std::to_string(nandfs::kPathMax) +
                         " characters: '" + path + "'");
    }
    for (size_t at = 1; p != "/" && at <= p.size();) {
        size_t slash = std::min(p.find('/', at), p.size());
        std::string name = p.substr(at, slash - at);
        if (name.empty()) {
            throw UsageError("NAND path with an empty name: '" + path + "'");
        }
        if (!nandfs::validName(name)) {
            throw UsageError("NAND path with an invalid name '" + name +
                             "' (a name has 1 to 12 printable characters, not . or ..): '" + path +
                             "'");
        }
        at = slash + 1;
    }
    return p;
}

std::string nandError(int32_t code) {
    for (const ErrorText& row : kErrorTexts) {
        if (row.code == code) {
            return std::string(row.text) + " (" + std::to_string(code) + ")";
        }
    }
    return "error " + std::to_string(code);
}

std::unique_ptr<FileSystem> mountFlash(std::shared_ptr<nandfs::Flash> flash) {
    std::string error;
    std::unique_ptr<FileSystem> fs = FileSystem::mount(std::move(flash), error);
    if (!fs) {
        throw Failure("cannot mount: " + error);
    }
    return fs;
}

std::unique_ptr<FileSystem> mountImage(const std::filesystem::path& image, bool readOnly) {
    std::string error;
    std::shared_ptr<nandfs::Flash> flash = nandfs::Flash::open(
        image.string(), error, readOnly ? nandfs::Access::kReadOnly : nandfs::Access::kReadWrite);
    if (!flash) {
        throw Failure(inOurWords(error));  // names the file
    }
    std::unique_ptr<FileSystem> fs = FileSystem::mount(std::move(flash), error);
    if (!fs) {
        throw Failure(image.string() + ": cannot mount: " + error);
    }
    // Mounted, but not the newest state the image once held: said once, as the board says
    // it (a change written now makes the loss final, past what a later check can see).
    if (std::string lost = fs->damageReport(); !lost.empty()) {
        std::fprintf(stderr, "vardo-nand: NAND image %s: %s\n", image.c_str(), lost.c_str());
    }
    return fs;
}

void checkCreateOptions(const CreateImageOptions& o) {
    const nandfs::Geometry& g = o.geometry;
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
    if (o.format.maxNodes < 1 || o.format.maxNodes > 65535) {
        refuse("--max-nodes", o.format.maxNodes, "the node table holds 1 to 65535 nodes");
    }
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
    if (g.blockCount - bad.size() < nandfs::kMetaBlocks + 1) {
        throw UsageError("--bad-blocks: " + std::to_string(g.blockCount - bad.size()) +
                         " good blocks are left; the metadata takes " +
                         std::to_string(nandfs::kMetaBlocks) + " and files need one more");
    }
    // The smallest checkpoint a geometry may be given (format 3: without allocation stamps).
    uint32_t pages = nandfs::checkpointPages(g.pageSize, o.format.maxNodes, g.blockCount,
                                             nandfs::kFormatVersionPlaced);
    if (pages > g.pagesPerBlock / 2) {
        throw UsageError("the metadata of " + std::to_string(o.format.maxNodes) + " nodes and " +
                         std::to_string(g.blockCount) + " blocks needs " + std::to_string(pages) +
                         " pages, more than half an erase block (" +
                         std::to_string(g.pagesPerBlock / 2) +
                         "): raise --pages-per-block or --page-size, or lower --max-nodes or "
                         "--blocks");
    }
}

void createImage(const std::filesystem::path& path, const CreateImageOptions& options) {
    checkCreateOptions(options);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        throw Failure("cannot create " + path.string() + ": is a folder");
    }
    if (!options.replace &&
        std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
        throw Failure(path.string() + " exists already (-f replaces it)");
    }
    // A program writing the old image would go on writing a file no longer in place.
    std::string writer = nandfs::Flash::writerOf(path.string());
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
        throw Failure(text.rfind(prefix, 0) == 0 ? text : prefix + text);
    };
    std::string error;
    Progress progress("creating " + path.string(), true);
    std::unique_ptr<FileSystem> fs = FileSystem::createImage(
        tmp.string(), options.geometry, options.badBlocks, options.format, error);
    if (!fs) {
        fail(error);
    }
    int32_t rc = fs->sync();
    fs.reset();  // unmaps and closes the image file
    if (rc != nandfs::kOk) {
        fail(nandError(rc));
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        fail(ec.message());
    }
}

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
    };
    for (const auto& f : kFormats) {
        if (f.version == version) {
            return f.keeps;
        }
    }
    return "unknown to this tool";
}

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
    std::vector<uint32_t> meta = nandfs::metadataBlocks(flash);
    json m;
    m["blocks"] = meta;
    if (nandfs::loadState(flash, meta, state, pos, error)) {
        m["generation"] = pos.nextSeq == 0 ? 0 : pos.nextSeq - 1;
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
    j["wear"] = {{"erases", totalWear}, {"mostOnOneBlock", maxWear}};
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
    return j;
}

std::string describeImage(FileSystem& fs) {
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
    out << "Wear:\n";
    out << "  Erases:           " << j["wear"]["erases"]
        << " (most on one block: " << j["wear"]["mostOnOneBlock"] << ")\n";
    return out.str();
}

EntryInfo statEntry(FileSystem& fs, const std::string& rawPath) {
    std::string path = normalPath(rawPath);
    EntryInfo e;
    e.path = path;
    e.name = path == "/" ? "/" : leafOf(path);
    require(fs.getAttr(kToolIdentity, path, e.attr), "cannot stat", path);
    std::vector<std::string> names;
    int32_t rc = fs.readDir(kToolIdentity, path, names);
    if (rc == nandfs::kOk) {
        e.directory = true;
        e.entries = uint32_t(names.size());
        return e;
    }
    int32_t fd = fs.openFile(kToolIdentity, path, nandfs::kOpenRead);
    require(fd, "cannot open", path);
    uint32_t offset = 0;
    rc = fs.fileStats(fd, e.size, offset);
    (void)fs.close(fd);
    require(rc, "cannot stat", path);
    return e;
}

std::vector<EntryInfo> listEntries(FileSystem& fs, const std::string& rawPath) {
    std::string path = normalPath(rawPath);
    EntryInfo self = statEntry(fs, path);
    if (!self.directory) {
        return {self};
    }
    std::vector<std::string> names;
    require(fs.readDir(kToolIdentity, path, names), "cannot list", path);
    std::vector<EntryInfo> entries;
    for (const std::string& name : names) {
        if (listable(join(path, name))) {
            entries.push_back(statEntry(fs, join(path, name)));
        }
    }
    return entries;
}

std::string formatEntry(const EntryInfo& e, bool withPath) {
    char line[200];
    std::snprintf(line, sizeof line, "%c%s%s%s  %08x  %04x  %02x  %10u  %s%s",
                  e.directory ? 'd' : '-', accessText(e.attr.ownerAccess),
                  accessText(e.attr.groupAccess), accessText(e.attr.otherAccess), e.attr.ownerId,
                  e.attr.groupId, e.attr.attributes, e.directory ? e.entries : e.size,
                  withPath ? e.path.c_str() : e.name.c_str(),
                  e.directory && e.name != "/" ? "/" : "");
    return line;
}

std::string formatTree(FileSystem& fs, const std::string& rawPath) {
    std::string out;
    struct Pending {
        std::string path;
        int depth;
    };
    std::vector<Pending> stack{{normalPath(rawPath), 0}};
    while (!stack.empty()) {
        Pending p = stack.back();
        stack.pop_back();
        EntryInfo e = statEntry(fs, p.path);
        std::string line = formatEntry(e, false);
        // Indent the name column by depth.
        size_t nameAt = line.size() - e.name.size() - (e.directory && e.name != "/" ? 1 : 0);
        line.insert(nameAt, std::string(2 * size_t(p.depth), ' '));
        out += line + "\n";
        if (e.directory) {
            std::vector<std::string> names;
            require(fs.readDir(kToolIdentity, p.path, names), "cannot list", p.path);
            for (auto it = names.rbegin(); it != names.rend(); ++it) {
                if (listable(join(p.path, *it))) {
                    stack.push_back({join(p.path, *it), p.depth + 1});
                }
            }
        }
    }
    return out;
}

nlohmann::json entryJson(const EntryInfo& e) {
    nlohmann::json j = {{"name", e.name},
                        {"path", e.path},
                        {"type", e.directory ? "folder" : "file"},
                        {"ownerId", jsonHex(e.attr.ownerId, 32)},
                        {"groupId", jsonHex(e.attr.groupId, 16)},
                        {"ownerAccess", e.attr.ownerAccess},
                        {"groupAccess", e.attr.groupAccess},
                        {"otherAccess", e.attr.otherAccess},
                        {"attributes", jsonHex(e.attr.attributes, 8)}};
    if (e.directory) {
        j["entryCount"] = e.entries;
    } else {
        j["size"] = e.size;
    }
    return j;
}

nlohmann::json treeJson(FileSystem& fs, const std::string& rawPath) {
    EntryInfo e = statEntry(fs, rawPath);
    nlohmann::json j = entryJson(e);
    if (e.directory) {
        std::vector<std::string> names;
        require(fs.readDir(kToolIdentity, e.path, names), "cannot list", e.path);
        j["entries"] = nlohmann::json::array();
        for (const std::string& name : names) {
            if (listable(join(e.path, name))) {
                j["entries"].push_back(treeJson(fs, join(e.path, name)));
            }
        }
    }
    return j;
}

std::vector<uint8_t> readNandFile(FileSystem& fs, const std::string& rawPath) {
    std::string path = normalPath(rawPath);
    if (isDirectory(fs, path)) {
        throw Failure("cannot read " + path + ": " + nandError(nandfs::kErrIsDir));
    }
    int32_t fd = fs.openFile(kToolIdentity, path, nandfs::kOpenRead);
    require(fd, "cannot open", path);
    uint32_t length = 0, offset = 0;
    int32_t rc = fs.fileStats(fd, length, offset);
    std::vector<uint8_t> bytes(rc == nandfs::kOk ? length : 0);
    Progress progress("reading " + path);
    uint32_t done = 0;
    while (rc == nandfs::kOk && done < length) {
        uint32_t chunk = std::min<uint32_t>(length - done, 1u << 16);
        int32_t n = fs.read(fd, bytes.data() + done, chunk);
        if (n <= 0) {
            rc = n < 0 ? n : nandfs::kErrIo;
            break;
        }
        done += uint32_t(n);
        progress.update(done, length);
    }
    (void)fs.close(fd);
    require(rc, "cannot read", path);
    return bytes;
}

void putNandFile(FileSystem& fs, const std::string& rawPath, std::span<const uint8_t> bytes,
                 const AttrOptions& options) {
    std::string path = normalPath(rawPath);
    std::string dir = parentOf(path);
    std::string leaf = leafOf(path);
    if (path == "/" || !nandfs::validName(leaf)) {
        throw Failure("cannot put " + path + ": a name has 1 to 12 characters");
    }
    if (leaf == kPutStagingName) {
        throw Failure("cannot put " + path + ": the name is the staging name of put");
    }
    if (bytes.size() > INT32_MAX) {
        throw Failure("cannot put " + path + ": file too large");
    }
    // Everything that can be known before the first write is checked first.
    if (!isDirectory(fs, dir)) {
        nandfs::Attr a;
        throw Failure("cannot put " + path + ": " +
                      nandError(fs.getAttr(kToolIdentity, dir, a) == nandfs::kOk
                                    ? nandfs::kErrNotDir
                                    : nandfs::kErrNotFound));
    }
    nandfs::Attr base;
    int32_t rc = fs.getAttr(kToolIdentity, path, base);
    if (rc == nandfs::kOk && isDirectory(fs, path)) {
        throw Failure("cannot put " + path + ": " + nandError(nandfs::kErrIsDir));
    }
    if (rc != nandfs::kOk) {
        base = nandfs::Attr{};
    }
    nandfs::Attr attr = applyOptions(base, options);
    nandfs::Stats stats{};
    require(fs.getStats(stats), "cannot put", path);
    uint64_t blocksNeeded = (bytes.size() + stats.blockSize - 1) / stats.blockSize;
    if (blocksNeeded > stats.freeBlocks || stats.freeInodes == 0) {
        throw Failure("cannot put " + path + ": " + nandError(nandfs::kErrNoSpace) + ": " +
                      std::to_string(blocksNeeded) + " blocks needed, " +
                      std::to_string(stats.freeBlocks) + " free");
    }

    // Staged beside its place; where the folder's path leaves no room for the staging
    // name, in the root (the rename that puts it in place is one request either way).
    std::string staging = join(dir, kPutStagingName);
    if (staging.size() > nandfs::kPathMax) {
        staging = join("/", kPutStagingName);
    }
    // A staging file left by a put that was cut off goes first.
    // Only a file is put's own: a folder of that name is the user's, with all it holds.
    nandfs::Attr stale;
    if (fs.getAttr(kToolIdentity, staging, stale) == nandfs::kOk) {
        if (isDirectory(fs, staging)) {
            throw Failure("cannot put " + path + ": " + staging +
                          " is a folder, and put stages the file under that name");
        }
        require(fs.remove(kToolIdentity, staging), "cannot remove the stale", staging);
    }
    require(fs.createFile(kToolIdentity, staging, attr), "cannot create", staging);
    auto fail = [&](int32_t code, const std::string& what) {
        (void)fs.remove(kToolIdentity, staging);
        throw Failure("cannot put " + path + ": " + what + ": " + nandError(code));
    };
    int32_t fd = fs.openFile(kToolIdentity, staging, nandfs::kOpenWrite);
    if (fd < 0) {
        fail(fd, "open");
    }
    Progress progress("writing " + path);
    size_t done = 0;
    while (done < bytes.size()) {
        uint32_t chunk = uint32_t(std::min<size_t>(bytes.size() - done, stats.blockSize));
        int32_t n = fs.write(fd, bytes.data() + done, chunk);
        if (n != int32_t(chunk)) {
            (void)fs.close(fd);
            fail(n < 0 ? n : nandfs::kErrIo, "write");
        }
        done += chunk;
        progress.update(done, bytes.size());
    }
    rc = fs.close(fd);
    if (rc != nandfs::kOk) {
        fail(rc, "close");
    }
    // The owner is set afterwards: created by user 0, the file may belong to anyone.
    rc = fs.setAttr(kToolIdentity, staging, attr);
    if (rc != nandfs::kOk) {
        fail(rc, "set attributes");
    }
    rc = fs.rename(kToolIdentity, staging, path);
    if (rc != nandfs::kOk) {
        fail(rc, "rename");
    }
}

void putNandTree(FileSystem& fs, const std::filesystem::path& source, const std::string& rawPath,
                 const AttrOptions& options) {
    namespace fsys = std::filesystem;
    std::string path = normalPath(rawPath);
    std::error_code ec;
    if (!fsys::is_directory(source, ec)) {
        throw Failure("cannot put " + source.string() + ": not a folder (-r copies folders)");
    }
    // What goes where, parents before children, in name order.
    struct Item {
        fsys::path from;
        std::string to;
        bool dir;
        uint64_t size;
    };
    std::vector<Item> items{{source, path, true, 0}};
    uint64_t blocksNeeded = 0, nodesNeeded = 0;
    nandfs::Stats stats{};
    require(fs.getStats(stats), "cannot put", path);
    for (size_t i = 0; i < items.size(); i++) {
        if (!items[i].dir) {
            continue;
        }
        std::vector<fsys::directory_entry> entries;
        for (const fsys::directory_entry& e : fsys::directory_iterator(items[i].from, ec)) {
            entries.push_back(e);
        }
        if (ec) {
            throw Failure("cannot read " + items[i].from.string() + ": " + ec.message());
        }
        std::sort(entries.begin(), entries.end());
        for (const fsys::directory_entry& e : entries) {
            std::string name = e.path().filename().string();
            std::string to = join(items[i].to, name);
            if (!nandfs::validName(name) || to.size() > nandfs::kPathMax) {
                throw Failure("cannot put " + e.path().string() + ": " +
                              (to.size() > nandfs::kPathMax
                                   ? "its NAND path " + to + " is longer than 63 characters"
                                   : "a NAND name has 1 to 12 printable characters"));
            }
            if (e.is_directory(ec)) {
                items.push_back({e.path(), to, true, 0});
            } else if (e.is_regular_file(ec)) {
                uint64_t size = e.file_size(ec);
                items.push_back({e.path(), to, false, size});
                blocksNeeded += (size + stats.blockSize - 1) / stats.blockSize;
            } else {
                throw Failure("cannot put " + e.path().string() + ": neither a file nor a folder");
            }
            nodesNeeded++;
        }
    }
    // Room for everything new at once, the staging node of put included (files replaced
    // free their old blocks only as they go, so this errs on the safe side).
    if (blocksNeeded > stats.freeBlocks || nodesNeeded + 2 > stats.freeInodes) {
        throw Failure("cannot put " + source.string() + ": " + nandError(nandfs::kErrNoSpace) +
                      ": " + std::to_string(blocksNeeded) + " blocks and " +
                      std::to_string(nodesNeeded + 1) + " nodes needed, " +
                      std::to_string(stats.freeBlocks) + " and " +
                      std::to_string(stats.freeInodes) + " free");
    }
    for (const Item& item : items) {
        if (item.dir) {
            makeNandDir(fs, item.to, true, options);
        } else {
            putNandFile(fs, item.to, readHostFile(item.from), options);
        }
    }
}

std::filesystem::path getNandTree(FileSystem& fs, const std::string& rawPath,
                                  const std::filesystem::path& dest) {
    namespace fsys = std::filesystem;
    std::string path = normalPath(rawPath);
    if (!isDirectory(fs, path)) {
        (void)statEntry(fs, path);  // a missing path fails here
        throw Failure("cannot get " + path + ": not a folder (without -r, get copies a file)");
    }
    std::error_code ec;
    fsys::path target = dest;
    if (fsys::is_directory(dest, ec)) {
        target = dest / (path == "/" ? std::string("nand") : leafOf(path));
    }
    if (fsys::symlink_status(target, ec).type() != fsys::file_type::not_found) {
        throw Failure(target.string() + " exists already");
    }
    fsys::path tmp = temporarySibling(target);
    if (!fsys::create_directory(tmp, ec)) {
        throw Failure("cannot write " + target.string() + ": " + ec.message());
    }
    try {
        std::vector<std::pair<std::string, fsys::path>> pending{{path, tmp}};
        while (!pending.empty()) {
            auto [from, to] = pending.back();
            pending.pop_back();
            std::vector<std::string> names;
            require(fs.readDir(kToolIdentity, from, names), "cannot list", from);
            for (const std::string& name : names) {
                std::string child = join(from, name);
                if (pastThePathLimit(child)) {
                    throw Failure("cannot copy " + pastThePathLimitText(child));
                }
                if (isDirectory(fs, child)) {
                    if (!fsys::create_directory(to / name, ec)) {
                        throw Failure("cannot write " + (target / name).string() + ": " +
                                      ec.message());
                    }
                    pending.push_back({child, to / name});
                } else {
                    writeHostFileAtomic(to / name, readNandFile(fs, child), false);
                }
            }
        }
        fsys::rename(tmp, target, ec);
        if (ec) {
            throw Failure("cannot write " + target.string() + ": " + ec.message());
        }
    } catch (const Failure& e) {
        fsys::remove_all(tmp, ec);
        std::string text = e.what();
        for (size_t at; (at = text.find(tmp.string())) != std::string::npos;) {
            text.replace(at, tmp.string().size(), target.string());
        }
        throw Failure(text);
    } catch (...) {
        fsys::remove_all(tmp, ec);
        throw;
    }
    return target;
}

void removeNandPath(FileSystem& fs, const std::string& rawPath, bool recursive) {
    std::string path = normalPath(rawPath);
    if (path == "/") {
        throw Failure("cannot remove /: the root stays");
    }
    EntryInfo e = statEntry(fs, path);
    if (e.directory && e.entries != 0 && !recursive) {
        throw Failure("cannot remove " + path + ": " + nandError(nandfs::kErrNotEmpty) +
                      " (-r removes it with everything below it)");
    }
    require(fs.remove(kToolIdentity, path), "cannot remove", path);
}

void makeNandDir(FileSystem& fs, const std::string& rawPath, bool parents,
                 const AttrOptions& options) {
    std::string path = normalPath(rawPath);
    nandfs::Attr attr = applyOptions(nandfs::Attr{}, options);
    std::vector<std::string> missing;
    for (std::string p = path; p != "/"; p = parentOf(p)) {
        nandfs::Attr a;
        if (fs.getAttr(kToolIdentity, p, a) == nandfs::kOk) {
            if (!isDirectory(fs, p)) {
                throw Failure("cannot make " + path + ": " + p + " is a file");
            }
            break;
        }
        if (!nandfs::validName(leafOf(p))) {
            throw Failure("cannot make " + path + ": a name has 1 to 12 characters");
        }
        missing.push_back(p);
        if (!parents) {
            break;
        }
    }
    if (missing.empty()) {
        if (parents) {
            return;
        }
        throw Failure("cannot make " + path + ": " + nandError(nandfs::kErrExists));
    }
    if (!parents && !isDirectory(fs, parentOf(path))) {
        throw Failure("cannot make " + path + ": " + nandError(nandfs::kErrNotFound));
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        require(fs.createDir(kToolIdentity, *it, attr), "cannot make", *it);
        require(fs.setAttr(kToolIdentity, *it, attr), "cannot set the attributes of", *it);
    }
}

namespace {

// Eight lower-case hexadecimal digits, as the title folders are named.
bool titleHalf(const std::string& name, uint32_t& value) {
    if (name.size() != 8) {
        return false;
    }
    value = 0;
    for (char c : name) {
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
    auto there = [&](const std::string& path) {
        return fs.getAttr(kToolIdentity, path, attr) == nandfs::kOk;
    };
    std::vector<HalfDeletedTitle> found;
    std::vector<std::string> groups;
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
                    found.push_back({uint64_t(u) << 32 | l, title, "/meta/" + g + "/" + n});
                }
            }
        }
    }
    std::vector<std::string> scratch;
    if (fs.readDir(kToolIdentity, "/tmp", scratch) == nandfs::kOk) {
        for (const std::string& name : scratch) {
            uint32_t l;
            if (name.size() != 12 || name.compare(8, 4, ".tik") != 0 ||
                !titleHalf(name.substr(0, 8), l) || l < 1 || l > 257) {
                continue;
            }
            std::string title = "/title/00000001/" + name.substr(0, 8);
            std::string ticket = "/ticket/00000001/" + name;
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

std::vector<std::string> checkFlash(std::shared_ptr<nandfs::Flash> flash,
                                    nandfs::Counters* counters) {
    std::string error;
    std::unique_ptr<FileSystem> fs = FileSystem::mount(flash, error);
    if (fs) {
        std::vector<std::string> findings = fs->check();
        for (const HalfDeletedTitle& title : findHalfDeletedTitles(*fs)) {
            findings.push_back(halfDeletedFinding(title));
        }
        if (counters != nullptr) {
            *counters = fs->counters();
        }
        return findings;
    }
    std::vector<std::string> findings{"does not mount: " + error};
    // The structure of the newest state that still reads, rule by rule.
    nandfs::State state;
    nandfs::MetaPosition pos;
    std::string why;
    std::vector<uint32_t> meta = nandfs::metadataBlocks(*flash);
    if (nandfs::loadState(*flash, meta, state, pos, why)) {
        for (std::string& f : nandfs::validateState(state, *flash, meta)) {
            findings.push_back(std::move(f));
        }
    }
    return findings;
}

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
    std::shared_ptr<nandfs::Flash> flash =
        nandfs::Flash::open(image.string(), error, nandfs::Access::kReadOnly);
    if (!flash) {
        // The flash names the file itself; the caller names it once.
        for (std::string prefix : {"cannot open " + image.string() + ": ", image.string() + ": "}) {
            if (error.rfind(prefix, 0) == 0) {
                error = error.substr(prefix.size());
                break;
            }
        }
        result.notRun = inOurWords(error);
        return result;
    }
    nandfs::Counters c;
    result.findings = checkFlash(std::move(flash), &c);
    if (c.eccCorrected + c.metaFromCopy > 0) {
        result.corrected = "corrected on reading: " + std::to_string(c.eccCorrected) +
                           " bits by the error-correcting code, " + std::to_string(c.metaFromCopy) +
                           " metadata pages from their copies (a commit rewrites them)";
    }
    return result;
}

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
    std::unique_ptr<FileSystem> fs = FileSystem::mountForRepair(flash, result.changes, error);
    if (!fs) {
        result.left.push_back("cannot be repaired: " + error);
        return result;
    }
    // Leftovers: what put stages under, anywhere in the tree.
    std::vector<std::string> pending{"/"}, staged;
    while (!pending.empty()) {
        std::string dir = pending.back();
        pending.pop_back();
        std::vector<std::string> names;
        if (fs->readDir(kToolIdentity, dir, names) != nandfs::kOk) {
            continue;
        }
        for (const std::string& name : names) {
            std::string path = (dir == "/" ? "/" : dir + "/") + name;
            if (name == kPutStagingName && !isDirectory(*fs, path)) {
                staged.push_back(path);  // a folder of that name is no leftover of put
            } else {
                pending.push_back(path);
            }
        }
    }
    for (const std::string& path : staged) {
        if (fs->remove(kToolIdentity, path) == nandfs::kOk) {
            result.changes.push_back("removed " + path + ": left by an interrupted put");
        }
    }
    // An import's staging: the title database's own start-up finishes a committed one and
    // throws the rest away, as the device does when it boots.
    nandfs::Attr attr;
    bool staging = fs->getAttr(kToolIdentity, "/tmp/es", attr) == nandfs::kOk;
    bool committed = fs->getAttr(kToolIdentity, "/tmp/es/commit", attr) == nandfs::kOk;
    std::vector<std::string> spare;
    for (const char* p : {"/tmp/estik.new", "/tmp/estkx.new"}) {
        if (fs->getAttr(kToolIdentity, p, attr) == nandfs::kOk) {
            spare.push_back(p);
        }
    }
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
    finishHalfDeletedTitles(*fs, result);
    int32_t rc = fs->finishRepair();
    fs.reset();
    if (rc != nandfs::kOk) {
        result.notRun = "cannot write the repair: " + nandError(rc) + " (the image is unchanged)";
        return result;
    }
    for (std::string& f : checkFlash(flash)) {
        result.left.push_back(std::move(f));
    }
    return result;
}

RepairResult repairImage(const std::filesystem::path& image) {
    std::string error;
    std::shared_ptr<nandfs::Flash> flash = nandfs::Flash::open(image.string(), error);
    if (!flash) {
        RepairResult result;
        result.notRun = inOurWords(error);
        return result;
    }
    RepairResult result = repairFlash(flash);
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
    if (!result.notRun.empty()) {
        j["problem"] = result.notRun;
        return j;
    }
    j["consistent"] = result.findings.empty();
    j["findings"] = result.findings;
    return j;
}

nlohmann::json titlesJson(FileSystem& fs) {
    using nlohmann::json;
    titles::TitleDatabase db(fs);
    std::vector<uint64_t> ids;
    int32_t rc = db.listTitles(ids);
    if (rc == nandfs::kErrNotFound) {
        ids.clear();  // an image without /title has no titles
    } else if (rc != 0) {
        throw Failure("cannot list the titles: " + nandError(rc));
    }
    json list = json::array();
    for (uint64_t id : ids) {
        json t = {{"titleId", jsonHex(id, 64)}, {"kind", titleKindName(id)}};
        titles::Bytes raw;
        titles::Tmd tmd;
        titles::DecodeError error;
        if (db.readTmd(id, raw) != 0) {
            t["tmdProblem"] = "no TMD";
        } else if (!titles::decodeTmd(raw, tmd, error)) {
            t["tmdProblem"] = "TMD damaged: " + error.what;
        } else {
            std::vector<uint32_t> present;
            (void)db.listContentsOnNand(id, present);
            json contents = json::array();
            for (const titles::ContentRecord& c : tmd.contents) {
                bool here = std::find(present.begin(), present.end(), c.contentId) != present.end();
                contents.push_back({{"contentId", jsonHex(c.contentId, 32)},
                                    {"index", c.index},
                                    {"type", jsonHex(c.type, 16)},
                                    {"size", c.size},
                                    {"onNand", here}});
            }
            t["tmd"] = {{"titleVersion", tmd.titleVersion},
                        {"titleType", jsonHex(tmd.titleType, 32)},
                        {"contentCount", tmd.contents.size()},
                        {"contentsOnNand", present.size()},
                        {"contents", contents}};
        }
        std::vector<titles::Bytes> tickets;
        if (db.readTickets(id, tickets) == 0) {
            json ticketIds = json::array();
            for (const titles::Bytes& raw : tickets) {
                uint64_t ticketId = 0;
                for (int k = 0; k < 8; k++) {
                    ticketId = ticketId << 8 | raw[titles::tikoff::ticketId + k];
                }
                ticketIds.push_back(jsonHex(ticketId, 64));
            }
            t["tickets"] = ticketIds;
        }
        list.push_back(t);
    }
    return {{"titles", list}};
}

std::string formatTitles(FileSystem& fs, bool details) {
    const nlohmann::json j = titlesJson(fs);
    const nlohmann::json& list = j["titles"];
    std::ostringstream out;
    char line[200];
    out << "Number of titles: " << list.size() << "\n";
    if (list.empty()) {
        return out.str();
    }
    out << "List of title IDs:\n";
    for (size_t i = 0; i < list.size(); i++) {
        const nlohmann::json& t = list[i];
        std::snprintf(line, sizeof line, " %3d: %s - %s\n", int(i),
                      t["titleId"].get<std::string>().c_str(),
                      t["kind"].get<std::string>().c_str());
        out << line;
        if (!details) {
            continue;
        }
        if (t.contains("tmdProblem")) {
            out << "      " << t["tmdProblem"].get<std::string>() << "\n";
        } else {
            const nlohmann::json& tmd = t["tmd"];
            std::snprintf(line, sizeof line,
                          "      title version 0x%04x, type %s, %zu contents (%zu on the NAND)\n",
                          tmd["titleVersion"].get<unsigned>(),
                          tmd["titleType"].get<std::string>().c_str(),
                          tmd["contentCount"].get<size_t>(), tmd["contentsOnNand"].get<size_t>());
            out << line;
            for (const nlohmann::json& c : tmd["contents"]) {
                std::snprintf(
                    line, sizeof line, "      content %s  index %5u  type %s  size %10llu%s\n",
                    c["contentId"].get<std::string>().c_str(), c["index"].get<unsigned>(),
                    c["type"].get<std::string>().c_str(), c["size"].get<unsigned long long>(),
                    c["onNand"].get<bool>() ? "" : "  (missing)");
                out << line;
            }
        }
        if (t.contains("tickets")) {
            for (const nlohmann::json& id : t["tickets"]) {
                out << "      ticket " << id.get<std::string>() << "\n";
            }
        } else {
            out << "      no ticket\n";
        }
    }
    return out.str();
}

}  // namespace tools
