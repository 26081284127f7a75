// ELF32 reader for the target board's images. Only what a loader needs: the header, the
// program headers of loadable segments and the symbol table (for the exported stack).
#include "sim/emu/elf.h"

#include <fstream>

namespace emu {
namespace {

// Turns the bytes of an ELF32 file into an ElfImage holding an entry address, loadable segments
// and named symbols. loadElf reads the whole file into memory and hands it to parseElf, which
// checks the header, copies the segments, confirms the entry point and leaves the symbols to
// readSymbols. All of them read through one Reader over the caller's bytes. Failures travel back
// as false plus a message in error, and image is only complete when the result is true.
constexpr uint16_t kTypeExec = 2;
constexpr uint16_t kMachineArm = 40;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kPfX = 1, kPfW = 2, kPfR = 4;

// Big-endian reads that fail instead of reading past the file.
class Reader {
  public:
    explicit Reader(std::span<const uint8_t> file) : file_(file) {}
    bool fits(uint64_t off, uint64_t len) const {
        // Subtracting after the first test cannot wrap. With a 100-byte file, off 96 and len 8
        // fail because 8 > 4.
        return off <= file_.size() && len <= file_.size() - off;
    }
    uint32_t u32(uint64_t off) const {
        const uint8_t* p = file_.data() + off;
        // The casts keep a top byte of 0x80 or more from being shifted into the sign bit of an
        // int.
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }
    uint16_t u16(uint64_t off) const {
        const uint8_t* p = file_.data() + off;
        return uint16_t(p[0] << 8 | p[1]);
    }
    std::span<const uint8_t> bytes(uint64_t off, uint64_t len) const {
        return file_.subspan(off, len);
    }

  private:
    std::span<const uint8_t> file_;
};

bool readSymbols(const Reader& r, uint32_t shoff, uint16_t shnum, uint16_t shentsize,
                 ElfImage& image, std::string& error) {
    // An image without section headers is valid and simply yields no symbols.
    if (shnum == 0) {
        return true;
    }
    if (shentsize != 40 || !r.fits(shoff, uint64_t(shnum) * 40)) {
        error = "section headers lie outside the file";
        return false;
    }
    for (uint16_t i = 0; i < shnum; i++) {
        uint64_t sh = shoff + uint64_t(i) * 40;
        if (r.u32(sh + 4) != kShtSymtab) {
            continue;
        }
        uint32_t off = r.u32(sh + 16), size = r.u32(sh + 20), link = r.u32(sh + 24);
        uint32_t entsize = r.u32(sh + 36);
        // link must index an existing section, since its header is read below without another
        // range check.
        if (entsize != 16 || link >= shnum || !r.fits(off, size)) {
            error = "bad symbol table";
            return false;
        }
        uint64_t str = shoff + uint64_t(link) * 40;
        uint32_t strOff = r.u32(str + 16), strSize = r.u32(str + 20);
        if (!r.fits(strOff, strSize)) {
            error = "bad string table";
            return false;
        }
        for (uint32_t s = 0; s + 16 <= size; s += 16) {
            uint32_t name = r.u32(off + s);
            // Offset 0 marks a nameless symbol. The upper bound also keeps strSize - name from
            // wrapping.
            if (name == 0 || name >= strSize) {
                continue;
            }
            // The span stops at the table's end, so a name lacking its terminating zero ends
            // there.
            std::span<const uint8_t> names = r.bytes(strOff + name, strSize - name);
            std::string text;
            for (uint8_t c : names) {
                if (c == 0) {
                    break;
                }
                text.push_back(char(c));
            }
            // When a name occurs more than once, the last entry wins.
            image.symbols[text] = Symbol{r.u32(off + s + 4), r.u32(off + s + 8)};
        }
    }
    return true;
}

}  // namespace

bool parseElf(std::span<const uint8_t> file, ElfImage& image, std::string& error) {
    Reader r(file);
    image = ElfImage{};
    // The size test must come first: it covers the magic bytes and every fixed header offset read
    // below.
    if (!r.fits(0, 52) || file[0] != 0x7F || file[1] != 'E' || file[2] != 'L' || file[3] != 'F') {
        error = "not an ELF file";
        return false;
    }
    if (file[4] != 1 || file[5] != 2) {
        error = "not a 32-bit big-endian ELF file";
        return false;
    }
    if (r.u16(16) != kTypeExec || r.u16(18) != kMachineArm) {
        error = "not an ARM executable";
        return false;
    }
    image.entry = r.u32(24);
    uint32_t phoff = r.u32(28), shoff = r.u32(32);
    uint16_t phentsize = r.u16(42), phnum = r.u16(44), shentsize = r.u16(46), shnum = r.u16(48);
    if (phnum == 0 || phentsize != 32 || !r.fits(phoff, uint64_t(phnum) * 32)) {
        error = "program headers lie outside the file";
        return false;
    }
    for (uint16_t i = 0; i < phnum; i++) {
        uint64_t ph = phoff + uint64_t(i) * 32;
        if (r.u32(ph) != kPtLoad) {
            continue;
        }
        uint32_t off = r.u32(ph + 4), vaddr = r.u32(ph + 8), filesz = r.u32(ph + 16);
        uint32_t memsz = r.u32(ph + 20), flags = r.u32(ph + 24);
        // Skipped before the range checks, so an empty segment cannot reject the image.
        if (memsz == 0) {
            continue;
        }
        // The 64-bit sum lets a segment end exactly at the top of memory: 0xFFFFF000 + 0x1000
        // passes, one byte more fails.
        if (filesz > memsz || !r.fits(off, filesz) || uint64_t(vaddr) + memsz > 0x100000000ull) {
            error = "segment " + std::to_string(i) + " lies outside the file or the address space";
            return false;
        }
        Segment seg;
        seg.vaddr = vaddr;
        seg.memSize = memsz;
        seg.readable = flags & kPfR;
        seg.writable = flags & kPfW;
        seg.executable = flags & kPfX;
        auto bytes = r.bytes(off, filesz);
        seg.data.assign(bytes.begin(), bytes.end());
        image.segments.push_back(std::move(seg));
    }
    bool entryOk = false;
    for (const Segment& seg : image.segments) {
        // Comparing the distance avoids computing an end address, which would wrap to 0 for a
        // segment reaching the top of memory.
        if (seg.executable && image.entry >= seg.vaddr && image.entry - seg.vaddr < seg.memSize) {
            entryOk = true;
        }
    }
    if (!entryOk) {
        error = "the entry point lies in no executable segment";
        return false;
    }
    return readSymbols(r, shoff, shnum, shentsize, image, error);
}

bool loadElf(const std::string& path, ElfImage& image, std::string& error) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    // In one read: the image carries its debugging sections, and a read byte by byte
    // cost every start about a millisecond.
    std::streamoff size = in.tellg();
    std::vector<uint8_t> file(size > 0 ? size_t(size) : 0);
    in.seekg(0);
    // The sign test guards the read from a negative count. An empty file gets through here and is
    // turned down by parseElf.
    if (size < 0 || !in.read(reinterpret_cast<char*>(file.data()), size)) {
        error = "cannot read " + path;
        return false;
    }
    if (!parseElf(file, image, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace emu
