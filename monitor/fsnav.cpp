// Working directory, resolution of typed names, and the navigation commands.
#include <stddef.h>
#include <stdint.h>

#include "fs/fs.h"
#include "monitor/fscmd.h"
#include "runtime/memmap.h"
#include "runtime/stdio/stdio.h"
#include "runtime/string/string.h"

char cur[64] = "/";

// buf is not among the statics, whose addresses differ from board to board and from build
// to build: it stands at a fixed device address (runtime/memmap.h), as a symbol of its own.
asm(".globl buf\n\t.set buf, 0x15ffc000");
static_assert(VARDO_FILE_BUFFER_BASE == 0x15ffc000u, "buf's address above is out of date");
static_assert(VARDO_FILE_BUFFER_SIZE == sizeof(buf) && VARDO_FILE_BUFFER_BASE % 64 == 0,
              "buf must fill its place, aligned to 64 bytes");

// 13 bytes a name: this many names fit in buf.
#define LS_MAX_NAMES (sizeof(buf) / (ISFS_MAX_NAME + 1u))

int isfsCmdInit(void) {
    strncpy(cur, "/", sizeof(cur));
    return 0;
}

void getAbsolutePath(const char* name, char* path) {
    size_t nameLen = strnlen(name, ISFS_MAX_PATH);
    if (name[0] == '/') {
        if (nameLen < ISFS_MAX_PATH) {
            memcpy(path, name, nameLen + 1);
        }
        return;
    }
    // At the root no second "/" goes in.
    size_t curLen = strnlen(cur, sizeof(cur));
    size_t slash = curLen == 1 ? 0 : 1;
    if (curLen + slash + nameLen >= ISFS_MAX_PATH) {
        return;
    }
    strncpy(path, cur, sizeof(cur));
    if (slash) {
        path[curLen] = '/';
    }
    memcpy(path + curLen + slash, name, nameLen + 1);
}

// A name whose path would exceed 63 characters leaves the area empty (every path built
// begins with "/"). The commands then fail at their request step as if the client had
// refused the path, with -101 wherever a code is shown; no request is made.
static int resolveName(const char* name, char* path) {
    path[0] = '\0';
    getAbsolutePath(name, path);
    return path[0] != '\0';
}

int cd(char* rest, uintptr_t) {
    char* cursor = rest;
    char* name;
    char path[ISFS_MAX_PATH];
    if (!getNextToken(&name, &cursor)) {
        printf("Failed to cd, rc=%d\n", -1);
        return -1;
    }
    // Asking for the entry count is the directory check.
    uint32_t count = 0;
    if (!resolveName(name, path) || ISFS_ReadDir(path, NULL, &count) != 0) {
        printf("Failed to cd, rc=%d\n", -2);
        return -2;
    }
    strncpy(cur, path, sizeof(cur));
    printf("Current directory is %s\n", cur);
    return 0;
}

int ls(char*, uintptr_t) {
    uint32_t total = 0;
    int rc = ISFS_ReadDir(cur, NULL, &total);
    if (rc != 0) {
        printf("Failed to get the number of elements, rc=%d\n", rc);
        printf("Failed to ls, rc=%d\n", -1);
        return -1;
    }
    // buf holds 1260 names: a larger directory is listed up to that, and the rest counted.
    uint32_t room = total < LS_MAX_NAMES ? total : (uint32_t)LS_MAX_NAMES;
    uint32_t written = room;
    rc = ISFS_ReadDir(cur, (char*)buf, &written);
    if (rc != 0) {
        printf("Failed to read the directory, rc=%d\n", rc);
        printf("Failed to ls, rc=%d\n", -2);
        return -2;
    }
    printf("List of files/directories under %s:\n", cur);
    const char* name = (const char*)buf;
    uint32_t shown = written < room ? written : room;
    for (uint32_t i = 0; i < shown; i++) {
        printf("%s\n", name);
        name += strnlen(name, ISFS_MAX_NAME) + 1;
    }
    if (total > room) {
        printf("%d more entries not shown\n", (int)(total - shown));
    }
    return 0;
}

int mkdir(char* rest, uintptr_t) {
    char* cursor = rest;
    char* name;
    char path[ISFS_MAX_PATH];
    if (!getNextToken(&name, &cursor)) {
        printf("Failed to create the directory, rc=%d\n", -1);
        return -1;
    }
    if (!resolveName(name, path) ||
        ISFS_CreateDir(path, 0, ISFS_ACCESS_RW, ISFS_ACCESS_RW, ISFS_ACCESS_RW) != 0) {
        printf("Failed to create the directory, rc=%d\n", -2);
        return -2;
    }
    printf("Created directory %s\n", path);
    return 0;
}

int rm(char* rest, uintptr_t) {
    char* cursor = rest;
    char* name;
    char path[ISFS_MAX_PATH];
    if (!getNextToken(&name, &cursor)) {
        printf("Failed to remove the file or directory, rc=%d\n", -1);
        return -1;
    }
    // The service removes a directory together with everything below it.
    int rc = resolveName(name, path) ? ISFS_Delete(path) : ISFS_ERR_INVALID;
    if (rc != 0) {
        printf("Delete returns error %d\n", rc);
        printf("Failed to remove the file or directory, rc=%d\n", -2);
        return -2;
    }
    printf("Removed %s\n", path);
    return 0;
}
