// The debug host's requests, shaped as the ARM semihosting operations they are on the
// target board (SVC 0xAB). The native board serves the same calls from the PC directly.
#pragma once
#include <stdint.h>

#define SYS_OPEN 0x01
#define SYS_CLOSE 0x02
#define SYS_WRITEC 0x03
#define SYS_WRITE0 0x04
#define SYS_WRITE 0x05
#define SYS_READ 0x06
#define SYS_ISTTY 0x09
#define SYS_SEEK 0x0A
#define SYS_FLEN 0x0C
#define SYS_ERRNO 0x13
#define SYS_EXIT 0x18

extern "C" {
// Opens a host file (":tt" is the console) with a semihosting open mode; handle or -1.
int32_t vioOpen(const char* name, uint32_t mode);
// Closes a host handle; 0 or -1.
int32_t vioClose(int32_t handle);
// Writes a NUL-terminated text to the console.
void vioWrite0(const char* text);
// Reads up to len bytes; returns the number of bytes NOT read (0 when all arrived).
int32_t vioRead(int32_t handle, void* buf, uint32_t len);
// Length of an open host file, or -1.
int32_t vioFlen(int32_t handle);
}
