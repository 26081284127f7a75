// The machine above the CPU engines: the memory map, the run loop, the kernel-trap and
// semihosting dispatch, the debugger's stops and the fault reports, the same whatever
// engine runs the guest.
#include "sim/emu/machine.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace emu {
namespace {

constexpr uint32_t kPage = 0x1000;
// Fills the stack before a run so that run() can find the deepest byte written. A guest that
// writes this same value there goes uncounted.
constexpr uint8_t kStackPaint = 0xA5;
constexpr uint32_t kSemihostSvc = 0xAB;
constexpr uint32_t kSemihostArmSvc = 0x123456;

uint32_t pageDown(uint32_t v) {
    return v & ~(kPage - 1);
}
// Works in 64 bits because a range may end at the top of the address space: 0xfffff001 rounds up
// to 0x100000000, which would be 0 in 32.
uint64_t pageUp(uint64_t v) {
    return (v + kPage - 1) & ~uint64_t(kPage - 1);
}

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

}  // namespace

namespace {

// Makes the engine at once on the caller's thread and wraps it in a future that is already
// fulfilled, so both constructors share one path. A budget forces instruction counting, since
// run() derives its limit from the count.
CpuOrder madeHere(const Machine::Config& config) {
    std::promise<std::unique_ptr<Cpu>> made;
    made.set_value(makeCpu(config.engine, config.countInstructions || config.budget != 0));
    return made.get_future();
}

}  // namespace

Machine::Machine(const ElfImage& image, const Config& config)
    : Machine(image, config, madeHere(config)) {}

Machine::Machine(const ElfImage& image, const Config& config, CpuOrder cpu)
    : order_(std::move(cpu)), config_(config), entry_(image.entry) {
    mapImage(image);
    auto stack = image.symbols.find("_initStack");
    if (stack != image.symbols.end()) {
        stackBase_ = stack->second.value;
        stackSize_ = stack->second.size;
    }
}

Machine::~Machine() {
    if (!cpu_ && order_.valid()) {
        order_.wait();  // an engine never taken goes before the memory it never mapped
    }
    order_ = CpuOrder();
    // The engine goes before the munmap calls, as mapInto gave it host pointers into that memory.
    cpu_.reset();
    for (const Owned& o : owned_) {
        munmap(o.data, o.size);
    }
}

void Machine::mapImage(const ElfImage& image) {
    for (const Segment& seg : image.segments) {
        // A segment at 0x8010 of 0x1000 bytes takes the pages from 0x8000 up to 0xa000. Two
        // segments that share a page round to overlapping ranges, which addRegion refuses.
        uint32_t base = pageDown(seg.vaddr);
        uint64_t end = pageUp(uint64_t(seg.vaddr) + seg.memSize);
        if (base == 0) {
            throw std::runtime_error("a segment covers the null page");
        }
        size_t bytes = end - base;
        // Shared, so that an engine can map it a second time for direct access.
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            throw std::runtime_error("cannot allocate the image");
        }
        owned_.push_back(Owned{p, bytes});
        auto* host = static_cast<uint8_t*>(p);
        // Anonymous pages start as zero, so the part of the segment beyond its file data needs no
        // clearing.
        if (!seg.data.empty()) {
            std::memcpy(host + (seg.vaddr - base), seg.data.data(), seg.data.size());
        }
        // Only the image's code is executable.
        addRegion("image", base, uint32_t(bytes), host, seg.writable, seg.executable, seg.readable);
    }
}

uint8_t* Machine::addRegion(const std::string& name, uint32_t base, uint32_t size, bool writable) {
    size_t bytes = pageUp(size);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        throw std::runtime_error("cannot allocate " + std::to_string(size) + " bytes for " + name);
    }
    // Recorded before the region is added, so that the destructor unmaps the memory even when the
    // overlap check throws.
    owned_.push_back(Owned{p, bytes});
    addRegion(name, base, uint32_t(bytes), static_cast<uint8_t*>(p), writable);
    return static_cast<uint8_t*>(p);
}

