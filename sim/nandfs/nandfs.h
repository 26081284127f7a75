// The NAND file system of the device model: a directory tree on a flash device kept in
// one image file, atomic under power loss. The "/dev/fs" service (fs_service.h) serves
// the monitor's requests with it; the title service and the host tools use it directly.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nandfs {

// Result codes (0 success; the monitor relies on -101, -105 and -106).
enum : int32_t {
    kOk = 0,
    kErrInvalid = -101,      // bad argument: malformed path, name too long, bad mode
    kErrAccess = -102,       // access rights refuse the caller
    kErrCorrupt = -103,      // a checksum failed: data or metadata damaged
    kErrExists = -105,       // the name already exists
    kErrNotFound = -106,     // no such path
    kErrTooManyOpen = -107,  // open-file table full
    kErrNoSpace = -108,      // no free cluster or node
    kErrNotDir = -109,       // a path component or the target is not a directory
    kErrIsDir = -110,        // a file operation on a directory
    kErrBusy = -114,         // the file is open
    kErrNotEmpty = -115,     // directory not empty where that matters
    kErrIo = -117,           // the flash failed (bad block, power cut)
};

struct Attr {
    uint32_t ownerId = 0;
    uint16_t groupId = 0;
    uint8_t ownerAccess = 3;
    uint8_t groupAccess = 3;
    uint8_t otherAccess = 3;
    uint8_t attributes = 0;
};

struct Stats {
    uint32_t blockSize;
    uint32_t freeBlocks;
    uint32_t occupiedBlocks;
    uint32_t badBlocks;
    uint32_t reservedBlocks;
    uint32_t freeInodes;
    uint32_t occupiedInodes;
};

// Who asks: user 0 passes every access check.
struct Identity {
    uint32_t uid = 0;
    uint16_t gid = 0;
};

enum OpenMode : uint32_t { kOpenRead = 1, kOpenWrite = 2, kOpenReadWrite = 3 };

struct Counters {
    uint64_t pagesRead = 0;
    uint64_t pagesProgrammed = 0;
    uint64_t blocksErased = 0;
    uint64_t commits = 0;  // metadata commits (superblock writes)
    // Since the mount: bits the error-correcting code corrected, page reads it could not
    // correct, metadata pages read from their second copy, and file blocks rewritten
    // elsewhere because their stored bits needed correcting (scrubbing).
    uint64_t eccCorrected = 0;
    uint64_t eccUncorrectable = 0;
    uint64_t metaFromCopy = 0;
    uint64_t blocksScrubbed = 0;
};

struct Geometry;  // flash geometry, flash.h
class Flash;

// What a new file system is laid out with.
struct FormatOptions {
    uint32_t maxNodes = 1024;  // the node table: files and directories, the root included
};

