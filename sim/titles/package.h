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
// The whole package file. Throws std::invalid_argument as buildTmd does.
Bytes buildPackage(const PackageRecipe& recipe);

// Parses and verifies a package file. Returns false with the first problem in error:
// the header against the file, each section's place, the ticket's and the TMD's own
// lengths and counts, the chain, the ticket and TMD naming one title, each content's
// place, padding and hash, and nothing trailing.
bool parsePackage(ByteSpan file, Package& package, DecodeError& error);

}  // namespace titles
