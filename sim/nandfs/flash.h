// The NAND flash of the device model, kept in one image file (or in memory for tests).
// It keeps NAND's rules: erase works on whole blocks and sets every bit, a page is
// programmed once between two erases of its block, factory bad blocks refuse both, and
// each erase wears its block. A block rated for so many erases wears out past them: its
// erases and programs start to fail, and report it, as NAND's status does. Power cuts,
// program and erase failures and read bit errors can be injected.
//
// An image file open for writing is locked against every other program; changes reach
// it with ordinary writes (never through a memory mapping) and reach the PC's disk at
// write-backs, ordered so that a crash of the PC leaves the flash as it was at an
// earlier write-back or later, never a mix the file system could mistake for a state.
#pragma once
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/nandfs/bytes.h"

namespace nandfs {

struct Geometry {
    uint32_t pageSize = 2048;     // data bytes of a page
    uint32_t spareSize = 64;      // spare bytes of a page
    uint32_t pagesPerBlock = 64;  // pages of an erase block
    uint32_t blockCount = 2048;   // erase blocks of the device
    // Erases a block is rated for: past them its erases and programs start to fail.
    uint32_t endurance = 100000;

    uint32_t blockSize() const { return pageSize * pagesPerBlock; }
    uint32_t pageCount() const { return pagesPerBlock * blockCount; }
};

// Thrown by the flash when an injected power cut fires, and by every operation after it
// until powerOn(). The image then holds what the device would hold after the cut.
class PowerLoss : public std::exception {
  public:
    const char* what() const noexcept override { return "power lost"; }
};

// Thrown when the PC refuses a write to the image file (no space, I/O error, read-only
// file system, file size limit). The operation in flight has no effect on the flash, as
// at a power cut, but the device stays powered: the next request may succeed.
class HostWriteError : public PowerLoss {
  public:
    explicit HostWriteError(std::string reason) : reason_(std::move(reason)) {}
    const char* what() const noexcept override { return reason_.c_str(); }

  private:
    std::string reason_;
};

// How an image file is opened.
enum class Access {
    kReadWrite,  // locked against every other program; changes go to the file
    kReadOnly,   // shares the file with other readers; every change is refused
    kSnapshot,   // as read-only, but changes are kept in memory and dropped at the end
};

// The highest endurance a geometry may give (wear counts keep a flag in their top bit).
constexpr uint32_t kMaxEndurance = 1u << 30;

enum class FlashResult {
    kOk,
    kBadBlock,
    kAlreadyProgrammed,
    kOutOfRange,
    // The program's status reported failure: the page counts as programmed, but its bits
    // are not what was asked (some stayed set); it must not be trusted.
    kProgramFailed,
    // The erase's status reported failure: the block is worn out for good (every later
    // erase and program of it fails too), its pages left partly erased.
    kEraseFailed,
};

enum class CutMode {
    kNothing,   // the interrupted operation has no effect at all
    kTorn,      // a program leaves a prefix of the page written; an erase erases a prefix
    kTornBits,  // as kTorn, and past the prefix a program has cleared some of its bits only
};

struct FlashCounters {
    uint64_t pagesRead = 0;
    uint64_t pagesProgrammed = 0;
    uint64_t blocksErased = 0;
};

class Flash {
  public:
    // The top bit of a block's wear count: an erase of it failed.
    static constexpr uint32_t kWornOutBit = 0x80000000u;
    // Factory bad blocks an image's header lists at most.
    static constexpr uint32_t kMaxFactoryBad = 1013;

    ~Flash();
    Flash(const Flash&) = delete;
    Flash& operator=(const Flash&) = delete;

