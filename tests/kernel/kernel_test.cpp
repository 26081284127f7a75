// The kernel model over a small address space of its own: handles, routing, address
// checks in both byte orders, identity, injected faults and the call table.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sim/kernel/kernel.h"
#include "tests/support/recording_device.h"

using testsupport::Kind;
using testsupport::RecordingDevice;

namespace {

constexpr tarn::GuestAddr kRam = 0x1000;  // 4 KiB, writable
constexpr uint32_t kRamSize = 4096;
constexpr tarn::GuestAddr kRom = 0x8000;  // 256 bytes, read only
constexpr uint32_t kRomSize = 256;
// The fixture passes this base and the host storage in the configuration and makes no map() call
// for it, yet vectors into it are accepted: the kernel adds the heap region itself.
constexpr tarn::GuestAddr kHeap = 0x18000000;

// The parameter is the byte order of the process, true for big-endian, so each test body runs once
// per order. Tests drive the kernel by guest address and then inspect the host vectors behind the
// regions or the requests the two recording devices kept.
class KernelModel : public ::testing::TestWithParam<bool> {
  protected:
    // The fill values are non-zero, so a path that lacks its terminator cannot end by luck in
    // untouched ram, and a stray write shows up against 0xEE or 0x77.
    KernelModel() : ram(kRamSize, 0xEE), rom(kRomSize, 0x77), heap(16384) {
        tarn::Kernel::Config c;
        c.bigEndian = GetParam();
        c.pid = 5;
        c.heapBase = kHeap;
        c.heapHost = heap.data();
        c.heapSize = uint32_t(heap.size());
        // Valid handles are therefore 0 to 3. The tests for a full table and for bad handles
        // depend on this limit.
        c.maxHandles = 4;
        kernel = std::make_unique<tarn::Kernel>(c);
        kernel->memory().map({"ram", kRam, kRamSize, ram.data(), true});
        kernel->memory().map({"rom", kRom, kRomSize, rom.data(), false});
        es = std::make_unique<RecordingDevice>(kernel.get());
        files = std::make_unique<RecordingDevice>(kernel.get());
        kernel->registerDevice("/dev/es", *es);
        kernel->setFileService(*files);
    }
    // Destroying the kernel closes the handles still open, which calls into the devices. Members
    // are destroyed in reverse order, so es and files would be gone before the kernel; the
    // explicit reset makes it go first.
    ~KernelModel() override { kernel.reset(); }

    // Puts a text into ram at offset off; returns its guest address.
    tarn::GuestAddr text(uint32_t off, const std::string& s) {
        // The extra byte copies the terminator. There is no bounds check here: off plus the length
        // plus one must stay within the 4096 bytes, and the text overwrites whatever an earlier
        // call put at the same offset.
        std::memcpy(ram.data() + off, s.c_str(), s.size() + 1);
        return kRam + off;
    }
    // Writes an I/O vector table into ram at offset off in the process's byte order.
    tarn::GuestAddr vectors(uint32_t off, const std::vector<std::pair<uint32_t, uint32_t>>& v) {
        // An entry takes 8 bytes, the address word first and then the length word. With two
        // entries, the second has its address at byte 8 and its length at byte 12.
        tarn::UserBuffer b(ram.data() + off, uint32_t(v.size() * 8), GetParam());
        for (size_t i = 0; i < v.size(); i++) {
            EXPECT_TRUE(b.put32(uint32_t(i * 8), v[i].first));
            EXPECT_TRUE(b.put32(uint32_t(i * 8 + 4), v[i].second));
        }
        return kRam + off;
    }
    // Rewrites the first 8 bytes of ram on every call, seven characters and the terminator, so a
    // test must keep its own data clear of them.
    int32_t openEs() { return kernel->open(text(0, "/dev/es"), 0); }