class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // Mounts the image at path. A missing image is created with the default geometry and
    // formatted. A damaged or foreign image is refused: null, with the reason in error.
    static std::unique_ptr<FileSystem> openImage(const std::string& path, std::string& error);
    // Creates a new image file with the given geometry and factory bad blocks, and formats
    // it. Fails (null, reason in error) if the file exists.
    static std::unique_ptr<FileSystem> createImage(const std::string& path,
                                                   const Geometry& geometry,
                                                   const std::vector<uint32_t>& badBlocks,
                                                   const FormatOptions& options,
                                                   std::string& error);
    // Mounts the newest valid state on the flash. Null with the reason in error when the
    // flash holds no file system or its metadata is damaged; nothing is written then.
    static std::unique_ptr<FileSystem> mount(std::shared_ptr<Flash> flash, std::string& error);
    // Mounts a damaged file system for repair: the newest state that can be read, with
    // everything that breaks the structural rules or whose data cannot be read dropped
    // (one line per change in changes), and the tree made sound. Nothing is written until
    // finishRepair(); the requests in between (removing leftovers, say) gather in memory.
    // Null with the reason when the flash holds no state to start from.
    static std::unique_ptr<FileSystem> mountForRepair(std::shared_ptr<Flash> flash,
                                                      std::vector<std::string>& changes,
                                                      std::string& error);
    // Lays a new, empty file system on the flash, whatever it held, and mounts it.
    static std::unique_ptr<FileSystem> formatNew(std::shared_ptr<Flash> flash,
                                                 const FormatOptions& options, std::string& error);

    virtual int32_t format() = 0;
    virtual int32_t getStats(Stats& stats) = 0;
    // Creates with the caller as owner (uid, gid) and the given access and attribute byte.
    virtual int32_t createDir(const Identity&, std::string_view path, const Attr& attr) = 0;
    virtual int32_t createFile(const Identity&, std::string_view path, const Attr& attr) = 0;
    // Entry names of a directory in listing order; fails for a file.
    virtual int32_t readDir(const Identity&, std::string_view path,
                            std::vector<std::string>& names) = 0;
    virtual int32_t getAttr(const Identity&, std::string_view path, Attr& attr) = 0;
    virtual int32_t setAttr(const Identity&, std::string_view path, const Attr& attr) = 0;
    // Removes a file, or a directory with everything below it.
    virtual int32_t remove(const Identity&, std::string_view path) = 0;
    // Renames; an existing file at to is replaced.
    virtual int32_t rename(const Identity&, std::string_view from, std::string_view to) = 0;

    // Open files: a descriptor >= 0. Mode 2 (write) writes the file from its start and
    // replaces its old contents.
    virtual int32_t openFile(const Identity&, std::string_view path, uint32_t mode) = 0;
    virtual int32_t read(int32_t fd, uint8_t* buf, uint32_t len) = 0;         // bytes read
    virtual int32_t write(int32_t fd, const uint8_t* buf, uint32_t len) = 0;  // bytes written
    virtual int32_t seek(int32_t fd, int32_t offset, int32_t origin) = 0;     // new offset
    virtual int32_t fileStats(int32_t fd, uint32_t& length, uint32_t& offset) = 0;
    virtual int32_t close(int32_t fd) = 0;

    // Stores the version-control byte of a file or directory (owner or user 0).
    virtual int32_t setFileVersionControl(const Identity&, std::string_view path,
                                          uint8_t value) = 0;
    // Blocks and nodes taken by a file, or by a directory and everything below it.
    virtual int32_t getUsage(const Identity&, std::string_view path, uint32_t& blocks,
                             uint32_t& nodes) = 0;
    // Writes everything to the image file.
    virtual int32_t sync() = 0;
    // Walks the whole file system: structure, ownership of every block, checksums of
    // every data page, the on-flash metadata against the mounted state, the statistics.
    // Returns one line per finding; empty when the file system is sound.
    virtual std::vector<std::string> check() = 0;
    // True after a power cut hit a request; every request then answers kErrIo and the
    // image has to be mounted again.
    virtual bool powerLost() const = 0;
    virtual Flash& flash() = 0;

    virtual Counters counters() const = 0;

    // What the mount found lost on its way to the newest whole state, as one line
    // ("metadata damaged: ..."); empty when nothing was. check() reports it too.
    virtual std::string damageReport() const { return {}; }
    // After mountForRepair: writes the repaired state in one checkpoint (nothing when
    // nothing changed), so that a power cut leaves the old image or the repaired one.
    virtual int32_t finishRepair() { return kErrInvalid; }
    // The format on flash: 4 with error-correcting codes and data pages bound to their
    // place and their block's allocation stamp, 3 bound to their place only, 2 with codes
    // only, 1 for images made without them.
    virtual uint32_t formatVersion() const { return 4; }
    // The data blocks whose pages the last check() found with flipped stored bits that the
    // code corrected: a request reading them rewrites them elsewhere (scrubbing).
    virtual std::vector<uint32_t> blocksToScrub() const { return {}; }
    // The blocks the mounted state marks grown bad.
    virtual std::vector<uint32_t> grownBadBlocks() const { return {}; }
    // Cold-data levelling on (the default) or off, for measuring what it costs.
    virtual void setWearLevelling(bool on) { (void)on; }

    // This file system as mounted now, over flash, which must hold the image this one's
    // flash holds (a fresh copy of the bytes it was mounted from, say): what a mount of
    // flash would give, without reading its metadata again. Null where the file system
    // cannot be copied. For the fuzzers, which start each input from one mount.
    virtual std::unique_ptr<FileSystem> copyOnto(std::shared_ptr<Flash> flash) const {
        (void)flash;
        return nullptr;
    }
};

}  // namespace nandfs
