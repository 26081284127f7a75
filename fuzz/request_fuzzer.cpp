// Requests of any number, vector count, length and contents to "/dev/fs", "/dev/es" and
// the NAND files they open, through the kernel model. Every buffer is a block of its own
// of exactly its length, so a service that reads or writes past one is caught. The
// services answer codes; afterwards the file system must still check clean.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/byte_reader.h"
#include "fuzz/model.h"
#include "fuzz/request_format.h"

namespace {

using namespace fuzzing::requests;

constexpr uint32_t kHeapSize = 256 * 1024;
// The stride leaves room for any length a u16 can give. At most 64 operations of 32 vectors plus
// the two device paths make 2050 blocks, the last at 0xA0100000, so addresses stay within 32 bits.
constexpr tarn::GuestAddr kBufferBase = 0x20000000;  // each buffer on a 1 MiB slot of its own
constexpr tarn::GuestAddr kBufferStride = 0x00100000;
constexpr tarn::GuestAddr kVectorTable = 0x10000000;
// Below the vector table and every buffer; even 65535 bytes from here end before 0x10000000.
constexpr tarn::GuestAddr kOutsideAddress = 0x0F000000;

class Run {
  public:
    Run(const uint8_t* data, size_t size) : input_(data), inputSize_(size) {}

    void start(bool bigEndian, bool unprivileged) {
        // One heap for every input, cleared: a new one would cost its every page anew.
        static std::vector<uint8_t> heap(kHeapSize);
        std::memset(heap.data(), 0, heap.size());
        model_ = fuzzing::bootModel(bigEndian, heap.data(), kHeapSize);
        tarn::Kernel& k = *model_->kernel;
        table_ = std::make_unique<uint8_t[]>(kMaxVectors * 8);
        k.memory().map({"vectors", kVectorTable, kMaxVectors * 8, table_.get(), false});
        if (unprivileged) {
            (void)k.setUid(k.getProcessId(), 1000);
            (void)k.setGid(k.getProcessId(), 1000);
        }
        slots_[0] = k.open(pathBuffer("/dev/fs"), 0);
        slots_[1] = k.open(pathBuffer("/dev/es"), 0);
    }

    // One buffer as the input describes it; its device address.
    tarn::GuestAddr buffer(fuzzing::ByteReader& in, bool& last, tarn::GuestAddr previous,
                           uint32_t& length) {
        uint8_t how = in.u8() % kHowCount;
        length = in.u16();
        uint16_t fill = in.u16();
        switch (how) {
            case kNull:
                return 0;
            case kOutside:
                return kOutsideAddress;
            case kShared:
                // last turns true at this operation's first own block and stays true. Sharing
                // before that makes an own block instead. The shared address comes with the length
                // just read, which may differ from the block's.
                if (last) {
                    return previous;
                }
                [[fallthrough]];
            default:
                break;
        }
        last = true;
        // Starts zeroed, and stays so when the input is empty; the loop then neither divides by
        // zero nor spins.
        std::vector<uint8_t> bytes(length);
        // The input's bytes from fill on, over and over.
        for (size_t done = 0, from = inputSize_ != 0 ? fill % inputSize_ : 0;
             done < length && inputSize_ != 0; from = 0) {
            // With 10 input bytes, fill 23 and length 12, the first pass copies 7 bytes from
            // offset 3 and the second 5 from offset 0.
            size_t n = std::min(size_t(length) - done, inputSize_ - from);
            std::memcpy(bytes.data() + done, input_ + from, n);
            done += n;
        }
        return own(bytes);
    }

    tarn::GuestAddr own(const std::vector<uint8_t>& bytes) {
        // Length 0 still gets a distinct address; the kernel gives it an empty window.
        auto block = std::make_unique<uint8_t[]>(bytes.size());
        if (!bytes.empty()) {
            std::memcpy(block.get(), bytes.data(), bytes.size());
        }
        tarn::GuestAddr base = kBufferBase + kBufferStride * blocks_.size();
        if (!bytes.empty()) {
            model_->kernel->memory().map({"buffer", base, bytes.size(), block.get(), true});
        }
        // Moving the pointer leaves the bytes where they are, so the mapping made above stays
        // valid, also when the vector grows.
        blocks_.push_back(std::move(block));
        return base;
    }

    tarn::GuestAddr pathBuffer(const char* path) {
        return own(std::vector<uint8_t>(path, path + std::strlen(path) + 1));
    }

    int32_t fd(uint8_t slot) const {
        // Raw values run from -128 (0x80) to -1 (0xFF); slot 6 picks slots_[2].
        return (slot & 0x80) != 0 ? int32_t(int8_t(slot)) : slots_[slot % kSlots];
    }

