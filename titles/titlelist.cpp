// Title index and the commands that read it: list, view and delete.
#include <stddef.h>
#include <stdint.h>

#include "es/es.h"
#include "es/es_records.h"
#include "fs/fs.h"
#include "monitor/apputils.h"
#include "monitor/fscmd.h"
#include "runtime/endian.h"
#include "runtime/stdio/stdio.h"
#include "runtime/string/string.h"
#include "runtime/tarn.h"
#include "titles/titles.h"

// titleListAll fills this index, and titleFromIndex turns the number typed after `view` or `del`
// back into an ID. The order is whatever the title service returned, so a number has a meaning
// only against the last listing.
alignas(32) uint64_t titleIds[TITLE_INDEX_MAX];
// Number of valid entries in titleIds. It is zero until the first `list`, so until then `view` and
// `del` refuse any index. Deleting a title does not change it, so the other titles keep their
// numbers until the next `list`.
uint32_t titleIdCount;

// Held as bytes because the views lie one after another at a stride of ES_TICKET_VIEW_SIZE;
// titleView finds view k at ES_TICKET_VIEW_SIZE * k.
alignas(32) uint8_t ticketViewListRoundUp32B[TICKET_VIEW_LIST_MAX * ES_TICKET_VIEW_SIZE];
uint8_t* const ticketViewList = ticketViewListRoundUp32B;

// Ticket deletion hands the service one view on a 32-byte boundary of its own.
alignas(32) static uint8_t ticketViewCopy[ES_TICKET_VIEW_SIZE];

// Path buffers of `del`, each exactly as long as its path and the NUL.
static char titleDirPath[25];
// Seven characters of "/title/", eight hex digits and the NUL make 16. snprintf would silently cut
// a longer path and so name another directory; resize the buffer together with its format.
static char titleGroupPath[16];
static char metaPath[64];
static char ticketFilePath[30];
static char scratchTicketPath[18];
static char ticketGroupPath[18];

// The upper half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// The lower half goes through uint32_t so that no sign bits spill into the upper one. TITLE_ID(1,
// 0x101) gives 0x0000000100000101.
#define TITLE_ID(upper, lower) (((uint64_t)(upper) << 32) | (uint32_t)(lower))

// Kinds by ranges of the whole 64-bit ID, tested in order; the first row that holds the
// ID names its kind. The last row holds every ID.
struct TitleKindRow {
    // Both ends are inclusive, so a row for a single title repeats its ID in first and last.
    uint64_t first;
    uint64_t last;
    TitleKind kind;
    const char* suffix;  // printed after the ID by `list`; may take the lower half
};

// The first six rows do not overlap, so their order among themselves is free, but the catch-all
// must stay last or it would hide the rows after it. What reaches it is any ID below TITLE_ID(1,
// 1), such as TITLE_ID(1, 0).
static const TitleKindRow titleKindRows[] = {
    {TITLE_ID(1, 2), TITLE_ID(1, 2), TITLE_KIND_LOBBY, " - Lobby\n"},
    {TITLE_ID(1, 1), TITLE_ID(1, 1), TITLE_KIND_BOOT, " - Boot\n"},
    {TITLE_ID(1, 0x100), TITLE_ID(1, 0x100), TITLE_KIND_COMPAT_BOOT, " - Compat Boot (rq.wad)\n"},
    {TITLE_ID(1, 0x101), TITLE_ID(1, 0x101), TITLE_KIND_COMPAT_APP, " - Compat App (tavo.wad)\n"},
    {TITLE_ID(1, 3), TITLE_ID(1, 255), TITLE_KIND_KERNEL, " - TARN %d\n"},
    {TITLE_ID(1, 0x102), UINT64_MAX, TITLE_KIND_APPLICATION, " - Application\n"},
    {0, UINT64_MAX, TITLE_KIND_UNCLASSIFIED, " - ?\n"},
};

// The loop has no end test: it relies on the last row accepting any ID and would run off the table
// without it. For 0x0000000100000009 the four single-title rows fail, then the range 3 to 255
// matches and the kernel row is returned.
static const TitleKindRow* titleKindRowOf(uint64_t titleId) {
    const TitleKindRow* row = titleKindRows;
    while (titleId < row->first || titleId > row->last) {
        row++;
    }
    return row;
}

