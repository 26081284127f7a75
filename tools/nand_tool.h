// The commands of vardo-nand, on NAND images through the device model's own file system
// (sim/nandfs) and title database (sim/titles). Every change goes through the file
// system's requests, each atomic under power loss, exactly as the device's service makes
// them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include "tools/findings.h"

#include <nlohmann/json.hpp>

#include "sim/nandfs/flash.h"
#include "sim/nandfs/nandfs.h"

namespace titles {
class Key;
}

namespace tools {

// The tool acts as user 0, which passes every access check.
inline constexpr nandfs::Identity kToolIdentity{0, 0};

// Text of a file-system result code: "no such path (-106)".
std::string nandError(int32_t code);

// Mounts an existing image (never creates one): locked for this program to write, or
// opened for reading only, shared with other readers. Failure naming the image and the
// reason (for a locked image, the process that holds it). A mount that had to fall back
// to an older whole state says what was lost on standard error.
std::unique_ptr<nandfs::FileSystem> mountImage(const std::filesystem::path& image,
                                               bool readOnly = false);
// Mounts the file system of a flash device (an image kept in memory by tests, say).
std::unique_ptr<nandfs::FileSystem> mountFlash(std::shared_ptr<nandfs::Flash> flash);

struct CreateImageOptions {
    nandfs::Geometry geometry;
    std::vector<uint32_t> badBlocks;
    nandfs::FormatOptions format;
    bool replace = false;  // an existing file at the path is replaced
    // The root the image's title service trusts (a PEM key file); unset: the development root.
    std::optional<std::filesystem::path> root;
};

// UsageError when the device cannot have this geometry, bad-block list or node table,
// naming the limit that is broken and the option that changes it.
void checkCreateOptions(const CreateImageOptions& options);

// The key of --root FILE: an RSA-2048 key (public, or a pair of which only the public
// half is kept). Failure naming the file otherwise.
std::shared_ptr<const titles::Key> readRootKey(const std::filesystem::path& file);

// Makes a new, formatted image at path that holds its keys (titles::provisionKeys: the
// root of options.root or the development root, a device key and its certificate):
// built under a temporary name beside it and renamed into place, so that path appears
// whole or not at all. UsageError as checkCreateOptions; Failure when the path exists
// (unless replace) or is a folder, or when the root is not a usable key.
void createImage(const std::filesystem::path& path, const CreateImageOptions& options);

// Geometry, bad blocks, statistics, node table and metadata generation, as text.
std::string describeImage(nandfs::FileSystem& fs);
nlohmann::json describeImageJson(nandfs::FileSystem& fs);
// What an image of the format numbered version keeps, in words ("format" and
// "formatKeeps" of info).
std::string formatKeeps(uint32_t version);

// One entry of a directory, or a file.
struct EntryInfo {
    std::string path;
    std::string name;
    bool directory = false;
    nandfs::Attr attr;
    uint32_t size = 0;     // bytes of a file
    uint32_t entries = 0;  // entries of a directory
};

// The node at path. Failure when it is not there.
EntryInfo statEntry(nandfs::FileSystem& fs, const std::string& path);
// The entries of a directory in listing order, or the one file path names.
std::vector<EntryInfo> listEntries(nandfs::FileSystem& fs, const std::string& path);
// One line for an entry: type and access ("drwr-r-"), owner, group, attribute byte, size,
// name (or path).
std::string formatEntry(const EntryInfo& entry, bool withPath);
// The whole tree below path, one formatEntry line per node, indented by depth.
std::string formatTree(nandfs::FileSystem& fs, const std::string& path);
// An entry as JSON; treeJson adds each folder's "entries" below it.
nlohmann::json entryJson(const EntryInfo& entry);
nlohmann::json treeJson(nandfs::FileSystem& fs, const std::string& path);

// An absolute NAND path without a trailing slash (the root stays "/"): every name 1 to 12
// printable characters, no empty name ("//a"), at most 63 characters. UsageError otherwise.
std::string normalPath(const std::string& path);

// The whole contents of a file. Failure when it cannot be read.
// A NAND file opened for reading, its length asked for (rc is that request's result;
// a directory or a refused open throws).
struct OpenedNandFile {
    std::string path;
    int32_t fd = -1;
    uint32_t length = 0;
    int32_t rc = 0;
};
OpenedNandFile openNandFileToRead(nandfs::FileSystem& fs, const std::string& path);

std::vector<uint8_t> readNandFile(nandfs::FileSystem& fs, const std::string& path);

// What of a damaged file could be read: its bytes, with zeros in each page that could
// not be read, and those pages (offset and length in the file, and the read's code).
struct SalvagedFile {
    struct Lost {
        uint32_t offset, length;
        int32_t code;
    };
    std::string path;
    uint32_t pageSize = 0;
    std::vector<uint8_t> bytes;
    std::vector<Lost> lost;
};
// Reads the file at path page by page, going on past the pages that cannot be read.
// Failure when the file cannot be opened at all (missing, a folder).
SalvagedFile salvageNandFile(nandfs::FileSystem& fs, const std::string& path);
// The line get --salvage prints for a page it could not read.
std::string lostPageText(const SalvagedFile& file, const SalvagedFile::Lost& lost);

// Attribute options of put and mkdir; unset fields keep the existing file's value (put)
// or the defaults (owner 0, group 0, access rw for all, attribute byte 0).
struct AttrOptions {
    std::optional<uint32_t> owner;
    std::optional<uint16_t> group;
    std::optional<uint8_t> ownerAccess;
    std::optional<uint8_t> groupAccess;
    std::optional<uint8_t> otherAccess;
    std::optional<uint8_t> attributes;
};

// The name put stages a file under, in the target's folder, before the rename.
inline constexpr const char* kPutStagingName = "~put.tmp";

// Writes bytes to the file at path, creating or replacing it. The file is written
// whole under a staging name in the same folder and then renamed over path, one atomic
// request: path holds its old contents or all of the new ones, whatever point the work
// is cut off at. Failure (nothing changed at path) when the folder is missing, path is
// a folder, the name is not allowed, or there is no room.
void putNandFile(nandfs::FileSystem& fs, const std::string& path, std::span<const uint8_t> bytes,
                 const AttrOptions& options);

// Copies a folder of the PC with everything below it into the image as path (made when
// missing; folders that exist are kept, files there replaced). Names, kinds and room are
// checked first, so that a tree that cannot go in changes nothing; then each folder and
// file goes in by its own atomic requests (put's, for a file).
void putNandTree(nandfs::FileSystem& fs, const std::filesystem::path& source,
                 const std::string& path, const AttrOptions& options);

// Copies the folder at path with everything below it to dest on the PC (into dest when it
// is an existing folder). Built under a temporary name and renamed into place, so that it
// appears whole or not at all. Returns the folder made.
std::filesystem::path getNandTree(nandfs::FileSystem& fs, const std::string& path,
                                  const std::filesystem::path& dest);

// Removes a file, or a folder with everything below it (recursive must be set for a
// folder that has entries). Failure otherwise.
void removeNandPath(nandfs::FileSystem& fs, const std::string& path, bool recursive);

// Makes a folder; with parents set, also the missing folders above it, and an existing
// folder is no failure.
void makeNandDir(nandfs::FileSystem& fs, const std::string& path, bool parents,
                 const AttrOptions& options);

// A title that an interrupted del of the monitor left half deleted: its folder is gone,
// so list no longer offers it, but what remains (its metadata folder, or a system title's
// scratch ticket file beside its ticket file) shows that only del leaves this state.
struct HalfDeletedTitle {
    uint64_t id;
    std::string folder;   // "/title/U/L", missing
    std::string remains;  // what shows it
};
std::vector<HalfDeletedTitle> findHalfDeletedTitles(nandfs::FileSystem& fs);
// The check's finding for it: the title, what remains, and what finishes the del.
std::string halfDeletedFinding(const HalfDeletedTitle& title);

// The full consistency check of an image: every node reachable, no block owned twice,
// checksums of metadata and data, the statistics against the tree, and every title an
// interrupted del left half deleted. One line per finding; none for a sound image. An
// image that does not mount is a finding, with the structural findings of its newest
// metadata state when that can still be read. A file that cannot be opened as an image
// is not checked at all: notRun says why.
struct CheckResult {
    std::string notRun;
    std::vector<std::string> findings;
    std::string corrected;               // what reading needed correcting, when anything did
    std::vector<std::string> nodePaths;  // of the state checked, to say where a finding is
    // What the check saw of the flash's age, which is no damage: blocks that are bad
    // (factory or grown), worn past kWornFraction of their endurance, or in need of
    // scrubbing. Records of kind "factory", "bad" (grown bad), "worn" or "scrub" with the
    // block.
    std::vector<Finding> blocks;
    int status() const;  // kCheckClean, kCheckDamage or kCheckNotRun
};
// A block worn past this fraction of its endurance (in percent) is reported by check.
constexpr uint32_t kWornPercent = 90;
CheckResult checkImage(const std::filesystem::path& image);
std::vector<std::string> checkFlash(std::shared_ptr<nandfs::Flash> flash,
                                    nandfs::Counters* counters = nullptr,
                                    std::vector<Finding>* blocks = nullptr);
// check --json: "checked" says whether the check ran; one that did not has no "consistent"
// and no "findings", only the "problem" that stopped it.
nlohmann::json checkJson(const std::filesystem::path& image, const CheckResult& result);

// check --repair: makes a damaged image mountable again in one atomic write (a power cut
// leaves the old image or the repaired one). Keeps every file and folder whose metadata
// and data are intact, drops what cannot be proven whole, removes leftovers (a staged
// "~put.tmp" anywhere, an import's staging: thrown away, or finished when its commit
// record was written), and checks the result.
struct RepairResult {
    std::string notRun;                  // could not start or could not write: why
    std::vector<std::string> changes;    // one line each
    std::vector<std::string> left;       // findings of the check after the repair
    std::vector<std::string> nodePaths;  // of the repaired state, to say where a finding is
    int status() const;  // kCheckClean, kCheckCorrected, kCheckDamage or kCheckNotRun
};
RepairResult repairImage(const std::filesystem::path& image);
RepairResult repairFlash(std::shared_ptr<nandfs::Flash> flash);
// check --repair --json: "changes" and "left" as records (tools/findings.h).
nlohmann::json repairJson(const std::filesystem::path& image, const RepairResult& result);

// The installed titles read from the image, in the order the title service lists them,
// as the monitor's `list` prints them; with details, each title's TMD summary and tickets.
std::string formatTitles(nandfs::FileSystem& fs, bool details);
// The same as JSON, always with the details.
nlohmann::json titlesJson(nandfs::FileSystem& fs);

}  // namespace tools