    // The kernel holds raw pointers into these three vectors, so they must not be resized while it
    // lives. They are declared before it and so also outlive it.
    std::vector<uint8_t> ram, rom, heap;
    std::unique_ptr<tarn::Kernel> kernel;
    std::unique_ptr<RecordingDevice> es, files;
};

TEST_P(KernelModel, OpenRoutesByPathAndPassesTheMode) {
    int32_t fd = openEs();
    // Offset 64 keeps this path clear of the one openEs wrote at offset 0. No device is registered
    // under the name, so the request goes to the file service.
    int32_t file = kernel->open(text(64, "/shared2/sys/setting.txt"), 2);
    ASSERT_EQ(fd, 0);
    ASSERT_EQ(file, 1);
    ASSERT_EQ(es->requests().size(), 1u);
    EXPECT_EQ(es->requests()[0].path, "/dev/es");
    ASSERT_EQ(files->requests().size(), 1u);
    EXPECT_EQ(files->requests()[0].path, "/shared2/sys/setting.txt");
    EXPECT_EQ(files->requests()[0].mode, 2u);
    // The service is told the same number that open returns to the process, so later requests can
    // be matched to this open.
    EXPECT_EQ(files->requests()[0].handle, 1);

    EXPECT_EQ(kernel->seek(file, 12, 1), 0);
    EXPECT_EQ(files->requests().back().kind, Kind::Seek);
    EXPECT_EQ(files->requests().back().offset, 12);
    EXPECT_EQ(files->requests().back().origin, 1);
    EXPECT_EQ(es->requests().size(), 1u);  // nothing went to the other service
}

TEST_P(KernelModel, OpenPathMustBeATerminatedTextInsideTheProcess) {
    // kMaxPath counts the characters without the terminator: a path of exactly that length opens,
    // and one more character is refused.
    std::string longest(tarn::Kernel::kMaxPath, 'a');
    longest[0] = '/';
    EXPECT_GE(kernel->open(text(0, longest), 1), 0);
    EXPECT_EQ(kernel->open(text(0, longest + "b"), 1), tarn::kErrInvalid);
    // Unterminated at the end of its region.
    std::memset(ram.data() + kRamSize - 8, 'x', 8);
    // The last eight bytes of ram are all 'x' and nothing is mapped behind them, so the search for
    // the terminator must stop at 0x2000 and refuse the path.
    EXPECT_EQ(kernel->open(kRam + kRamSize - 8, 1), tarn::kErrInvalid);
    EXPECT_EQ(kernel->open(0x40, 0), tarn::kErrInvalid);
    EXPECT_EQ(kernel->open(0, 0), tarn::kErrInvalid);
    // The single request is the longest valid path; the four refused ones did not reach the
    // service.
    EXPECT_EQ(files->requests().size(), 1u);
}

TEST_P(KernelModel, WithoutAFileServiceOtherPathsAreNotFound) {
    tarn::Kernel::Config c;
    // A second kernel over the same ram bytes. The device registered with the fixture's kernel is
    // unknown to this one, and no file service is there to take the path instead.
    tarn::Kernel bare(c);
    bare.memory().map({"ram", kRam, kRamSize, ram.data(), true});
    EXPECT_EQ(bare.open(text(0, "/dev/es"), 0), tarn::kErrNotFound);
}

TEST_P(KernelModel, HandleTableFillsAndSlotsAreReused) {
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(openEs(), i);
    }
    EXPECT_EQ(kernel->openHandles(), 4u);
    // All four slots are taken, and the table is checked before the service is asked. Otherwise
    // the service would have opened something that no handle could ever close.
    EXPECT_EQ(openEs(), tarn::kErrNoHandles);
    EXPECT_EQ(es->requestsOf(Kind::Open).size(), 4u);  // the service never saw the fifth

    EXPECT_EQ(kernel->close(2), tarn::kOk);
    EXPECT_EQ(es->requestsOf(Kind::Close).size(), 1u);
    EXPECT_EQ(es->requestsOf(Kind::Close)[0].handle, 2);
    // Slot 2 is the only free one, so the new open must get that number again.
    EXPECT_EQ(openEs(), 2);
    EXPECT_EQ(kernel->openHandles(), 4u);
}

TEST_P(KernelModel, AFailedOpenKeepsNoHandle) {
    // The device's own error code passes through open unchanged, and the slot set aside for the
    // open is given back.
    es->on(Kind::Open).answer(-1017);
    EXPECT_EQ(openEs(), -1017);
    EXPECT_EQ(kernel->openHandles(), 0u);
}