// The host memory here stays the caller's: it is not put in owned_, so it must outlive the
// machine's use of it.
void Machine::addRegion(const std::string& name, uint32_t base, uint32_t size, uint8_t* host,
                        bool writable) {
    addRegion(name, base, size, host, writable, false, true);
}

void Machine::addRegion(const std::string& name, uint32_t base, uint32_t size, uint8_t* host,
                        bool writable, bool executable, bool readable) {
    // A size rounded up to 4 GiB becomes 0 when cast to 32 bits and is refused here as well.
    if (base % kPage != 0 || size % kPage != 0 || size == 0) {
        throw std::runtime_error(name + " is not page-aligned");
    }
    for (const GuestRegion& r : regions_) {
        // Half-open ranges, so regions may touch: one of 0x1000 bytes at 0x1000 and one at 0x2000
        // do not overlap. The sums are 64-bit because a region may end at 0x100000000.
        if (uint64_t(base) < uint64_t(r.base) + r.size &&
            uint64_t(r.base) < uint64_t(base) + size) {
            throw std::runtime_error(name + " overlaps " + r.name);
        }
    }
    regions_.push_back(GuestRegion{name, base, size, host, writable, executable, readable});
    if (cpu_) {
        mapInto(regions_.back());
    }
}

void Machine::mapInto(const GuestRegion& r) {
    cpu_->map(r.base, r.size, r.host,
              (r.readable ? kAccessRead : 0) | (r.writable ? kAccessWrite : 0) |
                  (r.executable ? kAccessExec : 0));
}

void Machine::addTickCounter(uint32_t address, TickRead tick) {
    tickAddress_ = address;
    hasTick_ = true;
    if (cpu_) {
        cpu_->mapTickCounter(address, std::move(tick));
    } else {
        tick_ = std::move(tick);
    }
}

void Machine::takeCpu() {
    // get() waits for an engine still being made, passes on an exception from making it, and
    // empties the order, so this can run once.
    cpu_ = order_.get();
    cpu_->serveInside([this](const CpuStop& stop) { return serveInside(stop); });
    for (const GuestRegion& r : regions_) {
        mapInto(r);
    }
    if (hasTick_) {
        cpu_->mapTickCounter(tickAddress_, std::move(tick_));
    }
    // Published after the mappings, and before stopAsked_ is read: a stop asked for while ready_
    // was still null is then passed on here.
    ready_.store(cpu_.get());
    if (stopAsked_.load()) {
        cpu_->requestStop();
    }
}

// The host address of a guest range that lies in one region, or null. Read permission is not
// checked, write permission on request.
uint8_t* Machine::translate(uint32_t addr, uint32_t len, bool write) const {
    for (const GuestRegion& r : regions_) {
        if (addr >= r.base && addr - r.base < r.size) {
            // Comparing with the room left avoids a wrapping sum: four bytes at 0x8ffe in a region
            // ending at 0x9000 have two left and fail.
            if (len > r.size - (addr - r.base) || (write && !r.writable)) {
                return nullptr;
            }
            return r.host + (addr - r.base);
        }
    }
    return nullptr;
}

// As translate, but without regard to write protection, so the debugger can change code and
// read-only data.
uint8_t* Machine::debugAccess(uint32_t addr, uint32_t len) const {
    for (const GuestRegion& r : regions_) {
        if (addr >= r.base && addr - r.base < r.size) {
            return len <= r.size - (addr - r.base) ? r.host + (addr - r.base) : nullptr;
        }
    }
    return nullptr;
}

// Collects bytes up to a nul, crossing from one region into the next where they adjoin. On false,
// end is the first unmapped address and text holds what came before it; on true, end is left
// alone.
bool Machine::readText(uint32_t addr, std::string& text, uint32_t& end) const {
    text.clear();
    uint64_t at = addr;
    for (;;) {
        const GuestRegion* in = nullptr;
        for (const GuestRegion& r : regions_) {
            if (at >= r.base && at - r.base < r.size) {
                in = &r;
                break;
            }
        }
        if (in == nullptr) {
            end = uint32_t(at);
            return false;
        }
        const uint8_t* from = in->host + (at - in->base);
        size_t chunk = in->size - size_t(at - in->base);
        const void* nul = std::memchr(from, 0, chunk);
        if (nul != nullptr) {
            text.append(reinterpret_cast<const char*>(from),
                        size_t(static_cast<const uint8_t*>(nul) - from));
            return true;
        }
        text.append(reinterpret_cast<const char*>(from), chunk);
        at += chunk;
        if (at > UINT32_MAX) {
            end = uint32_t(at);  // past the top of the address space: wraps to 0, never mapped
            return false;
        }
    }
}

