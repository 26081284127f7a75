// File-system client: requests on "/dev/fs" and on a NAND file's own handle.
#pragma once
#include <stdint.h>

#define ISFS_ERR_INVALID (-101)
#define ISFS_ERR_EXISTS (-105)
#define ISFS_ERR_NOT_FOUND (-106)

#define ISFS_OPEN_READ 1u
#define ISFS_OPEN_WRITE 2u

#define ISFS_ACCESS_NONE 0u
#define ISFS_ACCESS_READ 1u
#define ISFS_ACCESS_WRITE 2u
#define ISFS_ACCESS_RW 3u

#define ISFS_MAX_PATH 64u  // 63 characters and the NUL
#define ISFS_MAX_NAME 12u
#define ISFS_ATTR_SIZE 74u

// File-system statistics: seven counts in the processor's byte order.
struct ISFSStats {
    uint32_t blockSize;
    uint32_t freeBlocks;
    uint32_t occupiedBlocks;
    uint32_t badBlocks;
    uint32_t reservedBlocks;
    uint32_t freeInodes;
    uint32_t occupiedInodes;
};

// Statistics of an opened file.
struct ISFSFileStats {
    uint32_t length;
    uint32_t offset;
};

int32_t ISFS_Format(void);
int32_t ISFS_GetStats(ISFSStats* stats);
int32_t ISFS_CreateDir(const char* path, uint8_t attr, uint8_t ownerAccess, uint8_t groupAccess,
                       uint8_t otherAccess);
int32_t ISFS_ReadDir(const char* path, char* names, uint32_t* count);
int32_t ISFS_SetAttr(const char* path, uint32_t ownerId, uint16_t groupId, uint8_t attr,
                     uint8_t ownerAccess, uint8_t groupAccess, uint8_t otherAccess);
int32_t ISFS_GetAttr(const char* path, uint32_t* ownerId, uint16_t* groupId, uint32_t* attr,
                     uint32_t* ownerAccess, uint32_t* groupAccess, uint32_t* otherAccess);
int32_t ISFS_Delete(const char* path);
int32_t ISFS_Rename(const char* oldPath, const char* newPath);
int32_t ISFS_CreateFile(const char* path, uint8_t attr, uint8_t ownerAccess, uint8_t groupAccess,
                        uint8_t otherAccess);
int32_t ISFS_SetFileVersionControl(const char* path, uint8_t value);
int32_t ISFS_GetUsage(const char* path, uint32_t* blocks, uint32_t* inodes);
int32_t ISFS_Shutdown(void);
int32_t ISFS_ReserveSpace(const char** paths, const uint32_t* values, uint32_t count);

int32_t ISFS_Open(const char* path, uint32_t mode);
int32_t ISFS_GetFileStats(int32_t fd, ISFSFileStats* stats);
int32_t ISFS_Read(int32_t fd, void* buf, uint32_t len);
int32_t ISFS_Write(int32_t fd, const void* buf, uint32_t len);
int32_t ISFS_Seek(int32_t fd, int32_t offset, int32_t origin);
int32_t ISFS_Close(int32_t fd);
