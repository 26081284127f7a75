// File-system client: requests on "/dev/fs" and on a NAND file's own handle.
#pragma once
#include <stdint.h>

#define ISFS_ERR_INVALID (-101)
#define ISFS_ERR_EXISTS (-105)
#define ISFS_ERR_NOT_FOUND (-106)
#define ISFS_ERR_IS_DIR (-110)

#define ISFS_OPEN_READ 1u
#define ISFS_OPEN_WRITE 2u

#define ISFS_ACCESS_NONE 0u
#define ISFS_ACCESS_READ 1u
#define ISFS_ACCESS_WRITE 2u
#define ISFS_ACCESS_RW 3u

#define ISFS_MAX_PATH 64u  // 63 characters and the NUL
#define ISFS_MAX_NAME 12u
#define ISFS_ATTR_SIZE 74u
#define ISFS_SCRATCH_SIZE 256u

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

// The client's state: the "/dev/fs" handle (negative while closed), the 32-byte aligned
// scratch area every request is laid out in, and the pointer to the area in use.
extern int32_t __isfsFd;
extern uint8_t __isfsInternalBuf[ISFS_SCRATCH_SIZE];
extern uint8_t* __isfsBuf;

// Every operation on "/dev/fs" opens the device first when it is closed (even when the
// arguments are then refused), answers -101 for a refused argument without a request,
// writes the caller's outs only after a result of 0, and otherwise returns the service's
// or kernel's code unchanged. Those marked "closes" close the device at their end,
// after a refusal too.

// Re-formats the NAND file system. Leaves the device open. Returns 0 or the code.
int32_t ISFS_Format(void);
// Statistics into the caller's record, handed to the service as it is (not checked).
// Leaves the device open.
int32_t ISFS_GetStats(ISFSStats* stats);
// Creates a directory with the attribute byte and the three access values. Closes.
// -101 for a null or over-long path.
int32_t ISFS_CreateDir(const char* path, uint8_t attr, uint8_t ownerAccess, uint8_t groupAccess,
                       uint8_t otherAccess);
// With names null: *count becomes the directory's entry count. Otherwise *count is the
// room of names (13 bytes a name) and becomes the number of names written. Closes.
// -101 for a null or over-long path or a null count.
int32_t ISFS_ReadDir(const char* path, char* names, uint32_t* count);
// Sets every attribute field of path. Closes. -101 for a null or over-long path.
int32_t ISFS_SetAttr(const char* path, uint32_t ownerId, uint16_t groupId, uint8_t attr,
                     uint8_t ownerAccess, uint8_t groupAccess, uint8_t otherAccess);
// Reads the owner, group, attribute byte and access values of path. Closes.
// -101 for a null or over-long path or any null out.
int32_t ISFS_GetAttr(const char* path, uint32_t* ownerId, uint16_t* groupId, uint32_t* attr,
                     uint32_t* ownerAccess, uint32_t* groupAccess, uint32_t* otherAccess);
// Removes a file, or a directory with everything below it. Closes. -101 as CreateDir.
int32_t ISFS_Delete(const char* path);
// Renames oldPath to newPath. Closes. -101 when either path is null or over-long.
int32_t ISFS_Rename(const char* oldPath, const char* newPath);
// Creates a file as CreateDir does; -105 when the name exists. Closes.
int32_t ISFS_CreateFile(const char* path, uint8_t attr, uint8_t ownerAccess, uint8_t groupAccess,
                        uint8_t otherAccess);
// Hands the service one byte for path. Closes. -101 for a null or over-long path.
int32_t ISFS_SetFileVersionControl(const char* path, uint8_t value);
// The service's two usage words for path. Closes. -101 for a bad path or a null out.
int32_t ISFS_GetUsage(const char* path, uint32_t* blocks, uint32_t* inodes);
// Asks the service to shut down. Leaves the device open.
int32_t ISFS_Shutdown(void);
// One value per path, count 1..31; the paths travel in place. Closes.
// -101 for a null array, a count out of range or a null or over-long path.
int32_t ISFS_ReserveSpace(const char** paths, const uint32_t* values, uint32_t count);

// Operations on a NAND file's own handle; they neither open nor close "/dev/fs".

// Opens the file at path with mode 1 (read) or 2 (write): the handle, or a negative
// code; -101 for a null or over-long path.
int32_t ISFS_Open(const char* path, uint32_t mode);
// Length and offset of an open file into the caller's record (not checked).
int32_t ISFS_GetFileStats(int32_t fd, ISFSFileStats* stats);
// Bytes read, or a negative code.
int32_t ISFS_Read(int32_t fd, void* buf, uint32_t len);
// Bytes written, or a negative code.
int32_t ISFS_Write(int32_t fd, const void* buf, uint32_t len);
// As the kernel answers the seek.
int32_t ISFS_Seek(int32_t fd, int32_t offset, int32_t origin);
// As the kernel answers the close.
int32_t ISFS_Close(int32_t fd);
