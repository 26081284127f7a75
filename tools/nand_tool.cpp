#include "tools/nand_tool.h"

#include <algorithm>
#include <cstdio>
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

// An absolute path without a trailing slash (the root stays "/"). UsageError otherwise.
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
    return p;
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

bool isDirectory(FileSystem& fs, const std::string& path) {
    std::vector<std::string> names;
    return fs.readDir(kToolIdentity, path, names) == nandfs::kOk;
}

}  // namespace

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
        throw Failure(error);  // names the file
    }
    std::unique_ptr<FileSystem> fs = FileSystem::mount(std::move(flash), error);
    if (!fs) {
        throw Failure(image.string() + ": cannot mount: " + error);
    }
    return fs;
}

void createImage(const std::filesystem::path& path, const CreateImageOptions& options) {
    std::error_code ec;
    if (!options.replace && std::filesystem::exists(path, ec)) {
        throw Failure(path.string() + " exists already (--force replaces it)");
    }
    // A program writing the old image would go on writing a file no longer in place.
    std::string writer = nandfs::Flash::writerOf(path.string());
    if (!writer.empty()) {
        throw Failure(writer);
    }
    std::filesystem::path tmp = temporarySibling(path);
    std::string error;
    std::unique_ptr<FileSystem> fs = FileSystem::createImage(
        tmp.string(), options.geometry, options.badBlocks, options.format, error);
    if (!fs) {
        std::filesystem::remove(tmp, ec);
        throw Failure("cannot create " + path.string() + ": " + error);
    }
    int32_t rc = fs->sync();
    fs.reset();  // unmaps and closes the image file
    if (rc == nandfs::kOk) {
        std::filesystem::rename(tmp, path, ec);
    }
    if (rc != nandfs::kOk || ec) {
        std::filesystem::remove(tmp, ec);
        throw Failure("cannot create " + path.string() + ": " +
                      (rc != nandfs::kOk ? nandError(rc) : ec.message()));
    }
}

