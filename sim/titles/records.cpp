/*
 * Converts title records between plain structs and the big-endian byte layouts that records.h
 * describes. The encoders start from a zero-filled buffer and write fields at named offsets, so
 * ranges without a field, such as signature padding, come out zero. The decoders check the length
 * before they read a field and report a refusal through DecodeError, while the encoders throw. The
 * view builders copy straight from a raw record and check nothing, so the record has to be
 * well-formed before it reaches them. Signatures pass through as plain bytes; nothing here
 * computes or verifies one.
 */
#include "sim/titles/records.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "runtime/endian.h"

namespace titles {
namespace {

// The copy length comes from the array's type, so it follows the member's declaration in
// records.h. The caller must have N bytes available at p.
template <size_t N>
void putArray(uint8_t* p, const std::array<uint8_t, N>& a) {
    std::memcpy(p, a.data(), N);
}

template <size_t N>
void getArray(const uint8_t* p, std::array<uint8_t, N>& a) {
    std::memcpy(a.data(), p, N);
}

// Sets only the words and leaves error.code as it was. The false result lets a decoder report and
// leave in one statement.
bool fail(DecodeError& error, std::string what) {
    error.what = std::move(what);
    return false;
}

}  // namespace

void putText(uint8_t* p, uint32_t width, const std::string& text) {
    // The comparison is >= to keep one byte for the NUL: with width 64, 63 characters fit and 64
    // throw.
    if (text.size() >= width) {
        throw std::invalid_argument("text longer than " + std::to_string(width - 1) + ": " + text);
    }
    // Clearing the whole field first makes the bytes after the text zero whatever p held before.
    std::memset(p, 0, width);
    std::memcpy(p, text.data(), text.size());
}

// The width bound keeps the scan inside the field when no NUL is there; the result then has all
// width characters, a length that putText refuses to write back.
std::string getText(const uint8_t* p, uint32_t width) {
    uint32_t n = 0;
    while (n < width && p[n] != 0) {
        n++;
    }
    return std::string(reinterpret_cast<const char*>(p), n);
}

Bytes encodeTmd(const Tmd& tmd) {
    // Checked before the count sizes the buffer and is narrowed to the 16-bit numContents.
    if (tmd.contents.size() > kMaxContents) {
        throw std::invalid_argument("more than 512 contents");
    }
    uint32_t n = uint32_t(tmd.contents.size());
    // Two contents give 484 + 2 × 36 = 556 bytes. The zero fill also supplies sigPad and tail,
    // which have no member in Tmd.
    Bytes raw(tmdSizeFor(n), 0);
    uint8_t* p = raw.data();
    setBe32(p + tmdoff::sigType, tmd.sigType);
    putArray(p + tmdoff::signature, tmd.signature);
    putText(p + tmdoff::issuer, kIssuerSize, tmd.issuer);
    p[tmdoff::version] = tmd.version;
    setBe64(p + tmdoff::sysVersion, tmd.sysVersion);
    setBe64(p + tmdoff::titleId, tmd.titleId);
    setBe32(p + tmdoff::titleType, tmd.titleType);
    setBe16(p + tmdoff::groupId, tmd.groupId);
    putArray(p + tmdoff::reserved, tmd.reserved);
    setBe32(p + tmdoff::accessRights, tmd.accessRights);
    setBe16(p + tmdoff::titleVersion, tmd.titleVersion);
    // Taken from the vector, so the count always agrees with the buffer length, as decodeTmd
    // demands.
    setBe16(p + tmdoff::numContents, uint16_t(n));
    setBe16(p + tmdoff::bootIndex, tmd.bootIndex);
    for (uint32_t i = 0; i < n; i++) {
        const ContentRecord& c = tmd.contents[i];
        uint8_t* r = p + kTmdHeaderSize + i * kContentRecordSize;
        setBe32(r + contentoff::contentId, c.contentId);
        setBe16(r + contentoff::index, c.index);
        setBe16(r + contentoff::type, c.type);
        setBe64(r + contentoff::size, c.size);
        putArray(r + contentoff::hash, c.hash);
    }
    return raw;
}

bool decodeTmd(ByteSpan raw, Tmd& tmd, DecodeError& error) {
    // Has to come first: numContents lies at bytes 478 and 479, inside the fixed header, and is
    // read before the full length can be known.
    if (raw.size() < kTmdHeaderSize) {
        return fail(error, "TMD of " + std::to_string(raw.size()) + " bytes is shorter than " +
                               std::to_string(kTmdHeaderSize));
    }
    const uint8_t* p = raw.data();
    uint32_t n = be16(p + tmdoff::numContents);
    if (n > kMaxContents) {
        return fail(error, "TMD numContents " + std::to_string(n) + " above 512");
    }
    // An exact match, so trailing bytes are refused as well as missing ones: numContents 3 needs
    // 592 bytes, and 593 fails. After this check the record loop below cannot run past raw.
    if (raw.size() != tmdSizeFor(n)) {
        return fail(error, "TMD length " + std::to_string(raw.size()) + " but numContents " +
                               std::to_string(n) + " needs " + std::to_string(tmdSizeFor(n)));
    }
    // A fresh value, so nothing that tmd held before, its old contents included, survives a
    // successful decode. A refusal returns earlier and leaves tmd untouched.
    Tmd t;
    t.sigType = be32(p + tmdoff::sigType);
    getArray(p + tmdoff::signature, t.signature);
    t.issuer = getText(p + tmdoff::issuer, kIssuerSize);
    t.version = p[tmdoff::version];
    t.sysVersion = be64(p + tmdoff::sysVersion);
    t.titleId = be64(p + tmdoff::titleId);
    t.titleType = be32(p + tmdoff::titleType);
    t.groupId = be16(p + tmdoff::groupId);
    getArray(p + tmdoff::reserved, t.reserved);
    t.accessRights = be32(p + tmdoff::accessRights);
    t.titleVersion = be16(p + tmdoff::titleVersion);
    t.bootIndex = be16(p + tmdoff::bootIndex);
    t.contents.resize(n);
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* r = p + kTmdHeaderSize + i * kContentRecordSize;
        ContentRecord& c = t.contents[i];
        c.contentId = be32(r + contentoff::contentId);
        c.index = be16(r + contentoff::index);
        c.type = be16(r + contentoff::type);
        c.size = be64(r + contentoff::size);
        getArray(r + contentoff::hash, c.hash);
    }
    tmd = std::move(t);
    return true;
}

