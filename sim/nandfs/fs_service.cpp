// Each request reads every argument through the checked window first; a short buffer or
// a path without its NUL is refused with kErrInvalid before the file system is asked.
#include "sim/nandfs/fs_service.h"

#include <cstring>
#include <string>
#include <vector>

namespace nandfs {
namespace {

// Serves a FileSystem to callers of the tarn service interface. Opening "/dev/fs" gives a
// DeviceResource, which carries out path-based requests; opening another path gives a FileResource
// around one descriptor. The device handlers decode fixed record layouts from the caller's
// buffers, call the file system with the caller's uid and gid, and encode the answer; its error
// codes go back unchanged. Service and resources share one FileSystem by reference, so it must
// outlive them all.
Identity identityOf(const tarn::Caller& caller) {
    return {caller.uid, caller.gid};
}

// A NUL-terminated path of at most 63 characters at off.
bool readPath(const tarn::UserBuffer& buf, uint32_t off, std::string& path) {
    path.clear();
    // Going byte by byte lets a buffer shorter than the whole field pass, as long as the NUL comes
    // before its end. A field with no NUL in its kPathFieldBytes bytes falls out of the loop and
    // is refused, so an accepted path always leaves room for its terminator.
    for (uint32_t i = 0; i < kPathFieldBytes; i++) {
        uint8_t c;
        if (!buf.copyOut(off + i, &c, 1)) {
            return false;
        }
        if (c == 0) {
            return true;
        }
        path.push_back(char(c));
    }
    return false;
}

// The path and the four bytes at 70..73 of an attribute record.
bool readAttrRecord(const tarn::UserBuffer& in, std::string& path, Attr& attr) {
    uint8_t bytes[4];
    // The path field starts at 6, after a 32-bit owner and a 16-bit group. Those two are not
    // filled in here: only kReqSetAttr takes them from the record.
    if (!in.inRange(0, kAttrRecordBytes) || !readPath(in, 6, path) || !in.copyOut(70, bytes, 4)) {
        return false;
    }
    attr.ownerAccess = bytes[0];
    attr.groupAccess = bytes[1];
    attr.otherAccess = bytes[2];
    attr.attributes = bytes[3];
    return true;
}

// Owns one open descriptor, from the open that made it until close() or destruction. The caller's
// identity is used only at that open; the requests here go by the descriptor alone.
class FileResource final : public tarn::Resource {
  public:
    FileResource(FileSystem& fs, int32_t fd) : fs_(fs), fd_(fd) {}
    ~FileResource() override {
        // Closes a descriptor whose holder went away without close(); after a close() fd_ is -1
        // and nothing is closed twice.
        if (fd_ >= 0) {
            (void)fs_.close(fd_);
        }
    }

    int32_t read(const tarn::Caller&, tarn::UserBuffer buf) override {
        return fs_.read(fd_, buf.data(), buf.size());
    }
    int32_t write(const tarn::Caller&, tarn::UserBuffer buf) override {
        return fs_.write(fd_, buf.data(), buf.size());
    }
    int32_t seek(const tarn::Caller&, int32_t offset, int32_t origin) override {
        return fs_.seek(fd_, offset, origin);
    }
    int32_t ioctl(const tarn::Caller&, uint32_t cmd, tarn::UserBuffer,
                  tarn::UserBuffer out) override {
        if (cmd != kReqGetFileStats) {
            return tarn::kErrUnsupported;
        }
        // Checked before the file system is asked, so that the two put32 calls below have their
        // room and their results need no test.
        if (!out.inRange(0, kFileStatsRecordBytes)) {
            return kErrInvalid;
        }
        uint32_t length, offset;
        int32_t rc = fs_.fileStats(fd_, length, offset);
        if (rc != kOk) {
            return rc;
        }
        out.put32(0, length);
        out.put32(4, offset);
        return kOk;
    }
    int32_t close(const tarn::Caller&) override {
        int32_t rc = fs_.close(fd_);
        // Cleared even when the close failed, so the destructor does not try the same descriptor
        // again.
        fd_ = -1;
        return rc;
    }

  private:
    FileSystem& fs_;
    int32_t fd_;
};

// Keeps no state between requests: the identity comes from each request's caller, not from whoever
// opened the device.
class DeviceResource final : public tarn::Resource {
  public:
    explicit DeviceResource(FileSystem& fs) : fs_(fs) {}

