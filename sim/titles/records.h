// The title records as they cross the wire and lie on the NAND: raw TMD, raw ticket,
// TMD view, ticket view, certificate chain and package header. One header for the title
// service, the package library and the host tools. Every multi-byte field is big-endian
// and goes through runtime/endian.h; records are decoded into plain values, never cast.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace titles {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// Sizes.
inline constexpr uint32_t kTmdHeaderSize = 484;
inline constexpr uint32_t kContentRecordSize = 36;
inline constexpr uint32_t kMaxContents = 512;
inline constexpr uint32_t kMaxTmdSize = kTmdHeaderSize + kContentRecordSize * kMaxContents;
inline constexpr uint32_t kTicketSize = 676;
inline constexpr uint32_t kMaxTicketExtension = 16384;  // what the service stores at most
inline constexpr uint32_t kTicketViewSize = 216;
inline constexpr uint32_t kTmdViewHeadSize = 92;
inline constexpr uint32_t kTmdViewContentSize = 16;
inline constexpr uint32_t kHashSize = 20;  // SHA-1 of a content's plain bytes
inline constexpr uint32_t kSignatureSize = 256;
inline constexpr uint32_t kIssuerSize = 64;
inline constexpr uint32_t kCidxMaskSize = 64;
inline constexpr uint32_t kCertSize = 768;
inline constexpr uint32_t kPackageHeaderSize = 32;

inline constexpr uint64_t kBootTitleId = 0x0000000100000001ull;
inline constexpr uint64_t kLobbyTitleId = 0x0000000100000002ull;

// Signature types (sim/titles/signing.h signs and checks).
inline constexpr uint32_t kSigNone = 0x00000000;
inline constexpr uint32_t kSigRsa2048Sha256 = 0x00020001;

// Content type bits.
inline constexpr uint16_t kContentNormal = 0x0001;
inline constexpr uint16_t kContentShared = 0x8000;

// Issuers of the records that the package library builds.
inline constexpr const char* kRootName = "vardo-root";
inline constexpr const char* kTmdSignerName = "tmd-signer";
inline constexpr const char* kTicketSignerName = "ticket-signer";

// Raw TMD header, 484 bytes.
namespace tmdoff {
inline constexpr uint32_t sigType = 0;         // u32
inline constexpr uint32_t signature = 4;       // 256 bytes
inline constexpr uint32_t sigPad = 260;        // 60 bytes, zero
inline constexpr uint32_t issuer = 320;        // 64 bytes, NUL-padded text; signed from here
inline constexpr uint32_t version = 384;       // u8: record format version
inline constexpr uint32_t sysVersion = 388;    // u64: kernel title the title runs on
inline constexpr uint32_t titleId = 396;       // u64
inline constexpr uint32_t titleType = 404;     // u32
inline constexpr uint32_t groupId = 408;       // u16
inline constexpr uint32_t reserved = 410;      // 62 bytes, passed into the view unchanged
inline constexpr uint32_t accessRights = 472;  // u32
inline constexpr uint32_t titleVersion = 476;  // u16
inline constexpr uint32_t numContents = 478;   // u16
inline constexpr uint32_t bootIndex = 480;     // u16: index of the content that starts
inline constexpr uint32_t tail = 482;          // u16, zero
}  // namespace tmdoff

// Content record, 36 bytes, from byte 484 on.
namespace contentoff {
inline constexpr uint32_t contentId = 0;  // u32
inline constexpr uint32_t index = 4;      // u16
inline constexpr uint32_t type = 6;       // u16
inline constexpr uint32_t size = 8;       // u64
inline constexpr uint32_t hash = 16;      // 20 bytes
}  // namespace contentoff

// Raw ticket, 676 bytes, then an extension when formatVersion is not 0.
namespace tikoff {
inline constexpr uint32_t sigType = 0;            // u32
inline constexpr uint32_t signature = 4;          // 256 bytes
inline constexpr uint32_t sigPad = 260;           // 60 bytes, zero
inline constexpr uint32_t issuer = 320;           // 64 bytes
inline constexpr uint32_t reserved0 = 384;        // 60 bytes, zero
inline constexpr uint32_t formatVersion = 444;    // u8
inline constexpr uint32_t reservedByte = 445;     // u8, kept as given
inline constexpr uint32_t reserved1 = 446;        // 18 bytes, zero
inline constexpr uint32_t ticketId = 464;         // u64
inline constexpr uint32_t deviceId = 472;         // u32: 0 for a ticket of any device
inline constexpr uint32_t titleId = 476;          // u64
inline constexpr uint32_t sysAccessMask = 484;    // u16
inline constexpr uint32_t ticketVersion = 486;    // u16
inline constexpr uint32_t accessTitleId = 488;    // u32
inline constexpr uint32_t accessTitleMask = 492;  // u32
inline constexpr uint32_t licenseType = 496;      // u8
inline constexpr uint32_t viewExtra = 497;        // 49 bytes, passed into the view unchanged
inline constexpr uint32_t cidxMask = 546;         // 64 bytes
inline constexpr uint32_t limits = 610;           // 66 bytes, passed into the view unchanged
inline constexpr uint32_t extension = 676;        // extension, when formatVersion != 0
inline constexpr uint32_t extensionKind = 676;    // u32, first word of the extension
inline constexpr uint32_t extensionSize = 680;    // u32: whole length of the extension
}  // namespace tikoff

