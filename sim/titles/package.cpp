#include "sim/titles/package.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "runtime/endian.h"

namespace titles {
namespace {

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

uint64_t defaultTicketId(uint64_t titleId) {
    // Unique per title and recognisable in listings. Fixtures and their transcripts
    // depend on this value: keep it.
    return (uint64_t(0x7a11) << 48) ^ titleId;
}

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
            if (c.index < kCidxMaskSize * 8) {
                t.cidxMask[c.index / 8] |= uint8_t(0x80 >> (c.index % 8));
            }
        }
    }
    if (!f.extension.empty()) {
        t.formatVersion = 1;
        t.extension = f.extension;
    }
    return t;
}

Signers Signers::dev() {
    return Signers{devTmdSignerKey(), devTicketSignerKey(), devCertChain(), true};
}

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

void warn(std::vector<PackageWarning>* warnings, const char* name, std::string what) {
    if (warnings != nullptr) {
        warnings->push_back({name, std::move(what)});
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
    if (!decodePackageHeader(file, p.header, error)) {
        error.code = kErrBadRecord;
        return false;
    }
    const PackageHeader& h = p.header;
    if (h.hdrSize < kPackageHeaderSize) {
        return refuse(error, kErrBadRecord, "hdrSize " + num(h.hdrSize) + " is below 32");
    }
    if (h.certSize == 0) {
        return refuse(error, kErrUntrusted, "no certificate chain (certSize is 0)");
    }
    // Sections, in file order; 64-bit sums so that no length wraps. The import reads the
    // chain, the ticket and the TMD; the metadata and the CRL it never reads.
    struct Section {
        const char* name;
        uint32_t length;
        Bytes* into;
        const char* warning;  // set for a section the import does not read
    };
    Section sections[] = {{"certificate chain", h.certSize, &p.certChain, nullptr},
                          {"ticket", h.ticketSize, &p.ticketRaw, nullptr},
                          {"TMD", h.tmdSize, &p.tmdRaw, nullptr},
                          {"metadata", h.metaSize, &p.meta, "metadata-past-file"},
                          {"CRL", h.crlSize, nullptr, "crl-past-file"}};
    uint64_t off = h.hdrSize;
    uint64_t sectionsEnd = off;
    uint64_t unreadEnd = off;
    for (const Section& s : sections) {
        std::string where = std::string(s.name) + " at " + num(off) + " of " + num(s.length) +
                            " bytes runs past the end of the " + num(size) + "-byte file";
        if (off + s.length > size && (s.length > 0 || s.warning == nullptr)) {
            if (s.warning == nullptr) {
                return refuse(error, kErrBadRecord, where);
            }
            warn(warnings, s.warning, where + " (the import does not read it)");
            if (s.into != nullptr && off < size) {
                s.into->assign(file.begin() + off, file.end());
            }
        } else if (s.into != nullptr) {
            s.into->assign(file.begin() + off, file.begin() + off + s.length);
        }
        off += s.length;
        if (s.warning == nullptr) {
            sectionsEnd = off;
        } else if (off <= size) {
            unreadEnd = off;  // the metadata and the CRL, inside the file, end here
        }
    }
    if (h.contentOffset % 32 != 0) {
        return refuse(error, kErrInvalid,
                      "contentOffset " + num(h.contentOffset) + " is not a multiple of 32");
    }
    if (h.contentOffset < sectionsEnd) {
        return refuse(error, kErrBadRecord,
                      "contentOffset " + num(h.contentOffset) +
                          " lies inside the sections, which end at " + num(sectionsEnd));
    }
    // Contents may lie over the metadata or the CRL: the import never reads them.
    if (h.contentOffset >= sectionsEnd && h.contentOffset < unreadEnd) {
        warn(warnings, "contents-over-sections",
             "contentOffset " + num(h.contentOffset) + " lies inside the metadata or the CRL, " +
                 "which end at " + num(unreadEnd) + " (the import does not read them)");
    }
    if (h.contentOffset > size) {
        return refuse(error, kErrBadRecord,
                      "contentOffset " + num(h.contentOffset) + " is past the end of the " +
                          num(size) + "-byte file");
    }
    if (!decodeTicket(p.ticketRaw, p.ticket, error) || !decodeTmd(p.tmdRaw, p.tmd, error)) {
        error.code = kErrBadRecord;
        return false;
    }
    Verdict v = checkTicketFields(p.ticket);
    if (v.ok()) {
        v = checkTmdFields(p.tmd);
    }
    CheckedChain chain;
    if (v.ok()) {
        v = checkChain(p.certChain, check.root, chain);
    }
    if (v.ok()) {
        v = checkRecordSigner(p.ticketRaw, p.ticket.issuer, chain, kSignsTickets);
    }
    if (v.ok()) {
        v = checkRecordSigner(p.tmdRaw, p.tmd.issuer, chain, kSignsTmds);
    }
    if (v.ok()) {
        v = checkContentSizes(p.tmd);
    }
    if (v.ok()) {
        v = checkTicketForTmd(p.ticket, p.tmd);
    }
    if (v.ok() && check.deviceId) {
        v = checkTicketDevice(p.ticket, *check.deviceId);
    }
    if (!v.ok()) {
        return refuse(error, v);
    }
    if (!check.deviceId && p.ticket.deviceId != 0) {
        char b[16];
        std::snprintf(b, sizeof b, "0x%08x", p.ticket.deviceId);
        warn(warnings, "device-bound", std::string("the ticket imports only on device ") + b);
    }
    bool boot = p.tmd.titleId == kBootTitleId;
    // The boot import sends the ticket's 676-byte record alone, so an extension never
    // arrives and the ticket's signature, which covers it, cannot check.
    if (boot && p.ticket.formatVersion != 0) {
        return refuse(error, kErrBadRecord,
                      "the boot program's ticket carries an extension, which the boot import "
                      "does not send");
    }
    uint64_t at = h.contentOffset;
    for (size_t i = 0; i < p.tmd.contents.size(); i++) {
        const ContentRecord& c = p.tmd.contents[i];
        uint64_t padded = roundUp16(c.size);
        if (c.size > size || at + padded > size) {
            return refuse(error, kErrBadRecord,
                          "content " + num(i) + " at " + num(at) + " of " + num(c.size) +
                              " bytes (" + num(padded) + " padded) runs past the end of the " +
                              num(size) + "-byte file");
        }
        ByteSpan data = file.subspan(at, c.size);
        if (sha1(data) != c.hash) {
            return refuse(error, kErrHashMismatch,
                          "content " + num(i) + " (ID " + num(c.contentId) +
                              "): hash does not match its TMD record");
        }
        // The service checks the padding it receives by the same rule.
        if (Verdict pad =
                checkContentPadding(file.subspan(at + c.size, padded - c.size), i, c.contentId);
            !pad.ok()) {
            return refuse(error, pad);
        }
        p.contents.emplace_back(data.begin(), data.end());
        at += padded;
    }
    if (at != size) {
        warn(warnings, "trailing-bytes",
             num(size - at) + " bytes after the last content (the import does not read them)");
    }
    pkg = std::move(p);
    return true;
}

namespace {

// Where the sections lie; false when the chain, ticket or TMD is not inside the file.
bool locate(ByteSpan file, PackageHeader& h, DecodeError& error) {
    if (!decodePackageHeader(file, h, error)) {
        return false;
    }
    if (h.hdrSize < kPackageHeaderSize ||
        uint64_t(h.hdrSize) + h.certSize + h.ticketSize + h.tmdSize > file.size()) {
        return fail(error, "the certificate chain, ticket or TMD runs past the file");
    }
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
    for (size_t off = 0, k = 0; off + kCertSize <= chain.size(); off += kCertSize, k++) {
        if (r.certs[k].status == SigStatus::kGood) {
            if (KeyRef key = certificateKey(chain.subspan(off, kCertSize))) {
                known.signers.push_back({r.certs[k].issuer + "/" + r.certs[k].name, key});
            }
        }
    }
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
