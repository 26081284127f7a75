// Unicorn-based CPU of the target board. Kernel traps are undefined instructions: in the
// unicorn this board is built on, emulation stops after the invalid-instruction hook
// whatever the hook answers (later versions go on), so the hook only notes the stop and
// the driver loop serves the trap and restarts behind it, which is right on both.
#include "sim/emu/machine.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace emu {
namespace {

constexpr uint32_t kPage = 0x1000;
constexpr uint8_t kStackPaint = 0xA5;
constexpr uint32_t kArmSwi = 2;  // unicorn's interrupt number for SVC
constexpr uint32_t kSemihostSvc = 0xAB;
constexpr uint32_t kSemihostArmSvc = 0x123456;
constexpr uint32_t kCpsrThumb = 1u << 5;

uint32_t pageDown(uint32_t v) {
    return v & ~(kPage - 1);
}
uint64_t pageUp(uint64_t v) {
    return (v + kPage - 1) & ~uint64_t(kPage - 1);
}

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

uint32_t swapBytes(uint64_t v, unsigned size) {
    switch (size) {
        case 4:
            return __builtin_bswap32(uint32_t(v));
        case 2:
            return __builtin_bswap16(uint16_t(v));
        default:
            return uint32_t(v);
    }
}

const char* accessName(uc_mem_type type) {
    switch (type) {
        case UC_MEM_READ_UNMAPPED:
            return "read from unmapped address";
        case UC_MEM_WRITE_UNMAPPED:
            return "write to unmapped address";
        case UC_MEM_FETCH_UNMAPPED:
            return "instruction fetch from unmapped address";
        case UC_MEM_WRITE_PROT:
            return "write to read-only address";
        case UC_MEM_READ_PROT:
            return "read from unreadable address";
        case UC_MEM_FETCH_PROT:
            return "instruction fetch from non-executable address";
        default:
            return "bad access at address";
    }
}

}  // namespace

// State the unicorn callbacks share with the driver loop.
struct Machine::Hooks {
    enum class Stop { None, Host, Fault, Budget };
    Machine* machine = nullptr;
    Stop stop = Stop::None;
    int status = 0;
    std::string what;
    bool memFault = false;
    uc_mem_type memType = UC_MEM_READ;
    uint32_t memAddr = 0;
    Machine::TickRead* tick = nullptr;
    uint32_t tickOffset = 0;

    void halt(Stop kind, std::string text = {}) {
        stop = kind;
        what = std::move(text);
        uc_emu_stop(machine->uc_);
    }

    static void onInterrupt(uc_engine* uc, uint32_t intno, void* user) {
        auto* h = static_cast<Hooks*>(user);
        Machine& m = *h->machine;
        uint32_t pc = m.reg(UC_ARM_REG_PC);
        if (intno != kArmSwi) {
            h->halt(Stop::Fault, "processor exception " + std::to_string(intno));
            return;
        }
        // PC is already past the SVC; its immediate says what is asked.
        bool thumb = m.reg(UC_ARM_REG_CPSR) & kCpsrThumb;
        uint32_t insnAddr = pc - (thumb ? 2 : 4);
        uint8_t* p = m.translate(insnAddr, thumb ? 2 : 4, false);
        uint32_t imm = 0;
        if (p != nullptr) {
            imm = thumb ? p[1] : (uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
        }
        // 0xAB is the request in Thumb state; ARM-state code may also use 0x123456.
        bool request = imm == kSemihostSvc || (!thumb && imm == kSemihostArmSvc);
        if (p == nullptr || !request || !m.host_) {
            h->halt(Stop::Fault, "unknown SVC " + hex(imm) + " at " + hex(insnAddr));
            return;
        }
        m.stats_.semihostCalls++;
        uint32_t sp = m.reg(UC_ARM_REG_SP);
        if (sp < m.stats_.lowestTrapSp) {
            m.stats_.lowestTrapSp = sp;
        }
        HostAnswer answer = m.host_(m.reg(UC_ARM_REG_R0), m.reg(UC_ARM_REG_R1));
        if (answer.fault) {
            h->halt(Stop::Fault, answer.what);
            return;
        }
        uc_reg_write(uc, UC_ARM_REG_R0, &answer.r0);
        if (answer.stop) {
            h->status = answer.status;
            h->halt(Stop::Host);
        }
    }

    static bool onInvalid(uc_engine*, void*) {
        return false;  // the driver loop serves traps
    }

    static bool onMemInvalid(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t,
                             void* user) {
        auto* h = static_cast<Hooks*>(user);
        h->memFault = true;
        h->memType = type;
        h->memAddr = uint32_t(address);
        return false;
    }

    static void onBlock(uc_engine*, uint64_t, uint32_t size, void* user) {
        auto* h = static_cast<Hooks*>(user);
        Machine& m = *h->machine;
        m.stats_.instructions += size / 4;
        if (m.config_.budget != 0 && m.stats_.instructions > m.config_.budget &&
            h->stop == Stop::None) {
            h->halt(Stop::Budget,
                    "instruction budget of " + std::to_string(m.config_.budget) + " exhausted");
        }
    }

    static uint64_t onTickRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
        auto* h = static_cast<Hooks*>(user);
        if (offset != h->tickOffset || size != 4 || h->tick == nullptr) {
            return 0;
        }
        // Unicorn hands MMIO values over in host order of a little-endian bus.
        return swapBytes((*h->tick)(), size);
    }
    static void onTickWrite(uc_engine*, uint64_t, unsigned, uint64_t, void*) {}
};