TitleKind titleKindOf(uint64_t titleId) {
    return titleKindRowOf(titleId)->kind;
}

// One span covering the boot, lobby, kernel and two compat rows of the table: lower halves 1 to
// 0x101 under upper half 1. 0x0000000100000102 is the first ID above it. titleDelete uses the
// answer to choose between direct file system work and the title service.
int isSystemTitle(uint64_t titleId) {
    return titleId >= TITLE_ID(1, 1) && titleId <= TITLE_ID(1, 0x101);
}

int titleListAll(char*, uintptr_t) {
    // The list is fetched in two calls: a null array asks for the count alone, the second call
    // fills the array. The count goes straight into the global, so an empty card also empties the
    // index that `view` and `del` check against.
    int rc = ES_ListTitlesOnCard(NULL, &titleIdCount);
    if (rc != 0) {
        printf("Failed to get number of titles, rc=%d\n", rc);
        return rc;
    }
    printf("Number of titles: %d\n", (int)titleIdCount);
    if (titleIdCount == 0) {
        return 0;
    }
    // The cap must come before the second call, which receives the count along with an array of
    // TITLE_INDEX_MAX entries. Titles beyond it get no number and cannot be viewed or deleted by
    // index.
    if (titleIdCount > TITLE_INDEX_MAX) {
        printf("Can only retrieve up to %d titles\n", TITLE_INDEX_MAX);
        titleIdCount = TITLE_INDEX_MAX;
    }
    memset(titleIds, 0, sizeof(titleIds));
    rc = ES_ListTitlesOnCard(titleIds, &titleIdCount);
    if (rc != 0) {
        printf("Failed to get list of titles, rc=%d\n", rc);
        return rc;
    }
    printf("List of title IDs:\n");
    for (uint32_t i = 0; i < titleIdCount; i++) {
        unsigned upper = (uint32_t)(titleIds[i] >> 32);
        unsigned lower = (uint32_t)titleIds[i];
        printf(" %3d: 0x%08x%08x", (int)i, upper, lower);
        // The suffix is itself the format string. The kernel row alone has a %d, and printf
        // ignores the spare argument for the others. 0x0000000100000024 prints " - TARN 36".
        printf(titleKindRowOf(titleIds[i])->suffix, (int)lower);
    }
    return 0;
}

// Trusts the content count in the view: the caller must have checked that the buffer holds that
// many records, as viewTmd does before calling.
void dumpTmdView(const TmdView* view, int withContents) {
    uint64_t titleId = tmdViewTitleId(view);
    uint16_t titleVersion = tmdViewTitleVersion(view);
    TitleKind kind = titleKindOf(titleId);
    // A kernel's number is the lower half of its ID, and its version splits into two bytes: lower
    // half 9 with version 0x0203 prints "TARN 9.2.3". The lobby instead shows the lower half of
    // its system version, which names the kernel it asks for. Other kinds get no heading.
    if (kind == TITLE_KIND_KERNEL) {
        printf("\n  Title: TARN %d.%d.%d\n\n", (int)(uint32_t)titleId, titleVersion >> 8,
               titleVersion & 0xff);
    } else if (kind == TITLE_KIND_LOBBY) {
        printf("\n  Title: Lobby (TARN %d)\n\n", (int)(uint32_t)tmdViewSysVersion(view));
    }
    printf("  ----- TMD View ----\n");
    printf("  Version:\t%d\tSys Version:\t0x%016llx\n", tmdViewVersion(view),
           (unsigned long long)tmdViewSysVersion(view));
    printf("  Group ID:\t%d\tTitle ID:\t0x%016llx\n", tmdViewGroupId(view),
           (unsigned long long)titleId);
    printf("  Title Type:\t%d\tTitle Version:\t0x%04x\n", (int)tmdViewTitleType(view),
           titleVersion);
    uint32_t numContents = tmdViewNumContents(view);
    printf("  Number of contents: %d\n", (int)numContents);
    if (withContents) {
        printf("  Contents:\n");
        for (uint32_t k = 0; k < numContents; k++) {
            printf("   -> Index: %3d  ID: 0x%08x  Type: 0x%08x  Size: 0x%llx\n",
                   tmdViewContentIndex(view, k), (unsigned)tmdViewContentId(view, k),
                   tmdViewContentType(view, k), (unsigned long long)tmdViewContentSize(view, k));
        }
    }
    printf("\n");
}

