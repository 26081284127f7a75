// NAND images: metadata pages of any content (checksummed, so the decoders are reached)
// on a flash that is then mounted. A mount refuses what does not add up; a file system
// it accepts can be walked, read and checked, takes a change and mounts again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/byte_reader.h"
#include "fuzz/flash_loan.h"
#include "fuzz/model.h"
#include "fuzz/nand_format.h"
#include "sim/nandfs/bytes.h"
#include "sim/nandfs/metadata.h"
#include "sim/nandfs/nandfs.h"

namespace {

const nandfs::Identity kRoot{0, 0};

void walk(nandfs::FileSystem& fs, const std::string& path, int depth) {
    std::vector<std::string> names;
    if (depth > 8 || fs.readDir(kRoot, path, names) != nandfs::kOk) {
        return;
    }
    for (const std::string& name : names) {
        std::string child = (path == "/" ? "" : path) + "/" + name;
        nandfs::Attr attr;
        (void)fs.getAttr(kRoot, child, attr);
        uint32_t blocks = 0, nodes = 0;
        (void)fs.getUsage(kRoot, child, blocks, nodes);
        int32_t fd = fs.openFile(kRoot, child, nandfs::kOpenRead);
        if (fd >= 0) {
            uint8_t buf[512];
            for (int i = 0; i < 64 && fs.read(fd, buf, sizeof buf) > 0; i++) {
            }
            (void)fs.close(fd);
        } else {
            walk(fs, child, depth + 1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzing::keepArtifactsHere(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const nandfs::Geometry g = fuzzing::nand::geometry();
    // An erased flash, for every input the same device made again.
    static const std::vector<uint8_t> blank = nandfs::Flash::createInMemory(g, {})->imageBytes();
    std::string error;
    fuzzing::FlashLoan loan(blank, blank, error);
    const std::shared_ptr<nandfs::Flash>& flash = loan.flash();
    if (!flash) {
        fuzzing::fail("the erased flash is refused: " + error);
    }
    std::vector<uint32_t> meta = nandfs::metadataBlocks(*flash);
    fuzzing::ByteReader in(data, size);
    // The checkpoint payload laid out so far (from the last first part on): a format-4
    // last part carries its digest, so that the decoding behind the digest is reached.
    std::vector<uint8_t> laidOut;
    for (uint32_t n = 0; n < fuzzing::nand::kMaxRecords && !in.empty(); n++) {
        uint32_t block = meta[in.u8() % meta.size()];
        uint32_t page = block * g.pagesPerBlock + in.u8() % g.pagesPerBlock;
        uint8_t kindByte = in.u8(), part = in.u8(), parts = in.u8();
        const bool format4 = kindByte & fuzzing::nand::kFormat4;
        const uint8_t kind = kindByte & uint8_t(~fuzzing::nand::kFormat4);
        uint16_t seq = in.u16();
        uint32_t len = in.u16();
        len = std::min<uint32_t>({len, g.pageSize - nandfs::kMetaHeaderBytes, uint32_t(in.left())});
        // Never empty: the page builder copies from its data even for no bytes.
        std::vector<uint8_t> payload(in.rest(), in.rest() + len);
        payload.push_back(0);
        for (uint32_t i = 0; i < len; i++) {
            (void)in.u8();
        }
        uint32_t digest = 0;
        if (kind == nandfs::kMetaCheckpoint) {
            if (part == 0) {
                laidOut.clear();
            }
            laidOut.insert(laidOut.end(), payload.begin(), payload.begin() + len);
            digest =
                format4 && part + 1 == parts ? nandfs::checksum(laidOut.data(), laidOut.size()) : 0;
        }
        std::vector<uint8_t> bytes = nandfs::buildMetaPage(
            g.pageSize, nandfs::MetaKind(kind), part, parts, seq, payload.data(), len,
            format4 ? nandfs::kFormatVersionStamped : nandfs::kFormatVersionPlaced, digest);
        (void)nandfs::programMetaPage(*flash, page, bytes);
    }

    std::unique_ptr<nandfs::FileSystem> fs = nandfs::FileSystem::mount(flash, error);
    if (fuzzing::echo()) {
        std::fprintf(stderr, "mount: %s\n", fs ? "ok" : error.c_str());
    }
    if (!fs) {
        return 0;
    }
    walk(*fs, "/", 0);
    (void)fs->check();
    nandfs::Stats stats;
    (void)fs->getStats(stats);
    // A change on an accepted file system commits, and the result mounts again.
    nandfs::Attr attr;
    int32_t made = fs->createFile(kRoot, "/fz", attr);
    if (made == nandfs::kOk) {
        int32_t fd = fs->openFile(kRoot, "/fz", nandfs::kOpenWrite);
        if (fd >= 0) {
            const uint8_t text[] = "written after the mount";
            (void)fs->write(fd, text, sizeof text);
            (void)fs->close(fd);
        }
    }
    (void)fs->sync();
    fs.reset();
    std::unique_ptr<nandfs::FileSystem> again = nandfs::FileSystem::mount(flash, error);
    if (!again) {
        fuzzing::fail("an accepted file system does not mount after a change: " + error);
    }
    return 0;
}
