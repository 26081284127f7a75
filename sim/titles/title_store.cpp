/*
 * Reads and writes whole files on the NAND file system as the system identity, and converts the
 * names and records kept there. A 64-bit title ID becomes two eight-digit folder names, and such
 * names can be parsed back. The file helpers that return an int32_t give 0 or the error code of
 * the step that failed. The extension encoder and decoder are inverses over a flat run of entries.
 */
#include "sim/titles/title_store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/endian.h"

namespace titles::store {

std::string hex8(uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}
std::string upper(uint64_t id) {
    return hex8(uint32_t(id >> 32));
}
std::string lower(uint64_t id) {
    return hex8(uint32_t(id));
}

// Eight lower-case hexadecimal digits, as the layout names directories.
bool parseHex8(const std::string& s, uint32_t& v) {
    // A wrong length leaves v as it was, while a bad character met later leaves the digits read so
    // far in it, so v counts only when the result is true.
    if (s.size() != 8) {
        return false;
    }
    v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else {
            return false;
        }
        // Each digit pushes the earlier ones up four bits: for "0000001a" v goes from 1 to 1 * 16
        // + 10 = 26.
        v = v << 4 | uint32_t(d);
    }
    return true;
}

bool parseAppName(const std::string& name, uint32_t& id) {
    // The length test comes first because compare throws when its start lies past the end of the
    // string. "0000001a.app" gives 26.
    return name.size() == 12 && name.compare(8, 4, ".app") == 0 && parseHex8(name.substr(0, 8), id);
}

bool exists(nandfs::FileSystem& fs, const std::string& path) {
    nandfs::Attr a;
    return fs.getAttr(kSystem, path, a) == 0;
}

int32_t readWhole(nandfs::FileSystem& fs, const std::string& path, Bytes& out) {
    int32_t fd = fs.openFile(kSystem, path, nandfs::kOpenRead);
    if (fd < 0) {
        return fd;
    }
    uint32_t length = 0, offset = 0;
    int32_t rc = fs.fileStats(fd, length, offset);
    if (rc == 0) {
        out.assign(length, 0);
        int32_t n = length == 0 ? 0 : fs.read(fd, out.data(), length);
        if (n < 0) {
            rc = n;
        } else if (uint32_t(n) != length) {
            // A short read counts as a failure, so that a result of 0 means out holds the whole
            // file.
            rc = nandfs::kErrIo;
        }
    }
    int32_t crc = fs.close(fd);
    return rc != 0 ? rc : crc;
}

int32_t writeWhole(nandfs::FileSystem& fs, const std::string& path, ByteSpan data) {
    int32_t rc = fs.createFile(kSystem, path, nandfs::Attr{});
    if (rc != 0 && rc != nandfs::kErrExists) {
        return rc;
    }
    int32_t fd = fs.openFile(kSystem, path, nandfs::kOpenWrite);
    if (fd < 0) {
        return fd;
    }
    rc = 0;
    if (!data.empty()) {
        int32_t n = fs.write(fd, data.data(), uint32_t(data.size()));
        if (n < 0) {
            rc = n;
        } else if (uint32_t(n) != data.size()) {
            rc = nandfs::kErrNoSpace;
        }
    }
    int32_t crc = fs.close(fd);
    return rc != 0 ? rc : crc;
}

// The title of a commit record whose moves into place are not finished.
bool committedTitle(nandfs::FileSystem& fs, uint64_t& id) {
    Bytes marker;
    // The size is tested before the magic because be32 needs four bytes to read. The title ID
    // fills bytes 8 to 15.
    if (readWhole(fs, kCommit, marker) != 0 || marker.size() != 16 ||
        be32(marker.data()) != kCommitMagic) {
        return false;
    }
    id = be64(marker.data() + 8);
    return true;
}

int32_t removeIfThere(nandfs::FileSystem& fs, const std::string& path) {
    int32_t rc = fs.remove(kSystem, path);
    return rc == nandfs::kErrNotFound ? 0 : rc;
}

// Removes dir when it has no entries.
int32_t removeIfEmpty(nandfs::FileSystem& fs, const std::string& dir) {
    std::vector<std::string> names;
    int32_t rc = fs.readDir(kSystem, dir, names);
    if (rc != 0) {
        return rc == nandfs::kErrNotFound ? 0 : rc;
    }
    return names.empty() ? removeIfThere(fs, dir) : 0;
}

std::vector<ExtEntry> decodeExtensions(ByteSpan raw) {
    std::vector<ExtEntry> out;
    size_t off = 0;
    while (off + 12 <= raw.size()) {
        uint64_t id = be64(raw.data() + off);
        uint32_t len = be32(raw.data() + off + 8);
        // Compared by subtraction, which cannot wrap because the loop has already found 12 header
        // bytes at off. With 20 bytes left, len may be at most 8.
        if (len > raw.size() - off - 12) {
            break;  // a damaged tail holds nothing usable
        }
        out.push_back({id, Bytes(raw.begin() + off + 12, raw.begin() + off + 12 + len)});
        off += 12 + len;
    }
    return out;
}

Bytes encodeExtensions(const std::vector<ExtEntry>& entries) {
    Bytes raw;
    for (const ExtEntry& e : entries) {
        size_t at = raw.size();
        raw.resize(at + 12 + e.bytes.size());
        setBe64(raw.data() + at, e.ticketId);
        setBe32(raw.data() + at + 8, uint32_t(e.bytes.size()));
        std::memcpy(raw.data() + at + 12, e.bytes.data(), e.bytes.size());
    }
    return raw;
}

}  // namespace titles::store
