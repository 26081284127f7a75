/*
 * Moves files and folders between the host and a mounted NAND file system, and makes and removes
 * entries there, each request being made as kToolIdentity. Each entry point first turns the raw
 * path into a normal one, then makes its checks, then changes things. A single put writes to a
 * staging name and renames it into place. The recursive put measures the whole tree before it
 * writes and then hands each item to the single-file and folder functions, while the recursive get
 * builds the tree under a temporary host name and renames it at the end. Errors leave as
 * exceptions, mostly Failure with the path in the text.
 */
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

// Lays the options that were given over a starting set of attributes, so an option left out keeps
// the value already in attr. The start is a default Attr for a new entry and the present
// attributes for a file being replaced.
nandfs::Attr applyOptions(nandfs::Attr attr, const AttrOptions& o) {
    attr.ownerId = o.owner.value_or(attr.ownerId);
    attr.groupId = o.group.value_or(attr.groupId);
    attr.ownerAccess = o.ownerAccess.value_or(attr.ownerAccess);
    attr.groupAccess = o.groupAccess.value_or(attr.groupAccess);
    attr.otherAccess = o.otherAccess.value_or(attr.otherAccess);
    attr.attributes = o.attributes.value_or(attr.attributes);
    // The range test runs on the merged result, so it covers values kept from the starting
    // attributes as well as those from the options.
    if (attr.ownerAccess > 3 || attr.groupAccess > 3 || attr.otherAccess > 3) {
        throw UsageError("access values are 0 (none), 1 (read), 2 (write) or 3 (both)");
    }
    return attr;
}

}  // namespace

// Hands back an open descriptor that the caller must close, even when rc reports a failure: the
// result of fileStats is stored in rc and not thrown here, so the descriptor is not lost. A folder
// or a failed open throws before there is anything to close.
OpenedNandFile openNandFileToRead(FileSystem& fs, const std::string& rawPath) {
    OpenedNandFile f;
    f.path = normalPath(rawPath);
    // Folders are turned away before the open, so the message names the real reason and not
    // whatever code openFile would give.
    if (isDirectory(fs, f.path)) {
        throw Failure("cannot read " + f.path + ": " + nandError(nandfs::kErrIsDir));
    }
    f.fd = fs.openFile(kToolIdentity, f.path, nandfs::kOpenRead);
    require(f.fd, "cannot open", f.path);
    uint32_t offset = 0;
    f.rc = fs.fileStats(f.fd, f.length, offset);
    return f;
}

