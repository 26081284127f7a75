// The file-system client at the request boundary: what each operation hands the kernel
// and the service, what it refuses, and what it copies back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "runtime/tarn.h"
#include "tests/fs/kernel_calls.h"
#include "tests/support/recording_device.h"

using testsupport::Kind;
using testsupport::Request;

namespace {

constexpr uint8_t kMarker = 0xEE;  // what the scratch area holds before each call

// Buffers that travel by address: static, 32-byte aligned.
alignas(32) char g_names[13 * 1300];
alignas(32) ISFSStats g_stats;
alignas(32) ISFSFileStats g_fileStats;
alignas(32) uint32_t g_values[32];
// Room for 32 paths, one more than ISFS_ReserveSpace accepts, so the refused count of 32 can be
// tried with valid entries.
alignas(32) char g_reservePaths[32][64];
const char* g_reserveList[32];

const char kPath[] = "/title/00000001";
const char kOther[] = "/tmp/t.tmd";

// Gives n characters in all, the slash included, so n must be at least 1: with 0 the subtraction
// would wrap round. pathOf(63) is the longest path that still leaves room for the NUL in a 64-byte
// field.
std::string pathOf(size_t n) {
    return "/" + std::string(n - 1, 'p');
}

// A host address within the client's scratch area, to be compared with the address recorded for a
// request. The vector arrays in memory hold device addresses instead and are compared through
// deviceAddress.
uintptr_t scratch(uint32_t offset) {
    return reinterpret_cast<uintptr_t>(__isfsInternalBuf) + offset;
}

uintptr_t addr(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// A field of the scratch area as the service must see it: untouched bytes keep the
// marker, then the given bytes at their offsets.
struct Field {
    uint32_t offset;
    std::vector<uint8_t> bytes;
};
// Starts from a buffer full of markers and copies the fields in, so a stray write between fields
// shows up as a difference. For CreateDir the 74 bytes are 6 markers, the 16 of the path up to
// offset 21, markers up to 69, then the four bytes at 70 to 73.
std::vector<uint8_t> image(uint32_t length, const std::vector<Field>& fields) {
    std::vector<uint8_t> v(length, kMarker);
    for (const Field& f : fields) {
        // Nothing checks the bounds: offset plus size must not exceed length. Where fields
        // overlap, the later one wins.
        std::copy(f.bytes.begin(), f.bytes.end(), v.begin() + f.offset);
    }
    return v;
}
std::vector<uint8_t> text(const char* s) {
    // The + 1 takes in the NUL, which is part of what the client copies.
    return std::vector<uint8_t>(s, s + std::strlen(s) + 1);
}
std::vector<uint8_t> le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Puts the client's global state in a known condition. The device handle and the scratch area
// outlive a test, so each one starts with the handle at -1, which means closed, and the scratch
// area full of markers.
class IsfsClient : public testsupport::NativeKernelFixture {
  protected:
    void SetUp() override {
        NativeKernelFixture::SetUp();
        __isfsFd = -1;
        std::memset(__isfsInternalBuf, kMarker, sizeof(__isfsInternalBuf));
        // This record is shared by the tests; it is cleared so that the counts and indexes below
        // refer to one test alone.
        kernelCalls().clear();
    }
    void TearDown() override {
        __isfsFd = -1;
        NativeKernelFixture::TearDown();
    }

    // The requests after the opening of "/dev/fs", without the closing of it.
    std::vector<Request> requestsOn(Kind kind) const { return fs->requestsOf(kind); }
    // Counts opens that reached the service. An open failed through the kernel's fault list is not
    // among them, which is why FailedDeviceOpenIsUsedAsItCame sees 1 after two attempts.
    size_t opensOfDevice() const {
        size_t n = 0;
        for (const Request& r : fs->requestsOf(Kind::Open)) {
            n += r.path == "/dev/fs" && r.mode == 0;
        }
        return n;
    }
    // Checks that there was exactly one request of the kind and returns it. The reference is to
    // last_, which the next call overwrites, so a test has to finish with one result before asking
    // for another; FileOperationsUseTheFileHandleOnly keeps to that order.
    const Request& only(Kind kind) const {
        // EXPECT lets the test go on, so an empty list needs something valid to return; front() on
        // it would be undefined.
        static Request none;
        auto all = fs->requestsOf(kind);
        EXPECT_EQ(all.size(), 1u);
        if (all.empty()) {
            return none;
        }
        // Copied because the list is a local and a reference into it would dangle.
        last_ = all.front();
        return last_;
    }
    mutable Request last_;
};

// --- The layout of every request ------------------------------------------------

struct Buffer {
    uintptr_t address;
    uint32_t length;
    std::vector<uint8_t> bytes;  // as the service sees them; empty: not compared
};

// One operation and the single request it should make. An ioctl is recorded in the same form as an
// ioctlv, with one input and one output, so an unused side appears as {0, 0}.
struct LayoutCase {
    const char* name;
    std::function<int32_t()> call;
    Kind kind;
    uint32_t request;
    uint32_t numIn;
    uint32_t numOut;
    std::function<std::vector<Buffer>()> buffers;  // evaluated after the call
    // True where the operation closes the device before it returns; the others leave the handle
    // open for the next operation.
    bool closes;
};

// The expected bytes show which parts of a request the client writes. Operations that send owner,
// permissions or attribute share one 74-byte layout: owner at 0, group at 4, path at 6, three
// permission bytes at 70 to 72, and the attribute at 73.
std::vector<LayoutCase> layoutCases() {
    return {
        {"Format", [] { return ISFS_Format(); }, Kind::Ioctl, 1, 1, 1,
         [] {
             return std::vector<Buffer>{{0, 0, {}}, {0, 0, {}}};
         },
         false},
        {"GetStats", [] { return ISFS_GetStats(&g_stats); }, Kind::Ioctl, 2, 1, 1,
         [] {
             return std::vector<Buffer>{{0, 0, {}}, {addr(&g_stats), 28, {}}};
         },
         false},
        {"CreateDir", [] { return ISFS_CreateDir(kPath, 0x5A, 1, 2, 3); }, Kind::Ioctl, 3, 1, 1,
         [] {
             // The attribute is the second argument but the last byte, 0x5A at 73. Owner and
             // group, bytes 0 to 5, are not written and go out with the old contents.
             return std::vector<Buffer>{
                 {scratch(0), 74, image(74, {{6, text(kPath)}, {70, {1, 2, 3, 0x5A}}})},
                 {0, 0, {}}};
         },
         true},
        {"ReadDir count",
         [] {
             static uint32_t count;
             return ISFS_ReadDir(kPath, nullptr, &count);
         },
         Kind::Ioctlv, 4, 1, 1,
         [] {
             // The path stands at 32 because the vector array takes the start of the scratch area.
             // The count is only an output in this form.
             return std::vector<Buffer>{{scratch(32), 64, image(64, {{0, text(kPath)}})},
                                        {scratch(96), 4, {}}};
         },
         true},
        {"ReadDir names",
         [] {
             // The initialiser runs once, so a second run of this row would begin with whatever
             // the first left in count.
             static uint32_t count = 7;
             return ISFS_ReadDir(kPath, g_names, &count);
         },
         Kind::Ioctlv, 4, 2, 2,
         [] {
             // The count travels both ways in the same word at 96: vector 1 carries the room for 7
             // names in, vector 3 the number written out. With no answer set for the service the
             // word still holds 7. The names take 13 bytes each, so 91.
             return std::vector<Buffer>{{scratch(32), 64, image(64, {{0, text(kPath)}})},
                                        {scratch(96), 4, le32(7)},
                                        {addr(g_names), 13 * 7, {}},
                                        {scratch(96), 4, le32(7)}};
         },
         true},
        {"SetAttr", [] { return ISFS_SetAttr(kPath, 0x11223344, 0x5566, 0x77, 1, 2, 0); },
         Kind::Ioctl, 5, 1, 1,
         [] {
             // 0x11223344 and 0x5566 go in lowest byte first. The attribute 0x77 comes before the
             // permissions in the call and after them in the record.
             return std::vector<Buffer>{{scratch(0), 74,
                                         image(74, {{0, {0x44, 0x33, 0x22, 0x11, 0x66, 0x55}},
                                                    {6, text(kPath)},
                                                    {70, {1, 2, 0, 0x77}}})},
                                        {0, 0, {}}};
         },
         true},
        {"GetAttr",
         [] {
             static uint32_t owner, attr, oa, ga, xa;
             static uint16_t group;
             return ISFS_GetAttr(kPath, &owner, &group, &attr, &oa, &ga, &xa);
         },
         Kind::Ioctl, 6, 1, 1,
         [] {
             // The answer is expected at 64, behind the path, and still full of markers: the
             // client does not clear it before sending.
             return std::vector<Buffer>{{scratch(0), 64, image(64, {{0, text(kPath)}})},
                                        {scratch(64), 74, image(74, {})}};
         },
         true},
        {"Delete", [] { return ISFS_Delete(kPath); }, Kind::Ioctl, 7, 1, 1,
         [] {
             return std::vector<Buffer>{{scratch(0), 64, image(64, {{0, text(kPath)}})},
                                        {0, 0, {}}};
         },
         true},
        {"Rename", [] { return ISFS_Rename(kPath, kOther); }, Kind::Ioctl, 8, 1, 1,
         [] {
             // Two fields of 64 bytes in one buffer, each path followed by markers up to the end
             // of its field.
             return std::vector<Buffer>{
                 {scratch(0), 128, image(128, {{0, text(kPath)}, {64, text(kOther)}})}, {0, 0, {}}};
         },
         true},
        {"CreateFile", [] { return ISFS_CreateFile(kOther, 0, 3, 3, 3); }, Kind::Ioctl, 9, 1, 1,
         [] {
             return std::vector<Buffer>{
                 {scratch(0), 74, image(74, {{6, text(kOther)}, {70, {3, 3, 3, 0}}})}, {0, 0, {}}};
         },
         true},
        {"SetFileVersionControl", [] { return ISFS_SetFileVersionControl(kPath, 0x42); },
         Kind::Ioctl, 10, 1, 1,
         [] {
             // Just the path and the byte at 73 are set; the permission bytes at 70 to 72 keep
             // their markers.
             return std::vector<Buffer>{
                 {scratch(0), 74, image(74, {{6, text(kPath)}, {73, {0x42}}})}, {0, 0, {}}};
         },
         true},
        {"GetUsage",
         [] {
             static uint32_t blocks, inodes;
             return ISFS_GetUsage(kPath, &blocks, &inodes);
         },
         Kind::Ioctlv, 12, 1, 2,
         [] {
             // The two results have a word each, 32 bytes apart, and are sent uncleared.
             return std::vector<Buffer>{{scratch(32), 64, image(64, {{0, text(kPath)}})},
                                        {scratch(96), 4, image(4, {})},
                                        {scratch(128), 4, image(4, {})}};
         },
         true},
        {"Shutdown", [] { return ISFS_Shutdown(); }, Kind::Ioctl, 13, 1, 1,
         [] {
             return std::vector<Buffer>{{0, 0, {}}, {0, 0, {}}};
         },
         false},
        {"ReserveSpace",
         [] {
             // The strings are copied to aligned static buffers because this operation sends each
             // path from the caller's memory and not from the scratch area.
             std::strcpy(g_reservePaths[0], kPath);
             std::strcpy(g_reservePaths[1], kOther);
             g_reserveList[0] = g_reservePaths[0];
             g_reserveList[1] = g_reservePaths[1];
             g_values[0] = 0x10;
             g_values[1] = 0x20;
             return ISFS_ReserveSpace(g_reserveList, g_values, 2);
         },
         Kind::Ioctlv, 14, 3, 0,
         [] {
             // Each path is as long as its string with the NUL, 16 and 11 bytes, not a 64-byte
             // field. The array of values comes last, with 4 bytes for each path.
             return std::vector<Buffer>{{addr(g_reservePaths[0]), 16, text(kPath)},
                                        {addr(g_reservePaths[1]), 11, text(kOther)},
                                        {addr(g_values), 8, {0x10, 0, 0, 0, 0x20, 0, 0, 0}}};
         },
         true},
    };
}

// Runs the rows one after the other in a single fixture. For each one the service must see the
// open of the device, the request itself, and a close if the row says so.
TEST_F(IsfsClient, EachOperationLaysOutItsRequest) {
    for (const LayoutCase& c : layoutCases()) {
        SCOPED_TRACE(c.name);
        // Each row starts over: reset() drops the earlier requests, so all[0] is this row's open,
        // and the handle goes back to -1 because Format, GetStats and Shutdown leave it open.
        // Without that the row after them would make no open.
        fs->reset();
        __isfsFd = -1;
        std::memset(__isfsInternalBuf, kMarker, sizeof(__isfsInternalBuf));

        EXPECT_EQ(c.call(), 0);

        const auto& all = fs->requests();
        ASSERT_GE(all.size(), 2u);
        EXPECT_EQ(all[0].kind, Kind::Open);
        EXPECT_EQ(all[0].path, "/dev/fs");
        EXPECT_EQ(all[0].mode, 0u);
        const Request& r = all[1];
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.request, c.request);
        EXPECT_EQ(r.handle, all[0].handle);
        ASSERT_EQ(r.numIn, c.numIn);
        ASSERT_EQ(r.numOut, c.numOut);
        std::vector<Buffer> expected = c.buffers();
        ASSERT_EQ(r.vectors.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            SCOPED_TRACE("buffer " + std::to_string(i));
            EXPECT_EQ(r.vectors[i].address, expected[i].address);
            EXPECT_EQ(r.vectors[i].length, expected[i].length);
            if (!expected[i].bytes.empty()) {
                EXPECT_EQ(r.vectors[i].bytes, expected[i].bytes);
            }
        }
        if (c.closes) {
            ASSERT_EQ(all.size(), 3u);
            EXPECT_EQ(all[2].kind, Kind::Close);
            EXPECT_EQ(all[2].handle, all[0].handle);
            EXPECT_EQ(__isfsFd, -1);
        } else {
            EXPECT_EQ(all.size(), 2u);
            EXPECT_EQ(__isfsFd, all[0].handle);
        }
    }
}

// The vector arrays stand at scratch offset 0, holding device addresses.
TEST_F(IsfsClient, VectorArraysStandAtTheStartOfTheScratchArea) {
    uint32_t count = 3;
    ASSERT_EQ(ISFS_ReadDir(kPath, g_names, &count), 0);
    const IoVector* v = reinterpret_cast<const IoVector*>(__isfsInternalBuf);
    EXPECT_EQ(v[0].base, deviceAddress(__isfsInternalBuf + 32));
    EXPECT_EQ(v[0].length, 64u);
    EXPECT_EQ(v[1].base, deviceAddress(__isfsInternalBuf + 96));
    EXPECT_EQ(v[1].length, 4u);
    EXPECT_EQ(v[2].base, deviceAddress(g_names));
    EXPECT_EQ(v[2].length, 39u);
    EXPECT_EQ(v[3].base, deviceAddress(__isfsInternalBuf + 96));
    EXPECT_EQ(v[3].length, 4u);
    // The array is what the kernel was handed.
    ASSERT_FALSE(kernelCalls().ioctlv.empty());
    EXPECT_EQ(kernelCalls().ioctlv.back().vectors, static_cast<const void*>(__isfsInternalBuf));
}

// --- Paths ------------------------------------------------------------------------

TEST_F(IsfsClient, PathOf63CharactersIsSent) {
    std::string p = pathOf(63);
    ASSERT_EQ(ISFS_Delete(p.c_str()), 0);
    const Request& r = only(Kind::Ioctl);
    EXPECT_EQ(r.in(0).bytes, text(p.c_str()));  // 63 characters and the NUL fill the field
}

TEST_F(IsfsClient, PathWithoutNulWithin64BytesIsRefused) {
    // 64 is the first length that leaves no room for the NUL in the field; 65 and 200 run past it.
    for (size_t n : {64u, 65u, 200u}) {
        SCOPED_TRACE(n);
        fs->reset();
        std::string p = pathOf(n);
        EXPECT_EQ(ISFS_Delete(p.c_str()), ISFS_ERR_INVALID);
        EXPECT_EQ(ISFS_CreateFile(p.c_str(), 0, 3, 3, 3), ISFS_ERR_INVALID);
        // ISFS_Open makes the same check, though it opens the file without going through the
        // device handle.
        EXPECT_EQ(ISFS_Open(p.c_str(), 1), ISFS_ERR_INVALID);
        EXPECT_TRUE(requestsOn(Kind::Ioctl).empty());
        EXPECT_TRUE(requestsOn(Kind::Ioctlv).empty());
        // Only the device itself was opened (and closed again), no file.
        for (const Request& r : fs->requestsOf(Kind::Open)) {
            EXPECT_EQ(r.path, "/dev/fs");
        }
    }
}

TEST_F(IsfsClient, PathCopyStopsAtTheNul) {
    ASSERT_EQ(ISFS_Delete("/a"), 0);
    const Request& r = only(Kind::Ioctl);
    // Bytes 0 to 2 are written and 3 to 63 keep the marker, so the copy neither pads with zeros
    // nor reads on behind the string.
    EXPECT_EQ(r.in(0).bytes, image(64, {{0, {'/', 'a', 0}}}));
}

TEST_F(IsfsClient, RenameRefusesEitherPathNullOrOverLong) {
    // 64 characters, and so one too long. Each side is tried with the other one valid, so a client
    // that checked only the first path would fail here.
    std::string longPath = pathOf(64);
    struct {
        const char* from;
        const char* to;
    } cases[] = {
        {nullptr, kOther}, {kPath, nullptr}, {longPath.c_str(), kOther}, {kPath, longPath.c_str()}};
    for (const auto& c : cases) {
        fs->reset();
        EXPECT_EQ(ISFS_Rename(c.from, c.to), ISFS_ERR_INVALID);
        EXPECT_TRUE(requestsOn(Kind::Ioctl).empty());
        EXPECT_EQ(__isfsFd, -1);
    }
}

// --- The device handle ------------------------------------------------------------

TEST_F(IsfsClient, RefusedClosingCallOpensAndClosesTheDevice) {
    // The device is opened before the arguments are checked, so a refused call still makes an open
    // and a close.
    EXPECT_EQ(ISFS_Delete(nullptr), ISFS_ERR_INVALID);
    EXPECT_EQ(opensOfDevice(), 1u);
    EXPECT_EQ(fs->requestsOf(Kind::Close).size(), 1u);
    EXPECT_TRUE(requestsOn(Kind::Ioctl).empty());
    EXPECT_EQ(__isfsFd, -1);
}

TEST_F(IsfsClient, RefusedClosingCallClosesADeviceLeftOpen) {
    ASSERT_EQ(ISFS_GetStats(&g_stats), 0);
    ASSERT_GE(__isfsFd, 0);
    EXPECT_EQ(ISFS_ReadDir(kPath, nullptr, nullptr), ISFS_ERR_INVALID);
    EXPECT_EQ(opensOfDevice(), 1u);  // the open handle was used, not a second one
    EXPECT_EQ(fs->requestsOf(Kind::Close).size(), 1u);
    EXPECT_EQ(__isfsFd, -1);
}

TEST_F(IsfsClient, NonClosingOperationsLeaveTheDeviceForTheNextOne) {
    ASSERT_EQ(ISFS_Format(), 0);
    ASSERT_EQ(ISFS_Shutdown(), 0);
    // Delete is a closing operation, so it ends the use of the handle that Format opened and
    // Shutdown left.
    ASSERT_EQ(ISFS_Delete(kPath), 0);
    EXPECT_EQ(opensOfDevice(), 1u);
    auto ioctls = requestsOn(Kind::Ioctl);
    ASSERT_EQ(ioctls.size(), 3u);
    EXPECT_EQ(ioctls[0].handle, ioctls[2].handle);
    EXPECT_EQ(fs->requestsOf(Kind::Close).size(), 1u);
    EXPECT_EQ(__isfsFd, -1);
}

TEST_F(IsfsClient, FailedDeviceOpenIsUsedAsItCame) {
    kernel->faults().openFailures["/dev/fs"] = -6;
    // The request goes to the kernel on the negative handle; its answer is the result.
    EXPECT_EQ(ISFS_Delete(kPath), tarn::kErrInvalid);
    // No close follows a failed open, although Delete normally closes: the handle keeps -6 instead
    // of going back to -1.
    EXPECT_EQ(__isfsFd, -6);
    ASSERT_EQ(kernelCalls().ioctl.size(), 1u);
    EXPECT_EQ(kernelCalls().ioctl[0].fd, -6);
    EXPECT_EQ(kernelCalls().closes, 0u);
    // The next operation tries to open the device again.
    kernel->faults().openFailures.clear();
    // -6 is taken as closed just as -1 is, so the device is opened afresh. The count of 1 below is
    // this open.
    EXPECT_EQ(ISFS_Delete(kPath), 0);
    EXPECT_EQ(opensOfDevice(), 1u);
    EXPECT_EQ(__isfsFd, -1);
}

// --- ReadDir ----------------------------------------------------------------------

TEST_F(IsfsClient, ReadDirWithoutBufferGivesTheCount) {
    // put32 takes the output's index, an offset in it and the value; output 0 is the count here.
    fs->on(Kind::Ioctlv, 4).put32(0, 0, 42);
    uint32_t count = 5;
    ASSERT_EQ(ISFS_ReadDir(kPath, nullptr, &count), 0);
    EXPECT_EQ(count, 42u);
}

TEST_F(IsfsClient, ReadDirCountGoesInAsRoomAndComesOutAsNamesWritten) {
    std::vector<uint8_t> listing = {'a', 0, 'b', 'c', 0};
    // Output 0 holds the names, each ended by its NUL, and output 1 the count, which the service
    // sets to 2 for the names a and bc.
    fs->on(Kind::Ioctlv, 4).put(0, 0, listing).put32(1, 0, 2);
    uint32_t count = 1300;
    ASSERT_EQ(ISFS_ReadDir(kPath, g_names, &count), 0);
    EXPECT_EQ(count, 2u);
    const Request& r = only(Kind::Ioctlv);
    EXPECT_EQ(r.in(1).bytes, le32(1300));
    // The output length follows the room offered, 13 x 1300 = 16900 bytes, which is the whole of
    // g_names.
    EXPECT_EQ(r.out(0).length, 13u * 1300);
    EXPECT_EQ(std::memcmp(g_names, listing.data(), listing.size()), 0);
}

TEST_F(IsfsClient, ReadDirNullCountOrPathIsRefused) {
    uint32_t count = 9;
    EXPECT_EQ(ISFS_ReadDir(kPath, g_names, nullptr), ISFS_ERR_INVALID);
    EXPECT_EQ(ISFS_ReadDir(nullptr, g_names, &count), ISFS_ERR_INVALID);
    EXPECT_EQ(count, 9u);
    EXPECT_TRUE(requestsOn(Kind::Ioctlv).empty());
}

// --- GetAttr ----------------------------------------------------------------------

TEST_F(IsfsClient, GetAttrCopiesTheAnswerOut) {
    // A 74-byte record: owner 0x12345678 and group 0xABCD lowest byte first, the three permissions
    // at 70 to 72 and the attribute at 73. The values all differ, so swapped outputs would be
    // noticed.
    std::vector<uint8_t> answer(74, 0);
    std::vector<uint8_t> head = {0x78, 0x56, 0x34, 0x12, 0xCD, 0xAB};
    std::copy(head.begin(), head.end(), answer.begin());
    answer[70] = 1;
    answer[71] = 2;
    answer[72] = 7;
    answer[73] = 0x9C;
    fs->on(Kind::Ioctl, 6).put(0, 0, answer);
    uint32_t owner = 0, attr = 0, oa = 0, ga = 0, xa = 0;
    uint16_t group = 0;
    ASSERT_EQ(ISFS_GetAttr(kPath, &owner, &group, &attr, &oa, &ga, &xa), 0);
    EXPECT_EQ(owner, 0x12345678u);
    EXPECT_EQ(group, 0xABCDu);
    EXPECT_EQ(oa, 1u);
    EXPECT_EQ(ga, 2u);
    EXPECT_EQ(xa, 7u);
    EXPECT_EQ(attr, 0x9Cu);
}

TEST_F(IsfsClient, GetAttrRefusesAnyNullOut) {
    uint32_t w[5];
    uint16_t g;
    // One output is null at a time and the other five are valid, so each pointer has to be checked
    // by itself.
    for (int missing = 0; missing < 6; missing++) {
        SCOPED_TRACE(missing);
        fs->reset();
        EXPECT_EQ(ISFS_GetAttr(kPath, missing == 0 ? nullptr : &w[0], missing == 1 ? nullptr : &g,
                               missing == 2 ? nullptr : &w[1], missing == 3 ? nullptr : &w[2],
                               missing == 4 ? nullptr : &w[3], missing == 5 ? nullptr : &w[4]),
                  ISFS_ERR_INVALID);
        EXPECT_TRUE(requestsOn(Kind::Ioctl).empty());
        EXPECT_EQ(__isfsFd, -1);
    }
}

// --- Failed answers leave the caller's variables ----------------------------------

TEST_F(IsfsClient, FailedAnswersLeaveTheOutsUnchanged) {
    // The service fills the answers and still fails: nothing may reach the caller.
    fs->on(Kind::Ioctlv, 4).answer(-106).put32(0, 0, 77);
    // The starting values differ from what the service writes, so a copy made in spite of the
    // error would change them.
    uint32_t count = 11;
    EXPECT_EQ(ISFS_ReadDir(kPath, nullptr, &count), -106);
    EXPECT_EQ(count, 11u);

    fs->on(Kind::Ioctl, 6).answer(-102).put(0, 0, std::vector<uint8_t>(74, 0x55));
    uint32_t owner = 1, attr = 2, oa = 3, ga = 4, xa = 5;
    uint16_t group = 6;
    EXPECT_EQ(ISFS_GetAttr(kPath, &owner, &group, &attr, &oa, &ga, &xa), -102);
    EXPECT_EQ(owner, 1u);
    EXPECT_EQ(group, 6u);
    EXPECT_EQ(attr, 2u);
    EXPECT_EQ(oa, 3u);
    EXPECT_EQ(ga, 4u);
    EXPECT_EQ(xa, 5u);

    fs->on(Kind::Ioctlv, 12).answer(-106).put32(0, 0, 99).put32(1, 0, 98);
    uint32_t blocks = 12, inodes = 13;
    EXPECT_EQ(ISFS_GetUsage(kPath, &blocks, &inodes), -106);
    EXPECT_EQ(blocks, 12u);
    EXPECT_EQ(inodes, 13u);
}

TEST_F(IsfsClient, GetUsageCopiesBothWords) {
    fs->on(Kind::Ioctlv, 12).put32(0, 0, 0x1234).put32(1, 0, 0x56);
    uint32_t blocks = 0, inodes = 0;
    ASSERT_EQ(ISFS_GetUsage(kPath, &blocks, &inodes), 0);
    EXPECT_EQ(blocks, 0x1234u);
    EXPECT_EQ(inodes, 0x56u);
    EXPECT_EQ(ISFS_GetUsage(kPath, nullptr, &inodes), ISFS_ERR_INVALID);
    EXPECT_EQ(ISFS_GetUsage(kPath, &blocks, nullptr), ISFS_ERR_INVALID);
}

// --- ReserveSpace -----------------------------------------------------------------

void fillReserve(uint32_t n) {
    // Needs n of at most 32, the size of the arrays. Entry i gets the path /r/i and the value i,
    // so an entry out of place would show.
    for (uint32_t i = 0; i < n; i++) {
        std::snprintf(g_reservePaths[i], sizeof(g_reservePaths[i]), "/r/%u", i);
        g_reserveList[i] = g_reservePaths[i];
        g_values[i] = i;
    }
}

TEST_F(IsfsClient, ReserveSpaceTakes31Paths) {
    fillReserve(31);
    ASSERT_EQ(ISFS_ReserveSpace(g_reserveList, g_values, 31), 0);
    const Request& r = only(Kind::Ioctlv);
    // 31 paths and the array of values make 32 vectors, all of them inputs.
    ASSERT_EQ(r.numIn, 32u);
    EXPECT_EQ(r.numOut, 0u);
    EXPECT_EQ(r.in(30).address, addr(g_reservePaths[30]));
    EXPECT_EQ(r.in(30).bytes, text("/r/30"));
    EXPECT_EQ(r.in(31).address, addr(g_values));
    EXPECT_EQ(r.in(31).length, 4u * 31);
}

TEST_F(IsfsClient, ReserveSpaceRefusesBadCountsArraysAndPaths) {
    fillReserve(32);
    std::string longPath = pathOf(64);
    // All 32 entries are valid, so only the count can be the reason; 31 is accepted above.
    EXPECT_EQ(ISFS_ReserveSpace(g_reserveList, g_values, 32), ISFS_ERR_INVALID);
    EXPECT_EQ(ISFS_ReserveSpace(g_reserveList, g_values, 0), ISFS_ERR_INVALID);
    EXPECT_EQ(ISFS_ReserveSpace(nullptr, g_values, 1), ISFS_ERR_INVALID);
    EXPECT_EQ(ISFS_ReserveSpace(g_reserveList, nullptr, 1), ISFS_ERR_INVALID);
    // The bad entry stands in the middle of five, so the check must go through the list and not
    // stop at the first path.
    g_reserveList[3] = longPath.c_str();
    EXPECT_EQ(ISFS_ReserveSpace(g_reserveList, g_values, 5), ISFS_ERR_INVALID);
    g_reserveList[3] = nullptr;
    EXPECT_EQ(ISFS_ReserveSpace(g_reserveList, g_values, 5), ISFS_ERR_INVALID);
    EXPECT_TRUE(requestsOn(Kind::Ioctlv).empty());
    EXPECT_EQ(__isfsFd, -1);
    EXPECT_EQ(opensOfDevice(), 6u);  // each refused call opened the device and closed it
}

// --- No checks where none are made ------------------------------------------------

TEST_F(IsfsClient, StatisticsRequestsGoOutEvenWithANullRecord) {
    // The kernel, not the client, refuses the null buffer.
    EXPECT_EQ(ISFS_GetStats(nullptr), tarn::kErrInvalid);
    EXPECT_EQ(ISFS_GetFileStats(3, nullptr), tarn::kErrInvalid);
    ASSERT_EQ(kernelCalls().ioctl.size(), 2u);
    EXPECT_EQ(kernelCalls().ioctl[0].cmd, 2u);
    EXPECT_EQ(kernelCalls().ioctl[0].out, nullptr);
    EXPECT_EQ(kernelCalls().ioctl[0].outLen, 28u);
    EXPECT_EQ(kernelCalls().ioctl[1].fd, 3);
    EXPECT_EQ(kernelCalls().ioctl[1].cmd, 11u);
    EXPECT_EQ(kernelCalls().ioctl[1].out, nullptr);
    EXPECT_EQ(kernelCalls().ioctl[1].outLen, 8u);
}

// --- File handles -----------------------------------------------------------------

TEST_F(IsfsClient, FileOperationsUseTheFileHandleOnly) {
    // The whole life of a file: open, statistics, read, write, seek, close. All of it uses the
    // handle returned here, so the device is not opened and __isfsFd stays at -1.
    int32_t fd = ISFS_Open(kOther, 2);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(opensOfDevice(), 0u);
    EXPECT_EQ(__isfsFd, -1);
    const Request& open = only(Kind::Open);
    EXPECT_EQ(open.path, kOther);
    EXPECT_EQ(open.mode, 2u);
    // The copy the kernel opened stands at scratch offset 0.
    EXPECT_STREQ(reinterpret_cast<const char*>(__isfsInternalBuf), kOther);
    EXPECT_EQ(kernelCalls().openPaths.back(), static_cast<const void*>(__isfsInternalBuf));

    // The length is at offset 0 and the position at 4 of the 8-byte record, which the service
    // writes straight into the caller's buffer.
    fs->on(Kind::Ioctl, 11).put32(0, 0, 1234).put32(0, 4, 56);
    ASSERT_EQ(ISFS_GetFileStats(fd, &g_fileStats), 0);
    EXPECT_EQ(g_fileStats.length, 1234u);
    EXPECT_EQ(g_fileStats.offset, 56u);
    const Request& st = only(Kind::Ioctl);
    EXPECT_EQ(st.handle, fd);
    EXPECT_EQ(st.request, 11u);
    EXPECT_EQ(st.in(0).length, 0u);
    EXPECT_EQ(st.out(0).address, addr(&g_fileStats));
    EXPECT_EQ(st.out(0).length, 8u);

    fs->on(Kind::Read).answer(5);
    fs->on(Kind::Seek).answer(17);
    EXPECT_EQ(ISFS_Read(fd, g_names, 100), 5);
    // No answer is set for writes; the service's default is the number of bytes handed to it.
    EXPECT_EQ(ISFS_Write(fd, g_names, 30), 30);
    EXPECT_EQ(ISFS_Seek(fd, 17, 0), 17);
    EXPECT_EQ(ISFS_Close(fd), 0);
    const Request& rd = only(Kind::Read);
    EXPECT_EQ(rd.out(0).address, addr(g_names));
    EXPECT_EQ(rd.out(0).length, 100u);
    const Request& wr = only(Kind::Write);
    EXPECT_EQ(wr.in(0).length, 30u);
    const Request& sk = only(Kind::Seek);
    EXPECT_EQ(sk.offset, 17);
    EXPECT_EQ(sk.origin, 0);
    EXPECT_EQ(only(Kind::Close).handle, fd);
    EXPECT_EQ(opensOfDevice(), 0u);
}

TEST_F(IsfsClient, OpenRefusesANullPath) {
    // Unlike the operations on the device, this one checks the path before anything is opened, so
    // the service sees no request at all.
    EXPECT_EQ(ISFS_Open(nullptr, 1), ISFS_ERR_INVALID);
    EXPECT_TRUE(fs->requests().empty());
}

}  // namespace
