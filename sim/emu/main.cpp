// vardo-emu: the target board. Boots the device model, loads the cross-compiled monitor
// and runs it on the emulated CPU; kernel traps go to the same kernel model as on the
// native board, semihosting requests to the same debug host.
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "build_stamp.h"
#include "runtime/memmap.h"
#include "sim/board/board.h"
#include "sim/emu/elf.h"
#include "sim/emu/gdb_stub.h"
#include "sim/emu/machine.h"
#include "sim/emu/process.h"
#include "sim/emu/semihosting.h"
#ifdef VARDO_EMU_DEVICE_MEMORY
#include "sim/native/memory.h"
#endif

namespace {

void printStats(const emu::Machine& machine) {
    const emu::RunStats& s = machine.stats();
    std::fprintf(stderr, "vardo-emu: instructions executed: %" PRIu64 "\n", s.instructions);
    std::fprintf(stderr, "vardo-emu: kernel traps: %" PRIu64 "\n", s.traps);
    std::fprintf(stderr, "vardo-emu: semihosting calls: %" PRIu64 "\n", s.semihostCalls);
    if (s.stackUsed >= 0) {
        std::fprintf(stderr, "vardo-emu: stack high-water mark: %" PRId64 " bytes\n", s.stackUsed);
    }
}

// The monitor program: an installed board runs the one in the data folder beside its bin
// folder, wherever the prefix was moved; a board run from the build tree runs the
// build's. An installed board never reads the build tree. False when the program is not
// where it belongs, with that place in elf.
bool defaultElf(std::string& elf) {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        elf = "(the folder of this program, which cannot be read)";
        return false;
    }
    if (std::filesystem::equivalent(self.parent_path(), VARDO_BUILD_BIN_DIR, ec)) {
        elf = VARDO_DEFAULT_ELF;
        return true;
    }
    std::filesystem::path installed = (self.parent_path() / VARDO_INSTALLED_ELF).lexically_normal();
    elf = installed.string();
    return std::filesystem::is_regular_file(installed, ec);
}

