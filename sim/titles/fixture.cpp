#include "sim/titles/fixture.h"

#include "sim/nandfs/flash.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/endian.h"
#include "sim/titles/es_service.h"
#include "sim/titles/package.h"
#include "sim/titles/title_db.h"

namespace titles {
namespace {

// Output and error streams of the running command. runFixture replaces both on each call, and they
// are shared by the whole file, so two runs must not overlap.
FILE* gOut = stdout;
FILE* gErr = stderr;

const char* kUsage =
    "usage:\n"
    "  vardo-fixture package OUT.pkg --title ID [--version N] [--type N] [--sys-version ID]\n"
    "        [--content FILE:ID:INDEX:TYPE]... [--ticket-id X] [--device-id X]\n"
    "        [--extension BYTES] [--boot] [TICKET AND TMD FIELDS]\n"
    "  vardo-fixture verify FILE.pkg\n"
    "  vardo-fixture install IMAGE --title ID [--version N] [--type N] [--sys-version ID]\n"
    "        [--contents N] [--content-size N] [--tickets N] [--ticket-step N] [--no-tmd]\n"
    "        [--drop-contents] [--tmd-count-mismatch] [--no-ticket-file] [--no-meta]\n"
    "        [--size-field N] [--tmd-title ID]\n"
    "  vardo-fixture titles IMAGE N [--bare]\n"
    "  vardo-fixture ticketfile IMAGE --title ID --bytes N\n"
    "  vardo-fixture samples IMAGE\n"
    "  vardo-fixture list IMAGE\n"
    "  vardo-fixture sample-packages DIR\n"
    "  vardo-fixture grow-bad IMAGE --count N   (N blocks go bad under writes, as aged\n"
    "        flash does: each write meets a failed erase and retires that block)\n"
    "ticket and TMD fields (package, install, ticketfile): --group N --sys-access-mask N\n"
    "  --ticket-version N --access-title-id N --access-title-mask N --license-type N\n"
    "  --cidx-mask HEX (up to 128 digits, byte 0 first)\n";

// The words after the command. A flag is a key with an empty list, so has looks at keys alone and
// get falls back to def. When an option is repeated, get takes the last value, while cmdPackage
// walks the whole --content list.
struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>> options;  // --name -> values
    bool has(const std::string& n) const { return options.count(n) != 0; }
    std::string get(const std::string& n, const std::string& def = "") const {
        auto it = options.find(n);
        return it == options.end() || it->second.empty() ? def : it->second.back();
    }
};

// Options that stand alone; every other --name takes the next word.
const char* kFlags[] = {
    "--boot",           "--bare",   "--no-tmd", "--drop-contents", "--tmd-count-mismatch",
    "--no-ticket-file", "--no-meta"};

bool isFlag(const std::string& a) {
    for (const char* f : kFlags) {
        if (a == f) {
            return true;
        }
    }
    return false;
}

// Sorts the words from index `from` on into args. A valued option takes the next word whatever it
// looks like, so in "--title --boot" the second word becomes the title's value. False means that
// the last option had no word after it, which runFixture answers with 2.
bool parseArgs(int argc, char** argv, int from, Args& args) {
    for (int i = from; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0) {
            args.positional.push_back(a);
        } else if (isFlag(a)) {
            // Indexing alone creates the key with no values, which is all that has looks for.
            args.options[a];
        } else if (i + 1 < argc) {
            args.options[a].push_back(argv[++i]);
        } else {
            std::fprintf(gErr, "vardo-fixture: %s needs a value\n", a.c_str());
            return false;
        }
    }
    return true;
}

// A number that fits max; anything else is refused rather than cut to the field's width.
uint64_t number(const std::string& text, uint64_t max = UINT64_MAX) {
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // refuse a good number.
    errno = 0;
    // Base 0 lets the text choose: 0x1f is 31, a leading 0 means octal, so 010 is 8, and the rest
    // is decimal.
    uint64_t v = std::strtoull(text.c_str(), &end, 0);
    // strtoull takes a sign and leading blanks, and turns "-1" into the largest value.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end != 0) {
        throw std::invalid_argument("not a number: " + text);
    }
    // A value beyond 64 bits comes back as UINT64_MAX, which passes the comparison when max is the
    // default, so errno has to be tested too. With max UINT16_MAX, 70000 is refused as above
    // 0xffff.
    if (errno == ERANGE || v > max) {
        char b[24];
        std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(max));
        throw std::invalid_argument(text + " is above " + b);
    }
    return v;
}

