// The image file on the PC: a 4096-byte header, the wear table, the programmed-page
// bitmap, then every page's data and spare bytes in line. A page whose bit is clear
// reads erased (all bits set) whatever its bytes hold, so an erase touches no page bytes
// and the holes of a sparse file stay holes. Here: the header, the locks, opening and
// creating, and the bytes and space of the file.
#include "sim/nandfs/flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "sim/nandfs/bytes.h"
#include "sim/nandfs/flash_detail.h"

namespace nandfs {
namespace {

constexpr uint8_t kMagic[8] = {'V', 'R', 'D', 'O', 'N', 'A', 'N', 'D'};
// Version 2 keeps the blocks' endurance at kEnduranceOffset, which version 1's bad-block
// list may reach (version 1 images still open, rated at the default endurance). Version 3
// starts the page data at a multiple of the block size in the file: a run of pages then
// fills whole units of the PC's page cache, which takes each unit of a write in one piece
// (the data of versions 1 and 2 follows the bitmap at once; they still open).
constexpr uint32_t kVersion = 3, kVersionEndurance = 2, kVersionFirst = 1;
constexpr uint32_t kHeaderSize = 4096;
constexpr uint32_t kBadListOffset = 36;
constexpr uint32_t kEnduranceOffset = kHeaderSize - 8;
constexpr uint32_t kMaxBadFirst = (kHeaderSize - 4 - kBadListOffset) / 4;
constexpr uint32_t kMaxBad = (kEnduranceOffset - kBadListOffset) / 4;
static_assert(kMaxBad == Flash::kMaxFactoryBad);

uint64_t roundUp(uint64_t v) {
    return (v + 4095) / 4096 * 4096;
}

struct Layout {
    uint64_t wearOffset, bitmapOffset, bitmapEnd, dataOffset, spareOffset, total;
};

Layout layoutOf(const Geometry& g, uint32_t version = kVersion) {
    Layout l;
    l.wearOffset = kHeaderSize;
    l.bitmapOffset = l.wearOffset + roundUp(uint64_t(g.blockCount) * 4);
    l.bitmapEnd = l.bitmapOffset + roundUp((uint64_t(g.pageCount()) + 7) / 8);
    const uint64_t block = g.blockSize();  // a power of two, at least 4096
    l.dataOffset = version >= kVersion ? (l.bitmapEnd + block - 1) / block * block : l.bitmapEnd;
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
        g.pagesPerBlock > 256 || g.blockCount < 8 || g.blockCount > 65536 || g.endurance < 1 ||
        g.endurance > kMaxEndurance) {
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
    store32(h + kEnduranceOffset, g.endurance);
    store32(h + 32, uint32_t(bad.size()));
    for (size_t i = 0; i < bad.size(); i++) {
        store32(h + kBadListOffset + 4 * i, bad[i]);
    }
    store32(h + kHeaderSize - 4, checksum(h, kHeaderSize - 4));
}

bool validBadList(std::vector<uint32_t> bad, const Geometry& g, std::string& error,
                  uint32_t most = kMaxBad) {
    std::sort(bad.begin(), bad.end());
    if (bad.size() > most || std::adjacent_find(bad.begin(), bad.end()) != bad.end() ||
        (!bad.empty() && bad.back() >= g.blockCount)) {
        error = "invalid bad-block list";
        return false;
    }
    return true;
}

// The image files this process holds, by device and inode. Locks on a file belong to the
// process and go with the first close of any descriptor of it, so a descriptor is closed
// only when the last user of its file goes.
struct Holder {
    bool writer = false;
    int users = 0;
    std::vector<int> idle;  // descriptors kept open for the lock's sake
};

// Never destroyed: devices held in static storage let go of their files after it.
std::mutex& holdersLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::map<std::pair<dev_t, ino_t>, Holder>& holders() {
    static auto* map = new std::map<std::pair<dev_t, ino_t>, Holder>;
    return *map;
}

std::pair<dev_t, ino_t> fileKey(int fd) {
    struct stat st {};
    (void)fstat(fd, &st);
    return {st.st_dev, st.st_ino};
}

// Takes the image's lock: exclusive to write, shared to read. Empty, or why not.
std::string takeLock(int fd, const std::string& path, bool writer) {
    std::lock_guard<std::mutex> guard(holdersLock());
    auto key = fileKey(fd);
    auto it = holders().find(key);
    if (it != holders().end()) {
        if (writer || it->second.writer) {
            it->second.idle.push_back(fd);
            return path + ": in use by process " + std::to_string(getpid()) +
                   (it->second.writer ? " (open for writing)" : " (open for reading)");
        }
        it->second.users++;
        return "";
    }
    for (int attempt = 0; attempt < 3; attempt++) {
        struct flock want {};
        want.l_type = short(writer ? F_WRLCK : F_RDLCK);
        want.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &want) == 0) {
            Holder& h = holders()[key];
            h.writer = writer;
            h.users = 1;
            return "";
        }
        if (errno != EAGAIN && errno != EACCES) {
            // A file system without locks: the image is used unlocked.
            Holder& h = holders()[key];
            h.writer = writer;
            h.users = 1;
            return "";
        }
        struct flock held = want;
        if (fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK) {
            ::close(fd);
            return path + ": in use by process " + std::to_string(held.l_pid) +
                   (held.l_type == F_WRLCK ? " (open for writing)" : " (open for reading)");
        }
    }
    ::close(fd);
    return path + ": in use by another program";
}