TEST_P(KernelModel, BadHandlesAreRefused) {
    int32_t fd = openEs();
    ASSERT_EQ(kernel->close(fd), tarn::kOk);
    // One value for each way to be wrong: negative, in range but already closed, the first number
    // past the four slots, and far outside. The buffers given to read and write are valid, so only
    // the handle can cause the refusal.
    const int32_t bad[] = {-1, fd, 4, 1000};
    for (int32_t h : bad) {
        EXPECT_EQ(kernel->read(h, kRam, 4), tarn::kErrInvalid) << h;
        EXPECT_EQ(kernel->write(h, kRam, 4), tarn::kErrInvalid) << h;
        EXPECT_EQ(kernel->seek(h, 0, 0), tarn::kErrInvalid) << h;
        EXPECT_EQ(kernel->ioctl(h, 1, 0, 0, 0, 0), tarn::kErrInvalid) << h;
        EXPECT_EQ(kernel->ioctlv(h, 1, 0, 0, 0), tarn::kErrInvalid) << h;
        EXPECT_EQ(kernel->close(h), tarn::kErrInvalid) << h;
    }
    EXPECT_EQ(es->requests().size(), 2u);  // the open and the close
}

TEST_P(KernelModel, VectorsAreReadInTheProcessByteOrder) {
    int32_t fd = openEs();
    std::memcpy(ram.data() + 512, "abcd", 4);
    // The first argument of put32 counts outputs only: 0 is the second table entry and 1 the
    // third, because the request below declares one input and two outputs.
    es->on(Kind::Ioctlv, 7).put32(0, 0, 0x01020304).put32(1, 0, 0xCAFEF00D);
    tarn::GuestAddr v = vectors(256, {{kRam + 512, 4}, {kRam + 1024, 4}, {kHeap + 64, 8}});
    EXPECT_EQ(kernel->ioctlv(fd, 7, 1, 2, v), 0);
    const auto& r = es->requests().back();
    EXPECT_EQ(r.in(0).bytes, (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
    EXPECT_EQ(r.in(0).address, kRam + 512);
    // The bytes 61 62 63 64 are copied as they stand; the order matters only when they are read as
    // a word, 0x61626364 big-endian and 0x64636261 little-endian.
    EXPECT_EQ(r.in(0).word(0, GetParam()), GetParam() ? 0x61626364u : 0x64636261u);
    EXPECT_EQ(r.out(0).address, kRam + 1024);
    EXPECT_EQ(r.out(1).address, kHeap + 64);
    EXPECT_EQ(r.out(1).length, 8u);
    std::vector<uint8_t> one(ram.begin() + 1024, ram.begin() + 1028);
    std::vector<uint8_t> two(heap.begin() + 64, heap.begin() + 68);
    if (GetParam()) {
        EXPECT_EQ(one, (std::vector<uint8_t>{1, 2, 3, 4}));
        EXPECT_EQ(two, (std::vector<uint8_t>{0xCA, 0xFE, 0xF0, 0x0D}));
    } else {
        EXPECT_EQ(one, (std::vector<uint8_t>{4, 3, 2, 1}));
        EXPECT_EQ(two, (std::vector<uint8_t>{0x0D, 0xF0, 0xFE, 0xCA}));
    }
}

TEST_P(KernelModel, AnEmptyVectorIsAnEmptyBufferWhateverItsBase) {
    int32_t fd = openEs();
    // A length of zero skips the address check, so even 0xDEADBEEF passes. The service then sees
    // address 0 for such an entry, not the base that was given.
    tarn::GuestAddr v = vectors(256, {{0, 0}, {0xDEADBEEF, 0}, {kRam + 1024, 4}});
    EXPECT_EQ(kernel->ioctlv(fd, 9, 2, 1, v), 0);
    const auto& r = es->requests().back();
    ASSERT_EQ(r.vectors.size(), 3u);
    EXPECT_EQ(r.in(0).address, 0u);
    EXPECT_EQ(r.in(1).address, 0u);
    EXPECT_EQ(r.in(1).length, 0u);
    EXPECT_EQ(r.out(0).length, 4u);
    // No vectors at all: the table address does not matter either.
    EXPECT_EQ(kernel->ioctlv(fd, 9, 0, 0, 0xDEADBEEF), 0);
}

// Each case is refused before the service sees it, and no byte of memory changes.
TEST_P(KernelModel, StrayIoctlvArgumentsAreRefusedUntouched) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> v;
        uint32_t numIn, numOut;
        // Wider than a guest word, so that -1 can mean "none given" without clashing with a real
        // table address.
        int64_t table;  // -1: the table written at ram + 256
    };
    // The wrapping cases look harmless in 32-bit sums: 0xFFFFFFF0 + 0x20 gives 0x10, 0x1010 +
    // 0xFFFFFFF8 gives 0x1008, and the counts 1 + 0xFFFFFFFF give 0, as if there were no vectors.
    // The table at ram + 4092 has room for 4 of its 8 bytes, and the 5-byte buffer at the same
    // place ends at 0x2001, one past the region.
    const Case cases[] = {
        {"base outside", {{0x100, 4}}, 0, 1, -1},
        {"base + length wraps", {{0xFFFFFFF0u, 0x20}}, 1, 0, -1},
        {"length wraps to a small end", {{kRam + 16, 0xFFFFFFF8u}}, 0, 1, -1},
        {"one byte past the region", {{kRam + kRamSize - 4, 5}}, 0, 1, -1},
        {"spans two regions", {{kHeap + 16384 - 4, 8}}, 1, 0, -1},
        {"output in read-only memory", {{kRam + 512, 4}, {kRom, 4}}, 1, 1, -1},
        {"one bad among good", {{kRam + 512, 4}, {kRam + 1024, 4}, {0x10, 4}}, 1, 2, -1},
        {"table outside", {{kRam + 512, 4}}, 1, 0, 0x200},
        {"table runs off the region", {{kRam + 512, 4}}, 1, 0, kRam + kRamSize - 4},
        {"too many vectors", std::vector<std::pair<uint32_t, uint32_t>>(33, {kRam + 1024, 4}), 0,
         33, -1},
        {"counts that wrap", {{kRam + 1024, 4}}, 1, 0xFFFFFFFFu, -1},
    };
    int32_t fd = openEs();
    for (const Case& c : cases) {
        tarn::GuestAddr table = vectors(256, c.v);
        if (c.table >= 0) {
            table = tarn::GuestAddr(c.table);
        }
        // Scripts bytes for the first output, so a request that slipped through with a writable
        // output would alter memory and fail the comparison below.
        es->on(Kind::Ioctlv, 3).put(0, 0, {1, 2, 3, 4});
        // The copies are taken after vectors() has written the table, since that write is the
        // test's own and must not count as a change.
        std::vector<uint8_t> ramBefore = ram, romBefore = rom, heapBefore = heap;
        size_t seen = es->requests().size();
        EXPECT_EQ(kernel->ioctlv(fd, 3, c.numIn, c.numOut, table), tarn::kErrInvalid) << c.what;
        EXPECT_EQ(es->requests().size(), seen) << c.what;
        EXPECT_TRUE(ram == ramBefore && rom == romBefore && heap == heapBefore) << c.what;
    }
}

