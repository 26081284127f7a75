// Title packages: what the builder lays out, and a table of damaged packages that the
// parser must refuse with the right reason.
#include <gtest/gtest.h>

#include <functional>

#include "runtime/endian.h"
#include "sim/titles/package.h"

namespace titles {
namespace {

// Each byte steps by 13 from the seed, modulo 256, so the first byte is the seed itself: fill(16,
// 2) starts 2, 15, 28. Contents made with different seeds therefore differ from their first byte,
// which lets a test tell which content lies at an offset.
Bytes fill(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = uint8_t(seed + i * 13);
    }
    return b;
}

// The common starting recipe. Offsets and messages in the tests below depend on its order, IDs and
// sizes, so a change here has to be carried into them.
PackageRecipe threeContents() {
    PackageRecipe s;
    s.titleId = 0x00010001414243ffull;
    s.titleVersion = 0x0102;
    // The three sizes cover the padding cases for a 16-byte unit: 20 bytes need 12 of padding, 16
    // need none, and a single byte needs 15.
    s.contents = {{7, 0, kContentNormal, fill(20, 1)},
                  {8, 1, kContentShared, fill(16, 2)},
                  {9, 2, kContentNormal, fill(1, 3)}};
    s.ticket.ticketId = 0xabcdef0011223344ull;
    return s;
}

// Reads the built file at raw offsets first and only then through parsePackage, so a mistake
// shared by the builder and the parser does not cancel out.
TEST(TitlePackage, BuildLaysOutSectionsAndPaddedContents) {
    Bytes file = buildPackage(threeContents());
    PackageHeader h;
    DecodeError err;
    ASSERT_TRUE(decodePackageHeader(file, h, err));
    EXPECT_EQ(h.hdrSize, 32u);
    EXPECT_EQ(h.certSize, 2 * kCertSize);
    EXPECT_EQ(h.ticketSize, 676u);
    // A TMD is 484 fixed bytes plus 36 for each content record, here 484 + 108 = 592.
    EXPECT_EQ(h.tmdSize, 484u + 3 * 36);
    EXPECT_EQ(h.contentOffset % 32, 0u);
    // At least, not equal: rounding the offset up to a multiple of 32 can leave a gap between the
    // TMD and the first content.
    EXPECT_GE(h.contentOffset, h.hdrSize + h.certSize + h.ticketSize + h.tmdSize);
    // Contents of 20, 16 and 1 bytes take 32, 16 and 16.
    EXPECT_EQ(file.size(), h.contentOffset + 32u + 16 + 16);
    // The certificate chain, ticket and TMD follow the header with no padding between them, so the
    // TMD starts at the plain sum of the sizes before it.
    const uint8_t* tmd = &file[h.hdrSize + h.certSize + h.ticketSize];
    EXPECT_EQ(be64(tmd + 396), 0x00010001414243ffull);
    EXPECT_EQ(be16(tmd + 478), 3);
    // Skips the fixed part and record 0 to reach the 64-bit size at byte 8 of record 1.
    EXPECT_EQ(be64(tmd + 484 + 36 + 8), 16u);
    // Content 0 occupies 32 bytes with its padding, so content 1 starts at 32 and, being 16 bytes
    // long, puts content 2 at 48.
    EXPECT_EQ(file[h.contentOffset + 32], fill(16, 2)[0]);
    EXPECT_EQ(file[h.contentOffset + 48], fill(1, 3)[0]);

    Package p;
    ASSERT_TRUE(parsePackage(file, p, err)) << err.what;
    EXPECT_EQ(p.tmd.titleId, 0x00010001414243ffull);
    EXPECT_EQ(p.ticket.ticketId, 0xabcdef0011223344ull);
    ASSERT_EQ(p.contents.size(), 3u);
    // The parser hands contents back without their padding: 20 bytes here, although 32 are stored.
    EXPECT_EQ(p.contents[0], fill(20, 1));
    EXPECT_EQ(p.contents[2], fill(1, 3));
    EXPECT_EQ(p.tmd.contents[1].hash, sha1(fill(16, 2)));
    // The default mask grants the three indices.
    EXPECT_EQ(p.ticket.cidxMask[0], 0xe0);
}

TEST(TitlePackage, BootProgramAndTicketExtension) {
    PackageRecipe s;
    s.boot = true;
    s.titleId = 0x1234;  // ignored in boot mode
    s.contents = {{1, 0, kContentNormal, fill(100, 4)}};
    Package p;
    DecodeError err;
    ASSERT_TRUE(parsePackage(buildPackage(s), p, err)) << err.what;
    EXPECT_EQ(p.tmd.titleId, kBootTitleId);
    // An extension lengthens the ticket section (the boot import cannot take one).
    PackageRecipe x = threeContents();
    // 168 bytes of extension on the 676-byte record give the 844 expected below.
    x.ticket.extension = fill(168, 5);
    ASSERT_TRUE(parsePackage(buildPackage(x), p, err)) << err.what;
    EXPECT_EQ(p.header.ticketSize, 844u);
    EXPECT_EQ(p.ticket.formatVersion, 1);
    // A boot recipe holds a single content. The builder throws on a second one, so no file is ever
    // produced for the parser to refuse.
    s.contents.push_back({2, 1, kContentNormal, fill(1, 1)});
    EXPECT_THROW(buildPackage(s), std::invalid_argument);
}

TEST(TitlePackage, NoContents) {
    PackageRecipe s;
    s.titleId = 0x0001000100000999ull;
    Bytes file = buildPackage(s);
    Package p;
    DecodeError err;
    ASSERT_TRUE(parsePackage(file, p, err)) << err.what;
    EXPECT_EQ(p.tmd.contents.size(), 0u);
    EXPECT_EQ(file.size() % 32, 0u);
}

struct Damage {
    const char* name;
    // Receives the header of the undamaged package, so offsets taken from it still hold after the
    // bytes have been changed.
    std::function<void(Bytes&, const PackageHeader&)> apply;
    const char* expect;   // words the reason holds
    // Left false where the problem is reported without a matching signature, or where the damage
    // lies outside the signed records, as in the content data.
    bool resign = false;  // signed again after the damage, so that the field itself is met
};

TEST(TitlePackage, DamagedPackagesAreRefusedWithTheFirstProblem) {
    const Bytes good = buildPackage(threeContents());
    PackageHeader h;
    DecodeError err;
    ASSERT_TRUE(decodePackageHeader(good, h, err));
    uint32_t tmdAt = h.hdrSize + h.certSize + h.ticketSize;
    const Damage table[] = {
        {"truncated header", [](Bytes& f, const PackageHeader&) { f.resize(20); }, "shorter"},
        {"truncated in the last content",
         [](Bytes& f, const PackageHeader&) { f.resize(f.size() - 15); }, "content 2"},
        {"truncated in the sections", [](Bytes& f, const PackageHeader&) { f.resize(1000); },
         "certificate chain"},
        {"hdrSize zero", [](Bytes& f, const PackageHeader&) { setBe32(&f[0], 0); }, "hdrSize"},
        {"certSize past the end",
         [](Bytes& f, const PackageHeader&) { setBe32(&f[8], 0x7fffffff); }, "past the end"},
        {"contentOffset past the end",
         [](Bytes& f, const PackageHeader&) { setBe32(&f[4], uint32_t(f.size() + 32)); },
         "past the end"},
        // The contents moved 16 bytes on with the offset: in the file, but not sendable.
        {"contentOffset not a multiple of 32",
         [](Bytes& f, const PackageHeader& h) {
             f.insert(f.begin() + h.contentOffset, 16, 0);
             setBe32(&f[4], h.contentOffset + 16);
         },
         "multiple of 32"},
        // The import sends what lies there: chain bytes, refused as the first content's.
        {"contentOffset inside the sections",
         [](Bytes& f, const PackageHeader&) { setBe32(&f[4], 64); }, "content 0"},
        {"ticketSize off by one",
         [](Bytes& f, const PackageHeader& h) { setBe32(&f[12], h.ticketSize - 1); }, "ticket"},
        {"TMD count above its length",
         [=](Bytes& f, const PackageHeader&) { setBe16(&f[tmdAt + 478], 4); }, "numContents 4"},
        {"TMD count below its length",
         [=](Bytes& f, const PackageHeader&) { setBe16(&f[tmdAt + 478], 2); }, "numContents 2"},
        {"content hash wrong",
         [](Bytes& f, const PackageHeader& h) { f[h.contentOffset + 33] ^= 1; }, "content 1"},
        {"content size too large",
         [=](Bytes& f, const PackageHeader&) { setBe64(&f[tmdAt + 484 + 8], 1u << 20); },
         "content 0", true},
        {"ticket names another title",
         [](Bytes& f, const PackageHeader& h) { f[h.hdrSize + h.certSize + 476 + 7] ^= 1; },
         "ticket for title", true},
        {"chain damaged", [](Bytes& f, const PackageHeader& h) { f[h.hdrSize + 320] = 'X'; },
         "certificate"},
        {"content padding not zero",
         [](Bytes& f, const PackageHeader& h) { f[h.contentOffset + 20] = 1; }, "padding"},
        {"no certificate chain",
         [](Bytes& f, const PackageHeader& h) {
             f.erase(f.begin() + h.hdrSize, f.begin() + h.hdrSize + h.certSize);
             setBe32(&f[8], 0);
             setBe32(&f[4], h.contentOffset - h.certSize);
         },
         "no certificate chain"},
        {"TMD format version unknown", [=](Bytes& f, const PackageHeader&) { f[tmdAt + 384] = 2; },
         "TMD format version 2", true},
        // A format version other than 0 has an extension, which this ticket's section
        // does not hold: the import cannot tell the ticket's length.
        {"ticket format version unknown",
         [](Bytes& f, const PackageHeader& h) { f[h.hdrSize + h.certSize + 444] = 7; },
         "ticketSize 676 is shorter", true},
        {"bootIndex past the contents",
         [=](Bytes& f, const PackageHeader&) { setBe16(&f[tmdAt + 480], 3); }, "bootIndex 3", true},
        {"content index past the contents",
         [=](Bytes& f, const PackageHeader&) { setBe16(&f[tmdAt + 484 + 36 + 4], 3); }, "index 3",
         true},
        {"content index given twice",
         [=](Bytes& f, const PackageHeader&) { setBe16(&f[tmdAt + 484 + 2 * 36 + 4], 1); },
         "index 1 appears twice", true},
        {"larger than the staging memory",
         [](Bytes& f, const PackageHeader&) { f.resize(kStagingLimit + 1); }, "staging memory"},
    };
    for (const Damage& d : table) {
        Bytes f = good;
        d.apply(f, h);
        if (d.resign) {
            DecodeError re;
            ASSERT_TRUE(resignPackage(f, Signers::dev(), re)) << d.name << ": " << re.what;
        }
        Package p;
        DecodeError e;
        EXPECT_FALSE(parsePackage(f, p, e)) << d.name;
        EXPECT_NE(e.what.find(d.expect), std::string::npos) << d.name << ": " << e.what;
    }
}

// Packages whose every record checks but which the import cannot send as they are: the
// TMD checker refuses a content of 0 bytes (a data request of 0 bytes is refused by the
// client before it is made; the boot import's one request is refused so by the client,
// -1017), and the boot import sends the ticket's 676-byte record without its extension.
TEST(TitlePackage, WhatTheImportCannotSendIsRefused) {
    struct Case {
        const char* name;
        std::function<void(PackageRecipe&)> change;
        const char* expect;  // words the reason holds
        int32_t code;
    };
    auto boot = [](PackageRecipe& r) {
        r.boot = true;
        r.contents = {{1, 0, kContentNormal, fill(100, 4)}};
    };
    const Case cases[] = {
        {"an empty content in the middle", [](PackageRecipe& r) { r.contents[1].data.clear(); },
         "content 1 (ID 0x00000008) of 0 bytes", kErrBadRecord},
        {"an empty last content", [](PackageRecipe& r) { r.contents[2].data.clear(); },
         "content 2 (ID 0x00000009) of 0 bytes", kErrBadRecord},
        {"a boot program with an empty content",
         [&](PackageRecipe& r) {
             boot(r);
             r.contents[0].data.clear();
         },
         "content is sent as 0 bytes", kErrInvalid},
        {"a boot program whose ticket has an extension",
         [&](PackageRecipe& r) {
             boot(r);
             r.ticket.extension = fill(168, 5);
         },
         "ticket carries an extension", kErrBadRecord},
    };
    for (const Case& c : cases) {
        PackageRecipe r = threeContents();
        c.change(r);
        Package p;
        DecodeError e;
        EXPECT_FALSE(parsePackage(buildPackage(r), p, e)) << c.name;
        EXPECT_NE(e.what.find(c.expect), std::string::npos) << c.name << ": " << e.what;
        EXPECT_EQ(e.code, c.code) << c.name;
    }
    // One byte in each is taken, and so is the boot program's ticket without its extension.
    PackageRecipe oneByte = threeContents();
    oneByte.contents[1].data = fill(1, 2);
    PackageRecipe plainBoot = threeContents();
    boot(plainBoot);
    for (const PackageRecipe& r : {oneByte, plainBoot}) {
        Package p;
        DecodeError e;
        EXPECT_TRUE(parsePackage(buildPackage(r), p, e)) << e.what;
    }
}

// What the import tolerates is sound with a named warning; the rest of the package
// is checked as before.
TEST(TitlePackage, WhatTheImportToleratesIsANamedWarning) {
    const Bytes good = buildPackage(threeContents());
    PackageHeader h;
    DecodeError err;
    ASSERT_TRUE(decodePackageHeader(good, h, err));
    struct Case {
        const char* name;
        std::function<void(Bytes&)> apply;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"trailing bytes", [](Bytes& f) { f.resize(f.size() + 16); }, {"trailing-bytes"}},
        {"CRL past the file", [](Bytes& f) { setBe32(&f[28], 0x10000); }, {"crl-past-file"}},
        {"metadata past the file",
         [](Bytes& f) { setBe32(&f[20], 0x7fffff00); },
         {"metadata-past-file"}},
        // Sections the import never reads, of 32 bytes, so that the contents start inside.
        {"contents over the metadata",
         [](Bytes& f) { setBe32(&f[20], 32); },
         {"contents-over-sections"}},
        {"contents over the CRL",
         [](Bytes& f) { setBe32(&f[28], 32); },
         {"contents-over-sections"}},
        // A 28-byte header: the chain starts at 28, its first word read as crlSize too.
        {"a header of 28 bytes",
         [](Bytes& f) {
             uint32_t contentOffset = be32(&f[4]);
             f.erase(f.begin() + 28, f.begin() + 32);
             f.insert(f.begin() + contentOffset - 4, 4, 0);
             setBe32(&f[0], 28);
         },
         {"short-header", "crl-past-file"}},
        // 32 bytes after the ticket in its section, the TMD after them.
        {"a ticket section longer than its ticket",
         [](Bytes& f) {
             uint32_t tmdAt = be32(&f[0]) + be32(&f[8]) + be32(&f[12]);
             f.insert(f.begin() + tmdAt, 32, 0xa5);
             setBe32(&f[12], be32(&f[12]) + 32);
             setBe32(&f[4], be32(&f[4]) + 32);
         },
         {"ticket-section-longer"}},
    };
    for (const Case& c : cases) {
        Bytes f = good;
        c.apply(f);
        Package p;
        DecodeError e;
        std::vector<PackageWarning> warnings;
        ASSERT_TRUE(parsePackage(f, p, e, {}, &warnings)) << c.name << ": " << e.what;
        std::vector<std::string> names;
        for (const PackageWarning& w : warnings) {
            names.push_back(w.name);
        }
        EXPECT_EQ(names, c.warnings) << c.name;
    }
    std::vector<PackageWarning> none;
    Package p;
    ASSERT_TRUE(parsePackage(good, p, err, {}, &none));
    EXPECT_TRUE(none.empty());
}

TEST(TitlePackage, TheStagingLimitIsTheLargestFileTaken) {
    // A package whose last content ends exactly at the limit is taken; one byte more is not.
    PackageRecipe r;
    r.titleId = 0x0001000100000999ull;
    Bytes file = buildPackage(r);
    PackageCheck check;
    // Lowering the limit to the file's own size tests the boundary without building a file of
    // kStagingLimit bytes. The limit is inclusive: a file of exactly that size is accepted.
    check.stagingLimit = file.size();
    Package p;
    DecodeError e;
    EXPECT_TRUE(parsePackage(file, p, e, check)) << e.what;
    // The same file against a limit one byte smaller, so size is the only thing that can make the
    // result differ.
    check.stagingLimit = file.size() - 1;
    EXPECT_FALSE(parsePackage(file, p, e, check));
    EXPECT_NE(e.what.find("staging memory"), std::string::npos) << e.what;
}

}  // namespace
}  // namespace titles
