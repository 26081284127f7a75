// The target board's machine: a big-endian ARMv5TE core (one of the CPU engines), the
// process image and the device regions mapped onto host buffers, and the loop that
// serves kernel traps and semihosting requests until the guest exits or faults.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/emu/cpu.h"
#include "sim/emu/elf.h"

namespace emu {

// Where the kernel "returns" to when the process's entry returns: never mapped.
constexpr uint32_t kReturnAddress = 0xFFFFFF00u;
constexpr int kFaultStatus = 3;
// Exit status of a run ended by requestStop() outside a debugger session.
constexpr int kInterruptStatus = 130;

struct GuestRegion {
    std::string name;
    uint32_t base = 0;
    uint32_t size = 0;
    uint8_t* host = nullptr;
    bool writable = true;
    bool executable = false;
    bool readable = true;
};

// What a semihosting request asks of the run.
struct HostAnswer {
    uint32_t r0 = 0;
    bool stop = false;  // end the run with status
    int status = 0;
    bool fault = false;  // the request itself was bad: end the run with a fault report
    std::string what;
};

struct RunStats {
    uint64_t instructions = 0;  // counted per translated block (only with stats or a budget)
    uint64_t traps = 0;
    uint64_t semihostCalls = 0;
    uint64_t engineExits = 0;             // times the engine left its run for the machine's loop
    uint32_t lowestTrapSp = 0xFFFFFFFFu;  // lowest sp seen at a trap or request
    int64_t stackUsed = -1;               // bytes of _initStack ever written, -1 unknown
};

struct RunResult {
    int status = 0;
    std::string report;        // empty after a clean exit
    bool interrupted = false;  // ended by requestStop()
};

// What a debugger attached to the run decides at each stop. Unattached: no debugger is
// connected, and the stop goes as it would without one (an interruption ends the run).
enum class Resume { Continue, Step, Detach, Kill, Unattached };

constexpr int kSigInt = 2, kSigIll = 4, kSigTrap = 5, kSigSegv = 11;

// A stop as the debugger sees it: its signal number in the debugger's terms, and for a
// watchpoint the address that hit it and the access.
struct DebugStop {
    int signal = kSigTrap;
    bool atStart = false;  // before the first instruction, asked for by waitAtStart
    bool watch = false;
    uint32_t watchAddr = 0;
    Access watchAccess = Access::Read;
};

// A debugger session on the run (the remote debugger stub). The machine calls it before
// the first instruction when it asked to wait, and at each stop it owns: a breakpoint,
// a watchpoint, a finished step, an interruption, a BKPT instruction, or a fault (before
// the fault ends the run). A session that detaches stays attached to the machine, to
// serve the next debugger that connects.
class Debugger {
  public:
    virtual ~Debugger() = default;
    virtual Resume stopped(const DebugStop& stop) = 0;
    // Whether to stop before the first instruction.
    virtual bool waitAtStart() const = 0;
    // The guest's run is over with status (not after a kill by the debugger).
    virtual void ended(int status) = 0;
};

class Machine {
  public:
    using KernelCall = std::function<int32_t(uint32_t number, const uint32_t args[6], bool& known)>;
    using HostCall = std::function<HostAnswer(uint32_t op, uint32_t arg)>;
    using TickRead = std::function<uint32_t()>;

    struct Config {
        uint64_t budget = 0;  // instructions; 0 is unbounded
        bool countInstructions = false;
        bool measureStack = false;        // paint _initStack before the run and scan it after
        int returnStatus = kFaultStatus;  // exit status when the process returns from its entry
        Engine engine = defaultEngine();
    };