void dropLock(int fd) {
    std::lock_guard<std::mutex> guard(holdersLock());
    auto it = holders().find(fileKey(fd));
    if (it == holders().end()) {
        ::close(fd);
        return;
    }
    if (--it->second.users > 0) {
        it->second.idle.push_back(fd);
        return;
    }
    for (int idle : it->second.idle) {
        ::close(idle);
    }
    ::close(fd);
    holders().erase(it);
}

// A write beyond the file size limit must fail with EFBIG, not end the process.
void ignoreFileSizeSignal() {
    static bool once = [] {
        std::signal(SIGXFSZ, SIG_IGN);
        return true;
    }();
    (void)once;
}

}  // namespace

Flash::~Flash() {
    if (fd_ >= 0) {
        if (access_ == Access::kReadWrite && dirty_ && !sync()) {
            std::fprintf(stderr, "%s: changes not written back: %s\n", path_.c_str(),
                         hostError_.c_str());
        }
        release();
    }
}

void Flash::release() {
    dropLock(fd_);
    fd_ = -1;
}

bool Flash::attach(const uint8_t* header, uint64_t size, std::string& error) {
    if (size < kHeaderSize) {
        error = "not a NAND image: too short";
        return false;
    }
    const uint8_t* h = header;
    if (std::memcmp(h, kMagic, 8) != 0) {
        error = "not a NAND image: bad magic";
        return false;
    }
    if (load32(h + kHeaderSize - 4) != checksum(h, kHeaderSize - 4)) {
        error = "NAND image header damaged: checksum mismatch";
        return false;
    }
    const uint32_t version = load32(h + 8);
    if (version < kVersionFirst || version > kVersion || load32(h + 12) != kHeaderSize) {
        error = "NAND image of an unsupported version";
        return false;
    }
    Geometry g{load32(h + 16), load32(h + 20), load32(h + 24), load32(h + 28)};
    const bool endurance = version >= kVersionEndurance;
    if (endurance) {
        g.endurance = load32(h + kEnduranceOffset);
    }
    if (!validGeometry(g, error)) {
        error = "NAND image header: " + error;
        return false;
    }
    uint32_t badCount = load32(h + 32);
    if (badCount > (endurance ? kMaxBad : kMaxBadFirst)) {
        error = "NAND image header: invalid bad-block list";
        return false;
    }
    std::vector<uint32_t> bad;
    for (uint32_t i = 0; i < badCount; i++) {
        bad.push_back(load32(h + kBadListOffset + 4 * i));
    }
    if (!validBadList(bad, g, error, endurance ? kMaxBad : kMaxBadFirst)) {
        error = "NAND image header: " + error;
        return false;
    }
    Layout l = layoutOf(g, version);
    if (size != l.total) {
        error = "NAND image size does not match its geometry";
        return false;
    }
    std::sort(bad.begin(), bad.end());
    geometry_ = g;
    bad_ = bad;
    size_ = size;
    wearOffset_ = l.wearOffset;
    bitmapOffset_ = l.bitmapOffset;
    dataOffset_ = l.dataOffset;
    spareOffset_ = l.spareOffset;
    wear_.resize(l.bitmapOffset - l.wearOffset);
    bitmap_.resize(l.bitmapEnd - l.bitmapOffset);
    readBytes(l.wearOffset, wear_.data(), wear_.size());
    readBytes(l.bitmapOffset, bitmap_.data(), bitmap_.size());
    wearOnDisk_ = wear_;
    bitmapOnDisk_ = bitmap_;
    reserved_.assign(g.blockCount, false);
    pageBuffer_.resize(size_t(g.pageSize) + g.spareSize);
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
    flash->base_ = flash->memory_.data();
    if (!flash->attach(flash->memory_.data(), flash->memory_.size(), error)) {
        return nullptr;
    }
    return flash;
}

