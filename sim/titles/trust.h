// What the title service accepts: the one set of rules that the service and the package
// checker (vardo-pkg verify, the fixture's verify) both apply. The records' structure,
// their signatures, the chain to the trusted root, ticket and device binding. The
// result codes are the service's; docs/titles.md lists them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/titles/records.h"
#include "sim/titles/signing.h"

namespace titles {

// Result codes of the title service (file-system codes, -1xx, pass through as well).
enum : int32_t {
    kErrInvalid = -1017,      // malformed request: vector count, length or value
    kErrBadRecord = -1020,    // a TMD, ticket or chain whose lengths, counts or fields don't add up
    kErrImportOrder = -1021,  // no title import in progress, or the request does not fit it
    kErrHashMismatch = -1022,     // a content's bytes do not match its TMD record's hash
    kErrLengthMismatch = -1023,   // a content's length does not match its TMD record
    kErrBadHandle = -1024,        // a content (file) handle that is not open
    kErrIncomplete = -1025,       // import done with contents still missing
    kErrNotInTmd = -1026,         // a content ID that the title's TMD does not list
    kErrUnsupported = -1028,      // a request the service does not serve
    kErrUnknownRequest = -1029,   // a request number the service does not know
    kErrUnsigned = -1030,         // a TMD, ticket or certificate that carries no signature
    kErrBadSignature = -1031,     // a TMD's or ticket's signature does not match its bytes
    kErrUntrusted = -1032,        // the chain does not lead from the record to the trusted root
    kErrTicketTitle = -1033,      // the ticket is for another title than the TMD
    kErrNoTicket = -1034,         // a title import with no ticket for its title
    kErrOtherDevice = -1035,      // a ticket bound to another device
    kErrDowngrade = -1036,        // a TMD older than the installed title's
    kErrNoDeviceKey = -1037,      // the image holds no device key (requests 30, 48)
    kErrDeviceSignature = -1038,  // ES_VerifySign: the signature or certificate does not check
    kErrSignerRole = -1039,       // a TMD or ticket signed by a signer certified for another kind
};

// The root the device trusts: its name is always kRootName; its key is the image's
// (none: nothing is trusted).
struct TrustRoot {
    KeyRef key;
};
TrustRoot devTrustRoot();

// The outcome of a check: 0 or a code, and the reason in words.
struct Verdict {
    int32_t code = 0;
    std::string why;
    bool ok() const { return code == 0; }
};

// A chain checked against root: each certificate whole, signed, issued by the root or by
// a certificate before it, with a key that makes sense; one issued by a signer says the
// same kind of record as its issuer (kErrSignerRole otherwise). Certified signers by path.
struct CheckedChain {
    struct Signer {
        std::string path;  // "vardo-root/tmd-signer"
        KeyRef key;
        uint32_t role = 0;  // the kind of record it may sign: the certificate's keyId
    };
    std::vector<Signer> signers;
    const Signer* find(const std::string& path) const;
};
Verdict checkChain(ByteSpan chain, const TrustRoot& root, CheckedChain& out);

// A TMD or ticket signed by the signer its issuer names, that signer certified by chain
// for role (kSignsTmds or kSignsTickets; kErrSignerRole for a signer of another kind).
// Records are never signed by the root itself.
Verdict checkRecordSigner(ByteSpan raw, const std::string& issuer, const CheckedChain& chain,
                          uint32_t role);

// The fields of a decoded TMD that must make sense: format version 1, content IDs and
// indices unique, each content index and the boot index inside the contents, the boot
// program with exactly one content.
Verdict checkTmdFields(const Tmd& tmd);
// Each content 1 to kMaxContentSize bytes: the import sends a content whole, padded to
// 16, in one request of a 32-bit length that is not 0. Checked after the signature, so
// that a changed size reads as a bad signature.
Verdict checkContentSizes(const Tmd& tmd);
inline constexpr uint64_t kMaxContentSize = 0xfffffff0u;
// The bytes a content is sent with past its size (its padding to 16): all zero, by the
// package layout's rule (titles/package_layout.h).
Verdict checkContentPadding(ByteSpan padding, size_t index, uint32_t contentId);
// The fields of a decoded ticket: format version 0 or 1.
Verdict checkTicketFields(const Ticket& ticket);
// A ticket for deviceId: its device ID is 0 (any device) or deviceId.
Verdict checkTicketDevice(const Ticket& ticket, uint32_t deviceId);

// Decodes and checks a ticket completely (fields, signature, chain, and the device when
// one is given: a checker that does not know the device it will meet passes none).
Verdict checkTicket(ByteSpan raw, ByteSpan chain, const TrustRoot& root,
                    std::optional<uint32_t> deviceId, Ticket& ticket);
// Decodes and checks a TMD (fields, signature, chain, content sizes).
Verdict checkTmd(ByteSpan raw, ByteSpan chain, const TrustRoot& root, Tmd& tmd);
// A ticket that the TMD may be imported with.
Verdict checkTicketForTmd(const Ticket& ticket, const Tmd& tmd);
// A TMD of version newVersion over an installed one of installedVersion.
Verdict checkVersion(uint16_t newVersion, uint16_t installedVersion);

// What a certificate chain reports for the tools: per certificate its name, issuer and
// signature status.
struct CertReport {
    std::string issuer;
    std::string name;
    SigStatus status;
};
std::vector<CertReport> describeChain(ByteSpan chain, const TrustRoot& root);

}  // namespace titles
