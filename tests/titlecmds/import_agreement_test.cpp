// `vardo-pkg verify` and the board's `import` agree on every package: each damaged
// package below is imported by the monitor on the device model (a fresh image that trusts
// the development root, the board's device ID) and verified by the tool, and both accept
// it or both refuse it, for the same reason where both give one: the same "Bad package"
// words for what the import cannot read, the same service code for what the service
// refuses. The expected outcome is stated too, so that both cannot drift together.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "runtime/endian.h"
#include "sim/nandfs/flash.h"
#include "sim/nandfs/nandfs.h"
#include "sim/titles/es_service.h"
#include "sim/titles/package.h"
#include "sim/titles/signing.h"
#include "sim/titles/title_db.h"
#include "tests/support/import_outcome.h"
#include "tests/titlecmds/model_device.h"
#include "tools/package_tool.h"

namespace {

namespace fsys = std::filesystem;
using titles::Bytes;
using titletest::Device;

constexpr uint64_t kApp = 0x0001000156415244ull;

Bytes fill(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = uint8_t(seed + i * 7 + i / 253);
    }
    return b;
}

titles::PackageRecipe app() {
    titles::PackageRecipe r;
    r.titleId = kApp;
    r.titleVersion = 1;
    r.contents = {{0x10, 0, titles::kContentNormal, fill(20, 1)},
                  {0x11, 1, titles::kContentShared, fill(16, 2)},
                  {0x12, 2, titles::kContentNormal, fill(1, 3)}};
    return r;
}

titles::PackageRecipe boot() {
    titles::PackageRecipe r;
    r.boot = true;
    r.titleVersion = 3;
    r.contents = {{0x01, 0, titles::kContentNormal, fill(100, 4)}};
    return r;
}

titles::PackageRecipe noContents() {
    titles::PackageRecipe r = app();
    r.contents.clear();
    return r;
}

// The places of a package's parts, from its header words.
struct Places {
    uint32_t hdr, contentOffset, cert, ticket, tmd;
    explicit Places(const Bytes& f)
        : hdr(be32(&f[0])),
          contentOffset(be32(&f[4])),
          cert(be32(&f[8])),
          ticket(be32(&f[12])),
          tmd(be32(&f[16])) {}
    uint32_t ticketAt() const { return hdr + cert; }
    uint32_t tmdAt() const { return hdr + cert + ticket; }
    uint32_t sectionsEnd() const { return tmdAt() + tmd; }
};

// The ticket and the TMD signed again by the development signers, the chain kept.
void resign(Bytes& f) {
    titles::Signers s = titles::Signers::dev();
    s.chain.clear();
    titles::DecodeError e;
    ASSERT_TRUE(titles::resignPackage(f, s, e)) << e.what;
}

// Moves the contents by delta bytes (zeros inserted before them, or bytes taken out of the
// gap before them) and sets contentOffset to follow, so that they stay in place.
void moveContents(Bytes& f, int32_t delta) {
    Places p(f);
    if (delta > 0) {
        f.insert(f.begin() + p.contentOffset, size_t(delta), 0);
    } else {
        f.erase(f.begin() + p.contentOffset + delta, f.begin() + p.contentOffset);
    }
    setBe32(&f[4], uint32_t(int64_t(p.contentOffset) + delta));
}

void setContentSize(Bytes& f, uint32_t i, uint64_t size) {
    setBe64(&f[Places(f).tmdAt() + 484 + 36 * i + 8], size);
}

class ImportAgreement : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch_ = fsys::temp_directory_path() /
                   ("vardo-import-agreement-" + std::to_string(getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fsys::create_directories(scratch_);
        std::shared_ptr<nandfs::Flash> flash =
            nandfs::Flash::createInMemory(nandfs::Geometry{2048, 64, 32, 64}, {});
        std::string error;
        auto fs = nandfs::FileSystem::formatNew(flash, nandfs::FormatOptions{256}, error);
        ASSERT_TRUE(fs) << error;
        ASSERT_EQ(titles::provisionRoot(*fs, *titles::devRootKey()), 0);
        fs.reset();
        image_ = flash->imageBytes();
    }
    void TearDown() override {
        std::error_code ec;
        fsys::remove_all(scratch_, ec);
    }

    // The board's outcome and verify's for the package file at path.
    std::pair<std::string, std::string> outcomes(const fsys::path& path) {
        std::string error;
        std::shared_ptr<nandfs::Flash> flash = nandfs::Flash::fromBytes(image_, error);
        EXPECT_TRUE(flash) << error;
        std::string board;
        {
            Device d(flash);
            EXPECT_TRUE(d.started()) << d.output();
            (void)d.run("import " + path.string());
            board = testsupport::importOutcome(d.output());
        }
        titles::PackageCheck check;
        check.deviceId = Device::kDeviceId;
        tools::Verification v = tools::checkPackageFile(path, check);
        return {board,
                testsupport::verdictOutcome(v.problem, v.fault, v.code, fsys::file_size(path))};
    }

    fsys::path write(const std::string& name, const Bytes& bytes) {
        fsys::path path = scratch_ / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }

    fsys::path scratch_;
    std::vector<uint8_t> image_;
};

