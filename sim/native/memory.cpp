// Native board memory: fixed mappings for the device regions, and the regions of the
// host process that the monitor may hand the kernel.
#include "sim/native/memory.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

constexpr size_t kHuge = 2u << 20;
// The staging memory that asks for huge pages: all but the last 2 MiB (see mapping()).
constexpr size_t kHugeHinted = VARDO_STAGING_SIZE - kHuge;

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
            static_assert(VARDO_STAGING_BASE % kHuge == 0 && VARDO_STAGING_SIZE > kHuge);
            static_assert(VARDO_FILE_BUFFER_BASE >=
                          VARDO_STAGING_BASE + VARDO_STAGING_SIZE - kHuge);
            (void)madvise(r.staging, kHugeHinted, MADV_HUGEPAGE);
        }
        return r;
    }();
    return m;
}

// --- files lent to the staging memory ---------------------------------------------------
// A package read into the staging memory is not copied there: the pages the PC holds of
// the file in its cache are mapped in, privately (a write by the monitor copies the page
// it writes). That saves the copy and, above all, the fresh memory a copy needs, which a
// virtual machine may have handed back to its host and must fetch again page by page.
// The staging memory must still hold what the file held at the read: the file is lent
// only under a lease, which makes every program that opens it for writing or truncates
// it wait until this process is told and lets go. Told, the process first copies the
// lent pages into memory of its own (settles the loan), then gives up the lease.

// Where a file's pages are lent; state says what the loan is doing (one at a time).
enum LoanState : int { kNoLoan, kLending, kLent, kSettling };

struct Loan {
    std::atomic<int> state{kNoLoan};
    std::atomic<bool> breakAsked{false};  // a lease break came while the loan was set up
    int lease = -1;                       // the descriptor that holds the lease
    uint8_t* at = nullptr;                // the lent pages
    size_t length = 0;
    // Memory of the process's own, as long as the lent pages, set aside with the loan
    // for the copy that settles it: a lease break that comes when the process may map
    // nothing more (an address-space limit, a PC that commits no more) still finds it.
    uint8_t* own = nullptr;
    bool mapped = false;  // the staging memory holds a file mapping (lent or settled)
};

Loan& loan() {
    static Loan l;
    return l;
}

// Moves a copy of the lent pages (except [keepFrom, keepTo), which the caller replaces)
// over them, in the memory set aside for it: the file's later changes, truncation
// included, no longer reach them. Only calls that a signal handler may make, and none
// that needs more memory. The staging memory is written by the monitor's thread alone,
// and while a helper thread runs beside it the monitor's thread only reads it, so a copy
// taken on either thread holds every byte. False when the pages could not be moved.
bool copyOut(Loan& l, uint8_t* keepFrom, uint8_t* keepTo) {
    uint8_t* end = l.at + l.length;
    uint8_t* from = std::min(end, std::max(l.at, keepFrom));
    uint8_t* to = std::max(from, std::min(end, keepTo));
    std::memcpy(l.own, l.at, size_t(from - l.at));
    std::memcpy(l.own + (to - l.at), to, size_t(end - to));
    // One move of the whole: the kept part's bytes are the caller's to replace.
    if (mremap(l.own, l.length, l.length, MREMAP_MAYMOVE | MREMAP_FIXED, l.at) == MAP_FAILED) {
        return false;
    }
    l.own = nullptr;
    return true;
}

// Gives back the memory set aside for a loan that ends without a copy.
void dropOwn(Loan& l) {
    if (l.own != nullptr) {
        munmap(l.own, l.length);
        l.own = nullptr;
    }
}

// Settles the loan (except for the part [keepFrom, keepTo), which the caller replaces)
// and gives up the lease. False when no loan was held, another caller settles it, or the
// copy could not be moved in place: the lease is then kept, and the writer waits for it.
bool settleLoan(uint8_t* keepFrom, uint8_t* keepTo) {
    Loan& l = loan();
    int lent = kLent;
    if (!l.state.compare_exchange_strong(lent, kSettling)) {
        return false;
    }
    if (!copyOut(l, keepFrom, keepTo)) {
        l.state.store(kLent);
        return false;
    }
    (void)fcntl(l.lease, F_SETLEASE, F_UNLCK);
    l.state.store(kNoLoan);
    return true;
}

void onLeaseBreak(int) {
    int saved = errno;
    loan().breakAsked.store(true);
    settleLoan(nullptr, nullptr);
    errno = saved;
}

// Gives up a loan that is over (its descriptor closed: it holds no lease any more).
void closeLoan() {
    Loan& l = loan();
    if (l.state.load() == kNoLoan && l.lease >= 0) {
        ::close(l.lease);
        l.lease = -1;
    }
}

