// Console output of the test guests: whole lines through the host's SYS_WRITE0.
#pragma once
#include <stdint.h>

// Appends text to the pending line; newline-terminated lines go out as they fill.
void guestPut(const char* text);
void guestPutHex(uint32_t value);
void guestPutHex64(uint64_t value);
void guestPutDec(int32_t value);