Bytes readHostFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        throw std::runtime_error("cannot read " + path);
    }
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void writeHostFile(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    if (!f) {
        throw std::runtime_error("cannot write " + path);
    }
}

// Borrowed from runFixture's caller. openImage dereferences it without a test, so it has to be set
// before a command runs and stay valid until the command returns.
const ImageOpener* gOpen = nullptr;

// The returned pointer does not own the file system itself: its deleter calls sync, and the fs
// captured there keeps the real owner alive until that call is done. A command that throws gets
// here too, so the steps before its failure are synced as well. Commands declare their
// TitleDatabase after this pointer, so the database is destroyed before the sync.
std::shared_ptr<nandfs::FileSystem> openImage(const std::string& path) {
    std::string error;
    auto fs = (*gOpen)(path, error);
    if (!fs) {
        throw std::runtime_error(path + ": " + error);
    }
    // Written out when the command lets go of it.
    return std::shared_ptr<nandfs::FileSystem>(fs.get(),
                                               [fs](nandfs::FileSystem* p) { (void)p->sync(); });
}

// Content i of a planted title: recognisable bytes of the given size.
Bytes plantedContent(uint64_t titleId, uint32_t i, uint32_t size) {
    Bytes b(size);
    for (uint32_t k = 0; k < size; k++) {
        // The title ID's bytes, lowest first, repeat every 8 bytes, shifted by 31 per content and
        // by 1 per position, modulo 256. For title 0x0001000156415244, content 1 starts with 0x44
        // + 31 = 0x63, and its byte 8 is 0x6b.
        b[k] = uint8_t((titleId >> (8 * (k % 8))) + i * 31 + k);
    }
    return b;
}

// Shared by package, install and ticketfile, so an option sets the same field in each. Missing
// options become 0, except the title type, which becomes 1. Each narrowing cast follows a limit of
// the field's width and so loses nothing.
PackageRecipe recipeFromArgs(const Args& a) {
    PackageRecipe recipe;
    recipe.titleId = number(a.get("--title", "0"));
    recipe.titleVersion = uint16_t(number(a.get("--version", "0"), UINT16_MAX));
    recipe.titleType = uint32_t(number(a.get("--type", "1"), UINT32_MAX));
    recipe.sysVersion = number(a.get("--sys-version", "0"));
    recipe.boot = a.has("--boot");
    recipe.ticket.ticketId = number(a.get("--ticket-id", "0"));
    recipe.ticket.deviceId = uint32_t(number(a.get("--device-id", "0"), UINT32_MAX));
    recipe.groupId = uint16_t(number(a.get("--group", "0"), UINT16_MAX));
    recipe.ticket.sysAccessMask = uint16_t(number(a.get("--sys-access-mask", "0"), UINT16_MAX));
    recipe.ticket.ticketVersion = uint16_t(number(a.get("--ticket-version", "0"), UINT16_MAX));
    recipe.ticket.accessTitleId = uint32_t(number(a.get("--access-title-id", "0"), UINT32_MAX));
    recipe.ticket.accessTitleMask = uint32_t(number(a.get("--access-title-mask", "0"), UINT32_MAX));
    recipe.ticket.licenseType = uint8_t(number(a.get("--license-type", "0"), UINT8_MAX));
    if (a.has("--cidx-mask")) {
        // Up to 128 hexadecimal digits, byte 0 first; the rest stays zero.
        std::string hex = a.get("--cidx-mask");
        if (hex.size() > 2 * kCidxMaskSize || hex.size() % 2 != 0) {
            throw std::invalid_argument("--cidx-mask wants an even count of up to 128 digits");
        }
        std::array<uint8_t, kCidxMaskSize> mask{};
        for (size_t i = 0; i < hex.size(); i += 2) {
            // Two digits make one byte, so a mask starting with 80 sets the top bit of byte 0, the
            // bit buildTicket uses for content index 0. A pair such as 8g stops strtoull early and
            // is refused by number.
            mask[i / 2] = uint8_t(number("0x" + hex.substr(i, 2)));
        }
        // A mask that is set, even to all zeros, replaces the one buildTicket would derive from
        // the contents.
        recipe.ticket.cidxMask = mask;
    }
    if (a.has("--extension")) {
        // The value is a length: the extension is that many zero bytes. With 0 it stays empty, and
        // buildTicket leaves the ticket without one.
        recipe.ticket.extension.assign(number(a.get("--extension")), 0);
    }
    return recipe;
}

