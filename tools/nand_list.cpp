/*
 * Reads entries of a mounted NAND file system and renders them as text lines or JSON, for one
 * folder or a whole tree. statEntry is the base: it turns a path into an EntryInfo, which
 * formatEntry and entryJson render without going back to the file system. listEntries, formatTree
 * and treeJson walk folders, skip names that listable refuses and call statEntry for the rest.
 * Calls into the file system act as kToolIdentity, and their result codes go through require,
 * apart from the folder probe and the close in statEntry.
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

const char* accessText(uint8_t access) {
    static const char* const texts[] = {"--", "r-", "-w", "rw"};
    return access < 4 ? texts[access] : "??";
}

}  // namespace

EntryInfo statEntry(FileSystem& fs, const std::string& rawPath) {
    std::string path = normalPath(rawPath);
    EntryInfo e;
    e.path = path;
    e.name = path == "/" ? "/" : leafOf(path);
    require(fs.getAttr(kToolIdentity, path, e.attr), "cannot stat", path);
    std::vector<std::string> names;
    // Finds the kind by trying: a path that reads as a folder is one, and any failure sends it on
    // to be opened as a file. The count takes in every name, before the listable filter.
    int32_t rc = fs.readDir(kToolIdentity, path, names);
    if (rc == nandfs::kOk) {
        e.directory = true;
        e.entries = uint32_t(names.size());
        return e;
    }
    int32_t fd = fs.openFile(kToolIdentity, path, nandfs::kOpenRead);
    require(fd, "cannot open", path);
    uint32_t offset = 0;
    // rc is checked only after the close, so the descriptor is given back even when the query
    // fails.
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
        // The name ends the line, so its start is counted from the end: a folder "bar" makes 41 +
        // 3 + 1 characters, nameAt is 41, and depth 2 puts four spaces there.
        line.insert(nameAt, std::string(2 * size_t(p.depth), ' '));
        out += line + "\n";
        if (e.directory) {
            std::vector<std::string> names;
            require(fs.readDir(kToolIdentity, p.path, names), "cannot list", p.path);
            // Pushed in reverse because the stack pops the last one first: for a and b, a comes
            // out first, and its whole subtree is printed before b.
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
        // Set before the loop so that an empty folder still has an entries array, while a file has
        // no such key.
        j["entries"] = nlohmann::json::array();
        for (const std::string& name : names) {
            if (listable(join(e.path, name))) {
                j["entries"].push_back(treeJson(fs, join(e.path, name)));
            }
        }
    }
    return j;
}

}  // namespace tools
