// The "/dev/fs" service: the file system's control requests on the device, and the NAND
// files the kernel opens through it (every path that names no device).
#pragma once
#include <memory>

#include "sim/kernel/service.h"
#include "sim/nandfs/nandfs.h"

namespace nandfs {

// Request numbers of "/dev/fs" (ioctl unless marked ioctlv) and of an open file.
enum FsRequest : uint32_t {
    kReqFormat = 1,
    kReqGetStats = 2,
    kReqCreateDir = 3,
    kReqReadDir = 4,  // ioctlv
    kReqSetAttr = 5,
    kReqGetAttr = 6,
    kReqDelete = 7,
    kReqRename = 8,
    kReqCreateFile = 9,
    kReqSetFileVersionControl = 10,
    kReqGetFileStats = 11,  // on a file handle
    kReqGetUsage = 12,      // ioctlv
    kReqShutdown = 13,
    kReqReserveSpace = 14,  // ioctlv
};

constexpr uint32_t kAttrRecordBytes = 74;
constexpr uint32_t kStatsRecordBytes = 28;
constexpr uint32_t kFileStatsRecordBytes = 8;
constexpr uint32_t kPathFieldBytes = 64;
constexpr uint32_t kListingNameBytes = 13;

// The service over fs: open("/dev/fs") gives the device; any other path is opened as a
// NAND file with the caller's identity (mode 1 read, 2 write from the start, 3 both).
// The records travel in the caller's byte order. The service keeps a reference to fs.
std::unique_ptr<tarn::Service> makeFsService(FileSystem& fs);

}  // namespace nandfs
