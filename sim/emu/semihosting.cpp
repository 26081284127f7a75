// Semihosting operations served for the guest. The 32-bit convention: r0 names the
// operation, r1 points at a block of words (or, for SYS_WRITEC, SYS_WRITE0 and SYS_EXIT,
// is the argument itself); the answer goes back in r0.
#include "sim/emu/semihosting.h"

#include <cstdio>
#include <string>

#include "runtime/stdio/vio.h"

namespace emu {
namespace {

constexpr uint32_t kApplicationExit = 0x20026;  // SYS_EXIT reason for a normal end

// A negative result travels to the guest as its two's complement, so -1 becomes 0xFFFFFFFF in r0.
HostAnswer value(int32_t v) {
    HostAnswer a;
    a.r0 = uint32_t(v);
    return a;
}

HostAnswer fault(const std::string& what) {
    HostAnswer a;
    a.fault = true;
    a.what = what;
    return a;
}

// Pads to eight digits, so 0x20 gives "0x00000020": ten characters and the NUL, which fit in text.
std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

}  // namespace

bool SemihostServer::words(uint32_t addr, uint32_t* out, int count, HostAnswer& answer) const {
    // A block inside one region (every block a guest builds on its stack or in its data)
    // is found with one lookup.
    if (const uint8_t* p = machine_.translate(addr, 4 * uint32_t(count), false)) {
        for (int i = 0; i < count; i++, p += 4) {
            out[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        }
        return true;
    }
    for (int i = 0; i < count; i++) {
        if (!machine_.read32(addr + 4 * uint32_t(i), out[i])) {
            answer = fault("semihosting block at " + hex(addr) + " lies outside guest memory");
            return false;
        }
    }
    return true;
}

HostAnswer SemihostServer::serve(uint32_t op, uint32_t arg) {
    HostAnswer answer = serveRequest(op, arg);
    // a Ctrl-C ends the run once the request it interrupted is finished
    if (int signal = host::stopSignal(); signal != 0 && !answer.fault && !answer.stop) {
        // A fault or a stop already in the answer keeps its own outcome; otherwise r0 still holds
        // the finished request's result.
        answer.stop = true;
        answer.status = host::stopStatus(signal);
    }
    return answer;
}

HostAnswer SemihostServer::serveRequest(uint32_t op, uint32_t arg) {
    HostAnswer bad;
    uint32_t b[3] = {0, 0, 0};
    auto buffer = [&](uint32_t addr, uint32_t len, bool write) -> uint8_t* {
        static uint8_t empty;
        if (len == 0) {
            return &empty;
        }
        uint8_t* p = machine_.translate(addr, len, write);
        if (p == nullptr) {
            bad = fault("semihosting buffer " + hex(addr) + "+" + std::to_string(len) +
                        " lies outside guest memory");
        }
        return p;
    };
    switch (op) {
        case SYS_OPEN: {
            if (!words(arg, b, 3, bad)) {
                return bad;
            }
            const uint8_t* name = buffer(b[0], b[2], false);
            if (name == nullptr) {
                return bad;
            }
            return value(host_.open(std::string(reinterpret_cast<const char*>(name), b[2]), b[1]));
        }
        case SYS_CLOSE:
            if (!words(arg, b, 1, bad)) {
                return bad;
            }
            return value(host_.close(int32_t(b[0])));
        case SYS_WRITEC: {
            const uint8_t* c = buffer(arg, 1, false);
            if (c == nullptr) {
                return bad;
            }
            host_.writeC(char(*c));
            return value(0);
        }
        case SYS_WRITE0: {
            // The text runs to its NUL through the regions it lies in: one search.
            std::string text;
            uint32_t end = 0;
            if (!machine_.readText(arg, text, end)) {
                return fault("semihosting buffer " + hex(end) + "+1 lies outside guest memory");
            }
            host_.write0(text);
            return value(0);
        }
        case SYS_WRITE: {
            if (!words(arg, b, 3, bad)) {
                return bad;
            }
            const uint8_t* data = buffer(b[1], b[2], false);
            if (data == nullptr) {
                return bad;
            }
            return value(host_.write(int32_t(b[0]), data, b[2]));
        }
        case SYS_READ: {
            if (!words(arg, b, 3, bad)) {
                return bad;
            }
            uint8_t* data = buffer(b[1], b[2], true);
            if (data == nullptr) {
                return bad;
            }
            HostAnswer a = value(host_.read(int32_t(b[0]), data, b[2]));
            if (host_.consoleEnded()) {
                a.stop = true;  // end of console input ends the run
                a.status = host_.endStatus();
            }
            return a;
        }
        case SYS_ISTTY:
            if (!words(arg, b, 1, bad)) {
                return bad;
            }
            return value(host_.isTty(int32_t(b[0])));
        case SYS_SEEK:
            if (!words(arg, b, 2, bad)) {
                return bad;
            }
            return value(host_.seek(int32_t(b[0]), b[1]));
        case SYS_FLEN:
            if (!words(arg, b, 1, bad)) {
                return bad;
            }
            return value(host_.flen(int32_t(b[0])));
        case SYS_ERRNO:
            return value(host_.lastErrno());
        case SYS_EXIT: {
            HostAnswer a;
            a.stop = true;
            a.status = arg == kApplicationExit ? 0 : 1;
            return a;
        }
        default:
            return fault("unknown semihosting operation " + hex(op));
    }
}

}  // namespace emu
