// Title commands: index and listing, view, delete, import.
#pragma once
#include <stdint.h>

#include "es/es.h"

extern uint64_t titleIds[256];
extern uint32_t titleIdCount;

int titleListAll(char* rest, uintptr_t context);
int titleView(char* rest, uintptr_t context);
int titleDelete(char* rest, uintptr_t context);
int titleImport(char* rest, uintptr_t context);

void dumpTmdView(const TmdView* view, int withContents);
void dumpTicketView(const TicketView* view);
int deleteEmptyDir(const char* path);
int importWadFile(const char* name);
int readFile(const char* name, void* destination);