void dumpTicketView(const TicketView* view) {
    printf("  ----- Ticket View ----\n");
    printf("  Version:\t\t%d\t\tTitle ID:\t0x%016llx\n", ticketViewVersion(view),
           (unsigned long long)ticketViewTitleId(view));
    // The shift keeps the upper 32 bits of the ticket ID, so tickets that differ only in the lower
    // half look alike here. rewriteTicketFile compares and prints the whole 64 bits.
    printf("  Ticket ID:\t\t0x%08x\tDevice ID:\t0x%08x\n",
           (unsigned)(ticketViewTicketId(view) >> 32), (unsigned)ticketViewDeviceId(view));
    printf("  Sys Access Mask:\t0x%04x\tTicket Version: 0x%04x\n", ticketViewSysAccessMask(view),
           ticketViewTicketVersion(view));
    printf("  Access Title ID:\t0x%08x\tAccess Title Mask: 0x%08x\n",
           (unsigned)ticketViewAccessTitleId(view), (unsigned)ticketViewAccessTitleMask(view));
    printf("  License Type:\t%d\n", ticketViewLicenseType(view));
    printf("  cidx Mask (512 bits):");
    const uint8_t* mask = ticketViewCidxMask(view);
    for (uint32_t i = 0; i < ES_TICKET_VIEW_CIDX_MASK_SIZE; i++) {
        // Starts a new row before bytes 0, 16, 32 and so on, which also ends the label line above.
        if (i % 16 == 0) {
            printf("\n    ");
        }
        printf("%02x ", mask[i]);
    }
    printf("\n");
}

// Cuts the index word of `view` or `del` and checks it against the index. Returns 1 with
// *titleId set, or 0 after printing the usage or invalid-index line.
static int titleFromIndex(char** cursor, const char* usage, uint64_t* titleId) {
    char* word;
    if (!getNextToken(&word, cursor)) {
        printf("%s", usage);
        return 0;
    }
    // Kept unsigned so that one comparison covers both ends: -1 becomes 4294967295, which is never
    // below a 32-bit count. With five titles listed, 0 to 4 pass and 5 is refused with "max=5",
    // the count rather than the highest index.
    uint32_t index = asciiToInt(word);
    if (index >= titleIdCount) {
        printf("Invalid title index %d, max=%d\n", (int)index, (int)titleIdCount);
        return 0;
    }
    *titleId = titleIds[index];
    return 1;
}

