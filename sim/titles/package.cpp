#include "sim/titles/package.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "runtime/endian.h"
#include "titles/package_layout.h"

namespace titles {

// The records' offsets and sizes are the layout reader's.
static_assert(pkgoff::hdrSize == PKG_HDR_SIZE_OFFSET &&
              pkgoff::contentOffset == PKG_CONTENT_OFFSET_OFFSET &&
              pkgoff::certSize == PKG_CERT_SIZE_OFFSET &&
              pkgoff::ticketSize == PKG_TICKET_SIZE_OFFSET &&
              pkgoff::tmdSize == PKG_TMD_SIZE_OFFSET && pkgoff::metaSize == PKG_META_SIZE_OFFSET &&
              pkgoff::reserved == PKG_RESERVED_OFFSET && pkgoff::crlSize == PKG_CRL_SIZE_OFFSET);
static_assert(kPackageHeaderSize == PKG_HEADER_SIZE && kTmdHeaderSize == ES_TMD_HEADER_SIZE &&
              kContentRecordSize == ES_CONTENT_RECORD_SIZE && kTicketSize == ES_TICKET_SIZE &&
              kBootTitleId == PKG_BOOT_TITLE_ID);

namespace {

// Sets the text and leaves error.code as it was; refuse below sets both.
bool fail(DecodeError& error, std::string what) {
    error.what = std::move(what);
    return false;
}

std::string num(uint64_t v) {
    return std::to_string(v);
}

void append(Bytes& out, const Bytes& b) {
    out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

// XOR with a constant maps different title IDs to different ticket IDs. Title 0x0001000156415244
// gets 0x7a10000156415244, since 0x7a11 ^ 0x0001 is 0x7a10.
uint64_t defaultTicketId(uint64_t titleId) {
    // Unique per title and recognisable in listings. Fixtures and their transcripts
    // depend on this value: keep it.
    return (uint64_t(0x7a11) << 48) ^ titleId;
}

// Makes one content record per input, in recipe order, which is the order buildPackage writes the
// data in and parsePackage expects it in. Size and hash cover the data without its padding. Throws
// std::invalid_argument for a recipe that breaks the limits on contents.
Tmd buildTmd(const PackageRecipe& recipe) {
    if (recipe.contents.size() > kMaxContents) {
        throw std::invalid_argument("more than 512 contents");
    }
    if (recipe.boot && recipe.contents.size() != 1) {
        throw std::invalid_argument("the boot program has exactly one content");
    }
    Tmd tmd;
    tmd.issuer = tmdIssuer();
    tmd.sysVersion = recipe.sysVersion;
    // buildTicket makes the same choice, so that both records name one title; change them
    // together.
    tmd.titleId = recipe.boot ? kBootTitleId : recipe.titleId;
    tmd.titleType = recipe.titleType;
    tmd.groupId = recipe.groupId;
    tmd.accessRights = recipe.accessRights;
    tmd.titleVersion = recipe.titleVersion;
    std::set<uint32_t> ids;
    for (const ContentInput& in : recipe.contents) {
        if (!ids.insert(in.contentId).second) {
            throw std::invalid_argument("content ID " + num(in.contentId) + " given twice");
        }
        ContentRecord c;
        c.contentId = in.contentId;
        c.index = in.index;
        c.type = in.type;
        c.size = in.data.size();
        c.hash = sha1(in.data);
        tmd.contents.push_back(c);
    }
    return tmd;
}

Ticket buildTicket(const PackageRecipe& recipe) {
    const TicketFields& f = recipe.ticket;
    Ticket t;
    t.issuer = ticketIssuer();
    t.titleId = recipe.boot ? kBootTitleId : recipe.titleId;
    // 0 stands for "derive it". The title ID has to be set first, so that a boot ticket derives
    // its ID from kBootTitleId.
    t.ticketId = f.ticketId != 0 ? f.ticketId : defaultTicketId(t.titleId);
    t.deviceId = f.deviceId;
    t.sysAccessMask = f.sysAccessMask;
    t.ticketVersion = f.ticketVersion;
    t.accessTitleId = f.accessTitleId;
    t.accessTitleMask = f.accessTitleMask;
    t.licenseType = f.licenseType;
    if (f.cidxMask) {
        t.cidxMask = *f.cidxMask;
    } else {
        // Bit i (most significant first) grants the content of index i.
        for (const ContentInput& c : recipe.contents) {
            // Content index 10 sets bit 0x80 >> 2 = 0x20 in byte 1. An index beyond the mask gets
            // no bit, as the write would land outside the array.
            if (c.index < kCidxMaskSize * 8) {
                t.cidxMask[c.index / 8] |= uint8_t(0x80 >> (c.index % 8));
            }
        }
    }
    if (!f.extension.empty()) {
        // Format version 1 goes with an extension. parsePackage refuses any nonzero version in the
        // boot program's ticket.
        t.formatVersion = 1;
        t.extension = f.extension;
    }
    return t;
}

Signers Signers::dev() {
    return Signers{devTmdSignerKey(), devTicketSignerKey(), devCertChain(), true};
}

// signRecord works on the encoded bytes in place, so fields changed in tmd afterwards need a new
// call. The key pointer in signers must not be null.
Bytes signedTmd(const Tmd& tmd, const Signers& signers) {
    Bytes raw = encodeTmd(tmd);
    signRecord(raw, *signers.tmd);
    return raw;
}

Bytes signedTicket(const Ticket& ticket, const Signers& signers) {
    Bytes raw = encodeTicket(ticket);
    signRecord(raw, *signers.ticket);
    return raw;
}

Bytes buildPackage(const PackageRecipe& recipe) {
    Tmd tmd = buildTmd(recipe);
    Bytes tmdRaw = encodeTmd(tmd);
    Bytes ticketRaw = encodeTicket(buildTicket(recipe));
    const Signers& sig = recipe.signers;
    // Without signing, the records stay as the encoder made them and the key pointers are not
    // touched.
    if (sig.sign) {
        signRecord(tmdRaw, *sig.tmd);
        signRecord(ticketRaw, *sig.ticket);
    }
    const Bytes& chain = sig.chain;

    PackageHeader h;
    h.certSize = uint32_t(chain.size());
    h.ticketSize = uint32_t(ticketRaw.size());
    h.tmdSize = uint32_t(tmdRaw.size());
    h.metaSize = uint32_t(recipe.meta.size());
    // Summed in 64 bits, then rounded up because parsePackage wants contentOffset on a multiple of
    // 32: sections ending at 3000 put the contents at 3008.
    uint64_t sectionsEnd = uint64_t(h.hdrSize) + h.certSize + h.ticketSize + h.tmdSize + h.metaSize;
    h.contentOffset = uint32_t(roundUp32(sectionsEnd));

    Bytes file = encodePackageHeader(h);
    append(file, chain);
    append(file, ticketRaw);
    append(file, tmdRaw);
    append(file, recipe.meta);
    file.resize(h.contentOffset, 0);
    for (const ContentInput& c : recipe.contents) {
        append(file, c.data);
        // Each content is filled with zeros to a multiple of 16, the last one too: 100 bytes take
        // 112. parsePackage refuses a file that lacks this padding or has other bytes in it.
        file.resize(roundUp16(file.size()), 0);
    }
    return file;
}

namespace {

bool refuse(DecodeError& error, int32_t code, std::string what) {
    error.what = std::move(what);
    error.code = code;
    return false;
}

bool refuse(DecodeError& error, const Verdict& v) {
    return refuse(error, v.code, v.why);
}

// A caller that passes no list gets no warnings; they do not change the result.
void warn(std::vector<PackageWarning>* warnings, const char* name, std::string what) {
    if (warnings != nullptr) {
        warnings->push_back({name, std::move(what)});
    }
}

PackageHeader headerOf(const PkgLayout& l) {
    return PackageHeader{l.hdrSize, l.contentOffset, l.certSize, l.ticketSize,
                         l.tmdSize, l.metaSize,      l.reserved, l.crlSize};
}

std::string sectionName(uint32_t which) {
    static const char* const names[] = {"certificate chain", "ticket", "TMD"};
    return names[which];
}

// verify's words for what keeps the import from reading a package, with the places.
std::string layoutProblem(PkgFault fault, const PkgLayout& l, ByteSpan file) {
    const uint8_t* tmd = file.data() + l.tmdAt;
    switch (fault) {
        case PKG_EMPTY_HEADER:
            return "hdrSize is 0: the import stops at an empty header";
        case PKG_SHORT_FILE:
            return "file of " + num(l.length) + " bytes is shorter than the 32-byte header";
        case PKG_SECTIONS_PAST_FILE: {
            uint64_t at[] = {l.certAt, l.ticketAt, l.tmdAt};
            uint32_t length[] = {l.certSize, l.ticketSize, l.tmdSize};
            return sectionName(l.pastSection) + " at " + num(at[l.pastSection]) + " of " +
                   num(length[l.pastSection]) + " bytes runs past the end of the " + num(l.length) +
                   "-byte file";
        }
        case PKG_NO_CHAIN:
            return "no certificate chain (certSize is 0)";
        case PKG_SHORT_TMD:
            return "tmdSize " + num(l.tmdSize) + " is shorter than the TMD's " +
                   num(kTmdHeaderSize) + "-byte header";
        case PKG_SHORT_TICKET:
            return "ticketSize " + num(l.ticketSize) +
                   " is shorter than the ticket's own length (676, and its extension when its "
                   "format version is not 0)";
        case PKG_RECORDS_PAST_TMD:
            return "TMD length " + num(l.tmdSize) + " but numContents " + num(l.numContents) +
                   " needs " + num(tmdSizeFor(l.numContents));
        case PKG_BOOT_RECORD_PAST_TMD:
            return "the boot program's TMD of " + num(l.tmdSize) +
                   " bytes holds no content record (the boot import sends the first content)";
        case PKG_CONTENTS_PAST_FILE: {
            if (l.contentOffset > l.length) {
                return "contentOffset " + num(l.contentOffset) + " is past the end of the " +
                       num(l.length) + "-byte file";
            }
            uint64_t at = l.contentOffset;
            for (uint32_t i = 0; i < l.pastContent; i++) {
                at += pkgContentSentLength(tmd, i);
            }
            return "content " + num(l.pastContent) + " at " + num(at) + " of " +
                   num(tmdContentSizeLow(tmd, l.pastContent)) + " bytes (" +
                   num(pkgContentSentLength(tmd, l.pastContent)) +
                   " padded) runs past the end of the " + num(l.length) + "-byte file";
        }
        default:
            return "";
    }
}

}  // namespace

bool parsePackage(ByteSpan file, Package& pkg, DecodeError& error, const PackageCheck& check,
                  std::vector<PackageWarning>* warnings) {
    Package p;
    uint64_t size = file.size();
    if (size > check.stagingLimit) {
        return refuse(error, kErrBadRecord,
                      "file of " + num(size) + " bytes is larger than the " +
                          num(check.stagingLimit) + "-byte staging memory the import loads into");
    }
    // Where everything lies, read by the import's own routine: what it cannot read is
    // refused here for the same reason, before any record is looked at.
    PkgLayout l;
    if (PkgFault fault = pkgReadLayout(file.data(), size, &l); fault != PKG_OK) {
        error.fault = fault;
        return refuse(error, fault == PKG_NO_CHAIN ? kErrUntrusted : kErrBadRecord,
                      layoutProblem(fault, l, file));
    }
    p.header = headerOf(l);
    const PackageHeader& h = p.header;
    p.certChain.assign(file.begin() + l.certAt, file.begin() + l.ticketAt);
    // The client sends the ticket by its own length; the boot import its 676 bytes.
    p.ticketRaw.assign(file.begin() + l.ticketAt, file.begin() + l.ticketAt + l.ticketLength);
    p.tmdRaw.assign(file.begin() + l.tmdAt, file.begin() + l.sectionsEnd);
    if (h.hdrSize < kPackageHeaderSize) {
        warn(warnings, "short-header",
             "hdrSize " + num(h.hdrSize) +
                 " is below 32: the certificate chain starts inside the header (the import "
                 "reads it from there)");
    }
    if (l.ticketLength < h.ticketSize) {
        warn(warnings, "ticket-section-longer",
             "the ticket section of " + num(h.ticketSize) + " bytes holds a ticket of " +
                 num(l.ticketLength) + " (the import sends the ticket alone)");
    }
    // The metadata and the CRL follow the TMD; the import never reads them.
    const uint64_t metaAt = l.sectionsEnd;
    const uint64_t crlAt = metaAt + h.metaSize;
    const uint64_t crlEnd = crlAt + h.crlSize;
    if (metaAt < size) {
        p.meta.assign(file.begin() + metaAt, file.begin() + std::min<uint64_t>(crlAt, size));
    }
    auto pastFile = [&](const char* name, uint64_t at, uint32_t length, const char* warning) {
        if (length > 0 && at + length > size) {
            warn(warnings, warning,
                 std::string(name) + " at " + num(at) + " of " + num(length) +
                     " bytes runs past the end of the " + num(size) +
                     "-byte file (the import does not read it)");
        }
    };
    pastFile("metadata", metaAt, h.metaSize, "metadata-past-file");
    pastFile("CRL", crlAt, h.crlSize, "crl-past-file");
    // Where the sections that lie in the file end.
    uint64_t sectionsInFile = crlEnd <= size ? crlEnd : crlAt <= size ? crlAt : metaAt;
    // The import sends the contents from where contentOffset says, whatever lies there.
    if (h.contentOffset < sectionsInFile) {
        warn(warnings, "contents-over-sections",
             "contentOffset " + num(h.contentOffset) +
                 " lies inside the header or the sections, which end at " + num(sectionsInFile) +
                 " (the import sends the contents from there)");
    }

    auto unaligned = [&] {
        return refuse(error, kErrInvalid,
                      "contentOffset " + num(h.contentOffset) + " is not a multiple of 32");
    };
    // The records, checked as the service checks what the import sends, in its order.
    if (l.boot) {
        // One request, which the client refuses before it is made when its content would
        // go as 0 bytes or from an unaligned place.
        if (pkgContentSentLength(p.tmdRaw.data(), 0) == 0) {
            return refuse(error, kErrInvalid,
                          "the boot program's content is sent as 0 bytes, which the client "
                          "refuses");
        }
        if (!pkgContentsAligned(&l)) {
            return unaligned();
        }
        // The boot import sends the ticket's 676-byte record alone, so an extension never
        // arrives and the ticket's signature, which covers it, cannot check.
        if (p.ticketRaw[tikoff::formatVersion] != 0) {
            return refuse(error, kErrBadRecord,
                          "the boot program's ticket carries an extension, which the boot "
                          "import does not send");
        }
    }
    Verdict v = checkTicket(p.ticketRaw, p.certChain, check.root, check.deviceId, p.ticket);
    if (v.ok()) {
        v = checkTmd(p.tmdRaw, p.certChain, check.root, p.tmd);
    }
    if (v.ok()) {
        v = checkTicketForTmd(p.ticket, p.tmd);
    }
    if (!v.ok()) {
        return refuse(error, v);
    }
    if (!check.deviceId && p.ticket.deviceId != 0) {
        char b[16];
        std::snprintf(b, sizeof b, "0x%08x", p.ticket.deviceId);
        warn(warnings, "device-bound", std::string("the ticket imports only on device ") + b);
    }
    // Each content as its data request carries it: from contentOffset (the client refuses
    // an unaligned one), its padding zero, then its hash at its end.
    if (l.sent > 0 && !pkgContentsAligned(&l)) {
        return unaligned();
    }
    uint64_t at = h.contentOffset;
    for (uint32_t i = 0; i < l.sent; i++) {
        const ContentRecord& c = p.tmd.contents[i];
        uint32_t sent = pkgContentSentLength(p.tmdRaw.data(), i);
        ByteSpan data = file.subspan(at, sent);
        if (Verdict pad = checkContentPadding(data.subspan(c.size), i, c.contentId); !pad.ok()) {
            return refuse(error, pad);
        }
        ByteSpan plain = data.first(c.size);
        if (sha1(plain) != c.hash) {
            return refuse(error, kErrHashMismatch,
                          "content " + num(i) + " (ID " + num(c.contentId) +
                              "): hash does not match its TMD record");
        }
        p.contents.emplace_back(plain.begin(), plain.end());
        at += sent;
    }
    if (at < size) {
        warn(warnings, "trailing-bytes",
             num(size - at) + " bytes after the last content (the import does not read them)");
    }
    pkg = std::move(p);
    return true;
}

namespace {

// Where the sections lie, by the import's reading; false when the chain, ticket or TMD
// is not inside the file.
bool locate(ByteSpan file, PackageHeader& h, DecodeError& error) {
    PkgLayout l;
    PkgFault fault = pkgReadLayout(file.data(), file.size(), &l);
    if (fault == PKG_EMPTY_HEADER || fault == PKG_SHORT_FILE || fault == PKG_SECTIONS_PAST_FILE) {
        return fail(error, "the certificate chain, ticket or TMD runs past the file");
    }
    h = headerOf(l);
    return true;
}

}  // namespace

bool reportSignatures(ByteSpan file, const TrustRoot& root, SignatureReport& r,
                      DecodeError& error) {
    PackageHeader h;
    if (!locate(file, h, error)) {
        return false;
    }
    ByteSpan chain = file.subspan(h.hdrSize, h.certSize);
    ByteSpan ticket = file.subspan(h.hdrSize + h.certSize, h.ticketSize);
    ByteSpan tmd = file.subspan(uint64_t(h.hdrSize) + h.certSize + h.ticketSize, h.tmdSize);
    r.certs = describeChain(chain, root);
    // The signers whose certificates are good, so that a record's own signature is
    // told even when the chain fails elsewhere.
    CheckedChain known;
    // Steps through the chain one certificate at a time, with k as the matching entry of r.certs,
    // so describeChain has to report one entry per kCertSize bytes. Certificates that are not
    // good, or give no key, are left out.
    for (size_t off = 0, k = 0; off + kCertSize <= chain.size(); off += kCertSize, k++) {
        if (r.certs[k].status == SigStatus::kGood) {
            if (KeyRef key = certificateKey(chain.subspan(off, kCertSize))) {
                // Records name their signer by the text in their issuer field, and find is asked
                // for exactly that text, so the name is joined in the same issuer/name form.
                known.signers.push_back({r.certs[k].issuer + "/" + r.certs[k].name, key});
            }
        }
    }
    // A record too short to hold its issuer field counts as bad, as does one whose signer is not
    // among the good certificates. The issuer text may fill its field without a terminating zero,
    // hence strnlen.
    auto status = [&](ByteSpan raw, uint32_t issuerAt) {
        if (raw.size() <= issuerAt + kIssuerSize) {
            return SigStatus::kBad;
        }
        if (be32(raw.data()) == kSigNone) {
            return SigStatus::kUnsigned;
        }
        const char* text = reinterpret_cast<const char*>(raw.data() + issuerAt);
        const CheckedChain::Signer* s = known.find(std::string(text, strnlen(text, kIssuerSize)));
        return s != nullptr ? checkRecordSignature(raw, *s->key) : SigStatus::kBad;
    };
    // The section may be longer than the ticket in it, and bytes after the ticket must not enter
    // the signature check. A length of 0 falls back to the whole section.
    uint64_t ticketLen = std::min<uint64_t>(ticketLength(ticket), ticket.size());
    r.ticket = status(ticket.first(ticketLen == 0 ? ticket.size() : ticketLen), tikoff::issuer);
    r.tmd = status(tmd, tmdoff::issuer);
    return true;
}

bool resignPackage(Bytes& file, const Signers& signers, DecodeError& error) {
    PackageHeader h;
    if (!locate(file, h, error)) {
        return false;
    }
    uint64_t ticketAt = uint64_t(h.hdrSize) + h.certSize;
    uint64_t tmdAt = ticketAt + h.ticketSize;
    uint64_t ticketLen = ticketLength(ByteSpan(file).subspan(ticketAt, h.ticketSize));
    if (ticketLen == 0 || ticketLen > h.ticketSize) {
        ticketLen = h.ticketSize;
    }
    if (ticketLen <= kSignedFrom || h.tmdSize <= kSignedFrom) {
        return fail(error, "the ticket or TMD is too short to carry a signature");
    }
    Bytes ticket(file.begin() + ticketAt, file.begin() + ticketAt + ticketLen);
    Bytes tmd(file.begin() + tmdAt, file.begin() + tmdAt + h.tmdSize);
    signRecord(ticket, *signers.ticket);
    signRecord(tmd, *signers.tmd);
    std::copy(ticket.begin(), ticket.end(), file.begin() + ticketAt);
    std::copy(tmd.begin(), tmd.end(), file.begin() + tmdAt);
    if (signers.chain.empty()) {
        return true;
    }
    if (h.hdrSize < kPackageHeaderSize) {
        return fail(error, "a header shorter than 32 bytes, which a new header would overwrite");
    }
    if (signers.chain.size() % 32 != 0) {
        return fail(error, "a chain that is not a multiple of 32 bytes long");
    }
    int64_t delta = int64_t(signers.chain.size()) - int64_t(h.certSize);
    Bytes out(file.begin(), file.begin() + h.hdrSize);
    append(out, signers.chain);
    out.insert(out.end(), file.begin() + h.hdrSize + h.certSize, file.end());
    h.certSize = uint32_t(signers.chain.size());
    h.contentOffset = uint32_t(int64_t(h.contentOffset) + delta);
    Bytes head = encodePackageHeader(h);
    std::copy(head.begin(), head.end(), out.begin());
    file = std::move(out);
    return true;
}

}  // namespace titles
