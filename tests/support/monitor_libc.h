// The monitor's own C library routines as the native build renames them, for tests
// that call them next to the host's C library.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct VioFile;

extern "C" {
int vardo_printf(const char* format, ...);
int vardo_vprintf(const char* format, va_list args);
int vardo_snprintf(char* buf, size_t size, const char* format, ...);
int vardo_vsnprintf(char* buf, size_t size, const char* format, va_list args);
char* vardo_gets(char* buf);
VioFile* vardo_fopen(const char* path, const char* mode);
size_t vardo_fread(void* buf, size_t size, size_t count, VioFile* file);
int32_t vardo_flen(VioFile* file);
int vardo_fclose(VioFile* file);
void* vardo_memcpy(void* dst, const void* src, size_t n);
void* vardo_memmove(void* dst, const void* src, size_t n);
void* vardo_memset(void* dst, int value, size_t n);
int vardo_memcmp(const void* a, const void* b, size_t n);
size_t vardo_strlen(const char* s);
size_t vardo_strnlen(const char* s, size_t max);
char* vardo_strncpy(char* dst, const char* src, size_t n);
int vardo_strncmp(const char* a, const char* b, size_t n);
int vardo_strcmp(const char* a, const char* b);
char* vardo_strrchr(const char* s, int c);
}
