// Title packages: build one from a title's fields and contents, and parse and verify one
// (every length, offset and count against the file, the chain, the content hashes).
// File layout: the 32-byte header; certificate chain, ticket, TMD, metadata and CRL back
// to back from hdrSize; the contents from contentOffset (a multiple of 32), each padded
// with zeros to a multiple of 16, in TMD order.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/titles/records.h"
#include "sim/titles/signing.h"
#include "sim/titles/trust.h"

namespace titles {

struct ContentInput {
    uint32_t contentId = 0;
    uint16_t index = 0;
    uint16_t type = kContentNormal;
    Bytes data;
};

struct TicketFields {
    uint64_t ticketId = 0;  // 0: derived from the title ID
    uint32_t deviceId = 0;
    uint16_t sysAccessMask = 0;
    uint16_t ticketVersion = 0;
    uint32_t accessTitleId = 0;
    uint32_t accessTitleMask = 0;
    uint8_t licenseType = 0;
    std::optional<std::array<uint8_t, kCidxMaskSize>> cidxMask;  // none: a bit per content
    Bytes extension;  // non-empty: the ticket gets formatVersion 1 and this extension
};

// Who signs a package: the TMD signer, the ticket signer and the chain that certifies
// them. The default is the development signers and their chain.
struct Signers {
    KeyRef tmd;
    KeyRef ticket;
    Bytes chain;
    bool sign = true;  // false: the records stay unsigned
    static Signers dev();
};

struct PackageRecipe {
    uint64_t titleId = 0;
    uint16_t titleVersion = 0;
    uint32_t titleType = 1;
    uint64_t sysVersion = 0;
    uint16_t groupId = 0;
    uint32_t accessRights = 0;
    std::vector<ContentInput> contents;
    TicketFields ticket;
    bool boot = false;  // the boot program: title ID 0x0000000100000001, one content
    Bytes meta;         // optional metadata section
    Signers signers = Signers::dev();
};

// What a package holds, decoded. The content bytes are the plain bytes (padding cut).
struct Package {
    PackageHeader header;
    Bytes certChain;
    Bytes ticketRaw;
    Bytes tmdRaw;
    Bytes meta;
    Ticket ticket;
    Tmd tmd;
    std::vector<Bytes> contents;
};

// The ticket ID the library gives a title when the recipe names none.
uint64_t defaultTicketId(uint64_t titleId);

// Builds the TMD of recipe: content records with sizes and SHA-1 hashes, in the given
// order. Throws std::invalid_argument for a recipe that cannot make a title: more than
// 512 contents, duplicate content IDs, a boot program without exactly one content.
Tmd buildTmd(const PackageRecipe& recipe);
Ticket buildTicket(const PackageRecipe& recipe);
// A record encoded and signed by the signers (the development ones by default).
Bytes signedTmd(const Tmd& tmd, const Signers& signers = Signers::dev());
Bytes signedTicket(const Ticket& ticket, const Signers& signers = Signers::dev());
// The whole package file. Throws std::invalid_argument as buildTmd does.
Bytes buildPackage(const PackageRecipe& recipe);

// The largest package file the board's import loads (its staging memory).
inline constexpr uint64_t kStagingLimit = 0x06000000;

// What a package is checked against. deviceId unset: a ticket of any device is taken,
// with a warning when it is bound to one.
struct PackageCheck {
    TrustRoot root = devTrustRoot();
    uint64_t stagingLimit = kStagingLimit;
    std::optional<uint32_t> deviceId;
};

// Something the import tolerates but a sound package does not have: a stable name
// ("trailing-bytes") and the words.
struct PackageWarning {
    std::string name;
    std::string what;
};

// Parses and verifies a package file by the title service's rules (sim/titles/trust.h)
// and the import's. Returns false with the first problem in error (and the service's
// code in error.code): the file against the staging memory, the header against the
// file, each section's place, the ticket's and the TMD's own lengths and fields, the
// chain and the signatures, the ticket and TMD naming one title, the device, each
// content's place, hash and zero padding. What the import tolerates goes to warnings.
bool parsePackage(ByteSpan file, Package& package, DecodeError& error,
                  const PackageCheck& check = {}, std::vector<PackageWarning>* warnings = nullptr);

// The signature report of a package whose sections lie in the file: each certificate,
// the ticket and the TMD as good, bad or unsigned.
struct SignatureReport {
    std::vector<CertReport> certs;
    SigStatus ticket = SigStatus::kUnsigned;
    SigStatus tmd = SigStatus::kUnsigned;
};
bool reportSignatures(ByteSpan file, const TrustRoot& root, SignatureReport& report,
                      DecodeError& error);

// Signs a package file again: its ticket and TMD by signers, its chain replaced by
// signers.chain (the header and contentOffset follow), or kept when signers.chain is
// empty. The chain, ticket and TMD must lie in the file.
bool resignPackage(Bytes& file, const Signers& signers, DecodeError& error);

}  // namespace titles