    // Creates a new image file (replacing nothing: fails if path exists) with every page
    // erased and the given factory bad blocks. Null with the reason in error on failure.
    static std::unique_ptr<Flash> create(const std::string& path, const Geometry& geometry,
                                         const std::vector<uint32_t>& badBlocks,
                                         std::string& error);
    // Opens an existing image file. A foreign or damaged header is refused (null), and so
    // is a file that another program holds open for writing, or (to write) for reading:
    // error then names the file and that program's process ID.
    static std::unique_ptr<Flash> open(const std::string& path, std::string& error,
                                       Access access = Access::kReadWrite);
    // Empty when no program holds the image file at path open for writing, else a line
    // that names the file and that program's process ID.
    static std::string writerOf(const std::string& path);
    // A device kept in memory only: fresh and erased.
    static std::unique_ptr<Flash> createInMemory(const Geometry& geometry,
                                                 const std::vector<uint32_t>& badBlocks);
    // A device in memory whose image bytes are given (as an image file would hold them);
    // null with the reason in error when the header is refused.
    static std::unique_ptr<Flash> fromBytes(const std::vector<uint8_t>& image, std::string& error);
    // A device in memory made again from image bytes, as fromBytes makes one (nothing of
    // its past stays: counters, armed cuts, bit errors), its memory reused. False with the
    // reason in error when the header is refused (the device is then fresh and empty) or
    // the device is an image file. For the fuzzers, which restore one image per input.
    bool restore(const std::vector<uint8_t>& image, std::string& error);
    // The image bytes of the device (header, state tables, pages).
    std::vector<uint8_t> imageBytes() const;

    const Geometry& geometry() const { return geometry_; }
    bool isBad(uint32_t block) const;
    uint32_t badBlockCount() const;
    // Defined here: the leveller looks at every block's count on each request.
    uint32_t wear(uint32_t block) const {
        return block < geometry_.blockCount ? load32(&wear_[4 * size_t(block)]) & ~kWornOutBit : 0;
    }
    // An erase of the block failed: it is worn out for good (kept in the image file).
    bool wornOut(uint32_t block) const;
    // The erases this block lasts: the geometry's endurance and a little more, fixed per
    // block (the blocks of one chip do not all wear out at the same erase). The erase after
    // them fails; programs may fail once the wear passes the endurance.
    uint32_t lifetime(uint32_t block) const;

    // Reads a page's data (pageSize bytes) and spare (spareSize bytes); either may be null.
    [[nodiscard]] FlashResult read(uint32_t page, uint8_t* data, uint8_t* spare);
    // Reads count consecutive pages into data (count pages) and spares (count spare
    // areas): the same as count reads in turn, in fewer calls to the PC. Stops at the first
    // page refused and answers its result (the pages before it read).
    [[nodiscard]] FlashResult readRun(uint32_t first, uint32_t count, uint8_t* data,
                                      uint8_t* spares);
    // Programs a page; a page already programmed since its block's erase is refused.
    [[nodiscard]] FlashResult program(uint32_t page, const uint8_t* data, const uint8_t* spare);
    // Programs count consecutive pages: data holds count pages, spares count spare areas.
    // The same as count programs in turn (each counts for a power cut); stops at the
    // first page refused and answers its result.
    [[nodiscard]] FlashResult programRun(uint32_t first, uint32_t count, const uint8_t* data,
                                         const uint8_t* spares);
    [[nodiscard]] FlashResult erase(uint32_t block);

    // Power cut after count more programs and erases: the count-th one is interrupted
    // (0 disarms). After a cut every operation throws PowerLoss until powerOn().
    void armPowerCut(uint64_t count, CutMode mode);
    // Where a torn cut stops: after numerator/denominator of the page's bytes (data then
    // spare) or of the block's pages. One half unless set; 0/1 and 1/1 are allowed.
    void setTearFraction(uint32_t numerator, uint32_t denominator);
    void powerOn();
    bool powered() const { return !dead_; }
    // The count-th program or erase from now fails, as a worn chip's status reports it
    // (0 disarms). Counted as power cuts are, and independently of them.
    void armFailure(uint64_t count);
    // Each program and erase fails with probability 1/oneIn (0: off), drawn from a
    // generator seeded with seed.
    void setFailures(uint64_t seed, uint32_t oneIn);
    // Programs and erases that reported failure so far.
    uint64_t failures() const { return failures_; }
    // The page of the last program that failed, or the first page of the block of the
    // last erase that failed.
    uint32_t lastFailedPage() const { return lastFailedPage_; }
    // Programs and erases so far (what a power-cut sweep counts).
    uint64_t writeOperations() const { return writes_; }

