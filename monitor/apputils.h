// Number parsing.
#pragma once
#include <stdint.h>

// Hexadecimal after 0x/0X, else decimal; anything else reads as 0; wraps on overflow.
uint32_t atou32(const char* text);
uint32_t asciiToInt(const char* text);