int runBoard(const board::Options& options) {
    emu::Machine::Config config;
    config.budget = options.instructionBudget;
    config.countInstructions = options.stats;
    config.measureStack = options.stats;
    // main returns only after a failed start-up: the run has failed, as on the native board.
    config.returnStatus = 1;
    if (!options.cpu.empty() && !emu::parseEngine(options.cpu, config.engine)) {
        std::fprintf(stderr, "vardo-emu: unknown CPU engine '%s' (dynarmic or unicorn)\n",
                     options.cpu.c_str());
        return 2;
    }
    // The engine is made while the program is read and the device boots; the run waits
    // for it. A failure to make it is reported when the run begins.
    emu::CpuOrder cpu =
        emu::orderCpu(config.engine, config.countInstructions || config.budget != 0);
    emu::ElfImage image;
    std::string error;
    if (!emu::loadElf(options.elf, image, error)) {
        std::fprintf(stderr, "vardo-emu: %s\n", error.c_str());
        return 1;
    }
    emu::Machine machine(image, config, std::move(cpu));

    uint32_t heapSize = options.heapSize != 0 ? options.heapSize : VARDO_HEAP_DEFAULT_SIZE;
    if (heapSize > VARDO_HEAP_MAX_SIZE) {
        std::fprintf(stderr, "vardo-emu: heap 0 may be at most %u bytes\n", VARDO_HEAP_MAX_SIZE);
        return 2;
    }
    board::Memory memory;
    // Heap 0 is the machine's own memory, which the engines reach directly.
    memory.heap = machine.addRegion("heap 0", VARDO_HEAP_BASE, heapSize, true);
    bool lending = false;
#ifdef VARDO_EMU_DEVICE_MEMORY
    // The staging memory where the native board has it: a package read into it then
    // borrows the file's cached pages instead of being copied.
    board::Memory fixed;
    std::string mapError;
    lending = native::mapDeviceMemory(heapSize, fixed, mapError);
    if (lending) {
        memory.staging = fixed.staging;
        machine.addRegion("staging", VARDO_STAGING_BASE, VARDO_STAGING_SIZE, memory.staging, true);
    }
#endif
    if (!lending) {
        memory.staging = machine.addRegion("staging", VARDO_STAGING_BASE, VARDO_STAGING_SIZE, true);
    }

    std::unique_ptr<host::Console> console =
        host::makeStdConsole("[Vardo] Enter command: ", board::commandWords());
    std::unique_ptr<board::Device> device =
        board::Device::boot(options, /*bigEndian=*/true, memory, *console, error);
    if (!device) {
        std::fprintf(stderr, "vardo-emu: %s\n", error.c_str());
        return 1;
    }
    if (!options.hostRoot.empty() && !device->host().confineTo(options.hostRoot)) {
        std::fprintf(stderr, "vardo-emu: --host-root %s is not a folder\n",
                     options.hostRoot.c_str());
        return 2;
    }
    emu::mapProcessMemory(machine, device->kernel().memory());
#ifdef VARDO_EMU_DEVICE_MEMORY
    if (lending) {
        device->host().setFilePlacer(native::lendFileToStaging, native::kLendLeast);
    }
#endif
    machine.addTickCounter(VARDO_TICK_COUNTER, [&] { return device->readTicks(); });
    // A Ctrl-C (or SIGTERM, SIGHUP) during a command ends the run once the request it
    // interrupted is finished; at the prompt the console only abandons the typed line.
    machine.onKernelCall([&](uint32_t n, const uint32_t args[6], bool& known) {
        int32_t answer = device->kernel().call(n, args, known);
        if (host::stopSignal() != 0) {
            machine.requestStop();
        }
        return answer;
    });
    emu::SemihostServer server(device->host(), machine);
    machine.onHostCall([&](uint32_t op, uint32_t arg) { return server.serve(op, arg); });

    std::unique_ptr<emu::GdbStub> gdb;
    if (options.gdbPort != 0) {
        if (options.gdbPort > 65535) {
            std::fprintf(stderr, "vardo-emu: --gdb needs a port from 1 to 65535\n");
            return 2;
        }
        gdb = std::make_unique<emu::GdbStub>(machine, options.gdbWait);
        if (!gdb->listen(uint16_t(options.gdbPort), error)) {
            std::fprintf(stderr, "vardo-emu: %s\n", error.c_str());
            return 1;
        }
        machine.attach(gdb.get());
    } else if (options.gdbWait) {
        std::fprintf(stderr, "vardo-emu: --gdb-wait needs --gdb PORT\n");
        return 2;
    }

    emu::RunResult result = machine.run(0);
    host::flushConsoleOutput();
    std::fflush(stdout);
    if (int signal = host::stopSignal(); signal != 0) {
        std::fprintf(stderr,
                     "\nvardo-emu: interrupted; the run ends after the request in progress\n");
        result.status = host::stopStatus(signal);
    }
    if (!result.report.empty()) {
        std::fprintf(stderr, "vardo-emu: %s", result.report.c_str());
    }
    if (options.stats) {
        printStats(machine);
    }
    return result.status;
}

}  // namespace

int main(int argc, char** argv) {
    board::Options options;
    int rc = board::parseOptions(argc, argv, options, /*forEmulator=*/true);
    if (rc != 0) {
        return rc;
    }
    if (options.help) {
        board::printUsage(argv[0], /*forEmulator=*/true);
        return 0;
    }
    if (options.version) {
        std::printf("%s\n", vardo::versionText("vardo-emu").c_str());
        return 0;
    }
    if (options.elf.empty() && !defaultElf(options.elf)) {
        std::fprintf(stderr,
                     "vardo-emu: no monitor program at %s, where this installed vardo-emu "
                     "looks for it; --elf PATH names another\n",
                     options.elf.c_str());
        return 1;
    }
    host::catchSignals();
    try {
        return runBoard(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vardo-emu: %s\n", e.what());
        return 1;
    }
}
