// Helpers of the file-system tests: a small flash, a file system on it, and a dump of
// the whole tree (names, attributes, contents) to compare states with.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/nandfs/bytes.h"
#include "sim/nandfs/flash.h"
#include "sim/nandfs/metadata.h"
#include "sim/nandfs/nandfs.h"

namespace nandfs::test {

// A page's bytes as the flash gives them (after any seeded flips), and whether they are
// all ones.
struct RawPage {
    std::vector<uint8_t> data, spare;
    bool erased = true;
};

inline RawPage readRaw(Flash& flash, uint32_t page) {
    const Geometry& g = flash.geometry();
    RawPage r{std::vector<uint8_t>(g.pageSize), std::vector<uint8_t>(g.spareSize), true};
    EXPECT_EQ(flash.read(page, r.data.data(), r.spare.data()), FlashResult::kOk);
    auto ones = [](const std::vector<uint8_t>& b) {
        return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0xff; });
    };
    r.erased = ones(r.data) && ones(r.spare);
    return r;
}

// Puts bytes into a programmed page as damage would (the page stays programmed).
inline void overwrite(Flash& flash, uint32_t page, const RawPage& with) {
    RawPage now = readRaw(flash, page);
    for (size_t i = 0; i < now.data.size(); i++) {
        if (now.data[i] != with.data[i]) {
            flash.corrupt(page, uint32_t(i), uint8_t(now.data[i] ^ with.data[i]));
        }
    }
    for (size_t i = 0; i < now.spare.size(); i++) {
        if (now.spare[i] != with.spare[i]) {
            flash.corrupt(page, uint32_t(now.data.size() + i),
                          uint8_t(now.spare[i] ^ with.spare[i]));
        }
    }
}

// The bytes of an image file made now, laid out as the image files of versions 1 and 2
// were (the page data right after the bitmap, not on a block boundary), the header's
// version set to version; the rest of the header as it was.
inline std::vector<uint8_t> inEarlierLayout(const std::vector<uint8_t>& image, uint32_t version) {
    auto word = [&](size_t at) {
        return uint32_t(image[at]) | uint32_t(image[at + 1]) << 8 | uint32_t(image[at + 2]) << 16 |
               uint32_t(image[at + 3]) << 24;
    };
    const uint64_t pageSize = word(16), spareSize = word(20), perBlock = word(24);
    const uint64_t pages = perBlock * word(28), block = pageSize * perBlock;
    auto round = [](uint64_t v) { return (v + 4095) / 4096 * 4096; };
    const uint64_t tables = 4096 + round(word(28) * 4) + round((pages + 7) / 8);
    const uint64_t data = (tables + block - 1) / block * block;
    std::vector<uint8_t> old(tables + pages * pageSize + round(pages * spareSize));
    std::copy(image.begin(), image.begin() + ptrdiff_t(tables), old.begin());
    std::copy(image.begin() + ptrdiff_t(data), image.end(), old.begin() + ptrdiff_t(tables));
    for (int i = 0; i < 4; i++) {
        old[8 + i] = uint8_t(version >> (8 * i));
    }
    const uint32_t sum = checksum(old.data(), 4092);
    for (int i = 0; i < 4; i++) {
        old[4092 + i] = uint8_t(sum >> (8 * i));
    }
    return old;
}

// 64 blocks of 16 pages of 512 bytes: 8 KiB blocks, quick to sweep.
inline Geometry smallGeometry() {
    return Geometry{512, 16, 16, 64};
}

inline const Identity kRoot{0, 0};

inline std::unique_ptr<FileSystem> freshFs(std::shared_ptr<Flash>& flash,
                                           Geometry geometry = smallGeometry(),
                                           std::vector<uint32_t> bad = {}, uint32_t maxNodes = 64) {
    flash = Flash::createInMemory(geometry, bad);
    std::string error;
    auto fs = FileSystem::formatNew(flash, FormatOptions{maxNodes}, error);
    EXPECT_TRUE(fs) << error;
    return fs;
}