bool Machine::read32(uint32_t addr, uint32_t& value) const {
    const uint8_t* p = translate(addr, 4, false);
    if (p == nullptr) {
        return false;
    }
    value = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    return true;
}

std::string Machine::cpuState(uint32_t pc) const {
    return "  pc=" + hex(pc) + " lr=" + hex(cpu_->reg(kRegLr)) + " sp=" + hex(cpu_->reg(kRegSp)) +
           "\n";
}

bool Machine::handleTrap(uint32_t pc, RunResult& result) {
    uint32_t word = 0;
    if (!read32(pc, word) || !isTrapWord(word)) {
        result.report = "undefined instruction " + hex(word) + " at " + hex(pc) + "\n";
        return false;
    }
    // The call number sits in bits 5 to 19 of the trap word.
    uint32_t number = (word >> 5) & 0x7FFFu;
    // Arguments as an ordinary call places them: r0-r3, then the stack.
    uint32_t args[6] = {cpu_->reg(0), cpu_->reg(1), cpu_->reg(2), cpu_->reg(3), 0, 0};
    uint32_t sp = cpu_->reg(kRegSp);
    if (!read32(sp, args[4]) || !read32(sp + 4, args[5])) {
        args[4] = args[5] = 0;  // no stack there: the call cannot have more than four
    }
    // Sampled at traps and semihosting calls, so a deeper stack between two of them is not seen
    // here.
    if (sp < stats_.lowestTrapSp) {
        stats_.lowestTrapSp = sp;
    }
    bool known = false;
    // The handler sets known when it recognises the number; without a handler it stays false and
    // the trap is reported as a fault.
    int32_t answer = kernel_ ? kernel_(number, args, known) : 0;
    if (!known) {
        result.report = "unknown kernel call " + std::to_string(number) + " at " + hex(pc) + "\n";
        return false;
    }
    stats_.traps++;
    cpu_->setReg(0, uint32_t(answer));
    return true;
}

std::string Machine::accessText(Access access, uint32_t addr) const {
    static const char* const verbs[] = {"read from", "write to", "instruction fetch from"};
    // Indexed by the value of Access, so the texts must keep the order read, write, fetch.
    std::string verb = verbs[int(access)];
    if (hasTick_ && addr == tickAddress_ && access == Access::Write) {
        return "write to the read-only tick counter at " + hex(addr);
    }
    for (const GuestRegion& r : regions_) {
        if (addr >= r.base && addr - r.base < r.size) {
            if (access == Access::Write && !r.writable) {
                return verb + " read-only address " + hex(addr);
            }
            if (access == Access::Fetch && !r.executable) {
                return verb + " non-executable address " + hex(addr);
            }
            return verb + " address " + hex(addr);
        }
    }
    return verb + " unmapped address " + hex(addr);
}

bool Machine::handleSvc(const CpuStop& stop, RunResult& result, bool& ended) {
    // 0xAB is the request in Thumb state; ARM-state code may also use 0x123456, which no
    // Thumb SVC can carry: the state is read only for a report.
    bool request = stop.imm == kSemihostSvc || stop.imm == kSemihostArmSvc;
    if (!request || !host_) {
        bool thumb = cpu_->reg(kRegCpsr) & kCpsrThumb;
        // pc is already past the instruction, so the report steps back by its length: 2 bytes in
        // Thumb state, 4 in ARM state.
        uint32_t at = stop.pc - (thumb ? 2 : 4);
        result.report = "unknown SVC " + hex(stop.imm) + " at " + hex(at) + "\n";
        return false;
    }
    stats_.semihostCalls++;
    uint32_t sp = cpu_->reg(kRegSp);
    if (sp < stats_.lowestTrapSp) {
        stats_.lowestTrapSp = sp;
    }
    HostAnswer answer = host_(cpu_->reg(0), cpu_->reg(1));
    if (answer.fault) {
        result.report = answer.what + "\n";
        return false;
    }
    cpu_->setReg(0, answer.r0);
    // Ending the run is not a failure: the result is still true, and ended tells the caller to
    // leave.
    if (answer.stop) {
        result.status = answer.status;
        ended = true;
    }
    return true;
}

