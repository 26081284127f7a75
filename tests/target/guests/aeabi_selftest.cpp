// Guest half of the compiler-helper self-test: the table's results as the target's
// helpers compute them.
#include "tests/target/aeabi_cases.h"
#include "tests/target/guests/guest_io.h"

void casesPut(const char* text) {
    guestPut(text);
}

int main(void) {
    runAeabiCases();
    guestPut("done\n");
    return 0;
}
