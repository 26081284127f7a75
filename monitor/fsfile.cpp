// File commands: copy, move, file statistics, attributes, file-system statistics, format.
#include <stddef.h>
#include <stdint.h>

#include "fs/fs.h"
#include "monitor/fscmd.h"
#include "runtime/hw.h"
#include "runtime/stdio/stdio.h"
#include "runtime/string/string.h"
#include "runtime/tarn.h"

#define CP_CHUNK ((uint32_t)sizeof(buf))

// Records the service writes travel by address, so they are static and aligned.
alignas(32) static ISFSFileStats fileStats;
alignas(32) static ISFSStats fsStats;

static const char* const accessNames[] = {"NONE", "R", "W", "RW"};

// As in the navigation commands: a name whose path would exceed 63 characters leaves
// the area empty, and the command fails at the request that would have used it as if
// the client had refused the path (-101), without making that request.
static int resolveName(const char* name, char* path) {
    path[0] = '\0';
    getAbsolutePath(name, path);
    return path[0] != '\0';
}

static int isForceFlag(const char* token) {
    return strncmp(token, "-f", 2) == 0;
}

char* access(char* area, uint32_t size, uint32_t value) {
    if (size == 0) {
        return area;
    }
    const char* name =
        value < sizeof(accessNames) / sizeof(accessNames[0]) ? accessNames[value] : "ILLEGAL";
    size_t n = strnlen(name, size - 1);
    memcpy(area, name, n);
    area[n] = '\0';
    return area;
}

static int32_t cpCreate(const char* path, int resolved) {
    if (!resolved) {
        return ISFS_ERR_INVALID;
    }
    return ISFS_CreateFile(path, 0, ISFS_ACCESS_RW, ISFS_ACCESS_RW, ISFS_ACCESS_RW);
}

// Deletes the file a forced copy replaces. A folder is never deleted (that would take
// everything under it): it answers the file system's is-a-folder code, which is what
// opening it as a file answers. The open alone does not tell: a NAND path the kernel
// takes for a device ("/dev/es") opens the device, whatever the NAND holds there, so a
// path the file system lists as a folder is one too.
static int32_t cpDeleteFile(const char* path) {
    int32_t rc = ISFS_Open(path, ISFS_OPEN_READ);
    if (rc == ISFS_ERR_IS_DIR) {
        return rc;
    }
    if (rc >= 0) {
        ISFS_Close(rc);
    }
    uint32_t entries = 0;
    if (ISFS_ReadDir(path, NULL, &entries) == 0) {
        return ISFS_ERR_IS_DIR;
    }
    return ISFS_Delete(path);
}

// Moves the file's whole length through buf; returns 0, -6 or -7.
static int cpContents(int32_t src, int32_t dst, uint32_t length) {
    uint32_t readTicks = 0;
    uint32_t writeTicks = 0;
    uint32_t remaining = length;
    while (remaining != 0) {
        // Always a full chunk: the chunk written comes from the file length alone.
        uint32_t t0 = readTickCounter();
        int rc = ISFS_Read(src, buf, CP_CHUNK);
        uint32_t t1 = readTickCounter();
        if (rc < 0) {
            printf("Failed to read %d\n", rc);
            return -6;
        }
        readTicks += t1 - t0;
        uint32_t chunk = remaining < CP_CHUNK ? remaining : CP_CHUNK;
        remaining -= chunk;
        t0 = readTickCounter();
        rc = ISFS_Write(dst, buf, chunk);
        t1 = readTickCounter();
        if (rc < 0) {
            printf("Failed to write %d\n", rc);
            return -7;
        }
        writeTicks += t1 - t0;
    }
    if (readTicks != 0) {
        printf("Total read time is %d ticks\n", (int)readTicks);
    }
    if (writeTicks != 0) {
        printf("Total write time is %d ticks\n", (int)writeTicks);
    }
    return 0;
}

// Steps 2 to 10 of a copy; the caller closes whatever handle is left >= 0.
static int cpFile(const char* srcName, char* dstPath, const char* dstName, int forced, int32_t* src,
                  int32_t* dst) {
    char srcPath[ISFS_MAX_PATH];
    int srcResolved = resolveName(srcName, srcPath);
    int dstResolved = resolveName(dstName, dstPath);

    int rc = srcResolved ? ISFS_Open(srcPath, ISFS_OPEN_READ) : ISFS_ERR_INVALID;
    if (rc < 0) {
        printf("Failed to open source file %d\n", rc);
        printf("Please use the put command to transfer from a remote host to the target flash\n");
        return -2;
    }
    *src = rc;

    rc = cpCreate(dstPath, dstResolved);
    if (rc == ISFS_ERR_EXISTS) {
        if (!forced) {
            printf("File already exists, please delete first\n");
            return -3;
        }
        rc = cpDeleteFile(dstPath);
        if (rc != 0) {
            printf("Failed to delete %d\n", rc);
            return -3;
        }
        rc = cpCreate(dstPath, dstResolved);
    }
    if (rc != 0) {
        printf("Failed to create file %d\n", rc);
        return -3;
    }

    rc = ISFS_Open(dstPath, ISFS_OPEN_WRITE);
    if (rc < 0) {
        printf("Failed to open destination file %d\n", rc);
        return -4;
    }
    *dst = rc;

    rc = ISFS_GetFileStats(*src, &fileStats);
    if (rc != 0) {
        printf("Failed to get file stats %d\n", rc);
        return -5;
    }
    printf("Loading %#x bytes from '%s' @ %#08x\n", (unsigned)fileStats.length, srcName,
           (unsigned)deviceAddress(buf));
    return cpContents(*src, *dst, fileStats.length);
}