// The TMD part of `view`. Returns 1 to go on to the tickets, or 0 with *result set.
static int viewTmd(uint64_t titleId, int* result) {
    // The number of contents really present, kept to be compared with the TMD's own count further
    // down.
    uint32_t onCard = 0;
    int rc = ES_ListTitleContentsOnCard(titleId, NULL, &onCard);
    // A title without contents can still have tickets, so not-found is no failure here or at the
    // TMD view size below; titleView goes on to the ticket part.
    if (rc == ISFS_ERR_NOT_FOUND) {
        return 1;
    }
    if (rc != 0) {
        printf("Failed to get list of contents, rc=%d\n", rc);
        *result = rc;
        return 0;
    }
    uint32_t size = 0;
    rc = ES_GetTmdView(titleId, NULL, &size);
    if (rc == ISFS_ERR_NOT_FOUND) {
        printf("Failed to get TMD view size - non-existent, rc=%d\n", rc);
        return 1;
    }
    if (rc != 0 || size == 0) {
        printf("Failed to get TMD view size , rc=%d\n", rc);
        *result = rc;
        return 0;
    }
    TmdView* view = (TmdView*)TARN_AllocAligned(0, size, 64);
    if (view == NULL) {
        printf("Failed to allocate TMD view (%d bytes)\n", (int)size);
        *result = TITLE_ERR_NO_MEMORY;
        return 0;
    }
    // Stays 0 on each failing branch, so they all meet at the one TARN_Free below instead of
    // returning past it.
    int go = 0;
    rc = ES_GetTmdView(titleId, view, &size);
    // The order of the tests matters. The content count lies in the head of the view, so the size
    // must cover the head before the count is read, and the count must fit the size before
    // dumpTmdView walks the records.
    if (rc != 0) {
        printf("Failed to get TMD view, rc=%d\n", rc);
        *result = rc;
    } else if (size < ES_TMD_VIEW_HEAD_SIZE ||
               size < ES_TMD_VIEW_HEAD_SIZE +
                          ES_TMD_VIEW_CONTENT_SIZE * (uint32_t)tmdViewNumContents(view)) {
        // Its records would lie past the buffer.
        printf("Bad TMD view (%d bytes)\n", (int)size);
        *result = ES_ERR_INVALID;
    } else if (tmdViewTitleId(view) != titleId) {
        printf("Error: titleIds do not match!\n%016llx!= %016llx\n",
               (unsigned long long)tmdViewTitleId(view), (unsigned long long)titleId);
        *result = 0;
    } else {
        // A difference is reported but does not stop the view. A title whose TMD names three
        // contents, one of them missing, prints "OnCard=2 Tmd=3" and then the full dump.
        if (tmdViewNumContents(view) != onCard) {
            printf("Number of contents are different: OnCard=%d Tmd=%d\n", (int)onCard,
                   tmdViewNumContents(view));
        }
        dumpTmdView(view, 1);
        go = 1;
    }
    TARN_Free(0, view);
    return go;
}

int titleView(char* rest, uintptr_t) {
    char* cursor = rest;
    uint64_t titleId;
    if (!titleFromIndex(&cursor, "Usage: view title_index\n", &titleId)) {
        return TITLE_ERR_USAGE;
    }
    int rc = 0;
    // A zero return means stop, not necessarily failure: after mismatched title IDs rc is 0, and
    // the command ends without showing tickets.
    if (!viewTmd(titleId, &rc)) {
        return rc;
    }
    uint32_t count = 0;
    rc = ES_GetTicketViews(titleId, NULL, &count);
    if (rc != 0) {
        printf("Failed to get Ticket view size , rc=%d\n", rc);
        return rc;
    }
    if (count == 0) {
        printf("Error: Title (0x%016llx) has no ticket\n", (unsigned long long)titleId);
        return 0;
    }
    // ticketViewList has room for TICKET_VIEW_LIST_MAX views, so the count is cut before the call
    // that fills it. deleteTitleTickets has no such limit, because it allocates by the count.
    if (count > TICKET_VIEW_LIST_MAX) {
        printf("Number of tickets (%d) is greater than max (%d) allowed\n", (int)count,
               TICKET_VIEW_LIST_MAX);
        printf("Can only retrieve max (%d) tickets\n", TICKET_VIEW_LIST_MAX);
        count = TICKET_VIEW_LIST_MAX;
    }
    rc = ES_GetTicketViews(titleId, (TicketView*)ticketViewList, &count);
    if (rc != 0) {
        printf("Failed to get Ticket view, rc=%d\n", rc);
        return rc;
    }
    for (uint32_t k = 0; k < count; k++) {
        dumpTicketView((const TicketView*)(ticketViewList + ES_TICKET_VIEW_SIZE * k));
    }
    return 0;
}

// The result has three meanings: 0 when the directory was deleted, the number of entries when it
// was left alone, otherwise a file system code. A missing directory leaves count at 0, so the
// delete is tried and its not-found code returned without a message.
int deleteEmptyDir(const char* path) {
    uint32_t count = 0;
    int rc = ISFS_ReadDir(path, NULL, &count);
    if (rc != 0 && rc != ISFS_ERR_NOT_FOUND) {
        printf("Failed to get number of directory elements (%s), rc=%d\n", path, rc);
        return rc;
    }
    if (count != 0) {
        return (int)count;
    }
    rc = ISFS_Delete(path);
    if (rc != 0 && rc != ISFS_ERR_NOT_FOUND) {
        printf("Failed to delete directory (%s), rc=%d\n", path, rc);
    }
    return rc;
}

