// Package bytes through the monitor's `import` road against the real title service, and
// through the title service's own package and record decoders. The import may read only
// the loaded file (the staging memory after it is poisoned) and the sections it copies;
// it gives back every heap block, and the file system stays sound.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fuzz/model.h"
#include "fuzz/monitor_session.h"
#include "runtime/memmap.h"
#include "sim/titles/package.h"
#include "sim/titles/records.h"
#include "sim/titles/title_db.h"
#include "tests/support/import_outcome.h"
#include "titles/titles.h"

namespace {

// Poisoned after the loaded file: far enough for any overrun an offset or size makes.
constexpr size_t kGuard = 1u << 20;

void decodeRecords(titles::ByteSpan bytes) {
    titles::DecodeError error;
    titles::Tmd tmd;
    if (titles::decodeTmd(bytes, tmd, error)) {
        (void)titles::tmdViewFromRaw(bytes);
    }
    uint64_t length = titles::ticketLength(bytes);
    if (length != 0 && length <= bytes.size()) {
        titles::Ticket ticket;
        if (titles::decodeTicket(bytes.first(length), ticket, error)) {
            (void)titles::ticketViewFromRaw(bytes.first(length));
        }
    }
    titles::Certificate cert;
    (void)titles::decodeCertificate(bytes, cert, error);
    titles::CheckedChain chain;
    (void)titles::checkChain(bytes, titles::devTrustRoot(), chain);
    titles::PackageHeader header;
    if (bytes.size() >= 32) {
        (void)titles::decodePackageHeader(bytes, header, error);
    }
}

// What an installed title is: its raw TMD and the contents on the NAND.
struct Title {
    titles::Bytes tmd;
    std::vector<uint32_t> contents;
    bool operator==(const Title&) const = default;
};
using Titles = std::map<uint64_t, Title>;

Titles installed(nandfs::FileSystem& fs) {
    titles::TitleDatabase db(fs);
    std::vector<uint64_t> ids;
    Titles all;
    if (db.listTitles(ids) != 0) {
        fuzzing::fail("cannot list the installed titles");
    }
    for (uint64_t id : ids) {
        Title& t = all[id];
        (void)db.readTmd(id, t.tmd);
        (void)db.listContentsOnNand(id, t.contents);
    }
    return all;
}

// verify's verdict with the board's device and root is the import's outcome, but where the
// import met the state of the device rather than the package: an installed newer version
// (-1036), a full or failing volume (file-system codes), a heap that could not supply a
// section's copy (-22). Those stop the import where verify goes on, so verify may then
// accept the package or refuse it at a later step: a content's data or end.
void expectVerifyAgrees(const uint8_t* data, size_t size, const std::string& console) {
    titles::Package package;
    titles::DecodeError error;
    titles::PackageCheck check;
    check.deviceId = fuzzing::kDeviceId;
    bool sound = titles::parsePackage(titles::ByteSpan(data, size), package, error, check);
    std::string verify =
        testsupport::verdictOutcome(sound ? "" : error.what, error.fault, error.code, size);
    std::string board = testsupport::importOutcome(console);
    if (board == verify) {
        return;
    }
    auto code = [](const std::string& outcome) {
        return outcome.starts_with("code ") ? std::stoi(outcome.substr(5)) : 0;
    };
    int met = code(board);
    bool state = met == titles::kErrDowngrade || met == -22 || (met <= -100 && met > -1000);
    int later = code(verify);
    if (state &&
        (verify == "accepted" || later == titles::kErrInvalid || later == titles::kErrBadRecord ||
         later == titles::kErrHashMismatch || later == titles::kErrLengthMismatch)) {
        return;
    }
    fuzzing::fail("verify (" + verify + ") and the import (" + board + ") disagree\n" + console);
}

void importPackage(const uint8_t* data, size_t size) {
    fuzzing::InScratchDir here(fuzzing::scratchDir(""));
    FILE* f = std::fopen("package", "wb");
    if (f == nullptr || (size != 0 && std::fwrite(data, size, 1, f) != 1) || std::fclose(f) != 0) {
        fuzzing::fail("cannot write the package file");
    }
    fuzzing::MonitorSession session;
    auto* staging = reinterpret_cast<uint8_t*>(uintptr_t(VARDO_STAGING_BASE));
    size_t guard = VARDO_STAGING_SIZE - size < kGuard ? VARDO_STAGING_SIZE - size : kGuard;
    ASAN_POISON_MEMORY_REGION(staging + size, guard);
    // Every session starts from the sample image: what it holds is listed once.
    static const Titles before = installed(session.fileSystem());
    int rc = importWadFile("package");
    ASAN_UNPOISON_MEMORY_REGION(staging + size, guard);
    expectVerifyAgrees(data, size, session.output());
    // A failed import leaves every installed title as it was; a successful one changes
    // only its own title.
    const Titles after = session.flashUntouched() ? before : installed(session.fileSystem());
    int changed = 0;
    for (const auto& [id, title] : before) {
        auto it = after.find(id);
        if (it == after.end() || !(it->second == title)) {
            changed++;
        }
    }
    if (changed > (rc == 0 ? 1 : 0)) {
        fuzzing::fail("the import (rc=" + std::to_string(rc) + ") changed " +
                      std::to_string(changed) + " installed titles\n" + session.output());
    }
    session.expectGivenBack("after the import");
    if (session.flashUntouched()) {
        return;  // the sample image, checked once when it was made
    }
    std::vector<std::string> findings = session.fileSystem().check();
    if (!findings.empty()) {
        fuzzing::fail("the file system checks unclean after the import: " + findings[0]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzing::keepArtifactsHere(argc, argv);
    (void)fuzzing::scratchDir("vardo-package-fuzz");
    (void)fuzzing::sampleImage();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > VARDO_STAGING_SIZE) {
        return 0;
    }
    decodeRecords(titles::ByteSpan(data, size));
    importPackage(data, size);
    // The same package with its ticket and TMD signed again by the development signers
    // (its own chain kept), so that mutations of the records reach the title service's
    // checks behind the signature check instead of stopping at it.
    titles::Bytes resigned(data, data + size);
    titles::DecodeError error;
    titles::Signers signers = titles::Signers::dev();
    signers.chain.clear();
    if (titles::resignPackage(resigned, signers, error) &&
        !std::equal(resigned.begin(), resigned.end(), data)) {
        importPackage(resigned.data(), resigned.size());
    }
    return 0;
}
