// A million kernel calls in a row, for the cost of one trap round trip on the target.
#include "runtime/tarn.h"
#include "tests/target/guests/guest_io.h"

int main(void) {
    int32_t sum = 0;
    for (int i = 0; i < 1000000; i++) {
        sum += TARN_GetProcessId();
    }
    guestPut("sum ");
    guestPutDec(sum);
    guestPut("\n");
    return 0;
}
