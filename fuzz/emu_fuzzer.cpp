// A guest's requests through the target board's dispatch: kernel traps by number with
// six argument words into the kernel model of a big-endian process, and semihosting
// argument blocks through the emulator's server, over the emulator's own memory map.
// Nothing may crash or touch memory outside the guest's regions.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/byte_reader.h"
#include "fuzz/emu_format.h"
#include "fuzz/model.h"
#include "runtime/stdio/vio.h"
#include "sim/emu/machine.h"
#include "sim/emu/process.h"
#include "sim/emu/semihosting.h"

namespace {

using namespace fuzzing::emulator;

struct Guest {
    std::unique_ptr<emu::Machine> machine;
    uint8_t* data = nullptr;
    uint8_t* heap = nullptr;
};

Guest& guest() {
    static Guest g = [] {
        emu::ElfImage image;
        image.entry = kImageBase;
        emu::Segment code;
        code.vaddr = kImageBase;
        code.memSize = 0x1000;
        code.readable = code.writable = code.executable = true;
        image.segments.push_back(code);
        Guest made;
        made.machine = std::make_unique<emu::Machine>(image, emu::Machine::Config{});
        made.data = made.machine->addRegion("staging", kDataBase, kDataSize, true);
        made.heap = made.machine->addRegion("heap 0", VARDO_HEAP_BASE, kHeapSize, true);
        return made;
    }();
    return g;
}

uint32_t argument(fuzzing::ByteReader& in) {
    uint8_t tag = in.u8() % kTagCount;
    uint32_t v = in.u32();
    switch (tag) {
        case kData:
            return kDataBase + v % kDataSize;
        case kHeap:
            return VARDO_HEAP_BASE + v % kHeapSize;
        case kSmall:
            return v & 0xff;
        default:
            return v;
    }
}

// Keeps the host files a request may open to a few names in the scratch directory: the
// name's bytes are rewritten in guest memory before the server reads them. The console's
// name stays as it is.
void confineName(const emu::Machine& m, uint32_t block) {
    uint32_t name = 0, length = 0;
    if (!m.read32(block, name) || !m.read32(block + 8, length) || length == 0) {
        return;
    }
    uint8_t* p = m.translate(name, length, true);
    if (p == nullptr || (length == 3 && std::memcmp(p, ":tt", 3) == 0)) {
        return;
    }
    uint8_t pick = p[length - 1];
    std::memset(p, 0, length);
    p[0] = 'f';
    if (length > 1) {
        p[1] = char('0' + pick % 4);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzing::keepArtifactsHere(argc, argv);
    (void)fuzzing::scratchDir("vardo-emu-fuzz");
    (void)fuzzing::sampleImage();
    (void)guest();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::InScratchDir here(fuzzing::scratchDir(""));
    Guest& g = guest();
    fuzzing::ByteReader in(data, size);
    struct Request {
        bool host;
        uint32_t number;
        uint32_t args[6];
    };
    Request requests[64];
    uint8_t count = in.u8() % 64;
    for (uint8_t i = 0; i < count; i++) {
        Request& r = requests[i];
        r.host = (in.u8() & 1) != 0;
        r.number = r.host ? in.u8() : in.u16();
        for (int a = 0; a < (r.host ? 1 : 6); a++) {
            r.args[a] = argument(in);
        }
    }
    std::memset(g.data, 0, kDataSize);
    std::memset(g.heap, 0, kHeapSize);
    std::memcpy(g.data, in.rest(), in.left() < kDataSize ? in.left() : kDataSize);

    auto model = fuzzing::bootModel(fuzzing::sampleImage(), true, g.heap, kHeapSize);
    emu::mapProcessMemory(*g.machine, model->kernel->memory());
    host::ScriptedConsole console("ls\nhelp\n");
    host::Semihost semihost(console);
    emu::SemihostServer server(semihost, *g.machine);

    for (uint8_t i = 0; i < count; i++) {
        const Request& r = requests[i];
        if (r.host) {
            if (r.number == SYS_OPEN) {
                confineName(*g.machine, r.args[0]);
            }
            emu::HostAnswer a = server.serve(r.number, r.args[0]);
            if (fuzzing::echo()) {
                std::fprintf(stderr, "host 0x%x -> %d%s %s\n", r.number, int32_t(a.r0),
                             a.fault ? " fault" : "", a.what.c_str());
            }
        } else {
            bool known = false;
            int32_t rc = model->kernel->call(r.number, r.args, known);
            if (fuzzing::echo()) {
                std::fprintf(stderr, "trap %u -> %d%s\n", r.number, rc, known ? "" : " unknown");
            }
        }
    }
    std::vector<std::string> findings = model->fs->check();
    if (!findings.empty()) {
        fuzzing::fail("the file system checks unclean: " + findings[0]);
    }
    return 0;
}
