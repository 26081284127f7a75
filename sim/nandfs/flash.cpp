// The NAND model. Image file: a 4096-byte header, the wear table, the programmed-page
// bitmap, then every page's data and spare bytes in line. A page whose bit is clear
// reads erased (all bits set) whatever its bytes hold, so an erase touches no page bytes
// and the holes of a sparse file stay holes.
#include "sim/nandfs/flash.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/nandfs/bytes.h"

namespace nandfs {
namespace {

constexpr uint8_t kMagic[8] = {'V', 'R', 'D', 'O', 'N', 'A', 'N', 'D'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHeaderSize = 4096;
constexpr uint32_t kBadListOffset = 36;
constexpr uint32_t kMaxBad = (kHeaderSize - 4 - kBadListOffset) / 4;
// File space is taken this much at a time before the first write into a hole, so the
// system does not allocate it block by block under the writes.
constexpr uint64_t kExtent = uint64_t(4) << 20;

uint64_t roundUp(uint64_t v) {
    return (v + 4095) / 4096 * 4096;
}

struct Layout {
    uint64_t wearOffset, bitmapOffset, dataOffset, spareOffset, total;
};

Layout layoutOf(const Geometry& g) {
    Layout l;
    l.wearOffset = kHeaderSize;
    l.bitmapOffset = l.wearOffset + roundUp(uint64_t(g.blockCount) * 4);
    l.dataOffset = l.bitmapOffset + roundUp((uint64_t(g.pageCount()) + 7) / 8);
    l.spareOffset = l.dataOffset + uint64_t(g.pageCount()) * g.pageSize;
    l.total = l.spareOffset + roundUp(uint64_t(g.pageCount()) * g.spareSize);
    return l;
}

bool powerOfTwo(uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// The geometries the model accepts.
bool validGeometry(const Geometry& g, std::string& error) {
    if (!powerOfTwo(g.pageSize) || g.pageSize < 512 || g.pageSize > 16384 || g.spareSize < 16 ||
        g.spareSize > 1024 || !powerOfTwo(g.pagesPerBlock) || g.pagesPerBlock < 8 ||
        g.pagesPerBlock > 256 || g.blockCount < 8 || g.blockCount > 65536) {
        error = "unsupported flash geometry";
        return false;
    }
    return true;
}

void writeHeader(uint8_t* h, const Geometry& g, const std::vector<uint32_t>& bad) {
    std::memset(h, 0, kHeaderSize);
    std::memcpy(h, kMagic, 8);
    store32(h + 8, kVersion);
    store32(h + 12, kHeaderSize);
    store32(h + 16, g.pageSize);
    store32(h + 20, g.spareSize);
    store32(h + 24, g.pagesPerBlock);
    store32(h + 28, g.blockCount);
    store32(h + 32, uint32_t(bad.size()));
    for (size_t i = 0; i < bad.size(); i++) {
        store32(h + kBadListOffset + 4 * i, bad[i]);
    }
    store32(h + kHeaderSize - 4, checksum(h, kHeaderSize - 4));
}

bool validBadList(std::vector<uint32_t> bad, const Geometry& g, std::string& error) {
    std::sort(bad.begin(), bad.end());
    if (bad.size() > kMaxBad || std::adjacent_find(bad.begin(), bad.end()) != bad.end() ||
        (!bad.empty() && bad.back() >= g.blockCount)) {
        error = "invalid bad-block list";
        return false;
    }
    return true;
}

uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

}  // namespace

Flash::~Flash() {
    if (fd_ >= 0) {
        msync(base_, size_, MS_SYNC);
        munmap(base_, size_);
        ::close(fd_);
    }
}

bool Flash::attach(uint8_t* base, uint64_t size, std::string& error) {
    if (size < kHeaderSize) {
        error = "not a NAND image: too short";
        return false;
    }
    const uint8_t* h = base;
    if (std::memcmp(h, kMagic, 8) != 0) {
        error = "not a NAND image: bad magic";
        return false;
    }
    if (load32(h + kHeaderSize - 4) != checksum(h, kHeaderSize - 4)) {
        error = "NAND image header damaged: checksum mismatch";
        return false;
    }
    if (load32(h + 8) != kVersion || load32(h + 12) != kHeaderSize) {
        error = "NAND image of an unsupported version";
        return false;
    }
    Geometry g{load32(h + 16), load32(h + 20), load32(h + 24), load32(h + 28)};
    if (!validGeometry(g, error)) {
        error = "NAND image header: " + error;
        return false;
    }
    uint32_t badCount = load32(h + 32);
    if (badCount > kMaxBad) {
        error = "NAND image header: invalid bad-block list";
        return false;
    }
    std::vector<uint32_t> bad;
    for (uint32_t i = 0; i < badCount; i++) {
        bad.push_back(load32(h + kBadListOffset + 4 * i));
    }
    if (!validBadList(bad, g, error)) {
        error = "NAND image header: " + error;
        return false;
    }
    Layout l = layoutOf(g);
    if (size != l.total) {
        error = "NAND image size does not match its geometry";
        return false;
    }
    std::sort(bad.begin(), bad.end());
    geometry_ = g;
    bad_ = bad;
    base_ = base;
    size_ = size;
    wearTable_ = base + l.wearOffset;
    pageBitmap_ = base + l.bitmapOffset;
    data_ = base + l.dataOffset;
    spare_ = base + l.spareOffset;
    return true;
}

std::unique_ptr<Flash> Flash::createInMemory(const Geometry& geometry,
                                             const std::vector<uint32_t>& badBlocks) {
    std::string error;
    if (!validGeometry(geometry, error) || !validBadList(badBlocks, geometry, error)) {
        return nullptr;
    }
    std::unique_ptr<Flash> flash(new Flash());
    flash->memory_.assign(layoutOf(geometry).total, 0);
    writeHeader(flash->memory_.data(), geometry, badBlocks);
    if (!flash->attach(flash->memory_.data(), flash->memory_.size(), error)) {
        return nullptr;
    }
    return flash;
}

std::unique_ptr<Flash> Flash::fromBytes(const std::vector<uint8_t>& image, std::string& error) {
    std::unique_ptr<Flash> flash(new Flash());
    flash->memory_ = image;
    if (!flash->attach(flash->memory_.data(), flash->memory_.size(), error)) {
        return nullptr;
    }
    return flash;
}

std::vector<uint8_t> Flash::imageBytes() const {
    return std::vector<uint8_t>(base_, base_ + size_);
}

static uint8_t* mapFile(int fd, uint64_t size, std::string& error) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        error = std::string("cannot map the NAND image: ") + std::strerror(errno);
        return nullptr;
    }
    return static_cast<uint8_t*>(p);
}

std::unique_ptr<Flash> Flash::create(const std::string& path, const Geometry& geometry,
                                     const std::vector<uint32_t>& badBlocks, std::string& error) {
    if (!validGeometry(geometry, error) || !validBadList(badBlocks, geometry, error)) {
        return nullptr;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    uint64_t total = layoutOf(geometry).total;
    uint8_t header[kHeaderSize];
    writeHeader(header, geometry, badBlocks);
    // A sparse file: only the header is written; the holes read as erased pages.
    if (ftruncate(fd, off_t(total)) != 0 || pwrite(fd, header, kHeaderSize, 0) != kHeaderSize) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        ::close(fd);
        unlink(path.c_str());
        return nullptr;
    }
    ::close(fd);
    return open(path, error);
}

std::unique_ptr<Flash> Flash::open(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < off_t(kHeaderSize)) {
        error = path + ": not a NAND image: too short";
        ::close(fd);
        return nullptr;
    }
    uint8_t* base = mapFile(fd, uint64_t(st.st_size), error);
    if (base == nullptr) {
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<Flash> flash(new Flash());
    if (!flash->attach(base, uint64_t(st.st_size), error)) {
        error = path + ": " + error;
        munmap(base, size_t(st.st_size));
        ::close(fd);
        return nullptr;
    }
    flash->fd_ = fd;
    flash->reserved_.assign((uint64_t(st.st_size) + kExtent - 1) / kExtent, false);
    return flash;
}

void Flash::sync() {
    if (fd_ >= 0) {
        msync(base_, size_, MS_SYNC);
    }
}

// Takes the file space of each extent the byte range touches that this process has not
// taken yet. The bytes stay as they are (holes read as zeros either way); taking space
// already held is harmless, and a refusal only costs speed.
void Flash::reserve(uint64_t offset, uint64_t length) {
    if (fd_ < 0 || length == 0) {
        return;
    }
    for (uint64_t e = offset / kExtent; e <= (offset + length - 1) / kExtent; e++) {
        if (!reserved_[e]) {
            reserved_[e] = true;
            uint64_t at = e * kExtent, len = std::min(kExtent, size_ - at);
            (void)fallocate(fd_, FALLOC_FL_KEEP_SIZE, off_t(at), off_t(len));
        }
    }
}

bool Flash::isBad(uint32_t block) const {
    return std::binary_search(bad_.begin(), bad_.end(), block);
}

uint32_t Flash::badBlockCount() const {
    return uint32_t(bad_.size());
}

uint32_t Flash::wear(uint32_t block) const {
    return block < geometry_.blockCount ? load32(wearTable_ + 4 * uint64_t(block)) : 0;
}

uint8_t* Flash::dataBytes(uint32_t page) const {
    return data_ + uint64_t(page) * geometry_.pageSize;
}
uint8_t* Flash::spareBytes(uint32_t page) const {
    return spare_ + uint64_t(page) * geometry_.spareSize;
}

bool Flash::programmed(uint32_t page) const {
    return pageBitmap_[page / 8] >> (page % 8) & 1;
}

void Flash::setProgrammed(uint32_t page, bool on) {
    if (on) {
        pageBitmap_[page / 8] |= uint8_t(1u << (page % 8));
    } else {
        pageBitmap_[page / 8] &= uint8_t(~(1u << (page % 8)));
    }
}

void Flash::armPowerCut(uint64_t count, CutMode mode) {
    cutCountdown_ = count;
    cutMode_ = mode;
}

void Flash::setTearFraction(uint32_t numerator, uint32_t denominator) {
    if (denominator != 0 && numerator <= denominator) {
        tearNumerator_ = numerator;
        tearDenominator_ = denominator;
    }
}

void Flash::powerOn() {
    dead_ = false;
    cutCountdown_ = 0;
}

// Counts one program or erase; true when it is the one the power cut interrupts.
bool Flash::cutNow() {
    if (dead_) {
        throw PowerLoss();
    }
    writes_++;
    if (cutCountdown_ == 0) {
        return false;
    }
    return --cutCountdown_ == 0;
}

void Flash::setBitErrors(uint64_t seed, uint32_t oneIn) {
    rng_ = seed;
    errorOneIn_ = oneIn;
}

void Flash::corrupt(uint32_t page, uint32_t offset, uint8_t xorMask) {
    if (page < geometry_.pageCount() && offset < geometry_.pageSize + geometry_.spareSize) {
        if (offset < geometry_.pageSize) {
            dataBytes(page)[offset] ^= xorMask;
        } else {
            spareBytes(page)[offset - geometry_.pageSize] ^= xorMask;
        }
    }
}

FlashResult Flash::read(uint32_t page, uint8_t* data, uint8_t* spare) {
    if (dead_) {
        throw PowerLoss();
    }
    if (page >= geometry_.pageCount()) {
        return FlashResult::kOutOfRange;
    }
    if (isBad(page / geometry_.pagesPerBlock)) {
        return FlashResult::kBadBlock;
    }
    counters_.pagesRead++;
    bool on = programmed(page);
    if (data != nullptr) {
        on ? std::memcpy(data, dataBytes(page), geometry_.pageSize)
           : std::memset(data, 0xff, geometry_.pageSize);
    }
    if (spare != nullptr) {
        on ? std::memcpy(spare, spareBytes(page), geometry_.spareSize)
           : std::memset(spare, 0xff, geometry_.spareSize);
    }
    if (errorOneIn_ != 0 && splitmix(rng_) % errorOneIn_ == 0) {
        uint64_t bit = splitmix(rng_) % (uint64_t(geometry_.pageSize + geometry_.spareSize) * 8);
        uint64_t byte = bit / 8;
        if (byte < geometry_.pageSize) {
            if (data != nullptr) {
                data[byte] ^= uint8_t(1u << (bit % 8));
            }
        } else if (spare != nullptr) {
            spare[byte - geometry_.pageSize] ^= uint8_t(1u << (bit % 8));
        }
    }
    return FlashResult::kOk;
}

FlashResult Flash::program(uint32_t page, const uint8_t* data, const uint8_t* spare) {
    bool cut = cutNow();
    if (page >= geometry_.pageCount()) {
        return FlashResult::kOutOfRange;
    }
    if (isBad(page / geometry_.pagesPerBlock)) {
        return FlashResult::kBadBlock;
    }
    if (programmed(page)) {
        return FlashResult::kAlreadyProgrammed;
    }
    const uint32_t ps = geometry_.pageSize, ss = geometry_.spareSize;
    // A torn program gets the first part of the page's bytes through (half unless set).
    bool torn = cut && cutMode_ != CutMode::kNothing;
    uint32_t limit = !cut   ? ps + ss
                     : torn ? uint32_t(uint64_t(ps + ss) * tearNumerator_ / tearDenominator_)
                            : 0;
    if (limit > 0) {
        uint8_t* dst = dataBytes(page);
        uint8_t* dstSpare = spareBytes(page);
        uint32_t d = std::min(limit, ps), sp = limit - d;
        data ? std::memcpy(dst, data, d) : std::memset(dst, 0xff, d);
        std::memset(dst + d, 0xff, ps - d);
        spare ? std::memcpy(dstSpare, spare, sp) : std::memset(dstSpare, 0xff, sp);
        std::memset(dstSpare + sp, 0xff, ss - sp);
        setProgrammed(page, true);
        counters_.pagesProgrammed++;
    }
    if (torn && cutMode_ == CutMode::kTornBits && limit < ps + ss) {
        // Past the prefix the cells were on their way: each bit the program clears is
        // cleared or not, drawn from a generator seeded by the operation's number.
        uint64_t state = writes_;
        for (uint32_t i = limit; i < ps + ss; i++) {
            const uint8_t* src = i < ps ? data : spare;
            uint8_t want = src ? src[i < ps ? i : i - ps] : 0xff;
            uint8_t* dst = i < ps ? dataBytes(page) + i : spareBytes(page) + (i - ps);
            *dst = uint8_t(want | uint8_t(splitmix(state)));
        }
        setProgrammed(page, true);
    }
    if (cut) {
        dead_ = true;
        throw PowerLoss();
    }
    return FlashResult::kOk;
}

// The disk starts on written pages while the caller goes on, so that the sync at the
// end has little left to wait for. Runs are gathered to kWritebackBatch bytes first:
// each start costs a request to the disk, and one per small run would cost more than
// the wait it saves. Only a start: nothing waits here.
void Flash::startWriteback(uint64_t offset, uint64_t length) {
    constexpr uint64_t kWritebackBatch = 4u << 20;
    if (pendingLength_ == 0) {
        pendingStart_ = offset;
    }
    uint64_t end = std::max(pendingStart_ + pendingLength_, offset + length);
    pendingStart_ = std::min(pendingStart_, offset);
    pendingLength_ = end - pendingStart_;
    pendingBytes_ += length;
    if (pendingBytes_ >= kWritebackBatch) {
        (void)sync_file_range(fd_, off_t(pendingStart_), off_t(pendingLength_),
                              SYNC_FILE_RANGE_WRITE);
        pendingLength_ = pendingBytes_ = 0;
    }
}

FlashResult Flash::programRun(uint32_t first, uint32_t count, const uint8_t* data,
                              const uint8_t* spares) {
    const uint32_t ps = geometry_.pageSize, ss = geometry_.spareSize;
    bool plain = !dead_ && count > 1 && uint64_t(first) + count <= geometry_.pageCount() &&
                 (cutCountdown_ == 0 || cutCountdown_ > count);
    for (uint32_t k = 0; plain && k < count; k++) {
        plain = !programmed(first + k) && !isBad((first + k) / geometry_.pagesPerBlock);
    }
    if (!plain) {
        for (uint32_t k = 0; k < count; k++) {
            FlashResult r = program(first + k, data + uint64_t(k) * ps, spares + uint64_t(k) * ss);
            if (r != FlashResult::kOk) {
                return r;
            }
        }
        return FlashResult::kOk;
    }
    // One write of whole pages: filling holes of the file through the mapping would have
    // the system zero each memory page first.
    size_t dataLen = size_t(count) * ps, spareLen = size_t(count) * ss;
    reserve(uint64_t(dataBytes(first) - base_), dataLen);
    if (fd_ < 0 ||
        pwrite(fd_, data, dataLen, off_t(dataBytes(first) - base_)) != ssize_t(dataLen)) {
        std::memcpy(dataBytes(first), data, dataLen);
    } else {
        startWriteback(uint64_t(dataBytes(first) - base_), dataLen);
    }
    std::memcpy(spareBytes(first), spares, spareLen);
    for (uint32_t k = 0; k < count; k++) {
        setProgrammed(first + k, true);
    }
    writes_ += count;
    if (cutCountdown_ != 0) {
        cutCountdown_ -= count;
    }
    counters_.pagesProgrammed += count;
    return FlashResult::kOk;
}

FlashResult Flash::erase(uint32_t block) {
    bool cut = cutNow();
    if (block >= geometry_.blockCount) {
        return FlashResult::kOutOfRange;
    }
    if (isBad(block)) {
        return FlashResult::kBadBlock;
    }
    uint32_t pages = geometry_.pagesPerBlock;
    // A torn erase clears the first part of the block's pages (half unless set).
    uint32_t limit = !cut ? pages
                     : cutMode_ != CutMode::kNothing
                         ? uint32_t(uint64_t(pages) * tearNumerator_ / tearDenominator_)
                         : 0;
    uint32_t first = block * pages;
    for (uint32_t p = first; p < first + limit; p++) {
        setProgrammed(p, false);
    }
    if (limit > 0) {
        store32(wearTable_ + 4 * uint64_t(block), wear(block) + 1);
        counters_.blocksErased++;
    }
    if (cut) {
        dead_ = true;
        throw PowerLoss();
    }
    return FlashResult::kOk;
}

}  // namespace nandfs