std::vector<uint8_t> readNandFile(FileSystem& fs, const std::string& rawPath) {
    auto [path, fd, length, rc] = openNandFileToRead(fs, rawPath);
    // The length counts only if fileStats succeeded. After a failure the buffer stays empty, the
    // loop is skipped, and the code in rc is thrown once the descriptor is closed.
    std::vector<uint8_t> bytes(rc == nandfs::kOk ? length : 0);
    Progress progress("reading " + path);
    uint32_t done = 0;
    while (rc == nandfs::kOk && done < length) {
        // Reads at most 65536 bytes at a time: a file of 150000 bytes takes requests of 65536,
        // 65536 and 18928. A short read is fine, since done advances by what actually arrived.
        uint32_t chunk = std::min<uint32_t>(length - done, 1u << 16);
        int32_t n = fs.read(fd, bytes.data() + done, chunk);
        // Zero bytes before the expected length is an error too. Without that case the loop would
        // repeat the same request for ever.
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

// Replaces or creates one file so that its place holds either the old content or the complete new
// one. The data, then the attributes, go to the staging file, and only the final rename touches
// path. An existing file passes its attributes on, except where an option overrides them.
void putNandFile(FileSystem& fs, const std::string& rawPath, std::span<const uint8_t> bytes,
                 const AttrOptions& options) {
    std::string path = normalPath(rawPath);
    std::string dir = parentOf(path);
    std::string leaf = leafOf(path);
    if (path == "/" || !nandfs::validName(leaf)) {
        throw Failure("cannot put " + path + ": a name has 1 to 12 characters");
    }
    // A file put under the staging name would be its own staging file, and the stale-file removal
    // below would delete the existing one before the new content was written.
    if (leaf == kPutStagingName) {
        throw Failure("cannot put " + path + ": the name is the staging name of put");
    }
    // The file system's calls count in 32 bits and return signed results, so larger sizes stop
    // here.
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
    // Nothing to inherit: the new file starts from the default attributes. When the file exists,
    // base already holds its attributes and they carry over.
    if (rc != nandfs::kOk) {
        base = nandfs::Attr{};
    }
    nandfs::Attr attr = applyOptions(base, options);
    nandfs::Stats stats{};
    require(fs.getStats(stats), "cannot put", path);
    // Rounds up to whole blocks: with blocks of 16384 bytes, 16385 bytes need (16385 + 16383) /
    // 16384 = 2, and an empty file needs 0. The blocks of a file being replaced are not credited,
    // because the old content stays until the rename. For the same reason one free node is
    // required even for a replacement.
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
    // Drops the staging file and throws, so control does not come back to the caller of this
    // lambda. Steps that fail while the descriptor is open close it first.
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
        // One block at most per request, which also keeps the chunk within the signed result it is
        // compared with below.
        uint32_t chunk = uint32_t(std::min<size_t>(bytes.size() - done, stats.blockSize));
        int32_t n = fs.write(fd, bytes.data() + done, chunk);
        // A partial write ends the put instead of being continued. A negative result is reported
        // as it is, and a short count becomes an I/O error.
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
    // Nothing removed the old file beforehand, so path keeps its old content through every failure
    // above. The attributes are already set by now, so the file does not appear under path with
    // the wrong owner.
    rc = fs.rename(kToolIdentity, staging, path);
    if (rc != nandfs::kOk) {
        fail(rc, "rename");
    }
}

namespace {

// The entries put -r leaves out, in words; null for a file or a folder.
const char* skippedKind(std::filesystem::file_type type) {
    switch (type) {
        case std::filesystem::file_type::symlink:
            return "a symbolic link (not followed)";
        case std::filesystem::file_type::block:
        case std::filesystem::file_type::character:
            return "a device";
        case std::filesystem::file_type::fifo:
            return "a FIFO";
        case std::filesystem::file_type::socket:
            return "a socket";
        default:
            return nullptr;
    }
}

}  // namespace

// Works in two passes. The first walks the host tree, checks names, path lengths and room, and
// writes nothing to the NAND. The second makes the folders and puts the files. A failure in the
// second pass leaves what was put before it in place.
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
    // The list is both the queue of folders still to read and the plan for the second pass. It
    // grows inside the loop, so entries are reached by index: a reference or an iterator would
    // dangle once push_back moves the storage.
    for (size_t i = 0; i < items.size(); i++) {
        if (!items[i].dir) {
            continue;
        }
        std::vector<fsys::directory_entry> entries;
        for (const fsys::directory_entry& e : fsys::directory_iterator(items[i].from, ec)) {
            entries.push_back(e);
        }
        // A folder that cannot be opened gives an iterator already at its end, so the loop above
        // runs zero times and only ec tells this apart from an empty folder.
        if (ec) {
            throw Failure("cannot read " + items[i].from.string() + ": " + ec.message());
        }
        std::sort(entries.begin(), entries.end());
        for (const fsys::directory_entry& e : entries) {
            // What an entry is, not what a link in it points to: a link is never followed
            // (it could lead out of the tree), nor is a device, FIFO or socket read.
            const fsys::file_type type = e.symlink_status(ec).type();
            if (const char* kind = skippedKind(type)) {
                std::fprintf(stderr, "vardo-nand: skipped %s: %s\n", e.path().c_str(), kind);
                continue;
            }
            std::string name = e.path().filename().string();
            std::string to = join(items[i].to, name);
            if (!nandfs::validName(name) || to.size() > nandfs::kPathMax) {
                throw Failure("cannot put " + e.path().string() + ": " +
                              (to.size() > nandfs::kPathMax
                                   ? "its NAND path " + to + " is longer than 63 characters"
                                   : "a NAND name has 1 to 12 printable characters"));
            }
            if (type == fsys::file_type::directory) {
                items.push_back({e.path(), to, true, 0});
            } else if (type == fsys::file_type::regular) {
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
            // With parents set, a folder that exists already is accepted and keeps its attributes,
            // so a tree can be put over an earlier copy. The options reach only folders made here.
            makeNandDir(fs, item.to, true, options);
        } else {
            // Still the file it was when the tree was read: no link swapped in is followed.
            putNandFile(fs, item.to, readHostFile(item.from, UINT64_MAX, true), options);
        }
    }
}

// Copies a NAND folder to a host path that must not exist yet and returns the path it was given.
// One unreadable file gives up the whole copy, and the temporary folder is removed.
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
        // An existing folder as destination receives the copy under the source's own name: /a/b
        // got into out becomes out/b. The root has no name of its own, so it is called nand.
        target = dest / (path == "/" ? std::string("nand") : leafOf(path));
    }
    // Looks at the entry itself and not through it, so a symbolic link to nowhere also counts as
    // existing.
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
            // Copies the pair before the pop destroys it. Taking from the back makes the walk go
            // depth first, and a host folder is made before it is pushed, so it exists when its
            // children are written.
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
        // The tree is removed first, then the text is rewritten to name the target, since the
        // temporary folder the inner calls reported no longer exists.
        fsys::remove_all(tmp, ec);
        std::string text = e.what();
        for (size_t at; (at = text.find(tmp.string())) != std::string::npos;) {
            text.replace(at, tmp.string().size(), target.string());
        }
        throw Failure(text);
    } catch (...) {
        // Other exceptions, such as running out of memory, get the same cleanup and go on
        // unchanged.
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
    // This test is what keeps a full folder from being removed without -r. The remove call below
    // is the same in both cases and is not told about the flag.
    if (e.directory && e.entries != 0 && !recursive) {
        throw Failure("cannot remove " + path + ": " + nandError(nandfs::kErrNotEmpty) +
                      " (-r removes it with everything below it)");
    }
    require(fs.remove(kToolIdentity, path), "cannot remove", path);
}

