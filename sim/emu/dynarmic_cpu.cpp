// The recompiler engine. The guest's bytes sit in host memory in address order (the
// image is big-endian throughout); with the CPSR's E bit set the engine reads data as
// big-endian, and instruction words are put in the order it expects here, as it asks
// for them. Guest accesses go first to a 4 GiB window of host address space laid out as
// the guest's: each region whose memory can be mapped twice appears there, its
// read-only pages (code, constants) readable only and its data pages writable, and
// nothing else is mapped. An access the window refuses (a store into code or constants,
// the tick counter, a region that cannot be mapped twice, no region at all) faults in
// the host; the engine then translates that instruction again to take the page table,
// which holds the writable data pages, and the callbacks for everything else, which
// check every address and report what is refused. So no guest access reaches host
// memory outside the guest's regions, and every store into code is seen. Instructions
// pass through the ARMv5TE filter on the way in, so the engine runs what the device's
// core runs.
#include <dynarmic/interface/A32/a32.h>
#include <dynarmic/interface/A32/config.h>
#include <dynarmic/interface/A32/coprocessor.h>

#include <sys/mman.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include "sim/emu/armv5.h"
#include "sim/emu/cpu.h"

namespace emu {
namespace {

using Dynarmic::HaltReason;
namespace A32 = Dynarmic::A32;

constexpr uint32_t kPageBits = 12;
constexpr uint32_t kPage = 1u << kPageBits;
constexpr size_t kPages = size_t(1) << (32 - kPageBits);
// The guest's address space in the host, and room behind it for an access that starts
// on the last bytes of the guest's address space.
constexpr size_t kWindow = (size_t(1) << 32) + (size_t(1) << 16);
// Ticks handed out per run when nothing bounds it: large, but finite, as the engine
// returns after every block when told "unbounded".
constexpr uint64_t kManyTicks = uint64_t(1) << 40;

// The SVC number that stands in for a conditional instruction the core lacks.
constexpr uint32_t kRefusedSvc = 0xFFFFFFu;
// And the one that stands in for a kernel trap word: the engine returns from an SVC
// through its return prediction, where an undefined instruction goes back through its
// block lookup.
constexpr uint32_t kTrapSvc = 0xFFFFFEu;

constexpr HaltReason kStopHalt = HaltReason::UserDefined1;     // a stop for the machine
constexpr HaltReason kOutsideHalt = HaltReason::UserDefined2;  // requestStop()

// Refuses every coprocessor instruction (the filter already turns them into undefined
// instructions; this keeps the engine from ever meeting one it has no handler for).
class NoCoprocessor final : public A32::Coprocessor {
  public:
    std::optional<Callback> CompileInternalOperation(bool, unsigned, A32::CoprocReg, A32::CoprocReg,
                                                     A32::CoprocReg, unsigned) override {
        return std::nullopt;
    }
    CallbackOrAccessOneWord CompileSendOneWord(bool, unsigned, A32::CoprocReg, A32::CoprocReg,
                                               unsigned) override {
        return std::monostate{};
    }
    CallbackOrAccessTwoWords CompileSendTwoWords(bool, unsigned, A32::CoprocReg) override {
        return std::monostate{};
    }
    CallbackOrAccessOneWord CompileGetOneWord(bool, unsigned, A32::CoprocReg, A32::CoprocReg,
                                              unsigned) override {
        return std::monostate{};
    }
    CallbackOrAccessTwoWords CompileGetTwoWords(bool, unsigned, A32::CoprocReg) override {
        return std::monostate{};
    }
    std::optional<Callback> CompileLoadWords(bool, bool, A32::CoprocReg,
                                             std::optional<uint8_t>) override {
        return std::nullopt;
    }
    std::optional<Callback> CompileStoreWords(bool, bool, A32::CoprocReg,
                                              std::optional<uint8_t>) override {
        return std::nullopt;
    }
};

class DynarmicCpu final : public Cpu, private A32::UserCallbacks {
  public:
    explicit DynarmicCpu(bool count) : counting_(count) {
        // Zeroed on first touch: only the guest's pages ever cost memory.
        pageTable_ = static_cast<PageTable*>(std::calloc(1, sizeof(PageTable)));
        hostPages_ = static_cast<uint8_t**>(std::calloc(kPages, sizeof(uint8_t*)));
        pageAccess_ = static_cast<uint8_t*>(std::calloc(kPages, 1));
        windowProt_ = static_cast<uint8_t*>(std::calloc(kPages, 1));
        if (pageTable_ == nullptr || hostPages_ == nullptr || pageAccess_ == nullptr ||
            windowProt_ == nullptr) {
            release();
            throw std::runtime_error("cannot allocate the page tables");
        }
        // Address space only: nothing in it is readable until a region is mapped there.
        void* window =
            mmap(nullptr, kWindow, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        window_ = window != MAP_FAILED ? static_cast<uint8_t*>(window) : nullptr;
        A32::UserConfig config;
        config.callbacks = this;
        config.arch_version = A32::ArchVersion::v5TE;
        config.page_table = pageTable_;
        // Without the window every access takes the page table or a callback.
        config.fastmem_pointer = window_;
        config.recompile_on_fastmem_failure = true;
        // Accesses across a page boundary go through the callbacks and their checks.
        config.detect_misaligned_access_via_page_table = 16 | 32 | 64;
        config.only_detect_misalignment_via_page_table_on_page_boundary = true;
        // A refused access stops the guest on its instruction.
        config.check_halt_on_memory_access = true;
        config.enable_cycle_counting = count;
        config.code_cache_size = 64u << 20;
        auto none = std::make_shared<NoCoprocessor>();
        for (auto& c : config.coprocessors) {
            c = none;
        }
        jit_ = new A32::Jit(config);
        // The engine's register file stays where it is for the engine's life: every
        // request reads and writes several registers.
        regs_ = &jit_->Regs();
        jit_->SetCpsr(kInitialCpsr);
    }
    ~DynarmicCpu() override {
        delete jit_;
        release();
    }

    void map(uint32_t base, uint32_t size, uint8_t* host, unsigned access) override {
        mapWindow(base, size, host, access);
        for (uint32_t off = 0; off < size; off += kPage) {
            size_t page = (base + off) >> kPageBits;
            hostPages_[page] = host + off;
            pageAccess_[page] = uint8_t(access);
            placePage(page);
        }
    }

    void mapTickCounter(uint32_t address, TickRead tick) override {
        tick_ = std::move(tick);
        tickAddress_ = address;
        hasTick_ = true;
    }

    uint32_t reg(int n) const override {
        return n == kRegCpsr ? jit_->Cpsr() : (*regs_)[size_t(n)];
    }
    void setReg(int n, uint32_t value) override {
        if (n == kRegCpsr) {
            jit_->SetCpsr(value | kCpsrBigEndian);
        } else {
            (*regs_)[size_t(n)] = value;
        }
    }

    CpuStop run(uint64_t limit, bool pastBreakpoint) override {
        // A halt left from a stop request already served goes first; a request that
        // comes after this still halts the run.
        jit_->ClearHalt(kOutsideHalt);
        if (takeStopRequest()) {
            return stopHere(CpuStop::Stopped);
        }
        if (!watches_.empty()) {
            return runBySteps(limit, pastBreakpoint);
        }
        // A run resumed on a breakpoint runs its instruction first.
        if (pastBreakpoint && breakpoints_.count(reg(kRegPc)) != 0) {
            CpuStop s = step();
            if (s.kind != CpuStop::Step) {
                return s;
            }
            if (limit != 0 && --limit == 0) {
                return stopHere(CpuStop::Limit);
            }
        }
        limit_ = limit;
        ticksLeft_ = limit != 0 ? limit : kManyTicks;
        for (;;) {
            begin();
            jit_->Run();
            jit_->ClearHalt(kStopHalt | kOutsideHalt | HaltReason::MemoryAbort);
            if (stopped_) {
                return finish();
            }
            if (takeStopRequest()) {
                return stopHere(CpuStop::Stopped);
            }
            if (limit != 0 && ticksLeft_ == 0) {
                return stopHere(CpuStop::Limit);
            }
            if (limit == 0) {
                ticksLeft_ = kManyTicks;
            }
        }
    }

    CpuStop step() override {
        // A watched access abandons its instruction part-way (a load multiple may have
        // set some registers): the registers go back to what they were before it.
        std::array<uint32_t, 16> regs{};
        uint32_t cpsr = 0;
        if (!watches_.empty()) {
            regs = jit_->Regs();
            cpsr = jit_->Cpsr();
        }
        begin();
        stepping_ = true;
        ticksLeft_ = 1;
        jit_->Step();
        stepping_ = false;
        jit_->ClearHalt(kStopHalt | kOutsideHalt | HaltReason::MemoryAbort);
        if (stopped_ && stop_.kind == CpuStop::Watchpoint) {
            jit_->Regs() = regs;
            jit_->SetCpsr(cpsr);
            stop_.pc = regs[15];
            return stop_;
        }
        if (!counting_ && !stopped_) {
            count_++;
        }
        return stopped_ ? finish() : stopHere(CpuStop::Step);
    }

    void setWatchpoint(uint32_t addr, uint32_t len, unsigned access, bool on) override {
        watches_.set(addr, len, access, on);
        uint64_t end = uint64_t(addr) + (len != 0 ? len : 1);
        bool folded = false;
        for (uint64_t page = addr >> kPageBits; page <= (end - 1) >> kPageBits; page++) {
            placePage(size_t(page));
            folded = folded || readOnly(uint32_t(page << kPageBits));
        }
        // Translations may hold loads from a read-only page folded in: the watched
        // accesses must be made again, and an unwatched page may be folded again.
        if (folded) {
            jit_->ClearCache();
        }
    }

    void setBreakpoint(uint32_t addr, bool on) override {
        if (on) {
            breakpoints_.insert(addr);
        } else {
            breakpoints_.erase(addr);
        }
        jit_->InvalidateCacheRange(addr & ~3u, 4);
    }

    void invalidate(uint32_t addr, uint32_t len) override {
        // Loads from read-only pages may have been folded into any translation.
        for (uint64_t a = addr & ~(kPage - 1); a < uint64_t(addr) + len; a += kPage) {
            if (readOnly(uint32_t(a))) {
                jit_->ClearCache();
                return;
            }
        }
        jit_->InvalidateCacheRange(addr, len);
    }

    uint64_t instructions() const override { return count_; }

  protected:
    void haltFromOutside() override { jit_->HaltExecution(kOutsideHalt); }

  private:
    using PageTable = std::array<uint8_t*, A32::UserConfig::NUM_PAGE_TABLE_ENTRIES>;

    // Shows [base, base + size) in the window when host's memory can be mapped a second
    // time (shared memory: the machine's own regions); other regions stay out of it.
    void mapWindow(uint32_t base, uint32_t size, uint8_t* host, unsigned access) {
        if (window_ == nullptr || !(access & kAccessRead) ||
            ((access & kAccessWrite) && (access & kAccessExec))) {
            return;  // stores into code must reach the callbacks, which drop translations
        }
        void* at = window_ + base;
        void* p = mremap(host, 0, size, MREMAP_MAYMOVE | MREMAP_FIXED, at);
        if (p == MAP_FAILED) {
            return;  // private memory: the page table and the callbacks serve it
        }
        int prot = (access & kAccessWrite) ? PROT_READ | PROT_WRITE : PROT_READ;
        if (mprotect(at, size, prot) != 0) {
            hideFromWindow(base, size);  // not shown as asked: not shown at all
            return;
        }
        for (uint32_t off = 0; off < size; off += kPage) {
            windowProt_[(base + off) >> kPageBits] = uint8_t(prot);
        }
    }

    void hideFromWindow(uint32_t base, uint32_t size) {
        mmap(window_ + base, size, PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
        for (uint32_t off = 0; off < size; off += kPage) {
            windowProt_[(base + off) >> kPageBits] = 0;
        }
    }

    // A watched page is shut in the window, so that its accesses reach the callbacks
    // (each instruction that meets it is translated again to take them); open again
    // when no watch is left on it.
    void placeInWindow(size_t page) {
        if (windowProt_[page] == 0) {
            return;
        }
        bool watched = watches_.onPage(uint32_t(page));
        if (watched == (shut_.count(page) != 0)) {
            return;
        }
        uint8_t* at = window_ + (page << kPageBits);
        if (mprotect(at, kPage, watched ? PROT_NONE : windowProt_[page]) != 0) {
            hideFromWindow(uint32_t(page << kPageBits), kPage);
            shut_.erase(page);
            return;
        }
        if (watched) {
            shut_.insert(page);
        } else {
            shut_.erase(page);
        }
    }

    bool readOnly(uint32_t addr) const {
        uint8_t a = pageAccess_[addr >> kPageBits];
        bool tick = hasTick_ && (addr >> kPageBits) == (tickAddress_ >> kPageBits);
        return (a & kAccessRead) && !(a & kAccessWrite) && !tick;
    }

    // Loads from the image's code and constants may be folded into translations, except
    // from a watched page, whose every load must be checked.
    bool IsReadOnlyMemory(uint32_t vaddr) override {
        return readOnly(vaddr) && !watches_.onPage(vaddr >> kPageBits);
    }

    // Direct access for data pages only: code pages stay out, so that every store into
    // code is seen (and read-only pages keep refusing stores); so do watched pages, whose
    // every access the callbacks check.
    void placePage(size_t page) {
        unsigned access = pageAccess_[page];
        bool direct = (access & kAccessWrite) && (access & kAccessRead) &&
                      !(access & kAccessExec) && !watches_.onPage(uint32_t(page));
        (*pageTable_)[page] = direct ? hostPages_[page] : nullptr;
        placeInWindow(page);
    }

    // With watchpoints the guest runs one instruction at a time, so that a watched
    // access stops before its instruction with the registers as they were.
    CpuStop runBySteps(uint64_t limit, bool pastBreakpoint) {
        for (uint64_t done = 0;; done++) {
            if (limit != 0 && done == limit) {
                return stopHere(CpuStop::Limit);
            }
            if (takeStopRequest()) {
                return stopHere(CpuStop::Stopped);
            }
            if (breakpoints_.count(reg(kRegPc)) != 0 && !(pastBreakpoint && done == 0)) {
                return stopHere(CpuStop::Breakpoint);
            }
            CpuStop s = step();
            if (s.kind != CpuStop::Step) {
                return s;
            }
        }
    }

    void release() {
        if (window_ != nullptr) {
            munmap(window_, kWindow);
        }
        std::free(pageTable_);
        std::free(hostPages_);
        std::free(pageAccess_);
        std::free(windowProt_);
    }

    void begin() {
        stopped_ = false;
        stop_ = CpuStop{};
    }

    CpuStop stopHere(CpuStop::Kind kind) {
        CpuStop s;
        s.kind = kind;
        s.pc = reg(kRegPc);
        return s;
    }

    CpuStop finish() {
        if (stop_.kind == CpuStop::MemFault && stop_.access != Access::Fetch) {
            stop_.pc = reg(kRegPc);  // the engine left pc on the faulting instruction
        }
        return stop_;
    }

    void halt(CpuStop s, HaltReason why = kStopHalt) {
        // A request served here costs no exit from the translated code.
        if (!stopped_ && !stepping_ && servedInside(s)) {
            return;
        }
        if (!stopped_) {
            stop_ = std::move(s);
            stopped_ = true;
        }
        jit_->HaltExecution(why);
    }

    // Host bytes for [addr, addr + size) when one page with access holds them all.
    uint8_t* host(uint32_t addr, unsigned size, unsigned access) const {
        size_t page = addr >> kPageBits;
        if ((pageAccess_[page] & access) == 0 || (addr & (kPage - 1)) + size > kPage) {
            return nullptr;
        }
        return hostPages_[page] + (addr & (kPage - 1));
    }

    // A watched access: the instruction stops before it, the access not made.
    bool watched(uint32_t addr, unsigned size, unsigned kind, Access access) {
        uint32_t at = 0;
        if (watches_.empty() || !watches_.hit(addr, size, kind, at)) {
            return false;
        }
        CpuStop s;
        s.kind = CpuStop::Watchpoint;
        s.addr = at;
        s.access = access;
        halt(s, HaltReason::MemoryAbort);
        return true;
    }

    void memFault(uint32_t addr, Access access) {
        CpuStop s;
        s.kind = CpuStop::MemFault;
        s.addr = addr;
        s.access = access;
        halt(s, HaltReason::MemoryAbort);
    }

    // A data read of size bytes, as the engine wants it: the bytes in address order as
    // a little-endian value (it swaps them for the big-endian guest).
    uint64_t read(uint32_t addr, unsigned size) {
        if (hasTick_ && addr == tickAddress_ && size == 4) {
            return __builtin_bswap32(tick_());
        }
        if (watched(addr, size, kAccessRead, Access::Read)) {
            return 0;
        }
        uint8_t* p = host(addr, size, kAccessRead);
        uint64_t v = 0;
        if (p != nullptr) {
            std::memcpy(&v, p, size);
            return v;
        }
        // Across a page boundary: byte by byte, each byte checked.
        for (unsigned i = 0; i < size; i++) {
            uint8_t* b = host(addr + i, 1, kAccessRead);
            if (b == nullptr ||
                (hasTick_ && ((addr + i) & ~(kPage - 1)) == (tickAddress_ & ~(kPage - 1)))) {
                memFault(addr + i, Access::Read);
                return 0;
            }
            v |= uint64_t(*b) << (8 * i);
        }
        return v;
    }

    void write(uint32_t addr, unsigned size, uint64_t value) {
        if (watched(addr, size, kAccessWrite, Access::Write)) {
            return;
        }
        uint8_t* p = host(addr, size, kAccessWrite);
        if (p == nullptr) {
            for (unsigned i = 0; i < size; i++) {
                if (host(addr + i, 1, kAccessWrite) == nullptr) {
                    memFault(addr + i, Access::Write);
                    return;
                }
            }
            for (unsigned i = 0; i < size; i++) {
                *host(addr + i, 1, kAccessWrite) = uint8_t(value >> (8 * i));
            }
        } else {
            std::memcpy(p, &value, size);
        }
        // A store into code: translations of it are stale.
        if ((pageAccess_[addr >> kPageBits] | pageAccess_[(addr + size - 1) >> kPageBits]) &
            kAccessExec) {
            jit_->InvalidateCacheRange(addr, size);
        }
    }

    uint16_t half(uint32_t addr) const {
        const uint8_t* p = host(addr, 2, kAccessExec);
        return p != nullptr ? uint16_t(p[0] << 8 | p[1]) : 0;
    }

    std::optional<uint32_t> MemoryReadCode(uint32_t vaddr) override {
        const uint8_t* p = host(vaddr, 4, kAccessExec);
        if (p == nullptr) {
            return std::nullopt;
        }
        bool thumb = jit_->Cpsr() & kCpsrThumb;
        if (!thumb) {
            uint32_t word =
                uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
            if (!stepping_ && breakpoints_.count(vaddr) != 0) {
                return kArmUndefined;
            }
            if (isTrapWord(word)) {
                traps_.insert(vaddr);
                return 0xEF000000u | kTrapSvc;
            }
            traps_.erase(vaddr);
            uint32_t run = armv5Instruction(word);
            if (run != word && (run & 0x0FFFFFFFu) == (kArmUndefined & 0x0FFFFFFFu) &&
                (run >> 28) != 0xE) {
                // The engine takes its undefined encoding whatever the condition: a
                // conditional SVC of a number of this board's own stands in for it, and
                // the SVC is known by its address.
                refused_.insert(vaddr);
                return (run & 0xF0000000u) | 0x0F000000u | kRefusedSvc;
            }
            return run;
        }
        // Thumb: the halfword at vaddr in bits 15:0, the one after it in bits 31:16.
        uint16_t lo = uint16_t(p[0] << 8 | p[1]), hi = uint16_t(p[2] << 8 | p[3]);
        uint16_t before = half(vaddr - 2), after = half(vaddr + 4);
        uint16_t first = thumbv5Instruction(lo, hi, before);
        uint16_t second = thumbv5Instruction(hi, after, lo);
        if (!stepping_) {
            first = breakpoints_.count(vaddr) != 0 ? kThumbUndefined : first;
            second = breakpoints_.count(vaddr + 2) != 0 ? kThumbUndefined : second;
        }
        return uint32_t(second) << 16 | first;
    }

    uint8_t MemoryRead8(uint32_t a) override { return uint8_t(read(a, 1)); }
    uint16_t MemoryRead16(uint32_t a) override { return uint16_t(read(a, 2)); }
    uint32_t MemoryRead32(uint32_t a) override { return uint32_t(read(a, 4)); }
    uint64_t MemoryRead64(uint32_t a) override { return read(a, 8); }
    void MemoryWrite8(uint32_t a, uint8_t v) override { write(a, 1, v); }
    void MemoryWrite16(uint32_t a, uint16_t v) override { write(a, 2, v); }
    void MemoryWrite32(uint32_t a, uint32_t v) override { write(a, 4, v); }
    void MemoryWrite64(uint32_t a, uint64_t v) override { write(a, 8, v); }

    // An undefined instruction at pc, not run: the guest stops on it.
    void undefinedAt(uint32_t pc) {
        CpuStop s;
        s.kind = CpuStop::Undefined;
        s.pc = pc;
        jit_->Regs()[15] = pc;
        halt(s);
    }

    void InterpreterFallback(uint32_t pc, size_t) override {
        undefinedAt(pc);  // an instruction the engine cannot translate
    }

    void CallSVC(uint32_t swi) override {
        uint32_t at = jit_->Regs()[15] - 4;
        // A trap word, or a conditional instruction the core lacks, as the core meets it.
        if ((swi == kTrapSvc && traps_.count(at) != 0) ||
            (swi == kRefusedSvc && refused_.count(at) != 0)) {
            undefinedAt(at);
            return;
        }
        CpuStop s;
        s.kind = CpuStop::Svc;
        s.imm = swi;
        s.pc = jit_->Regs()[15];  // already behind the SVC
        halt(s);
    }

    void ExceptionRaised(uint32_t pc, A32::Exception exception) override {
        CpuStop s;
        s.pc = pc;
        switch (exception) {
            case A32::Exception::Breakpoint:
                s.kind = CpuStop::Bkpt;
                break;
            case A32::Exception::NoExecuteFault:
                s.kind = CpuStop::MemFault;
                s.access = Access::Fetch;
                s.addr = pc;
                break;
            case A32::Exception::UndefinedInstruction:
            case A32::Exception::UnpredictableInstruction:
            case A32::Exception::DecodeError:
                // The engine refuses some encodings before their condition is looked at;
                // the core skips any instruction whose condition fails.
                if (!(jit_->Cpsr() & kCpsrThumb) && !conditionHolds(pc)) {
                    jit_->Regs()[15] = pc + 4;
                    return;
                }
                s.kind = breakpoints_.count(pc) != 0 && !stepping_ ? CpuStop::Breakpoint
                                                                   : CpuStop::Undefined;
                break;
            default:
                // Hints: nothing to do on this core; go on behind the instruction.
                jit_->Regs()[15] = pc + ((jit_->Cpsr() & kCpsrThumb) ? 2 : 4);
                return;
        }
        jit_->Regs()[15] = pc;
        halt(s);
    }

    // Whether the condition of the ARM instruction at pc holds for the current flags.
    bool conditionHolds(uint32_t pc) const {
        const uint8_t* p = host(pc, 4, kAccessExec);
        if (p == nullptr) {
            return true;
        }
        uint32_t cpsr = jit_->Cpsr();
        bool n = cpsr >> 31 & 1, z = cpsr >> 30 & 1, c = cpsr >> 29 & 1, v = cpsr >> 28 & 1;
        bool holds = true;
        switch (p[0] >> 5) {
            case 0:
                holds = z;
                break;
            case 1:
                holds = c;
                break;
            case 2:
                holds = n;
                break;
            case 3:
                holds = v;
                break;
            case 4:
                holds = c && !z;
                break;
            case 5:
                holds = n == v;
                break;
            case 6:
                holds = !z && n == v;
                break;
            default:
                return true;  // always, and the unconditional space
        }
        return (p[0] >> 4 & 1) ? !holds : holds;
    }

    void AddTicks(uint64_t ticks) override {
        count_ += ticks;
        ticksLeft_ = ticks < ticksLeft_ ? ticksLeft_ - ticks : 0;
    }
    uint64_t GetTicksRemaining() override { return ticksLeft_; }

    A32::Jit* jit_ = nullptr;
    std::array<uint32_t, 16>* regs_ = nullptr;
    uint8_t* window_ = nullptr;
    uint8_t* windowProt_ = nullptr;  // per page: how the window shows it (0: not at all)
    std::set<size_t> shut_;          // pages of the window shut for a watch
    PageTable* pageTable_ = nullptr;
    uint8_t** hostPages_ = nullptr;
    uint8_t* pageAccess_ = nullptr;
    bool counting_ = false;
    bool stepping_ = false;
    bool stopped_ = false;
    CpuStop stop_;
    uint64_t count_ = 0;
    uint64_t limit_ = 0;
    uint64_t ticksLeft_ = 0;
    TickRead tick_;
    uint32_t tickAddress_ = 0;
    bool hasTick_ = false;
    std::set<uint32_t> breakpoints_;
    Watchpoints watches_;
    std::set<uint32_t> refused_;  // conditional instructions the core lacks, by address
    std::set<uint32_t> traps_;    // kernel trap words, by address
};

}  // namespace

}  // namespace emu

// The module's one entry, looked up by name when the board loads it. An engine that
// cannot be made throws std::runtime_error, as the factory does.
extern "C" __attribute__((visibility("default"))) emu::Cpu* vardo_make_dynarmic_cpu(
    bool countInstructions) {
    return new emu::DynarmicCpu(countInstructions);
}