// Throws on any nonzero code, positive ones included. Callers that accept kErrExists or hold a
// file descriptor therefore sort those out before calling.
void check(int32_t rc, const std::string& what) {
    if (rc != 0) {
        throw std::runtime_error(what + " failed, rc=" + std::to_string(rc));
    }
}

// Writes a whole NAND file as the system, creating it when missing.
void putNandFile(nandfs::FileSystem& fs, const std::string& path, const Bytes& data) {
    const nandfs::Identity sys{0, 0};
    int32_t rc = fs.createFile(sys, path, nandfs::Attr{});
    if (rc != 0 && rc != nandfs::kErrExists) {
        check(rc, "create " + path);
    }
    int32_t fd = fs.openFile(sys, path, nandfs::kOpenWrite);
    if (fd < 0) {
        check(fd, "open " + path);
    }
    // An empty file skips the write; w is then 0, which equals the size and passes the test below.
    int32_t w = data.empty() ? 0 : fs.write(fd, data.data(), uint32_t(data.size()));
    // Closing comes before the write result is judged, so a failed write does not leave the
    // descriptor open. If both fail, the close error is the one reported.
    check(fs.close(fd), "close " + path);
    if (w != int32_t(data.size())) {
        // A short write returns a count and no error code, so it is reported as kErrNoSpace.
        check(w < 0 ? w : nandfs::kErrNoSpace, "write " + path);
    }
}

int cmdPackage(const Args& a) {
    if (a.positional.size() != 1 || (!a.has("--title") && !a.has("--boot"))) {
        throw std::invalid_argument("package needs OUT.pkg and --title");
    }
    PackageRecipe recipe = recipeFromArgs(a);
    auto it = a.options.find("--content");
    if (it != a.options.end()) {
        for (const std::string& c : it->second) {
            // FILE:ID:INDEX:TYPE, the file name may itself hold colons.
            size_t p3 = c.rfind(':');
            size_t p2 = p3 == std::string::npos ? p3 : c.rfind(':', p3 - 1);
            size_t p1 =
                p2 == std::string::npos || p2 == 0 ? std::string::npos : c.rfind(':', p2 - 1);
            if (p1 == std::string::npos) {
                throw std::invalid_argument("--content wants FILE:ID:INDEX:TYPE, not " + c);
            }
            ContentInput in;
            in.data = readHostFile(c.substr(0, p1));
            in.contentId = uint32_t(number(c.substr(p1 + 1, p2 - p1 - 1), UINT32_MAX));
            in.index = uint16_t(number(c.substr(p2 + 1, p3 - p2 - 1), UINT16_MAX));
            in.type = uint16_t(number(c.substr(p3 + 1), UINT16_MAX));
            recipe.contents.push_back(std::move(in));
        }
    }
    // Under a root of one's own: the development signers, certified by that root.
    if (a.has("--root")) {
        std::string error;
        KeyRef root = Key::fromFile(a.get("--root"), error);
        if (!root || !root->hasPrivate()) {
            throw std::invalid_argument("--root wants a PEM RSA-2048 key pair: " +
                                        (root ? a.get("--root") : error));
        }
        recipe.signers.chain = signerChain(*root, *recipe.signers.tmd, *recipe.signers.ticket);
    }
    writeHostFile(a.positional[0], buildPackage(recipe));
    return 0;
}

// A fresh RSA-2048 key pair, for a root of one's own.
int cmdKey(const Args& a) {
    if (a.positional.size() != 1) {
        throw std::invalid_argument("key needs OUT.pem");
    }
    std::string pem = Key::generateRsaKey()->privatePem();
    writeHostFile(a.positional[0], Bytes(pem.begin(), pem.end()));
    return 0;
}

