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

// A program that makes the requests as compiled code does: each argument loaded from the
// literal pool after the code (the fifth and sixth stored on the stack), then the trap
// word or the semihosting SVC; it returns to the kernel at the end. Its words, in order.
// (Loads from a pool, not from words in the code branched over, keep a request to one
// translated block: a new program is translated for each input.)
std::vector<uint32_t> program(const Request* requests, uint32_t count) {
    std::vector<uint32_t> code, pool;
    std::vector<size_t> loads;  // the code words that load pool entries, in pool order
    auto literal = [&](uint32_t reg, uint32_t value) {
        loads.push_back(code.size());
        code.push_back(0xE59F0000u | reg << 12);  // ldr reg, [pc, #offset]: set below
        pool.push_back(value);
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
    for (size_t k = 0; k < loads.size(); k++) {
        // pc reads 8 bytes ahead of the load; the longest program stays within the 4 KiB
        // the offset reaches.
        size_t offset = (code.size() + k) * 4 - (loads[k] * 4 + 8);
        if (offset > 0xFFF) {
            fuzzing::fail("a literal out of the load's reach");
        }
        code[loads[k]] |= uint32_t(offset);
    }
    code.insert(code.end(), pool.begin(), pool.end());
    return code;
}

// Room for the longest program: 63 traps of 21 words each, and the words around them.
constexpr uint32_t kCodeSize = 0x2000;

// The machine of one CPU engine, made once (making one builds the engine's translator,
// most of the time of an input): each input writes its program into the image and clears
// the memory; at its end it drops what the engine translated and clears the registers
// (see endRun), so that nothing of one input reaches the next.
struct CpuGuest {
    std::unique_ptr<emu::Machine> machine;
    uint8_t* code = nullptr;
    uint8_t* data = nullptr;
    uint8_t* heap = nullptr;
};

CpuGuest& cpuGuest(emu::Engine engine, const std::vector<uint32_t>& code) {
    static CpuGuest guests[2];
    CpuGuest& g = guests[engine == emu::Engine::Unicorn ? 0 : 1];
    if (!g.machine) {
        emu::ElfImage image;
        image.entry = kImageBase;
        emu::Segment text;
        text.vaddr = kImageBase;
        text.memSize = kCodeSize;
        text.readable = text.executable = true;
        image.segments.push_back(text);
        emu::Machine::Config config;
        config.budget = 100000;
        config.engine = engine;
        g.machine = std::make_unique<emu::Machine>(image, config);
        g.code = g.machine->debugAccess(kImageBase, kCodeSize);
        g.data = g.machine->addRegion("staging", kDataBase, kDataSize, true);
        g.heap = g.machine->addRegion("heap 0", VARDO_HEAP_BASE, kHeapSize, true);
    }
    if (code.size() * 4 > kCodeSize) {
        fuzzing::fail("a program longer than the image");
    }
    std::memset(g.code, 0, kCodeSize);
    for (size_t i = 0; i < code.size(); i++) {
        for (int b = 0; b < 4; b++) {
            g.code[4 * i + size_t(b)] = uint8_t(code[i] >> (24 - 8 * b));
        }
    }
    std::memset(g.data, 0, kDataSize);
    std::memset(g.heap, 0, kHeapSize);
    return g;
}

// Leaves the machine as it was made: within the input whose run made them, so that the
// fuzzer's count of allocations sees the engine's translations given back (an input
// that seems to keep memory costs a leak search of the whole process).
void endRun(emu::Machine& machine) {
    machine.onKernelCall(nullptr);
    machine.onHostCall(nullptr);
    emu::Cpu& cpu = machine.cpu();
    for (const emu::GuestRegion& r : machine.regions()) {
        cpu.invalidate(r.base, r.size);
    }
    // An engine may drop what it translated at the start of its next run only: one that
    // stops at once, at an address never mapped, drops it now.
    cpu.setReg(emu::kRegPc, emu::kReturnAddress);
    (void)cpu.run(1, false);
    // A run sets r0, sp, lr, pc and the status word itself.
    for (int reg = 1; reg <= 12; reg++) {
        cpu.setReg(reg, 0);
    }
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
        CpuGuest& g = cpuGuest(engine, program(requests, count));
        emu::Machine& machine = *g.machine;
        std::memcpy(g.data, in.rest(), fill);
        auto model = fuzzing::bootModel(true, g.heap, kHeapSize);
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
        const emu::RunStats before = machine.stats();  // the machine counts over every input
        emu::RunResult result = machine.run(0);
        endRun(machine);
        if (fuzzing::echo()) {
            std::fprintf(stderr, "status %d after %llu traps, %llu requests %s\n", result.status,
                         static_cast<unsigned long long>(machine.stats().traps - before.traps),
                         static_cast<unsigned long long>(machine.stats().semihostCalls -
                                                         before.semihostCalls),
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
    // A flash that nothing programmed or erased holds the sample image, checked when made.
    if (model->flash->writeOperations() != 0) {
        std::vector<std::string> findings = model->fs->check();
        if (!findings.empty()) {
            fuzzing::fail("the file system checks unclean: " + findings[0]);
        }
    }
    return 0;
}