    // Maps the image's segments (each on pages of its own). Throws std::runtime_error
    // when the image cannot be mapped.
    Machine(const ElfImage& image, const Config& config);
    // The same on an engine ordered before (of config's engine and counting): the machine
    // takes it at its first use, and the regions added until then are mapped into it
    // there. A failure to make or map it is thrown there, as std::runtime_error.
    Machine(const ElfImage& image, const Config& config, CpuOrder cpu);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Host-backed memory of the guest at base (page-aligned); zero-filled when owned.
    uint8_t* addRegion(const std::string& name, uint32_t base, uint32_t size, bool writable);
    void addRegion(const std::string& name, uint32_t base, uint32_t size, uint8_t* host,
                   bool writable);
    // The 32-bit read-only tick counter word at address, read through tick.
    void addTickCounter(uint32_t address, TickRead tick);
    void onKernelCall(KernelCall call) { kernel_ = std::move(call); }
    void onHostCall(HostCall call) { host_ = std::move(call); }

    // Runs from the image's entry with r0 = entryArg until the guest exits or faults.
    RunResult run(uint32_t entryArg = 0);
    // Ends the run after the request in flight; safe from a signal handler or a thread.
    // Asked before the engine is there, it ends the run at its start.
    void requestStop() {
        stopAsked_.store(true);
        if (Cpu* cpu = ready_.load()) {
            cpu->requestStop();
        }
    }
    // Attaches a debugger session for the next run (null detaches).
    void attach(Debugger* debugger) { debugger_ = debugger; }
    Cpu& cpu() {
        if (!cpu_) {
            takeCpu();
        }
        return *cpu_;
    }
    Engine engine() const { return config_.engine; }

    // Host pointer for [addr, addr + len) inside one region (writable when write); or null.
    uint8_t* translate(uint32_t addr, uint32_t len, bool write) const;
    // Host pointer for [addr, addr + len) inside one region, read-only ones included: for a
    // debugger, which may patch code. Null outside the guest's regions.
    uint8_t* debugAccess(uint32_t addr, uint32_t len) const;
    // The guest's text at addr up to its NUL, which may lie in a region that follows the
    // first; false, with the first address outside guest memory in end, when the text
    // runs out of guest memory before its NUL.
    bool readText(uint32_t addr, std::string& text, uint32_t& end) const;
    // Checked 32-bit guest-order reads; false outside guest memory.
    bool read32(uint32_t addr, uint32_t& value) const;
    const std::vector<GuestRegion>& regions() const { return regions_; }
    const RunStats& stats() const { return stats_; }

  private:
    void takeCpu();
    void mapInto(const GuestRegion& r);
    void mapImage(const ElfImage& image);
    void addRegion(const std::string& name, uint32_t base, uint32_t size, uint8_t* host,
                   bool writable, bool executable, bool readable);
    std::string cpuState(uint32_t pc) const;
    std::string accessText(Access access, uint32_t addr) const;
    bool handleTrap(uint32_t pc, RunResult& result);
    bool handleSvc(const CpuStop& stop, RunResult& result, bool& ended);
    // Serves a trap or an SVC stop: false with the report in result when it fails, ended
    // when it ends the run (result.status then set).
    bool serve(const CpuStop& stop, RunResult& result, bool& ended);
    bool serveInside(const CpuStop& stop);

    std::unique_ptr<Cpu> cpu_;  // once taken from order_
    CpuOrder order_;
    std::atomic<Cpu*> ready_{nullptr};
    std::atomic<bool> stopAsked_{false};
    Debugger* debugger_ = nullptr;
    uint32_t tickAddress_ = 0;
    bool hasTick_ = false;
    TickRead tick_;
    Config config_;
    uint32_t entry_ = 0;
    uint32_t stackBase_ = 0, stackSize_ = 0;
    std::vector<GuestRegion> regions_;
    struct Owned {
        void* data;
        size_t size;
    };
    std::vector<Owned> owned_;
    KernelCall kernel_;
    HostCall host_;
    RunStats stats_;
    // The outcome of a request the engine had served inside its run and that ended it.
    struct Served {
        bool pending = false;
        bool ok = false;
        bool ended = false;
        RunResult result;
    };
    Served served_;
};

}  // namespace emu
