// Looking at any file system as the system process: existence, whole files, and a dump
// of the whole tree to compare states with.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/nandfs/flash.h"
#include "sim/nandfs/nandfs.h"
#include "sim/titles/records.h"
#include "sim/titles/signing.h"
#include "sim/titles/title_db.h"
#include "tests/titles/memfs.h"

namespace titles::test {

inline const nandfs::Identity kSys{0, 0};

inline bool exists(nandfs::FileSystem& fs, const std::string& path) {
    nandfs::Attr a;
    return fs.getAttr(kSys, path, a) == 0;
}

// Writes the whole file (made when missing) as the system process: 0 or a code.
inline int32_t writeWholeFile(nandfs::FileSystem& fs, const std::string& path, const Bytes& b) {
    int32_t rc = fs.createFile(kSys, path, nandfs::Attr{});
    if (rc != 0 && rc != nandfs::kErrExists) {
        return rc;
    }
    int32_t fd = fs.openFile(kSys, path, nandfs::kOpenWrite);
    if (fd < 0) {
        return fd;
    }
    int32_t n = b.empty() ? 0 : fs.write(fd, b.data(), uint32_t(b.size()));
    int32_t crc = fs.close(fd);
    return n < 0 ? n : uint32_t(n) != b.size() ? nandfs::kErrNoSpace : crc;
}

// The whole file, or empty when it cannot be read.
inline Bytes fileBytes(nandfs::FileSystem& fs, const std::string& path) {
    int32_t fd = fs.openFile(kSys, path, nandfs::kOpenRead);
    if (fd < 0) {
        return {};
    }
    uint32_t length = 0, offset = 0;
    Bytes b;
    if (fs.fileStats(fd, length, offset) == 0) {
        b.resize(length);
        if (length != 0 && fs.read(fd, b.data(), length) != int32_t(length)) {
            b.clear();
        }
    }
    (void)fs.close(fd);
    return b;
}

// path -> "d" for a directory, "f" and the bytes for a file.
using Dump = std::map<std::string, std::string>;

inline Dump dumpTree(nandfs::FileSystem& fs) {
    Dump out;
    std::vector<std::string> pending{"/"};
    while (!pending.empty()) {
        std::string dir = pending.back();
        pending.pop_back();
        std::vector<std::string> names;
        if (fs.readDir(kSys, dir, names) != 0) {
            continue;
        }
        out[dir] = "d";
        for (const std::string& n : names) {
            std::string p = dir == "/" ? "/" + n : dir + "/" + n;
            std::vector<std::string> sub;
            if (fs.readDir(kSys, p, sub) == 0) {
                pending.push_back(p);
            } else {
                Bytes b = fileBytes(fs, p);
                out[p] = "f" + std::string(b.begin(), b.end());
            }
        }
    }
    return out;
}

// A small real NAND file system in memory: 8 MiB of flash.
inline nandfs::Geometry testGeometry() {
    return nandfs::Geometry{2048, 64, 64, 64};
}

inline std::unique_ptr<nandfs::FileSystem> realNand(
    std::shared_ptr<nandfs::Flash>* keep = nullptr) {
    std::shared_ptr<nandfs::Flash> flash = nandfs::Flash::createInMemory(testGeometry(), {});
    if (keep != nullptr) {
        *keep = flash;
    }
    std::string error;
    auto fs = nandfs::FileSystem::formatNew(flash, nandfs::FormatOptions{1024}, error);
    // As vardo-nand create leaves an image: trusting the development root.
    if (fs && provisionRoot(*fs, *devRootKey()) != 0) {
        fs.reset();
    }
    return fs;
}

}  // namespace titles::test
