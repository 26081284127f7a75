#include "tests/es/buffers.h"

#include <cstring>

#include "runtime/endian.h"

namespace estest {

Buffers& bufs() {
    static Buffers b;
    return b;
}

void resetBuffers() {
    Buffers& b = bufs();
    std::memset(&b, 0, sizeof b);
    setBe16(b.tmd + 478, kTmdContents);
    setBe64(b.tmd + 396, kTitleId);
    setBe16(b.tmd3 + 478, 3);
    setBe16(b.bigTmd + 478, 512);
    b.extTicket[444] = 1;
    setBe32(b.extTicket + 680, 168);
    // Bytes 680 to 683 of a plain ticket are not an extension length.
    setBe32(b.ticket + 680, 0x00000100);
}

}  // namespace estest