TEST_P(KernelModel, StrayIoctlAndTransferBuffersAreRefused) {
    int32_t fd = openEs();
    struct Case {
        tarn::GuestAddr in;
        uint32_t inLen;
        tarn::GuestAddr out;
        uint32_t outLen;
    };
    // The sums are chosen to mislead: UINT64_MAX - 2 plus 8 wraps to 5, and 0x1008 plus UINT32_MAX
    // would come to 0x1007 if cut to 32 bits. The third case starts exactly at the end of ram,
    // where not even one byte is left.
    const Case cases[] = {
        {0x10, 4, kRam, 4},
        {kRam, 4, kRom, 4},
        {kRam, 4, kRam + kRamSize, 1},
        {UINT64_MAX - 2, 8, kRam, 4},
        {kRam, 4, kRam + 8, UINT32_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kernel->ioctl(fd, 1, c.in, c.inLen, c.out, c.outLen), tarn::kErrInvalid);
    }
    EXPECT_EQ(kernel->ioctl(fd, 1, kRom, 4, kRam, 4), 0);  // reading read-only memory is fine
    // A read stores into the process's buffer, so read-only memory is refused as its target. The
    // write below only takes bytes from the buffer, and the same address is accepted.
    EXPECT_EQ(kernel->read(fd, kRom, 4), tarn::kErrInvalid);
    EXPECT_EQ(kernel->read(fd, kRam + kRamSize - 2, 4), tarn::kErrInvalid);
    EXPECT_EQ(kernel->write(fd, kRom, 4), 4);
    EXPECT_EQ(es->requestsOf(Kind::Ioctl).size(), 1u);
    EXPECT_EQ(es->requestsOf(Kind::Read).size(), 0u);
}

