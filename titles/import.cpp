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
#include "titles/titles.h"

#define BOOT2_TITLE_ID 0x0000000100000001ull

// Package header: eight big-endian words.
#define WAD_HDR_SIZE 32u
#define WAD_HDR_SIZE_OFFSET 0u
#define WAD_CONTENT_OFFSET_OFFSET 4u
#define WAD_CERT_SIZE_OFFSET 8u
#define WAD_TICKET_SIZE_OFFSET 12u
#define WAD_TMD_SIZE_OFFSET 16u
#define WAD_META_SIZE_OFFSET 20u
#define WAD_CRL_SIZE_OFFSET 28u

static uint8_t* const staging = (uint8_t*)(uintptr_t)VARDO_STAGING_BASE;

// Length of the file the last successful readFile loaded.
static uint32_t loadedLength;

static uint32_t roundUp16(uint32_t length) {
    return (uint32_t)(((uint64_t)length + 15) & ~(uint64_t)15);
}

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

// What the import needs from a staged package whose every section lies in the file.
struct Package {
    uint32_t hdrSize;
    uint32_t certSize;
    uint32_t ticketSize;
    uint32_t tmdSize;
    uint32_t contentOffset;
    const uint8_t* certs;
    const uint8_t* ticket;
    const uint8_t* tmd;
};

static int badPackage(const char* why) {
    printf("%s: Bad package: %s\n", "importWadFile", why);
    return 0;
}

// Locates the sections and checks that nothing the import reads or sends lies past the
// file or past its section. Prints the summary lines; 1 when the package may go on,
// 0 after a "Bad package" line.
static int checkPackage(Package* p) {
    if ((uint64_t)p->hdrSize + p->certSize + p->ticketSize + p->tmdSize > loadedLength) {
        return badPackage("sections end past the file");
    }
    // Without a chain nothing can be checked: a bad package, not a heap failure.
    if (p->certSize == 0) {
        return badPackage("no certificate chain");
    }
    p->certs = staging + p->hdrSize;
    p->ticket = p->certs + p->certSize;
    p->tmd = p->ticket + p->ticketSize;
    if (p->tmdSize < ES_TMD_HEADER_SIZE) {
        return badPackage("TMD shorter than its header");
    }
    // The client sends the ticket by its own length rule.
    if (p->ticketSize < ES_TICKET_SIZE ||
        (ticketFormatVersion(p->ticket) != 0 &&
         (p->ticketSize < ES_TICKET_EXTENSION_SIZE_OFFSET + 4 ||
          p->ticketSize < (uint64_t)ES_TICKET_SIZE + ticketExtensionSize(p->ticket)))) {
        return badPackage("ticket shorter than its length");
    }
    uint32_t numContents = tmdNumContents(p->tmd);
    if (tmdLengthFor(numContents) > p->tmdSize) {
        return badPackage("content records end past the TMD");
    }
    uint64_t contentSize = 0;
    for (uint32_t i = 0; i < numContents; i++) {
        contentSize += roundUp16(tmdContentSizeLow(p->tmd, i));
    }
    printf("  Num contents:\t%d\n", (int)numContents);
    printf("  Content size:\t%d\n", (int)(uint32_t)contentSize);

    // The boot program sends its first content whatever the count says.
    uint64_t sent = contentSize;
    if (tmdTitleId(p->tmd) == BOOT2_TITLE_ID) {
        if (tmdLengthFor(1) > p->tmdSize) {
            return badPackage("content records end past the TMD");
        }
        sent = roundUp16(tmdContentSizeLow(p->tmd, 0));
    }
    if ((uint64_t)p->contentOffset + sent > loadedLength) {
        return badPackage("contents end past the file");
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
        uint32_t length = roundUp16(tmdContentSizeLow(tmd, i));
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
    if (loadedLength >= 4 && be32(staging + WAD_HDR_SIZE_OFFSET) == 0) {
        printf("%s: Empty wadHdr->hdrSize\n", "importWadFile");
        return ES_ERR_INVALID;
    }
    if (loadedLength < WAD_HDR_SIZE) {
        badPackage("file shorter than its header");
        return ES_ERR_INVALID;
    }
    Package p;
    p.hdrSize = be32(staging + WAD_HDR_SIZE_OFFSET);
    p.contentOffset = be32(staging + WAD_CONTENT_OFFSET_OFFSET);
    p.certSize = be32(staging + WAD_CERT_SIZE_OFFSET);
    p.ticketSize = be32(staging + WAD_TICKET_SIZE_OFFSET);
    p.tmdSize = be32(staging + WAD_TMD_SIZE_OFFSET);
    printf("\tHeader size:\t%d\n", (int)p.hdrSize);
    printf("\tContent offset:\t%d\n", (int)p.contentOffset);
    printf("\tCert size:\t%d\n", (int)p.certSize);
    printf("\tTicket size:\t%d\n", (int)p.ticketSize);
    printf("\tTMD size:\t%d\n", (int)p.tmdSize);
    printf("\tMeta size:\t%d\n", (int)be32(staging + WAD_META_SIZE_OFFSET));
    printf("\tCRL size:\t%d\n", (int)be32(staging + WAD_CRL_SIZE_OFFSET));

    if (!checkPackage(&p)) {
        return ES_ERR_INVALID;
    }
    uint64_t titleId = tmdTitleId(p.tmd);

    int rc = 0;
    uint8_t* certs = copySection(p.certs, p.certSize, "cert chain");
    uint8_t* ticket = certs ? copySection(p.ticket, p.ticketSize, "ticket") : NULL;
    uint8_t* tmd = ticket ? copySection(p.tmd, p.tmdSize, "TMD") : NULL;
    if (tmd == NULL) {
        rc = TITLE_ERR_NO_MEMORY;
    } else if (titleId == BOOT2_TITLE_ID) {
        printf("  Importing boot2...\n");
        rc = ES_ImportBoot(ticket, certs, p.certSize, tmd, p.tmdSize, certs, p.certSize, NULL, 0,
                           staging + p.contentOffset, roundUp16(tmdContentSizeLow(tmd, 0)));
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
