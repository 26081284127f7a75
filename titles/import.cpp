// Title package import: the package is loaded whole into the staging memory, its
// sections are copied into aligned heap buffers and handed to the title service.
#include <stddef.h>
#include <stdint.h>

#include "es/es.h"
#include "es/es_records.h"
#include "monitor/fscmd.h"
#include "runtime/endian.h"
#include "runtime/memmap.h"
#include "runtime/stdio/stdio.h"
#include "runtime/string/string.h"
#include "runtime/tarn.h"
#include "titles/package_layout.h"
#include "titles/titles.h"

static uint8_t* const staging = (uint8_t*)(uintptr_t)VARDO_STAGING_BASE;

// Length of the file the last successful readFile loaded.
static uint32_t loadedLength;

int readFile(const char* name, void* destination) {
    FILE* file = fopen(name, "rb");
    if (file == NULL) {
        printf("%s: Can't open %s\n", "readFile", name);
        return -1;
    }
    int length = flen(file);
    printf("  Importing (%s) of %d bytes\n", name, length);
    int rc = 0;
    if (length < 0) {
        printf("%s: bad read on file %s\n", "readFile", name);
        rc = -1;
    } else if ((uint32_t)length > VARDO_STAGING_SIZE) {
        // It would run past the staging memory.
        printf("%s: File %s too large (%d bytes, max %d)\n", "readFile", name, length,
               (int)VARDO_STAGING_SIZE);
        rc = -1;
    } else if (fread(destination, (size_t)length, 1, file) != 1) {
        printf("%s: bad read on file %s\n", "readFile", name);
        rc = -1;
    } else {
        loadedLength = (uint32_t)length;
    }
    fclose(file);
    return rc;
}

static int badPackage(enum PkgFault fault) {
    printf("%s: Bad package: %s\n", "importWadFile", pkgFaultWords(fault));
    return 0;
}

// Reads the layout of the staged package (titles/package_layout.h) and prints the
// header and the content summary as far as the reading got. 1 when the package may go
// on, 0 after its refusal line.
static int checkPackage(PkgLayout* p) {
    enum PkgFault fault = pkgReadLayout(staging, loadedLength, p);
    if (fault == PKG_EMPTY_HEADER) {
        printf("%s: Empty wadHdr->hdrSize\n", "importWadFile");
        return 0;
    }
    if (fault == PKG_SHORT_FILE) {
        return badPackage(fault);
    }
    printf("\tHeader size:\t%d\n", (int)p->hdrSize);
    printf("\tContent offset:\t%d\n", (int)p->contentOffset);
    printf("\tCert size:\t%d\n", (int)p->certSize);
    printf("\tTicket size:\t%d\n", (int)p->ticketSize);
    printf("\tTMD size:\t%d\n", (int)p->tmdSize);
    printf("\tMeta size:\t%d\n", (int)p->metaSize);
    printf("\tCRL size:\t%d\n", (int)p->crlSize);
    if (fault != PKG_OK && fault < PKG_BOOT_RECORD_PAST_TMD) {
        return badPackage(fault);
    }
    printf("  Num contents:\t%d\n", (int)p->numContents);
    printf("  Content size:\t%d\n", (int)(uint32_t)p->contentBytes);
    if (fault != PKG_OK) {
        return badPackage(fault);
    }
    return 1;
}

// A copy of one section in a buffer of its own on a 64-byte boundary; null (after a
// message) when the heap cannot supply it.
static uint8_t* copySection(const uint8_t* section, uint32_t size, const char* what) {
    uint8_t* copy = (uint8_t*)TARN_AllocAligned(0, size, 64);
    if (copy == NULL) {
        printf("%s: Failed to allocate %s (%d bytes)\n", "importWadFile", what, (int)size);
        return NULL;
    }
    memcpy(copy, section, size);
    return copy;
}

// The content loop and the title finish of an ordinary title. 0 or the failing code.
static int importContents(const uint8_t* tmd, uint32_t contentOffset) {
    uint8_t* destination = staging + contentOffset;
    uint8_t* source = destination;
    uint64_t titleId = tmdTitleId(tmd);
    uint32_t numContents = tmdNumContents(tmd);
    for (uint32_t i = 0; i < numContents; i++) {
        int fd = ES_ImportContentBegin(titleId, tmdContentId(tmd, i));
        if (fd < 0) {
            printf("Failed to import content %d: %d\n", (int)i, fd);
            return fd;
        }
        uint32_t length = pkgContentSentLength(tmd, i);
        // Every content is sent from one address; the later ones move down to it.
        if (source != destination) {
            memmove(destination, source, length);
        }
        printf("  Importing content %3d (%8d bytes)\n", (int)i, (int)length);
        int rc = ES_ImportContentData(fd, destination, length);
        if (rc < 0) {
            printf("Failed to import content data: %d [%d]\n", rc, (int)length);
            return rc;
        }
        rc = ES_ImportContentEnd(fd);
        if (rc != 0) {
            printf("Failed to end content import: %d\n", rc);
            return rc;
        }
        source += length;
    }
    int rc = ES_ImportTitleDone();
    if (rc != 0) {
        printf("Failed to finish import: %d\n", rc);
        return rc;
    }
    printf("  Importing title -> OK\n");
    return 0;
}

int importWadFile(const char* name) {
    if (readFile(name, staging) < 0) {
        printf("%s: Failed reading file %s\n", "importWadFile", name);
        return -1;
    }
    PkgLayout p;
    if (!checkPackage(&p)) {
        return ES_ERR_INVALID;
    }

    int rc = 0;
    uint8_t* certs = copySection(staging + p.certAt, p.certSize, "cert chain");
    uint8_t* ticket = certs ? copySection(staging + p.ticketAt, p.ticketSize, "ticket") : NULL;
    uint8_t* tmd = ticket ? copySection(staging + p.tmdAt, p.tmdSize, "TMD") : NULL;
    if (tmd == NULL) {
        rc = TITLE_ERR_NO_MEMORY;
    } else if (p.boot) {
        printf("  Importing boot2...\n");
        rc = ES_ImportBoot(ticket, certs, p.certSize, tmd, p.tmdSize, certs, p.certSize, NULL, 0,
                           staging + p.contentOffset, pkgContentSentLength(tmd, 0));
        if (rc == 0) {
            printf("  Importing title -> OK\n");
        } else {
            printf("Failed to import boot2\n");
        }
    } else {
        printf("  Importing title...\n");
        rc = ES_ImportTicket(ticket, certs, p.certSize, NULL, 0, 0);
        if (rc != 0) {
            printf("Failed to import ticket: %d\n", rc);
        } else {
            rc = ES_ImportTitleInit(tmd, p.tmdSize, certs, p.certSize, NULL, 0, 0, 1);
            if (rc != 0) {
                printf("Failed to init import title: %d\n", rc);
            } else {
                rc = importContents(tmd, p.contentOffset);
            }
        }
    }

    if (certs != NULL) {
        TARN_Free(0, certs);
    }
    if (ticket != NULL) {
        TARN_Free(0, ticket);
    }
    if (tmd != NULL) {
        TARN_Free(0, tmd);
    }
    if (rc != 0) {
        printf("%s: Failed to import title, rc=%d\n", "importWadFile", rc);
    }
    return rc;
}

int titleImport(char* rest, uintptr_t) {
    char* cursor = rest;
    char* name;
    if (!getNextToken(&name, &cursor)) {
        printf("Usage: import filename\n");
        return TITLE_ERR_USAGE;
    }
    importWadFile(name);
    return 0;
}
