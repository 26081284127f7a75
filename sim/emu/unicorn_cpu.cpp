// The unicorn engine: an ARM926 core (ARMv5TE) in big-endian mode. In the unicorn this
// board is built on, emulation stops after the invalid-instruction hook whatever the
// hook answers, so undefined instructions come back from uc_emu_start as an error with
// pc on the instruction; SVC and BKPT arrive through the interrupt hook, which stops
// the run for the machine to serve them.
#include <unicorn/unicorn.h>

#include <array>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "sim/emu/cpu.h"

namespace emu {
namespace {

constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kArmSwi = 2;   // unicorn's interrupt number for SVC
constexpr uint32_t kArmBkpt = 7;  // and for BKPT
// Where no code is: the end address handed to uc_emu_start, which never stops a run.
constexpr uint64_t kNoEnd = 0x100000000ull;

const int kRegIds[17] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_CPSR};

// This unicorn leaves pc at the start of the translated block when a data access
// faults (the registers are those before the faulting instruction). The faulting
// instruction is then the first load or store from there whose addressing, worked out
// with those registers, covers the faulting address; ARM state only, block start when
// none does.
struct Addressing {
    uint32_t first = 0;  // lowest byte address
    uint32_t size = 0;
    bool load = false;
    bool valid = false;
};

Addressing addressing(uint32_t word, const uint32_t regs[16], uint32_t pc) {
    Addressing a;
    if ((word >> 28) == 0xF) {
        return a;
    }
    auto regAt = [&](unsigned n) { return n == 15 ? pc + 8 : regs[n]; };
    uint32_t rn = regAt((word >> 16) & 0xF);
    bool pre = word & (1u << 24), up = word & (1u << 23);
    a.load = word & (1u << 20);
    if ((word & 0x0C000000u) == 0x04000000u && !((word & 0x02000010u) == 0x02000010u)) {
        // LDR, STR, LDRB, STRB.
        uint32_t offset = 0;
        if (word & 0x02000000u) {
            uint32_t rm = regAt(word & 0xF), amount = (word >> 7) & 0x1F;
            switch ((word >> 5) & 3) {
                case 0:
                    offset = rm << amount;
                    break;
                case 1:
                    offset = amount == 0 ? 0 : rm >> amount;
                    break;
                case 2:
                    offset = uint32_t(int32_t(rm) >> (amount == 0 ? 31 : amount));
                    break;
                default:
                    offset = amount == 0 ? rm >> 1 : (rm >> amount | rm << (32 - amount));
            }
        } else {
            offset = word & 0xFFF;
        }
        a.first = pre ? (up ? rn + offset : rn - offset) : rn;
        a.size = (word & (1u << 22)) ? 1 : 4;
        a.valid = true;
    } else if ((word & 0x0E000090u) == 0x00000090u && (word & 0x60u) != 0) {
        // LDRH, STRH, LDRSB, LDRSH, LDRD, STRD.
        uint32_t offset =
            (word & (1u << 22)) ? ((word >> 4) & 0xF0) | (word & 0xF) : regAt(word & 0xF);
        a.first = pre ? (up ? rn + offset : rn - offset) : rn;
        unsigned sh = (word >> 5) & 3;
        bool l = word & (1u << 20);
        static const uint32_t loadSizes[4] = {0, 2, 1, 2}, storeSizes[4] = {0, 2, 8, 8};
        a.size = l ? loadSizes[sh] : storeSizes[sh];
        a.load = l || sh == 2;  // LDRD has the store's L bit
        a.valid = true;
    } else if ((word & 0x0E000000u) == 0x08000000u) {
        // LDM, STM.
        uint32_t count = __builtin_popcount(word & 0xFFFF);
        if (up) {
            a.first = pre ? rn + 4 : rn;
        } else {
            a.first = pre ? rn - 4 * count : rn - 4 * count + 4;
        }
        a.size = 4 * count;
        a.valid = count != 0;
    } else if ((word & 0x0FB00FF0u) == 0x01000090u) {
        // SWP, SWPB: the load comes first.
        a.first = rn;
        a.size = (word & (1u << 22)) ? 1 : 4;
        a.load = true;
        a.valid = true;
    }
    return a;
}

class UnicornCpu final : public Cpu {
  public:
    explicit UnicornCpu(bool count) {
        if (uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_ARM | UC_MODE_BIG_ENDIAN), &uc_) != UC_ERR_OK) {
            throw std::runtime_error("cannot create the ARM CPU");
        }
        if (uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_926) != UC_ERR_OK) {
            uc_close(uc_);
            throw std::runtime_error("cannot select the ARMv5TE CPU model");
        }
        uc_hook h;
        uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&onInterrupt), this, 1, 0);
        uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&onInvalid), this, 1, 0);
        uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
                    reinterpret_cast<void*>(&onMemInvalid), this, 1, 0);
        // Counting costs a callback per translated block, so only when asked for.
        if (count) {
            uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&onBlock), this, 1, 0);
        }
        // The monitor is a process of the kernel: user mode, whatever the reset state.
        uint32_t cpsr = reg(kRegCpsr);
        setReg(kRegCpsr, (cpsr & ~0x1Fu) | (kInitialCpsr & 0x1Fu));
    }
    ~UnicornCpu() override { uc_close(uc_); }

    void map(uint32_t base, uint32_t size, uint8_t* host, unsigned access) override {
        if (access & kAccessExec) {
            code_.push_back({base, size});
        }
        uint32_t prot = ((access & kAccessRead) ? UC_PROT_READ : 0) |
                        ((access & kAccessWrite) ? UC_PROT_WRITE : 0) |
                        ((access & kAccessExec) ? UC_PROT_EXEC : 0);
        if (uc_mem_map_ptr(uc_, base, size, prot, host) != UC_ERR_OK) {
            throw std::runtime_error("cannot map guest memory");
        }
    }

    void mapTickCounter(uint32_t address, TickRead tick) override {
        tick_ = std::move(tick);
        uint32_t page = address & ~(kPage - 1);
        tickOffset_ = address - page;
        if (uc_mmio_map(uc_, page, kPage, &onTickRead, this, &onTickWrite, this) != UC_ERR_OK) {
            throw std::runtime_error("cannot map the tick counter");
        }
        tickPage_ = page;
    }

    uint32_t reg(int n) const override {
        uint32_t v = 0;
        uc_reg_read(uc_, kRegIds[n], &v);
        return v;
    }
    void setReg(int n, uint32_t value) override { uc_reg_write(uc_, kRegIds[n], &value); }

    CpuStop run(uint64_t limit, bool pastBreakpoint) override {
        limitEnd_ = limit != 0 ? count_ + limit : 0;
        return start(false, pastBreakpoint);
    }

    // One instruction by a code hook that stops at the second instruction it sees (a
    // counted start would leave this unicorn flushing its whole translation cache at the
    // next run). Translations of the code are dropped before and after, so that the
    // hook is in them while stepping and out of them afterwards.
    CpuStop step() override {
        uc_hook h;
        stepSeen_ = 0;
        uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&onStepCode), this, 1, 0);
        dropCodeTranslations();
        CpuStop s = start(true, true);
        uc_hook_del(uc_, h);
        dropCodeTranslations();
        return s;
    }

    void setBreakpoint(uint32_t addr, bool on) override {
        auto it = breakpoints_.find(addr);
        if (on && it == breakpoints_.end()) {
            uc_hook h;
            uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&onBreakpoint), this, addr,
                        addr);
            breakpoints_[addr] = h;
        } else if (!on && it != breakpoints_.end()) {
            uc_hook_del(uc_, it->second);
            breakpoints_.erase(it);
        }
        // Translated code holds the hooks its addresses had when it was translated.
        uc_ctl_remove_cache(uc_, addr, uint64_t(addr) + 4);
    }

    // A hook on every data access and one on every instruction while anything is
    // watched: an access that hits lets its instruction finish (this unicorn cannot
    // abandon it), and the next instruction's hook stops the run; the registers and
    // the bytes it wrote then go back to what they were before it.
    void setWatchpoint(uint32_t addr, uint32_t len, unsigned access, bool on) override {
        bool had = !watches_.empty();
        watches_.set(addr, len, access, on);
        if (had == !watches_.empty()) {
            return;
        }
        if (!had) {
            uc_hook_add(uc_, &watchMemHook_, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                        reinterpret_cast<void*>(&onWatchedAccess), this, 1, 0);
            uc_hook_add(uc_, &watchCodeHook_, UC_HOOK_CODE, reinterpret_cast<void*>(&onWatchCode),
                        this, 1, 0);
        } else {
            uc_hook_del(uc_, watchMemHook_);
            uc_hook_del(uc_, watchCodeHook_);
        }
        // Translated code holds the hooks that were there when it was translated.
        dropCodeTranslations();
    }

    void invalidate(uint32_t addr, uint32_t len) override {
        uc_ctl_remove_cache(uc_, addr, uint64_t(addr) + len);
    }

    uint64_t instructions() const override { return count_; }

  protected:
    void haltFromOutside() override { uc_emu_stop(uc_); }

  private:
    void dropCodeTranslations() {
        for (const auto& c : code_) {
            uc_ctl_remove_cache(uc_, c.first, uint64_t(c.first) + c.second);
        }
    }

    static void onStepCode(uc_engine*, uint64_t address, uint32_t, void* user) {
        auto* self = static_cast<UnicornCpu*>(user);
        if (++self->stepSeen_ == 2) {
            CpuStop s;
            s.kind = CpuStop::Step;
            s.pc = uint32_t(address);
            self->halt(s);
        }
    }

    static void onWatchCode(uc_engine*, uint64_t address, uint32_t, void* user) {
        auto* self = static_cast<UnicornCpu*>(user);
        if (self->watchHit_) {
            uc_emu_stop(self->uc_);
            return;
        }
        self->instructionPc_ = uint32_t(address);
    }

    static bool onWatchedAccess(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                                void* user) {
        auto* self = static_cast<UnicornCpu*>(user);
        bool write = type == UC_MEM_WRITE;
        if (!self->watchHit_) {
            uint32_t at = 0;
            if (!self->watches_.hit(uint32_t(address), uint32_t(size),
                                    write ? kAccessWrite : kAccessRead, at)) {
                return true;
            }
            // Called before the access: the registers are those before the instruction
            // (but for registers a load multiple has already set, which it sets again).
            self->watchHit_ = true;
            self->watchStop_ = CpuStop{};
            self->watchStop_.kind = CpuStop::Watchpoint;
            self->watchStop_.addr = at;
            self->watchStop_.access = write ? Access::Write : Access::Read;
            self->watchStop_.pc = self->instructionPc_;
            for (int i = 0; i < 17; i++) {
                self->watchRegs_[size_t(i)] = self->reg(i);
            }
            self->watchUndo_.clear();
        }
        if (write) {
            Undo u{uint32_t(address), {}};
            u.bytes.resize(size_t(size));
            if (uc_mem_read(self->uc_, address, u.bytes.data(), size_t(size)) == UC_ERR_OK) {
                self->watchUndo_.push_back(std::move(u));
            }
        }
        return true;
    }

    // The watched access's instruction undone: the run stops before it.
    CpuStop undoWatchedInstruction() {
        for (auto it = watchUndo_.rbegin(); it != watchUndo_.rend(); ++it) {
            uc_mem_write(uc_, it->addr, it->bytes.data(), it->bytes.size());
        }
        watchUndo_.clear();
        for (int i = 0; i < 17; i++) {
            setReg(i, i == kRegPc ? watchStop_.pc : watchRegs_[size_t(i)]);
        }
        watchHit_ = false;
        return watchStop_;
    }

    CpuStop start(bool stepping, bool pastBreakpoint) {
        stop_ = CpuStop{};
        stopped_ = false;
        memFault_ = false;
        watchHit_ = false;
        uint32_t pc = reg(kRegPc);
        // A run resumed on a breakpoint runs its instruction first.
        startPc_ = pastBreakpoint ? pc : ~0u;
        instructionPc_ = pc;
        stepping_ = stepping;
        if (takeStopRequest()) {
            stop_.kind = CpuStop::Stopped;
            stop_.pc = pc;
            return stop_;
        }
        // Bit 0 of the start address selects the Thumb state.
        uint64_t begin = pc | ((reg(kRegCpsr) & kCpsrThumb) ? 1 : 0);
        uc_err err = uc_emu_start(uc_, begin, kNoEnd, 0, 0);
        if (watchHit_) {
            // Whatever ended the run came after the watched instruction.
            return undoWatchedInstruction();
        }
        pc = reg(kRegPc);
        if (stopped_) {
            return stop_;
        }
        CpuStop s;
        s.pc = pc;
        if (memFault_) {
            s.kind = CpuStop::MemFault;
            s.addr = memAddr_;
            s.access = memAccess_;
            if (s.access == Access::Fetch) {
                s.pc = memAddr_;
            } else {
                s.pc = faultingInstruction(pc);
                setReg(kRegPc, s.pc);
            }
        } else if (err == UC_ERR_INSN_INVALID) {
            s.kind = CpuStop::Undefined;
        } else if (err != UC_ERR_OK) {
            s.kind = CpuStop::Error;
            s.what = uc_strerror(err);
        } else if (takeStopRequest()) {
            s.kind = CpuStop::Stopped;
        } else if (stepping) {
            s.kind = CpuStop::Step;
        } else {
            s.kind = CpuStop::Error;
            s.what = "the CPU stopped by itself";
        }
        return s;
    }

    uint32_t faultingInstruction(uint32_t blockStart) const {
        if (reg(kRegCpsr) & kCpsrThumb) {
            return blockStart;
        }
        uint32_t regs[16];
        for (int i = 0; i < 16; i++) {
            regs[i] = reg(i);
        }
        for (uint32_t pc = blockStart, n = 0; n < 512; n++, pc += 4) {
            uint8_t b[4];
            if (uc_mem_read(uc_, pc, b, 4) != UC_ERR_OK) {
                break;
            }
            uint32_t word =
                uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
            Addressing a = addressing(word, regs, pc);
            bool wanted = a.load == (memAccess_ == Access::Read);
            if (a.valid && wanted && memAddr_ - a.first < a.size) {
                return pc;
            }
        }
        return blockStart;
    }

    void halt(CpuStop s) {
        if (!stopped_) {
            stop_ = std::move(s);
            stopped_ = true;
        }
        uc_emu_stop(uc_);
    }

    static void onInterrupt(uc_engine*, uint32_t intno, void* user) {
        auto* self = static_cast<UnicornCpu*>(user);
        CpuStop s;
        s.pc = self->reg(kRegPc);
        if (intno == kArmSwi) {
            // pc is already behind the SVC; its immediate says what is asked.
            bool thumb = self->reg(kRegCpsr) & kCpsrThumb;
            uint32_t at = s.pc - (thumb ? 2 : 4);
            uint8_t bytes[4] = {};
            if (uc_mem_read(self->uc_, at, bytes, thumb ? 2 : 4) == UC_ERR_OK) {
                s.imm = thumb ? bytes[1]
                              : (uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3]);
            }
            s.kind = CpuStop::Svc;
        } else if (intno == kArmBkpt) {
            s.kind = CpuStop::Bkpt;
        } else {
            s.kind = CpuStop::Error;
            s.what = "processor exception " + std::to_string(intno);
        }
        // A request served here costs no exit from the translated code.
        if (!self->stopped_ && !self->stepping_ && self->servedInside(s)) {
            return;
        }
        self->halt(s);
    }

    static bool onInvalid(uc_engine*, void*) { return false; }

    static bool onMemInvalid(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t,
                             void* user) {
        auto* self = static_cast<UnicornCpu*>(user);
        if (!self->memFault_) {
            self->memFault_ = true;
            self->memAddr_ = uint32_t(address);
            switch (type) {
                case UC_MEM_WRITE_UNMAPPED:
                case UC_MEM_WRITE_PROT:
                    self->memAccess_ = Access::Write;
                    break;
                case UC_MEM_FETCH_UNMAPPED:
                case UC_MEM_FETCH_PROT:
                    self->memAccess_ = Access::Fetch;
                    break;
                default:
                    self->memAccess_ = Access::Read;
            }
        }
        return false;
    }

    static void onBlock(uc_engine*, uint64_t, uint32_t size, void* user) {
        auto* self = static_cast<UnicornCpu*>(user);
        self->count_ += size / 4;
        if (self->limitEnd_ != 0 && self->count_ > self->limitEnd_ && !self->stepping_) {
            CpuStop s;
            s.kind = CpuStop::Limit;
            s.pc = self->reg(kRegPc);
            self->halt(s);
        }
    }

    static void onBreakpoint(uc_engine*, uint64_t address, uint32_t, void* user) {
        auto* self = static_cast<UnicornCpu*>(user);
        // A run that starts on a breakpoint runs its instruction first.
        if (self->stepping_ || uint32_t(address) == self->startPc_ ||
            self->breakpoints_.count(uint32_t(address)) == 0) {
            self->startPc_ = ~0u;
            return;
        }
        CpuStop s;
        s.kind = CpuStop::Breakpoint;
        s.pc = uint32_t(address);
        self->halt(s);
    }

    static uint64_t onTickRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
        auto* self = static_cast<UnicornCpu*>(user);
        if (offset != self->tickOffset_ || size != 4 || !self->tick_) {
            self->mmioFault(offset, Access::Read);
            return 0;
        }
        // Unicorn hands MMIO values over in host order of a little-endian bus.
        return __builtin_bswap32(self->tick_());
    }

    static void onTickWrite(uc_engine*, uint64_t offset, unsigned, uint64_t, void* user) {
        static_cast<UnicornCpu*>(user)->mmioFault(offset, Access::Write);
    }

    // A refused access to the tick counter's page: reported like any data fault.
    void mmioFault(uint64_t offset, Access access) {
        if (!memFault_) {
            memFault_ = true;
            memAddr_ = tickPage_ + uint32_t(offset);
            memAccess_ = access;
        }
        uc_emu_stop(uc_);
    }

    uc_struct* uc_ = nullptr;
    CpuStop stop_;
    bool stopped_ = false;
    bool stepping_ = false;
    bool memFault_ = false;
    Access memAccess_ = Access::Read;
    uint32_t memAddr_ = 0;
    uint32_t startPc_ = 0;
    uint64_t count_ = 0;
    uint64_t limitEnd_ = 0;
    TickRead tick_;
    uint32_t tickPage_ = 0;
    uint32_t tickOffset_ = 0;
    std::map<uint32_t, uc_hook> breakpoints_;
    struct Undo {
        uint32_t addr;
        std::vector<uint8_t> bytes;
    };
    Watchpoints watches_;
    uc_hook watchMemHook_ = 0, watchCodeHook_ = 0;
    bool watchHit_ = false;
    CpuStop watchStop_;
    std::array<uint32_t, 17> watchRegs_{};
    std::vector<Undo> watchUndo_;
    uint32_t instructionPc_ = 0;
    std::vector<std::pair<uint32_t, uint32_t>> code_;  // executable regions: base, size
    int stepSeen_ = 0;
};

}  // namespace

std::unique_ptr<Cpu> makeUnicornCpu(bool countInstructions) {
    return std::make_unique<UnicornCpu>(countInstructions);
}

}  // namespace emu