// TmdView: 92-byte head, then 16 bytes per content.
namespace tmdviewoff {
inline constexpr uint32_t version = 0;
inline constexpr uint32_t sysVersion = 4;
inline constexpr uint32_t titleId = 12;
inline constexpr uint32_t titleType = 20;
inline constexpr uint32_t groupId = 24;
inline constexpr uint32_t reserved = 26;  // 62 bytes: the TMD's reserved bytes
inline constexpr uint32_t titleVersion = 88;
inline constexpr uint32_t numContents = 90;
inline constexpr uint32_t contents = 92;
inline constexpr uint32_t cContentId = 0;
inline constexpr uint32_t cIndex = 4;
inline constexpr uint32_t cType = 6;
inline constexpr uint32_t cSize = 8;
}  // namespace tmdviewoff

// TicketView: 216 bytes.
namespace tikviewoff {
inline constexpr uint32_t version = 0;
inline constexpr uint32_t ticketId = 4;
inline constexpr uint32_t deviceId = 12;
inline constexpr uint32_t titleId = 16;
inline constexpr uint32_t sysAccessMask = 24;
inline constexpr uint32_t ticketVersion = 26;
inline constexpr uint32_t accessTitleId = 28;
inline constexpr uint32_t accessTitleMask = 32;
inline constexpr uint32_t licenseType = 36;
inline constexpr uint32_t extra = 37;  // 49 bytes: the ticket's bytes 497..545
inline constexpr uint32_t cidxMask = 86;
inline constexpr uint32_t limits = 150;  // 66 bytes: the ticket's bytes 610..675
}  // namespace tikviewoff

// Certificate, 768 bytes; a chain is certificates back to back.
namespace certoff {
inline constexpr uint32_t sigType = 0;      // u32
inline constexpr uint32_t signature = 4;    // 256 bytes
inline constexpr uint32_t sigPad = 260;     // 60 bytes, zero
inline constexpr uint32_t issuer = 320;     // 64 bytes: name of the certificate that signs it
inline constexpr uint32_t keyType = 384;    // u32
inline constexpr uint32_t name = 388;       // 64 bytes: the name this certificate certifies
inline constexpr uint32_t keyId = 452;      // u32
inline constexpr uint32_t publicKey = 456;  // 256 bytes: RSA modulus, or a P-224 point
inline constexpr uint32_t exponent = 712;   // u32
inline constexpr uint32_t keyPad = 716;     // 52 bytes
}  // namespace certoff

// Package header: eight u32 fields.
namespace pkgoff {
inline constexpr uint32_t hdrSize = 0;
inline constexpr uint32_t contentOffset = 4;
inline constexpr uint32_t certSize = 8;
inline constexpr uint32_t ticketSize = 12;
inline constexpr uint32_t tmdSize = 16;
inline constexpr uint32_t metaSize = 20;
inline constexpr uint32_t reserved = 24;
inline constexpr uint32_t crlSize = 28;
}  // namespace pkgoff

struct ContentRecord {
    uint32_t contentId = 0;
    uint16_t index = 0;
    uint16_t type = kContentNormal;
    uint64_t size = 0;
    std::array<uint8_t, kHashSize> hash{};
    bool operator==(const ContentRecord&) const = default;
};

struct Tmd {
    uint32_t sigType = kSigNone;
    std::array<uint8_t, kSignatureSize> signature{};
    std::string issuer;  // at most 63 characters
    uint8_t version = 1;
    uint64_t sysVersion = 0;
    uint64_t titleId = 0;
    uint32_t titleType = 0;
    uint16_t groupId = 0;
    std::array<uint8_t, 62> reserved{};
    uint32_t accessRights = 0;
    uint16_t titleVersion = 0;
    uint16_t bootIndex = 0;
    std::vector<ContentRecord> contents;
    bool operator==(const Tmd&) const = default;
};

