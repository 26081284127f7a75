// The chain of trust of the title service: every tampered, swapped, unbound or older
// record is refused with its own code, by the service in the monitor's order of
// requests and by the package checker alike, and the NAND image is byte-identical
// afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "runtime/endian.h"
#include "sim/titles/es_service.h"
#include "sim/titles/package.h"
#include "sim/titles/signing.h"
#include "sim/titles/title_db.h"
#include "sim/titles/trust.h"
#include "tests/titles/es_caller.h"
#include "tests/titles/fs_util.h"

namespace titles::test {
namespace {

// The device every service here is made for unless restart() is given another. Tests get a foreign
// device by changing this value: kDeviceId + 1, or kDeviceId ^ 0xff.
constexpr uint32_t kDeviceId = 0x0403ac68;
constexpr uint64_t kApp = 0x0001000156415244ull;
// Differs from kApp in the last byte alone (0x45 against 0x44), so a ticket for one is refused for
// the other only if the whole ID is compared.
constexpr uint64_t kOther = 0x0001000156415245ull;

// Repeatable test bytes: byte i is seed + 7 * i modulo 256, so fill(3, 250) gives 250, 1, 8. The
// same arguments give the same content, and so the same hash, in every build of a recipe.
Bytes fill(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = uint8_t(seed + i * 7);
    }
    return b;
}

// An ordinary title of three contents. Content 0 is seeded with the version, so two versions
// differ in data as well as in number, while the other two stay the same. The tamper table relies
// on there being three records with indexes 0, 1 and 2.
PackageRecipe app(uint16_t version, uint64_t titleId = kApp) {
    PackageRecipe r;
    r.titleId = titleId;
    r.titleVersion = version;
    // The sizes cover the padding cases: 20 bytes grow to 32 in cut(), 16 already fill a block,
    // and 1 grows to 16.
    r.contents = {{0x20, 0, kContentNormal, fill(20, version)},
                  {0x21, 1, kContentShared, fill(16, 2)},
                  {0x22, 2, kContentNormal, fill(1, 3)}};
    return r;
}

// The boot program has exactly one content because importBoot() sends only the first. Its title ID
// is left as the recipe sets it.
PackageRecipe boot(uint16_t version) {
    PackageRecipe r;
    r.boot = true;
    r.titleVersion = version;
    r.contents = {{0x01, 0, kContentNormal, fill(100, uint8_t(version))}};
    return r;
}

// The sections of a package file as the monitor cuts them, without any check.
struct Sections {
    Bytes chain, ticket, tmd;
    std::vector<std::pair<uint32_t, Bytes>> contents;  // content ID, padded bytes
};

// The chain, ticket and TMD come from `file`, but the contents come from `sound`, an already
// parsed package of the same recipe. A tampered file does not parse, so its contents could not be
// had from it. The package header of `file` must still decode.
Sections cut(const Bytes& file, const Package& sound) {
    PackageHeader h;
    DecodeError e;
    EXPECT_TRUE(decodePackageHeader(file, h, e));
    Sections s;
    auto take = [&](uint64_t at, uint64_t n) {
        // The end is clamped to the file, so a section that runs past it comes out short; the
        // start is not clamped and must lie within the file.
        return Bytes(file.begin() + at, file.begin() + std::min<uint64_t>(at + n, file.size()));
    };
    // The sections lie back to back after the header, so each offset is the sum of the sizes
    // before it. The sums are made in 64 bits.
    s.chain = take(h.hdrSize, h.certSize);
    s.ticket = take(uint64_t(h.hdrSize) + h.certSize, h.ticketSize);
    s.tmd = take(uint64_t(h.hdrSize) + h.certSize + h.ticketSize, h.tmdSize);
    for (size_t i = 0; i < sound.contents.size(); i++) {
        // A copy is padded with zeros to a multiple of 16, since `sound` is const and holds the
        // contents at their real size. Contents and TMD records are paired by position.
        Bytes d = sound.contents[i];
        d.resize(roundUp16(d.size()), 0);
        s.contents.push_back({sound.tmd.contents[i].contentId, d});
    }
    return s;
}

// Gives each test its own NAND, with a service over it that can be replaced while the NAND stays.
// Tests compare image() before and after a request to show that a refusal wrote nothing.
class TrustTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fsp = realNand(&flash);
        ASSERT_NE(fsp, nullptr);
        restart();
    }
    // Replaces the service but not the file system: what is installed stays, while a held ticket
    // or a half-done import in the old service is gone. The caller goes first because it was made
    // on the service that is about to be destroyed.
    void restart(uint32_t deviceId = kDeviceId) {
        caller.reset();
        service = makeEsService(*fsp, deviceId);
        caller = std::make_unique<EsCaller>(*service, true);
        ASSERT_TRUE(caller->open());
    }
    EsCaller& es() { return *caller; }
    // The whole flash, not the files, so a change in file system metadata counts as a difference
    // too.
    Bytes image() const { return flash->imageBytes(); }

    // Parses with the default check, which trusts the development root. It uses EXPECT because
    // gtest's ASSERT macros cannot be used in a function that returns a value; after a failure the
    // test goes on with whatever was parsed.
    static Package parsed(const Bytes& file) {
        Package p;
        DecodeError e;
        EXPECT_TRUE(parsePackage(file, p, e)) << e.what;
        return p;
    }

    // The monitor's requests for an ordinary title: ticket, title, contents, done.
    int32_t importAsMonitor(const Sections& s, uint64_t titleId) {
        int32_t rc = es().call(1, {es().bytes(s.ticket), es().bytes(s.chain), es().none()}, {});
        if (rc != 0) {
            return rc;
        }
        rc =
            es().call(2, {es().bytes(s.tmd), es().bytes(s.chain), es().none(), es().slot32(1)}, {});
        if (rc != 0) {
            return rc;
        }
        for (const auto& [cid, data] : s.contents) {
            // One answer carries two meanings: negative is an error code, anything else is the
            // handle that the data and close requests need.
            int32_t h = es().call(3, {es().slot64(titleId), es().slot32(cid)}, {});
            if (h < 0) {
                return h;
            }
            rc = es().call(4, {es().slot32(uint32_t(h)), es().bytes(data)}, {});
            // Only a negative answer is a failure here, whereas the ticket, title and close
            // requests must answer exactly 0.
            if (rc < 0) {
                return rc;
            }
            rc = es().call(5, {es().slot32(uint32_t(h))}, {});
            if (rc != 0) {
                return rc;
            }
        }
        return es().call(6, {}, {});
    }
    // The boot import is a single request that carries everything, with the chain given twice:
    // once after the ticket and once after the TMD. `s.contents` must not be empty.
    int32_t importBoot(const Sections& s) {
        // At most the first 676 bytes of the ticket section are sent; the min keeps the range
        // inside a shorter section.
        Bytes ticket(s.ticket.begin(), s.ticket.begin() + std::min<size_t>(676, s.ticket.size()));
        return es().call(31,
                         {es().bytes(ticket), es().bytes(s.chain), es().bytes(s.tmd),
                          es().bytes(s.chain), es().none(), es().bytes(s.contents[0].second)},
                         {});
    }
    // Only for files that the default check accepts, since parsed() fails the test otherwise. An
    // older version or a ticket for another device passes it, so the code returned for those comes
    // from the service. Other bad files go through importAsMonitor() with a sound package for the
    // contents.
    int32_t importFile(const Bytes& file) {
        Package sound = parsed(file);
        return importAsMonitor(cut(file, sound), sound.tmd.titleId);
    }

    // The order matters: members are destroyed from last to first, so the caller goes before the
    // service, the service before the file system it works on, and this handle to the flash last.
    std::shared_ptr<nandfs::Flash> flash;
    std::unique_ptr<nandfs::FileSystem> fsp;
    std::unique_ptr<tarn::Service> service;
    std::unique_ptr<EsCaller> caller;
};

