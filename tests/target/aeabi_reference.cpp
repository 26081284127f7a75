// Host half of the compiler-helper self-test: the table's results as the host's own
// arithmetic computes them, for comparison with the guest's.
#include <cstdio>

#include "tests/target/aeabi_cases.h"

void casesPut(const char* text) {
    std::fputs(text, stdout);
}

int main() {
    runAeabiCases();
    std::fputs("done\n", stdout);
    return 0;
}