// A system title lives directly in the file system: its directory, and its group
// directory once that is empty.
static int deleteSystemTitleDir(unsigned upper, unsigned lower) {
    snprintf(titleDirPath, sizeof(titleDirPath), "%s/%08x/%08x", "/title", upper, lower);
    snprintf(titleGroupPath, sizeof(titleGroupPath), "%s/%08x", "/title", upper);
    // A missing title directory ends the function here with not-found, which titleDelete accepts,
    // and the group directory is then left as it is.
    int rc = ISFS_Delete(titleDirPath);
    if (rc != 0) {
        printf("Failed to delete directory (%s), rc=%d\n", titleDirPath, rc);
        return rc;
    }
    uint32_t count = 0;
    rc = ISFS_ReadDir(titleGroupPath, NULL, &count);
    if (rc != 0 && rc != ISFS_ERR_NOT_FOUND) {
        printf("Failed to read dir (%s), rc=%d\n", titleGroupPath, rc);
        return rc;
    }
    // System titles share upper half 1, so their group is /title/00000001 and it normally still
    // holds other titles. That is a success, not a failure to tidy up.
    if (count != 0) {
        return rc;
    }
    rc = ISFS_Delete(titleGroupPath);
    if (rc != 0) {
        printf("Failed to delete directory (%s), rc=%d\n", titleGroupPath, rc);
    }
    return rc;
}

// Removes the metadata file and the directories it leaves empty. 0 to go on, else the
// failing delete's code after its lines.
static int deleteTitleMeta(uint64_t titleId) {
    snprintf(metaPath, 64, "/meta/%08x/%08x/title.met", (unsigned)(titleId >> 32),
             (unsigned)titleId);
    int rc = ISFS_Delete(metaPath);
    // Not every title has a metadata file, so a missing one counts as deleted and the directories
    // are still tried.
    if (rc != 0 && rc != ISFS_ERR_NOT_FOUND) {
        printf("Failed to delete file (%s), rc=%d\n", metaPath, rc);
        printf("Failed to delete (meta) of title ID (0x%016llx), rc=%d\n",
               (unsigned long long)titleId, rc);
        return rc;
    }
    *strrchr(metaPath, '/') = '\0';
    // The path is shortened in place, child before parent, since the parent can become empty only
    // once the child is gone: /meta/00000001/00000009/title.met is cut to /meta/00000001/00000009,
    // then to /meta/00000001. The results are ignored, as a directory still in use must not stop
    // the deletion.
    deleteEmptyDir(metaPath);
    *strrchr(metaPath, '/') = '\0';
    deleteEmptyDir(metaPath);
    return 0;
}