// Where a byte is changed: the section and the offset in it.
enum class In { kChain, kTicket, kTmd };
// One row of the table: `offset` counts from the start of the section, and `code` is expected from
// the package checker and the service alike.
struct Tamper {
    const char* name;
    In section;
    uint32_t offset;
    int32_t code;
};

TEST_F(TrustTest, OneByteChangedInAnySignedPlaceIsRefusedAndTheImageStaysAsItWas) {
    // Version 5 is installed first so that the image holds something to lose, and the tampered
    // files are built as version 6 so that none is refused merely for being older.
    ASSERT_EQ(importFile(buildPackage(app(5))), 0);
    const Bytes good = buildPackage(app(6));
    const Package sound = parsed(good);
    const uint32_t c1 = kCertSize;  // the second certificate
    // The codes also fix the order of the checks. An issuer is signed like the other fields, but
    // once changed it names no certificate of the chain, so the answer is kErrUntrusted and not
    // kErrBadSignature. A change that makes the record itself malformed gives kErrBadRecord.
    // Content records are 36 bytes apart, so + 36 and + 72 reach the second and the third.
    const Tamper table[] = {
        // TMD header and content records: every field after the signature area is signed.
        {"TMD issuer", In::kTmd, tmdoff::issuer + 11, kErrUntrusted},
        {"TMD sysVersion", In::kTmd, tmdoff::sysVersion + 7, kErrBadSignature},
        {"TMD titleId", In::kTmd, tmdoff::titleId + 7, kErrBadSignature},
        {"TMD titleType", In::kTmd, tmdoff::titleType + 3, kErrBadSignature},
        {"TMD groupId", In::kTmd, tmdoff::groupId + 1, kErrBadSignature},
        {"TMD reserved bytes", In::kTmd, tmdoff::reserved + 30, kErrBadSignature},
        {"TMD accessRights", In::kTmd, tmdoff::accessRights + 3, kErrBadSignature},
        {"TMD titleVersion", In::kTmd, tmdoff::titleVersion + 1, kErrBadSignature},
        {"TMD bootIndex", In::kTmd, tmdoff::bootIndex + 1, kErrBadSignature},
        {"TMD format version", In::kTmd, tmdoff::version, kErrBadRecord},
        {"content record ID", In::kTmd, kTmdHeaderSize + contentoff::contentId + 2,
         kErrBadSignature},
        // Of three contents, an index changed repeats another or lies past them.
        {"content record index", In::kTmd, kTmdHeaderSize + 36 + contentoff::index + 1,
         kErrBadRecord},
        {"content record type", In::kTmd, kTmdHeaderSize + contentoff::type + 1, kErrBadSignature},
        {"content record size", In::kTmd, kTmdHeaderSize + 72 + contentoff::size + 7,
         kErrBadSignature},
        {"content record hash", In::kTmd, kTmdHeaderSize + contentoff::hash + 5, kErrBadSignature},
        // The TMD's signature, its padding and its type word.
        {"TMD signature first byte", In::kTmd, 4, kErrBadSignature},
        {"TMD signature last byte", In::kTmd, 259, kErrBadSignature},
        {"TMD signature padding", In::kTmd, 300, kErrBadSignature},
        {"TMD signature type", In::kTmd, 3, kErrBadSignature},
        // Ticket fields.
        {"ticket issuer", In::kTicket, tikoff::issuer + 12, kErrUntrusted},
        {"ticket reserved bytes", In::kTicket, tikoff::reserved0 + 2, kErrBadSignature},
        {"ticket ticketId", In::kTicket, tikoff::ticketId + 7, kErrBadSignature},
        {"ticket deviceId", In::kTicket, tikoff::deviceId + 3, kErrBadSignature},
        {"ticket titleId", In::kTicket, tikoff::titleId + 7, kErrBadSignature},
        {"ticket sysAccessMask", In::kTicket, tikoff::sysAccessMask, kErrBadSignature},
        {"ticket ticketVersion", In::kTicket, tikoff::ticketVersion + 1, kErrBadSignature},
        {"ticket accessTitleId", In::kTicket, tikoff::accessTitleId + 3, kErrBadSignature},
        {"ticket licenseType", In::kTicket, tikoff::licenseType, kErrBadSignature},
        {"ticket cidxMask", In::kTicket, tikoff::cidxMask + 9, kErrBadSignature},
        {"ticket limits", In::kTicket, tikoff::limits + 20, kErrBadSignature},
        {"ticket signature", In::kTicket, 100, kErrBadSignature},
        {"ticket signature padding", In::kTicket, 261, kErrBadSignature},
        // Each certificate: a byte of it breaks the link to the root.
        {"first certificate issuer", In::kChain, certoff::issuer + 2, kErrUntrusted},
        {"first certificate name", In::kChain, certoff::name + 1, kErrUntrusted},
        {"first certificate key", In::kChain, certoff::publicKey + 100, kErrUntrusted},
        {"first certificate exponent", In::kChain, certoff::exponent + 3, kErrUntrusted},
        {"first certificate signature", In::kChain, 50, kErrUntrusted},
        {"second certificate keyId", In::kChain, c1 + certoff::keyId + 3, kErrUntrusted},
        {"second certificate key type", In::kChain, c1 + certoff::keyType + 3, kErrUntrusted},
        {"second certificate padding", In::kChain, c1 + certoff::keyPad + 10, kErrUntrusted},
        {"second certificate signature padding", In::kChain, c1 + 270, kErrUntrusted},
    };
    // Decoded once from the sound file: flipping a byte in place moves no section, so these sizes
    // hold for every row.
    PackageHeader h;
    DecodeError e;
    ASSERT_TRUE(decodePackageHeader(good, h, e));
    // One baseline serves all rows because no row may write; if one did, the rows after it would
    // fail as well.
    const Bytes before = image();
    for (const Tamper& t : table) {
        SCOPED_TRACE(t.name);
        Bytes file = good;
        // Turns a section offset into a file offset. The chain follows the header, the ticket
        // follows the chain and the TMD follows the ticket, so a TMD row adds both certSize and
        // ticketSize.
        uint64_t at = h.hdrSize + t.offset;
        if (t.section != In::kChain) {
            at += h.certSize;
        }
        if (t.section == In::kTmd) {
            at += h.ticketSize;
        }
        // Flips the lowest bit only, so many values stay plausible: version 6 becomes 7, still
        // newer than the installed 5, and only the signature gives it away. The second content's
        // index 1 becomes 0, which the first record already has.
        file[at] ^= 0x01;
        // The package checker and the service give the same answer.
        Package p;
        DecodeError why;
        EXPECT_FALSE(parsePackage(file, p, why));
        EXPECT_EQ(why.code, t.code) << why.what;
        // Drops the ticket or import that the row before may have left in the service.
        restart();
        EXPECT_EQ(importAsMonitor(cut(file, sound), kApp), t.code);
        EXPECT_EQ(image(), before);
    }
}

