// The NAND flash of the device model, kept in one image file (or in memory for tests).
// It keeps NAND's rules: erase works on whole blocks and sets every bit, a page is
// programmed once between two erases of its block, factory bad blocks refuse both, and
// each erase wears its block. Power cuts and read bit errors can be injected.
#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace nandfs {

struct Geometry {
    uint32_t pageSize = 2048;     // data bytes of a page
    uint32_t spareSize = 64;      // spare bytes of a page
    uint32_t pagesPerBlock = 64;  // pages of an erase block
    uint32_t blockCount = 2048;   // erase blocks of the device

    uint32_t blockSize() const { return pageSize * pagesPerBlock; }
    uint32_t pageCount() const { return pagesPerBlock * blockCount; }
};

// Thrown by the flash when an injected power cut fires, and by every operation after it
// until powerOn(). The image then holds what the device would hold after the cut.
class PowerLoss : public std::exception {
  public:
    const char* what() const noexcept override { return "power lost"; }
};

enum class FlashResult { kOk, kBadBlock, kAlreadyProgrammed, kOutOfRange };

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
    ~Flash();
    Flash(const Flash&) = delete;
    Flash& operator=(const Flash&) = delete;

    // Creates a new image file (replacing nothing: fails if path exists) with every page
    // erased and the given factory bad blocks. Null with the reason in error on failure.
    static std::unique_ptr<Flash> create(const std::string& path, const Geometry& geometry,
                                         const std::vector<uint32_t>& badBlocks,
                                         std::string& error);
    // Opens an existing image file. A foreign or damaged header is refused (null).
    static std::unique_ptr<Flash> open(const std::string& path, std::string& error);
    // A device kept in memory only: fresh and erased.
    static std::unique_ptr<Flash> createInMemory(const Geometry& geometry,
                                                 const std::vector<uint32_t>& badBlocks);
    // A device in memory whose image bytes are given (as an image file would hold them);
    // null with the reason in error when the header is refused.
    static std::unique_ptr<Flash> fromBytes(const std::vector<uint8_t>& image, std::string& error);
    // The image bytes of the device (header, state tables, pages).
    std::vector<uint8_t> imageBytes() const;

    const Geometry& geometry() const { return geometry_; }
    bool isBad(uint32_t block) const;
    uint32_t badBlockCount() const;
    uint32_t wear(uint32_t block) const;

    // Reads a page's data (pageSize bytes) and spare (spareSize bytes); either may be null.
    [[nodiscard]] FlashResult read(uint32_t page, uint8_t* data, uint8_t* spare);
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
    // Programs and erases so far (what a power-cut sweep counts).
    uint64_t writeOperations() const { return writes_; }

    // Each page read flips one bit of the returned copy with probability 1/oneIn (0: off),
    // drawn from a generator seeded with seed. The stored data stays intact.
    void setBitErrors(uint64_t seed, uint32_t oneIn);
    // Damages the stored bytes of a page for good (offset counts data then spare bytes).
    // An erased page reads erased whatever its bytes hold.
    void corrupt(uint32_t page, uint32_t offset, uint8_t xorMask);

    FlashCounters counters() const { return counters_; }
    // Writes the image to its file (a no-op in memory).
    void sync();

  private:
    Flash() = default;
    bool attach(uint8_t* base, uint64_t size, std::string& error);
    uint8_t* dataBytes(uint32_t page) const;
    uint8_t* spareBytes(uint32_t page) const;
    bool programmed(uint32_t page) const;
    void setProgrammed(uint32_t page, bool on);
    bool cutNow();
    void reserve(uint64_t offset, uint64_t length);
    void startWriteback(uint64_t offset, uint64_t length);

    Geometry geometry_;
    std::vector<uint32_t> bad_;
    std::vector<uint8_t> memory_;  // the image when kept in memory
    uint8_t* base_ = nullptr;
    uint64_t size_ = 0;
    int fd_ = -1;
    std::vector<bool> reserved_;  // extents of the file whose space is taken already
    uint8_t* wearTable_ = nullptr;
    uint8_t* pageBitmap_ = nullptr;
    uint8_t* data_ = nullptr;
    uint8_t* spare_ = nullptr;
    uint64_t cutCountdown_ = 0;
    CutMode cutMode_ = CutMode::kNothing;
    uint32_t tearNumerator_ = 1, tearDenominator_ = 2;
    bool dead_ = false;
    uint64_t writes_ = 0;
    // Bytes of the file written since writeback last started, and the range they span.
    uint64_t pendingStart_ = 0, pendingLength_ = 0, pendingBytes_ = 0;
    uint64_t rng_ = 0;
    uint32_t errorOneIn_ = 0;
    FlashCounters counters_;
};

}  // namespace nandfs