// File systems whose files change only through this kernel, which tells a lease holder
// first. A network or user-space file system may change a file behind its back.
bool localFileSystem(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
            return true;
        default:
            return false;
    }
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
    if (memory.staging == nullptr) {
        return;
    }
    Loan& l = loan();
    if (!l.mapped) {
        madvise(memory.staging, VARDO_STAGING_SIZE, MADV_DONTNEED);
        return;
    }
    // Dropped pages of a file mapping would read as the file: fresh anonymous memory
    // takes the place of the whole staging memory, the lease given up first.
    int lent = kLent;
    if (l.state.compare_exchange_strong(lent, kSettling)) {
        (void)fcntl(l.lease, F_SETLEASE, F_UNLCK);
        dropOwn(l);
        l.state.store(kNoLoan);
    }
    closeLoan();
    void* p = mmap(memory.staging, VARDO_STAGING_SIZE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (p != MAP_FAILED) {
        (void)madvise(memory.staging, kHugeHinted, MADV_HUGEPAGE);
        l.mapped = false;
    }
}

size_t lendFileToStaging(int fd, uint64_t offset, uint8_t* destination, size_t n) {
    const Mapping& m = mapping();
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    if (m.staging == nullptr || destination < m.staging || offset % page != 0 ||
        uint64_t(destination - m.staging) % page != 0 ||
        n > size_t(m.staging + VARDO_STAGING_SIZE - destination)) {
        return 0;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) <= offset) {
        return 0;
    }
    // Whole pages inside the file only: the caller copies the rest, so that the bytes
    // past the read keep what the staging memory held.
    size_t length = size_t(std::min<uint64_t>(n, uint64_t(st.st_size) - offset) / page * page);
    int access = fcntl(fd, F_GETFL);
    if (length < kLendLeast || access < 0 || (access & O_ACCMODE) != O_RDONLY ||
        !localFileSystem(fd)) {
        return 0;
    }
    static const bool handled = [] {
        struct sigaction told {};
        told.sa_handler = onLeaseBreak;
        sigemptyset(&told.sa_mask);
        told.sa_flags = SA_RESTART;
        return sigaction(SIGIO, &told, nullptr) == 0;
    }();
    if (!handled) {
        return 0;
    }
    Loan& l = loan();
    int lease = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lease < 0) {
        return 0;
    }
    l.breakAsked.store(false);
    // Refused where another program has the file open for writing, where this process
    // neither owns the file nor may take leases, and where the file system has none.
    bool leased = fcntl(lease, F_SETLEASE, F_RDLCK) == 0;
    // The size is read again under the lease: a file shortened before it was taken would
    // leave lent pages past its end, which fault when touched.
    struct stat now {};
    if (leased && (fstat(lease, &now) != 0 || now.st_size != st.st_size)) {
        (void)fcntl(lease, F_SETLEASE, F_UNLCK);
        leased = false;
    }
    if (!leased) {
        ::close(lease);
        // The caller copies over the pages now: none of them may stay lent unguarded.
        settleLoan(nullptr, nullptr);
        closeLoan();
        return 0;
    }
    // The pages still lent outside the new loan become the process's own; those inside
    // it are replaced by the new file's.
    settleLoan(destination, destination + length);
    closeLoan();
    int none = kNoLoan;
    if (!l.state.compare_exchange_strong(none, kLending)) {
        // The old loan could not be settled: it stays, and this read is copied.
        (void)fcntl(lease, F_SETLEASE, F_UNLCK);
        ::close(lease);
        return 0;
    }
    // Charged now (no MAP_NORESERVE), so that a PC that commits no more memory later
    // cannot refuse the copy; untouched until the copy, it takes no memory before.
    void* own = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (own == MAP_FAILED) {
        (void)fcntl(lease, F_SETLEASE, F_UNLCK);
        l.state.store(kNoLoan);
        ::close(lease);
        return 0;
    }
    void* p = mmap(destination, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd,
                   off_t(offset));
    if (p == MAP_FAILED) {
        munmap(own, length);
        (void)fcntl(lease, F_SETLEASE, F_UNLCK);
        l.state.store(kNoLoan);
        ::close(lease);
        // A refused fixed mapping may have taken the old pages already: the range gets
        // fresh memory, which the caller's copy then fills.
        if (mmap(destination, length, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED) {
            std::abort();  // the staging memory is gone: nothing the device could go on with
        }
        return 0;
    }
    l.lease = lease;
    l.at = destination;
    l.length = length;
    l.own = static_cast<uint8_t*>(own);
    l.mapped = true;
    l.state.store(kLent);
    if (l.breakAsked.load()) {
        settleLoan(nullptr, nullptr);  // a writer came while the loan was set up
    }
    return length;
}

bool stagingLent() {
    return loan().state.load() == kLent;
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
