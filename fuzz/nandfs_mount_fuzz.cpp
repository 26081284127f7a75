// Mounts NAND images made from fuzz input and works on whatever mounts: nothing may
// crash, hang or read outside the image.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/flash_loan.h"
#include "sim/nandfs/bytes.h"
#include "sim/nandfs/flash.h"
#include "sim/nandfs/metadata.h"
#include "sim/nandfs/nandfs.h"

using namespace nandfs;

namespace {

const Identity kRoot{0, 0};
const Geometry kGeometry{512, 16, 16, 32};

void putFile(FileSystem& fs, const char* path, size_t size, char fill) {
    (void)fs.createFile(kRoot, path, Attr{0, 0, 3, 3, 3, 0});
    int32_t fd = fs.openFile(kRoot, path, kOpenWrite);
    std::string data(size, fill);
    (void)fs.write(fd, reinterpret_cast<const uint8_t*>(data.data()), uint32_t(size));
    (void)fs.close(fd);
}

// A small image with a tree, written once.
const std::vector<uint8_t>& pristine() {
    static const std::vector<uint8_t> image = [] {
        std::shared_ptr<Flash> flash = Flash::createInMemory(kGeometry, {7});
        std::string error;
        auto fs = FileSystem::formatNew(flash, FormatOptions{32}, error);
        (void)fs->createDir(kRoot, "/d", Attr{0, 0, 3, 3, 3, 0});
        (void)fs->createDir(kRoot, "/d/e", Attr{0, 0, 3, 1, 0, 0});
        putFile(*fs, "/d/a", 3000, 'a');
        putFile(*fs, "/d/e/b", 9000, 'b');
        putFile(*fs, "/c", 100, 'c');
        (void)fs->rename(kRoot, "/c", "/d/e/c");
        return flash->imageBytes();
    }();
    return image;
}

// An erased flash of the same geometry.
const std::vector<uint8_t>& blank() {
    static const std::vector<uint8_t> image = Flash::createInMemory(kGeometry, {})->imageBytes();
    return image;
}

// Walks the tree, reads every file, then changes something.
void exercise(FileSystem& fs) {
    (void)fs.check();
    std::vector<std::string> pending{"/"};
    uint8_t buf[700];
    for (size_t n = 0; !pending.empty() && n < 64; n++) {
        std::string dir = pending.back();
        pending.pop_back();
        std::vector<std::string> names;
        if (fs.readDir(kRoot, dir, names) != kOk) {
            continue;
        }
        for (const std::string& name : names) {
            std::string path = (dir == "/" ? "/" : dir + "/") + name;
            int32_t fd = fs.openFile(kRoot, path, kOpenRead);
            if (fd < 0) {
                pending.push_back(path);
                continue;
            }
            while (fs.read(fd, buf, sizeof buf) > 0) {
            }
            (void)fs.close(fd);
        }
    }
    putFile(fs, "/new", 1500, 'n');
    (void)fs.remove(kRoot, "/d");
    (void)fs.check();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // Kept for every input: new ones would cost their every page anew.
    static std::vector<uint8_t> image;
    image.assign(pristine().begin(), pristine().end());
    std::string error;
    std::unique_ptr<fuzzing::FlashLoan> loan;
    if (data[0] % 2 == 0) {
        // Damage: (offset, value) pairs written into the image.
        for (size_t i = 1; i + 5 <= size; i += 5) {
            uint32_t off;
            std::memcpy(&off, data + i, 4);
            image[off % image.size()] = data[i + 4];
        }
        loan = std::make_unique<fuzzing::FlashLoan>(image, pristine(), error);
    } else {
        // Metadata of the fuzzer's making, checksummed, on blank flash: per page a byte
        // (bit 0 the kind, bits 1-3 the parts, bit 4 format 4 rather than 3), then the
        // payload. The pages are the parts, in order; a format-4 last part carries the
        // digest of the payloads up to it.
        loan = std::make_unique<fuzzing::FlashLoan>(blank(), pristine(), error);
        Flash* flash = loan->flash().get();
        uint32_t per = kGeometry.pageSize - kMetaHeaderBytes;
        uint32_t page = 0;
        std::vector<uint8_t> laidOut;
        for (size_t at = 1; at < size && page < kGeometry.pagesPerBlock; page++) {
            uint8_t kind = data[at] % 2 ? kMetaCheckpoint : kMetaDelta;
            uint8_t parts = uint8_t(data[at] >> 1 & 7);
            bool format4 = data[at] & 0x10;
            at++;
            uint32_t len = uint32_t(std::min<size_t>(per, size - at));
            laidOut.insert(laidOut.end(), data + at, data + at + len);
            uint32_t digest =
                format4 && page + 1 == parts ? checksum(laidOut.data(), laidOut.size()) : 0;
            auto bytes = buildMetaPage(
                kGeometry.pageSize, MetaKind(kind), uint8_t(page), parts, page + 1, data + at, len,
                format4 ? kFormatVersionStamped : kFormatVersionPlaced, digest);
            at += len;
            (void)programMetaPage(*flash, page, bytes);
        }
    }
    if (!loan->flash()) {
        return 0;
    }
    auto fs = FileSystem::mount(loan->flash(), error);
    if (fs) {
        exercise(*fs);
    }
    return 0;
}
