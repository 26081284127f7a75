// The operand table of the compiler-helper self-test, shared by guest and host builds.
#pragma once
#include <stdint.h>

// Writes one output line (supplied by each build).
void casesPut(const char* text);
// Runs every case and writes one line per operation.
void runAeabiCases(void);
