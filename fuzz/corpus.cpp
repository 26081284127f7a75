// Writes what the fuzzers start from: fuzz-corpus-writer <dir> makes <dir>/<fuzzer>/ for each one.
// The starting inputs are made here, from the device model's own package library and the fuzzers'
// input formats, so no opaque file is kept in the repository.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/emu_format.h"
#include "fuzz/nand_format.h"
#include "fuzz/request_format.h"
#include "runtime/stdio/vio.h"
#include "sim/nandfs/metadata.h"
#include "sim/titles/es_service.h"

namespace {

namespace fsys = std::filesystem;
using Bytes = std::vector<uint8_t>;

void write(const fsys::path& file, const Bytes& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

void put8(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
}
void put16(Bytes& b, uint32_t v) {
    put8(b, v >> 8);
    put8(b, v);
}
void put32(Bytes& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v);
}

// Console lines for the command fuzzer; host files it may name are its own.
void commandCorpus(const fsys::path& dir) {
    const char* inputs[] = {
        "help\n",
        "help m\ns\nst\nlsx\nLS\n",
        "ls\ncd /title\nls\ncd ..\nls /meta\n",
        "mkdir /tmp/a\ncd /tmp/a\nmkdir b\nls\nrm b\ncd /\nrm /tmp/a\n",
        "statfs\nstat /title\nattr /title\nattr /ticket\n",
        "list\nview 0\nview 1\nview 2\nview 9\n",
        "list\ndel 0\ndel 0 -f\nlist\ndel 1 -f\nlist\n",
        "import app.pkg\nlist\nimport app2.pkg\nimport boot.pkg\nimport kernel.pkg\n",
        "import lobby.pkg\nimport nothing\nimport\n",
        ("cp /title/00010001/56415244/content/title.tmd /tmp/t\nmv /tmp/t /tmp/u\n"
         "stat /tmp/u\nrm /tmp/u\n"),
        "source s\n",
        "source self\n",
        "source long\nls /\n",
        "source :tt\nls /\nstatfs\n",  // the console as a script, read to its end
        "format\nls\nlist\n",
    };
    int n = 0;
    for (const char* s : inputs) {
        std::string text(s);
        write(dir / ("input" + std::to_string(n++)), Bytes(text.begin(), text.end()));
    }
    // With faults: the n-th allocation on fails; one title-service or file-system request
    // answers an error.
    const std::pair<Bytes, std::string> faulty[] = {
        {{0xff, 0, 1, 0xff, 0}, "import app.pkg\nview 0\n"},
        {{0xff, 0, 0, 0, 0}, "list\nview 0\n"},
        {{0xff, 1, 3, 5, 0}, "import app.pkg\n"},
        {{0xff, 1, 23, 5, 0}, "list\ndel 0 -f\n"},
        {{0xff, 2, 4, 5, 4}, "ls /title\n"},
        {{0xff, 2, 7, 0, 0}, "list\ndel 1 -f\n"},
    };
    // With a record replaced: the application's TMD cut short, its ticket file with a
    // ticket and a half, the kernel's TMD claiming more contents than it has.
    std::string app = "list\nview 0\ndel 0 -f\nlist\n";
    Bytes cut{0xfe, 0, 0x01, 0x00};
    cut.resize(4 + 0x100, 0);
    Bytes tickets{0xfe, 1, 0x03, 0xf6};
    tickets.resize(4 + 0x3f6, 0);
    Bytes contents{0xfe, 3, 0x01, 0xe4};
    contents.resize(4 + 0x1e4, 0);
    contents[4 + 478] = 0x01;  // numContents 256
    for (Bytes* b : {&cut, &tickets, &contents}) {
        b->insert(b->end(), app.begin(), app.end());
        write(dir / ("input" + std::to_string(n++)), *b);
    }
    // A script of its own, with lines longer than the console takes.
    std::string script = "mkdir /tmp/" + std::string(200, 'a') + "\ncd " + std::string(150, 'b') +
                         "\nmkdir /tmp/x\ncd /tmp/x\nmkdir " + std::string(60, 'c') +
                         "\ncp ../../title/00010001/56415244/content/title.tmd " +
                         std::string(70, 'd') + "\nls\n";
    Bytes sourced{0xfd, uint8_t(script.size() >> 8), uint8_t(script.size())};
    sourced.insert(sourced.end(), script.begin(), script.end());
    std::string run = "source z\nls /tmp\n";
    sourced.insert(sourced.end(), run.begin(), run.end());
    write(dir / ("input" + std::to_string(n++)), sourced);

    for (const auto& [faults, lines] : faulty) {
        Bytes b = faults;
        b.insert(b.end(), lines.begin(), lines.end());
        write(dir / ("input" + std::to_string(n++)), b);
    }
}

void packageCorpus(const fsys::path& dir) {
    std::string error;
    if (titles::writeSamplePackages(dir.string(), error) != 0) {
        throw std::runtime_error(error);
    }
}

// Requests: operations first, then the bytes their buffers are filled from.
class RequestInput {
  public:
    explicit RequestInput(uint8_t flags) {
        put8(ops_, flags);
        put8(ops_, 0);  // the operation count, counted as they are added
    }
    // A buffer filled from data (placed after the operations).
    RequestInput& own(const Bytes& data) {
        fills_.push_back({ops_.size() + 3, data});
        put8(ops_, fuzzing::requests::kOwn);
        put16(ops_, uint32_t(data.size()));
        put16(ops_, 0);
        return *this;
    }
    RequestInput& room(uint32_t length) { return own(Bytes(length, 0)); }
    RequestInput& none() {
        put8(ops_, fuzzing::requests::kNull);
        put16(ops_, 0);
        put16(ops_, 0);
        return *this;
    }
    RequestInput& op(uint8_t kind, uint8_t slot, uint32_t request, uint8_t in = 0,
                     uint8_t out = 0) {
        ops_[1]++;
        put8(ops_, kind);
        put8(ops_, slot);
        put32(ops_, request);
        put8(ops_, in);
        put8(ops_, out);
        return *this;
    }
    Bytes bytes() const {
        Bytes all = ops_;
        for (const Fill& f : fills_) {
            size_t at = all.size();
            all.insert(all.end(), f.data.begin(), f.data.end());
            all[f.offsetField] = uint8_t(at >> 8);
            all[f.offsetField + 1] = uint8_t(at);
        }
        return all;
    }