TEST_P(KernelModel, IdentityChangesUnlessRefused) {
    EXPECT_EQ(kernel->getProcessId(), 5);
    EXPECT_EQ(kernel->caller().uid, 1000u);
    // The first argument is the process ID and must be the caller's own, 5 here. A successful
    // change shows in caller() at once.
    EXPECT_EQ(kernel->setUid(5, 0), tarn::kOk);
    EXPECT_EQ(kernel->setGid(5, 0), tarn::kOk);
    EXPECT_EQ(kernel->caller().uid, 0u);
    EXPECT_EQ(kernel->caller().gid, 0u);

    // Another process, or a group ID that does not fit.
    EXPECT_EQ(kernel->setUid(6, 7), tarn::kErrInvalid);
    EXPECT_EQ(kernel->setGid(5, 0x10000), tarn::kErrInvalid);

    // With a result set here the call returns it and leaves the identity alone, so the IDs below
    // are still 0 and not 42.
    kernel->faults().setUidResult = tarn::kErrAccess;
    kernel->faults().setGidResult = -3;
    EXPECT_EQ(kernel->setUid(5, 42), tarn::kErrAccess);
    EXPECT_EQ(kernel->setGid(5, 42), -3);
    EXPECT_EQ(kernel->caller().uid, 0u);
    EXPECT_EQ(kernel->caller().gid, 0u);

    // Services see the caller as it is when the request is made.
    kernel->faults() = {};
    ASSERT_EQ(kernel->setUid(5, 42), tarn::kOk);
    // Notes the caller and refuses the open. The refusal matters for lifetime too: peek is
    // destroyed before the kernel, so no handle may still lead to it when the kernel closes what
    // is open.
    struct Peek : tarn::Service {
        tarn::Caller seen;
        int32_t open(const tarn::Caller& c, std::string_view, uint32_t,
                     std::unique_ptr<tarn::Resource>&) override {
            seen = c;
            return tarn::kErrNotFound;
        }
    } peek;
    kernel->registerDevice("/dev/peek", peek);
    EXPECT_EQ(kernel->open(text(0, "/dev/peek"), 0), tarn::kErrNotFound);
    EXPECT_EQ(peek.seen.uid, 42u);
    EXPECT_EQ(peek.seen.pid, 5u);
}

TEST_P(KernelModel, ThreadPriorityOfTheOneThread) {
    EXPECT_EQ(kernel->setThreadPriority(0, 11), tarn::kOk);
    EXPECT_EQ(kernel->threadPriority(), 11u);
    EXPECT_EQ(kernel->setThreadPriority(1, 20), tarn::kErrInvalid);
    // 128 is out of range. A refused call keeps the previous priority, so 11 is still in force
    // below.
    EXPECT_EQ(kernel->setThreadPriority(0, 128), tarn::kErrInvalid);
    EXPECT_EQ(kernel->threadPriority(), 11u);
}

TEST_P(KernelModel, AllocationFaultsFollowTheirCounts) {
    struct Case {
        // The first "after" allocations succeed, the next "count" fail, and later ones succeed
        // again.
        uint32_t after, count;
        const char* pattern;  // one letter per allocation: s succeeds, f fails
    };
    // With {1, 2} the first succeeds, the second and third fail, and the rest succeed: "sffsss".
    // The entries with UINT32_MAX would go wrong if after + count were summed in 32 bits: 2 +
    // UINT32_MAX wraps to 1, and UINT32_MAX + 5 wraps to 4.
    const Case cases[] = {
        {0, UINT32_MAX, "ffffff"}, {2, UINT32_MAX, "ssffff"}, {1, 2, "sffsss"},
        {0, 1, "fsssss"},          {3, 0, "ssssss"},          {UINT32_MAX, 5, "ssssss"},
    };
    for (const Case& c : cases) {
        tarn::Kernel::Config cfg;
        cfg.heapBase = kHeap;
        cfg.heapHost = heap.data();
        cfg.heapSize = uint32_t(heap.size());
        // A new kernel for each case starts the allocation count and the heap afresh; only the
        // host storage is shared.
        tarn::Kernel k(cfg);
        k.faults().failAllocsAfter = c.after;
        k.faults().failAllocsCount = c.count;
        std::string got;
        for (int i = 0; i < 6; i++) {
            // Odd steps use allocAligned and even ones alloc, which shows that both draw on the
            // same count.
            got += (i % 2 ? k.allocAligned(0, 32, 64) : k.alloc(0, 32)) ? 's' : 'f';
        }
        EXPECT_EQ(got, c.pattern) << c.after << "/" << c.count;
    }
}