bool Machine::serve(const CpuStop& stop, RunResult& result, bool& ended) {
    if (stop.kind == CpuStop::Svc) {
        return handleSvc(stop, result, ended);
    }
    if (!handleTrap(stop.pc, result)) {
        return false;
    }
    // An undefined instruction leaves pc on the trap word, so it is moved past it here; after an
    // SVC it is already beyond. Done after handleTrap succeeds, so on a failure pc still points at
    // the trap word.
    cpu_->setReg(kRegPc, stop.pc + 4);
    return true;
}

// The engine calls this to have a request answered without leaving its own loop; true lets the
// guest run on. Otherwise the outcome waits in served_ for run().
bool Machine::serveInside(const CpuStop& stop) {
    Served s;
    s.ok = serve(stop, s.result, s.ended);
    if (s.ok && !s.ended) {
        return true;
    }
    // The run ends with this stop, and the loop takes the outcome from here rather than
    // serving the request twice.
    s.pending = true;
    served_ = std::move(s);
    return false;
}

RunResult Machine::run(uint32_t entryArg) {
    cpu();
    // Null when the symbol's range does not lie in a writable region; the stack is then neither
    // painted nor measured.
    uint8_t* stack = stackSize_ != 0 ? translate(stackBase_, stackSize_, true) : nullptr;
    if (config_.measureStack && stack != nullptr) {
        std::memset(stack, kStackPaint, stackSize_);
    }
    cpu_->setReg(0, entryArg);
    // Returning from the entry point jumps to this address; the fetch fault there is how the loop
    // below notices it.
    cpu_->setReg(kRegLr, kReturnAddress);
    cpu_->setReg(kRegSp, 0);
    cpu_->setReg(kRegPc, entry_ & ~1u);
    // Bit 0 of the entry selects the state: 0x8001 starts at 0x8000 in Thumb state.
    cpu_->setReg(kRegCpsr, kInitialCpsr | ((entry_ & 1) ? kCpsrThumb : 0));
    RunResult result;
    served_ = Served{};
    uint64_t startCount = cpu_->instructions();  // the budget is this run's
    // What the debugger asked for last; a session starts stopped when it waits.
    Resume mode = Resume::Continue;
    bool resumed = false;  // the debugger just resumed the guest where it stopped
    bool killed = false;
    // Hands a stop to the debugger; false when none is there to take it.
    auto ask = [&](const DebugStop& at) {
        mode = Resume::Continue;
        if (debugger_ == nullptr) {
            return false;
        }
        // Detach counts as Continue. Kill also returns true, so callers go on to the loop
        // condition, which ends the run.
        Resume r = debugger_->stopped(at);
        if (r == Resume::Unattached) {
            return false;
        }
        killed = r == Resume::Kill;
        mode = r == Resume::Step ? Resume::Step : Resume::Continue;
        resumed = true;
        return true;
    };
    auto signalled = [](int signal) {
        DebugStop at;
        at.signal = signal;
        return at;
    };
    if (debugger_ != nullptr && debugger_->waitAtStart()) {
        DebugStop at;
        at.atStart = true;
        ask(at);
    }
    while (!killed) {
        uint64_t limit = 0;
        if (config_.budget != 0) {
            uint64_t done = cpu_->instructions() - startCount;
            // A limit of 0 stands for no budget, so a spent one is passed as 1: with 100 allowed,
            // 40 done leaves 60, and 100 or more done gives 1.
            limit = done < config_.budget ? config_.budget - done : 1;
        }
        bool stepped = mode == Resume::Step;
        CpuStop stop = stepped ? cpu_->step() : cpu_->run(limit, resumed);
        stats_.engineExits++;
        resumed = false;
        mode = Resume::Continue;
        uint32_t pc = stop.pc;
        bool ended = false;
        switch (stop.kind) {
            case CpuStop::Svc:
            case CpuStop::Undefined: {
                bool ok = false;
                // The engine already had this request served; its outcome is taken over and
                // cleared, so that it is not used for a later stop.
                if (served_.pending) {
                    ok = served_.ok;
                    ended = served_.ended;
                    result.status = served_.ended ? served_.result.status : result.status;
                    result.report = served_.result.report;
                    served_ = Served{};
                } else {
                    ok = serve(stop, result, ended);
                }
                if (ok) {
                    // Serving the request finished the step, so the debugger gets its stop;
                    // otherwise the guest would run on.
                    if (!ended && stepped) {
                        ask(signalled(kSigTrap));
                    }
                    if (ended) {
                        break;
                    }
                    continue;
                }
                break;
            }
            case CpuStop::Watchpoint: {
                DebugStop at;
                at.watch = true;
                at.watchAddr = stop.addr;
                at.watchAccess = stop.access;
                if (ask(at)) {
                    continue;
                }
                result.report = "the CPU stopped at " + hex(pc) + "\n";
                break;
            }
            case CpuStop::Step:
            case CpuStop::Breakpoint:
                if (ask(signalled(kSigTrap))) {
                    continue;
                }
                result.report = "the CPU stopped at " + hex(pc) + "\n";
                break;
            case CpuStop::Bkpt:
                if (ask(signalled(kSigTrap))) {
                    continue;
                }
                result.report = "breakpoint at " + hex(pc) + "\n";
                break;
            case CpuStop::Stopped:
                // With a debugger the stop is its interrupt and the guest goes on afterwards;
                // without one the run ends with kInterruptStatus.
                if (ask(signalled(kSigInt))) {
                    continue;
                }
                result.status = kInterruptStatus;
                result.interrupted = true;
                ended = true;
                break;
            case CpuStop::MemFault:
                if (stop.access == Access::Fetch && stop.addr == kReturnAddress) {
                    result.report =
                        "process ended: it returned from its entry (r0=" + hex(cpu_->reg(0)) +
                        ")\n" + cpuState(pc);
                    result.status = config_.returnStatus;
                    ended = true;
                    break;
                }
                result.report = accessText(stop.access, stop.addr) +
                                (stop.access == Access::Fetch ? "" : " at " + hex(pc)) + "\n";
                break;
            case CpuStop::Limit:
                result.report =
                    "instruction budget of " + std::to_string(config_.budget) + " exhausted\n";
                result.report = "stopped: " + result.report + cpuState(pc);
                result.status = kFaultStatus;
                ended = true;
                break;
            case CpuStop::Error:
                result.report = "CPU error: " + stop.what + "\n";
                break;
        }
        if (ended || killed) {
            break;
        }
        // A fault: an attached debugger sees it first, then the run ends with it.
        ask(signalled(stop.kind == CpuStop::Undefined ? kSigIll : kSigSegv));
        if (killed) {
            break;
        }
        result.report = "guest fault: " + result.report + cpuState(pc);
        result.status = kFaultStatus;
        break;
    }
    if (killed) {
        // The stub has closed its connection on Kill, so ended() is not called.
        result.report = "killed by the debugger\n";
        result.status = kFaultStatus;
    } else if (debugger_ != nullptr) {
        debugger_->ended(result.status);
    }
    stats_.instructions = cpu_->instructions();
    if (config_.measureStack && stack != nullptr) {
        uint32_t untouched = 0;
        // The stack grows down, so the scan starts at its low end: in 0x1000 bytes with the first
        // change at 0xc00, 0x400 were used.
        while (untouched < stackSize_ && stack[untouched] == kStackPaint) {
            untouched++;
        }
        stats_.stackUsed = stackSize_ - untouched;
    }
    return result;
}

}  // namespace emu