  private:
    struct Fill {
        size_t offsetField;
        Bytes data;
    };
    Bytes ops_;
    std::vector<Fill> fills_;
};

Bytes text(const std::string& s, size_t size) {
    Bytes b(s.begin(), s.end());
    b.resize(size, 0);
    return b;
}

// An attribute record: owner, group, path, three access values, attribute byte.
Bytes attrRecord(const std::string& path) {
    Bytes b;
    put32(b, 0);
    put16(b, 0);
    Bytes p = text(path, 64);
    b.insert(b.end(), p.begin(), p.end());
    put8(b, 3);
    put8(b, 3);
    put8(b, 1);
    put8(b, 0);
    return b;
}

// The two paths of a rename, one after the other.
Bytes rename(const std::string& from, const std::string& to) {
    Bytes b = text(from, 64);
    Bytes t = text(to, 64);
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

void requestCorpus(const fsys::path& dir) {
    using namespace fuzzing::requests;
    const std::string tmd = "/title/00010001/56415244/content/title.tmd";
    std::vector<Bytes> inputs;
    for (uint8_t flags : {0, 1, 2, 3}) {
        // The file system's control requests.
        inputs.push_back(RequestInput(flags)
                             .op(kIoctl, 0, 2)
                             .none()
                             .room(28)
                             .op(kIoctl, 0, 3)
                             .own(attrRecord("/tmp/d"))
                             .none()
                             .op(kIoctl, 0, 9)
                             .own(attrRecord("/tmp/d/f"))
                             .none()
                             .op(kIoctl, 0, 6)
                             .own(text("/tmp/d/f", 64))
                             .room(74)
                             .op(kIoctlv, 0, 4, 1, 1)
                             .own(text("/tmp", 64))
                             .room(4)
                             .op(kIoctl, 0, 8)
                             .own(rename("/tmp/d/f", "/tmp/d/g"))
                             .none()
                             .op(kIoctl, 0, 7)
                             .own(text("/tmp/d", 64))
                             .none()
                             .bytes());
        // A NAND file: open, read, seek, its statistics, close.
        inputs.push_back(RequestInput(flags)
                             .op(kOpen, 0, 1)
                             .own(text(tmd, tmd.size() + 1))
                             .op(kRead, 2, 0)
                             .room(64)
                             .op(kSeek, 2, 16)
                             .op(kIoctl, 2, 11)
                             .none()
                             .room(8)
                             .op(kClose, 2, 0)
                             .bytes());
        // The title service: device ID, title count and list, TMD view size.
        // Scalars travel in the process's byte order.
        bool big = (flags & 1) != 0;
        auto order = [big](Bytes b) {
            if (!big) {
                std::reverse(b.begin(), b.end());
            }
            return b;
        };
        Bytes id = order({0x00, 0x01, 0x00, 0x01, 0x56, 0x41, 0x52, 0x44});
        inputs.push_back(RequestInput(flags)
                             .op(kIoctlv, 1, 7, 0, 1)
                             .room(4)
                             .op(kIoctlv, 1, 14, 0, 1)
                             .room(4)
                             .op(kIoctlv, 1, 15, 1, 1)
                             .own(order({0, 0, 0, 3}))
                             .room(24)
                             .op(kIoctlv, 1, 20, 1, 1)
                             .own(id)
                             .room(4)
                             .op(kIoctlv, 1, 18, 1, 1)
                             .own(id)
                             .room(4)
                             .bytes());
    }
    int n = 0;
    for (const Bytes& s : inputs) {
        write(dir / ("input" + std::to_string(n++)), s);
    }
}

// Guest requests: kernel traps and semihosting blocks over a data memory image.
class EmuInput {
  public:
    EmuInput& trap(uint32_t number, std::vector<std::pair<uint8_t, uint32_t>> args) {
        count_++;
        put8(ops_, 0);
        put16(ops_, number);
        args.resize(6, {fuzzing::emulator::kRaw, 0});
        for (auto [tag, v] : args) {
            put8(ops_, tag);
            put32(ops_, v);
        }
        return *this;
    }
    EmuInput& host(uint32_t op, uint8_t tag, uint32_t v) {
        count_++;
        put8(ops_, 1);
        put8(ops_, op);
        put8(ops_, tag);
        put32(ops_, v);
        return *this;
    }
    // Guest data memory: big-endian words and texts at offsets.
    EmuInput& word(uint32_t at, uint32_t v) {
        grow(at + 4);
        for (int i = 0; i < 4; i++) {
            data_[at + i] = uint8_t(v >> (24 - 8 * i));
        }
        return *this;
    }
    EmuInput& text(uint32_t at, const std::string& s) {
        grow(at + s.size() + 1);
        std::copy(s.begin(), s.end(), data_.begin() + at);
        return *this;
    }
    Bytes bytes() const {
        Bytes all{count_};
        all.insert(all.end(), ops_.begin(), ops_.end());
        all.insert(all.end(), data_.begin(), data_.end());
        return all;
    }

  private:
    void grow(size_t n) {
        if (data_.size() < n) {
            data_.resize(n, 0);
        }
    }
    uint8_t count_ = 0;
    Bytes ops_;
    Bytes data_;
};

void emuCorpus(const fsys::path& dir) {
    using namespace fuzzing::emulator;
    constexpr uint32_t d = kDataBase;
    std::vector<Bytes> inputs;
    // Identity, heap 0, then "/dev/fs" statistics through an ioctl and a vectored request.
    inputs.push_back(
        EmuInput()
            .trap(4, {})
            .trap(43, {{kSmall, 5}, {kSmall, 0}})
            .trap(25, {{kSmall, 0}, {kSmall, 64}, {kSmall, 64}})
            .trap(28, {{kData, 0}, {kSmall, 0}})
            .trap(33,
                  {{kSmall, 0}, {kSmall, 2}, {kRaw, 0}, {kRaw, 0}, {kData, 0x100}, {kSmall, 28}})
            .trap(34, {{kSmall, 0}, {kSmall, 4}, {kSmall, 1}, {kSmall, 1}, {kData, 0x200}})
            .trap(29, {{kSmall, 0}})
            .text(0, "/dev/fs")
            .text(0x40, "/tmp")
            .word(0x200, d + 0x40)
            .word(0x204, 64)
            .word(0x208, d + 0x300)
            .word(0x20c, 4)
            .bytes());
    // The title service: device ID and title count.
    inputs.push_back(
        EmuInput()
            .trap(28, {{kData, 0}, {kSmall, 0}})
            .trap(34, {{kSmall, 0}, {kSmall, 7}, {kSmall, 0}, {kSmall, 1}, {kData, 0x200}})
            .trap(34, {{kSmall, 0}, {kSmall, 14}, {kSmall, 0}, {kSmall, 1}, {kData, 0x200}})
            .text(0, "/dev/es")
            .word(0x200, d + 0x300)
            .word(0x204, 4)
            .bytes());
    // Semihosting: console text, the console opened, written, read, measured and closed.
    inputs.push_back(EmuInput()
                         .host(SYS_WRITE0, kData, 0)
                         .host(SYS_WRITEC, kData, 0)
                         .host(SYS_OPEN, kData, 0x40)
                         .host(SYS_WRITE, kData, 0x60)
                         .host(SYS_READ, kData, 0x70)
                         .host(SYS_ISTTY, kData, 0x60)
                         .host(SYS_FLEN, kData, 0x60)
                         .host(SYS_CLOSE, kData, 0x60)
                         .host(SYS_ERRNO, kRaw, 0)
                         .text(0, "hello")
                         .word(0x40, d + 0x80)
                         .word(0x44, 0)
                         .word(0x48, 3)
                         .text(0x80, ":tt")
                         .word(0x60, 1)
                         .word(0x64, d)
                         .word(0x68, 5)
                         .word(0x70, 1)
                         .word(0x74, d + 0x100)
                         .word(0x78, 16)
                         .bytes());
    // A host file: opened for writing, written, sought, closed, opened again and read.
    inputs.push_back(EmuInput()
                         .host(SYS_OPEN, kData, 0x40)
                         .host(SYS_WRITE, kData, 0x60)
                         .host(SYS_SEEK, kData, 0x70)
                         .host(SYS_CLOSE, kData, 0x60)
                         .host(SYS_EXIT, kRaw, 0x20026)
                         .text(0, "file text")
                         .word(0x40, d + 0x80)
                         .word(0x44, 4)
                         .word(0x48, 2)
                         .text(0x80, "f1")
                         .word(0x60, 1)
                         .word(0x64, d)
                         .word(0x68, 9)
                         .word(0x70, 1)
                         .word(0x74, 2)
                         .bytes());
    int n = 0;
    for (const Bytes& s : inputs) {
        write(dir / ("input" + std::to_string(n++)), s);
        // The same requests made by a program on the CPU.
        Bytes onCpu = s;
        onCpu[0] |= 0x80;
        write(dir / ("input" + std::to_string(n++)), onCpu);
    }
}

// Metadata pages: a checkpoint of a root with a directory and an empty file.
void nandCorpus(const fsys::path& dir) {
    const nandfs::Geometry g = fuzzing::nand::geometry();
    std::shared_ptr<nandfs::Flash> flash = nandfs::Flash::createInMemory(g, {});
    std::vector<uint32_t> meta = nandfs::metadataBlocks(*flash);
    nandfs::State state;
    nandfs::Node root;
    root.type = nandfs::kNodeDir;
    root.ownerAccess = root.groupAccess = root.otherAccess = 3;
    nandfs::Node sub = root;
    std::memcpy(sub.name, "tmp", 3);
    nandfs::Node file = root;
    file.type = nandfs::kNodeFile;
    std::memcpy(file.name, "a", 1);
    state.nodes = {root, sub, file};
    state.nodes.resize(16);
    state.fat.assign(g.blockCount, nandfs::kFatFree);
    for (uint32_t b : meta) {
        state.fat[b] = nandfs::kFatUnusable;
    }
    // The same state in format 3 and in format 4 (its stamp table, and the digest the
    // fuzzer gives the last part).
    state.stamps.assign(g.blockCount, 0);
    const uint8_t versions[] = {nandfs::kFormatVersionPlaced, nandfs::kFormatVersionStamped};
    for (uint8_t version : versions) {
        std::vector<uint8_t> payload = nandfs::encodeCheckpoint(state, version);
        uint32_t per = g.pageSize - nandfs::kMetaHeaderBytes;
        uint32_t parts = uint32_t((payload.size() + per - 1) / per);
        Bytes input;
        for (uint32_t part = 0; part < parts; part++) {
            uint32_t len = std::min<uint32_t>(per, uint32_t(payload.size()) - part * per);
            put8(input, 0);
            put8(input, part);
            put8(input,
                 uint8_t(nandfs::kMetaCheckpoint |
                         (version == nandfs::kFormatVersionStamped ? fuzzing::nand::kFormat4 : 0)));
            put8(input, part);
            put8(input, parts);
            put16(input, 1 + part);  // each page of a checkpoint has the next number
            put16(input, len);
            input.insert(input.end(), payload.begin() + part * per,
                         payload.begin() + part * per + len);
        }
        write(dir / ("input" + std::to_string(version)), input);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
        return 2;
    }
    try {
        fsys::path root(argv[1]);
        struct Corpus {
            const char* name;
            void (*make)(const fsys::path&);
        };
        const Corpus corpora[] = {{"command", commandCorpus},
                                  {"package", packageCorpus},
                                  {"request", requestCorpus},
                                  {"emu", emuCorpus},
                                  {"nand", nandCorpus}};
        for (const Corpus& c : corpora) {
            fsys::create_directories(root / c.name);
            c.make(root / c.name);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz-corpus-writer: %s\n", e.what());
        return 1;
    }
    return 0;
}