TEST_P(KernelModel, OpenFailuresAnswerForTheirPathOnly) {
    kernel->faults().openFailures["/dev/es"] = tarn::kErrBusy;
    kernel->faults().openFailures["/tmp/a"] = -106;
    EXPECT_EQ(openEs(), tarn::kErrBusy);
    EXPECT_EQ(kernel->open(text(0, "/tmp/a"), 1), -106);
    // The path must match whole: "/tmp/ab" begins with a failing path but still reaches the file
    // service.
    EXPECT_EQ(kernel->open(text(0, "/tmp/ab"), 1), 0);
    EXPECT_EQ(es->requests().size(), 0u);
    EXPECT_EQ(files->requests().size(), 1u);
}

TEST_P(KernelModel, InjectedAnswersSkipThenAnswerTheirCount) {
    struct Case {
        // The first "skip" matching requests go through, and the next "times" get the injected
        // answer. With {2, 1} that is d, x, x, d, d.
        uint32_t times, skip;
        const char* pattern;  // per request: d reaches the device, x is answered by the fault
    };
    const Case cases[] = {
        {1, 0, "xdddd"},
        {2, 1, "dxxdd"},
        {UINT32_MAX, 2, "ddxxx"},
        {0, 0, "ddddd"},
    };
    int32_t fd = openEs();
    int32_t file = kernel->open(text(64, "/dev/es2"), 0);  // a file: never matched
    tarn::GuestAddr v = vectors(256, {{kRam + 1024, 4}});
    for (const Case& c : cases) {
        // Assigning the list anew also restarts its counting, so a case does not inherit what the
        // one before used up.
        kernel->faults().answers = {{"/dev/es", 0x30, -2011, c.times, c.skip}};
        std::string got;
        for (int i = 0; i < 5; i++) {
            size_t seen = es->requests().size();
            // Both request kinds take turns and share one count. The device answers 0 by default,
            // so -2011 can only come from the fault.
            int32_t rc = i % 2 ? kernel->ioctl(fd, 0x30, kRam, 4, kRam + 8, 4)
                               : kernel->ioctlv(fd, 0x30, 1, 0, v);
            bool reached = es->requests().size() > seen;
            EXPECT_EQ(rc, reached ? 0 : -2011);
            got += reached ? 'd' : 'x';
            // Other request numbers and other handles are untouched.
            EXPECT_EQ(kernel->ioctlv(fd, 0x31, 1, 0, v), 0);
            // These two extra requests run between the counted ones. If they used up the skip or
            // the count, the pattern would shift.
            EXPECT_EQ(kernel->ioctlv(file, 0x30, 1, 0, v), 0);
        }
        EXPECT_EQ(got, c.pattern) << c.times << "/" << c.skip;
    }
}