    // Each page read flips one bit of the returned copy with probability 1/oneIn (0: off),
    // drawn from a generator seeded with seed. The stored data stays intact.
    void setBitErrors(uint64_t seed, uint32_t oneIn);
    // Damages the stored bytes of a page for good (offset counts data then spare bytes).
    // An erased page reads erased whatever its bytes hold.
    void corrupt(uint32_t page, uint32_t offset, uint8_t xorMask);

    FlashCounters counters() const { return counters_; }
    Access access() const { return access_; }
    // Takes the image file's space for these blocks now where the disk has it, so that
    // what is written there later cannot meet a full disk.
    void keepSpace(const std::vector<uint32_t>& blocks);
    // Writes every change back and waits until the PC's disk holds it (a no-op in memory
    // and for snapshots). False when the PC refused, with the reason in hostError().
    [[nodiscard]] bool sync();
    // Whether changes wait for a write-back.
    bool dirty() const { return dirty_; }
    // A hint from the file system, which keeps its state in a ring of metadata blocks: its
    // newest whole state (a checkpoint and the records after it) lives in block newest,
    // and the other blocks of the ring hold older states only. A reused ring block then
    // waits for no write-back: its new pages are held in memory until the next one, and
    // its erase goes to the disk ahead when the state on the PC's disk (that of the last
    // write-back) lives in another block.
    void hintMetadata(const std::vector<uint32_t>& ring, uint32_t newest);
    // Reused ring blocks erased on the disk ahead of a write-back so far.
    uint64_t erasesAhead() const { return erasesAhead_; }
    // The reason of the last write the PC refused.
    const std::string& hostError() const { return hostError_; }

    // The PC's disk as a crash meets it, for devices in memory. From now on every write
    // to the (modelled) image file and every wait for the disk is recorded.
    void modelWriteBack();
    // Writes to the image file recorded so far.
    size_t recordedWrites() const { return recorded_.size(); }
    // For each wait for the disk so far, the recorded writes issued before it.
    const std::vector<size_t>& recordedWaits() const { return waits_; }
    // For each whole write-back so far, the recorded writes issued before its last wait.
    const std::vector<size_t>& recordedWriteBacks() const { return writeBacks_; }
    // For each erase put on the disk ahead of a write-back, the recorded writes issued
    // up to it (it is not waited for).
    const std::vector<size_t>& recordedErasesAhead() const { return aheads_; }
    // The image file's bytes after a crash of the PC once the first `upTo` recorded
    // writes were issued: everything up to the last wait for the disk among them, then
    // a random part of the later writes, sector by sector and in a random order. With
    // waiting, the PC stopped inside a wait for the disk that followed those writes: that
    // wait had not returned.
    std::vector<uint8_t> crashImage(uint64_t seed, size_t upTo, bool waiting = false) const;

  private:
    struct Write {
        uint64_t offset;
        std::vector<uint8_t> bytes;
    };

    Flash() = default;
    Flash& operator=(Flash&&) = default;  // for restore: a fresh device's every member
    bool attach(const uint8_t* header, uint64_t size, std::string& error);
    uint64_t dataAt(uint32_t page) const;
    uint64_t spareAt(uint32_t page) const;
    void readBytes(uint64_t offset, uint8_t* out, size_t length) const;
    std::vector<uint8_t>& overlayUnit(uint64_t offset, uint64_t& unit);
    bool programmed(uint32_t page) const;
    void setProgrammed(uint32_t page, bool on);
    bool cutNow();
    bool failNow(uint32_t block, uint32_t page, bool erase);
    bool mayFail(uint32_t first, uint32_t count) const;
    void injectReadError(uint8_t* data, uint8_t* spare);
    void reserve(uint32_t block);
    bool reserveRun(uint32_t first, uint32_t count);
    bool roomFor(uint32_t count) const;
    bool backed() const { return (fd_ >= 0 && access_ == Access::kReadWrite) || modelling_; }
    bool beforeProgram(uint32_t first, uint32_t count);
    void beforeErase(uint32_t block);
    bool inRing(uint32_t block) const;
    bool isHeld(uint32_t block) const;
    bool hold(uint32_t block);
    void putPage(uint32_t page, const uint8_t* data, const uint8_t* spare, bool held);
    void writeSteps(const std::vector<uint8_t>& target, bool durable);
    bool writeHeld();
    void writeFile(uint64_t offset, const uint8_t* bytes, size_t length);
    void waitForDisk(bool flush);
    void writeTable(uint64_t offset, const std::vector<uint8_t>& now, std::vector<uint8_t>& onDisk,
                    size_t fromSector, size_t toSector, bool all);
    void writeBack(bool durable);
    [[noreturn]] void refuse(const std::string& reason);
    void release();
    void startWriteback(uint64_t offset, uint64_t length);