struct Case {
    const char* name;
    std::function<titles::PackageRecipe()> recipe;
    std::function<void(Bytes&)> damage;
    const char* expect;  // the outcome both must give
};

TEST_F(ImportAgreement, DamagedPackagesAreAcceptedOrRefusedAlikeForTheSameReason) {
    const char* const kLayoutPastFile = "Bad package: contents end past the file";
    const char* const kRecordsPastTmd = "Bad package: content records end past the TMD";
    const Case cases[] = {
        // Sound packages.
        {"sound application", app, [](Bytes&) {}, "accepted"},
        {"sound boot program", boot, [](Bytes&) {}, "accepted"},
        {"no contents", noContents, [](Bytes&) {}, "accepted"},
        // The header.
        {"3 bytes", app, [](Bytes& f) { f.resize(3); },
         "Bad package: file shorter than its header"},
        {"4 zero bytes", app, [](Bytes& f) { f.assign(4, 0); }, "Bad package: empty header"},
        {"31 bytes", app, [](Bytes& f) { f.resize(31); },
         "Bad package: file shorter than its header"},
        {"the header alone", app, [](Bytes& f) { f.resize(32); },
         "Bad package: sections end past the file"},
        {"hdrSize 0", app, [](Bytes& f) { setBe32(&f[0], 0); }, "Bad package: empty header"},
        // One byte either way moves the TMD, whose count then reads as another number.
        {"hdrSize 31", app, [](Bytes& f) { setBe32(&f[0], 31); }, kRecordsPastTmd},
        {"hdrSize 33", app, [](Bytes& f) { setBe32(&f[0], 33); }, kRecordsPastTmd},
        // A 28-byte header whose last word is the chain's first: the chain lies where
        // hdrSize says, and the import reads it from there.
        {"hdrSize 28 with the chain at 28", app,
         [](Bytes& f) {
             f.erase(f.begin() + 28, f.begin() + 32);
             setBe32(&f[0], 28);
             setBe32(&f[4], be32(&f[4]) - 4);
             moveContents(f, 4);
         },
         "accepted"},
        // The sections' ends, at the file's end and one byte either side.
        {"no contents, the file ends with the TMD", noContents,
         [](Bytes& f) {
             Places p(f);
             f.resize(p.sectionsEnd());
             setBe32(&f[4], p.sectionsEnd());
         },
         "accepted"},
        {"the file ends one byte inside the TMD", app,
         [](Bytes& f) { f.resize(Places(f).sectionsEnd() - 1); },
         "Bad package: sections end past the file"},
        {"the file ends one byte inside the chain", app,
         [](Bytes& f) { f.resize(Places(f).ticketAt() - 1); },
         "Bad package: sections end past the file"},
        {"certSize 0", app, [](Bytes& f) { setBe32(&f[8], 0); },
         "Bad package: no certificate chain"},
        {"certSize past the file", app, [](Bytes& f) { setBe32(&f[8], 0xffffff00u); },
         "Bad package: sections end past the file"},
        {"certSize one short", app, [](Bytes& f) { setBe32(&f[8], Places(f).cert - 1); },
         kRecordsPastTmd},
        {"certSize one long", app, [](Bytes& f) { setBe32(&f[8], Places(f).cert + 1); },
         kRecordsPastTmd},
        // The ticket's length.
        {"ticketSize 675", app, [](Bytes& f) { setBe32(&f[12], 675); },
         "Bad package: ticket shorter than its length"},
        {"ticketSize 677", app, [](Bytes& f) { setBe32(&f[12], 677); }, kRecordsPastTmd},
        // A ticket section longer than its ticket, the TMD after the whole section.
        {"32 bytes after the ticket in its section", app,
         [](Bytes& f) {
             Places p(f);
             f.insert(f.begin() + p.tmdAt(), 32, 0xa5);
             setBe32(&f[12], p.ticket + 32);
             setBe32(&f[4], p.contentOffset + 32);
         },
         "accepted"},
        {"a ticket with an extension, its section exact",
         [] {
             titles::PackageRecipe r = app();
             r.ticket.extension = fill(168, 5);
             return r;
         },
         [](Bytes&) {}, "accepted"},
        {"a ticket with an extension, its section one byte short",
         [] {
             titles::PackageRecipe r = app();
             r.ticket.extension = fill(168, 5);
             return r;
         },
         [](Bytes& f) { setBe32(&f[12], Places(f).ticket - 1); },
         "Bad package: ticket shorter than its length"},
        // The TMD's length.
        {"tmdSize 483", app, [](Bytes& f) { setBe32(&f[16], 483); },
         "Bad package: TMD shorter than its header"},
        {"tmdSize 484", app, [](Bytes& f) { setBe32(&f[16], 484); }, kRecordsPastTmd},
        {"tmdSize one short", app, [](Bytes& f) { setBe32(&f[16], Places(f).tmd - 1); },
         kRecordsPastTmd},
        {"tmdSize one long", app, [](Bytes& f) { setBe32(&f[16], Places(f).tmd + 1); },
         "code -1020"},
        {"numContents one more", app, [](Bytes& f) { setBe16(&f[Places(f).tmdAt() + 478], 4); },
         kRecordsPastTmd},
        {"numContents one less, signed", app,
         [](Bytes& f) {
             setBe16(&f[Places(f).tmdAt() + 478], 2);
             resign(f);
         },
         "code -1020"},
        // A boot TMD of no contents: the boot import would send a record it does not hold.
        {"boot program TMD without its record", boot,
         [](Bytes& f) {
             Places p(f);
             f.erase(f.begin() + p.tmdAt() + 484, f.begin() + p.sectionsEnd());
             setBe32(&f[16], 484);
             setBe16(&f[p.tmdAt() + 478], 0);
             setBe32(&f[4], p.contentOffset - 36);
             moveContents(f, 36);
         },
         kRecordsPastTmd},
        // contentOffset: its alignment one byte and 16 bytes off, the contents in place.
        {"contentOffset one byte past its alignment", app, [](Bytes& f) { moveContents(f, 1); },
         "code -1017"},
        {"contentOffset one byte before its alignment", app, [](Bytes& f) { moveContents(f, -1); },
         "code -1017"},
        {"contentOffset 16 bytes off", app, [](Bytes& f) { moveContents(f, 16); }, "code -1017"},
        {"contentOffset 32 bytes on", app, [](Bytes& f) { moveContents(f, 32); }, "accepted"},
        {"boot contentOffset one byte off", boot, [](Bytes& f) { moveContents(f, 1); },
         "code -1017"},
        // Nothing is sent from contentOffset when there are no contents.
        {"no contents, contentOffset one byte off", noContents,
         [](Bytes& f) { moveContents(f, 1); }, "accepted"},
        {"no contents, contentOffset at the file's end", noContents,
         [](Bytes& f) { setBe32(&f[4], uint32_t(f.size())); }, "accepted"},
        {"no contents, contentOffset one byte past the file", noContents,
         [](Bytes& f) { setBe32(&f[4], uint32_t(f.size() + 1)); }, kLayoutPastFile},
        {"contentOffset past the file", app,
         [](Bytes& f) { setBe32(&f[4], uint32_t(f.size() + 32) & ~31u); }, kLayoutPastFile},
        // The file's end against the last content's padding.
        {"the file ends one byte into the last padding", app,
         [](Bytes& f) { f.resize(f.size() - 1); }, kLayoutPastFile},
        {"one byte after the last padding", app, [](Bytes& f) { f.push_back(0); }, "accepted"},
        // Padding and hashes.
        {"non-zero padding after the first content", app,
         [](Bytes& f) { f[Places(f).contentOffset + 20] = 0x50; }, "code -1020"},
        {"non-zero last byte of the last padding", app, [](Bytes& f) { f.back() = 1; },
         "code -1020"},
        {"non-zero padding of the boot program", boot,
         [](Bytes& f) { f[Places(f).contentOffset + 100] = 0x50; }, "code -1020"},
        {"a content's byte changed", app, [](Bytes& f) { f[Places(f).contentOffset + 32] ^= 1; },
         "code -1022"},
        // Contents inside other sections: the import sends whatever lies there.
        // The first content's place then holds TMD bytes, refused as its padding.
        {"contentOffset inside the TMD", app,
         [](Bytes& f) { setBe32(&f[4], Places(f).tmdAt() & ~31u); }, "code -1020"},
        {"a content that is the chain itself",
         [] {
             titles::PackageRecipe r = app();
             r.contents = {{0x10, 0, titles::kContentNormal, titles::devCertChain()}};
             return r;
         },
         [](Bytes& f) {
             setBe32(&f[4], 32);
             f.resize(Places(f).sectionsEnd());
         },
         "accepted"},
        {"contents over a metadata section of 32 bytes", app, [](Bytes& f) { setBe32(&f[20], 32); },
         "accepted"},
        {"contents over a CRL of 32 bytes", app, [](Bytes& f) { setBe32(&f[28], 32); }, "accepted"},
        // Content sizes at the limits the import can send, and one either side.
        {"a content of 0 bytes", app,
         [](Bytes& f) {
             setContentSize(f, 2, 0);
             resign(f);
         },
         "code -1020"},
        {"a boot content of 0 bytes", boot,
         [](Bytes& f) {
             setContentSize(f, 0, 0);
             resign(f);
         },
         "code -1017"},
        {"a content of 0xffffffef bytes", app,
         [](Bytes& f) {
             setContentSize(f, 2, 0xffffffefu);
             resign(f);
         },
         kLayoutPastFile},
        {"a content of 0xfffffff0 bytes", app,
         [](Bytes& f) {
             setContentSize(f, 2, 0xfffffff0u);
             resign(f);
         },
         kLayoutPastFile},
        {"a content of 0xfffffff1 bytes", app,
         [](Bytes& f) {
             setContentSize(f, 2, 0xfffffff1u);
             resign(f);
         },
         "code -1020"},
        {"a content of 2^40 bytes", app,
         [](Bytes& f) {
             setContentSize(f, 2, uint64_t(1) << 40);
             resign(f);
         },
         "code -1020"},
        {"a content one byte longer than its record says, signed", app,
         [](Bytes& f) {
             setContentSize(f, 0, 21);
             resign(f);
         },
         "code -1022"},
        // The records.
        {"a ticket byte changed", app, [](Bytes& f) { f[Places(f).ticketAt() + 500] ^= 1; },
         "code -1031"},
        {"a TMD byte changed", app, [](Bytes& f) { f[Places(f).tmdAt() + 400] ^= 1; },
         "code -1031"},
        {"a ticket of another device",
         [] {
             titles::PackageRecipe r = app();
             r.ticket.deviceId = Device::kDeviceId + 1;
             return r;
         },
         [](Bytes&) {}, "code -1035"},
        {"a boot ticket with an extension",
         [] {
             titles::PackageRecipe r = boot();
             r.ticket.extension = fill(168, 6);
             return r;
         },
         [](Bytes&) {}, "code -1020"},
        // Two faults: the first the import meets names the refusal.
        {"an unaligned contentOffset and a bad ticket signature", app,
         [](Bytes& f) {
             moveContents(f, 16);
             f[Places(f).ticketAt() + 500] ^= 1;
         },
         "code -1031"},
        {"a bad TMD and a ticket of another device",
         [] {
             titles::PackageRecipe r = app();
             r.ticket.deviceId = Device::kDeviceId + 1;
             return r;
         },
         [](Bytes& f) { f[Places(f).tmdAt() + 400] ^= 1; }, "code -1035"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f = titles::buildPackage(c.recipe());
        c.damage(f);
        auto [board, verify] = outcomes(write("damaged.qpf", f));
        EXPECT_EQ(board, verify);
        EXPECT_EQ(board, c.expect);
    }
}

// The staging memory's size is the largest file either takes.
TEST_F(ImportAgreement, TheStagingLimitAndOneByteMore) {
    const std::pair<uint64_t, const char*> sizes[] = {
        {titles::kStagingLimit, "accepted"},
        {titles::kStagingLimit + 1, "too large for the staging memory"}};
    for (const auto& [size, expect] : sizes) {
        SCOPED_TRACE(size);
        fsys::path path = write("large.qpf", titles::buildPackage(app()));
        fsys::resize_file(path, size);
        auto [board, verify] = outcomes(path);
        EXPECT_EQ(board, verify);
        EXPECT_EQ(board, expect);
    }
}

// The fuzzers' starting packages, and any folder of packages VARDO_PACKAGE_CORPUS names
// (a grown fuzz corpus, say): each one agreed on.
TEST_F(ImportAgreement, EveryCorpusPackageIsAgreedOn) {
    std::string error;
    fsys::path samples = scratch_ / "samples";
    ASSERT_EQ(titles::writeSamplePackages(samples.string(), error), 0) << error;
    std::vector<fsys::path> files;
    for (const auto& e : fsys::directory_iterator(samples)) {
        files.push_back(e.path());
    }
    ASSERT_GE(files.size(), 5u);
    if (const char* dir = std::getenv("VARDO_PACKAGE_CORPUS")) {
        for (const auto& e : fsys::directory_iterator(dir)) {
            if (e.is_regular_file() && e.file_size() <= titles::kStagingLimit) {
                files.push_back(e.path());
            }
        }
    }
    size_t accepted = 0;
    for (const fsys::path& path : files) {
        SCOPED_TRACE(path.string());
        auto [board, verify] = outcomes(path);
        EXPECT_EQ(board, verify);
        accepted += board == "accepted" ? 1 : 0;
    }
    std::printf("%zu packages agreed on, %zu of them accepted\n", files.size(), accepted);
}

}  // namespace