Bytes encodeTicket(const Ticket& ticket) {
    bool extended = ticket.formatVersion != 0;
    // Both sides are bools, so != acts as exclusive or: formatVersion 1 without an extension
    // throws, and so does formatVersion 0 with one.
    if (extended != !ticket.extension.empty()) {
        throw std::invalid_argument("a ticket has an extension exactly when formatVersion != 0");
    }
    // The minimum of 8 covers the kind and size words. With fewer bytes, the size written at
    // offset 680 below would run past the end of the buffer.
    if (extended &&
        (ticket.extension.size() < 8 || ticket.extension.size() > kMaxTicketExtension)) {
        throw std::invalid_argument("ticket extension of " +
                                    std::to_string(ticket.extension.size()) + " bytes");
    }
    Bytes raw(kTicketSize, 0);
    uint8_t* p = raw.data();
    setBe32(p + tikoff::sigType, ticket.sigType);
    putArray(p + tikoff::signature, ticket.signature);
    putText(p + tikoff::issuer, kIssuerSize, ticket.issuer);
    p[tikoff::formatVersion] = ticket.formatVersion;
    p[tikoff::reservedByte] = ticket.reservedByte;
    setBe64(p + tikoff::ticketId, ticket.ticketId);
    setBe32(p + tikoff::deviceId, ticket.deviceId);
    setBe64(p + tikoff::titleId, ticket.titleId);
    setBe16(p + tikoff::sysAccessMask, ticket.sysAccessMask);
    setBe16(p + tikoff::ticketVersion, ticket.ticketVersion);
    setBe32(p + tikoff::accessTitleId, ticket.accessTitleId);
    setBe32(p + tikoff::accessTitleMask, ticket.accessTitleMask);
    p[tikoff::licenseType] = ticket.licenseType;
    putArray(p + tikoff::viewExtra, ticket.viewExtra);
    putArray(p + tikoff::cidxMask, ticket.cidxMask);
    putArray(p + tikoff::limits, ticket.limits);
    if (extended) {
        raw.insert(raw.end(), ticket.extension.begin(), ticket.extension.end());
        // Goes through raw.data() because the insert may have moved the buffer and left p
        // dangling. It overwrites bytes 4 to 7 of the extension with the real length, whatever the
        // caller put there: a 20-byte extension gives a 696-byte ticket with 20 in this word.
        setBe32(raw.data() + tikoff::extensionSize, uint32_t(ticket.extension.size()));
    }
    return raw;
}