// Without parents, makes one folder whose parent must exist, and fails if the path is taken. With
// parents, makes the missing folders on the way as well, gives each of them the same attributes,
// and accepts a folder that is there already.
void makeNandDir(FileSystem& fs, const std::string& rawPath, bool parents,
                 const AttrOptions& options) {
    std::string path = normalPath(rawPath);
    nandfs::Attr attr = applyOptions(nandfs::Attr{}, options);
    std::vector<std::string> missing;
    // Climbs from the path to the nearest existing ancestor and notes what is missing, deepest
    // first. For /a/b/c with only /a present, missing becomes /a/b/c, /a/b. Bad names and files in
    // the way are found during the climb, before any folder is made.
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
    // Empty means that the path is the root or a folder that exists, as a file there has thrown
    // already.
    if (missing.empty()) {
        if (parents) {
            return;
        }
        throw Failure("cannot make " + path + ": " + nandError(nandfs::kErrExists));
    }
    if (!parents && !isDirectory(fs, parentOf(path))) {
        throw Failure("cannot make " + path + ": " + nandError(nandfs::kErrNotFound));
    }
    // Backwards through the list, so each parent is made before its child: /a/b, then /a/b/c. The
    // attributes are set again after creation for the owner's sake, as in putNandFile.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        require(fs.createDir(kToolIdentity, *it, attr), "cannot make", *it);
        require(fs.setAttr(kToolIdentity, *it, attr), "cannot set the attributes of", *it);
    }
}

}  // namespace tools