int cmdVerify(const Args& a) {
    if (a.positional.size() != 1) {
        throw std::invalid_argument("verify needs FILE.pkg");
    }
    Bytes file = readHostFile(a.positional[0]);
    Package p;
    DecodeError err;
    // A refused package is this command's result, not a breakdown: the reason goes to the output
    // stream with exit code 1. An unreadable file throws instead and is reported on the error
    // stream.
    if (!parsePackage(file, p, err)) {
        std::fprintf(gOut, "%s: %s\n", a.positional[0].c_str(), err.what.c_str());
        return 1;
    }
    std::fprintf(gOut, "%s: title 0x%016llx, %zu contents, OK\n", a.positional[0].c_str(),
                 static_cast<unsigned long long>(p.tmd.titleId), p.contents.size());
    return 0;
}

// Installs through the checked import, then damages the result as asked.
int cmdInstall(const Args& a) {
    if (a.positional.size() != 1 || !a.has("--title")) {
        throw std::invalid_argument("install needs IMAGE and --title");
    }
    auto fs = openImage(a.positional[0]);
    PackageRecipe recipe = recipeFromArgs(a);
    uint32_t n = uint32_t(number(a.get("--contents", "1"), UINT32_MAX));
    uint32_t size = uint32_t(number(a.get("--content-size", "64"), UINT32_MAX));
    for (uint32_t i = 0; i < n; i++) {
        recipe.contents.push_back(
            {i, uint16_t(i), kContentNormal, plantedContent(recipe.titleId, i, size)});
    }
    // The database runs as the device given by --device-id, the same number the recipe puts into
    // the ticket.
    TitleDatabase db(*fs, recipe.ticket.deviceId);
    check(db.boot(), "boot");
    Package p;
    DecodeError err;
    // The built bytes go through the parser like any package file, so a recipe it refuses, such as
    // one with --content-size 0, stops here before anything is imported.
    if (!parsePackage(buildPackage(recipe), p, err)) {
        throw std::runtime_error(err.what);
    }
    check(db.installPackage(p), "install");
    // Taken from the parsed TMD and not from the recipe, since with --boot the two differ.
    uint64_t id = p.tmd.titleId;
    const nandfs::Identity sys{0, 0};
    // Further tickets of the same title, with IDs --ticket-step apart (default 1).
    uint32_t tickets = uint32_t(number(a.get("--tickets", "1"), UINT32_MAX));
    // The import has already stored one ticket, so a title with none gets its ticket file replaced
    // by an empty one.
    if (tickets == 0) {
        check(fs->remove(sys, ticketPath(id)), "remove ticket file");
        check(fs->createFile(sys, ticketPath(id), nandfs::Attr{}), "create empty ticket file");
    }
    uint64_t step = number(a.get("--ticket-step", "1"));
    for (uint32_t k = 1; k < tickets; k++) {
        Ticket t = buildTicket(recipe);
        // Ticket 0 came with the package, so k starts at 1: three tickets with step 2 have IDs
        // base, base + 2 and base + 4. The ID is set before signedTicket encodes the record.
        t.ticketId += k * step;
        check(db.importTicket(signedTicket(t), devCertChain()), "ticket import");
        check(db.flushTicket(), "ticket store");
    }
    if (a.has("--no-ticket-file")) {
        check(fs->remove(sys, ticketPath(id)), "remove ticket file");
    }
    if (a.has("--no-tmd")) {
        check(fs->remove(sys, tmdPath(id)), "remove TMD");
    }
    if (a.has("--drop-contents")) {
        check(fs->remove(sys, contentDir(id)), "remove content directory");
    }
    if (a.has("--tmd-count-mismatch")) {
        if (p.tmd.contents.empty()) {
            throw std::invalid_argument("--tmd-count-mismatch needs a content");
        }
        // Only the file of the last listed content goes, so the TMD names one content more than
        // the NAND holds.
        check(fs->remove(sys, contentPath(id, p.tmd.contents.back().contentId)), "remove content");
    }
    if (a.has("--no-meta")) {
        check(fs->remove(sys, metaPath(id)), "remove metadata");
    }
    // Stored TMD fields that no real import would let through.
    if (a.has("--size-field") || a.has("--tmd-title")) {
        // A copy of the imported TMD is patched and written straight to its path, past the
        // database's checks and without signing it again.
        Bytes tmd = p.tmdRaw;
        if (a.has("--size-field")) {
            if (p.tmd.contents.empty()) {
                throw std::invalid_argument("--size-field needs a content");
            }
            // The content records follow the TMD header directly, so this is the size field of the
            // first one.
            setBe64(&tmd[kTmdHeaderSize + contentoff::size], number(a.get("--size-field")));
        }
        if (a.has("--tmd-title")) {
            setBe64(&tmd[tmdoff::titleId], number(a.get("--tmd-title")));
        }
        putNandFile(*fs, tmdPath(id), tmd);
    }
    return 0;
}

