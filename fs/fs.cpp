// File-system client: each operation on names is one control request on "/dev/fs";
// file contents move through the file's own handle.
#include "fs/fs.h"

#include <stddef.h>
#include <stdint.h>

#include "runtime/string/string.h"
#include "runtime/tarn.h"

// Turns each file-system call into one request for the service, or passes a call on an open file
// straight to the kernel. A name operation opens the device if needed, checks its arguments, lays
// paths, numbers and vectors out in the scratch area, sends the request, copies answers out on 0
// and, in most cases, closes the device again. The handle and the scratch area are shared by the
// operations, and each layout overwrites the last one, so calls must run one at a time and nothing
// in the area may be relied on after the next call.
int32_t __isfsFd = -1;
alignas(32) uint8_t __isfsInternalBuf[ISFS_SCRATCH_SIZE];
// Requests are built through this pointer, not through the array. An area put in its place must
// also hold 256 bytes and start on a 32-byte boundary, because the scratch offsets below are
// aligned only relative to it.
uint8_t* __isfsBuf = __isfsInternalBuf;

// Request numbers of "/dev/fs" (and 11 on a file's own handle).
enum {
    kIsfsFormat = 1,
    kIsfsGetStats = 2,
    kIsfsCreateDir = 3,
    kIsfsReadDir = 4,
    kIsfsSetAttr = 5,
    kIsfsGetAttr = 6,
    kIsfsDelete = 7,
    kIsfsRename = 8,
    kIsfsCreateFile = 9,
    kIsfsSetFileVersionControl = 10,
    kIsfsGetFileStats = 11,
    kIsfsGetUsage = 12,
    kIsfsShutdown = 13,
    kIsfsReserveSpace = 14,
};

// Field offsets of the 74-byte attribute record.
enum {
    kAttrOwnerId = 0,
    kAttrGroupId = 4,
    kAttrPath = 6,
    kAttrOwnerAccess = 70,
    kAttrGroupAccess = 71,
    kAttrOtherAccess = 72,
    kAttrAttributes = 73,
};

// Scratch offsets: every buffer handed to the service starts on a 32-byte boundary.
enum {
    // The four vectors of the longer directory request take 4 * 8 = 32 bytes, so the path can
    // start right behind them; its 64 bytes end at 96, where the count word sits.
    kReadDirPath = 32,
    kReadDirCount = 96,
    // Behind the 64-byte path; the 74-byte answer then ends at 138, well inside the area.
    kGetAttrAnswer = 64,
    kGetUsagePath = 32,
    kGetUsageBlocks = 96,
    kGetUsageInodes = 128,
    kRenameNewPath = 64,
};

// 12 characters and the NUL: 13 bytes for each name in the caller's array.
#define ISFS_NAME_SLOT (ISFS_MAX_NAME + 1u)
// 31 paths and one vector for the values make 32 vectors, 32 * 8 = 256 bytes: the whole scratch
// area.
#define ISFS_RESERVE_MAX 31u

// Records travel in the processor's own byte order, so plain native stores serve.
static void store32(uint8_t* p, uint32_t v) {
    memcpy(p, &v, sizeof v);
}
static void store16(uint8_t* p, uint16_t v) {
    memcpy(p, &v, sizeof v);
}
static uint32_t load32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
static uint16_t load16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// A usable path has its NUL within the first 64 bytes.
static int isfsPathOk(const char* path) {
    // The bounded scan reads at most 64 bytes, even when no NUL is there. A 63-character path
    // gives 63 and passes; 64 characters or more give 64 and are refused. An empty path passes.
    return path != NULL && strnlen(path, ISFS_MAX_PATH) < ISFS_MAX_PATH;
}

// Copies the characters and the NUL only; the rest of the field keeps what it held.
static void isfsCopyPath(uint8_t* dst, const char* path) {
    // There is no bound here: callers run isfsPathOk first, which keeps the copy within 64 bytes.
    // In the attribute record that matters, as the path field ends at 6 + 64 = 70, where the
    // access bytes begin.
    memcpy(dst, path, strlen(path) + 1);
}

// The device is opened before any check, so a refused call opens it too.
static void isfsOpenDevice(void) {
    // A failed open leaves its negative code in the handle, which still counts as closed, so the
    // next operation tries again.
    if (__isfsFd < 0) {
        __isfsFd = TARN_Open("/dev/fs", 0);
    }
}

