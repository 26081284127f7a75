// The NAND model. Image file: a 4096-byte header, the wear table, the programmed-page
// bitmap, then every page's data and spare bytes in line. A page whose bit is clear
// reads erased (all bits set) whatever its bytes hold, so an erase touches no page bytes
// and the holes of a sparse file stay holes.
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

namespace nandfs {
namespace {

constexpr uint8_t kMagic[8] = {'V', 'R', 'D', 'O', 'N', 'A', 'N', 'D'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHeaderSize = 4096;
constexpr uint32_t kBadListOffset = 36;
constexpr uint32_t kMaxBad = (kHeaderSize - 4 - kBadListOffset) / 4;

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

constexpr size_t kSector = 512;

// Measurement only, in builds configured with VARDO_MEASURE_UNORDERED (never a board a
// user gets): with VARDO_UNORDERED_WRITEBACK set in the environment, no write-back is
// forced and none waits between its steps, as before write-backs were ordered. Unsafe
// at a crash of the PC; it lets a benchmark tell the ordering's cost apart.
bool unorderedForMeasures() {
#ifdef VARDO_MEASURE_UNORDERED
    static const bool on = std::getenv("VARDO_UNORDERED_WRITEBACK") != nullptr;
    return on;
#else
    return false;
#endif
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
    size_ = size;
    wearOffset_ = l.wearOffset;
    bitmapOffset_ = l.bitmapOffset;
    dataOffset_ = l.dataOffset;
    spareOffset_ = l.spareOffset;
    wear_.resize(l.bitmapOffset - l.wearOffset);
    bitmap_.resize(l.dataOffset - l.bitmapOffset);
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
    memory_.assign(image.begin(), image.end());  // within the capacity it had: no new pages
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
                        off_t(layoutOf(flash->geometry_).dataOffset - flash->wearOffset_));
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

bool Flash::sync() {
    if (!backed()) {
        return true;
    }
    try {
        writeBack(true);
        return true;
    } catch (const HostWriteError&) {
        return false;
    }
}

void Flash::refuse(const std::string& reason) {
    hostError_ = reason;
    throw HostWriteError(reason);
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

// Waits until the disk has everything written so far: at the end of a write-back with a
// flush of the disk's own cache (fdatasync), in between with the system's write-out
// alone (the order holds; a flush per step would cost a disk flush each).
void Flash::waitForDisk(bool flush) {
    if (modelling_) {
        waits_.push_back(recorded_.size());
    } else if ((flush ? fdatasync(fd_)
                      : sync_file_range(fd_, 0, 0,
                                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                            SYNC_FILE_RANGE_WAIT_AFTER)) != 0) {
        // What the disk lost is unknown now: nothing more is written.
        broken_ = true;
        refuse(std::string("the PC's disk failed to store the NAND image: ") +
               std::strerror(errno));
    }
    unwaited_ = false;
    unflushed_ = !flush;
}

// Writes the sectors [fromSector, toSector) of a table where it differs from the file
// (all of them when unsure).
void Flash::writeTable(uint64_t offset, const std::vector<uint8_t>& now,
                       std::vector<uint8_t>& onDisk, size_t fromSector, size_t toSector, bool all) {
    toSector = std::min(toSector, (now.size() + kSector - 1) / kSector);
    size_t s = fromSector;
    while (s < toSector) {
        auto differs = [&](size_t k) {
            size_t at = k * kSector, len = std::min(kSector, now.size() - at);
            return all || std::memcmp(&now[at], &onDisk[at], len) != 0;
        };
        if (!differs(s)) {
            s++;
            continue;
        }
        size_t e = s + 1;
        while (e < toSector && differs(e)) {
            e++;
        }
        size_t at = s * kSector, len = std::min(e * kSector, now.size()) - at;
        writeFile(offset + at, &now[at], len);
        std::memcpy(&onDisk[at], &now[at], len);
        s = e;
    }
}

// Brings the file to the flash's state in steps, each waited for, so that a crash of
// the PC at any moment leaves the flash as it was before or after whole steps:
//  1. the bytes of the pages programmed since the last write-back (written when they
//     were programmed, into pages the file shows erased, so they were invisible), and
//     then those of the held pages of reused metadata blocks;
//  2. the bits of those pages, the front of the bitmap last: until it lands, the file
//     system finds its newest commits there missing and mounts the older state whole;
//  3. the erases and the wear: only pages that no state on the disk refers to any more.
// A page that the file still shows programmed is never rewritten before its erase is
// on the disk (beforeProgram). A held page whose block the disk still shows programmed
// (the block the disk's state lived in, reused) needs that erase first: the steps then
// run twice, first to a state without that block (the newest one in the other blocks of
// the ring, no data block erased), then to the flash as it is.
void Flash::writeBack(bool durable) {
    if (!backed()) {
        return;
    }
    if (broken_) {
        refuse(hostError_);
    }
    if (!dirty_) {
        if (durable && unflushed_) {
            waitForDisk(true);
        }
        newestOnDisk_ = newest_;
        return;
    }
    std::vector<uint32_t> blocked;
    for (const auto& [page, bytes] : held_) {
        uint32_t block = page / geometry_.pagesPerBlock;
        if ((bitmapOnDisk_[page / 8] >> (page % 8) & 1) &&
            std::find(blocked.begin(), blocked.end(), block) == blocked.end()) {
            blocked.push_back(block);
        }
    }
    if (!blocked.empty()) {
        std::vector<uint8_t> first(bitmap_.size());
        for (size_t i = 0; i < first.size(); i++) {
            first[i] = uint8_t(bitmapOnDisk_[i] | bitmap_[i]);  // sets only
        }
        for (uint32_t block : ring_) {
            bool out = std::find(blocked.begin(), blocked.end(), block) != blocked.end();
            for (uint32_t p = block * geometry_.pagesPerBlock;
                 p < (block + 1) * geometry_.pagesPerBlock; p++) {
                if (out || !programmed(p)) {
                    first[p / 8] &= uint8_t(~(1u << (p % 8)));
                }
            }
        }
        writeSteps(first, false);
    }
    writeSteps(bitmap_, durable);
    unsure_ = false;
    dirty_ = false;
    heldBlocks_.clear();
    // The disk holds the flash as it is: the file system's newest state with it.
    newestOnDisk_ = newest_;
    if (modelling_) {
        writeBacks_.push_back(recorded_.size());
    }
}

// The steps of a write-back that brings the file's bitmap to target.
void Flash::writeSteps(const std::vector<uint8_t>& target, bool durable) {
    std::vector<uint8_t> before = bitmapOnDisk_;
    std::vector<uint8_t> both = bitmapOnDisk_;
    for (size_t i = 0; i < both.size(); i++) {
        both[i] |= target[i];
    }
    const bool ordered = !unorderedForMeasures();
    try {
        if (unwaited_ && ordered) {
            waitForDisk(false);
        }
        // A held page whose bit lies beyond the front sector would otherwise go out with
        // the sets after it, unordered.
        if (writeHeld() && ordered) {
            waitForDisk(false);
        }
        size_t sectors = (both.size() + kSector - 1) / kSector;
        writeTable(bitmapOffset_, both, bitmapOnDisk_, 1, sectors, unsure_);
        if (unwaited_ && ordered) {
            waitForDisk(false);
        }
        // The front sector gets its sets and its erases in one write (a sector lands
        // whole): the erases there free only what the state it shows no longer uses.
        // Erases elsewhere wait until that state is on the disk.
        writeTable(bitmapOffset_, target, bitmapOnDisk_, 0, 1, unsure_);
        if (unwaited_ && ordered && bitmapOnDisk_ != target) {
            waitForDisk(false);
        }
        writeTable(bitmapOffset_, target, bitmapOnDisk_, 1, sectors, unsure_);
        writeTable(wearOffset_, wear_, wearOnDisk_, 0, (wear_.size() + kSector - 1) / kSector,
                   unsure_);
        if ((unwaited_ && ordered) || (durable && (unflushed_ || unwaited_))) {
            waitForDisk(durable);
        }
    } catch (const HostWriteError&) {
        // The disk holds some mix of the old and new tables: count every bit that may show.
        unsure_ = true;
        for (size_t i = 0; i < both.size(); i++) {
            bitmapOnDisk_[i] = uint8_t(before[i] | both[i]);
        }
        throw;
    }
}

// The held pages whose bits the disk shows clear go into the file, where they stay
// invisible until their bits land. True when one of them lies beyond the bitmap's front
// sector.
bool Flash::writeHeld() {
    const uint32_t ps = geometry_.pageSize;
    bool beyond = false;
    for (auto it = held_.begin(); it != held_.end();) {
        uint32_t page = it->first;
        if (bitmapOnDisk_[page / 8] >> (page % 8) & 1) {
            ++it;
            continue;
        }
        writeFile(dataAt(page), it->second.data(), ps);
        writeFile(spareAt(page), it->second.data() + ps, geometry_.spareSize);
        beyond |= page / 8 >= kSector;
        it = held_.erase(it);
    }
    return beyond;
}

// A page the file may still show programmed (its erase not yet on the disk) is rewritten
// only after a write-back: a crash must not find new bytes under an old state's bit.
// True when the pages are to be held in memory instead (a reused metadata block).
bool Flash::beforeProgram(uint32_t first, uint32_t count) {
    if (access_ == Access::kReadOnly) {
        refuse("the NAND image is open for reading only");
    }
    if (!backed() || unorderedForMeasures()) {
        return false;
    }
    for (uint32_t p = first; p < first + count; p++) {
        uint32_t block = p / geometry_.pagesPerBlock;
        if (isHeld(block)) {
            return true;
        }
        if (bitmapOnDisk_[p / 8] >> (p % 8) & 1) {
            if (hold(block)) {
                return true;
            }
            writeBack(false);
            return false;
        }
    }
    return false;
}

// While the file system's newest state lives in the reused block the disk's state lived
// in, the write-back's first step shows the state the other ring blocks hold, which may
// still use a data block's pages programmed since the last write-back: on the disk they
// show only with that step, so their erase now would leave it pages erased or rewritten
// under it. Such a block waits for a write-back before its erase.
void Flash::beforeErase(uint32_t block) {
    if (!backed() || unorderedForMeasures() || newestOnDisk_ == kNoBlock ||
        newest_ != newestOnDisk_ || !isHeld(newestOnDisk_) || inRing(block)) {
        return;
    }
    for (uint32_t p = block * geometry_.pagesPerBlock; p < (block + 1) * geometry_.pagesPerBlock;
         p++) {
        if (programmed(p) && !(bitmapOnDisk_[p / 8] >> (p % 8) & 1)) {
            writeBack(false);
            return;
        }
    }
}

void Flash::hintMetadata(const std::vector<uint32_t>& ring, uint32_t newest) {
    ring_ = ring;
    newest_ = newest;
    if (!dirty_) {
        newestOnDisk_ = newest;  // the disk holds what the file system found
    }
}

bool Flash::inRing(uint32_t block) const {
    return std::find(ring_.begin(), ring_.end(), block) != ring_.end();
}

bool Flash::isHeld(uint32_t block) const {
    return std::find(heldBlocks_.begin(), heldBlocks_.end(), block) != heldBlocks_.end();
}

// A reused metadata block: its new pages are held in memory until the next write-back,
// so that nothing waits now. The state on the disk (that of the last write-back) lives
// whole in one ring block:
//  - in another one: it needs none of this block's pages, so the block's erase goes to
//    the disk now, the bitmap sectors that cover it as the disk has them with the
//    block's pages cleared. Not waited for: the write-back's first wait holds it before
//    the held pages are written;
//  - in this one: its erase waits for the write-back, which first puts a newer whole
//    state from the other blocks on the disk.
// False when the block must wait for a write-back now: a data block, or the disk's
// tables or state are not known.
bool Flash::hold(uint32_t block) {
    if (unsure_ || newestOnDisk_ == kNoBlock || !inRing(block) || !inRing(newestOnDisk_)) {
        return false;
    }
    if (broken_) {
        refuse(hostError_);
    }
    if (block != newestOnDisk_) {
        const uint32_t first = block * geometry_.pagesPerBlock;
        const uint32_t end = first + geometry_.pagesPerBlock;
        const size_t from = first / 8 / kSector, to = (end - 1) / 8 / kSector + 1;
        std::vector<uint8_t> target(bitmapOnDisk_);
        for (uint32_t p = first; p < end; p++) {
            if (!programmed(p)) {
                target[p / 8] &= uint8_t(~(1u << (p % 8)));
            }
        }
        try {
            writeTable(bitmapOffset_, target, bitmapOnDisk_, from, to, false);
        } catch (const HostWriteError&) {
            unsure_ = true;  // the sector may hold either: the next write-back rewrites all
            throw;
        }
        erasesAhead_++;
        if (modelling_) {
            aheads_.push_back(recorded_.size());
        }
    }
    heldBlocks_.push_back(block);
    return true;
}

// A page's bytes (data, then spare) into the file, or held in memory.
void Flash::putPage(uint32_t page, const uint8_t* data, const uint8_t* spare, bool held) {
    const uint32_t ps = geometry_.pageSize, ss = geometry_.spareSize;
    if (held) {
        std::vector<uint8_t>& bytes = held_[page];
        bytes.resize(ps + ss);
        std::memcpy(bytes.data(), data, ps);
        std::memcpy(bytes.data() + ps, spare, ss);
        return;
    }
    writeFile(dataAt(page), data, ps);
    writeFile(spareAt(page), spare, ss);
}

void Flash::modelWriteBack() {
    modelling_ = true;
    // The held pages count as on the disk from now on.
    for (const auto& [page, bytes] : held_) {
        std::memcpy(base_ + dataAt(page), bytes.data(), geometry_.pageSize);
        std::memcpy(base_ + spareAt(page), bytes.data() + geometry_.pageSize, geometry_.spareSize);
    }
    held_.clear();
    heldBlocks_.clear();
    modelBase_ = imageBytes();
    recorded_.clear();
    waits_.clear();
    writeBacks_.clear();
    aheads_.clear();
    newestOnDisk_ = newest_;
    bitmapOnDisk_ = bitmap_;
    wearOnDisk_ = wear_;
    dirty_ = unwaited_ = unsure_ = false;
}

std::vector<uint8_t> Flash::crashImage(uint64_t seed, size_t upTo, bool waiting) const {
    upTo = std::min(upTo, recorded_.size());
    std::vector<uint8_t> image = modelBase_;
    size_t durable = 0;
    for (size_t w : waits_) {
        if (w < upTo || (w == upTo && !waiting)) {
            durable = w;
        }
    }
    for (size_t i = 0; i < durable; i++) {
        std::copy(recorded_[i].bytes.begin(), recorded_[i].bytes.end(),
                  image.begin() + ptrdiff_t(recorded_[i].offset));
    }
    // The rest goes out sector by sector in any order, or not at all.
    struct Piece {
        size_t write;
        uint64_t from, length;
    };
    std::vector<Piece> pieces;
    for (size_t i = durable; i < upTo; i++) {
        uint64_t at = recorded_[i].offset, end = at + recorded_[i].bytes.size();
        while (at < end) {
            uint64_t next = std::min(end, (at / kSector + 1) * kSector);
            pieces.push_back({i, at - recorded_[i].offset, next - at});
            at = next;
        }
    }
    uint64_t rng = seed;
    for (size_t i = pieces.size(); i > 1; i--) {
        std::swap(pieces[i - 1], pieces[splitmix(rng) % i]);
    }
    for (const Piece& piece : pieces) {
        if (splitmix(rng) & 1) {
            const Write& w = recorded_[piece.write];
            std::copy(w.bytes.begin() + ptrdiff_t(piece.from),
                      w.bytes.begin() + ptrdiff_t(piece.from + piece.length),
                      image.begin() + ptrdiff_t(w.offset + piece.from));
        }
    }
    return image;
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

bool Flash::isBad(uint32_t block) const {
    return std::binary_search(bad_.begin(), bad_.end(), block);
}

uint32_t Flash::badBlockCount() const {
    return uint32_t(bad_.size());
}

uint32_t Flash::wear(uint32_t block) const {
    return block < geometry_.blockCount ? load32(&wear_[4 * size_t(block)]) : 0;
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

bool Flash::programmed(uint32_t page) const {
    return bitmap_[page / 8] >> (page % 8) & 1;
}

void Flash::setProgrammed(uint32_t page, bool on) {
    if (on) {
        bitmap_[page / 8] |= uint8_t(1u << (page % 8));
    } else {
        bitmap_[page / 8] &= uint8_t(~(1u << (page % 8)));
    }
    dirty_ = true;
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
        auto it = held_.find(page);
        if (it != held_.end()) {
            it->second[offset] ^= xorMask;
            return;
        }
        uint64_t at = offset < geometry_.pageSize ? dataAt(page) + offset
                                                  : spareAt(page) + (offset - geometry_.pageSize);
        uint8_t damaged = 0;
        readBytes(at, &damaged, 1);
        damaged ^= xorMask;
        writeFile(at, &damaged, 1);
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
    const uint8_t* held = nullptr;
    if (on && !held_.empty()) {
        auto it = held_.find(page);
        held = it != held_.end() ? it->second.data() : nullptr;
    }
    if (data != nullptr) {
        if (held != nullptr) {
            std::memcpy(data, held, geometry_.pageSize);
        } else if (on) {
            readBytes(dataAt(page), data, geometry_.pageSize);
        } else {
            std::memset(data, 0xff, geometry_.pageSize);
        }
    }
    if (spare != nullptr) {
        if (held != nullptr) {
            std::memcpy(spare, held + geometry_.pageSize, geometry_.spareSize);
        } else if (on) {
            readBytes(spareAt(page), spare, geometry_.spareSize);
        } else {
            std::memset(spare, 0xff, geometry_.spareSize);
        }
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

FlashResult Flash::readRun(uint32_t first, uint32_t count, uint8_t* data, uint8_t* spares) {
    const uint32_t ps = geometry_.pageSize, ss = geometry_.spareSize;
    bool plain = !dead_ && count > 1 && uint64_t(first) + count <= geometry_.pageCount() &&
                 errorOneIn_ == 0 && overlay_.empty();
    for (uint32_t b = first / geometry_.pagesPerBlock;
         plain && b <= (first + count - 1) / geometry_.pagesPerBlock; b++) {
        plain = !isBad(b) && !isHeld(b);
    }
    if (!plain) {
        // Page by page: bit errors are drawn per read, and a snapshot's changes and the
        // held pages of metadata blocks are kept per page.
        for (uint32_t k = 0; k < count; k++) {
            FlashResult r = read(first + k, data + uint64_t(k) * ps, spares + uint64_t(k) * ss);
            if (r != FlashResult::kOk) {
                return r;
            }
        }
        return FlashResult::kOk;
    }
    // One read of the pages, and one of their spares (of the whole block, kept for the
    // block's next runs, when the file holds them).
    readBytes(dataAt(first), data, size_t(count) * ps);
    const uint32_t ppb = geometry_.pagesPerBlock, block = first / ppb;
    if (fd_ >= 0 && (first + count - 1) / ppb == block) {
        if (spareCacheBlock_ != block) {
            spareCache_.resize(size_t(ppb) * ss);
            readBytes(spareAt(block * ppb), spareCache_.data(), spareCache_.size());
            spareCacheBlock_ = block;
        }
        std::memcpy(spares, &spareCache_[size_t(first - block * ppb) * ss], size_t(count) * ss);
    } else {
        readBytes(spareAt(first), spares, size_t(count) * ss);
    }
    for (uint32_t k = 0; k < count; k++) {
        if (!programmed(first + k)) {
            std::memset(data + uint64_t(k) * ps, 0xff, ps);
            std::memset(spares + uint64_t(k) * ss, 0xff, ss);
        }
    }
    counters_.pagesRead += count;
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
    bool held = false;
    if (limit > 0) {
        held = beforeProgram(page, 1);
        uint8_t* dst = pageBuffer_.data();
        uint8_t* dstSpare = dst + ps;
        uint32_t d = std::min(limit, ps), sp = limit - d;
        data ? std::memcpy(dst, data, d) : std::memset(dst, 0xff, d);
        std::memset(dst + d, 0xff, ps - d);
        spare ? std::memcpy(dstSpare, spare, sp) : std::memset(dstSpare, 0xff, sp);
        std::memset(dstSpare + sp, 0xff, ss - sp);
        // The bit comes last: a refused write leaves the page erased.
        putPage(page, dst, dstSpare, held);
        setProgrammed(page, true);
        counters_.pagesProgrammed++;
    }
    if (torn && cutMode_ == CutMode::kTornBits && limit < ps + ss) {
        // Past the prefix the cells were on their way: each bit the program clears is
        // cleared or not, drawn from a generator seeded by the operation's number.
        uint64_t state = writes_;
        uint8_t* bytes = pageBuffer_.data();  // data then spare, the prefix already in
        if (limit == 0) {
            held = beforeProgram(page, 1);
            std::memset(bytes, 0xff, ps + ss);
        }
        for (uint32_t i = limit; i < ps + ss; i++) {
            const uint8_t* src = i < ps ? data : spare;
            uint8_t want = src ? src[i < ps ? i : i - ps] : 0xff;
            bytes[i] = uint8_t(want | uint8_t(splitmix(state)));
        }
        putPage(page, bytes, bytes + ps, held);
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
        uint32_t block = (first + k) / geometry_.pagesPerBlock;
        // Pages of the metadata ring may be held in memory: one at a time.
        plain = !programmed(first + k) && !isBad(block) && !inRing(block);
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
    // One write of whole pages, and one of their spares.
    size_t dataLen = size_t(count) * ps, spareLen = size_t(count) * ss;
    (void)beforeProgram(first, count);  // holds nothing outside the ring
    writeFile(dataAt(first), data, dataLen);
    writeFile(spareAt(first), spares, spareLen);
    if (fd_ >= 0 && access_ == Access::kReadWrite) {
        // The disk starts on these pages now, while the caller goes on; the write-back
        // then has little left to wait for. Only a start: nothing waits here.
        startWriteback(dataAt(first), dataLen);
    }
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
    if (limit > 0 && access_ == Access::kReadOnly) {
        refuse("the NAND image is open for reading only");
    }
    // An erased block is about to be written: its file space is taken now, so that a
    // full disk refuses the erase and not a page, or a commit, later.
    if (limit > 0) {
        reserve(block);
        beforeErase(block);
    }
    for (uint32_t p = first; p < first + limit; p++) {
        setProgrammed(p, false);
    }
    if (!held_.empty()) {
        held_.erase(held_.lower_bound(first), held_.lower_bound(first + limit));
    }
    if (limit > 0) {
        store32(&wear_[4 * size_t(block)], wear(block) + 1);
        counters_.blocksErased++;
    }
    if (cut) {
        dead_ = true;
        throw PowerLoss();
    }
    return FlashResult::kOk;
}

}  // namespace nandfs
