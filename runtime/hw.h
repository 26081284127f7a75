// Device hardware the monitor reads directly.
#pragma once
#include <stdint.h>

#include "runtime/memmap.h"

#if defined(VARDO_TARGET)
static inline uint32_t readTickCounter(void) {
    return *(volatile uint32_t*)VARDO_TICK_COUNTER;
}
#else
// The native board has no such register; its tick source stands in for it.
extern "C" uint32_t boardReadTickCounter(void);
static inline uint32_t readTickCounter(void) {
    return boardReadTickCounter();
}
#endif
