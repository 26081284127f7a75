// What the target board's machine needs of a CPU engine: a big-endian ARMv5TE core in
// user mode over host-backed memory regions, run until something the machine must
// serve (a kernel trap word, a semihosting call, a breakpoint, a fault) or until a
// limit, a single step or a stop request. Each engine hides its own library; the
// machine above it decides what every stop means and words the reports.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace emu {

enum class Engine { Unicorn, Dynarmic };

// "unicorn" or "dynarmic"; false for any other name.
bool parseEngine(const std::string& name, Engine& engine);
const char* engineName(Engine engine);
// The faster engine that this build has.
Engine defaultEngine();

constexpr unsigned kAccessRead = 1, kAccessWrite = 2, kAccessExec = 4;
enum class Access { Read, Write, Fetch };

constexpr int kRegSp = 13, kRegLr = 14, kRegPc = 15, kRegCpsr = 16;
constexpr uint32_t kCpsrThumb = 1u << 5;
constexpr uint32_t kCpsrBigEndian = 1u << 9;
// User mode, data big-endian: the monitor runs as a process of the kernel.
constexpr uint32_t kInitialCpsr = 0x10u | kCpsrBigEndian;

// A kernel trap word: an ARM instruction of the undefined space, bits 19-5 the call number.
constexpr bool isTrapWord(uint32_t word) {
    return (word & 0xFFF0001Fu) == 0xE6000010u;
}

struct CpuStop {
    enum Kind {
        Undefined,   // an undefined instruction at pc, not executed
        Svc,         // an SVC with immediate imm was executed; pc is behind it
        Bkpt,        // a BKPT instruction at pc, not executed
        Breakpoint,  // pc reached a breakpoint set through the interface
        Step,        // the single step is done
        Watchpoint,  // the instruction at pc would access addr inside a watched range; it
                     // has not run (registers as before it), access says which
        MemFault,    // access at addr failed; pc is the faulting instruction
        Limit,       // the instruction limit of the run was reached
        Stopped,     // requestStop() was called
        Error,       // the engine itself failed: what says how
    };
    Kind kind = Error;
    uint32_t pc = 0;
    uint32_t imm = 0;
    uint32_t addr = 0;
    Access access = Access::Read;
    std::string what;
};

// The ranges an engine watches, and the check of a data access against them.
class Watchpoints {
  public:
    void set(uint32_t addr, uint32_t len, unsigned access, bool on);
    bool empty() const { return list_.empty(); }
    // Whether a data access of kind (kAccessRead or kAccessWrite) to [addr, addr + size)
    // touches a range watched for that kind; at is then the first byte touched inside it.
    bool hit(uint32_t addr, uint32_t size, unsigned kind, uint32_t& at) const;
    // Whether a watched range touches the 4 KiB page number page.
    bool onPage(uint32_t page) const;

  private:
    struct Range {
        uint32_t addr;
        uint32_t len;
        unsigned access;
    };
    std::vector<Range> list_;
};

class Cpu {
  public:
    using TickRead = std::function<uint32_t()>;

    virtual ~Cpu() = default;

    // Guest memory [base, base + size) on host bytes in address order; access is a mask
    // of kAccess*. Page-aligned; all regions are mapped before the first run.
    virtual void map(uint32_t base, uint32_t size, uint8_t* host, unsigned access) = 0;
    // The read-only 32-bit word at address, read through tick (big-endian to the guest);
    // the rest of its page is unmapped.
    virtual void mapTickCounter(uint32_t address, TickRead tick) = 0;

    // Registers r0-r15 and kRegCpsr. pc and the Thumb bit take effect at the next run.
    virtual uint32_t reg(int n) const = 0;
    virtual void setReg(int n, uint32_t value) = 0;

    // Runs from pc until a stop; limit bounds the instructions run (0: no bound).
    // pastBreakpoint: a breakpoint at pc does not stop the run (the debugger resumes from
    // it); otherwise it stops the run at once, as after a trap served behind it.
    virtual CpuStop run(uint64_t limit, bool pastBreakpoint) = 0;
    // Runs the one instruction at pc (breakpoints at pc do not stop it, watchpoints do).
    virtual CpuStop step() = 0;
    // Breakpoints stop a run before the instruction at addr.
    virtual void setBreakpoint(uint32_t addr, bool on) = 0;
    // Watchpoints stop a run or a step before an instruction whose data access of the
    // kind in access (a mask of kAccessRead, kAccessWrite) touches [addr, addr + len).
    // Each call adds or removes one; the same range may be watched more than once.
    virtual void setWatchpoint(uint32_t addr, uint32_t len, unsigned access, bool on) = 0;
    // Guest memory in [addr, addr + len) was changed from outside the guest.
    virtual void invalidate(uint32_t addr, uint32_t len) = 0;
    // Instructions executed so far (when counting was asked for at creation).
    virtual uint64_t instructions() const = 0;

    // Ends the current run soon with Stopped; safe from another thread or a signal.
    void requestStop() {
        stopRequested_.store(true);
        haltFromOutside();
    }

    // Forgets a stop asked for while the guest was not running.
    void clearStopRequest() { stopRequested_.store(false); }

    // What serves a kernel trap (an Undefined stop) or an SVC while the guest runs,
    // without leaving the run: called inside the engine, outside a single step, with the
    // stop the run would return. True when it was served and the guest goes on at the pc
    // it left (behind the instruction); false ends the run with that stop as without it.
    using Service = std::function<bool(const CpuStop& stop)>;
    void serveInside(Service service) { service_ = std::move(service); }

  protected:
    // Whether the service took stop (Undefined and Svc stops only).
    bool servedInside(const CpuStop& stop) {
        return service_ && (stop.kind == CpuStop::Undefined || stop.kind == CpuStop::Svc) &&
               service_(stop);
    }
    // Called by requestStop: make the engine leave its run loop.
    virtual void haltFromOutside() = 0;
    bool takeStopRequest() { return stopRequested_.exchange(false); }
    std::atomic<bool> stopRequested_{false};
    Service service_;
};

// Throws std::runtime_error when the engine cannot be created.
std::unique_ptr<Cpu> makeCpu(Engine engine, bool countInstructions);

// An engine being made on a thread of its own (the recompiler's set-up is most of a start:
// the rest of a board's set-up goes on meanwhile). get() gives it, or throws what
// makeCpu threw.
using CpuOrder = std::future<std::unique_ptr<Cpu>>;
CpuOrder orderCpu(Engine engine, bool countInstructions);

}  // namespace emu
