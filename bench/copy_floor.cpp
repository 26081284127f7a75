// The least work a copy of a file inside a NAND image can do, for measures.sh cp: the
// same bytes read and written through the PC's page cache as the board moves, in the
// monitor's 16 KiB requests, each page's codes and checksum checked on the way in and
// made on the way out, and the image synced at the end. It keeps no metadata, commits
// nothing, reserves no space and marks no page programmed, so no copy that keeps the
// device's promises can be faster: paired against the PC's cp && sync it bounds the
// board's cp from above.
// Usage: copy_floor make FILE MIB     (an image file: MIB MiB of pages with their spares,
//                                      room for as many more, unwritten)
//        copy_floor copy FILE MIB     (copies the first MIB MiB of pages into the room)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sim/nandfs/bytes.h"
#include "sim/nandfs/sector_code.h"

namespace {

constexpr size_t kPage = 2048;
constexpr size_t kSpare = 64;
constexpr size_t kSector = 512;
constexpr size_t kSectors = kPage / kSector;
constexpr uint32_t kStrength = 7;  // what the default spare area holds
constexpr size_t kChunk = 16384;
constexpr size_t kChunkPages = kChunk / kPage;

void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// The spare bytes of a page in the current format: a checksum, then each sector's
// multi-bit code (the file system's tag and its other fields are left out, which only
// makes the floor lower).
void seal(const uint8_t* page, uint8_t* spare) {
    const nandfs::SectorCode& code = nandfs::SectorCode::ofStrength(kStrength);
    std::memset(spare, 0xff, kSpare);
    uint32_t crc = nandfs::checksum(page, kPage);
    std::memcpy(spare, &crc, 4);
    for (size_t s = 0; s < kSectors; ++s) {
        code.encode(page + s * kSector, kSector, spare + 16 + code.checkBytes() * s);
    }
}

void check(uint8_t* page, uint8_t* spare) {
    const nandfs::SectorCode& code = nandfs::SectorCode::ofStrength(kStrength);
    for (size_t s = 0; s < kSectors; ++s) {
        if (code.correct(page + s * kSector, kSector, spare + 16 + code.checkBytes() * s) != 0) {
            std::fprintf(stderr, "copy_floor: a page needed correcting\n");
            std::exit(1);
        }
    }
    uint32_t crc;
    std::memcpy(&crc, spare, 4);
    if (nandfs::checksum(page, kPage) != crc) {
        std::fprintf(stderr, "copy_floor: a page failed its checksum\n");
        std::exit(1);
    }
}

void writeAll(int fd, const uint8_t* p, size_t n, off_t at) {
    if (pwrite(fd, p, n, at) != static_cast<ssize_t>(n)) {
        die("pwrite");
    }
}

void readAll(int fd, uint8_t* p, size_t n, off_t at) {
    if (pread(fd, p, n, at) != static_cast<ssize_t>(n)) {
        die("pread");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: copy_floor make|copy FILE MIB\n");
        return 2;
    }
    const std::string mode = argv[1];
    const size_t pages = std::strtoull(argv[3], nullptr, 10) * (1u << 20) / kPage;
    // Pages 0..pages-1 are the source, pages..2*pages-1 the room; spares after all pages.
    const off_t spares = static_cast<off_t>(2 * pages * kPage);
    std::vector<uint8_t> data(kChunk), spare(kChunkPages * kSpare);
    if (mode == "make") {
        int fd = open(argv[2], O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            die(argv[2]);
        }
        std::mt19937_64 random(1);
        for (size_t p = 0; p < pages; p += kChunkPages) {
            for (size_t i = 0; i < kChunk; i += 8) {
                uint64_t v = random();
                std::memcpy(&data[i], &v, 8);
            }
            for (size_t i = 0; i < kChunkPages; ++i) {
                seal(&data[i * kPage], &spare[i * kSpare]);
            }
            writeAll(fd, data.data(), kChunk, static_cast<off_t>(p * kPage));
            writeAll(fd, spare.data(), spare.size(), spares + static_cast<off_t>(p * kSpare));
        }
        if (ftruncate(fd, spares + static_cast<off_t>(2 * pages * kSpare)) != 0 || close(fd) != 0) {
            die("make");
        }
        return 0;
    }
    if (mode != "copy") {
        std::fprintf(stderr, "copy_floor: unknown mode %s\n", mode.c_str());
        return 2;
    }
    int fd = open(argv[2], O_RDWR);
    if (fd < 0) {
        die(argv[2]);
    }
    for (size_t p = 0; p < pages; p += kChunkPages) {
        readAll(fd, data.data(), kChunk, static_cast<off_t>(p * kPage));
        readAll(fd, spare.data(), spare.size(), spares + static_cast<off_t>(p * kSpare));
        for (size_t i = 0; i < kChunkPages; ++i) {
            check(&data[i * kPage], &spare[i * kSpare]);
            seal(&data[i * kPage], &spare[i * kSpare]);
        }
        const size_t to = pages + p;
        writeAll(fd, data.data(), kChunk, static_cast<off_t>(to * kPage));
        writeAll(fd, spare.data(), spare.size(), spares + static_cast<off_t>(to * kSpare));
    }
    if (fdatasync(fd) != 0 || close(fd) != 0) {
        die("copy");
    }
    return 0;
}