int cmdTitles(const Args& a) {
    if (a.positional.size() != 2) {
        throw std::invalid_argument("titles needs IMAGE and N");
    }
    auto fs = openImage(a.positional[0]);
    TitleDatabase db(*fs);
    check(db.boot(), "boot");
    uint32_t n = uint32_t(number(a.positional[1], UINT32_MAX));
    const nandfs::Identity sys{0, 0};
    for (uint32_t i = 0; i < n; i++) {
        PackageRecipe recipe;
        recipe.titleId = 0x0001000100000000ull | (0x1000 + i);
        if (a.has("--bare")) {
            // Only the title directory: many titles fit the node table.
            int32_t rc = fs->createDir(sys, titleDir(recipe.titleId).substr(0, 15), {});
            // The first 15 characters of the title directory's path name its group directory. The
            // titles share it, so from the second one on kErrExists is the expected answer.
            check(rc == nandfs::kErrExists ? 0 : rc, "create the group directory");
            check(fs->createDir(sys, titleDir(recipe.titleId), {}), "create a title directory");
            continue;
        }
        recipe.contents = {{0, 0, kContentNormal, plantedContent(recipe.titleId, 0, 16)}};
        Package p;
        DecodeError err;
        if (!parsePackage(buildPackage(recipe), p, err)) {
            throw std::runtime_error(err.what);
        }
        check(db.installPackage(p), "install");
    }
    return 0;
}

// A ticket file of N bytes: whole records with IDs one apart, then a partial record.
int cmdTicketFile(const Args& a) {
    if (a.positional.size() != 1 || !a.has("--title") || !a.has("--bytes")) {
        throw std::invalid_argument("ticketfile needs IMAGE, --title and --bytes");
    }
    auto fs = openImage(a.positional[0]);
    TitleDatabase db(*fs);
    check(db.boot(), "boot");
    PackageRecipe recipe = recipeFromArgs(a);
    uint64_t bytes = number(a.get("--bytes"));
    Bytes file;
    // Adds records while a whole one still fits. With 676-byte records, 1500 bytes hold two of
    // them (1352 bytes), and the resize below fills the other 148 with 0xee.
    for (uint32_t k = 0; file.size() + kTicketSize <= bytes; k++) {
        Ticket t = buildTicket(recipe);
        t.ticketId += k;
        Bytes raw = signedTicket(t);
        // Only the fixed part of the ticket is copied, so an --extension does not shift the
        // records that follow.
        file.insert(file.end(), raw.begin(), raw.begin() + kTicketSize);
    }
    file.resize(bytes, 0xee);
    const nandfs::Identity sys{0, 0};
    uint64_t id = recipe.titleId;
    // Nothing is installed here, so the group directory may be missing and has to be made before
    // the file. Its name is the 8 characters after "/ticket/" in the ticket path.
    std::string group = "/ticket/" + ticketPath(id).substr(8, 8);
    int32_t rc = fs->createDir(sys, group, nandfs::Attr{});
    if (rc != 0 && rc != nandfs::kErrExists) {
        check(rc, "create " + group);
    }
    putNandFile(*fs, ticketPath(id), file);
    return 0;
}

