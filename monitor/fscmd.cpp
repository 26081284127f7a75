// Command shell: the command table, the tokenizer, the dispatcher, help, command
// scripts and the prompt loop.
#include "monitor/fscmd.h"

#include <stddef.h>
#include <stdint.h>

#include "runtime/stdio/stdio.h"
#include "runtime/string/string.h"
#include "titles/titles.h"

#define LINE_BUFFER_SIZE 256
// readScriptLine's answer for a line of 255 bytes right before a line end.
#define SCRIPT_ENDS_AFTER_LINE (-1)

// The order is the order of help listings and decides prefix matches.
const CmdEntry commands[] = {
    {"help", help, "help                   - Print this message", (uintptr_t)commands},
    {"source", source, "source <file>          - Execute commands from file", (uintptr_t)commands},
    {"statfs", statfs, "statfs                 - Get file system statistics", 0},
    {"cd", cd, "cd                     - Change to a directory", 0},
    {"ls", ls, "ls                     - List the names of files and directories", 0},
    {"cp", cp, "cp src_file dst_file   - Copy a file", 0},
    {"mv", mv, "mv src_file dst_file   - Move a file", 0},
    {"mkdir", mkdir, "mkdir dirname          - Create a new directory", 0},
    {"rm", rm, "rm name                - Remove a file or directory", 0},
    {"stat", stat, "stat name              - Get file stats", 0},
    {"attr", attr, "attr name              - Get file/dir attributes", 0},
    {"format", format, "format                 - Re-format the NAND flash (requires restart)", 0},
    {"import", titleImport, "import title_name      - Import a title (qpf format) from PC", 0},
    {"list", titleListAll, "list                   - List all titles on NAND", 0},
    {"view", titleView, "view title_index       - View a title in details", 0},
    {"del", titleDelete, "del title_index        - Delete a title of given index", 0},
    {nullptr, nullptr, nullptr, 0},
};

// Cuts the next word at *cursor. Only the space separates words; the spaces behind a
// word become its NUL terminator. Returns 1 with *word at the word, or 0 with *word at
// the empty text that ends the line; *cursor is left on the following word or the NUL.
int getNextToken(char** word, char** cursor) {
    char* p = *cursor;
    while (*p == ' ') {
        p++;
    }
    *word = p;
    if (*p == '\0') {
        *cursor = p;
        return 0;
    }
    while (*p != '\0' && *p != ' ') {
        p++;
    }
    while (*p == ' ') {
        *p++ = '\0';
    }
    *cursor = p;
    return 1;
}

// Runs the entry the first word of line names: its full name, or a prefix of exactly
// one name met before any full-name match. Returns 0 (no word, or a handler ran) or -1
// after reporting an unknown or ambiguous word.
int parseCommand(char* line, const CmdEntry* table) {
    char* cursor = line;
    char* word;
    getNextToken(&word, &cursor);
    size_t n = strnlen(word, LINE_BUFFER_SIZE);
    if (n == 0) {
        return 0;
    }
    const CmdEntry* chosen = nullptr;
    const CmdEntry* candidate = nullptr;
    for (const CmdEntry* entry = table; entry->name != nullptr; entry++) {
        if (strncmp(entry->name, word, n) != 0) {
            continue;
        }
        if (entry->name[n] == '\0') {
            chosen = entry;
            break;
        }
        if (candidate != nullptr) {
            printf("Ambiguous command: '%s'\n", word);
            return -1;
        }
        candidate = entry;
    }
    if (chosen == nullptr) {
        chosen = candidate;
    }
    if (chosen == nullptr) {
        printf("Unknown command: '%s'\n", word);
        return -1;
    }
    chosen->handler(cursor, chosen->context);
    return 0;
}