Machine::Machine(const ElfImage& image, const Config& config)
    : config_(config), entry_(image.entry), hooks_(std::make_unique<Hooks>()) {
    hooks_->machine = this;
    if (uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_ARM | UC_MODE_BIG_ENDIAN), &uc_) != UC_ERR_OK) {
        throw std::runtime_error("cannot create the ARM CPU");
    }
    if (uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_926) != UC_ERR_OK) {
        throw std::runtime_error("cannot select the ARMv5TE CPU model");
    }
    mapImage(image);
    auto stack = image.symbols.find("_initStack");
    if (stack != image.symbols.end()) {
        stackBase_ = stack->second.value;
        stackSize_ = stack->second.size;
    }

    uc_hook h;
    uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Hooks::onInterrupt), hooks_.get(),
                1, 0);
    uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&Hooks::onInvalid),
                hooks_.get(), 1, 0);
    uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
                reinterpret_cast<void*>(&Hooks::onMemInvalid), hooks_.get(), 1, 0);
    // Counting costs a callback per translated block, so only when asked for.
    if (config_.countInstructions || config_.budget != 0) {
        uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Hooks::onBlock), hooks_.get(),
                    1, 0);
    }
}

Machine::~Machine() {
    if (uc_ != nullptr) {
        uc_close(uc_);
    }
    for (const Owned& o : owned_) {
        munmap(o.data, o.size);
    }
}

void Machine::mapImage(const ElfImage& image) {
    for (const Segment& seg : image.segments) {
        uint32_t base = pageDown(seg.vaddr);
        uint64_t end = pageUp(uint64_t(seg.vaddr) + seg.memSize);
        if (base == 0) {
            throw std::runtime_error("a segment covers the null page");
        }
        uint8_t* host = addRegion("image", base, uint32_t(end - base), seg.writable);
        if (!seg.data.empty()) {
            std::memcpy(host + (seg.vaddr - base), seg.data.data(), seg.data.size());
        }
        uint32_t prot = (seg.readable ? UC_PROT_READ : 0) | (seg.writable ? UC_PROT_WRITE : 0) |
                        (seg.executable ? UC_PROT_EXEC : 0);
        uc_mem_protect(uc_, base, end - base, prot);
    }
}

uint8_t* Machine::addRegion(const std::string& name, uint32_t base, uint32_t size, bool writable) {
    size_t bytes = pageUp(size);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        throw std::runtime_error("cannot allocate " + std::to_string(size) + " bytes for " + name);
    }
    owned_.push_back(Owned{p, bytes});
    addRegion(name, base, uint32_t(bytes), static_cast<uint8_t*>(p), writable);
    return static_cast<uint8_t*>(p);
}

void Machine::addRegion(const std::string& name, uint32_t base, uint32_t size, uint8_t* host,
                        bool writable) {
    if (base % kPage != 0 || size % kPage != 0 || size == 0) {
        throw std::runtime_error(name + " is not page-aligned");
    }
    for (const GuestRegion& r : regions_) {
        if (uint64_t(base) < uint64_t(r.base) + r.size &&
            uint64_t(r.base) < uint64_t(base) + size) {
            throw std::runtime_error(name + " overlaps " + r.name);
        }
    }
    if (uc_mem_map_ptr(uc_, base, size, UC_PROT_ALL, host) != UC_ERR_OK) {
        throw std::runtime_error("cannot map " + name + " at " + hex(base));
    }
    regions_.push_back(GuestRegion{name, base, size, host, writable});
}

void Machine::addTickCounter(uint32_t address, TickRead tick) {
    tick_ = std::move(tick);
    hooks_->tick = &tick_;
    uint32_t page = pageDown(address);
    hooks_->tickOffset = address - page;
    if (uc_mmio_map(uc_, page, kPage, &Hooks::onTickRead, hooks_.get(), &Hooks::onTickWrite,
                    hooks_.get()) != UC_ERR_OK) {
        throw std::runtime_error("cannot map the tick counter");
    }
}

uint8_t* Machine::translate(uint32_t addr, uint32_t len, bool write) const {
    for (const GuestRegion& r : regions_) {
        if (addr >= r.base && addr - r.base < r.size) {
            if (len > r.size - (addr - r.base) || (write && !r.writable)) {
                return nullptr;
            }
            return r.host + (addr - r.base);
        }
    }
    return nullptr;
}