    // The fields up to numOut are read for every kind, used or not, so buffers always begin 8
    // bytes into an operation.
    void operation(fuzzing::ByteReader& in) {
        tarn::Kernel& k = *model_->kernel;
        uint8_t kind = in.u8() % kOpCount;
        uint8_t slot = in.u8();
        uint32_t request = in.u32();
        uint8_t numIn = in.u8();
        uint8_t numOut = in.u8();
        bool last = false;
        tarn::GuestAddr previous = 0;
        uint32_t len = 0, outLen = 0;
        switch (kind) {
            case kOpen: {
                tarn::GuestAddr path = buffer(in, last, previous, len);
                int32_t rc = show("open", request, k.open(path, request));
                if (rc >= 0) {
                    // Slots 0 and 1 keep the devices. A handle replaced here is not closed, and
                    // kClose leaves its number in the slot, so later operations can use a closed
                    // handle.
                    slots_[2 + (slot & 1)] = rc;
                }
                break;
            }
            case kClose:
                (void)show("close", 0, k.close(fd(slot)));
                break;
            case kIoctl: {
                tarn::GuestAddr in1 = buffer(in, last, previous, len);
                // Passing in1 as the previous buffer lets input and output be the same block.
                tarn::GuestAddr out = buffer(in, last, in1, outLen);
                (void)show("ioctl", request, k.ioctl(fd(slot), request, in1, len, out, outLen));
                break;
            }
            case kIoctlv: {
                uint32_t count = uint32_t(numIn) + numOut;
                // Only the table is capped: with 40 inputs and 2 outputs, 32 rows are written but
                // the kernel is still told 40 and 2.
                if (count > kMaxVectors) {
                    count = kMaxVectors;
                }
                bool big = k.memory().bigEndian();
                for (uint32_t i = 0; i < count; i++) {
                    previous = buffer(in, last, previous, len);
                    putWord(table_.get() + 8 * i, uint32_t(previous), big);
                    putWord(table_.get() + 8 * i + 4, len, big);
                }
                (void)show("ioctlv", request,
                           k.ioctlv(fd(slot), request, numIn, numOut, kVectorTable));
                break;
            }
            case kRead:
            case kWrite: {
                tarn::GuestAddr b = buffer(in, last, previous, len);
                (void)show(kind == kRead ? "read" : "write", len,
                           kind == kRead ? k.read(fd(slot), b, len) : k.write(fd(slot), b, len));
                break;
            }
            case kSeek:
                (void)show("seek", request, k.seek(fd(slot), int32_t(request), numIn % 4));
                break;
        }
    }

    void finish() {
        // Whatever was asked, the file system stays sound. A flash that nothing programmed
        // or erased holds the sample image, which checked clean when it was made.
        if (model_->flash->writeOperations() != 0) {
            std::vector<std::string> findings = model_->fs->check();
            if (!findings.empty()) {
                fuzzing::fail("the file system checks unclean: " + findings[0]);
            }
        }
        model_.reset();  // the kernel closes what is open before the buffers go
        blocks_.clear();
    }

  private:
    // Returns rc unchanged so it can wrap a call; the line is printed only after that call has
    // returned.
    static int32_t show(const char* what, uint32_t request, int32_t rc) {
        if (fuzzing::echo()) {
            std::fprintf(stderr, "%s %u -> %d\n", what, request, rc);
        }
        return rc;
    }
    static void putWord(uint8_t* p, uint32_t v, bool big) {
        for (int i = 0; i < 4; i++) {
            // 0x12345678 is stored as 12 34 56 78 when big, else as 78 56 34 12.
            p[big ? i : 3 - i] = uint8_t(v >> (24 - 8 * i));
        }
    }

    const uint8_t* input_;
    size_t inputSize_;
    std::unique_ptr<uint8_t[]> table_;
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    // Declared after the memory it points into, so it is destroyed first even if finish was not
    // reached.
    std::unique_ptr<fuzzing::Model> model_;
    // Slots 2 and 3 hand the kernel -1 until an open succeeds.
    int32_t slots_[kSlots] = {-1, -1, -1, -1};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzing::keepArtifactsHere(argc, argv);
    (void)fuzzing::sampleImage();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::ByteReader in(data, size);
    uint8_t flags = in.u8();
    Run run(data, size);
    run.start((flags & 1) != 0, (flags & 2) != 0);
    uint32_t count = in.u8() % (kMaxOps + 1);
    // Stops early when the input runs out, whatever count promised.
    for (uint32_t n = 0; n < count && !in.empty(); n++) {
        run.operation(in);
    }
    run.finish();
    return 0;
}
