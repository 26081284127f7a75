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
#include <vector>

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

struct Request {
    bool host;
    uint32_t number;
    uint32_t args[6];
};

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

namespace {

// A program that makes the requests as compiled code does: each argument loaded from an
// inline literal (the fifth and sixth stored on the stack), then the trap word or the
// semihosting SVC; it returns to the kernel at the end.
emu::ElfImage program(const Request* requests, uint32_t count) {
    std::vector<uint32_t> code;
    auto literal = [&code](uint32_t reg, uint32_t value) {
        code.push_back(0xE59F0000u | reg << 12);  // ldr reg, [pc]: the word after the b
        code.push_back(0xEA000000u);              // b over the word
        code.push_back(value);
    };
    literal(13, kDataBase + kDataSize - 64);  // sp
    for (uint32_t i = 0; i < count; i++) {
        const Request& r = requests[i];
        if (r.host) {
            literal(0, r.number);
            literal(1, r.args[0]);
            code.push_back(0xEF123456u);  // svc: a semihosting request in ARM state
            continue;
        }
        literal(4, r.args[4]);
        code.push_back(0xE58D4000u);  // str r4, [sp]
        literal(4, r.args[5]);
        code.push_back(0xE58D4004u);  // str r4, [sp, #4]
        for (uint32_t reg = 0; reg < 4; reg++) {
            literal(reg, r.args[reg]);
        }
        code.push_back(0xE6000010u | (r.number & 0x7FFFu) << 5);  // the trap word
    }
    code.push_back(0xE12FFF1Eu);  // bx lr
    emu::ElfImage image;
    image.entry = kImageBase;
    emu::Segment text;
    text.vaddr = kImageBase;
    text.memSize = uint32_t(code.size() * 4);
    text.readable = text.executable = true;
    for (uint32_t word : code) {
        for (int b = 3; b >= 0; b--) {
            text.data.push_back(uint8_t(word >> (8 * b)));
        }
    }
    image.segments.push_back(text);
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::InScratchDir here(fuzzing::scratchDir(""));
    fuzzing::ByteReader in(data, size);
    Request requests[64];
    uint8_t first = in.u8();
    // Bit 7: run the requests as a program on the CPU instead of calling the dispatch;
    // bit 6 then picks the CPU engine, so that both run the guests.
    bool onCpu = (first & 0x80) != 0;
    emu::Engine engine = (first & 0x40) != 0 ? emu::Engine::Unicorn : emu::defaultEngine();
    uint8_t count = first % 64;
    for (uint8_t i = 0; i < count; i++) {
        Request& r = requests[i];
        r.host = (in.u8() & 1) != 0;
        r.number = r.host ? in.u8() : in.u16();
        for (int a = 0; a < 6; a++) {
            r.args[a] = a == 0 || !r.host ? argument(in) : 0;
        }
    }
    size_t fill = in.left() < kDataSize ? in.left() : kDataSize;
    host::ScriptedConsole console("ls\nhelp\n");
    host::Semihost semihost(console);

    if (onCpu) {
        emu::Machine::Config config;
        config.budget = 100000;
        config.engine = engine;
        emu::Machine machine(program(requests, count), config);
        uint8_t* memory = machine.addRegion("staging", kDataBase, kDataSize, true);
        uint8_t* heap = machine.addRegion("heap 0", VARDO_HEAP_BASE, kHeapSize, true);
        std::memcpy(memory, in.rest(), fill);
        auto model = fuzzing::bootModel(true, heap, kHeapSize);
        emu::mapProcessMemory(machine, model->kernel->memory());
        emu::SemihostServer server(semihost, machine);
        machine.onKernelCall([&](uint32_t n, const uint32_t args[6], bool& known) {
            return model->kernel->call(n, args, known);
        });
        machine.onHostCall([&](uint32_t op, uint32_t arg) {
            if (op == SYS_OPEN) {
                confineName(machine, arg);
            }
            return server.serve(op, arg);
        });
        emu::RunResult result = machine.run(0);
        if (fuzzing::echo()) {
            std::fprintf(stderr, "status %d after %llu traps, %llu requests %s\n", result.status,
                         static_cast<unsigned long long>(machine.stats().traps),
                         static_cast<unsigned long long>(machine.stats().semihostCalls),
                         result.report.c_str());
        }
        return 0;
    }

    Guest& g = guest();
    std::memset(g.data, 0, kDataSize);
    std::memset(g.heap, 0, kHeapSize);
    std::memcpy(g.data, in.rest(), fill);
    auto model = fuzzing::bootModel(true, g.heap, kHeapSize);
    emu::mapProcessMemory(*g.machine, model->kernel->memory());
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