// Zero can stand for "too short" because a real length is at least 676. The result is only what
// the ticket claims and may exceed raw.size(), so the caller has to compare the two.
uint64_t ticketLength(ByteSpan raw) {
    if (raw.size() < kTicketSize) {
        return 0;
    }
    if (raw[tikoff::formatVersion] == 0) {
        return kTicketSize;
    }
    if (raw.size() < tikoff::extensionSize + 4) {
        return 0;
    }
    // Widened to 64 bits before adding: in 32 bits, an extensionSize of 0xFFFFFFFF would wrap to a
    // length of 675.
    return uint64_t(kTicketSize) + be32(raw.data() + tikoff::extensionSize);
}

bool decodeTicket(ByteSpan raw, Ticket& ticket, DecodeError& error) {
    if (raw.size() < kTicketSize) {
        return fail(error, "ticket of " + std::to_string(raw.size()) + " bytes is shorter than " +
                               std::to_string(kTicketSize));
    }
    uint64_t want = ticketLength(raw);
    // Only reached with a nonzero formatVersion and 676 to 683 bytes, since anything shorter was
    // refused above.
    if (want == 0) {
        return fail(error, "ticket with formatVersion " +
                               std::to_string(raw[tikoff::formatVersion]) +
                               " ends before its extensionSize");
    }
    if (want != raw.size()) {
        return fail(error, "ticket length " + std::to_string(raw.size()) +
                               " but its own fields give " + std::to_string(want));
    }
    if (raw[tikoff::formatVersion] != 0) {
        uint32_t ext = be32(raw.data() + tikoff::extensionSize);
        // By now raw.size() is at least 684 and equals 676 + ext, so ext is already 8 or more. The
        // upper bound is the one that refuses here, for example at 16385.
        if (ext < 8 || ext > kMaxTicketExtension) {
            return fail(error, "ticket extensionSize " + std::to_string(ext) + " outside 8.." +
                                   std::to_string(kMaxTicketExtension));
        }
    }
    const uint8_t* p = raw.data();
    Ticket t;
    t.sigType = be32(p + tikoff::sigType);
    getArray(p + tikoff::signature, t.signature);
    t.issuer = getText(p + tikoff::issuer, kIssuerSize);
    t.formatVersion = p[tikoff::formatVersion];
    t.reservedByte = p[tikoff::reservedByte];
    t.ticketId = be64(p + tikoff::ticketId);
    t.deviceId = be32(p + tikoff::deviceId);
    t.titleId = be64(p + tikoff::titleId);
    t.sysAccessMask = be16(p + tikoff::sysAccessMask);
    t.ticketVersion = be16(p + tikoff::ticketVersion);
    t.accessTitleId = be32(p + tikoff::accessTitleId);
    t.accessTitleMask = be32(p + tikoff::accessTitleMask);
    t.licenseType = p[tikoff::licenseType];
    getArray(p + tikoff::viewExtra, t.viewExtra);
    getArray(p + tikoff::cidxMask, t.cidxMask);
    getArray(p + tikoff::limits, t.limits);
    if (t.formatVersion != 0) {
        // Keeps the kind and size words at the front, the form encodeTicket takes. The length
        // check above guarantees that everything after byte 676 belongs to the extension.
        t.extension.assign(raw.begin() + kTicketSize, raw.end());
    }
    ticket = std::move(t);
    return true;
}