inline std::unique_ptr<FileSystem> remount(std::shared_ptr<Flash> flash) {
    std::string error;
    auto fs = FileSystem::mount(std::move(flash), error);
    EXPECT_TRUE(fs) << error;
    return fs;
}

inline Attr access(uint8_t owner, uint8_t group, uint8_t other, uint8_t attributes = 0) {
    return Attr{0, 0, owner, group, other, attributes};
}

// Writes a whole file (created if missing) as root.
inline void putFile(FileSystem& fs, const std::string& path, const std::string& data) {
    int32_t rc = fs.createFile(kRoot, path, access(3, 3, 3));
    ASSERT_TRUE(rc == kOk || rc == kErrExists) << rc;
    int32_t fd = fs.openFile(kRoot, path, kOpenWrite);
    ASSERT_GE(fd, 0);
    if (!data.empty()) {
        ASSERT_EQ(
            fs.write(fd, reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size())),
            int32_t(data.size()));
    }
    ASSERT_EQ(fs.close(fd), kOk);
}

// The whole contents of a file, or the error code as text.
inline std::string readFile(FileSystem& fs, const std::string& path) {
    int32_t fd = fs.openFile(kRoot, path, kOpenRead);
    if (fd < 0) {
        return "error " + std::to_string(fd);
    }
    std::string out;
    uint8_t buf[1000];
    int32_t n;
    while ((n = fs.read(fd, buf, sizeof buf)) > 0) {
        out.append(reinterpret_cast<char*>(buf), size_t(n));
    }
    (void)fs.close(fd);
    if (n < 0) {
        return "error " + std::to_string(n);
    }
    return out;
}

// path -> "d|f owner group access attributes [contents]" for every node.
inline std::map<std::string, std::string> dumpTree(FileSystem& fs) {
    std::map<std::string, std::string> tree;
    std::vector<std::string> pending{"/"};
    while (!pending.empty()) {
        std::string dir = pending.back();
        pending.pop_back();
        std::vector<std::string> names;
        int32_t rc = fs.readDir(kRoot, dir, names);
        if (rc != kOk) {
            tree[dir] = "readDir error " + std::to_string(rc);
            continue;
        }
        for (const std::string& name : names) {
            std::string path = (dir == "/" ? "/" : dir + "/") + name;
            Attr a;
            rc = fs.getAttr(kRoot, path, a);
            std::string line = "attr " + std::to_string(rc) + " " + std::to_string(a.ownerId) +
                               " " + std::to_string(a.groupId) + " " +
                               std::to_string(a.ownerAccess) + std::to_string(a.groupAccess) +
                               std::to_string(a.otherAccess) + " " + std::to_string(a.attributes);
            std::vector<std::string> sub;
            if (fs.readDir(kRoot, path, sub) == kOk) {
                tree[path] = "d " + line;
                pending.push_back(path);
            } else {
                tree[path] = "f " + line + " [" + readFile(fs, path) + "]";
            }
        }
    }
    return tree;
}

// Wears the ring blocks that hold no part of the live state ahead of the free blocks by
// more than the levelling threshold, so that the next checkpoints move them. Only blocks
// of older states are erased, as a checkpoint would erase them.
inline void wearRingAhead(FileSystem& fs, uint32_t by) {
    Flash& flash = fs.flash();
    State state;
    MetaPosition pos;
    std::string error;
    const std::vector<uint32_t> ring = findMetadata(flash);
    ASSERT_TRUE(loadState(flash, ring, state, pos, error)) << error;
    for (uint32_t b : ring) {
        for (uint32_t k = 0; b != ring[pos.ring] && k < by; k++) {
            ASSERT_EQ(flash.erase(b), FlashResult::kOk);
        }
    }
}

}  // namespace nandfs::test