TEST_P(KernelModel, CallTableDispatchesByTrapNumber) {
    bool known = false;
    uint32_t a[6] = {};
    EXPECT_EQ(kernel->call(tarn::kCallGetProcessId, a, known), 5);
    EXPECT_TRUE(known);

    // Arguments are passed as six plain words, and those not listed are zero. Here they are the
    // heap, the size and the alignment; the block's address comes back as the signed result.
    uint32_t alloc[6] = {0, 100, 64};
    int32_t block = kernel->call(tarn::kCallAllocAligned, alloc, known);
    EXPECT_TRUE(known);
    EXPECT_EQ(uint32_t(block) % 64, 0u);
    EXPECT_GE(uint32_t(block), kHeap);
    EXPECT_EQ(kernel->heapStats().blocksInUse, 1u);
    uint32_t freeArgs[6] = {0, uint32_t(block)};
    EXPECT_EQ(kernel->call(tarn::kCallFree, freeArgs, known), 0);
    EXPECT_EQ(kernel->heapStats().blocksInUse, 0u);

    uint32_t open[6] = {uint32_t(text(0, "/dev/es")), 0};
    int32_t fd = kernel->call(tarn::kCallOpen, open, known);
    EXPECT_EQ(fd, 0);
    // Word order is handle, request number, input count, output count, table address, the same as
    // for the direct ioctlv call.
    uint32_t ioctlv[6] = {uint32_t(fd), 0x44, 1, 0, uint32_t(vectors(256, {{kRam + 1024, 4}}))};
    EXPECT_EQ(kernel->call(tarn::kCallIoctlv, ioctlv, known), 0);
    EXPECT_EQ(es->requests().back().request, 0x44u);
    uint32_t ioctl[6] = {uint32_t(fd), 0x45, uint32_t(kRam), 4, uint32_t(kRam + 8), 4};
    EXPECT_EQ(kernel->call(tarn::kCallIoctl, ioctl, known), 0);
    EXPECT_EQ(es->requests().back().out(0).length, 4u);
    uint32_t setUid[6] = {5, 0};
    EXPECT_EQ(kernel->call(tarn::kCallSetUid, setUid, known), 0);
    EXPECT_EQ(kernel->caller().uid, 0u);
    uint32_t prio[6] = {0, 11};
    EXPECT_EQ(kernel->call(tarn::kCallSetThreadPriority, prio, known), 0);
    EXPECT_EQ(kernel->threadPriority(), 11u);
    uint32_t close[6] = {uint32_t(fd)};
    EXPECT_EQ(kernel->call(tarn::kCallClose, close, known), 0);
    EXPECT_EQ(kernel->openHandles(), 0u);

    for (uint32_t n : {0u, 5u, 27u, 35u, 44u, 1000u}) {
        // Set to true first, so the check below proves that call() itself clears it for a number
        // it does not know.
        known = true;
        EXPECT_EQ(kernel->call(n, a, known), tarn::kErrUnsupported);
        EXPECT_FALSE(known) << n;
        EXPECT_EQ(tarn::kernelCallName(n), nullptr);
    }
    EXPECT_STREQ(tarn::kernelCallName(tarn::kCallIoctlv), "TARN_Ioctlv");
}

TEST_P(KernelModel, DestroyingTheKernelClosesOpenHandles) {
    openEs();
    openEs();
    // Two handles on the same device must give two closes. The fixture's destructor then resets a
    // pointer that is already empty, which does nothing.
    kernel.reset();
    EXPECT_EQ(es->requestsOf(Kind::Close).size(), 2u);
}

// A guest text is read to its NUL through the regions it lies in: at most max characters,
// up to the last byte of a region, on into a region that follows, and no further.
TEST(AddressSpaceText, ReadsToTheNulAtTheLimits) {
    std::vector<uint8_t> low(64, 'a'), high(64, 'b'), apart(16, 'c');
    tarn::AddressSpace space(true);
    space.map({"low", 0x1000, low.size(), low.data(), true});
    space.map({"high", 0x1040, high.size(), high.data(), false});  // right after low
    space.map({"apart", 0x2000, apart.size(), apart.data(), true});
    low[10] = 0;
    high[3] = 0;
    apart[15] = 0;
    struct Case {
        const char* name;
        tarn::GuestAddr addr;
        uint32_t max;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"inside a region", 0x1000, 64, std::string(10, 'a')},
        {"max characters exactly", 0x1000, 10, std::string(10, 'a')},
        {"one character more than max", 0x1000, 9, std::nullopt},
        {"empty text", 0x100A, 0, std::string()},
        {"on into the next region", 0x100B, 64, std::string(53, 'a') + "bbb"},
        {"ends at the limit across regions", 0x100B, 56, std::string(53, 'a') + "bbb"},
        {"limit one short across regions", 0x100B, 55, std::nullopt},
        {"NUL on the region's last byte", 0x2000, 15, std::string(15, 'c')},
        {"no NUL before the region ends", 0x1044, 200, std::nullopt},
        {"outside every region", 0x3000, 8, std::nullopt},
        {"at the end of the address space", UINT64_MAX, 8, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(space.readString(c.addr, c.max), c.text) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, KernelModel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "big" : "little"; });

}  // namespace