// End of a closing operation: runs after a refusal as well.
static int32_t isfsCloseDevice(int32_t rc) {
    // Takes the request's result as its argument, so the request has finished before the handle is
    // closed. The result of the close itself is dropped, and the reset to -1 makes the next
    // operation open the device anew.
    if (__isfsFd >= 0) {
        TARN_Close(__isfsFd);
        __isfsFd = -1;
    }
    return rc;
}

static void isfsVector(IoVector* v, const void* base, uint32_t length) {
    v->base = deviceAddress(base);
    v->length = length;
}

// The record of the create operations: path and the four bytes at 70-73 only.
static void isfsBuildCreate(const char* path, uint8_t attr, uint8_t ownerAccess,
                            uint8_t groupAccess, uint8_t otherAccess) {
    // Bytes 0-5, the owner and group, are not touched here; ISFS_SetAttr stores them itself before
    // it calls this.
    isfsCopyPath(__isfsBuf + kAttrPath, path);
    __isfsBuf[kAttrOwnerAccess] = ownerAccess;
    __isfsBuf[kAttrGroupAccess] = groupAccess;
    __isfsBuf[kAttrOtherAccess] = otherAccess;
    __isfsBuf[kAttrAttributes] = attr;
}

int32_t ISFS_Format(void) {
    isfsOpenDevice();
    // The handle stays open for the next operation to reuse; the first closing operation after
    // this one closes it.
    return TARN_Ioctl(__isfsFd, kIsfsFormat, NULL, 0, NULL, 0);
}

int32_t ISFS_GetStats(ISFSStats* stats) {
    isfsOpenDevice();
    // The service writes straight into the caller's record, with no copy from scratch that waits
    // for a result of 0.
    return TARN_Ioctl(__isfsFd, kIsfsGetStats, NULL, 0, stats, sizeof(ISFSStats));
}

int32_t ISFS_CreateDir(const char* path, uint8_t attr, uint8_t ownerAccess, uint8_t groupAccess,
                       uint8_t otherAccess) {
    isfsOpenDevice();
    if (!isfsPathOk(path)) {
        return isfsCloseDevice(ISFS_ERR_INVALID);
    }
    isfsBuildCreate(path, attr, ownerAccess, groupAccess, otherAccess);
    return isfsCloseDevice(
        TARN_Ioctl(__isfsFd, kIsfsCreateDir, __isfsBuf, ISFS_ATTR_SIZE, NULL, 0));
}

int32_t ISFS_ReadDir(const char* path, char* names, uint32_t* count) {
    isfsOpenDevice();
    if (!isfsPathOk(path) || count == NULL) {
        return isfsCloseDevice(ISFS_ERR_INVALID);
    }
    IoVector* v = (IoVector*)__isfsBuf;
    uint8_t* pathCopy = __isfsBuf + kReadDirPath;
    uint8_t* countWord = __isfsBuf + kReadDirCount;
    isfsCopyPath(pathCopy, path);
    int32_t rc;
    // Both forms use the same request number and differ in their vectors: one in and one out for
    // the count alone, two in and two out for the names. In the first form the caller's *count is
    // not read.
    if (names == NULL) {
        isfsVector(&v[0], pathCopy, ISFS_MAX_PATH);
        isfsVector(&v[1], countWord, 4);
        rc = TARN_Ioctlv(__isfsFd, kIsfsReadDir, 1, 1, v);
    } else {
        // The count goes in as the room in names and comes back as the names written.
        store32(countWord, *count);
        isfsVector(&v[0], pathCopy, ISFS_MAX_PATH);
        isfsVector(&v[1], countWord, 4);
        // Room for 10 names is 13 * 10 = 130 bytes.
        isfsVector(&v[2], names, ISFS_NAME_SLOT * *count);
        // The same word is both second input and last output, so the answer replaces the room that
        // was sent.
        isfsVector(&v[3], countWord, 4);
        rc = TARN_Ioctlv(__isfsFd, kIsfsReadDir, 2, 2, v);
    }
    if (rc == 0) {
        *count = load32(countWord);
    }
    return isfsCloseDevice(rc);
}

