#include "fuzz/monitor_session.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <map>
#include <utility>

#include <cstdio>
#include <cstring>

#include "es/es.h"
#include "fs/fs.h"
#include "monitor/fscmd.h"
#include "monitor/vardo.h"
#include "runtime/memmap.h"
#include "runtime/tarn.h"
#include "sim/native/memory.h"
#include "sim/native/native.h"
#include "sim/native/tarn_native.h"
#include "titles/titles.h"

// Heap 0 under guard: while a session lives, the arena is poisoned but for the bytes of
// each live block as the monitor asked for them, so a read or write past a block stops
// the run. The fuzzers that run the monitor link with --wrap for these three calls.
namespace {
bool guarding = false;
std::map<uintptr_t, uint32_t> blockSizes;
}  // namespace

extern "C" {
void* __real_TARN_Alloc(int32_t heap, uint32_t size);
void* __real_TARN_AllocAligned(int32_t heap, uint32_t size, uint32_t align);
int32_t __real_TARN_Free(int32_t heap, void* block);

void* __wrap_TARN_AllocAligned(int32_t heap, uint32_t size, uint32_t align) {
    void* block = __real_TARN_AllocAligned(heap, size, align);
    if (guarding && block != nullptr) {
        ASAN_UNPOISON_MEMORY_REGION(block, size);
        blockSizes[uintptr_t(block)] = size;
    }
    return block;
}
void* __wrap_TARN_Alloc(int32_t heap, uint32_t size) {
    void* block = __real_TARN_Alloc(heap, size);
    if (guarding && block != nullptr) {
        ASAN_UNPOISON_MEMORY_REGION(block, size);
        blockSizes[uintptr_t(block)] = size;
    }
    return block;
}
int32_t __wrap_TARN_Free(int32_t heap, void* block) {
    int32_t rc = __real_TARN_Free(heap, block);
    auto it = blockSizes.find(uintptr_t(block));
    if (guarding && rc == 0 && it != blockSizes.end()) {
        ASAN_POISON_MEMORY_REGION(block, it->second);
        blockSizes.erase(it);
    }
    return rc;
}
}

namespace fuzzing {

namespace {

MonitorSession* active = nullptr;

uint32_t clientHandles() {
    return (__esFd >= 0 ? 1u : 0u) + (__isfsFd >= 0 ? 1u : 0u);
}

bool ended = false;

// The process image and the thread's stack, as the native board maps them: found once
// (each look reads the process's mappings from the system), the same for every session.
const std::vector<tarn::Region>& processRegions() {
    static const std::vector<tarn::Region> regions = [] {
        tarn::AddressSpace space(false);
        std::string error;
        if (!native::mapProcessImage(space, error) || !native::mapThreadStack(space, error)) {
            fail(error);
        }
        return space.regions();
    }();
    return regions;
}

// A command may read the console to its end (`source :tt`); on the board that ends the
// run, so here it ends the session: every later read finds the end and the harness stops.
void noteConsoleEnd() {
    ended = true;
}

}  // namespace

MonitorSession::MonitorSession(std::string consoleInput) {
    std::string error;
    if (!native::mapDeviceMemory(VARDO_HEAP_DEFAULT_SIZE, memory_, error)) {
        fail(error);
    }
    native::clearDeviceMemory(memory_);
    // A session touches a few pages of the staging memory (a package of some KiB): small
    // pages come back zeroed one by one as they are touched, where each of the board's
    // huge pages would be zeroed whole, 2 MiB for every session.
    (void)madvise(memory_.staging, VARDO_STAGING_SIZE, MADV_NOHUGEPAGE);
    model_ = bootModel(false, memory_.heap, VARDO_HEAP_DEFAULT_SIZE);
    tarn::Kernel& k = *model_->kernel;
    // The kernel starts the process unprivileged; start-up sets its ids.
    (void)k.setUid(k.getProcessId(), 1000);
    (void)k.setGid(k.getProcessId(), 1000);
    native::mapStaging(k, memory_);
    for (const tarn::Region& region : processRegions()) {
        k.memory().map(region);
    }
    native::setKernel(&k);
    ASAN_POISON_MEMORY_REGION(memory_.heap, VARDO_HEAP_DEFAULT_SIZE);
    blockSizes.clear();
    guarding = true;

    console_ = std::make_unique<host::ScriptedConsole>(std::move(consoleInput));
    host_ = std::make_unique<host::Semihost>(*console_);
    native::BoardState& board = native::state();
    board.host = host_.get();
    board.ticks.step = 1;
    board.ticks.value = 0;
    board.onConsoleEnd = noteConsoleEnd;
    ended = false;
    active = this;

    // The monitor's state as a new process has it.
    __esFd = -1;
    __esBuf = __esInternalBuf;
    __isfsFd = -1;
    __isfsBuf = __isfsInternalBuf;
    titleIdCount = 0;
    std::memset(titleIds, 0, sizeof titleIds);
    if (vardoCmdInit() != 0) {
        fail("start-up failed:\n" + output());
    }
    mark();
}

bool MonitorSession::consoleEnded() {
    return ended;
}

MonitorSession::~MonitorSession() {
    if (echo()) {
        std::fprintf(stderr, "%s\n----\n", output().c_str());
    }
    native::state().host = nullptr;
    native::state().onConsoleEnd = nullptr;
    native::setKernel(nullptr);
    active = nullptr;
    model_.reset();
    guarding = false;
    ASAN_UNPOISON_MEMORY_REGION(memory_.heap, VARDO_HEAP_DEFAULT_SIZE);
}

void MonitorSession::mark() {
    tarn::HeapStats s = model_->kernel->heapStats();
    blocks_ = s.blocksInUse;
    bytes_ = s.bytesInUse;
    handles_ = model_->kernel->openHandles() - clientHandles();
    hostFiles_ = host_->openHandles();
}

void MonitorSession::expectGivenBack(const std::string& what) {
    tarn::HeapStats s = model_->kernel->heapStats();
    if (s.blocksInUse != blocks_ || s.bytesInUse != bytes_) {
        fail(what + ": heap 0 holds " + std::to_string(s.blocksInUse) + " blocks (" +
             std::to_string(s.bytesInUse) + " bytes), was " + std::to_string(blocks_) + " (" +
             std::to_string(bytes_) + ")\n" + output());
    }
    // The clients keep "/dev/es" and "/dev/fs" open between commands; nothing else stays.
    uint32_t handles = model_->kernel->openHandles() - clientHandles();
    if (handles != handles_) {
        fail(what + ": " + std::to_string(handles) + " kernel handles open, was " +
             std::to_string(handles_) + "\n" + output());
    }
    if (host_->openHandles() != hostFiles_) {
        fail(what + ": host files left open\n" + output());
    }
}

}  // namespace fuzzing
