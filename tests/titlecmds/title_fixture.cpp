/*
 * Builds big-endian title and ticket byte images for scripted replies, and sets up a new console,
 * semihost and service library around each test. SetUp ends by recording the heap counters that
 * expectHeapBack compares with, so memory taken while opening the library belongs to the baseline.
 * Handlers are called directly, and their requests are then picked out of the recording devices.
 */
#include "tests/titlecmds/title_fixture.h"

#include <cstdio>
#include <cstdlib>

#include "es/es.h"
#include "runtime/memmap.h"
#include "sim/native/memory.h"
#include "titles/titles.h"

namespace titletest {

namespace {
// consoleEnded takes no arguments, so it reaches the output through this pointer, which is null
// once TearDown has run.
host::ScriptedConsole* activeConsole = nullptr;

// A command under test never reads the console: reaching its end means a handler ran
// on into the prompt loop.
[[noreturn]] void consoleEnded() {
    std::fprintf(stderr, "the prompt loop was entered; output so far:\n%s\n",
                 activeConsole ? activeConsole->output().c_str() : "");
    std::abort();
}
}  // namespace

// A 92-byte head is followed by 16 bytes for each size: two sizes give 124 bytes, with the second
// record at 108 holding 0x101, index 1, 1 and its size.
std::vector<uint8_t> tmdView(uint64_t titleId, const std::vector<uint64_t>& sizes,
                             uint16_t titleVersion) {
    std::vector<uint8_t> v(92 + 16 * sizes.size());
    v[0] = 1;
    putBe(v, 4, 0x000000010000001fULL, 8);
    putBe(v, 12, titleId, 8);
    putBe(v, 20, 1, 4);
    putBe(v, 24, 0x3031, 2);
    putBe(v, 88, titleVersion, 2);
    putBe(v, 90, sizes.size(), 2);
    for (size_t k = 0; k < sizes.size(); k++) {
        putBe(v, 92 + 16 * k, 0x100 + k, 4);
        putBe(v, 96 + 16 * k, k, 2);
        putBe(v, 98 + 16 * k, 1, 2);
        putBe(v, 100 + 16 * k, sizes[k], 8);
    }
    return v;
}

std::vector<uint8_t> ticketView(uint64_t titleId, uint64_t ticketId) {
    std::vector<uint8_t> v(216);
    putBe(v, 4, ticketId, 8);
    putBe(v, 12, 0x0403ac68, 4);
    putBe(v, 16, titleId, 8);
    for (int i = 0; i < 64; i++) {
        // Bytes 86 to 149 count from 0 to 63, so a copy taken at a shifted offset compares
        // unequal.
        v[86 + i] = uint8_t(i);
    }
    return v;
}

std::vector<uint8_t> rawTicket(uint64_t ticketId) {
    std::vector<uint8_t> t(676);
    putBe(t, 464, ticketId, 8);
    return t;
}

void TitleCommandTest::SetUp() {
    NativeKernelFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // setup would go on.
    if (HasFatalFailure()) {
        return;
    }
    console_ = std::make_unique<host::ScriptedConsole>("");
    host_ = std::make_unique<host::Semihost>(*console_);
    native::state().host = host_.get();
    native::state().onConsoleEnd = consoleEnded;
    activeConsole = console_.get();
    __esBuf = __esInternalBuf;
    ASSERT_EQ(ES_InitLib(), 0);
    titleIdCount = 0;
    std::memset(titleIds, 0, sizeof(titleIds));
    // Forgets what opening the library recorded, so a test sees only its own requests.
    es->reset();
    startBlocks_ = kernel->heapStats().blocksInUse;
    startBytes_ = kernel->heapStats().bytesInUse;
}

void TitleCommandTest::TearDown() {
    ES_CloseLib();
    __esBuf = __esInternalBuf;
    native::state().host = nullptr;
    native::state().onConsoleEnd = nullptr;
    activeConsole = nullptr;
    NativeKernelFixture::TearDown();
}

int TitleCommandTest::run(int (*handler)(char*, uintptr_t), const std::string& rest) {
    // Handlers take a mutable char pointer, so they get a terminated copy that lives only until
    // the call returns.
    std::vector<char> line(rest.begin(), rest.end());
    line.push_back('\0');
    return handler(line.data(), 0);
}

void TitleCommandTest::fillIndex(const std::vector<uint64_t>& ids) {
    es->on(Kind::Ioctlv, kEsTitleCount).answer(0).put32(0, 0, uint32_t(ids.size()));
    std::vector<uint8_t> list;
    for (uint64_t id : ids) {
        auto b = hostBytes(id);
        list.insert(list.end(), b.begin(), b.end());
    }
    es->on(Kind::Ioctlv, kEsTitleList).answer(0).put(0, 0, list);
    // The real list handler fills the index, so the scripted count and list must agree.
    ASSERT_EQ(run(titleListAll, ""), 0);
    ASSERT_EQ(titleIdCount, ids.size());
    es->reset();
    clearOutput();
}

std::vector<Request> TitleCommandTest::esRequests(uint32_t number) const {
    std::vector<Request> out;
    for (const Request& r : es->requests()) {
        if (r.kind == Kind::Ioctlv && r.request == number) {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<Request> TitleCommandTest::fsRequests(Kind kind, uint32_t number) const {
    std::vector<Request> out;
    for (const Request& r : fs->requests()) {
        if (r.kind == kind && r.request == number) {
            out.push_back(r);
        }
    }
    return out;
}

void TitleCommandTest::expectHeapBack() const {
    EXPECT_EQ(kernel->heapStats().blocksInUse, startBlocks_);
    EXPECT_EQ(kernel->heapStats().bytesInUse, startBytes_);
}

void TitleCommandTest::failAllocsAfter(uint32_t n) {
    // With n = 2, two allocations succeed and the third and later ones fail.
    kernel->faults().failAllocsAfter = n;
    kernel->faults().failAllocsCount = UINT32_MAX;
}

board::Memory& deviceMemory() {
    static board::Memory memory;
    // The initializer maps once per process; the kept result makes later callers fail too if
    // mapping failed.
    static bool mapped = [] {
        std::string error;
        bool ok = native::mapDeviceMemory(VARDO_HEAP_DEFAULT_SIZE, memory, error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }();
    EXPECT_TRUE(mapped);
    return memory;
}

}  // namespace titletest