    int32_t ioctl(const tarn::Caller& caller, uint32_t cmd, tarn::UserBuffer in,
                  tarn::UserBuffer out) override {
        Identity who = identityOf(caller);
        std::string path, to;
        Attr attr;
        switch (cmd) {
            case kReqFormat:
                // Wiping everything is for the privileged user only.
                return caller.uid == 0 ? fs_.format() : kErrAccess;
            case kReqGetStats:
                return getStats(out);
            case kReqCreateDir:
            case kReqCreateFile:
                if (!readAttrRecord(in, path, attr)) {
                    return kErrInvalid;
                }
                // Both creations take the same record, so they share the decoding and differ only
                // in this call.
                return cmd == kReqCreateDir ? fs_.createDir(who, path, attr)
                                            : fs_.createFile(who, path, attr);
            case kReqSetAttr:
                // The one request that uses the whole record: path and access bytes through
                // readAttrRecord, then the owner at 0 and the group at 4.
                if (!readAttrRecord(in, path, attr) || !in.get32(0, attr.ownerId) ||
                    !in.get16(4, attr.groupId)) {
                    return kErrInvalid;
                }
                return fs_.setAttr(who, path, attr);
            case kReqGetAttr:
                return getAttr(who, in, out);
            case kReqDelete:
                if (!readPath(in, 0, path)) {
                    return kErrInvalid;
                }
                return fs_.remove(who, path);
            case kReqRename:
                // Two path fields back to back: the old path at 0, the new one at kPathFieldBytes,
                // however short the first is.
                if (!readPath(in, 0, path) || !readPath(in, kPathFieldBytes, to)) {
                    return kErrInvalid;
                }
                return fs_.rename(who, path, to);
            case kReqSetFileVersionControl:
                if (!readAttrRecord(in, path, attr)) {
                    return kErrInvalid;
                }
                // Takes the whole attribute record but passes on only its last byte; the access
                // bytes are ignored.
                return fs_.setFileVersionControl(who, path, attr.attributes);
            case kReqShutdown:
                // Only syncs: open resources stay open and keep their descriptors.
                return fs_.sync();
            default:
                return tarn::kErrUnsupported;
        }
    }

    int32_t ioctlv(const tarn::Caller& caller, uint32_t cmd, std::span<tarn::UserBuffer> in,
                   std::span<tarn::UserBuffer> out) override {
        Identity who = identityOf(caller);
        switch (cmd) {
            case kReqReadDir:
                return readDir(who, in, out);
            case kReqGetUsage:
                return getUsage(who, in, out);
            case kReqReserveSpace:
                return reserveSpace(who, in, out);
            default:
                return tarn::kErrUnsupported;
        }
    }

  private:
    int32_t getStats(tarn::UserBuffer out) {
        if (!out.inRange(0, kStatsRecordBytes)) {
            return kErrInvalid;
        }
        Stats s;
        int32_t rc = fs_.getStats(s);
        if (rc != kOk) {
            return rc;
        }
        // The order here is the record's layout: entry i lands at byte 4 * i, so freeInodes, entry
        // 5, is at 20. Reordering the array changes what callers read.
        const uint32_t fields[] = {s.blockSize,      s.freeBlocks, s.occupiedBlocks, s.badBlocks,
                                   s.reservedBlocks, s.freeInodes, s.occupiedInodes};
        for (uint32_t i = 0; i < 7; i++) {
            out.put32(4 * i, fields[i]);
        }
        return kOk;
    }

    int32_t getAttr(const Identity& who, tarn::UserBuffer in, tarn::UserBuffer out) {
        std::string path;
        if (!readPath(in, 0, path) || !out.inRange(0, kAttrRecordBytes)) {
            return kErrInvalid;
        }
        Attr attr;
        int32_t rc = fs_.getAttr(who, path, attr);
        if (rc != kOk) {
            return rc;
        }
        // Zeroed first so that the bytes after the path go out as NULs. readPath accepted the
        // path, so it is shorter than the field and the last byte stays NUL.
        uint8_t field[kPathFieldBytes] = {};
        std::memcpy(field, path.data(), path.size());
        const uint8_t bytes[4] = {attr.ownerAccess, attr.groupAccess, attr.otherAccess,
                                  attr.attributes};
        // Same layout as the record kReqSetAttr reads, with the requested path echoed, so a caller
        // can change a field and send the record back.
        out.put32(0, attr.ownerId);
        out.put16(4, attr.groupId);
        out.copyIn(6, field, kPathFieldBytes);
        out.copyIn(70, bytes, 4);
        return kOk;
    }