// One line per installed title: ID, contents on the NAND, TMD view size, tickets (a
// negative number is the code the request would answer).
int cmdList(const Args& a) {
    if (a.positional.size() != 1) {
        throw std::invalid_argument("list needs IMAGE");
    }
    auto fs = openImage(a.positional[0]);
    TitleDatabase db(*fs);
    check(db.boot(), "boot");
    std::vector<uint64_t> ids;
    check(db.listTitles(ids), "title list");
    for (uint64_t id : ids) {
        std::vector<uint32_t> contents;
        std::vector<Bytes> tickets;
        Bytes tmd;
        int32_t c = db.listContentsOnNand(id, contents);
        int32_t t = db.readTickets(id, tickets);
        int32_t m = db.readTmd(id, tmd);
        // Each column has its own result code, so one failed read does not hide the others. The
        // TMD bytes are indexed only when m is 0, because after a failure the buffer may be empty.
        std::fprintf(gOut, "0x%016llx contents=%d tmd=%d tickets=%d\n",
                     static_cast<unsigned long long>(id), c != 0 ? c : int(contents.size()),
                     m != 0 ? m : int(tmdViewSizeFor(be16(&tmd[tmdoff::numContents]))),
                     t != 0 ? t : int(tickets.size()));
    }
    return 0;
}

int cmdSamples(const Args& a) {
    if (a.positional.size() != 1) {
        throw std::invalid_argument("samples needs IMAGE");
    }
    auto fs = openImage(a.positional[0]);
    check(installSampleTitles(*fs), "sample install");
    return 0;
}

int cmdSamplePackages(const Args& a) {
    if (a.positional.size() != 1) {
        throw std::invalid_argument("sample-packages needs DIR");
    }
    std::string error;
    if (writeSamplePackages(a.positional[0], error) != 0) {
        throw std::runtime_error(error);
    }
    return 0;
}

// Blocks that go bad in use: a scratch file written count times, the first erase of each
// write failing as a worn block's does. The file system retires each and carries on.
int cmdGrowBad(const Args& a) {
    if (a.positional.size() != 1 || !a.has("--count")) {
        throw std::invalid_argument("grow-bad needs IMAGE and --count");
    }
    auto fs = openImage(a.positional[0]);
    const uint64_t count = number(a.get("--count"));
    const nandfs::Identity sys{0, 0};
    const std::string path = "/grow-bad.tmp";
    Bytes data(1000, 0x5a);
    for (uint64_t k = 0; k < count; k++) {
        check(fs->createFile(sys, path, nandfs::Attr{0, 0, 3, 3, 3, 0}), "create " + path);
        fs->flash().armFailure(1);
        putNandFile(*fs, path, data);
        check(fs->remove(sys, path), "remove " + path);
    }
    if (fs->grownBadBlocks().size() != count) {
        throw std::runtime_error(std::to_string(fs->grownBadBlocks().size()) +
                                 " blocks went bad, not " + std::to_string(count));
    }
    check(fs->sync(), "sync");
    return 0;
}

}  // namespace

int runFixture(int argc, char** argv, const ImageOpener& open, FILE* out, FILE* err) {
    gOpen = &open;
    gOut = out;
    gErr = err;
    if (argc < 2) {
        std::fputs(kUsage, err);
        return 2;
    }
    if (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help") {
        std::fputs(kUsage, out);
        return 0;
    }
    const std::pair<const char*, int (*)(const Args&)> commands[] = {
        {"package", cmdPackage}, {"key", cmdKey},       {"verify", cmdVerify},
        {"install", cmdInstall}, {"titles", cmdTitles}, {"ticketfile", cmdTicketFile},
        {"samples", cmdSamples}, {"list", cmdList},     {"sample-packages", cmdSamplePackages},
        {"grow-bad", cmdGrowBad}};
    Args args;
    if (!parseArgs(argc, argv, 2, args)) {
        return 2;
    }
    for (const auto& [name, run] : commands) {
        if (std::string(argv[1]) == name) {
            try {
                return run(args);
            } catch (const std::exception& e) {
                std::fprintf(err, "vardo-fixture %s: %s\n", name, e.what());
                return 1;
            }
        }
    }
    std::fprintf(err, "vardo-fixture: unknown command %s\n%s", argv[1], kUsage);
    return 2;
}

}  // namespace titles