std::unique_ptr<Flash> Flash::fromBytes(const std::vector<uint8_t>& image, std::string& error) {
    std::unique_ptr<Flash> flash(new Flash());
    flash->memory_ = image;
    flash->base_ = flash->memory_.data();
    if (!flash->attach(flash->memory_.data(), flash->memory_.size(), error)) {
        return nullptr;
    }
    return flash;
}

bool Flash::restore(const std::vector<uint8_t>& image, std::string& error) {
    if (fd_ >= 0) {
        error = "not a device in memory";
        return false;
    }
    std::vector<uint8_t> memory = std::move(memory_);
    *this = Flash();
    memory_ = std::move(memory);
    // Within the capacity it had: no new pages. Copied with memcpy, which the sanitizers
    // pass to the C library, where their memmove (what assign compiles to) copies in a
    // plain loop: a tenth of a fuzzer's time for a 1 MiB image.
    memory_.resize(image.size());
    std::memcpy(memory_.data(), image.data(), image.size());
    base_ = memory_.data();
    if (!attach(memory_.data(), memory_.size(), error)) {
        *this = Flash();
        return false;
    }
    return true;
}

std::vector<uint8_t> Flash::imageBytes() const {
    std::vector<uint8_t> bytes(size_);
    readBytes(0, bytes.data(), bytes.size());
    for (const auto& [at, unit] : overlay_) {
        std::copy(unit.begin(), unit.end(), bytes.begin() + ptrdiff_t(at));
    }
    for (const auto& [page, held] : held_) {
        auto from = held.begin() + ptrdiff_t(geometry_.pageSize);
        std::copy(held.begin(), from, bytes.begin() + ptrdiff_t(dataAt(page)));
        std::copy(from, held.end(), bytes.begin() + ptrdiff_t(spareAt(page)));
    }
    std::copy(wear_.begin(), wear_.end(), bytes.begin() + ptrdiff_t(wearOffset_));
    std::copy(bitmap_.begin(), bitmap_.end(), bytes.begin() + ptrdiff_t(bitmapOffset_));
    return bytes;
}

std::unique_ptr<Flash> Flash::create(const std::string& path, const Geometry& geometry,
                                     const std::vector<uint32_t>& badBlocks, std::string& error) {
    if (!validGeometry(geometry, error) || !validBadList(badBlocks, geometry, error)) {
        return nullptr;
    }
    ignoreFileSizeSignal();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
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

std::unique_ptr<Flash> Flash::open(const std::string& path, std::string& error, Access access) {
    bool writer = access == Access::kReadWrite;
    if (writer) {
        ignoreFileSizeSignal();
    }
    // Not waiting for a writer of a FIFO: an image is a regular file, told by its open.
    int fd = ::open(path.c_str(), (writer ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        // Only opened for reading does a folder get this far.
        error = "cannot open " + path + ": " + std::strerror(EISDIR);
        ::close(fd);
        return nullptr;
    }
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        error = path + ": not a NAND image: not a regular file";
        ::close(fd);
        return nullptr;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (fstat(fd, &st) != 0 || st.st_size < off_t(kHeaderSize)) {
        error = path + ": not a NAND image: too short";
        ::close(fd);
        return nullptr;
    }
    // Refused before anything is read or changed.
    error = takeLock(fd, path, writer);
    if (!error.empty()) {
        return nullptr;
    }
    std::unique_ptr<Flash> flash(new Flash());
    flash->fd_ = fd;
    flash->path_ = path;
    flash->access_ = access;
    flash->size_ = uint64_t(st.st_size);
    uint8_t header[kHeaderSize];
    if (pread(fd, header, kHeaderSize, 0) != ssize_t(kHeaderSize)) {
        error = path + ": not a NAND image: too short";
        return nullptr;  // the destructor lets go of the file
    }
    if (!flash->attach(header, flash->size_, error)) {
        error = path + ": " + error;
        return nullptr;
    }
    if (writer) {
        // The tables are rewritten at each write-back: their space is taken up front, so
        // a full disk refuses page writes rather than a write-back.
        (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t(flash->wearOffset_),
                        off_t(flash->bitmapOffset_ + flash->bitmap_.size() - flash->wearOffset_));
    }
    return flash;
}

std::string Flash::writerOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return "";
    }
    {
        std::lock_guard<std::mutex> guard(holdersLock());
        auto it = holders().find({st.st_dev, st.st_ino});
        if (it != holders().end()) {
            // Not opened again here: closing that descriptor would drop this process's lock.
            return it->second.writer ? path + ": in use by process " + std::to_string(getpid()) +
                                           " (open for writing)"
                                     : "";
        }
    }
    if (!S_ISREG(st.st_mode)) {
        return "";  // no image, and a FIFO's open would wait for a writer
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    std::string holder;
    if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_WRLCK) {
        holder =
            path + ": in use by process " + std::to_string(probe.l_pid) + " (open for writing)";
    }
    ::close(fd);
    return holder;
}