// Trusts numContents and never looks at rawTmd.size(), so the span must already satisfy the length
// rule of decodeTmd. Two contents give a view of 92 + 2 × 16 = 124 bytes.
Bytes tmdViewFromRaw(ByteSpan rawTmd) {
    const uint8_t* p = rawTmd.data();
    uint32_t n = be16(p + tmdoff::numContents);
    Bytes v(tmdViewSizeFor(n), 0);
    uint8_t* q = v.data();
    q[tmdviewoff::version] = p[tmdoff::version];
    // Plain copies are enough because the view is big-endian like the raw record; no value is
    // converted on the way.
    std::memcpy(q + tmdviewoff::sysVersion, p + tmdoff::sysVersion, 8);
    std::memcpy(q + tmdviewoff::titleId, p + tmdoff::titleId, 8);
    std::memcpy(q + tmdviewoff::titleType, p + tmdoff::titleType, 4);
    std::memcpy(q + tmdviewoff::groupId, p + tmdoff::groupId, 2);
    std::memcpy(q + tmdviewoff::reserved, p + tmdoff::reserved, 62);
    std::memcpy(q + tmdviewoff::titleVersion, p + tmdoff::titleVersion, 2);
    std::memcpy(q + tmdviewoff::numContents, p + tmdoff::numContents, 2);
    // Each 36-byte record shrinks to 16 bytes: ID, index, type and size go over, and the hash is
    // left out.
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* r = p + kTmdHeaderSize + i * kContentRecordSize;
        uint8_t* c = q + tmdviewoff::contents + i * kTmdViewContentSize;
        std::memcpy(c + tmdviewoff::cContentId, r + contentoff::contentId, 4);
        std::memcpy(c + tmdviewoff::cIndex, r + contentoff::index, 2);
        std::memcpy(c + tmdviewoff::cType, r + contentoff::type, 2);
        std::memcpy(c + tmdviewoff::cSize, r + contentoff::size, 8);
    }
    return v;
}

// Needs at least 676 readable bytes and does not check for them. An extension is ignored, so the
// view has the same size for every formatVersion.
Bytes ticketViewFromRaw(ByteSpan rawTicket) {
    const uint8_t* p = rawTicket.data();
    Bytes v(kTicketViewSize, 0);
    uint8_t* q = v.data();
    q[tikviewoff::version] = p[tikoff::formatVersion];
    std::memcpy(q + tikviewoff::ticketId, p + tikoff::ticketId, 8);
    std::memcpy(q + tikviewoff::deviceId, p + tikoff::deviceId, 4);
    std::memcpy(q + tikviewoff::titleId, p + tikoff::titleId, 8);
    std::memcpy(q + tikviewoff::sysAccessMask, p + tikoff::sysAccessMask, 2);
    std::memcpy(q + tikviewoff::ticketVersion, p + tikoff::ticketVersion, 2);
    std::memcpy(q + tikviewoff::accessTitleId, p + tikoff::accessTitleId, 4);
    std::memcpy(q + tikviewoff::accessTitleMask, p + tikoff::accessTitleMask, 4);
    q[tikviewoff::licenseType] = p[tikoff::licenseType];
    // Fills view bytes 37 to 85, right up to cidxMask at 86. The count must match the gap between
    // the offsets, as it must for limits, which runs from 150 to the view's end at 216.
    std::memcpy(q + tikviewoff::extra, p + tikoff::viewExtra, 49);
    std::memcpy(q + tikviewoff::cidxMask, p + tikoff::cidxMask, kCidxMaskSize);
    std::memcpy(q + tikviewoff::limits, p + tikoff::limits, 66);
    return v;
}