int cp(char* rest, uintptr_t) {
    char* cursor = rest;
    char* token;
    char* srcName = NULL;
    char* dstName = NULL;
    char dstPath[ISFS_MAX_PATH];
    int forced = 0;
    int status = -1;
    if (getNextToken(&token, &cursor)) {
        forced = isForceFlag(token);
        srcName = token;
        if (!forced || getNextToken(&srcName, &cursor)) {
            if (getNextToken(&dstName, &cursor)) {
                status = 0;
            }
        }
    }
    if (status == 0) {
        int32_t src = -1;
        int32_t dst = -1;
        status = cpFile(srcName, dstPath, dstName, forced, &src, &dst);
        if (src >= 0) {
            ISFS_Close(src);
        }
        if (dst >= 0) {
            ISFS_Close(dst);
        }
    }
    if (status == 0) {
        printf("Copied file to %s\n", dstPath);
    } else {
        printf("Failed to cp, rc=%d\n", status);
    }
    return status;
}

int mv(char* rest, uintptr_t) {
    char* cursor = rest;
    char* fromName;
    char* toName;
    char fromPath[ISFS_MAX_PATH];
    char toPath[ISFS_MAX_PATH];
    if (!getNextToken(&fromName, &cursor)) {
        return -1;
    }
    if (!getNextToken(&toName, &cursor)) {
        return -2;
    }
    int fromResolved = resolveName(fromName, fromPath);
    int toResolved = resolveName(toName, toPath);
    int rc = fromResolved && toResolved ? ISFS_Rename(fromPath, toPath) : ISFS_ERR_INVALID;
    if (rc != 0) {
        // A name that could not be resolved is shown as typed.
        printf("Failed to rename %s to %s, rc = %d\n", fromResolved ? fromPath : fromName,
               toResolved ? toPath : toName, rc);
        return -3;
    }
    return 0;
}

int stat(char* rest, uintptr_t) {
    char* cursor = rest;
    char* name;
    char path[ISFS_MAX_PATH];
    if (!getNextToken(&name, &cursor)) {
        return -1;
    }
    if (!resolveName(name, path)) {
        return -2;
    }
    int32_t fd = ISFS_Open(path, ISFS_OPEN_READ);
    if (fd < 0) {
        return -2;
    }
    int status;
    int rc = ISFS_GetFileStats(fd, &fileStats);
    if (rc != 0) {
        printf("Failed to get file stats %d\n", rc);
        status = -3;
    } else {
        printf("'%s' stats:\n", name);
        printf("  bytes:  %d\n", (int)fileStats.length);
        printf("  offset: %d\n", (int)fileStats.offset);
        status = 0;
    }
    ISFS_Close(fd);
    return status;
}

int attr(char* rest, uintptr_t) {
    char* cursor = rest;
    char* name;
    char path[ISFS_MAX_PATH];
    if (!getNextToken(&name, &cursor)) {
        return -1;
    }
    uint32_t ownerId = 0;
    uint16_t groupId = 0;
    uint32_t attributes = 0;
    uint32_t ownerAccess = 0;
    uint32_t groupAccess = 0;
    uint32_t otherAccess = 0;
    int rc = resolveName(name, path) ? ISFS_GetAttr(path, &ownerId, &groupId, &attributes,
                                                    &ownerAccess, &groupAccess, &otherAccess)
                                     : ISFS_ERR_INVALID;
    if (rc != 0) {
        printf("Failed to get file attributes %d\n", rc);
        return -3;
    }
    char area[16];
    printf("'%s' attributes:\n", name);
    printf("  owner: 0x%x\n", (unsigned)ownerId);
    printf("  group: 0x%x\n", (unsigned)groupId);
    printf("  attributes: 0x%x\n", (unsigned)attributes);
    printf("  owner access: %s\n", access(area, sizeof(area), ownerAccess));
    printf("  group access: %s\n", access(area, sizeof(area), groupAccess));
    printf("  others access: %s\n", access(area, sizeof(area), otherAccess));
    return 0;
}

int statfs(char*, uintptr_t) {
    int rc = ISFS_GetStats(&fsStats);
    if (rc != 0) {
        printf("Failed to get FS stats, rc=%d\n", rc);
        return rc;
    }
    printf("File system statistics:\n");
    printf("Block size:         %d\n", (int)fsStats.blockSize);
    printf("Free blocks:        %d\n", (int)fsStats.freeBlocks);
    printf("Occupied blocks:    %d\n", (int)fsStats.occupiedBlocks);
    printf("Bad blocks:         %d\n", (int)fsStats.badBlocks);
    printf("Reserved blocks:    %d\n", (int)fsStats.reservedBlocks);
    printf("Free inodes:        %d\n", (int)fsStats.freeInodes);
    printf("Occupied inodes:    %d\n", (int)fsStats.occupiedInodes);
    return 0;
}

int format(char* rest, uintptr_t) {
    char* cursor = rest;
    char* token;
    if (!getNextToken(&token, &cursor)) {
        printf("Usage: format -f to force format\n");
        return -1;
    }
    if (!isForceFlag(token)) {
        printf("Usage: format -f\n");
        return -1;
    }
    int rc = ISFS_Format();
    if (rc != 0) {
        printf("Failed to format file system, rc=%d\n", rc);
        printf("Failed to format, rc=%d\n", rc);
        return rc;
    }
    strncpy(cur, "/", sizeof(cur));
    printf("Formatted the file system\n");
    return 0;
}