// Three packages whose trouble is who signed them, not damage. They are tried on an empty NAND, so
// afterwards there must be no trace of the title at all.
TEST_F(TrustTest, UnsignedRecordsAndForeignChainsAreRefused) {
    const Bytes before = image();
    PackageRecipe unsignedApp = app(1);
    unsignedApp.signers.sign = false;
    PackageRecipe otherRoot = app(1);
    // Signers certified by another root, with the same names as the development ones.
    otherRoot.signers.chain = otherRootCertChain(devTmdSignerKey(), devTicketSignerKey());
    struct Case {
        const char* name;
        Bytes file;
        int32_t code;
    };
    Bytes rootSigned = buildPackage(app(1));
    {
        // A TMD whose issuer is the root's name alone, signed by the root itself.
        PackageHeader h;
        DecodeError e;
        ASSERT_TRUE(decodePackageHeader(rootSigned, h, e));
        // The TMD is edited inside the finished file, so it must keep its length for the header's
        // sizes to stay true.
        uint64_t at = uint64_t(h.hdrSize) + h.certSize + h.ticketSize;
        Bytes tmd(rootSigned.begin() + at, rootSigned.begin() + at + h.tmdSize);
        // The whole 64-byte field is cleared first; otherwise the end of the longer old issuer
        // would remain behind the root's name.
        std::fill(tmd.begin() + tmdoff::issuer, tmd.begin() + tmdoff::issuer + 64, 0);
        std::memcpy(&tmd[tmdoff::issuer], kRootName, std::strlen(kRootName));
        // Signing comes after the edit because the signature covers the issuer. The signature is
        // then a real one by the root, and what is refused is a record that skips the certificates
        // in between.
        signRecord(tmd, *devRootKey());
        std::copy(tmd.begin(), tmd.end(), rootSigned.begin() + at);
    }
    const Case cases[] = {
        {"unsigned records and chain", buildPackage(unsignedApp), kErrUnsigned},
        {"a chain from another root", buildPackage(otherRoot), kErrUntrusted},
        {"a record signed by the root in person", rootSigned, kErrUntrusted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Package p;
        DecodeError why;
        EXPECT_FALSE(parsePackage(c.file, p, why));
        EXPECT_EQ(why.code, c.code) << why.what;
        // The sections as a sound package of the same recipe has them.
        restart();
        EXPECT_EQ(importAsMonitor(cut(c.file, parsed(buildPackage(app(1)))), kApp), c.code);
        EXPECT_EQ(image(), before);
        EXPECT_FALSE(exists(*fsp, ticketPath(kApp)));
        EXPECT_FALSE(exists(*fsp, "/tmp/es"));
    }
}

// Both records are genuine and properly signed; only their pairing is wrong, so no signature check
// can catch it.
TEST_F(TrustTest, TheTicketMustBeForTheTmdsTitle) {
    const Bytes before = image();
    const Bytes a = buildPackage(app(1, kApp));
    const Bytes b = buildPackage(app(1, kOther));
    Sections swapped = cut(a, parsed(a));
    swapped.ticket = cut(b, parsed(b)).ticket;
    // The other title's ticket is held, then refused with the TMD: nothing is written.
    EXPECT_EQ(importAsMonitor(swapped, kApp), kErrTicketTitle);
    EXPECT_EQ(image(), before);
    // The ticket is not left behind for the next request either.
    uint32_t n = 0;
    // This request would store a ticket that is still held, as the next test shows, so -106 for
    // the ticket's own title proves that the refused import dropped it.
    EXPECT_EQ(es().count(18, kOther, n), -106);
    EXPECT_EQ(image(), before);
    // A package whose certSize starts the "ticket" inside the chain: certificate bytes
    // are no ticket the chain certifies.
    Sections shifted = cut(a, parsed(a));
    // Bytes 92 to 767 of the chain play the ticket. They are copied before the chain is cut to 92
    // bytes, since the resize would discard them. Any negative code will do here, as the point is
    // only that nothing is taken.
    shifted.ticket = Bytes(shifted.chain.begin() + 92, shifted.chain.begin() + 92 + 676);
    shifted.chain.resize(92);
    EXPECT_LT(importAsMonitor(shifted, kApp), 0);
    EXPECT_EQ(image(), before);
    // Sound, for contrast.
    EXPECT_EQ(importFile(a), 0);
}

// Sends the title request without a ticket request before it, then once more after a ticket has
// been installed on its own. The same TMD is refused the first time and taken the second.
TEST_F(TrustTest, ATitleImportNeedsATicketForItsTitle) {
    const Bytes file = buildPackage(app(1));
    const Package p = parsed(file);
    Sections s = cut(file, p);
    const Bytes before = image();
    EXPECT_EQ(
        es().call(2, {es().bytes(s.tmd), es().bytes(s.chain), es().none(), es().slot32(1)}, {}),
        kErrNoTicket);
    EXPECT_EQ(image(), before);
    // A ticket imported on its own is stored when the next request is not a title import.
    ASSERT_EQ(es().call(1, {es().bytes(s.ticket), es().bytes(s.chain), es().none()}, {}), 0);
    // After the ticket request alone nothing is on the NAND yet: the service only holds the
    // ticket.
    EXPECT_EQ(image(), before);
    uint32_t n = 0;
    // Asking for the count is itself the next request, so it makes the service store the held
    // ticket first and then finds one.
    ASSERT_EQ(es().count(18, kApp, n), 0);
    EXPECT_EQ(n, 1u);
    // Now the title import finds the installed ticket.
    ASSERT_EQ(
        es().call(2, {es().bytes(s.tmd), es().bytes(s.chain), es().none(), es().slot32(1)}, {}), 0);
    EXPECT_EQ(es().call(47, {}, {}), 0);
}

TEST_F(TrustTest, TicketsBoundToAnotherDeviceAreRefused) {
    struct Case {
        const char* name;
        uint32_t ticketDevice;
        int32_t code;
    };
    const Case cases[] = {
        {"any device", 0, 0},
        {"this device", kDeviceId, 0},
        {"another device", kDeviceId + 1, kErrOtherDevice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the ticket's device ID varies; 0 binds the ticket to no device.
        PackageRecipe r = app(1);
        r.ticket.deviceId = c.ticketDevice;
        const Bytes file = buildPackage(r);
        PackageCheck check;
        // The checker compares devices only when it is told one, so the ID is set here. The parse
        // inside importFile() is not told, and accepts all three files.
        check.deviceId = kDeviceId;
        Package p;
        DecodeError why;
        EXPECT_EQ(parsePackage(file, p, why, check), c.code == 0) << why.what;
        // On success the code must still be 0, not just the return value true.
        EXPECT_EQ(why.code, c.code);
        // Taken anew in each case, because the accepted ones write to the NAND.
        const Bytes before = image();
        restart();
        EXPECT_EQ(importFile(file), c.code);
        if (c.code != 0) {
            EXPECT_EQ(image(), before);
        }
        // This request also removes the title, so no case sees what an earlier one installed. That
        // is why the third case answers -106 even though the second installed the same title.
        ASSERT_EQ(es().call(23, {es().slot64(kApp)}, {}), c.code == 0 ? 0 : -106);
    }
}

TEST_F(TrustTest, OlderVersionsAreRefusedTheSameOrANewerOneIsTaken) {
    ASSERT_EQ(importFile(buildPackage(app(2))), 0);
    // Version 2 is on the NAND now. Version 1 must leave it untouched, while version 2 again and
    // then version 3 are taken.
    const Bytes before = image();
    EXPECT_EQ(importFile(buildPackage(app(1))), kErrDowngrade);
    EXPECT_EQ(image(), before);
    EXPECT_EQ(importFile(buildPackage(app(2))), 0);
    EXPECT_EQ(importFile(buildPackage(app(3))), 0);
    Bytes view;
    ASSERT_EQ(es().tmdView(kApp, view), 0);
    EXPECT_EQ(be16(&view[88]), 3);
    // A restart does not forget: the installed TMD decides.
    restart();
    const Bytes now = image();
    // Version 2 was taken twice above but is refused now: the comparison is with the installed
    // version, which has risen to 3, and not with the first one seen.
    EXPECT_EQ(importFile(buildPackage(app(2))), kErrDowngrade);
    EXPECT_EQ(image(), now);
}

TEST_F(TrustTest, TheBootProgramIsCheckedTheSameWay) {
    const Bytes good = buildPackage(boot(4));
    const Package p = parsed(good);
    // Version 4 is the baseline: the cases that need another reason for refusal use 4 or 5, and
    // only the downgrade case uses 3.
    ASSERT_EQ(importBoot(cut(good, p)), 0);
    const Bytes before = image();
    struct Case {
        const char* name;
        // Sections are built when the loop reaches the case. The lambdas capture `good` and `p` by
        // reference, which is fine because both outlive the loop.
        std::function<Sections()> make;
        int32_t code;
    };
    const Case cases[] = {
        {"TMD content hash changed",
         [&] {
             Sections s = cut(good, p);
             s.tmd[kTmdHeaderSize + contentoff::hash] ^= 1;
             return s;
         },
         kErrBadSignature},
        {"ticket signature changed",
         [&] {
             Sections s = cut(good, p);
             s.ticket[40] ^= 1;
             return s;
         },
         kErrBadSignature},
        {"older version",
         [&] {
             // A sound package that parses by itself; it is wrong only in being older than the
             // installed version 4.
             Bytes f = buildPackage(boot(3));
             return cut(f, parsed(f));
         },
         kErrDowngrade},
        {"ticket for another device",
         [&] {
             // Version 5 is newer than the installed 4, so the device is the only reason left to
             // refuse it.
             PackageRecipe r = boot(5);
             r.ticket.deviceId = kDeviceId ^ 0xff;
             Bytes f = buildPackage(r);
             return cut(f, parsed(f));
         },
         kErrOtherDevice},
        {"a chain from another root",
         [&] {
             PackageRecipe r = boot(5);
             r.signers.chain = otherRootCertChain(devTmdSignerKey(), devTicketSignerKey());
             Bytes f = buildPackage(r);
             // Cut with `p` because parsed() would reject this chain. The content is therefore
             // that of version 4 and does not match the TMD, yet the expected code is the chain's,
             // which shows that the chain is judged before the content.
             Sections s = cut(f, p);
             return s;
         },
         kErrUntrusted},
        // The boot import stores one content: a TMD that lists a second one (here the one
        // it starts from) would be installed with a content the NAND never holds.
        {"a TMD of two contents that boots from the second",
         [&] {
             Bytes f = buildPackage(boot(5));
             Sections s = cut(f, parsed(f));
             Tmd tmd;
             DecodeError e;
             EXPECT_TRUE(decodeTmd(s.tmd, tmd, e)) << e.what;
             // The added record is well formed, with the next free index and a hash that fits its
             // size, so the number of contents is the only thing left to object to.
             tmd.contents.push_back({0x02, 1, kContentNormal, 16, sha1(fill(16, 9))});
             tmd.bootIndex = 1;
             s.tmd = encodeTmd(tmd);
             // Signed again after the change, with the proper signer's key, so that the answer is
             // about the record and not about a broken signature.
             signRecord(s.tmd, *devTmdSignerKey());
             return s;
         },
         kErrBadRecord},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        EXPECT_EQ(importBoot(c.make()), c.code);
        EXPECT_EQ(image(), before);
    }
    // After all the refusals the service still reports version 4 as the boot program.
    tarn::UserBuffer out = es().buffer(4);
    ASSERT_EQ(es().call(46, {}, {out}), 0);
    EXPECT_EQ(EsCaller::get32(out), 4u);
}

// ES_Sign and ES_VerifySign with the device key that vardo-nand create provisions: a
// signature made on one image checks on another that trusts the same root. Before the
// key is there, both the certificate and a signature are refused as having no device key.
TEST_F(TrustTest, DeviceSignaturesCheckOnAnotherImage) {
    tarn::UserBuffer cert = es().buffer(kDeviceCertSize);
    EXPECT_EQ(es().call(30, {}, {cert}), kErrNoDeviceKey);
    tarn::UserBuffer noSig = es().buffer(kDeviceSignatureSize);
    EXPECT_EQ(es().call(48, {es().bytes(fill(100, 9))}, {noSig, cert}), kErrNoDeviceKey);
    ASSERT_EQ(provisionKeys(*fsp, nullptr, kDeviceId), 0);
    ASSERT_EQ(es().call(30, {}, {cert}), 0);
    const Bytes deviceCert = EsCaller::copy(cert);
    EXPECT_EQ(be32(&deviceCert[devcertoff::keyId]), kDeviceId);

    const Bytes data = fill(100, 9);
    tarn::UserBuffer sig = es().buffer(kDeviceSignatureSize);
    tarn::UserBuffer signerCert = es().buffer(kDeviceCertSize);
    ASSERT_EQ(es().call(48, {es().bytes(data)}, {sig, signerCert}), 0);
    EXPECT_EQ(EsCaller::copy(signerCert), deviceCert);
    const Bytes signature = EsCaller::copy(sig);

    std::shared_ptr<nandfs::Flash> otherFlash;
    auto otherFs = realNand(&otherFlash);
    ASSERT_EQ(provisionKeys(*otherFs, nullptr, kDeviceId + 1), 0);
    auto otherService = makeEsService(*otherFs, kDeviceId + 1);
    EsCaller other(*otherService, false);
    auto verify = [&](const Bytes& d, const Bytes& s, const Bytes& c) {
        return other.call(49, {other.bytes(d), other.bytes(s), other.bytes(c)}, {});
    };
    EXPECT_EQ(verify(data, signature, deviceCert), 0);
    Bytes changed = data;
    changed[50] ^= 1;
    EXPECT_EQ(verify(changed, signature, deviceCert), kErrDeviceSignature);
    Bytes badSig = signature;
    badSig[10] ^= 1;
    EXPECT_EQ(verify(data, badSig, deviceCert), kErrDeviceSignature);
    Bytes badCert = deviceCert;
    badCert[devcertoff::keyId] ^= 1;  // the certificate names another device
    EXPECT_EQ(verify(data, signature, badCert), kErrDeviceSignature);
    // An image that trusts another root does not take the development device signer.
    std::shared_ptr<nandfs::Flash> thirdFlash;
    auto thirdFs = realNand(&thirdFlash);
    ASSERT_EQ(provisionKeys(*thirdFs, devOtherRootKey().get(), kDeviceId), 0);
    auto thirdService = makeEsService(*thirdFs, kDeviceId);
    EsCaller third(*thirdService, true);
    EXPECT_EQ(
        third.call(49, {third.bytes(data), third.bytes(signature), third.bytes(deviceCert)}, {}),
        kErrDeviceSignature);
}

TEST_F(TrustTest, AnImageWithAnotherRootRefusesTheDevelopmentChain) {
    ASSERT_EQ(provisionKeys(*fsp, devOtherRootKey().get(), kDeviceId), 0);
    // The new service starts on an image that already has the other root.
    restart();
    const Bytes before = image();
    EXPECT_EQ(importFile(buildPackage(app(1))), kErrUntrusted);
    EXPECT_EQ(image(), before);
    PackageRecipe r = app(1);
    // The signer keys are the usual ones and only their certificates come from the other root. The
    // same records that are refused under the development root are thus taken here.
    r.signers.chain = otherRootCertChain(devTmdSignerKey(), devTicketSignerKey());
    const Bytes file = buildPackage(r);
    Package p;
    DecodeError why;
    PackageCheck check;
    // The default check trusts the development root, so the checker has to be given the other one.
    // For the same reason importFile() cannot be used for this package.
    check.root = TrustRoot{devOtherRootKey()};
    ASSERT_TRUE(parsePackage(file, p, why, check)) << why.what;
    EXPECT_EQ(importAsMonitor(cut(file, p), kApp), 0);
}

// An image's root file that is there but cannot be taken (too long to be a key, or
// unreadable) trusts nothing, as one that holds no key does: never the development root.
TEST_F(TrustTest, ARootFileThatCannotBeTakenTrustsNothing) {
    ASSERT_EQ(provisionKeys(*fsp, devOtherRootKey().get(), kDeviceId), 0);
    std::string pem = devOtherRootKey()->publicPem();
    // Exactly 64 KiB and one byte more. The lengths grow, so each write covers all that the file
    // held before.
    for (size_t length : {size_t(65536), size_t(65537)}) {
        SCOPED_TRACE("root file of " + std::to_string(length) + " bytes");
        // The key text at the front stays whole and only newlines follow, so the file is refused
        // for its length and not for lacking a key.
        std::string padded = pem + std::string(length - pem.size(), '\n');
        int32_t fd = fsp->openFile(kSys, kRootKeyPath, nandfs::kOpenWrite);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fsp->write(fd, reinterpret_cast<const uint8_t*>(padded.data()),
                             uint32_t(padded.size())),
                  int32_t(padded.size()));
        ASSERT_EQ(fsp->close(fd), 0);
        restart();
        const Bytes before = image();
        // This package is sound under the development root, so it would be accepted if the service
        // fell back to that root.
        EXPECT_EQ(importFile(buildPackage(app(1))), kErrUntrusted);
        EXPECT_EQ(image(), before);
    }
    // A root file without a key: no chain at all leads to a trusted root, not even one
    // of another development root.
    ASSERT_EQ(fsp->remove(kSys, kRootKeyPath), 0);
    // Created anew and left empty, so the file is present but holds no key.
    ASSERT_EQ(fsp->createFile(kSys, kRootKeyPath, nandfs::Attr{}), 0);
    restart();
    const Bytes before = image();
    PackageRecipe other = app(1);
    other.signers.chain = otherRootCertChain(devTmdSignerKey(), devTicketSignerKey());
    // Each package is paired with the root that certifies it. The checker accepts it under that
    // root first, so the service's refusal can only come from the image's own root file.
    const std::pair<PackageRecipe, KeyRef> packages[] = {{app(1), devRootKey()},
                                                         {other, devOtherRootKey()}};
    for (const auto& [r, root] : packages) {
        const Bytes file = buildPackage(r);
        PackageCheck check;
        check.root = TrustRoot{root};
        Package p;
        DecodeError why;
        ASSERT_TRUE(parsePackage(file, p, why, check)) << why.what;
        EXPECT_EQ(importAsMonitor(cut(file, p), kApp), kErrUntrusted);
        EXPECT_EQ(image(), before);
    }
}

}  // namespace
}  // namespace titles::test

