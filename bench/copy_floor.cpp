// The least work a copy of a file inside a NAND image can do, for measures.sh cp: the
// same bytes read and written through the PC's page cache as the board moves, in the
// monitor's 16 KiB requests, each page's codes and checksum checked on the way in and
// its spare area made again on the way out, and the image synced at the end. The page
// data starts at offset 0, on a boundary of the PC's page cache, as in the image file.
// It keeps no metadata, commits nothing, reserves no space and marks no page programmed,
// so no copy that keeps the device's promises can be faster: paired against the PC's cp
// && sync it bounds the board's cp from above.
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
constexpr size_t kWriteOutBatch = 4u << 20;

void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// The spare bytes of a page in the current format: a checksum, then each sector's
// multi-bit code, the last one over spare bytes 0-15 too (the file system's tag and its
// other fields are left out, which only makes the floor lower). One pass over the page
// makes the codes and the checksum, as the file system's pages do.
const nandfs::SectorCode& strongCode() {
    return nandfs::SectorCode::ofStrength(kStrength);
}

uint32_t dataChecksum(const nandfs::SectorCode::RunSums& sums, const uint8_t* page) {
    return sums.crcMade ? nandfs::checksumOfRuns(sums.crc, kSectors, kSector)
                        : nandfs::checksum(page, kPage);
}

void sealFrom(nandfs::SectorCode::RunSums& sums, uint32_t crc, uint8_t* spare) {
    std::memset(spare, 0xff, kSpare);
    std::memcpy(spare, &crc, 4);
    strongCode().finishEncode(sums, spare, spare + 16);
}

void seal(const uint8_t* page, uint8_t* spare) {
    nandfs::SectorCode::RunSums sums;
    strongCode().foldRuns(page, kSector, kSectors, 16, true, sums);
    sealFrom(sums, dataChecksum(sums, page), spare);
}

// Checks a page read and seals it again for its copy: the same bytes, so the codes of
// its sectors and its checksum are those the check made (as the file system reuses
// them for a page written with the bytes of a page just read).
void checkAndReseal(uint8_t* page, uint8_t* spare) {
    nandfs::SectorCode::RunSums sums;
    strongCode().foldRuns(page, kSector, kSectors, 16, true, sums);
    nandfs::SectorCode::RunSums folded = sums;
    const nandfs::SectorCode::RunsChecked checked =
        strongCode().finishCheck(sums, page, spare, spare + 16);
    if (checked.corrected != 0 || checked.uncorrectable) {
        std::fprintf(stderr, "copy_floor: a page needed correcting\n");
        std::exit(1);
    }
    uint32_t crc;
    std::memcpy(&crc, spare, 4);
    const uint32_t made = dataChecksum(folded, page);
    if (made != crc) {
        std::fprintf(stderr, "copy_floor: a page failed its checksum\n");
        std::exit(1);
    }
    sealFrom(folded, made, spare);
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
            checkAndReseal(&data[i * kPage], &spare[i * kSpare]);
        }
        const size_t to = pages + p;
        writeAll(fd, data.data(), kChunk, static_cast<off_t>(to * kPage));
        writeAll(fd, spare.data(), spare.size(), spares + static_cast<off_t>(to * kSpare));
        // The disk starts on each 4 MiB of pages written, as the image file does, so that
        // the sync at the end has little left to wait for.
        const size_t done = (p + kChunkPages) * kPage;
        if (done % kWriteOutBatch == 0) {
            (void)sync_file_range(fd, static_cast<off_t>(pages * kPage + done - kWriteOutBatch),
                                  kWriteOutBatch, SYNC_FILE_RANGE_WRITE);
        }
    }
    if (fdatasync(fd) != 0 || close(fd) != 0) {
        die("copy");
    }
    return 0;
}
