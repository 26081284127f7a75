#include "tools/nand_tool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "sim/nandfs/metadata.h"
#include "tools/cli.h"
#include "tools/nand_paths.h"

namespace tools {

using nandfs::FileSystem;

namespace {

struct ErrorText {
    int32_t code;
    const char* text;
};

// nandError searches these rows from the top. A code without a row is still reported, by its
// number alone, so a missing row costs the words but not the code.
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

}  // namespace

// Throws Failure "what path: reason" for a failed request.
void require(int32_t rc, const std::string& what, const std::string& path) {
    // A negative value is the failure here; anything from zero up passes. That lets openFile's
    // answer, which is a descriptor on success, go through the same test as a plain result code.
    if (rc < 0) {
        throw Failure(what + " " + path + ": " + nandError(rc));
    }
}

// "/a/b" gives "/a" and "/a" gives "/". The root is its own parent, so a loop that climbs with
// this function has to stop at "/" itself, as makeNandDir does.
std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// "/a/b" gives "b", but "/" gives an empty string, which is why callers that may hold the root
// treat it separately.
std::string leafOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The root already ends in a slash, so it gets no second one: "/" and "tmp" give "/tmp", where the
// general form would give "//tmp".
std::string join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// An entry of a folder whose path is longer than a path may be (its folder was renamed
// to a longer name after it was made): no request reaches it by its path.
bool pastThePathLimit(const std::string& path) {
    // The whole path counts, slashes included, and a path of exactly kPathMax characters is still
    // reachable. normalPath draws the line at the same place, so a path that passes here is not
    // refused there for its length.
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
    // The notice goes to stderr, which keeps it out of the listing or JSON that the caller gets
    // back.
    std::fprintf(stderr, "vardo-nand: not listed: %s\n", pastThePathLimitText(path).c_str());
    return false;
}

// The host's "Is a directory" as these tools say it.
std::string inOurWords(std::string error) {
    // The text is fetched at run time because its wording belongs to the C library and the locale.
    const std::string host = std::strerror(EISDIR);
    size_t at = error.find(host);
    // The words are replaced just when their first match also ends the message, so "x: Is a
    // directory" becomes "x: is a folder" while the same words inside a path are left alone.
    if (at != std::string::npos && at + host.size() == error.size()) {
        error.replace(at, host.size(), "is a folder");
    }
    return error;
}

std::string withoutImageName(std::string error, const std::filesystem::path& image) {
    for (std::string prefix : {"cannot open " + image.string() + ": ", image.string() + ": "}) {
        if (error.rfind(prefix, 0) == 0) {
            error = error.substr(prefix.size());
            break;
        }
    }
    return inOurWords(error);
}

// Answers by trying to list the path. Any failure counts as "not a folder", a missing path
// included, so a caller that must tell a file from nothing asks getAttr as well.
bool isDirectory(FileSystem& fs, const std::string& path) {
    std::vector<std::string> names;
    return fs.readDir(kToolIdentity, path, names) == nandfs::kOk;
}

// Returns the path without trailing slashes, or throws UsageError. Running it on its own result
// changes nothing, so functions here can pass normalised paths to each other freely.
std::string normalPath(const std::string& path) {
    if (path.empty() || path[0] != '/') {
        throw UsageError("NAND paths are absolute: '" + path + "'");
    }
    std::string p = path;
    // Stopping at one character keeps the root: "///" shrinks to "/" and not to an empty string.
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    // Measured after the trimming, so trailing slashes do not count towards the limit.
    if (p.size() > nandfs::kPathMax) {
        throw UsageError("NAND path longer than " + std::to_string(nandfs::kPathMax) +
                         " characters: '" + path + "'");
    }
    // Cuts out one name per round. For "/title/ab" the first round takes "title" up to the slash
    // at 6; the second finds no slash, uses the length 9 instead and takes "ab"; then at is 10 and
    // the loop ends. The root is left out because its single round would see an empty name and
    // refuse it.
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

// The pointer is moved into the file system, but a caller that kept its own copy of the shared_ptr
// can go on using the flash beside the mount.
std::unique_ptr<FileSystem> mountFlash(std::shared_ptr<nandfs::Flash> flash) {
    std::string error;
    std::unique_ptr<FileSystem> fs = FileSystem::mount(std::move(flash), error);
    if (!fs) {
        throw Failure("cannot mount: " + error);
    }
    return fs;
}

// Opening and mounting fail with different texts: the error from opening already names the file,
// the one from mounting does not and gets the path put in front. A damage report is printed and
// does not stop the mount.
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

}  // namespace tools