std::string describeImage(FileSystem& fs) {
    nandfs::Flash& flash = fs.flash();
    const nandfs::Geometry& g = flash.geometry();
    std::ostringstream out;
    out << "Geometry:\n";
    out << "  Page size:        " << g.pageSize << " + " << g.spareSize << " spare bytes\n";
    out << "  Pages per block:  " << g.pagesPerBlock << "\n";
    out << "  Block size:       " << g.blockSize() << " bytes\n";
    out << "  Blocks:           " << g.blockCount << "\n";
    out << "  Capacity:         " << uint64_t(g.blockSize()) * g.blockCount << " bytes\n";
    out << "  Bad blocks:       " << flash.badBlockCount();
    std::string sep = " (";
    for (uint32_t b = 0; b < g.blockCount; b++) {
        if (flash.isBad(b)) {
            out << sep << b;
            sep = ", ";
        }
    }
    out << (sep == ", " ? ")\n" : "\n");
    nandfs::Stats s{};
    require(fs.getStats(s), "statistics of", "the image");
    out << "Statistics:\n";
    out << "  Block size:       " << s.blockSize << "\n";
    out << "  Free blocks:      " << s.freeBlocks << "\n";
    out << "  Occupied blocks:  " << s.occupiedBlocks << "\n";
    out << "  Bad blocks:       " << s.badBlocks << "\n";
    out << "  Reserved blocks:  " << s.reservedBlocks << "\n";
    out << "  Free nodes:       " << s.freeInodes << "\n";
    out << "  Occupied nodes:   " << s.occupiedInodes << "\n";
    nandfs::State state;
    nandfs::MetaPosition pos;
    std::string error;
    std::vector<uint32_t> meta = nandfs::metadataBlocks(flash);
    out << "Metadata:\n";
    out << "  Blocks:          ";
    for (uint32_t b : meta) {
        out << " " << b;
    }
    out << "\n";
    if (nandfs::loadState(flash, meta, state, pos, error)) {
        out << "  Generation:       " << (pos.nextSeq == 0 ? 0 : pos.nextSeq - 1) << "\n";
        out << "  Live block:       " << meta[pos.ring] << ", next page " << pos.nextPage << "\n";
        out << "  Node table:       " << state.nodes.size() << " nodes\n";
    } else {
        out << "  State:            unreadable: " << error << "\n";
    }
    uint64_t maxWear = 0, totalWear = 0;
    for (uint32_t b = 0; b < g.blockCount; b++) {
        maxWear = std::max<uint64_t>(maxWear, flash.wear(b));
        totalWear += flash.wear(b);
    }
    out << "Wear:\n";
    out << "  Erases:           " << totalWear << " (most on one block: " << maxWear << ")\n";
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
        entries.push_back(statEntry(fs, join(path, name)));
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
                stack.push_back({join(p.path, *it), p.depth + 1});
            }
        }
    }
    return out;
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

    std::string staging = join(dir, kPutStagingName);
    // A staging file left by a put that was cut off goes first.
    nandfs::Attr stale;
    if (fs.getAttr(kToolIdentity, staging, stale) == nandfs::kOk) {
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

std::vector<std::string> checkFlash(std::shared_ptr<nandfs::Flash> flash) {
    std::string error;
    std::unique_ptr<FileSystem> fs = FileSystem::mount(flash, error);
    if (fs) {
        return fs->check();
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

std::vector<std::string> checkImage(const std::filesystem::path& image) {
    std::string error;
    std::shared_ptr<nandfs::Flash> flash =
        nandfs::Flash::open(image.string(), error, nandfs::Access::kReadOnly);
    if (!flash) {
        // The flash names the file itself; the caller names it once per line.
        std::string prefix = image.string() + ": ";
        return {error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error};
    }
    return checkFlash(std::move(flash));
}

std::string formatTitles(FileSystem& fs, bool details) {
    titles::TitleDatabase db(fs);
    std::vector<uint64_t> ids;
    int32_t rc = db.listTitles(ids);
    if (rc == nandfs::kErrNotFound) {
        ids.clear();  // an image without /title has no titles
    } else if (rc != 0) {
        throw Failure("cannot list the titles: " + nandError(rc));
    }
    std::ostringstream out;
    char line[200];
    out << "Number of titles: " << ids.size() << "\n";
    if (ids.empty()) {
        return out.str();
    }
    out << "List of title IDs:\n";
    for (size_t i = 0; i < ids.size(); i++) {
        std::snprintf(line, sizeof line, " %3d: 0x%08x%08x - %s\n", int(i), uint32_t(ids[i] >> 32),
                      uint32_t(ids[i]), titleKindName(ids[i]).c_str());
        out << line;
        if (!details) {
            continue;
        }
        titles::Bytes raw;
        titles::Tmd tmd;
        titles::DecodeError error;
        if (db.readTmd(ids[i], raw) != 0) {
            out << "      no TMD\n";
        } else if (!titles::decodeTmd(raw, tmd, error)) {
            out << "      TMD damaged: " << error.what << "\n";
        } else {
            std::vector<uint32_t> present;
            (void)db.listContentsOnNand(ids[i], present);
            std::snprintf(line, sizeof line,
                          "      title version 0x%04x, type 0x%08x, %zu contents (%zu on the "
                          "NAND)\n",
                          tmd.titleVersion, tmd.titleType, tmd.contents.size(), present.size());
            out << line;
            for (const titles::ContentRecord& c : tmd.contents) {
                bool here = std::find(present.begin(), present.end(), c.contentId) != present.end();
                std::snprintf(line, sizeof line,
                              "      content 0x%08x  index %5u  type 0x%04x  size %10llu%s\n",
                              c.contentId, c.index, c.type, static_cast<unsigned long long>(c.size),
                              here ? "" : "  (missing)");
                out << line;
            }
        }
        std::vector<titles::Bytes> tickets;
        if (db.readTickets(ids[i], tickets) == 0) {
            for (const titles::Bytes& t : tickets) {
                uint64_t ticketId = 0;
                for (int k = 0; k < 8; k++) {
                    ticketId = ticketId << 8 | t[titles::tikoff::ticketId + k];
                }
                std::snprintf(line, sizeof line, "      ticket 0x%016llx\n",
                              static_cast<unsigned long long>(ticketId));
                out << line;
            }
        } else {
            out << "      no ticket\n";
        }
    }
    return out.str();
}

}  // namespace tools
