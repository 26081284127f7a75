#include "tools/package_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "titles/package_layout.h"
#include "tools/cli.h"
#include "tools/title_kind.h"

namespace tools {

namespace {

using titles::Bytes;
using titles::ByteSpan;

std::string hex64(uint64_t v) {
    return jsonHex(v, 64);
}

// The second argument of jsonHex counts bits and digits counts hexadecimal digits, so the default
// 8 becomes 32 bits and a 16-bit field passes 4.
std::string hex32(uint64_t v, int digits = 8) {
    return jsonHex(v, digits * 4);
}

// A manifest number: a JSON number or a text that parseNumber reads.
uint64_t manifestNumber(const nlohmann::json& value, uint64_t max, const std::string& what) {
    // The JSON parser marks only integers of zero or more as unsigned. A negative number, a
    // fraction such as 1.5 or an integer too large for 64 bits therefore falls through to the last
    // throw instead of being converted.
    if (value.is_number_unsigned()) {
        uint64_t v = value.get<uint64_t>();
        if (v > max) {
            throw UsageError("manifest: " + what + ": " + std::to_string(v) + " is above " +
                             std::to_string(max));
        }
        return v;
    }
    if (value.is_string()) {
        return parseNumber(value.get<std::string>(), max, "manifest: " + what);
    }
    throw UsageError("manifest: " + what + " must be a number or a text holding one");
}

// Fills a field only while it is unset, so a manifest value whose option is already set is not
// even checked. max must not exceed what T holds, because the cast to T would drop the higher bits
// silently; the callers pass the maximum of the field's own type.
template <typename T>
void setFrom(const nlohmann::json& object, const char* key, std::optional<T>& field, uint64_t max) {
    if (!field && object.contains(key)) {
        field = T(manifestNumber(object[key], max, key));
    }
}

// Turns the text into bytes, two digits at a time and the first pair into mask[0]: a text that
// starts with "ff01" gives mask[0] = 0xff and mask[1] = 0x01. The length is tested first, so each
// substr below finds its two characters.
std::array<uint8_t, titles::kCidxMaskSize> parseCidxMask(const std::string& text) {
    std::array<uint8_t, titles::kCidxMaskSize> mask{};
    if (text.size() != 2 * mask.size()) {
        throw UsageError("cidx mask: " + std::to_string(2 * mask.size()) +
                         " hexadecimal digits expected, " + std::to_string(text.size()) + " given");
    }
    for (size_t i = 0; i < mask.size(); i++) {
        // The added prefix makes parseNumber read the pair as hexadecimal; without it "10" could
        // be taken as ten rather than sixteen.
        mask[i] = uint8_t(parseNumber("0x" + text.substr(2 * i, 2), 0xff, "cidx mask"));
    }
    return mask;
}

}  // namespace

ContentSource parseContentArgument(const std::string& text) {
    // Finds the first three colons, and a missing one carries npos through to the single test
    // below. For "1:0:1:a:b.app" they are at 1, 3 and 5, so the numbers are "1", "0" and "1" and
    // the file is "a:b.app". Later colons stay in the file name.
    size_t a = text.find(':');
    size_t b = a == std::string::npos ? a : text.find(':', a + 1);
    size_t c = b == std::string::npos ? b : text.find(':', b + 1);
    // The second condition refuses a text that ends right after the third colon, which would leave
    // an empty file name.
    if (c == std::string::npos || c + 1 == text.size()) {
        throw UsageError("--content: ID:INDEX:TYPE:FILE expected, '" + text + "' given");
    }
    ContentSource s;
    s.contentId = uint32_t(parseNumber(text.substr(0, a), UINT32_MAX, "content ID"));
    s.index = uint16_t(parseNumber(text.substr(a + 1, b - a - 1), UINT16_MAX, "content index"));
    s.type = uint16_t(parseNumber(text.substr(b + 1, c - b - 1), UINT16_MAX, "content type"));
    s.file = text.substr(c + 1);
    return s;
}

// Has to run after the command line has been stored in o, since a field that is set is left alone.
// The fields are filled one by one, so an exception part-way leaves those already read in o.
void applyManifest(const std::filesystem::path& manifest, CreateOptions& o) {
    std::vector<uint8_t> bytes = readHostFile(manifest, titles::kStagingLimit);
    nlohmann::json m;
    try {
        m = nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::parse_error& e) {
        throw Failure(manifest.string() + ": " + e.what());
    }
    if (!m.is_object()) {
        throw Failure(manifest.string() + ": a JSON object expected");
    }
    // For a manifest named without a folder this path is empty, and joining a name to an empty
    // path gives the name itself, so its files are then looked up in the current folder.
    std::filesystem::path base = manifest.parent_path();
    auto hostPath = [&](const nlohmann::json& v, const char* what) {
        if (!v.is_string()) {
            throw UsageError(std::string("manifest: ") + what + " must be a file name");
        }
        std::filesystem::path p = v.get<std::string>();
        return p.is_absolute() ? p : base / p;
    };
    setFrom(m, "titleId", o.titleId, UINT64_MAX);
    setFrom(m, "titleVersion", o.titleVersion, UINT16_MAX);
    setFrom(m, "titleType", o.titleType, UINT32_MAX);
    setFrom(m, "sysVersion", o.sysVersion, UINT64_MAX);
    setFrom(m, "groupId", o.groupId, UINT16_MAX);
    setFrom(m, "accessRights", o.accessRights, UINT32_MAX);
    if (!o.boot && m.contains("boot")) {
        if (!m["boot"].is_boolean()) {
            throw UsageError("manifest: boot must be true or false");
        }
        o.boot = m["boot"].get<bool>();
    }
    if (!o.metaFile && m.contains("meta")) {
        o.metaFile = hostPath(m["meta"], "meta");
    }
    // The list is taken whole or not at all: one content already in o is enough to ignore the
    // manifest's list. Entries are not merged by ID or index.
    if (o.contents.empty() && m.contains("contents")) {
        if (!m["contents"].is_array()) {
            throw UsageError("manifest: contents must be a list");
        }
        for (const nlohmann::json& c : m["contents"]) {
            // c is const, and operator[] on a const JSON object requires the key to exist, so
            // contains has to come before each lookup here and below.
            if (!c.is_object() || !c.contains("id") || !c.contains("file")) {
                throw UsageError("manifest: each content needs at least id and file");
            }
            ContentSource s;
            s.contentId = uint32_t(manifestNumber(c["id"], UINT32_MAX, "content id"));
            // Without an index the entry gets its position in the list, because o.contents was
            // empty when the loop began: the third entry gets 2, whatever indexes the earlier ones
            // name.
            s.index = c.contains("index")
                          ? uint16_t(manifestNumber(c["index"], UINT16_MAX, "content index"))
                          : uint16_t(o.contents.size());
            s.type = c.contains("type")
                         ? uint16_t(manifestNumber(c["type"], UINT16_MAX, "content type"))
                         : titles::kContentNormal;
            s.file = hostPath(c["file"], "content file");
            o.contents.push_back(s);
        }
    }
    // Each ticket field is settled on its own, so one ticket option set by the caller does not
    // hide the rest of this object.
    if (m.contains("ticket")) {
        const nlohmann::json& t = m["ticket"];
        if (!t.is_object()) {
            throw UsageError("manifest: ticket must be an object");
        }
        setFrom(t, "ticketId", o.ticketId, UINT64_MAX);
        setFrom(t, "deviceId", o.deviceId, UINT32_MAX);
        setFrom(t, "sysAccessMask", o.sysAccessMask, UINT16_MAX);
        setFrom(t, "ticketVersion", o.ticketVersion, UINT16_MAX);
        setFrom(t, "accessTitleId", o.accessTitleId, UINT32_MAX);
        setFrom(t, "accessTitleMask", o.accessTitleMask, UINT32_MAX);
        setFrom(t, "licenseType", o.licenseType, UINT8_MAX);
        if (!o.cidxMask && t.contains("cidxMask")) {
            if (!t["cidxMask"].is_string()) {
                throw UsageError("manifest: cidxMask must be a text of hexadecimal digits");
            }
            // Kept as text here; its length and digits are tested only when buildRecipe passes it
            // to parseCidxMask.
            o.cidxMask = t["cidxMask"].get<std::string>();
        }
    }
}

// Settles the title ID before it reads any file, so a missing or contradictory ID is reported
// without loading contents. The signers are not set here; createPackage adds them.
titles::PackageRecipe buildRecipe(const CreateOptions& o) {
    titles::PackageRecipe recipe;
    recipe.boot = o.boot.value_or(false);
    // The boot program's ID is fixed, so the option may be left out or may repeat that ID, but any
    // other value is refused rather than replaced. A title that is not the boot program has no
    // default ID.
    if (recipe.boot) {
        if (o.titleId && *o.titleId != titles::kBootTitleId) {
            throw UsageError("the boot program has title ID " + hex64(titles::kBootTitleId) +
                             ", not " + hex64(*o.titleId));
        }
        recipe.titleId = titles::kBootTitleId;
    } else if (!o.titleId) {
        throw UsageError("a title ID is needed (--title-id, or titleId in the manifest)");
    } else {
        recipe.titleId = *o.titleId;
    }
    // Only the boot program is refused without contents at this point; any other recipe may go on
    // with an empty list.
    if (o.contents.empty() && recipe.boot) {
        throw UsageError("the boot program needs its content");
    }
    // Passing the recipe's own value as the fallback keeps the library's default for an unset
    // option, so the defaults are not repeated here. The ticket fields below work the same way.
    recipe.titleVersion = o.titleVersion.value_or(recipe.titleVersion);
    recipe.titleType = o.titleType.value_or(recipe.titleType);
    recipe.sysVersion = o.sysVersion.value_or(recipe.sysVersion);
    recipe.groupId = o.groupId.value_or(recipe.groupId);
    recipe.accessRights = o.accessRights.value_or(recipe.accessRights);
    // The recipe keeps the order of the options, and each file is held whole in memory under the
    // staging limit.
    for (const ContentSource& c : o.contents) {
        titles::ContentInput in;
        in.contentId = c.contentId;
        in.index = c.index;
        in.type = c.type;
        in.data = readHostFile(c.file, titles::kStagingLimit);
        recipe.contents.push_back(std::move(in));
    }
    titles::TicketFields& t = recipe.ticket;
    t.ticketId = o.ticketId.value_or(t.ticketId);
    t.deviceId = o.deviceId.value_or(t.deviceId);
    t.sysAccessMask = o.sysAccessMask.value_or(t.sysAccessMask);
    t.ticketVersion = o.ticketVersion.value_or(t.ticketVersion);
    t.accessTitleId = o.accessTitleId.value_or(t.accessTitleId);
    t.accessTitleMask = o.accessTitleMask.value_or(t.accessTitleMask);
    t.licenseType = o.licenseType.value_or(t.licenseType);
    if (o.cidxMask) {
        t.cidxMask = parseCidxMask(*o.cidxMask);
    }
    if (o.metaFile) {
        recipe.meta = readHostFile(*o.metaFile, titles::kStagingLimit);
    }
    return recipe;
}

namespace {

// Loads a key for either purpose, signing or checking, so a public key passes. A caller that signs
// has to test hasPrivate itself, as signersFrom does. option only labels the messages, so that the
// user sees which argument was wrong.
titles::KeyRef keyFile(const std::filesystem::path& path, const char* option) {
    std::string error;
    titles::KeyRef key = titles::Key::fromFile(path.string(), error);
    if (!key) {
        throw Failure(std::string(option) + ": " + error);
    }
    if (!key->isRsa()) {
        throw Failure(std::string(option) + ": " + path.string() + ": not an RSA-2048 key");
    }
    return key;
}

}  // namespace

// Starts from the development signers and replaces only what was named, so --key without --chain
// keeps the development chain. Whether key and chain belong together is not tested here;
// signPackage and createPackage check the finished bytes.
titles::Signers signersFrom(const SigningOptions& o) {
    titles::Signers s = titles::Signers::dev();
    if (o.key) {
        titles::KeyRef key = keyFile(*o.key, "--key");
        if (!key->hasPrivate()) {
            throw Failure("--key: " + o.key->string() + ": a public key cannot sign");
        }
        // One key signs both records; there is no option that sets them apart.
        s.tmd = key;
        s.ticket = key;
    }
    if (o.chain) {
        s.chain = readHostFile(*o.chain, titles::kStagingLimit);
        // An empty file needs its own test, because 0 is a multiple of the certificate size and
        // would pass the remainder test.
        if (s.chain.empty() || s.chain.size() % titles::kCertSize != 0) {
            throw Failure("--chain: " + o.chain->string() + ": not a run of " +
                          std::to_string(titles::kCertSize) + "-byte certificates");
        }
    }
    return s;
}

// Without a root the PackageCheck keeps its defaults. A named root may be a public key, since
// checking a signature needs no private part.
titles::PackageCheck checkFrom(const SigningOptions& o) {
    titles::PackageCheck check;
    if (o.root) {
        check.root = titles::TrustRoot{keyFile(*o.root, "--root")};
    }
    return check;
}

std::vector<uint8_t> signPackage(std::span<const uint8_t> file, const SigningOptions& options) {
    // resignPackage works on this buffer and the caller's view is read-only, so the input stays as
    // it was even when signing fails.
    Bytes out(file.begin(), file.end());
    titles::DecodeError error;
    if (!titles::resignPackage(out, signersFrom(options), error)) {
        throw Failure("cannot sign: " + error.what);
    }
    // Signing can succeed with a key that the chain or the root does not support, so the result is
    // judged against the same options before it is handed out.
    Verification v = checkPackage(out, checkFrom(options));
    if (!v.problem.empty()) {
        throw Failure("the package signed does not verify: " + v.problem);
    }
    return out;
}

std::vector<uint8_t> createPackage(const CreateOptions& options) {
    titles::PackageRecipe recipe = buildRecipe(options);
    // buildPackage signs with what the recipe holds, so the signers must be in place before the
    // call.
    recipe.signers = signersFrom(options.signing);
    Bytes file;
    try {
        file = titles::buildPackage(recipe);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
    // What the tool writes must pass its own verify.
    std::string problem = checkPackage(file, checkFrom(options.signing)).problem;
    if (!problem.empty()) {
        throw Failure("the package built does not verify: " + problem);
    }
    return file;
}

Verification checkPackage(std::span<const uint8_t> file, const titles::PackageCheck& check) {
    Verification v;
    titles::Package package;
    titles::DecodeError error;
    if (!titles::parsePackage(file, package, error, check, &v.warnings)) {
        v.problem = error.what;
        v.code = error.code;
        v.fault = error.fault;
        v.warnings.clear();
    }
    return v;
}

std::string verifyPackage(std::span<const uint8_t> file) {
    return checkPackage(file).problem;
}

std::vector<uint8_t> readPackageFile(const std::filesystem::path& path, uint64_t& size) {
    if (isStandardStream(path)) {
        // A pipe tells no size: what the staging memory cannot take is refused on the way.
        std::vector<uint8_t> bytes = readHostFile(path, titles::kStagingLimit);
        size = bytes.size();
        return bytes;
    }
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        throw Failure("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        bool dir = S_ISDIR(st.st_mode);
        ::close(fd);
        throw Failure("cannot read " + path.string() +
                      (dir ? ": is a folder"
                           : ": not a regular file (a package is read whole "
                             "from a regular file)"));
    }
    size = uint64_t(st.st_size);
    uint64_t want = std::min<uint64_t>(size, titles::kStagingLimit + 1);
    std::vector<uint8_t> bytes(want);
    uint64_t got = 0;
    Progress progress("reading " + path.string());
    while (got < want) {
        ssize_t n =
            ::pread(fd, bytes.data() + got, std::min<uint64_t>(want - got, 1 << 20), off_t(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int error = errno;
            ::close(fd);
            throw Failure("cannot read " + path.string() + ": " + std::strerror(error));
        }
        if (n == 0) {
            break;  // the file shrank while read
        }
        got += uint64_t(n);
        progress.update(got, want);
    }
    ::close(fd);
    bytes.resize(got);
    return bytes;
}

namespace {

std::string tooLarge(uint64_t size) {
    return "file of " + std::to_string(size) + " bytes is larger than the " +
           std::to_string(titles::kStagingLimit) + "-byte staging memory the import loads into";
}

}  // namespace

Verification checkPackageFile(const std::filesystem::path& path,
                              const titles::PackageCheck& check) {
    uint64_t size = 0;
    std::vector<uint8_t> file = readPackageFile(path, size);
    if (size > titles::kStagingLimit) {
        return Verification{tooLarge(size), titles::kErrBadRecord, 0, {}};
    }
    Progress progress("verifying " + path.string(), true);
    return checkPackage(file, check);
}

Inspection inspectPackageFile(const std::filesystem::path& path,
                              const titles::PackageCheck& check) {
    uint64_t size = 0;
    std::vector<uint8_t> file = readPackageFile(path, size);
    // Unlike checkPackageFile, this decodes even a file that is too large, from the part that was
    // read. Afterwards the true length and the size problem replace what inspectPackage found, so
    // the report names the real reason.
    Inspection in = inspectPackage(file, check);
    if (size > titles::kStagingLimit) {
        in.fileSize = size;
        in.problem = tooLarge(size);
    }
    return in;
}

Inspection inspectPackage(std::span<const uint8_t> file, const titles::PackageCheck& check) {
    Inspection in;
    in.fileSize = file.size();
    Verification v = checkPackage(file, check);
    in.problem = v.problem;
    in.warnings = v.warnings;
    titles::DecodeError error;
    titles::SignatureReport report;
    if (titles::reportSignatures(file, check.root, report, error)) {
        in.signatures = report;
    }
    in.headerOk = titles::decodePackageHeader(file, in.header, error);
    if (!in.headerOk) {
        return in;
    }
    const titles::PackageHeader& h = in.header;
    // The places as the import reads them.
    PkgLayout l{};
    pkgPlaceSections(file.data(), &l);
    auto section = [&](const char* name, uint64_t offset, uint64_t length) {
        in.sections.push_back({name, offset, length, offset + length <= file.size()});
        return offset + length;
    };
    section("header", 0, h.hdrSize);
    section("certificate chain", l.certAt, h.certSize);
    uint64_t ticketAt = l.ticketAt;
    section("ticket", l.ticketAt, h.ticketSize);
    uint64_t tmdAt = l.tmdAt;
    section("TMD", l.tmdAt, h.tmdSize);
    uint64_t at = section("metadata", l.sectionsEnd, h.metaSize);
    section("CRL", at, h.crlSize);
    section("contents", h.contentOffset,
            file.size() > h.contentOffset ? file.size() - h.contentOffset : 0);
    if (in.sections[2].inFile) {
        titles::Ticket t;
        if (titles::decodeTicket(file.subspan(ticketAt, h.ticketSize), t, error)) {
            in.ticket = t;
        }
    }
    if (in.sections[3].inFile) {
        titles::Tmd t;
        if (titles::decodeTmd(file.subspan(tmdAt, h.tmdSize), t, error)) {
            in.tmd = t;
        }
    }
    if (in.tmd) {
        uint64_t offset = h.contentOffset;
        for (const titles::ContentRecord& r : in.tmd->contents) {
            ContentPlace place;
            place.record = r;
            place.offset = offset;
            // Sent as the import sends it: the size's low 32 bits, padded.
            place.padded = pkgSentLength(uint32_t(r.size));
            place.inFile = r.size <= place.padded && offset + place.padded <= file.size();
            place.hashOk = place.inFile && titles::sha1(file.subspan(offset, r.size)) == r.hash;
            in.contents.push_back(place);
            offset += place.padded;
        }
    }
    return in;
}

std::string formatInspection(const Inspection& in) {
    std::ostringstream out;
    // Shared by the snprintf calls below. A line of more than 199 characters would be cut and lose
    // its newline, so a wider format needs a larger buffer.
    char line[200];
    out << "File size:         " << in.fileSize << "\n";
    if (!in.headerOk) {
        out << "Header:            too short (" << in.fileSize << " bytes of 32)\n";
    } else {
        const titles::PackageHeader& h = in.header;
        out << "Header:\n";
        // The pair type turns each value into a uint32_t, which is what the %u below expects.
        const std::pair<const char*, uint32_t> fields[] = {
            {"hdrSize", h.hdrSize},   {"contentOffset", h.contentOffset},
            {"certSize", h.certSize}, {"ticketSize", h.ticketSize},
            {"tmdSize", h.tmdSize},   {"metaSize", h.metaSize},
            {"reserved", h.reserved}, {"crlSize", h.crlSize}};
        for (const auto& [name, value] : fields) {
            std::snprintf(line, sizeof line, "  %-16s %u\n", name, value);
            out << line;
        }
        out << "Sections:\n";
        for (const PackageSection& s : in.sections) {
            std::snprintf(line, sizeof line, "  %-18s at %10llu  %10llu bytes%s\n", s.name.c_str(),
                          static_cast<unsigned long long>(s.offset),
                          static_cast<unsigned long long>(s.length),
                          s.inFile ? "" : "  (past the end of the file)");
            out << line;
        }
    }
    if (in.tmd) {
        const titles::Tmd& t = *in.tmd;
        out << "TMD:\n";
        out << "  Title ID:        " << hex64(t.titleId) << " (" << titleKindName(t.titleId)
            << ")\n";
        out << "  Title version:   " << t.titleVersion << " (" << hex32(t.titleVersion, 4) << ")\n";
        out << "  Title type:      " << hex32(t.titleType) << "\n";
        out << "  Sys version:     " << hex64(t.sysVersion) << "\n";
        out << "  Group ID:        " << t.groupId << "\n";
        out << "  Access rights:   " << hex32(t.accessRights) << "\n";
        out << "  Boot index:      " << t.bootIndex << "\n";
        out << "  Issuer:          " << t.issuer << "\n";
        out << "  Contents:        " << t.contents.size() << "\n";
        for (size_t i = 0; i < in.contents.size(); i++) {
            const ContentPlace& c = in.contents[i];
            std::snprintf(line, sizeof line,
                          "   %3zu: ID 0x%08x  index %5u  type 0x%04x  size %10llu  at %10llu  "
                          "sha1 %s%s\n",
                          i, c.record.contentId, c.record.index, c.record.type,
                          static_cast<unsigned long long>(c.record.size),
                          static_cast<unsigned long long>(c.offset), hex(c.record.hash).c_str(),
                          !c.inFile  ? "  (past the end)"
                          : c.hashOk ? ""
                                     : "  (hash wrong)");
            out << line;
        }
    } else if (in.headerOk) {
        // Printed both for a TMD that lies past the end and for one that was refused by the
        // decoder. With a bad header nothing was tried, so nothing is said; the ticket below
        // follows the same rule.
        out << "TMD:               does not decode\n";
    }
    if (in.ticket) {
        const titles::Ticket& t = *in.ticket;
        out << "Ticket:\n";
        out << "  Ticket ID:       " << hex64(t.ticketId) << "\n";
        out << "  Title ID:        " << hex64(t.titleId) << "\n";
        out << "  Device ID:       " << hex32(t.deviceId) << "\n";
        out << "  Sys access mask: " << hex32(t.sysAccessMask, 4) << "\n";
        out << "  Ticket version:  " << hex32(t.ticketVersion, 4) << "\n";
        out << "  Access title ID: " << hex32(t.accessTitleId) << "\n";
        out << "  Access mask:     " << hex32(t.accessTitleMask) << "\n";
        // The conversion makes the stream print a number; a uint8_t would come out as a character.
        out << "  License type:    " << unsigned(t.licenseType) << "\n";
        out << "  Format version:  " << unsigned(t.formatVersion) << "\n";
        out << "  Extension:       " << t.extension.size() << " bytes\n";
        out << "  Issuer:          " << t.issuer << "\n";
        out << "  cidx mask:       " << hex(t.cidxMask) << "\n";
    } else if (in.headerOk) {
        out << "Ticket:            does not decode\n";
    }
    if (in.signatures) {
        const titles::SignatureReport& r = *in.signatures;
        out << "Signatures:\n";
        for (size_t i = 0; i < r.certs.size(); i++) {
            const titles::CertReport& c = r.certs[i];
            std::snprintf(line, sizeof line, "  certificate %zu:   %-8s %s/%s\n", i,
                          titles::sigStatusName(c.status), c.issuer.c_str(), c.name.c_str());
            out << line;
        }
        out << "  ticket:          " << titles::sigStatusName(r.ticket) << "\n";
        out << "  TMD:             " << titles::sigStatusName(r.tmd) << "\n";
    }
    for (const titles::PackageWarning& w : in.warnings) {
        out << "Warning:           " << w.name << ": " << w.what << "\n";
    }
    // Warnings do not change the status: only a problem makes a package damaged.
    out << "Status:            " << (in.problem.empty() ? "sound" : "damaged: " + in.problem)
        << "\n";
    return out.str();
}

nlohmann::json inspectionJson(const Inspection& in) {
    nlohmann::json j;
    j["fileSize"] = in.fileSize;
    j["valid"] = in.problem.empty();
    if (!in.problem.empty()) {
        j["problem"] = in.problem;
    }
    j["warnings"] = nlohmann::json::array();
    for (const titles::PackageWarning& w : in.warnings) {
        j["warnings"].push_back({{"name", w.name}, {"what", w.what}});
    }
    if (in.signatures) {
        const titles::SignatureReport& r = *in.signatures;
        nlohmann::json certs = nlohmann::json::array();
        for (const titles::CertReport& c : r.certs) {
            certs.push_back({{"issuer", c.issuer},
                             {"name", c.name},
                             {"signature", titles::sigStatusName(c.status)}});
        }
        j["signatures"] = {{"certificates", certs},
                           {"ticket", titles::sigStatusName(r.ticket)},
                           {"tmd", titles::sigStatusName(r.tmd)}};
    }
    if (in.headerOk) {
        const titles::PackageHeader& h = in.header;
        j["header"] = {{"hdrSize", h.hdrSize},   {"contentOffset", h.contentOffset},
                       {"certSize", h.certSize}, {"ticketSize", h.ticketSize},
                       {"tmdSize", h.tmdSize},   {"metaSize", h.metaSize},
                       {"reserved", h.reserved}, {"crlSize", h.crlSize}};
        j["sections"] = nlohmann::json::array();
        for (const PackageSection& s : in.sections) {
            j["sections"].push_back({{"name", s.name},
                                     {"offset", s.offset},
                                     {"length", s.length},
                                     {"inFile", s.inFile}});
        }
    }
    if (in.tmd) {
        const titles::Tmd& t = *in.tmd;
        nlohmann::json contents = nlohmann::json::array();
        for (const ContentPlace& c : in.contents) {
            contents.push_back({{"contentId", jsonHex(c.record.contentId, 32)},
                                {"index", c.record.index},
                                {"type", jsonHex(c.record.type, 16)},
                                {"size", c.record.size},
                                {"sha1", hex(c.record.hash)},
                                {"offset", c.offset},
                                {"inFile", c.inFile},
                                {"hashOk", c.hashOk}});
        }
        j["tmd"] = {{"titleId", hex64(t.titleId)},
                    {"kind", titleKindName(t.titleId)},
                    {"titleVersion", t.titleVersion},
                    {"titleType", jsonHex(t.titleType, 32)},
                    {"sysVersion", hex64(t.sysVersion)},
                    {"groupId", jsonHex(t.groupId, 16)},
                    {"accessRights", jsonHex(t.accessRights, 32)},
                    {"bootIndex", t.bootIndex},
                    {"issuer", t.issuer},
                    {"contents", contents}};
    }
    if (in.ticket) {
        const titles::Ticket& t = *in.ticket;
        j["ticket"] = {{"ticketId", hex64(t.ticketId)},
                       {"titleId", hex64(t.titleId)},
                       {"deviceId", jsonHex(t.deviceId, 32)},
                       {"sysAccessMask", jsonHex(t.sysAccessMask, 16)},
                       {"ticketVersion", t.ticketVersion},
                       {"accessTitleId", jsonHex(t.accessTitleId, 32)},
                       {"accessTitleMask", jsonHex(t.accessTitleMask, 32)},
                       {"licenseType", jsonHex(t.licenseType, 8)},
                       {"formatVersion", t.formatVersion},
                       {"extensionSize", t.extension.size()},
                       {"issuer", t.issuer},
                       {"cidxMask", hex(t.cidxMask)}};
    }
    return j;
}

std::vector<std::string> extractPackage(std::span<const uint8_t> file,
                                        const std::filesystem::path& folder) {
    titles::Package p;
    titles::DecodeError error;
    // The whole package is parsed before the disk is touched, and the slices taken from file below
    // rely on the header sizes this call accepted.
    if (!titles::parsePackage(file, p, error)) {
        throw Failure("damaged package: " + error.what);
    }
    std::error_code ec;
    if (std::filesystem::exists(folder, ec)) {
        throw Failure(folder.string() + " exists already");
    }
    // Everything goes into a hidden sibling first, which is renamed into place at the end.
    std::filesystem::path tmp = temporarySibling(folder);
    if (!std::filesystem::create_directory(tmp, ec)) {
        throw Failure("cannot create " + tmp.string() + ": " + ec.message());
    }
    std::vector<std::string> names;
    try {
        const titles::PackageHeader& h = p.header;
        // Writes one file into the temporary folder and notes its name only once the write has
        // returned. The returned list is therefore in writing order, with the manifest last.
        auto put = [&](const std::string& name, std::span<const uint8_t> bytes) {
            writeHostFileAtomic(tmp / name, bytes);
            names.push_back(name);
        };
        put("header.bin", file.subspan(0, h.hdrSize));
        put("cert.bin", p.certChain);
        put("ticket.bin", p.ticketRaw);
        put("tmd.bin", p.tmdRaw);
        if (h.metaSize != 0) {
            put("meta.bin", p.meta);
        }
        if (h.crlSize != 0) {
            // The CRL follows the metadata, so its offset is the sum of the five sizes before it.
            // The cast on the first term makes the whole sum 64 bits wide.
            uint64_t crlAt =
                uint64_t(h.hdrSize) + h.certSize + h.ticketSize + h.tmdSize + h.metaSize;
            put("crl.bin", file.subspan(crlAt, h.crlSize));
        }
        // A manifest that `create --manifest` takes back.
        nlohmann::json m;
        // The keys and value forms have to match what applyManifest reads. It takes back the
        // metadata and content files, but not header.bin, cert.bin, ticket.bin, tmd.bin or
        // crl.bin; a package made from this manifest gets those records anew and is signed by the
        // keys chosen then.
        m["titleId"] = hex64(p.tmd.titleId);
        m["titleVersion"] = p.tmd.titleVersion;
        m["titleType"] = jsonHex(p.tmd.titleType, 32);
        m["sysVersion"] = hex64(p.tmd.sysVersion);
        m["groupId"] = jsonHex(p.tmd.groupId, 16);
        m["accessRights"] = jsonHex(p.tmd.accessRights, 32);
        // Derived from the ID alone, which agrees with buildRecipe: it accepts boot only together
        // with this ID.
        m["boot"] = p.tmd.titleId == titles::kBootTitleId;
        // The same condition as for writing meta.bin, so the manifest does not name a file that is
        // absent.
        if (h.metaSize != 0) {
            m["meta"] = "meta.bin";
        }
        m["contents"] = nlohmann::json::array();
        for (size_t i = 0; i < p.tmd.contents.size(); i++) {
            const titles::ContentRecord& r = p.tmd.contents[i];
            // Eight digits, ".app" and the ending zero take 13 bytes, so 16 are enough. Content ID
            // 0x1a becomes "0000001a.app".
            char name[16];
            std::snprintf(name, sizeof name, "%08x.app", r.contentId);
            put(name, p.contents[i]);
            // The index is written out, because applyManifest would otherwise number the contents
            // by list position and lose an index that differs from it.
            m["contents"].push_back({{"id", hex32(r.contentId)},
                                     {"index", r.index},
                                     {"type", hex32(r.type, 4)},
                                     {"file", name}});
        }
        const titles::Ticket& t = p.ticket;
        m["ticket"] = {{"ticketId", hex64(t.ticketId)},
                       {"deviceId", hex32(t.deviceId)},
                       {"sysAccessMask", hex32(t.sysAccessMask, 4)},
                       {"ticketVersion", t.ticketVersion},
                       {"accessTitleId", hex32(t.accessTitleId)},
                       {"accessTitleMask", hex32(t.accessTitleMask)},
                       {"licenseType", jsonHex(t.licenseType, 8)},
                       {"cidxMask", hex(t.cidxMask)}};
        std::string text = m.dump(2) + "\n";
        put("manifest.json", std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        // Has to be the last step: until it succeeds, folder does not exist under its final name,
        // and a later write to tmp would no longer find its folder.
        std::filesystem::rename(tmp, folder, ec);
        if (ec) {
            throw Failure("cannot create " + folder.string() + ": " + ec.message());
        }
    } catch (...) {
        // Cleans up after a failure at any step, including the rename. Giving ec keeps an error in
        // the removal from being thrown in place of the original one, which is then passed on.
        std::filesystem::remove_all(tmp, ec);
        throw;
    }
    return names;
}

}  // namespace tools