    Geometry geometry_;
    std::vector<uint32_t> bad_;
    std::string path_;
    Access access_ = Access::kReadWrite;
    std::vector<uint8_t> memory_;  // the image when kept in memory
    uint8_t* base_ = nullptr;      // the image's bytes when kept in memory
    uint64_t size_ = 0;
    int fd_ = -1;  // the image file when changes go to it
    // The image file is read and written with ordinary calls, never mapped: a mapping
    // faults when the disk is full (some file systems take space even to read a hole).
    std::vector<bool> reserved_;  // blocks whose file space is taken already
    // An erase takes the space of up to this many blocks at once where the disk has room
    // for kRoomWindows such windows.
    static constexpr uint32_t kSpaceWindow = 32, kRoomWindows = 16;
    // A snapshot's changes: page data and spare areas by their offset in the file.
    std::map<uint64_t, std::vector<uint8_t>> overlay_;
    uint64_t wearOffset_ = 0, bitmapOffset_ = 0;
    // The wear table and the programmed-page bitmap live in memory; the file gets them
    // at write-backs. onDisk* is what the file holds (a superset of bits when unsure).
    std::vector<uint8_t> wear_, bitmap_, wearOnDisk_, bitmapOnDisk_;
    bool dirty_ = false;      // changes wait for a write-back
    bool unwaited_ = false;   // page bytes written since the last wait for the disk
    bool unflushed_ = false;  // written out since the last flush of the disk cache
    bool unsure_ = false;     // a write-back failed: the file's tables are unknown
    bool broken_ = false;     // the disk failed a wait: nothing more is written
    std::string hostError_;
    bool modelling_ = false;
    std::vector<uint8_t> modelBase_;  // the modelled file when recording began
    std::vector<Write> recorded_;
    std::vector<size_t> waits_;  // recorded writes issued before each wait for the disk
    std::vector<size_t> writeBacks_, aheads_;
    // The metadata ring, the block the file system's newest state lives in, and the one
    // the state on the PC's disk lives in (kNoBlock: not known).
    static constexpr uint32_t kNoBlock = 0xffffffff;
    std::vector<uint32_t> ring_;
    uint32_t newest_ = kNoBlock, newestOnDisk_ = kNoBlock;
    // Reused ring blocks whose pages are held until the next write-back, and those pages
    // (data, then spare) by page.
    std::vector<uint32_t> heldBlocks_;
    std::map<uint32_t, std::vector<uint8_t>> held_;
    // The spare bytes of one block as the image file holds them, read whole by readRun:
    // a long read takes each block's spares with one read instead of one per request.
    // A write into those bytes drops it.
    std::vector<uint8_t> spareCache_;
    uint32_t spareCacheBlock_ = UINT32_MAX;
    uint64_t erasesAhead_ = 0;
    std::vector<uint8_t> pageBuffer_;
    uint64_t dataOffset_ = 0, spareOffset_ = 0;
    uint64_t cutCountdown_ = 0;
    CutMode cutMode_ = CutMode::kNothing;
    uint32_t tearNumerator_ = 1, tearDenominator_ = 2;
    bool dead_ = false;
    uint64_t writes_ = 0;
    // Bytes of the file written since writeback last started, and the range they span.
    uint64_t pendingStart_ = 0, pendingLength_ = 0, pendingBytes_ = 0;
    uint64_t rng_ = 0;
    uint32_t errorOneIn_ = 0;
    uint64_t failCountdown_ = 0, failRng_ = 0, failures_ = 0;
    uint32_t failOneIn_ = 0, lastFailedPage_ = 0;
    FlashCounters counters_;
};

}  // namespace nandfs