int32_t ISFS_SetAttr(const char* path, uint32_t ownerId, uint16_t groupId, uint8_t attr,
                     uint8_t ownerAccess, uint8_t groupAccess, uint8_t otherAccess) {
    isfsOpenDevice();
    if (!isfsPathOk(path)) {
        return isfsCloseDevice(ISFS_ERR_INVALID);
    }
    // With the owner and group in place, isfsBuildCreate fills the rest, and all fields of the
    // record are set.
    store32(__isfsBuf + kAttrOwnerId, ownerId);
    store16(__isfsBuf + kAttrGroupId, groupId);
    isfsBuildCreate(path, attr, ownerAccess, groupAccess, otherAccess);
    return isfsCloseDevice(TARN_Ioctl(__isfsFd, kIsfsSetAttr, __isfsBuf, ISFS_ATTR_SIZE, NULL, 0));
}

int32_t ISFS_GetAttr(const char* path, uint32_t* ownerId, uint16_t* groupId, uint32_t* attr,
                     uint32_t* ownerAccess, uint32_t* groupAccess, uint32_t* otherAccess) {
    isfsOpenDevice();
    if (!isfsPathOk(path) || ownerId == NULL || groupId == NULL || attr == NULL ||
        ownerAccess == NULL || groupAccess == NULL || otherAccess == NULL) {
        return isfsCloseDevice(ISFS_ERR_INVALID);
    }
    // The answer has the attribute record's layout, so its owner access byte is at scratch offset
    // 64 + 70 = 134. The path in the answer is not used, and the single bytes are widened to the
    // caller's 32-bit outs.
    uint8_t* answer = __isfsBuf + kGetAttrAnswer;
    isfsCopyPath(__isfsBuf, path);
    int32_t rc =
        TARN_Ioctl(__isfsFd, kIsfsGetAttr, __isfsBuf, ISFS_MAX_PATH, answer, ISFS_ATTR_SIZE);
    if (rc == 0) {
        *ownerId = load32(answer + kAttrOwnerId);
        *groupId = load16(answer + kAttrGroupId);
        *ownerAccess = answer[kAttrOwnerAccess];
        *groupAccess = answer[kAttrGroupAccess];
        *otherAccess = answer[kAttrOtherAccess];
        *attr = answer[kAttrAttributes];
    }
    return isfsCloseDevice(rc);
}

int32_t ISFS_Delete(const char* path) {
    isfsOpenDevice();
    if (!isfsPathOk(path)) {
        return isfsCloseDevice(ISFS_ERR_INVALID);
    }
    isfsCopyPath(__isfsBuf, path);
    return isfsCloseDevice(TARN_Ioctl(__isfsFd, kIsfsDelete, __isfsBuf, ISFS_MAX_PATH, NULL, 0));
}

int32_t ISFS_Rename(const char* oldPath, const char* newPath) {
    isfsOpenDevice();
    if (!isfsPathOk(oldPath) || !isfsPathOk(newPath)) {
        return isfsCloseDevice(ISFS_ERR_INVALID);
    }
    isfsCopyPath(__isfsBuf, oldPath);
    // The new path lies directly behind the 64-byte field of the old one, so both travel as one
    // input of 128 bytes.
    isfsCopyPath(__isfsBuf + kRenameNewPath, newPath);
    return isfsCloseDevice(
        TARN_Ioctl(__isfsFd, kIsfsRename, __isfsBuf, 2 * ISFS_MAX_PATH, NULL, 0));
}

int32_t ISFS_CreateFile(const char* path, uint8_t attr, uint8_t ownerAccess, uint8_t groupAccess,
                        uint8_t otherAccess) {
    isfsOpenDevice();
    if (!isfsPathOk(path)) {
        return isfsCloseDevice(ISFS_ERR_INVALID);
    }
    isfsBuildCreate(path, attr, ownerAccess, groupAccess, otherAccess);
    return isfsCloseDevice(
        TARN_Ioctl(__isfsFd, kIsfsCreateFile, __isfsBuf, ISFS_ATTR_SIZE, NULL, 0));
}