    // Null-buffer form: the entry count. Buffer form: at most room names, packed.
    int32_t readDir(const Identity& who, std::span<tarn::UserBuffer> in,
                    std::span<tarn::UserBuffer> out) {
        std::string path;
        // The number of buffers picks the form: one in and one out asks for the count, two and two
        // for the names. Mixed shapes are refused.
        bool counting = in.size() == 1 && out.size() == 1;
        bool listing = in.size() == 2 && out.size() == 2;
        if ((!counting && !listing) || !readPath(in[0], 0, path)) {
            return kErrInvalid;
        }
        // The count goes to the last output buffer in both forms; when listing, out[0] takes the
        // names.
        tarn::UserBuffer& countWord = out[counting ? 0 : 1];
        uint32_t room = 0;
        if (!countWord.inRange(0, 4) || (listing && !in[1].get32(0, room))) {
            return kErrInvalid;
        }
        std::vector<std::string> names;
        int32_t rc = fs_.readDir(who, path, names);
        if (rc != kOk) {
            return rc;
        }
        if (counting) {
            countWord.put32(0, uint32_t(names.size()));
            return kOk;
        }
        uint32_t written = 0, at = 0;
        for (const std::string& name : names) {
            // Stops before the first name that does not fit with its NUL. With 5 bytes of room,
            // "a" takes bytes 0 and 1, and "bcd" would need 2 to 5, so one name is reported. A
            // cut-short list still answers kOk; the count form tells how many there are.
            if (written == room || !out[0].copyIn(at, name.c_str(), uint32_t(name.size() + 1))) {
                break;
            }
            at += uint32_t(name.size() + 1);
            written++;
        }
        countWord.put32(0, written);
        return kOk;
    }

    // Blocks and nodes below a path.
    int32_t getUsage(const Identity& who, std::span<tarn::UserBuffer> in,
                     std::span<tarn::UserBuffer> out) {
        std::string path;
        if (in.size() != 1 || out.size() != 2 || !readPath(in[0], 0, path) ||
            !out[0].inRange(0, 4) || !out[1].inRange(0, 4)) {
            return kErrInvalid;
        }
        uint32_t blocks, nodes;
        int32_t rc = fs_.getUsage(who, path, blocks, nodes);
        if (rc != kOk) {
            return rc;
        }
        out[0].put32(0, blocks);
        out[1].put32(0, nodes);
        return kOk;
    }

    // A check that the free space holds the given byte counts for the given paths (each
    // of which must exist); nothing is set aside.
    int32_t reserveSpace(const Identity& who, std::span<tarn::UserBuffer> in,
                         std::span<tarn::UserBuffer> out) {
        if (in.size() < 2 || in.size() > 32 || !out.empty()) {
            return kErrInvalid;
        }
        // The last input buffer holds the byte counts, the ones before it a path each: word i
        // belongs to path i.
        uint32_t n = uint32_t(in.size() - 1);
        // 64 bits wide because the sum of up to 31 counts of 32 bits can pass 4 GiB.
        uint64_t total = 0;
        for (uint32_t i = 0; i < n; i++) {
            std::string path;
            uint32_t value;
            Attr attr;
            if (!readPath(in[i], 0, path) || !in[n].get32(4 * i, value)) {
                return kErrInvalid;
            }
            // Asked only for its result, which refuses a path the file system cannot answer for;
            // attr is not used. The first failure ends the check.
            int32_t rc = fs_.getAttr(who, path, attr);
            if (rc != kOk) {
                return rc;
            }
            total += value;
        }
        Stats s;
        int32_t rc = fs_.getStats(s);
        if (rc != kOk) {
            return rc;
        }
        // Widened before multiplying, since free bytes can exceed 32 bits. An exact fit passes: 10
        // free blocks of 16384 bytes hold a total of 163840, but not 163841.
        return total <= uint64_t(s.freeBlocks) * s.blockSize ? kOk : kErrNoSpace;
    }

    FileSystem& fs_;
};

// Turns each open into a resource of its own, handed to the caller through out.
class FsService final : public tarn::Service {
  public:
    explicit FsService(FileSystem& fs) : fs_(fs) {}

    int32_t open(const tarn::Caller& caller, std::string_view path, uint32_t mode,
                 std::unique_ptr<tarn::Resource>& out) override {
        // Matched before the file system sees the path, so a file of this name cannot be reached
        // through here. The mode is not looked at for the device.
        if (path == "/dev/fs") {
            out = std::make_unique<DeviceResource>(fs_);
            return kOk;
        }
        int32_t fd = fs_.openFile(identityOf(caller), path, mode);
        // A negative value is the file system's error code; out is left as it was.
        if (fd < 0) {
            return fd;
        }
        out = std::make_unique<FileResource>(fs_, fd);
        return kOk;
    }

  private:
    FileSystem& fs_;
};

}  // namespace

std::unique_ptr<tarn::Service> makeFsService(FileSystem& fs) {
    return std::make_unique<FsService>(fs);
}

}  // namespace nandfs
