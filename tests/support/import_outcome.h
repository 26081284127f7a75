// The outcome of a package's import in words, told from the monitor's console lines and
// from the package checker's verdict alike, so that the two can be compared: "accepted",
// "too large for the staging memory", "Bad package: <the import's words>" for what the
// import cannot read, or "code <the service's or client's code>".
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "sim/titles/package.h"
#include "titles/package_layout.h"

namespace testsupport {

inline std::string importOutcome(const std::string& out) {
    if (out.find("readFile: File ") != std::string::npos &&
        out.find(" too large ") != std::string::npos) {
        return "too large for the staging memory";
    }
    if (out.find("importWadFile: Empty wadHdr->hdrSize\n") != std::string::npos) {
        return "Bad package: empty header";
    }
    auto after = [&](const char* lead, size_t at) {
        size_t from = at + std::strlen(lead);
        return out.substr(from, out.find('\n', from) - from);
    };
    if (size_t at = out.find("importWadFile: Bad package: "); at != std::string::npos) {
        return "Bad package: " + after("importWadFile: Bad package: ", at);
    }
    const char* failed = "importWadFile: Failed to import title, rc=";
    if (size_t at = out.find(failed); at != std::string::npos) {
        return "code " + after(failed, at);
    }
    if (out.find("  Importing title -> OK\n") != std::string::npos) {
        return "accepted";
    }
    return "no outcome in:\n" + out;
}

// The checker's verdict on a file of size bytes: problem empty when sound; fault the
// PkgFault of a package the import cannot read; code the service's code otherwise.
inline std::string verdictOutcome(const std::string& problem, int fault, int32_t code,
                                  uint64_t size) {
    if (problem.empty()) {
        return "accepted";
    }
    if (size > titles::kStagingLimit) {
        return "too large for the staging memory";
    }
    if (fault == PKG_EMPTY_HEADER) {
        return "Bad package: empty header";
    }
    if (fault != PKG_OK) {
        return std::string("Bad package: ") + pkgFaultWords(PkgFault(fault));
    }
    return "code " + std::to_string(code);
}

}  // namespace testsupport