struct Ticket {
    uint32_t sigType = kSigNone;
    std::array<uint8_t, kSignatureSize> signature{};
    std::string issuer;
    uint8_t formatVersion = 0;
    uint8_t reservedByte = 0;
    uint64_t ticketId = 0;
    uint32_t deviceId = 0;
    uint64_t titleId = 0;
    uint16_t sysAccessMask = 0;
    uint16_t ticketVersion = 0;
    uint32_t accessTitleId = 0;
    uint32_t accessTitleMask = 0;
    uint8_t licenseType = 0;
    std::array<uint8_t, 49> viewExtra{};
    std::array<uint8_t, kCidxMaskSize> cidxMask{};
    std::array<uint8_t, 66> limits{};
    // Present exactly when formatVersion != 0: its whole bytes, the size word at its
    // byte 4 included (encode writes that word).
    Bytes extension;
    bool operator==(const Ticket&) const = default;
};

struct Certificate {
    uint32_t sigType = kSigNone;
    std::string issuer;
    uint32_t keyType = 0;
    std::string name;
    uint32_t keyId = 0;
    uint32_t exponent = 0x10001;
    bool operator==(const Certificate&) const = default;
};

struct PackageHeader {
    uint32_t hdrSize = kPackageHeaderSize;
    uint32_t contentOffset = 0;
    uint32_t certSize = 0;
    uint32_t ticketSize = 0;
    uint32_t tmdSize = 0;
    uint32_t metaSize = 0;
    uint32_t reserved = 0;
    uint32_t crlSize = 0;
    bool operator==(const PackageHeader&) const = default;
};

// A decode that fails says why: the first field that does not add up.
struct DecodeError {
    std::string what;
    int32_t code = 0;  // the title service's code for the refusal, where one is known
    int fault = 0;     // a package the import cannot read: its PkgFault (titles/package_layout.h)
};

// Length of a raw TMD of n contents.
constexpr uint32_t tmdSizeFor(uint32_t n) {
    return kTmdHeaderSize + kContentRecordSize * n;
}
// Length of the TMD view of n contents.
constexpr uint32_t tmdViewSizeFor(uint32_t n) {
    return kTmdViewHeadSize + kTmdViewContentSize * n;
}
constexpr uint64_t roundUp16(uint64_t n) {
    return (n + 15) & ~uint64_t(15);
}
constexpr uint64_t roundUp32(uint64_t n) {
    return (n + 31) & ~uint64_t(31);
}

// Encodes a TMD (484 + 36 per content bytes). Throws std::invalid_argument when it has
// more than 512 contents or an issuer longer than 63 characters.
Bytes encodeTmd(const Tmd& tmd);
// Decodes a raw TMD whose length must be exactly 484 + 36 × numContents with
// numContents <= 512. Returns false with the reason in error otherwise.
bool decodeTmd(ByteSpan raw, Tmd& tmd, DecodeError& error);

// Encodes a ticket: 676 bytes, plus the extension when formatVersion != 0. Throws
// std::invalid_argument when the extension is present without formatVersion (or the
// reverse), shorter than 8 bytes or longer than kMaxTicketExtension.
Bytes encodeTicket(const Ticket& ticket);
// Length of a raw ticket by its own fields: 676, or 676 + extensionSize. Needs at least
// 684 bytes to read extensionSize when formatVersion != 0; returns 0 when raw is too short.
uint64_t ticketLength(ByteSpan raw);
// Decodes a raw ticket whose length must equal ticketLength(raw).
bool decodeTicket(ByteSpan raw, Ticket& ticket, DecodeError& error);

// Views, built from the raw records (the raw record must be well-formed).
Bytes tmdViewFromRaw(ByteSpan rawTmd);
Bytes ticketViewFromRaw(ByteSpan rawTicket);  // from the first 676 bytes

Bytes encodeCertificate(const Certificate& cert);
bool decodeCertificate(ByteSpan raw, Certificate& cert, DecodeError& error);
// Chains, signatures and their checks: sim/titles/signing.h and sim/titles/trust.h.
std::string tmdIssuer();     // "vardo-root/tmd-signer"
std::string ticketIssuer();  // "vardo-root/ticket-signer"

Bytes encodePackageHeader(const PackageHeader& header);
// Needs at least 32 bytes.
bool decodePackageHeader(ByteSpan raw, PackageHeader& header, DecodeError& error);

// SHA-1 of bytes.
std::array<uint8_t, kHashSize> sha1(ByteSpan bytes);

// A NUL-padded text field of width bytes: written whole (throws std::invalid_argument
// when text leaves no room for its NUL), read up to its first NUL.
void putText(uint8_t* p, uint32_t width, const std::string& text);
std::string getText(const uint8_t* p, uint32_t width);

}  // namespace titles