// Prints the help lines of the entries whose names begin with the first word of rest,
// or a heading and every help line when there is no word. Always 0.
int help(char* rest, uintptr_t table) {
    const CmdEntry* entries = (const CmdEntry*)table;
    char* cursor = rest;
    char* word;
    if (!getNextToken(&word, &cursor)) {
        printf("Possible commands:\n");
        for (const CmdEntry* entry = entries; entry->name != nullptr; entry++) {
            printf("    %s\n", entry->helpText);
        }
        return 0;
    }
    size_t n = strnlen(word, LINE_BUFFER_SIZE);
    for (const CmdEntry* entry = entries; entry->name != nullptr; entry++) {
        if (strncmp(entry->name, word, n) == 0) {
            printf("    %s\n", entry->helpText);
        }
    }
    return 0;
}

// One line buffer per level of nesting: scripts run from scripts must not share one,
// and keeping them out of the stack leaves the small stack to the commands.
static char sourceLines[SOURCE_MAX_DEPTH][LINE_BUFFER_SIZE];
static int sourceDepth;

// Reads one script line into line, one byte per request. A carriage return is dropped
// (it ends the visible text), a newline or NUL ends the line, and a byte that cannot
// be read stays the NUL it was cleared to. At most 255 bytes; always NUL-terminated.
// Returns the bytes dropped from a longer line, or SCRIPT_ENDS_AFTER_LINE.
static int32_t readScriptLine(FILE* file, char* line) {
    for (int i = 0; i < LINE_BUFFER_SIZE - 1; i++) {
        line[i] = '\0';
        fread(&line[i], 1, 1, file);
        char c = line[i];
        if (c == '\r') {
            line[i] = '\0';
            continue;
        }
        if (c == '\n' || c == '\0') {
            line[i] = '\0';
            return 0;
        }
    }
    line[LINE_BUFFER_SIZE - 1] = '\0';
    // A line end right behind the 255 bytes begins an empty next line: the script ends
    // there. Otherwise the rest of the line is read and dropped; it never runs as a line
    // of its own (a cut through "cd aaa...rm /title" would remove /title).
    char c = '\0';
    fread(&c, 1, 1, file);
    if (c == '\n' || c == '\0' || c == '\r') {
        return SCRIPT_ENDS_AFTER_LINE;
    }
    int32_t dropped = 0;
    while (c != '\n' && c != '\0') {
        dropped++;
        c = '\0';
        fread(&c, 1, 1, file);
    }
    return dropped;
}

// Runs the host file named by the first word of rest line by line through the
// dispatcher with the given table, echoing each line; the first empty line ends the
// script. Deeper than SOURCE_MAX_DEPTH levels nothing runs. Always 0.
int source(char* rest, uintptr_t table) {
    char* cursor = rest;
    char* name;
    if (!getNextToken(&name, &cursor)) {
        return 0;
    }
    if (sourceDepth >= SOURCE_MAX_DEPTH) {
        printf("source: too deeply nested, '%s' not run\n", name);
        return 0;
    }
    FILE* file = fopen(name, "rb");
    if (file == nullptr) {
        printf("fopen: unable to source file '%s'\n", name);
        return 0;
    }
    char* line = sourceLines[sourceDepth];
    sourceDepth++;
    for (;;) {
        int32_t dropped = readScriptLine(file, line);
        if (line[0] == '\0') {
            break;
        }
        printf("source: %s\n", line);
        if (dropped > 0) {
            printf("source: line longer than %d characters: its last %d character%s dropped\n",
                   LINE_BUFFER_SIZE - 1, (int)dropped, dropped == 1 ? " was" : "s were");
        }
        // the dispatcher has cut the line behind its first word, so only that shows
        if (parseCommand(line, (const CmdEntry*)table) < 0) {
            printf("Error: %s\n", line);
        }
        if (dropped == SCRIPT_ENDS_AFTER_LINE) {
            break;
        }
    }
    sourceDepth--;
    fclose(file);
    return 0;
}

// The prompt loop: prompt, read a console line, dispatch it; after a failed dispatch
// the help lines of the commands the word begins. Never returns.
void promptLoop(void) {
    static char line[LINE_BUFFER_SIZE];
    for (;;) {
        printf("[Vardo] Enter command: ");
        gets(line);
        if (parseCommand(line, commands) < 0) {
            help(line, (uintptr_t)commands);
        }
    }
}