bool Machine::read32(uint32_t addr, uint32_t& value) const {
    const uint8_t* p = translate(addr, 4, false);
    if (p == nullptr) {
        return false;
    }
    value = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    return true;
}

uint32_t Machine::reg(int id) const {
    uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void Machine::setReg(int id, uint32_t value) {
    uc_reg_write(uc_, id, &value);
}

std::string Machine::cpuState(uint32_t pc) const {
    return "  pc=" + hex(pc) + " lr=" + hex(reg(UC_ARM_REG_LR)) + " sp=" + hex(reg(UC_ARM_REG_SP)) +
           "\n";
}

bool Machine::handleTrap(uint32_t pc, RunResult& result) {
    uint32_t word = 0;
    if (!read32(pc, word) || (word & 0xFFF0001Fu) != 0xE6000010u) {
        result.report = "undefined instruction " + hex(word) + " at " + hex(pc) + "\n";
        return false;
    }
    uint32_t number = (word >> 5) & 0x7FFFu;
    // Arguments as an ordinary call places them: r0-r3, then the stack.
    uint32_t args[6] = {
        reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2), reg(UC_ARM_REG_R3), 0, 0};
    uint32_t sp = reg(UC_ARM_REG_SP);
    if (!read32(sp, args[4]) || !read32(sp + 4, args[5])) {
        args[4] = args[5] = 0;  // no stack there: the call cannot have more than four
    }
    if (sp < stats_.lowestTrapSp) {
        stats_.lowestTrapSp = sp;
    }
    bool known = false;
    int32_t answer = kernel_ ? kernel_(number, args, known) : 0;
    if (!known) {
        result.report = "unknown kernel call " + std::to_string(number) + " at " + hex(pc) + "\n";
        return false;
    }
    stats_.traps++;
    setReg(UC_ARM_REG_R0, uint32_t(answer));
    return true;
}

RunResult Machine::run(uint32_t entryArg) {
    uint8_t* stack = stackSize_ != 0 ? translate(stackBase_, stackSize_, true) : nullptr;
    if (config_.measureStack && stack != nullptr) {
        std::memset(stack, kStackPaint, stackSize_);
    }
    setReg(UC_ARM_REG_R0, entryArg);
    setReg(UC_ARM_REG_LR, kReturnAddress);
    setReg(UC_ARM_REG_SP, 0);
    RunResult result;
    uint32_t pc = entry_;
    for (;;) {
        hooks_->stop = Hooks::Stop::None;
        hooks_->memFault = false;
        uc_err err = uc_emu_start(uc_, pc, kReturnAddress, 0, 0);
        pc = reg(UC_ARM_REG_PC);
        if (hooks_->stop == Hooks::Stop::Host) {
            result.status = hooks_->status;
            break;
        }
        const char* kind = "guest fault: ";
        if (hooks_->stop == Hooks::Stop::Budget) {
            kind = "stopped: ";
            result.report = hooks_->what + "\n";
        } else if (hooks_->stop != Hooks::Stop::None) {
            result.report = hooks_->what + "\n";
        } else if (err == UC_ERR_INSN_INVALID) {
            if (handleTrap(pc, result)) {
                pc += 4;
                if (int status = trapServed_ ? trapServed_() : 0; status != 0) {
                    result.status = status;
                    break;
                }
                continue;
            }
        } else if (pc == kReturnAddress ||
                   (hooks_->memFault && hooks_->memAddr == kReturnAddress)) {
            result.report =
                "process ended: it returned from its entry (r0=" + hex(reg(UC_ARM_REG_R0)) + ")\n" +
                cpuState(pc);
            result.status = config_.returnStatus;
            break;
        } else if (hooks_->memFault) {
            // This unicorn keeps pc at the start of the translated block during a data
            // access, so the report names the block rather than the instruction.
            bool fetch =
                hooks_->memType == UC_MEM_FETCH_UNMAPPED || hooks_->memType == UC_MEM_FETCH_PROT;
            result.report = std::string(accessName(hooks_->memType)) + " " + hex(hooks_->memAddr) +
                            (fetch ? "" : " by the instructions from " + hex(pc)) + "\n";
        } else if (err != UC_ERR_OK) {
            result.report = std::string("CPU error: ") + uc_strerror(err) + "\n";
        } else {
            result.report = "the CPU stopped at " + hex(pc) + "\n";
        }
        result.report = kind + result.report + cpuState(pc);
        result.status = kFaultStatus;
        break;
    }
    if (config_.measureStack && stack != nullptr) {
        uint32_t untouched = 0;
        while (untouched < stackSize_ && stack[untouched] == kStackPaint) {
            untouched++;
        }
        stats_.stackUsed = stackSize_ - untouched;
    }
    return result;
}

}  // namespace emu