int32_t ISFS_SetFileVersionControl(const char* path, uint8_t value) {
    isfsOpenDevice();
    if (!isfsPathOk(path)) {
        return isfsCloseDevice(ISFS_ERR_INVALID);
    }
    // Only the path and the byte in the attribute byte's place are written.
    isfsCopyPath(__isfsBuf + kAttrPath, path);
    __isfsBuf[kAttrAttributes] = value;
    return isfsCloseDevice(
        TARN_Ioctl(__isfsFd, kIsfsSetFileVersionControl, __isfsBuf, ISFS_ATTR_SIZE, NULL, 0));
}

int32_t ISFS_GetUsage(const char* path, uint32_t* blocks, uint32_t* inodes) {
    isfsOpenDevice();
    if (!isfsPathOk(path) || blocks == NULL || inodes == NULL) {
        return isfsCloseDevice(ISFS_ERR_INVALID);
    }
    IoVector* v = (IoVector*)__isfsBuf;
    uint8_t* pathCopy = __isfsBuf + kGetUsagePath;
    uint8_t* blocksWord = __isfsBuf + kGetUsageBlocks;
    uint8_t* inodesWord = __isfsBuf + kGetUsageInodes;
    isfsCopyPath(pathCopy, path);
    // Inputs come before outputs in the vector array: one path in, two words out. The three
    // vectors take 24 bytes and stay clear of the path at 32.
    isfsVector(&v[0], pathCopy, ISFS_MAX_PATH);
    isfsVector(&v[1], blocksWord, 4);
    isfsVector(&v[2], inodesWord, 4);
    int32_t rc = TARN_Ioctlv(__isfsFd, kIsfsGetUsage, 1, 2, v);
    if (rc == 0) {
        *blocks = load32(blocksWord);
        *inodes = load32(inodesWord);
    }
    return isfsCloseDevice(rc);
}

int32_t ISFS_Shutdown(void) {
    isfsOpenDevice();
    return TARN_Ioctl(__isfsFd, kIsfsShutdown, NULL, 0, NULL, 0);
}

int32_t ISFS_ReserveSpace(const char** paths, const uint32_t* values, uint32_t count) {
    isfsOpenDevice();
    // n + 1 vectors of 8 bytes must fit in the 256-byte scratch area.
    if (paths == NULL || values == NULL || count == 0 || count > ISFS_RESERVE_MAX) {
        return isfsCloseDevice(ISFS_ERR_INVALID);
    }
    // Every path is checked before the first vector is written, so one bad path refuses the whole
    // call.
    for (uint32_t i = 0; i < count; i++) {
        if (!isfsPathOk(paths[i])) {
            return isfsCloseDevice(ISFS_ERR_INVALID);
        }
    }
    // The paths are not copied: their vectors point at the caller's texts.
    IoVector* v = (IoVector*)__isfsBuf;
    for (uint32_t i = 0; i < count; i++) {
        isfsVector(&v[i], paths[i], (uint32_t)strlen(paths[i]) + 1);
    }
    // The values follow the last path. With a count of 3, vectors 0-2 are the paths, vector 3 is
    // 12 bytes of values, and the request has 4 inputs and no output.
    isfsVector(&v[count], values, 4 * count);
    return isfsCloseDevice(TARN_Ioctlv(__isfsFd, kIsfsReserveSpace, count + 1, 0, v));
}

int32_t ISFS_Open(const char* path, uint32_t mode) {
    if (!isfsPathOk(path)) {
        return ISFS_ERR_INVALID;
    }
    // The kernel gets the scratch copy of the path, not the caller's text, so this call overwrites
    // the start of the area although it does not use the device handle.
    isfsCopyPath(__isfsBuf, path);
    return TARN_Open((const char*)__isfsBuf, mode);
}

int32_t ISFS_GetFileStats(int32_t fd, ISFSFileStats* stats) {
    // This request number goes to the file's own handle, not to the device's.
    return TARN_Ioctl(fd, kIsfsGetFileStats, NULL, 0, stats, sizeof(ISFSFileStats));
}

int32_t ISFS_Read(int32_t fd, void* buf, uint32_t len) {
    return TARN_Read(fd, buf, len);
}

int32_t ISFS_Write(int32_t fd, const void* buf, uint32_t len) {
    return TARN_Write(fd, buf, len);
}

int32_t ISFS_Seek(int32_t fd, int32_t offset, int32_t origin) {
    return TARN_Seek(fd, offset, origin);
}

int32_t ISFS_Close(int32_t fd) {
    return TARN_Close(fd);
}