// Certificate has no members for the signature and the public key, so those ranges stay zero in
// the result. An issuer or name of 64 characters or more throws from putText.
Bytes encodeCertificate(const Certificate& cert) {
    Bytes raw(kCertSize, 0);
    uint8_t* p = raw.data();
    setBe32(p + certoff::sigType, cert.sigType);
    putText(p + certoff::issuer, kIssuerSize, cert.issuer);
    setBe32(p + certoff::keyType, cert.keyType);
    putText(p + certoff::name, kIssuerSize, cert.name);
    setBe32(p + certoff::keyId, cert.keyId);
    setBe32(p + certoff::exponent, cert.exponent);
    return raw;
}

// Takes exactly one certificate, so a chain has to be cut into 768-byte pieces first. Fields go
// directly into cert, which means that a refusal for an empty name leaves it already overwritten.
bool decodeCertificate(ByteSpan raw, Certificate& cert, DecodeError& error) {
    if (raw.size() != kCertSize) {
        return fail(error, "certificate of " + std::to_string(raw.size()) + " bytes, not " +
                               std::to_string(kCertSize));
    }
    const uint8_t* p = raw.data();
    cert.sigType = be32(p + certoff::sigType);
    cert.issuer = getText(p + certoff::issuer, kIssuerSize);
    cert.keyType = be32(p + certoff::keyType);
    cert.name = getText(p + certoff::name, kIssuerSize);
    cert.keyId = be32(p + certoff::keyId);
    cert.exponent = be32(p + certoff::exponent);
    if (cert.name.empty()) {
        return fail(error, "certificate without a name");
    }
    return true;
}

// The first operand is made a std::string because two C string pointers cannot be joined with +.
std::string tmdIssuer() {
    return std::string(kRootName) + "/" + kTmdSignerName;
}
std::string ticketIssuer() {
    return std::string(kRootName) + "/" + kTicketSignerName;
}

// Writes the sizes and offsets as given, without checking that they agree with each other.
Bytes encodePackageHeader(const PackageHeader& h) {
    Bytes raw(kPackageHeaderSize, 0);
    uint8_t* p = raw.data();
    setBe32(p + pkgoff::hdrSize, h.hdrSize);
    setBe32(p + pkgoff::contentOffset, h.contentOffset);
    setBe32(p + pkgoff::certSize, h.certSize);
    setBe32(p + pkgoff::ticketSize, h.ticketSize);
    setBe32(p + pkgoff::tmdSize, h.tmdSize);
    setBe32(p + pkgoff::metaSize, h.metaSize);
    setBe32(p + pkgoff::reserved, h.reserved);
    setBe32(p + pkgoff::crlSize, h.crlSize);
    return raw;
}

// Accepts more than 32 bytes, so a whole file can be passed. The decoded sizes and offsets are not
// compared with raw.size(); a caller must do that before using them to reach a section.
bool decodePackageHeader(ByteSpan raw, PackageHeader& h, DecodeError& error) {
    if (raw.size() < kPackageHeaderSize) {
        return fail(error, "file of " + std::to_string(raw.size()) +
                               " bytes is shorter than the 32-byte header");
    }
    const uint8_t* p = raw.data();
    h.hdrSize = be32(p + pkgoff::hdrSize);
    h.contentOffset = be32(p + pkgoff::contentOffset);
    h.certSize = be32(p + pkgoff::certSize);
    h.ticketSize = be32(p + pkgoff::ticketSize);
    h.tmdSize = be32(p + pkgoff::tmdSize);
    h.metaSize = be32(p + pkgoff::metaSize);
    h.reserved = be32(p + pkgoff::reserved);
    h.crlSize = be32(p + pkgoff::crlSize);
    return true;
}

std::array<uint8_t, kHashSize> sha1(ByteSpan bytes) {
    std::array<uint8_t, kHashSize> out{};
    // OpenSSL writes the 20-byte digest into the buffer it is given, which is why out has
    // kHashSize bytes.
    SHA1(bytes.data(), bytes.size(), out.data());
    return out;
}

}  // namespace titles
