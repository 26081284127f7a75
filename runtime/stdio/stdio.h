// Console and host-file input/output of the monitor, over the debug host's requests.
// The monitor never includes the host's <stdio.h>; on the native board these symbols
// are renamed when the monitor is linked, so they never meet the host C library's.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

typedef struct VioFile FILE;  // opaque: the host's handle travels as the pointer value

extern "C" {
int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int vprintf(const char* format, va_list args);
int snprintf(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char* buf, size_t size, const char* format, va_list args);
char* gets(char* buf);
FILE* fopen(const char* path, const char* mode);
size_t fread(void* buf, size_t size, size_t count, FILE* file);
int32_t flen(FILE* file);
int fclose(FILE* file);
}
