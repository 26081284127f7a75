// Copies a 64 MiB file inside a NAND image in 16 KiB chunks (as the monitor's cp does)
// and counts the pages it programs and the blocks it erases; then the pages a small
// request programs. Its ratio against the PC's cp is measured by whole-process pairs
// (bench-cp); the times printed here are of the file system alone, for orientation.
// Usage: nandfs_copy_bench [work directory] [MiB] [spare bytes per page] [levelling on|off]
// A spare area of 16 bytes has no room for the error-correcting code: the file system is
// then laid out in format 1 (a checksum per page, one copy of each record), so a pair of
// runs with 64 and 16 measures what the code and the copies cost. A pair with levelling
// on and off measures what cold-data levelling costs.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "sim/nandfs/flash.h"
#include "sim/nandfs/nandfs.h"

using namespace nandfs;

namespace {

constexpr uint32_t kChunk = 16384;
const Identity kRoot{0, 0};
const Attr kOpen{0, 0, 3, 3, 3, 0};

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void fail(const char* what, int64_t rc) {
    std::fprintf(stderr, "%s failed: %lld\n", what, (long long)rc);
    std::exit(1);
}

double copyOnNand(FileSystem& fs, const std::string& from, const std::string& to) {
    std::vector<uint8_t> buf(kChunk);
    auto start = std::chrono::steady_clock::now();
    int32_t src = fs.openFile(kRoot, from, kOpenRead);
    if (int32_t rc = fs.createFile(kRoot, to, kOpen); rc != kOk) {
        fail("create", rc);
    }
    int32_t dst = fs.openFile(kRoot, to, kOpenWrite);
    uint32_t length, offset;
    if (src < 0 || dst < 0 || fs.fileStats(src, length, offset) != kOk) {
        fail("open", src < 0 ? src : dst);
    }
    for (uint32_t left = length; left > 0;) {
        int32_t n = fs.read(src, buf.data(), kChunk);
        uint32_t chunk = left < kChunk ? left : kChunk;
        if (n < 0 || fs.write(dst, buf.data(), chunk) != int32_t(chunk)) {
            fail("copy", n);
        }
        left -= chunk;
    }
    (void)fs.close(src);
    (void)fs.close(dst);
    return seconds(start);
}

uint64_t programmedBy(FileSystem& fs, const std::function<void()>& request) {
    uint64_t before = fs.counters().pagesProgrammed;
    request();
    return fs.counters().pagesProgrammed - before;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "/tmp";
    uint32_t mib = argc > 2 ? uint32_t(std::atoi(argv[2])) : 64;
    Geometry geometry;
    if (argc > 3) {
        geometry.spareSize = uint32_t(std::atoi(argv[3]));
    }
    std::string image = dir + "/nandfs_bench_" + std::to_string(getpid()) + ".nand";
    std::string error;
    auto fs = FileSystem::createImage(image, geometry, {}, FormatOptions{}, error);
    if (!fs) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const bool levelling = argc <= 4 || std::string(argv[4]) != "off";
    fs->setWearLevelling(levelling);
    // The source file.
    std::vector<uint8_t> chunk(kChunk);
    for (uint32_t i = 0; i < kChunk; i++) {
        chunk[i] = uint8_t(i * 131 + 7);
    }
    (void)fs->createFile(kRoot, "/src", kOpen);
    int32_t fd = fs->openFile(kRoot, "/src", kOpenWrite);
    for (uint32_t i = 0; i < mib * 1024 * 1024 / kChunk; i++) {
        if (fs->write(fd, chunk.data(), kChunk) != int32_t(kChunk)) {
            fail("setup", i);
        }
    }
    (void)fs->close(fd);

    for (int round = 0; round < 5; round++) {
        Counters before = fs->counters();
        double nand = copyOnNand(*fs, "/src", "/dst");
        Counters after = fs->counters();
        std::printf(
            "round %d: copy of %u MiB in 16 KiB chunks %.3f s (%.0f MiB/s), %llu pages "
            "programmed, %llu erases, %llu commits\n",
            round, mib, nand, mib / nand,
            (unsigned long long)(after.pagesProgrammed - before.pagesProgrammed),
            (unsigned long long)(after.blocksErased - before.blocksErased),
            (unsigned long long)(after.commits - before.commits));
        (void)fs->remove(kRoot, "/dst");
    }

    // Pages programmed by one small request.
    (void)fs->createDir(kRoot, "/d", kOpen);
    uint64_t create = programmedBy(*fs, [&] { (void)fs->createFile(kRoot, "/d/a", kOpen); });
    uint64_t rename = programmedBy(*fs, [&] { (void)fs->rename(kRoot, "/d/a", "/d/b"); });
    uint64_t setattr = programmedBy(*fs, [&] {
        (void)fs->setAttr(kRoot, "/d/b", Attr{1, 2, 3, 1, 0, 0});
    });
    fd = fs->openFile(kRoot, "/d/b", kOpenWrite);
    uint64_t first = programmedBy(*fs, [&] { (void)fs->write(fd, chunk.data(), 1); });
    uint64_t second = programmedBy(*fs, [&] { (void)fs->write(fd, chunk.data(), 1); });
    uint64_t big = programmedBy(*fs, [&] { (void)fs->write(fd, chunk.data(), kChunk); });
    uint64_t tail = programmedBy(*fs, [&] { (void)fs->write(fd, chunk.data(), 1); });
    (void)fs->close(fd);
    std::printf(
        "pages programmed per request: create %llu, rename %llu, setattr %llu, "
        "1-byte write to an empty file %llu, 1-byte append %llu, 16 KiB write %llu, "
        "1-byte append to that 16 KiB file %llu\n",
        (unsigned long long)create, (unsigned long long)rename, (unsigned long long)setattr,
        (unsigned long long)first, (unsigned long long)second, (unsigned long long)big,
        (unsigned long long)tail);
    Counters all = fs->counters();
    std::printf("format %u, levelling %s\n", fs->formatVersion(), levelling ? "on" : "off");
    std::printf("whole run: %llu pages read, %llu programmed, %llu blocks erased, %llu commits\n",
                (unsigned long long)all.pagesRead, (unsigned long long)all.pagesProgrammed,
                (unsigned long long)all.blocksErased, (unsigned long long)all.commits);
    fs.reset();
    unlink(image.c_str());
    return 0;
}
