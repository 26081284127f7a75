// The commands of vardo-pkg, on title packages in memory and on the PC, built on the
// device model's package library (sim/titles/package.h).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/titles/package.h"

namespace tools {

// A content named on the command line or in a manifest: its file on the PC and its
// record fields.
struct ContentSource {
    uint32_t contentId = 0;
    uint16_t index = 0;
    uint16_t type = titles::kContentNormal;
    std::filesystem::path file;
};

// Who signs (`create`, `sign`) and what root checks (`verify`, `info`): PEM key files and
// a chain file (certificates back to back). Unset: the development keys, chain and root.
struct SigningOptions {
    std::optional<std::filesystem::path> key;    // signs the ticket and the TMD
    std::optional<std::filesystem::path> chain;  // the chain that certifies the key
    std::optional<std::filesystem::path> root;   // the root the package is checked against
};
titles::Signers signersFrom(const SigningOptions& options);
titles::PackageCheck checkFrom(const SigningOptions& options);

// Signs a package file again (`sign`): its ticket and TMD by the key, its chain replaced
// when one is named. Failure when the records do not lie in the file or the result does
// not verify against the root.
std::vector<uint8_t> signPackage(std::span<const uint8_t> file, const SigningOptions& options);

// Everything `create` needs; fields left unset take the package library's defaults.
struct CreateOptions {
    std::optional<uint64_t> titleId;
    std::optional<uint16_t> titleVersion;
    std::optional<uint32_t> titleType;
    std::optional<uint64_t> sysVersion;
    std::optional<uint16_t> groupId;
    std::optional<uint32_t> accessRights;
    std::vector<ContentSource> contents;
    std::optional<uint64_t> ticketId;
    std::optional<uint32_t> deviceId;
    std::optional<uint16_t> sysAccessMask;
    std::optional<uint16_t> ticketVersion;
    std::optional<uint32_t> accessTitleId;
    std::optional<uint32_t> accessTitleMask;
    std::optional<uint8_t> licenseType;
    std::optional<std::string> cidxMask;  // 128 hexadecimal digits
    std::optional<bool> boot;
    std::optional<std::filesystem::path> metaFile;
    SigningOptions signing;
};

// Parses "ID:INDEX:TYPE:FILE" (numbers as parseNumber reads them; the file name may hold
// further colons). UsageError when malformed.
ContentSource parseContentArgument(const std::string& text);

// Reads a JSON manifest into options; relative file names count from the manifest's
// folder. Fields already set in options win (the command line overrides the manifest).
// Failure for a manifest that cannot be read or parsed, UsageError for a bad field.
void applyManifest(const std::filesystem::path& manifest, CreateOptions& options);

// The package library's recipe from options, with the content files read. UsageError for
// missing or contradictory fields, Failure for a content file that cannot be read.
titles::PackageRecipe buildRecipe(const CreateOptions& options);

// A package file's bytes from options. Throws as buildRecipe, and UsageError for a recipe the
// package library refuses.
std::vector<uint8_t> createPackage(const CreateOptions& options);

// What `info` shows of a package: everything that can be decoded, even of a damaged one.
struct PackageSection {
    std::string name;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool inFile = false;
};

struct ContentPlace {
    titles::ContentRecord record;
    uint64_t offset = 0;
    uint64_t padded = 0;
    bool inFile = false;
    bool hashOk = false;
};

struct Inspection {
    uint64_t fileSize = 0;
    bool headerOk = false;
    titles::PackageHeader header;
    std::vector<PackageSection> sections;
    std::optional<titles::Tmd> tmd;
    std::optional<titles::Ticket> ticket;
    std::vector<ContentPlace> contents;
    std::string problem;  // the first problem verify reports; empty for a sound package
    std::vector<titles::PackageWarning> warnings;       // what the import tolerates
    std::optional<titles::SignatureReport> signatures;  // when the records lie in the file
};

Inspection inspectPackage(std::span<const uint8_t> file, const titles::PackageCheck& check = {});
std::string formatInspection(const Inspection& inspection);
nlohmann::json inspectionJson(const Inspection& inspection);

// The first problem of a package, or an empty text when it is sound, by the title
// service's own rules (sim/titles/trust.h) and the import's staging limit.
std::string verifyPackage(std::span<const uint8_t> file);
struct Verification {
    std::string problem;
    int32_t code = 0;  // the title service's code for the problem
    int fault = 0;     // what keeps the import from reading the package (PkgFault), if that
    std::vector<titles::PackageWarning> warnings;
};
Verification checkPackage(std::span<const uint8_t> file, const titles::PackageCheck& check = {});

// Reads a package file for verify and info: a regular file only (a FIFO or a device is
// refused before anything is read), at most the staging memory's size plus one byte, so
// that a larger file is told as too large without being read whole. size is the file's
// own length. "-" reads standard input whole, refused past the staging memory's size.
std::vector<uint8_t> readPackageFile(const std::filesystem::path& path, uint64_t& size);
// verify and info of a file on the PC, read as readPackageFile reads it.
Verification checkPackageFile(const std::filesystem::path& path,
                              const titles::PackageCheck& check = {});
Inspection inspectPackageFile(const std::filesystem::path& path,
                              const titles::PackageCheck& check = {});

// Writes the sections and the contents of a sound package into folder, which must not
// exist yet (it appears whole, by one rename, or not at all). Returns the names written.
// Failure for a damaged package or a folder that cannot be made.
std::vector<std::string> extractPackage(std::span<const uint8_t> file,
                                        const std::filesystem::path& folder);

}  // namespace tools
