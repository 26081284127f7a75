// The memory and string routines the monitor carries itself.
#pragma once
#include <stddef.h>

extern "C" {
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int value, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
// Writes exactly n bytes: a shorter src is padded with NULs, while one of n or more characters
// leaves dst without a terminator.
char* strncpy(char* dst, const char* src, size_t n);
int strncmp(const char* a, const char* b, size_t n);
int strcmp(const char* a, const char* b);
char* strrchr(const char* s, int c);
}