// Bytes into the image file, or into the memory that stands for it.
void Flash::writeFile(uint64_t offset, const uint8_t* bytes, size_t length) {
    if (access_ == Access::kReadOnly) {
        refuse("the NAND image is open for reading only");
    }
    if (spareCacheBlock_ != UINT32_MAX) {
        const uint64_t from = spareAt(spareCacheBlock_ * geometry_.pagesPerBlock);
        if (offset < from + spareCache_.size() && from < offset + length) {
            spareCacheBlock_ = UINT32_MAX;
        }
    }
    if (fd_ < 0) {
        std::memcpy(base_ + offset, bytes, length);
        if (modelling_) {
            recorded_.push_back({offset, std::vector<uint8_t>(bytes, bytes + length)});
        }
        unwaited_ = true;
        return;
    }
    if (access_ == Access::kSnapshot) {
        while (length > 0) {
            uint64_t unit = 0;
            std::vector<uint8_t>& bytesOfUnit = overlayUnit(offset, unit);
            size_t n = std::min<size_t>(length, bytesOfUnit.size() - (offset - unit));
            std::memcpy(&bytesOfUnit[offset - unit], bytes, n);
            bytes += n;
            offset += n;
            length -= n;
        }
        return;
    }
    if (broken_) {
        refuse(hostError_);
    }
    while (length > 0) {
        ssize_t n = pwrite(fd_, bytes, length, off_t(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            refuse(std::string("cannot write the NAND image: ") +
                   std::strerror(n < 0 ? errno : ENOSPC));
        }
        bytes += n;
        offset += uint64_t(n);
        length -= size_t(n);
    }
    unwaited_ = true;
}

// Takes the file space of a block's pages and spare areas (once per process), so that
// later writes into them cannot meet a full disk; a refusal is a refused write. Where
// the PC's disk has ample room, the blocks after it that have none taken yet get theirs
// in the same call (the allocator takes free blocks in order, so a file written in
// small requests makes one call per area for a window of erases, not per erase). Near
// a full disk only the block's own bytes: a window the disk holds in part could take
// the room this block needs.
void Flash::reserve(uint32_t block) {
    if (fd_ < 0 || access_ != Access::kReadWrite || reserved_[block]) {
        return;
    }
    uint32_t count = 1;
    while (count < kSpaceWindow && block + count < geometry_.blockCount &&
           !reserved_[block + count]) {
        count++;
    }
    if (count > 1 && roomFor(count) && reserveRun(block, count)) {
        return;
    }
    if (!reserveRun(block, 1)) {
        refuse(std::string("cannot write the NAND image: ") + std::strerror(errno));
    }
}

// Whether the disk holding the file has room for many windows of count blocks.
bool Flash::roomFor(uint32_t count) const {
    struct statvfs disk {};
    if (fstatvfs(fd_, &disk) != 0) {
        return false;
    }
    const uint64_t window =
        uint64_t(count) * geometry_.pagesPerBlock * (geometry_.pageSize + geometry_.spareSize);
    return uint64_t(disk.f_bavail) * disk.f_frsize / kRoomWindows >= window;
}

// Takes the file space of count consecutive blocks with one call per area (their pages
// lie together, and so do their spare areas). False, with errno set, when the PC refused;
// the blocks then count as not reserved.
bool Flash::reserveRun(uint32_t first, uint32_t count) {
    uint32_t page = first * geometry_.pagesPerBlock;
    const std::pair<uint64_t, uint64_t> ranges[] = {
        {dataAt(page), uint64_t(geometry_.blockSize()) * count},
        {spareAt(page), uint64_t(geometry_.pagesPerBlock) * geometry_.spareSize * count}};
    for (auto [at, length] : ranges) {
        if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, off_t(at), off_t(length)) != 0 &&
            errno != EOPNOTSUPP) {
            return false;
        }
    }
    std::fill(reserved_.begin() + first, reserved_.begin() + first + count, true);
    return true;
}

