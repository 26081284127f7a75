// Native board memory: fixed mappings for the device regions, and the regions of the
// host process that the monitor may hand the kernel.
#include "sim/native/memory.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "runtime/memmap.h"

extern "C" {
extern char __executable_start[];
extern char _end[];
}

namespace native {

namespace {

struct Mapping {
    uint8_t* heap = nullptr;
    uint8_t* staging = nullptr;
    std::string error;
};

uint8_t* mapAt(uintptr_t address, size_t size, const char* what, std::string& error) {
    void* p = mmap(reinterpret_cast<void*>(address), size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) {
        char text[160];
        std::snprintf(text, sizeof text, "cannot map %s at 0x%08lx: %s", what,
                      static_cast<unsigned long>(address), std::strerror(errno));
        error = text;
        return nullptr;
    }
    if (p != reinterpret_cast<void*>(address)) {
        // An old kernel without MAP_FIXED_NOREPLACE takes the address as a hint only.
        munmap(p, size);
        char text[160];
        std::snprintf(text, sizeof text, "cannot map %s at 0x%08lx: address taken", what,
                      static_cast<unsigned long>(address));
        error = text;
        return nullptr;
    }
    return static_cast<uint8_t*>(p);
}

const Mapping& mapping() {
    static const Mapping m = [] {
        Mapping r;
        r.heap = mapAt(VARDO_HEAP_BASE, VARDO_HEAP_MAX_SIZE, "heap 0", r.error);
        if (r.heap != nullptr) {
            r.staging = mapAt(VARDO_STAGING_BASE, VARDO_STAGING_SIZE, "staging memory", r.error);
        }
        if (r.staging != nullptr) {
            // A package is read into the staging memory in one go: 2 MiB pages take one
            // fault where 4 KiB pages take 512. The last 2 MiB, which hold the file
            // commands' buffer, stay in small pages: a cp or ls touches 16 KiB there and
            // would otherwise have 2 MiB cleared for it. Only a hint; refused where the
            // host has no huge pages.
            constexpr size_t kHuge = 2u << 20;
            static_assert(VARDO_STAGING_BASE % kHuge == 0 && VARDO_STAGING_SIZE > kHuge);
            static_assert(VARDO_FILE_BUFFER_BASE >=
                          VARDO_STAGING_BASE + VARDO_STAGING_SIZE - kHuge);
            (void)madvise(r.staging, VARDO_STAGING_SIZE - kHuge, MADV_HUGEPAGE);
        }
        return r;
    }();
    return m;
}

}  // namespace

bool mapDeviceMemory(uint32_t heapSize, board::Memory& memory, std::string& error) {
    if (heapSize > VARDO_HEAP_MAX_SIZE) {
        error = "heap size above the largest heap 0 (16 MiB)";
        return false;
    }
    const Mapping& m = mapping();
    if (m.staging == nullptr) {
        error = m.error;
        return false;
    }
    memory.heap = m.heap;
    memory.staging = m.staging;
    return true;
}

void clearDeviceMemory(const board::Memory& memory) {
    // Private anonymous pages that are dropped come back zero-filled on the next touch.
    if (memory.heap != nullptr) {
        madvise(memory.heap, VARDO_HEAP_MAX_SIZE, MADV_DONTNEED);
    }
    if (memory.staging != nullptr) {
        madvise(memory.staging, VARDO_STAGING_SIZE, MADV_DONTNEED);
    }
}

void mapStaging(tarn::Kernel& kernel, const board::Memory& memory) {
    kernel.memory().map({"staging", VARDO_STAGING_BASE, VARDO_STAGING_SIZE, memory.staging, true});
}

bool mapProcessImage(tarn::AddressSpace& space, std::string& error) {
    uintptr_t start = reinterpret_cast<uintptr_t>(__executable_start);
    uintptr_t end = reinterpret_cast<uintptr_t>(_end);
    std::ifstream maps("/proc/self/maps");
    if (!maps) {
        error = "cannot read /proc/self/maps";
        return false;
    }
    // One region per run of mappings with the same write permission, cut to the image.
    uintptr_t runBase = 0, runEnd = 0;
    bool runWritable = false, inRun = false;
    auto flush = [&] {
        if (inRun && runEnd > runBase) {
            space.map({runWritable ? "image data" : "image", runBase, runEnd - runBase,
                       reinterpret_cast<uint8_t*>(runBase), runWritable});
        }
        inRun = false;
    };
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        size_t dash = range.find('-');
        if (dash == std::string::npos || perms.size() < 2) {
            continue;
        }
        uintptr_t lo = std::stoull(range.substr(0, dash), nullptr, 16);
        uintptr_t hi = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (hi <= start || lo >= end) {
            continue;
        }
        lo = lo < start ? start : lo;
        hi = hi > end ? end : hi;
        bool readable = perms[0] == 'r';
        bool writable = perms[1] == 'w';
        if (!readable) {
            flush();
            continue;
        }
        if (inRun && lo == runEnd && writable == runWritable) {
            runEnd = hi;
            continue;
        }
        flush();
        runBase = lo;
        runEnd = hi;
        runWritable = writable;
        inRun = true;
    }
    flush();
    return true;
}

bool mapThreadStack(tarn::AddressSpace& space, std::string& error) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        error = "cannot query the thread's stack";
        return false;
    }
    void* base = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        error = "cannot query the thread's stack";
        return false;
    }
    space.map(
        {"stack", reinterpret_cast<uintptr_t>(base), size, static_cast<uint8_t*>(base), true});
    return true;
}

}  // namespace native
