// Title commands: index and listing, view, delete, import.
#pragma once
#include <stdint.h>

#include "es/es.h"

#define TITLE_INDEX_MAX 256      // entries of the title index
#define TICKET_VIEW_LIST_MAX 10  // ticket views one `view` shows

// Result codes of the title commands' own; all others come from the clients.
#define TITLE_ERR_USAGE (-4)           // usage, invalid index, unconfirmed system title
#define TITLE_ERR_NO_MEMORY (-22)      // kernel heap 0 could not supply a buffer
#define TITLE_ERR_SHORT_READ (-1009)   // a ticket record read came back short
#define TITLE_ERR_SHORT_WRITE (-1010)  // a ticket record write moved less than a record

// Title index: filled by `list` only, read by `view` and `del`.
extern uint64_t titleIds[256];
extern uint32_t titleIdCount;

// Where `view` fetches ticket views: room for 10, on a 32-byte boundary.
extern uint8_t ticketViewListRoundUp32B[2160];
extern uint8_t* const ticketViewList;

// Kinds of title by title ID.
enum TitleKind {
    TITLE_KIND_LOBBY,
    TITLE_KIND_BOOT,
    TITLE_KIND_COMPAT_BOOT,
    TITLE_KIND_COMPAT_APP,
    TITLE_KIND_KERNEL,
    TITLE_KIND_APPLICATION,
    TITLE_KIND_UNCLASSIFIED,
};

// The kind of a title ID, by the first matching rule.
TitleKind titleKindOf(uint64_t titleId);
// 1 for a system title (upper half 1, lower half 1 to 257), else 0.
int isSystemTitle(uint64_t titleId);

// `list`: asks for every installed title, prints them numbered with their kind and keeps
// their IDs in the index. 0, or the failing request's code.
int titleListAll(char* rest, uintptr_t context);
// `view title_index`: the title's TMD view with its contents, then its ticket views.
// 0, TITLE_ERR_USAGE, TITLE_ERR_NO_MEMORY or the failing request's code.
int titleView(char* rest, uintptr_t context);
// `del title_index [-f]`: removes the title, its metadata and its tickets, and the
// directories this leaves empty. 0, TITLE_ERR_USAGE, TITLE_ERR_NO_MEMORY, a client's code
// or the result of the last ticket step.
int titleDelete(char* rest, uintptr_t context);
// `import filename`: imports a title package from the debug host. TITLE_ERR_USAGE without
// a name, else 0 whatever the import's outcome (which it prints).
int titleImport(char* rest, uintptr_t context);

// Prints a TMD view; with withContents set, its content records as well.
void dumpTmdView(const TmdView* view, int withContents);
// Prints one ticket view.
void dumpTicketView(const TicketView* view);
// Removes a directory that has no entries. The entry count when it has some, else the
// delete's result, or the failing count request's code.
int deleteEmptyDir(const char* path);
// Loads the package name into the staging memory and imports it; prints every outcome.
// 0 when the title was imported, else the failing step's code.
int importWadFile(const char* name);
// Loads the whole host file name to destination (at most the staging memory's size).
// 0, or a negative value after printing why.
int readFile(const char* name, void* destination);