namespace titles::test {
namespace {

// A package whose TMD (or ticket) is signed again by another signer and names it as its
// issuer: well-formed, and signed by a key the chain certifies.
Bytes resignedBy(const Bytes& file, bool tmd, const std::string& issuer, const Key& key) {
    PackageHeader h;
    DecodeError e;
    EXPECT_TRUE(decodePackageHeader(file, h, e));
    uint64_t at = uint64_t(h.hdrSize) + h.certSize + (tmd ? h.ticketSize : 0);
    Bytes record(file.begin() + at, file.begin() + at + (tmd ? h.tmdSize : h.ticketSize));
    putText(&record[tmd ? tmdoff::issuer : tikoff::issuer], kIssuerSize, issuer);
    signRecord(record, key);
    Bytes out = file;
    std::copy(record.begin(), record.end(), out.begin() + at);
    return out;
}

// A package whose chain holds one more certificate: a signer of the name given, issued
// by issuer (a signer of the chain) with keyId role, for key.
Bytes withExtraSigner(const std::string& issuer, const std::string& name, uint32_t role,
                      const Key& key, const Key& issuerKey) {
    PackageRecipe r = app(1);
    r.signers.chain = devCertChain();
    Bytes extra = makeCertificate(issuer, name, role, key, issuerKey);
    r.signers.chain.insert(r.signers.chain.end(), extra.begin(), extra.end());
    return buildPackage(r);
}

TEST_F(TrustTest, EachSignerSignsOnlyItsKindOfRecord) {
    const Bytes sound = buildPackage(app(1));
    const std::string delegated = ticketIssuer() + "/helper";
    struct Case {
        const char* name;
        Bytes file;
        int32_t code;
    };
    const Case cases[] = {
        {"sound", sound, 0},
        {"a TMD signed by the ticket signer",
         resignedBy(sound, true, ticketIssuer(), *devTicketSignerKey()), kErrSignerRole},
        {"a ticket signed by the TMD signer",
         resignedBy(sound, false, tmdIssuer(), *devTmdSignerKey()), kErrSignerRole},
        // The ticket signer certifies a key of its own kind: that key signs tickets.
        {"a ticket signed by a signer the ticket signer certified",
         resignedBy(withExtraSigner(ticketIssuer(), "helper", kSignsTickets, *devTmdSignerKey(),
                                    *devTicketSignerKey()),
                    false, delegated, *devTmdSignerKey()),
         0},
        // ... but cannot hand on what it may not sign itself.
        {"a TMD signer certified by the ticket signer",
         resignedBy(withExtraSigner(ticketIssuer(), "helper", kSignsTmds, *devTmdSignerKey(),
                                    *devTicketSignerKey()),
                    true, delegated, *devTmdSignerKey()),
         kErrSignerRole},
        // A certificate of a kind no record has signs nothing.
        {"a TMD signed by a signer of no kind",
         resignedBy(withExtraSigner(kRootName, "odd", 0, *devTmdSignerKey(), *devRootKey()), true,
                    std::string(kRootName) + "/odd", *devTmdSignerKey()),
         kErrSignerRole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Package p;
        DecodeError why;
        EXPECT_EQ(parsePackage(c.file, p, why), c.code == 0) << why.what;
        EXPECT_EQ(why.code, c.code) << why.what;
        restart();
        const Bytes before = image();
        EXPECT_EQ(importAsMonitor(cut(c.file, parsed(sound)), kApp), c.code);
        if (c.code != 0) {
            EXPECT_EQ(image(), before);
        } else {
            ASSERT_EQ(es().call(23, {es().slot64(kApp)}, {}), 0);
        }
    }
}

// Only the image's own root file makes a root: an image without one (made before images
// held their keys, or formatted since) takes nothing, not the development root.
TEST_F(TrustTest, AnImageWithoutARootTrustsNothing) {
    ASSERT_EQ(fsp->remove(kSys, kRootKeyPath), 0);
    restart();
    EXPECT_EQ(readImageTrust(*fsp).state, ImageTrust::kNoRoot);
    const Bytes before = image();
    EXPECT_EQ(importFile(buildPackage(app(1))), kErrUntrusted);
    EXPECT_EQ(importBoot(cut(buildPackage(boot(1)), parsed(buildPackage(boot(1))))), kErrUntrusted);
    EXPECT_EQ(image(), before);
    // Given its root again, it takes what that root certifies.
    ASSERT_EQ(provisionRoot(*fsp, *devRootKey()), 0);
    ImageTrust t = readImageTrust(*fsp);
    EXPECT_EQ(t.state, ImageTrust::kRoot);
    EXPECT_TRUE(t.development);
    EXPECT_EQ(t.fingerprint, devRootKey()->fingerprint());
    EXPECT_NE(t.fingerprint, devOtherRootKey()->fingerprint());
    EXPECT_EQ(importFile(buildPackage(app(1))), 0);
}

// An image that lost its root (or never had one) still serves the titles it holds: they
// list and show as before, and delete; only an import is refused.
TEST_F(TrustTest, AnImageWithoutARootServesItsTitlesAndRefusesOnlyImports) {
    ASSERT_EQ(importFile(buildPackage(app(1))), 0);
    auto shown = [&] {
        std::vector<int64_t> seen;
        std::vector<uint64_t> ids;
        seen.push_back(es().titles(ids));
        seen.push_back(int64_t(ids.size()));
        for (uint32_t request : {16u, 18u, 20u}) {
            uint32_t n = 0;
            seen.push_back(es().count(request, kApp, n));
            seen.push_back(n);
        }
        return seen;
    };
    const std::vector<int64_t> before = shown();
    ASSERT_EQ(before[0], 0);
    ASSERT_EQ(before[1], 1);
    ASSERT_EQ(fsp->remove(kSys, kRootKeyPath), 0);
    restart();
    EXPECT_EQ(shown(), before);
    EXPECT_EQ(importFile(buildPackage(app(2))), kErrUntrusted);
    EXPECT_EQ(shown(), before);
    EXPECT_EQ(es().call(23, {es().slot64(kApp)}, {}), 0);
    std::vector<uint64_t> ids;
    EXPECT_EQ(es().titles(ids), 0);
    EXPECT_TRUE(ids.empty());
}

// A content the import could never send whole (0 bytes, or a size past the largest
// 32-bit data request) is refused at init, before anything is written, though the TMD is
// soundly signed.
TEST_F(TrustTest, AContentTheImportCannotSendIsRefusedAtInit) {
    const Bytes file = buildPackage(app(1));
    const Package sound = parsed(file);
    const Bytes before = image();
    for (uint64_t size : {uint64_t(0), uint64_t(0xfffffff1), uint64_t(1) << 40}) {
        SCOPED_TRACE(size);
        Sections s = cut(file, sound);
        Tmd tmd;
        DecodeError e;
        ASSERT_TRUE(decodeTmd(s.tmd, tmd, e)) << e.what;
        tmd.contents[0].size = size;
        s.tmd = encodeTmd(tmd);
        signRecord(s.tmd, *devTmdSignerKey());
        restart();
        ASSERT_EQ(es().call(1, {es().bytes(s.ticket), es().bytes(s.chain), es().none()}, {}), 0);
        EXPECT_EQ(
            es().call(2, {es().bytes(s.tmd), es().bytes(s.chain), es().none(), es().slot32(1)}, {}),
            kErrBadRecord);
        EXPECT_EQ(image(), before);
    }
    // The largest size that can arrive passes init.
    Sections s = cut(file, sound);
    Tmd tmd;
    DecodeError e;
    ASSERT_TRUE(decodeTmd(s.tmd, tmd, e)) << e.what;
    tmd.contents[0].size = 0xfffffff0;
    s.tmd = encodeTmd(tmd);
    signRecord(s.tmd, *devTmdSignerKey());
    restart();
    ASSERT_EQ(es().call(1, {es().bytes(s.ticket), es().bytes(s.chain), es().none()}, {}), 0);
    EXPECT_EQ(
        es().call(2, {es().bytes(s.tmd), es().bytes(s.chain), es().none(), es().slot32(1)}, {}), 0);
}

// ES_VerifySign takes a device certificate only from the device signer: one that names
// another issuer is refused even when the device signer's key signed it.
TEST_F(TrustTest, ADeviceCertificateMustNameTheDeviceSigner) {
    KeyRef device = Key::generateDeviceKey();
    const Bytes data = fill(64, 5);
    const Bytes signature = deviceSign(data, *device);
    const Bytes cert = makeDeviceCertificate(kDeviceId, *device, *devDeviceSignerKey());
    auto issuedBy = [&](const std::string& issuer) {
        Bytes c = cert;
        putText(&c[devcertoff::issuer], kIssuerSize, issuer);
        Bytes sig = deviceSign(ByteSpan(c).subspan(devcertoff::signedFrom), *devDeviceSignerKey());
        std::copy(sig.begin(), sig.end(), c.begin() + devcertoff::signature);
        return c;
    };
    struct Case {
        const char* name;
        Bytes cert;
        int32_t code;
    };
    const Case cases[] = {
        {"the device signer", cert, 0},
        {"the device signer named again", issuedBy(deviceSignerIssuer()), 0},
        {"the TMD signer's name", issuedBy(tmdIssuer()), kErrDeviceSignature},
        {"the root's name", issuedBy(kRootName), kErrDeviceSignature},
        {"a longer name", issuedBy(deviceSignerIssuer() + "x"), kErrDeviceSignature},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(es().call(49, {es().bytes(data), es().bytes(signature), es().bytes(c.cert)}, {}),
                  c.code);
    }
}

// A title import with no held ticket takes an installed ticket only when it is for this
// device (or any device): a ticket bound to another device is no ticket here.
TEST_F(TrustTest, AnInstalledTicketOfAnotherDeviceIsNoTicketForATmd) {
    struct Case {
        const char* name;
        uint32_t ticketDevice;
        int32_t code;
    };
    const Case cases[] = {
        {"any device", 0, 0},
        {"this device", kDeviceId, 0},
        {"another device", kDeviceId + 1, kErrNoTicket},
        {"another device, upper bits", kDeviceId ^ 0x80000000u, kErrNoTicket},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackageRecipe r = app(1);
        r.ticket.deviceId = c.ticketDevice;
        const Bytes file = buildPackage(r);
        const Package p = parsed(file);
        const Sections s = cut(file, p);
        // The ticket planted as the only one on the NAND (the import would refuse it).
        (void)fsp->remove(kSys, ticketPath(kApp));
        (void)fsp->createDir(kSys, "/ticket/00010001", nandfs::Attr{});
        ASSERT_EQ(writeWholeFile(*fsp, ticketPath(kApp), p.ticketRaw), 0);
        restart();
        const Bytes before = image();
        EXPECT_EQ(
            es().call(2, {es().bytes(s.tmd), es().bytes(s.chain), es().none(), es().slot32(1)}, {}),
            c.code);
        if (c.code != 0) {
            EXPECT_EQ(image(), before);
        }
        (void)es().call(47, {}, {});
    }
}

// Ticket and TMD name one title over all 64 bits: IDs that differ only in the upper half
// (another kind of title with the same lower half) do not go together.
TEST_F(TrustTest, TicketAndTmdTitleIdsAreComparedOverAll64Bits) {
    const uint64_t kinds[] = {kApp ^ (1ull << 32), kApp ^ (1ull << 63), kApp & 0xffffffffull};
    const Bytes a = buildPackage(app(1, kApp));
    for (uint64_t other : kinds) {
        SCOPED_TRACE(other);
        const Bytes b = buildPackage(app(1, other));
        // In one package: the checker refuses the pair.
        Sections swapped = cut(a, parsed(a));
        swapped.ticket = cut(b, parsed(b)).ticket;
        Bytes file = a;
        PackageHeader h;
        DecodeError e;
        ASSERT_TRUE(decodePackageHeader(file, h, e));
        std::copy(swapped.ticket.begin(), swapped.ticket.end(),
                  file.begin() + h.hdrSize + h.certSize);
        Package p;
        DecodeError why;
        EXPECT_FALSE(parsePackage(file, p, why));
        EXPECT_EQ(why.code, kErrTicketTitle) << why.what;
        // Held by the service: refused with the TMD, nothing written.
        restart();
        const Bytes before = image();
        EXPECT_EQ(importAsMonitor(swapped, kApp), kErrTicketTitle);
        EXPECT_EQ(image(), before);
        // The boot import compares them the same way.
        const Bytes bootFile = buildPackage(boot(1));
        Sections bootSections = cut(bootFile, parsed(bootFile));
        PackageRecipe otherBoot = app(1, kBootTitleId ^ (other ^ kApp));
        otherBoot.contents.resize(1);
        const Bytes ob = buildPackage(otherBoot);
        bootSections.ticket = cut(ob, parsed(ob)).ticket;
        EXPECT_EQ(importBoot(bootSections), kErrTicketTitle);
        EXPECT_EQ(image(), before);
    }
}

}  // namespace
}  // namespace titles::test

namespace titles::test {
namespace {

// An import refused or given up at any step leaves the image byte for byte as it was:
// nothing is staged before the first content data, and a refusal after data has come
// removes the staging whole. A sender that stops after content begin (its data request
// refused before it is sent) has written nothing.
TEST_F(TrustTest, ARefusedOrAbandonedImportLeavesTheNandAsItWas) {
    PackageRecipe r = app(1);
    const Bytes file = buildPackage(r);
    const Package p = parsed(file);
    const Sections sound = cut(file, p);
    auto init = [&](const Sections& s) {
        int32_t rc = es().call(1, {es().bytes(s.ticket), es().bytes(s.chain), es().none()}, {});
        return rc != 0
                   ? rc
                   : es().call(
                         2, {es().bytes(s.tmd), es().bytes(s.chain), es().none(), es().slot32(1)},
                         {});
    };
    auto begin = [&](uint32_t cid) {
        return es().call(3, {es().slot64(kApp), es().slot32(cid)}, {});
    };
    auto data = [&](int32_t h, const Bytes& d) {
        return es().call(4, {es().slot32(uint32_t(h)), es().bytes(d)}, {});
    };
    auto end = [&](int32_t h) { return es().call(5, {es().slot32(uint32_t(h))}, {}); };
    // Content i's bytes as sent (padded to 16), changed by f.
    auto piece = [&](size_t i, const std::function<void(Bytes&)>& f) {
        Bytes d = sound.contents[i].second;
        f(d);
        return d;
    };
    struct Case {
        const char* name;
        std::function<int32_t()> run;  // the last answer
        int32_t code;
        bool dataWritten;  // the flash took data (and took it back): the tree is the same
    };
    const Case cases[] = {
        {"stopped after init", [&] { return init(sound); }, 0, false},
        {"stopped after content begin",
         [&] {
             int32_t rc = init(sound);
             return rc != 0 ? rc : begin(sound.contents[0].first) < 0 ? -1 : 0;
         },
         0, false},
        {"padding not zero",
         [&] {
             int32_t rc = init(sound);
             int32_t h = rc != 0 ? rc : begin(sound.contents[0].first);
             return h < 0 ? h : data(h, piece(0, [](Bytes& d) { d.back() = 1; }));
         },
         kErrBadRecord, false},
        {"a hash mismatch after the first content's data",
         [&] {
             int32_t rc = init(sound);
             for (size_t i = 0; rc == 0 && i < sound.contents.size(); i++) {
                 int32_t h = begin(sound.contents[i].first);
                 if (h < 0) {
                     return h;
                 }
                 rc = data(h, piece(i, [&](Bytes& d) { d[0] ^= i == 1 ? 1 : 0; }));
                 rc = rc != 0 ? rc : end(h);
             }
             return rc;
         },
         kErrHashMismatch, true},
        {"data past the content's padding",
         [&] {
             int32_t rc = init(sound);
             int32_t h = rc != 0 ? rc : begin(sound.contents[0].first);
             return h < 0 ? h : data(h, piece(0, [](Bytes& d) { d.resize(d.size() + 16); }));
         },
         kErrLengthMismatch, false},
        {"done with a content missing",
         [&] {
             int32_t rc = init(sound);
             int32_t h = rc != 0 ? rc : begin(sound.contents[0].first);
             rc = h < 0 ? h : data(h, sound.contents[0].second);
             rc = rc != 0 ? rc : end(h);
             return rc != 0 ? rc : es().call(6, {}, {});
         },
         kErrIncomplete, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        const Bytes before = image();
        const Dump tree = dumpTree(*fsp);
        EXPECT_EQ(c.run(), c.code);
        EXPECT_EQ(dumpTree(*fsp), tree);
        if (!c.dataWritten) {
            EXPECT_TRUE(image() == before) << "the flash was written";
        }
        EXPECT_FALSE(exists(*fsp, "/tmp/es"));
        (void)es().call(47, {}, {});  // whatever is still open goes
        EXPECT_EQ(dumpTree(*fsp), tree);
    }
    // The same import, whole, for contrast.
    restart();
    EXPECT_EQ(importAsMonitor(sound, kApp), 0);
}

}  // namespace
}  // namespace titles::test
