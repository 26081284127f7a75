/*
 * Drives the file-system service through hand-packed byte buffers, running each test once with
 * little-endian and once with big-endian fields. SetUp formats a small in-memory flash, builds the
 * service on that file system and opens "/dev/fs" as an ordinary caller. Tests then send
 * single-buffer requests through ioctl and buffer lists through ioctlv, and decode the answers in
 * the byte order under test. Since fs stays reachable beside the service, a test can also prepare
 * files or check a request's effect directly, without going through the wire format.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "sim/nandfs/fs_service.h"
#include "tests/nandfs/support.h"

namespace nandfs {
namespace {

using namespace test;

// Requests built as bytes, the way a process of either byte order lays them out.
class ServiceWire : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        fs = freshFs(flash);
        service = makeFsService(*fs);
        ASSERT_EQ(service->open(caller, "/dev/fs", 0, device), kOk);
        ASSERT_TRUE(device);
    }
    bool big() const { return GetParam(); }
    // The buffer is made from the vector's own storage, so the vector must stay alive and keep its
    // size until the request returns. Results written by the service then show up in the vector.
    tarn::UserBuffer window(std::vector<uint8_t>& bytes) {
        return tarn::UserBuffer(bytes.data(), uint32_t(bytes.size()), big());
    }
    // Places the lowest byte first and moves up: for 0x01020304, i = 0 puts 0x04 at off + 3 when
    // big and at off when little.
    void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++) {
            b[off + (big() ? 3 - i : i)] = uint8_t(v >> (8 * i));
        }
    }
    uint32_t get32(const std::vector<uint8_t>& b, size_t off) {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) {
            v |= uint32_t(b[off + (big() ? 3 - i : i)]) << (8 * i);
        }
        return v;
    }
    // The bytes 05 06 give 0x0506 when big and 0x0605 when little.
    uint16_t get16(const std::vector<uint8_t>& b, size_t off) {
        return big() ? uint16_t(b[off] << 8 | b[off + 1]) : uint16_t(b[off + 1] << 8 | b[off]);
    }
    // An attribute record with the path and the bytes at 70..73; the rest is junk.
    std::vector<uint8_t> attrRecord(const std::string& path, uint8_t o, uint8_t g, uint8_t x,
                                    uint8_t attr) {
        // The path field is bytes 6 to 69, so a path may have at most 63 characters plus its NUL;
        // a longer one would run into the access bytes. Junk in 0 to 5 stands where the owner and
        // group ids go, and junk after the NUL shows that the path ends there.
        std::vector<uint8_t> r(74, 0xa5);
        std::memcpy(&r[6], path.c_str(), path.size() + 1);
        r[70] = o;
        r[71] = g;
        r[72] = x;
        r[73] = attr;
        return r;
    }
    std::vector<uint8_t> pathField(const std::string& path) {
        std::vector<uint8_t> r(64, 0xcc);
        std::memcpy(r.data(), path.c_str(), path.size() + 1);
        return r;
    }
    // The input is taken by value so that a temporary can be passed and still be wrapped as a
    // mutable buffer; it lives until the request returns.
    int32_t ioctl(uint32_t cmd, std::vector<uint8_t> in, std::vector<uint8_t>* out = nullptr) {
        std::vector<uint8_t> none;
        return device->ioctl(caller, cmd, window(in), out ? window(*out) : tarn::UserBuffer());
    }
    // Buffers are passed by pointer so that one vector can appear in both lists, as the entry
    // count of kReqReadDir does.
    int32_t ioctlv(uint32_t cmd, std::vector<std::vector<uint8_t>*> in,
                   std::vector<std::vector<uint8_t>*> out) {
        std::vector<tarn::UserBuffer> ins, outs;
        for (auto* b : in) {
            ins.push_back(window(*b));
        }
        for (auto* b : out) {
            outs.push_back(b ? window(*b) : tarn::UserBuffer());
        }
        return device->ioctlv(caller, cmd, ins, outs);
    }

    // The second and third values come back as the owner and group of whatever this caller
    // creates. The user id is not zero, which matters for the format request.
    tarn::Caller caller{5, 0x1234, 0x56};
    // Members are destroyed in reverse order, so the device and the service go before the file
    // system they were made from.
    std::shared_ptr<Flash> flash;
    std::unique_ptr<FileSystem> fs;
    std::unique_ptr<tarn::Service> service;
    std::unique_ptr<tarn::Resource> device;
};

TEST_P(ServiceWire, CreateSetAndGetAttributes) {
    ASSERT_EQ(ioctl(kReqCreateDir, attrRecord("/dir", 3, 1, 0, 0x5a)), kOk);
    std::vector<uint8_t> out(74, 0);
    ASSERT_EQ(ioctl(kReqGetAttr, pathField("/dir"), &out), kOk);
    EXPECT_EQ(get32(out, 0), 0x1234u);  // the caller owns it, whatever the record said
    EXPECT_EQ(get16(out, 4), 0x56u);
    EXPECT_STREQ(reinterpret_cast<char*>(&out[6]), "/dir");
    EXPECT_EQ(out[70], 3);
    EXPECT_EQ(out[71], 1);
    EXPECT_EQ(out[72], 0);
    EXPECT_EQ(out[73], 0x5a);

    std::vector<uint8_t> set = attrRecord("/dir", 1, 2, 3, 0x7f);
    put32(set, 0, 0x01020304);
    // The group id is laid out by hand in the order under test, so both runs mean 0x0506.
    set[4] = big() ? 0x05 : 0x06;
    set[5] = big() ? 0x06 : 0x05;
    ASSERT_EQ(ioctl(kReqSetAttr, set), kOk);
    Attr a;
    // Reading back through fs bypasses the wire format, so an encoding mistake shared by the set
    // and get requests could not cancel out here.
    ASSERT_EQ(fs->getAttr(kRoot, "/dir", a), kOk);
    EXPECT_EQ(a.ownerId, 0x01020304u);
    EXPECT_EQ(a.groupId, 0x0506u);
    EXPECT_EQ(a.ownerAccess, 1);
    EXPECT_EQ(a.groupAccess, 2);
    EXPECT_EQ(a.otherAccess, 3);
    EXPECT_EQ(a.attributes, 0x7f);
}

TEST_P(ServiceWire, ArgumentsAreCheckedBeforeTheFileSystem) {
    EXPECT_EQ(ioctl(kReqCreateFile, attrRecord("/f", 3, 3, 3, 0)), kOk);
    EXPECT_EQ(ioctl(kReqCreateFile, attrRecord("/f", 3, 3, 3, 0)), kErrExists);
    EXPECT_EQ(ioctl(kReqCreateFile, attrRecord("/no/f", 3, 3, 3, 0)), kErrNotFound);
    std::vector<uint8_t> full(74, 'a');  // no NUL in the path field
    full[6] = '/';
    EXPECT_EQ(ioctl(kReqCreateFile, full), kErrInvalid);
    std::vector<uint8_t> shortRecord = attrRecord("/g", 3, 3, 3, 0);
    // One byte short of the 74-byte record, which loses the last attribute byte.
    shortRecord.resize(73);
    EXPECT_EQ(ioctl(kReqCreateFile, shortRecord), kErrInvalid);
    EXPECT_EQ(ioctl(kReqDelete, std::vector<uint8_t>{'/', 'f'}), kErrInvalid);  // no NUL
    // Seven 32-bit fields need 28 bytes, so 27 is the largest size that must be refused.
    std::vector<uint8_t> stats(27);
    EXPECT_EQ(ioctl(kReqGetStats, {}, &stats), kErrInvalid);
    std::vector<uint8_t> attrOut(73);
    EXPECT_EQ(ioctl(kReqGetAttr, pathField("/f"), &attrOut), kErrInvalid);
    // An unknown request number has its own error, distinct from a known request with bad buffers.
    EXPECT_EQ(ioctl(99, {}), tarn::kErrUnsupported);
    std::vector<uint8_t> p = pathField("/");
    EXPECT_EQ(ioctlv(99, {&p}, {}), tarn::kErrUnsupported);
    EXPECT_EQ(ioctlv(kReqReadDir, {&p}, {}), kErrInvalid);
    // The entry count is a 32-bit value, so three bytes cannot hold it.
    std::vector<uint8_t> small(3);
    EXPECT_EQ(ioctlv(kReqReadDir, {&p}, {&small}), kErrInvalid);
    Attr a;
    // The record refused for its length must not have created its file.
    EXPECT_EQ(fs->getAttr(kRoot, "/g", a), kErrNotFound);
}

TEST_P(ServiceWire, StatsRecord) {
    std::vector<uint8_t> out(28, 0);
    ASSERT_EQ(ioctl(kReqGetStats, {}, &out), kOk);
    Stats s;
    ASSERT_EQ(fs->getStats(s), kOk);
    // The array lists the fields in their wire order; field i is read at byte 4 * i.
    const uint32_t want[] = {s.blockSize,      s.freeBlocks, s.occupiedBlocks, s.badBlocks,
                             s.reservedBlocks, s.freeInodes, s.occupiedInodes};
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(get32(out, 4 * i), want[i]) << i;
    }
    // The small geometry has 16 pages of 512 bytes to a block, giving 8192.
    EXPECT_EQ(get32(out, 0), 8192u);
}

TEST_P(ServiceWire, ReadDirCountsAndLists) {
    for (const char* name : {"/alpha", "/b", "/twelve_chars"}) {
        ASSERT_EQ(ioctl(kReqCreateFile, attrRecord(name, 3, 3, 3, 0)), kOk);
    }
    std::vector<uint8_t> path = pathField("/"), count(4, 0xee);
    // With the path as the only input, the request answers just the number of entries.
    ASSERT_EQ(ioctlv(kReqReadDir, {&path}, {&count}), kOk);
    EXPECT_EQ(get32(count, 0), 3u);
    // Room for two: two names, packed.
    std::vector<uint8_t> names(26, 0xee);
    // With names wanted, count works both ways: it goes in as the room in entries and comes back
    // as the number delivered. The room is 13 bytes an entry, twelve characters and a NUL, hence
    // 26 for two.
    put32(count, 0, 2);
    ASSERT_EQ(ioctlv(kReqReadDir, {&path, &count}, {&names, &count}), kOk);
    EXPECT_EQ(get32(count, 0), 2u);
    // The lengths are given explicitly because a string built from the bare literal would stop at
    // its first NUL. "alpha" and "b" with their NULs take 6 + 2 = 8 bytes, with no padding to 13.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(names.data()), 8), std::string("alpha\0b\0", 8));
    // Room for ten: all three.
    std::vector<uint8_t> wide(130, 0xee);
    put32(count, 0, 10);
    ASSERT_EQ(ioctlv(kReqReadDir, {&path, &count}, {&wide, &count}), kOk);
    EXPECT_EQ(get32(count, 0), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(wide.data()), 21),
              std::string("alpha\0b\0twelve_chars\0", 21));
    // A file is no directory; a missing path is missing.
    std::vector<uint8_t> file = pathField("/b"), missing = pathField("/zz");
    EXPECT_EQ(ioctlv(kReqReadDir, {&file}, {&count}), kErrNotDir);
    EXPECT_EQ(ioctlv(kReqReadDir, {&missing}, {&count}), kErrNotFound);
}

TEST_P(ServiceWire, RenameDeleteUsageAndReserve) {
    ASSERT_EQ(ioctl(kReqCreateDir, attrRecord("/d", 3, 3, 3, 0)), kOk);
    putFile(*fs, "/d/f", std::string(9000, 'x'));
    // A rename takes two 64-byte path fields back to back, the old path at 0 and the new one at
    // 64.
    std::vector<uint8_t> both(128, 0x77);
    std::memcpy(&both[0], "/d/f", 5);
    std::memcpy(&both[64], "/g", 3);
    ASSERT_EQ(ioctl(kReqRename, both), kOk);
    EXPECT_EQ(readFile(*fs, "/g"), std::string(9000, 'x'));
    std::vector<uint8_t> path = pathField("/g"), blocks(4), nodes(4);
    ASSERT_EQ(ioctlv(kReqGetUsage, {&path}, {&blocks, &nodes}), kOk);
    // 9000 bytes exceed one 8192-byte block, so the file uses two.
    EXPECT_EQ(get32(blocks, 0), 2u);
    EXPECT_EQ(get32(nodes, 0), 1u);
    // Reserve: the paths' own texts, then one value each.
    std::vector<uint8_t> p1{'/', 'g', 0}, p2{'/', 'd', 0}, values(8);
    put32(values, 0, 1000);
    put32(values, 4, 2000);
    EXPECT_EQ(ioctlv(kReqReserveSpace, {&p1, &p2, &values}, {}), kOk);
    // Far more than the whole flash, which is 64 blocks of 8192 bytes, or 512 KiB.
    put32(values, 4, 0x7fffffff);
    EXPECT_EQ(ioctlv(kReqReserveSpace, {&p1, &p2, &values}, {}), kErrNoSpace);
    std::vector<uint8_t> p3{'/', 'q', 0};
    EXPECT_EQ(ioctlv(kReqReserveSpace, {&p3, &values}, {}), kErrNotFound);
    // The rename moved the only file out of "/d", so the directory is empty by now.
    ASSERT_EQ(ioctl(kReqDelete, pathField("/d")), kOk);
    ASSERT_EQ(ioctl(kReqDelete, pathField("/d")), kErrNotFound);
    ASSERT_EQ(ioctl(kReqCreateFile, attrRecord("/v", 3, 3, 3, 0)), kOk);
    EXPECT_EQ(ioctl(kReqSetFileVersionControl, attrRecord("/v", 0, 0, 0, 1)), kOk);
    // "/g" came from putFile, which works as root, while "/v" was created by the caller. Full
    // access bits on "/g" do not make up for not owning it.
    EXPECT_EQ(ioctl(kReqSetFileVersionControl, attrRecord("/g", 0, 0, 0, 1)), kErrAccess);
    EXPECT_EQ(ioctl(kReqShutdown, {}), kOk);
}

TEST_P(ServiceWire, FilesThroughTheirOwnHandles) {
    ASSERT_EQ(ioctl(kReqCreateFile, attrRecord("/f", 3, 3, 3, 0)), kOk);
    std::unique_ptr<tarn::Resource> file;
    ASSERT_EQ(service->open(caller, "/f", kOpenWrite, file), kOk);
    std::vector<uint8_t> data(20000);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = uint8_t(i * 31);
    }
    EXPECT_EQ(file->write(caller, window(data)), 20000);
    std::vector<uint8_t> st(8);
    ASSERT_EQ(file->ioctl(caller, kReqGetFileStats, {}, window(st)), kOk);
    // The first word is the file's length and the second the handle's position, so both are 20000
    // after the write; the fresh reader below starts at position 0.
    EXPECT_EQ(get32(st, 0), 20000u);
    EXPECT_EQ(get32(st, 4), 20000u);
    std::vector<uint8_t> shortStats(7);
    EXPECT_EQ(file->ioctl(caller, kReqGetFileStats, {}, window(shortStats)), kErrInvalid);
    EXPECT_EQ(file->ioctl(caller, 12, {}, window(st)), tarn::kErrUnsupported);
    EXPECT_EQ(file->close(caller), kOk);

    std::unique_ptr<tarn::Resource> reader;
    ASSERT_EQ(service->open(caller, "/f", kOpenRead, reader), kOk);
    ASSERT_EQ(reader->ioctl(caller, kReqGetFileStats, {}, window(st)), kOk);
    EXPECT_EQ(get32(st, 0), 20000u);
    EXPECT_EQ(get32(st, 4), 0u);
    std::vector<uint8_t> back(16384);
    EXPECT_EQ(reader->read(caller, window(back)), 16384);
    // The second read gets only the remaining 3616 bytes and answers that count. The rest of the
    // buffer still holds bytes from the first read, so only the front is compared.
    EXPECT_EQ(reader->read(caller, window(back)), 20000 - 16384);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 3616, data.begin() + 16384));
    EXPECT_EQ(reader->seek(caller, 10, 0), 10);
    EXPECT_EQ(reader->write(caller, window(back)), kErrAccess);
    EXPECT_EQ(reader->close(caller), kOk);

    std::unique_ptr<tarn::Resource> none;
    EXPECT_EQ(service->open(caller, "/missing", kOpenRead, none), kErrNotFound);
    // A failed open must leave the caller's pointer empty.
    EXPECT_FALSE(none);
}

TEST_P(ServiceWire, FormatIsForUserZero) {
    ASSERT_EQ(ioctl(kReqCreateDir, attrRecord("/d", 3, 3, 3, 0)), kOk);
    EXPECT_EQ(ioctl(kReqFormat, {}), kErrAccess);
    // The device stays open from SetUp, so the permission depends on the caller given with each
    // request and not on who opened it.
    caller.uid = 0;
    EXPECT_EQ(ioctl(kReqFormat, {}), kOk);
    // dumpTree lists what lies below the root and not the root itself, so a formatted file system
    // gives an empty map.
    EXPECT_TRUE(dumpTree(*fs).empty());
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, ServiceWire, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "big" : "little"; });

}  // namespace
}  // namespace nandfs