// Cuts the ticket that view names out of its system title's ticket file, one record at
// a time through the scratch file. 0 on success, else the step's code.
static int rewriteTicketFile(const TicketView* view) {
    uint64_t titleId = ticketViewTitleId(view);
    uint64_t dropId = ticketViewTicketId(view);
    unsigned upper = (uint32_t)(titleId >> 32);
    unsigned lower = (uint32_t)titleId;
    snprintf(ticketFilePath, sizeof(ticketFilePath), "%s/%08x/%08x.tik", "/ticket", upper, lower);
    snprintf(scratchTicketPath, sizeof(scratchTicketPath), "/tmp/%08x.tik", lower);

    // The variables that the cleanup tests are set before the first goto. -1 and null mean nothing
    // to release, and C++ does not allow a jump past an initialised declaration in the same scope.
    int in = -1;
    int out = -1;
    ISFSFileStats* stats = NULL;
    uint8_t* record = NULL;
    int r;
    uint32_t written = 0;

    in = ISFS_Open(ticketFilePath, ISFS_OPEN_READ);
    if (in < 0) {
        printf("Failed to open ticket file (%s), rc=%d\n", ticketFilePath, in);
        r = in;
        goto done;
    }
    stats = (ISFSFileStats*)TARN_AllocAligned(0, sizeof(ISFSFileStats), 32);
    record = (uint8_t*)TARN_AllocAligned(0, ES_TICKET_SIZE, 32);
    if (stats == NULL || record == NULL) {
        printf("Failed to allocate ticket record buffers\n");
        r = TITLE_ERR_NO_MEMORY;
        goto done;
    }
    r = ISFS_GetFileStats(in, stats);
    if (r != 0) {
        printf("Failed to stat ticket file (%s), rc=%d\n", ticketFilePath, r);
        goto done;
    }
    r = ISFS_CreateFile(scratchTicketPath, 0, ISFS_ACCESS_RW, ISFS_ACCESS_RW, ISFS_ACCESS_NONE);
    if (r == ISFS_ERR_EXISTS) {
        r = ISFS_SetAttr(scratchTicketPath, 0, 0, 0, ISFS_ACCESS_RW, ISFS_ACCESS_RW,
                         ISFS_ACCESS_NONE);
        if (r != 0) {
            printf("Failed to set attr to file (%s), rc=%d\n", scratchTicketPath, r);
            goto done;
        }
    } else if (r != 0) {
        printf("Failed to create file (%s), rc=%d\n", scratchTicketPath, r);
        goto done;
    }
    out = ISFS_Open(scratchTicketPath, ISFS_OPEN_WRITE);
    if (out < 0) {
        r = out;
        goto done;
    }
    // The file is read as a plain array of records of ES_TICKET_SIZE bytes. The original is only
    // read here, so a failed read or write leaves it as it was.
    for (uint32_t j = 0, m = stats->length / ES_TICKET_SIZE; j < m; j++) {
        if (ISFS_Read(in, record, ES_TICKET_SIZE) != (int32_t)ES_TICKET_SIZE) {
            r = TITLE_ERR_SHORT_READ;
            goto done;
        }
        uint64_t id = ticketId(record);
        // Each record with this ID is left out, so duplicates go together. If none matches, the
        // file is copied whole and replaced by its equal.
        if (id == dropId) {
            continue;
        }
        if (ISFS_Write(out, record, ES_TICKET_SIZE) != (int32_t)ES_TICKET_SIZE) {
            r = TITLE_ERR_SHORT_WRITE;
            goto done;
        }
        printf("Copied ticket %llx\n", (unsigned long long)id);
        written += ES_TICKET_SIZE;
    }
    // Both files are closed before the rename or deletes below, and the handles go back to -1 so
    // that the cleanup does not close them a second time.
    ISFS_Close(in);
    in = -1;
    ISFS_Close(out);
    out = -1;

    // Of three tickets with one dropped, two records were written and the scratch file takes the
    // place of the ticket file. Zero means the dropped ticket was the last one.
    if (written != 0) {
        r = ISFS_Rename(scratchTicketPath, ticketFilePath);
        if (r != 0) {
            printf("Failed to rename file (%s), rc=%d\n", ticketFilePath, r);
        }
        goto done;
    }
    // Nothing left of the file: it goes, and its group directory once that is empty.
    ISFS_Delete(scratchTicketPath);
    ISFS_Delete(ticketFilePath);
    snprintf(ticketGroupPath, sizeof(ticketGroupPath), "/ticket/%08x", upper);
    {
        // The surrounding braces keep this initialised variable out of the scope of the label,
        // which the earlier gotos could otherwise not jump to. A group directory that still has
        // entries leaves r at 0.
        uint32_t count = 0;
        r = ISFS_ReadDir(ticketGroupPath, NULL, &count);
        if (r == 0 && count == 0) {
            r = ISFS_Delete(ticketGroupPath);
            if (r != 0) {
                printf("Failed to delete (%s), rc=%d\n", ticketGroupPath, r);
            }
        }
    }

// Reached on success as well as failure, with r already holding the result; the releases below do
// not change it.
done:
    if (in >= 0) {
        ISFS_Close(in);
    }
    if (out >= 0) {
        ISFS_Close(out);
    }
    if (stats != NULL) {
        TARN_Free(0, stats);
    }
    if (record != NULL) {
        TARN_Free(0, record);
    }
    return r;
}