void Flash::keepSpace(const std::vector<uint32_t>& blocks) {
    if (fd_ < 0 || access_ != Access::kReadWrite) {
        return;
    }
    // Runs of neighbouring blocks are taken at once; where the disk refuses a run, block
    // by block, for as much as it has.
    for (size_t i = 0; i < blocks.size();) {
        size_t j = i + 1;
        while (j < blocks.size() && blocks[j] == blocks[j - 1] + 1) {
            j++;
        }
        uint32_t first = blocks[i], count = uint32_t(j - i);
        bool whole = first < geometry_.blockCount && count <= geometry_.blockCount - first;
        if (whole && count > 1 &&
            std::find(reserved_.begin() + first, reserved_.begin() + first + count, true) ==
                reserved_.begin() + first + count &&
            reserveRun(first, count)) {
            i = j;
            continue;
        }
        for (; i < j; i++) {
            // Only a wish: a refusal here is met again, and told, by the block's erase.
            if (blocks[i] < geometry_.blockCount && !isBad(blocks[i]) && !reserved_[blocks[i]]) {
                (void)reserveRun(blocks[i], 1);
            }
        }
    }
}

uint64_t Flash::dataAt(uint32_t page) const {
    return dataOffset_ + uint64_t(page) * geometry_.pageSize;
}
uint64_t Flash::spareAt(uint32_t page) const {
    return spareOffset_ + uint64_t(page) * geometry_.spareSize;
}

// The snapshot's copy of the page data or spare area that holds offset, made from the
// file on the first change; unit is set to where the area begins.
std::vector<uint8_t>& Flash::overlayUnit(uint64_t offset, uint64_t& unit) {
    uint64_t size = offset < spareOffset_ ? geometry_.pageSize : geometry_.spareSize;
    uint64_t from = offset < spareOffset_ ? dataOffset_ : spareOffset_;
    unit = offset < dataOffset_ ? offset : from + (offset - from) / size * size;
    if (offset < dataOffset_) {
        size = 1;  // the tables are never changed in a snapshot's file bytes
    }
    auto it = overlay_.find(unit);
    if (it == overlay_.end()) {
        std::vector<uint8_t> bytes(size);
        readBytes(unit, bytes.data(), bytes.size());
        it = overlay_.emplace(unit, std::move(bytes)).first;
    }
    return it->second;
}

// Bytes of the image: from memory, from a snapshot's changes, or read from the file (a
// hole reads as zeros).
void Flash::readBytes(uint64_t offset, uint8_t* out, size_t length) const {
    if (fd_ < 0) {
        std::memcpy(out, base_ + offset, length);
        return;
    }
    if (!overlay_.empty()) {
        auto it = overlay_.upper_bound(offset);
        if (it != overlay_.begin()) {
            --it;
            if (offset >= it->first && offset + length <= it->first + it->second.size()) {
                std::memcpy(out, &it->second[offset - it->first], length);
                return;
            }
        }
    }
    while (length > 0) {
        ssize_t n = pread(fd_, out, length, off_t(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            std::memset(out, 0, length);  // past the end, or unreadable: reads fail their checks
            return;
        }
        out += n;
        offset += uint64_t(n);
        length -= size_t(n);
    }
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

}  // namespace nandfs
