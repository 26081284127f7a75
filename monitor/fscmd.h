// Command shell (tokenizer, dispatcher, help, scripts) and the file-system commands.
#pragma once
#include <stdint.h>

// A command handler: the rest of the line (writable, NUL-terminated) and the entry's
// context word; returns a status nobody reads.
typedef int (*CmdHandler)(char* rest, uintptr_t context);

// One row of a command table; a null name ends the table.
struct CmdEntry {
    const char* name;
    CmdHandler handler;
    const char* helpText;
    uintptr_t context;
};

// The monitor's command table: 16 entries and the terminator.
extern const CmdEntry commands[];

// Cuts the next space-separated word at *cursor: returns 1 and points *word at it (now
// NUL-terminated), or 0 with *word at an empty text. *cursor ends on the next word.
int getNextToken(char** word, char** cursor);

// Runs the command the first word of line names; 0, or -1 after an unknown/ambiguous word.
int parseCommand(char* line, const CmdEntry* table);

// Prints help lines of the table; always 0.
int help(char* rest, uintptr_t table);

// Runs a script file from the debug host through parseCommand; always 0.
int source(char* rest, uintptr_t table);

// Deepest nesting of `source` (scripts run from scripts).
#define SOURCE_MAX_DEPTH 4

// Working directory and file buffer of the file-system commands.
extern char cur[64];
extern uint8_t buf[16384];

int isfsCmdInit(void);
void getAbsolutePath(const char* name, char* path);

int cd(char* rest, uintptr_t context);
int ls(char* rest, uintptr_t context);
int mkdir(char* rest, uintptr_t context);
int rm(char* rest, uintptr_t context);
int cp(char* rest, uintptr_t context);
int mv(char* rest, uintptr_t context);
int stat(char* rest, uintptr_t context);
int attr(char* rest, uintptr_t context);
int statfs(char* rest, uintptr_t context);
int format(char* rest, uintptr_t context);

// Writes the name of an access value (cut to size) into area; returns area.
char* access(char* area, uint32_t size, uint32_t value);

// The prompt loop; never returns.
void promptLoop(void);