// Deletes every ticket of the title; the result of the last ticket step decides.
static int deleteTitleTickets(uint64_t titleId, int system) {
    uint32_t count = 0;
    int r = ES_GetTicketViews(titleId, NULL, &count);
    if (r != 0) {
        printf("Failed to get Ticket view size, rc=%d\n", r);
        return r;
    }
    if (count == 0) {
        return 0;
    }
    // A count the heap could never hold would wrap the array's length.
    uint8_t* views = NULL;
    if (count <= UINT32_MAX / ES_TICKET_VIEW_SIZE) {
        views = (uint8_t*)TARN_AllocAligned(0, count * ES_TICKET_VIEW_SIZE, 64);
    }
    if (views == NULL) {
        printf("Failed to allocate %d ticket views\n", (int)count);
        return TITLE_ERR_NO_MEMORY;
    }
    // The list is taken once, before anything is deleted, so the loop does not depend on how the
    // remaining tickets shift as each one goes.
    r = ES_GetTicketViews(titleId, (TicketView*)views, &count);
    if (r != 0) {
        printf("Failed to get list of Ticket view, rc=%d\n", r);
    } else {
        for (uint32_t k = 0; k < count; k++) {
            // Only the start of the array is sure to be aligned; later views fall wherever the
            // stride puts them, hence the copy.
            memcpy(ticketViewCopy, views + ES_TICKET_VIEW_SIZE * k, ES_TICKET_VIEW_SIZE);
            const TicketView* view = (const TicketView*)ticketViewCopy;
            // Each call for a system title rewrites the whole ticket file without one ticket:
            // three tickets mean passes that keep two, one and none, and the last removes the
            // file. A failure is printed and the loop moves on to the next view.
            r = system ? rewriteTicketFile(view) : ES_DeleteTicket(view);
            if (r != 0) {
                printf("Failed to delete ticket, rc=%d\n", r);
            }
        }
    }
    TARN_Free(0, views);
    return r;
}

int titleDelete(char* rest, uintptr_t) {
    char* cursor = rest;
    uint64_t titleId;
    if (!titleFromIndex(&cursor, "Usage: del title_index [-f]\n", &titleId)) {
        return TITLE_ERR_USAGE;
    }
    char* flag;
    // The flag is compared only if a word was found, as it is otherwise unset. Two characters are
    // compared, so "-force" confirms too.
    int confirmed = getNextToken(&flag, &cursor) && strncmp(flag, "-f", 2) == 0;
    int system = isSystemTitle(titleId);
    // Nothing has been deleted up to this point. Without the flag a system title gives a usage
    // error, while an ordinary one gives a notice and 0.
    if (!confirmed) {
        if (system) {
            printf("Cannot delete system title (0x%016llx) - Use \"del title_id -f\"\n",
                   (unsigned long long)titleId);
            return TITLE_ERR_USAGE;
        }
        printf("No confirmation to delete title (0x%016llx)\n", (unsigned long long)titleId);
        return 0;
    }

    int r = system ? deleteSystemTitleDir((unsigned)(titleId >> 32), (unsigned)titleId)
                   : ES_DeleteTitle(titleId);
    // Not-found passes, so a title whose contents are already gone can be deleted again to clear
    // its metadata and tickets. Any other error stops before those are touched.
    if (r != 0 && r != ISFS_ERR_NOT_FOUND) {
        printf("Failed to delete title ID (0x%016llx), rc=%d\n", (unsigned long long)titleId, r);
        return r;
    }
    r = deleteTitleMeta(titleId);
    if (r != 0) {
        return r;
    }
    r = deleteTitleTickets(titleId, system);
    // A title without tickets comes back as 0 and is reported as deleted. Not-found is reported as
    // OK as well, but is still what the function returns.
    if (r == 0 || r == ISFS_ERR_NOT_FOUND) {
        printf("Deleting title ID (0x%016llx) -> OK\n", (unsigned long long)titleId);
    } else {
        printf("Failed to delete (tickets) of title ID (0x%016llx), rc=%d\n",
               (unsigned long long)titleId, r);
    }
    return r;
}
