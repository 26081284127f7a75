// Title records: encode/decode round trips, the fixed offsets the monitor reads, the
// ticket length rule, the views built from raw records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/endian.h"
#include "sim/titles/package.h"
#include "sim/titles/records.h"
#include "sim/titles/signing.h"
#include "sim/titles/trust.h"

namespace titles {
namespace {

// Checks title records against literal offsets and sizes, so that a field moved in the encoder and
// the decoder alike still fails although the round trip would hold. Two sample builders fill
// records with recognisable values; the tests encode them, read single bytes of the result, decode
// it and compare. From those raw records come the shorter views, the length refusals and the
// signature checks. The development chain and keys are shared by the later tests, which copy the
// bytes before they change one.
Tmd sampleTmd(uint32_t n) {
    Tmd t;
    t.issuer = tmdIssuer();
    t.version = 1;
    t.sysVersion = 0x000000010000001full;
    t.titleId = 0x0001000156415244ull;
    t.titleType = 0xffffffff;
    t.groupId = 0x3031;
    t.reserved[0] = 0xaa;
    t.reserved[61] = 0x55;
    t.accessRights = 0x12345678;
    t.titleVersion = 0x0c03;
    t.bootIndex = 1;
    for (uint32_t i = 0; i < n; i++) {
        ContentRecord c;
        c.contentId = 0x100 + i;
        c.index = uint16_t(i);
        c.type = i % 2 ? kContentShared : kContentNormal;
        // The index also goes into the upper half, so the size needs all 64 bits: record 2 gets (2
        // << 32) | 15, which a 32-bit field would cut to 15.
        c.size = (uint64_t(i) << 32) | (i * 7 + 1);
        c.hash[0] = uint8_t(i);
        c.hash[19] = 0xfe;
        t.contents.push_back(c);
    }
    return t;
}

TEST(TitleRecords, TmdRoundTripAndFixedOffsets) {
    Tmd t = sampleTmd(3);
    Bytes raw = encodeTmd(t);
    // A fixed part of 484 bytes and 36 for each record: three records make 484 + 108 = 592.
    ASSERT_EQ(raw.size(), 484u + 3 * 36);
    EXPECT_EQ(be64(&raw[396]), t.titleId);
    EXPECT_EQ(be16(&raw[478]), 3);
    EXPECT_EQ(be32(&raw[484 + 36 * 2]), 0x102u);
    EXPECT_EQ(be16(&raw[484 + 36 * 2 + 4]), 2);
    EXPECT_EQ(be16(&raw[484 + 36 * 1 + 6]), kContentShared);
    EXPECT_EQ(be64(&raw[484 + 36 * 2 + 8]), (uint64_t(2) << 32) | 15);
    EXPECT_EQ(raw[484 + 36 * 2 + 16], 2);
    Tmd back;
    DecodeError err;
    ASSERT_TRUE(decodeTmd(raw, back, err)) << err.what;
    EXPECT_EQ(back, t);
    // Comparing structs would miss a field that the comparison itself leaves out; encoding the
    // decoded record again compares every byte.
    EXPECT_EQ(encodeTmd(back), raw);
}

TEST(TitleRecords, TmdLengthMustMatchItsCount) {
    Bytes raw = encodeTmd(sampleTmd(2));
    Tmd t;
    DecodeError err;
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"one byte short", Bytes(raw.begin(), raw.end() - 1)},
        {"one record extra",
         [&] {
             Bytes b = raw;
             b.resize(b.size() + 36);
             return b;
         }()},
        {"count raised",
         [&] {
             Bytes b = raw;
             setBe16(&b[478], 3);
             return b;
         }()},
        {"count above 512",
         [&] {
             // 484 + 36 * 513 = 18952 bytes agree with the count of 513, so the length rule alone
             // would let this one through; it is there for the upper limit on the count.
             Bytes b(484 + 36 * 513, 0);
             setBe16(&b[478], 513);
             return b;
         }()},
        {"header cut", Bytes(raw.begin(), raw.begin() + 483)},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(decodeTmd(c.bytes, t, err)) << c.name;
        EXPECT_FALSE(err.what.empty()) << c.name;
    }
    // 512 records are the largest TMD taken: 484 + 36 * 512 = 18916 bytes, which must equal
    // kMaxTmdSize.
    Bytes max = encodeTmd(sampleTmd(512));
    EXPECT_EQ(max.size(), kMaxTmdSize);
    EXPECT_TRUE(decodeTmd(max, t, err)) << err.what;
}

// The marked bytes are looked up again in the view: viewExtra[48] is the last byte before the mask
// and lands at 37 + 48 = 85, and mask byte 10 holds 30 and lands at 86 + 10 = 96.
Ticket sampleTicket() {
    Ticket t;
    t.issuer = ticketIssuer();
    t.ticketId = 0x0102030405060708ull;
    t.deviceId = 0x0403ac68;
    t.titleId = 0x0001000156415244ull;
    t.sysAccessMask = 0xbeef;
    t.ticketVersion = 7;
    t.accessTitleId = 0x11223344;
    t.accessTitleMask = 0xffff0000;
    t.licenseType = 5;
    t.viewExtra[48] = 0x42;
    for (uint32_t i = 0; i < kCidxMaskSize; i++) {
        t.cidxMask[i] = uint8_t(i * 3);
    }
    t.limits[0] = 9;
    return t;
}

TEST(TitleRecords, TicketRoundTripAndLengthRule) {
    Ticket t = sampleTicket();
    Bytes raw = encodeTicket(t);
    ASSERT_EQ(raw.size(), 676u);
    EXPECT_EQ(raw[444], 0);
    EXPECT_EQ(be64(&raw[464]), t.ticketId);
    EXPECT_EQ(ticketLength(raw), 676u);
    Ticket back;
    DecodeError err;
    ASSERT_TRUE(decodeTicket(raw, back, err)) << err.what;
    EXPECT_EQ(back, t);

    t.formatVersion = 1;
    // The extension follows the 676 fixed bytes, so 168 more make 844. Its own size field lies
    // inside it, at 676 + 4 = 680, and counts the whole extension.
    t.extension.assign(168, 0x5a);
    raw = encodeTicket(t);
    ASSERT_EQ(raw.size(), 844u);
    EXPECT_EQ(raw[444], 1);
    EXPECT_EQ(be32(&raw[680]), 168u);
    EXPECT_EQ(ticketLength(raw), 844u);
    ASSERT_TRUE(decodeTicket(raw, back, err)) << err.what;
    // The encoder writes the size over four of the 0x5a bytes, so the decoded extension need not
    // equal the one in t. The length and the bytes encoded again are compared instead of the
    // structs.
    EXPECT_EQ(back.extension.size(), 168u);
    EXPECT_EQ(encodeTicket(back), raw);

    // Length rule against the bytes given.
    EXPECT_FALSE(decodeTicket(ByteSpan(raw).first(843), back, err));
    // formatVersion 0: 676 whatever follows; a plain ticket with bytes after it is refused.
    Bytes plain = encodeTicket(sampleTicket());
    plain.resize(700, 0);
    // A believable size is planted where an extension would carry it, to show that formatVersion 0
    // keeps it from being counted.
    setBe32(&plain[680], 168);
    EXPECT_EQ(ticketLength(plain), 676u);
    EXPECT_FALSE(decodeTicket(plain, back, err));
    // An extension size that cannot be read, or that is too small.
    Bytes cut = raw;
    // The size field takes bytes 680 to 683, so a cut at 682 leaves half of it; ticketLength
    // answers 0 for a length it cannot work out.
    cut.resize(682);
    EXPECT_EQ(ticketLength(cut), 0u);
    Bytes small = raw;
    // Shrinking to 680 and growing again clears the old size. A size of 8 then gives 676 + 8 =
    // 684, exactly the bytes present, and is accepted.
    small.resize(680);
    small.resize(684, 0);
    setBe32(&small[680], 8);
    EXPECT_TRUE(decodeTicket(small, back, err)) << err.what;
    setBe32(&small[680], 4);
    // A size of 4 would make the ticket 680 bytes, so the span is cut to that length. The size
    // field itself would then lie past the end, and the ticket is refused.
    EXPECT_FALSE(decodeTicket(ByteSpan(small).first(680), back, err));
}

TEST(TitleRecords, ViewsCarryTheFieldsAtTheirOffsets) {
    Bytes tmd = encodeTmd(sampleTmd(2));
    Bytes v = tmdViewFromRaw(tmd);
    // A view has 92 fixed bytes and 16 for each content: the 36-byte record without its 20-byte
    // hash.
    ASSERT_EQ(v.size(), 92u + 32);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(be64(&v[4]), 0x000000010000001full);
    EXPECT_EQ(be64(&v[12]), 0x0001000156415244ull);
    EXPECT_EQ(be32(&v[20]), 0xffffffffu);
    EXPECT_EQ(be16(&v[24]), 0x3031);
    EXPECT_EQ(v[26], 0xaa);
    EXPECT_EQ(v[87], 0x55);
    EXPECT_EQ(be16(&v[88]), 0x0c03);
    EXPECT_EQ(be16(&v[90]), 2);
    EXPECT_EQ(be32(&v[92 + 16]), 0x101u);
    EXPECT_EQ(be16(&v[92 + 16 + 4]), 1);
    EXPECT_EQ(be16(&v[92 + 16 + 6]), kContentShared);
    EXPECT_EQ(be64(&v[92 + 16 + 8]), (uint64_t(1) << 32) | 8);
    EXPECT_EQ(tmdViewFromRaw(encodeTmd(sampleTmd(0))).size(), 92u);

    Ticket t = sampleTicket();
    Bytes tv = ticketViewFromRaw(encodeTicket(t));
    ASSERT_EQ(tv.size(), 216u);
    EXPECT_EQ(be64(&tv[4]), t.ticketId);
    EXPECT_EQ(be32(&tv[12]), t.deviceId);
    EXPECT_EQ(be64(&tv[16]), t.titleId);
    EXPECT_EQ(be16(&tv[24]), 0xbeef);
    EXPECT_EQ(be16(&tv[26]), 7);
    EXPECT_EQ(be32(&tv[28]), 0x11223344u);
    EXPECT_EQ(be32(&tv[32]), 0xffff0000u);
    EXPECT_EQ(tv[36], 5);
    EXPECT_EQ(tv[37 + 48], 0x42);
    EXPECT_EQ(tv[86 + 10], 30);
    EXPECT_EQ(tv[150], 9);
}

TEST(TitleRecords, DevelopmentChainCertifiesBothSignersUpToTheRoot) {
    const Bytes& chain = devCertChain();
    EXPECT_EQ(chain.size(), 2 * kCertSize);
    CheckedChain checked;
    Verdict v = checkChain(chain, devTrustRoot(), checked);
    EXPECT_TRUE(v.ok()) << v.why;
    EXPECT_NE(checked.find(tmdIssuer()), nullptr);
    EXPECT_NE(checked.find(ticketIssuer()), nullptr);
    // The root certifies; it is not itself a signer of records.
    EXPECT_EQ(checked.find(kRootName), nullptr);
    EXPECT_EQ(checked.find("vardo-root/someone"), nullptr);
}

// The codes keep the reasons apart: bytes that are not whole certificates are a bad record, a
// certificate without a signature is unsigned, and a chain that does not lead to the given root,
// the empty one included, is untrusted.
TEST(TitleRecords, ChainRefusalsCarryTheirCode) {
    const Bytes& chain = devCertChain();
    CheckedChain checked;
    EXPECT_EQ(checkChain({}, devTrustRoot(), checked).code, kErrUntrusted);
    EXPECT_EQ(checkChain(ByteSpan(chain).first(kCertSize + 1), devTrustRoot(), checked).code,
              kErrBadRecord);
    Certificate stranger;
    stranger.issuer = "elsewhere";
    stranger.name = "tmd-signer";
    Bytes raw = encodeCertificate(stranger);
    // The real root key signs this certificate, so a good signature is not enough: the issuer it
    // names must be the root as well.
    signRecord(raw, *devRootKey());
    EXPECT_EQ(checkChain(raw, devTrustRoot(), checked).code, kErrUntrusted);
    // Unsigned: the certificate layout of before signatures.
    Certificate plain;
    plain.issuer = kRootName;
    plain.name = "tmd-signer";
    EXPECT_EQ(checkChain(encodeCertificate(plain), devTrustRoot(), checked).code, kErrUnsigned);
    // The same chain under another root's trust.
    EXPECT_EQ(checkChain(chain, TrustRoot{devOtherRootKey()}, checked).code, kErrUntrusted);
}

// A signature is of the key and the bytes it was made for, however often the same
// bytes or keys were signed before: each one checks with its own key and with no other.
TEST(TitleRecords, EachSignatureIsOfItsKeyAndItsBytes) {
    const Bytes plain = encodeTmd(sampleTmd(3));
    Bytes firstSigned = plain;
    // Together with the change to the last byte, this marks both ends of the signed range; a range
    // one byte short at either end would give the signature of the unchanged bytes.
    firstSigned[kSignedFrom] ^= 1;
    Bytes lastSigned = plain;
    lastSigned.back() ^= 0x80;
    KeyRef fresh = Key::generateRsaKey();
    struct Case {
        const char* name;
        // Both members are references, so the byte strings and keys must outlive the table. The
        // address of the key is compared below, which needs the development key functions to
        // return the same object at each call.
        const Bytes& bytes;
        const Key& key;
    };
    const Case cases[] = {
        {"the TMD signer", plain, *devTmdSignerKey()},
        {"the same bytes, the ticket signer", plain, *devTicketSignerKey()},
        {"the first signed byte changed", firstSigned, *devTmdSignerKey()},
        {"the last byte changed", lastSigned, *devTmdSignerKey()},
        {"a fresh key", plain, *fresh},
        {"the TMD signer again", plain, *devTmdSignerKey()},
    };
    const Key* keys[] = {devTmdSignerKey().get(), devTicketSignerKey().get(), fresh.get()};
    std::vector<Bytes> made;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes raw = c.bytes;
        signRecord(raw, c.key);
        for (const Key* k : keys) {
            EXPECT_EQ(checkRecordSignature(raw, *k),
                      k == &c.key ? SigStatus::kGood : SigStatus::kBad);
        }
        made.push_back(raw);
    }
    // Signing is deterministic: the same key and bytes, the same record.
    EXPECT_EQ(made.front(), made.back());
    // A key made after another is gone signs with its own key, not the one before.
    fresh.reset();
    // The new key may be allocated where the released one was, so anything remembered by address
    // alone would pick the wrong key here. The table's reference to the old key must not be used
    // from here on.
    KeyRef next = Key::generateRsaKey();
    Bytes raw = plain;
    signRecord(raw, *next);
    EXPECT_EQ(checkRecordSignature(raw, *next), SigStatus::kGood);
}

// A certificate's key is made of its own numbers, whichever certificates came before:
// a modulus or an exponent changed in one place is another key (or none).
TEST(TitleRecords, ACertificatesKeyIsOfItsOwnNumbers) {
    const Bytes& chain = devCertChain();
    const Bytes tmdCert(chain.begin(), chain.begin() + kCertSize);
    const Bytes ticketCert(chain.begin() + kCertSize, chain.end());
    Bytes lastByte = tmdCert;
    lastByte[certoff::publicKey + 255] ^= 2;  // still odd, still 2048 bits
    Bytes firstByte = tmdCert;
    // Bit 0x40 is below the top bit, so the modulus keeps its 2048 bits and is still a key, though
    // another one.
    firstByte[certoff::publicKey] ^= 0x40;
    Bytes exponent3 = tmdCert;
    setBe32(&exponent3[certoff::exponent], 3);
    Bytes noTopBit = tmdCert;
    noTopBit[certoff::publicKey] &= 0x7f;
    Bytes evenExponent = tmdCert;
    // 65538 is even, and an RSA exponent must be odd: it may share no factor with (p - 1)(q - 1),
    // which is even.
    setBe32(&evenExponent[certoff::exponent], 65538);
    Bytes record = encodeTmd(sampleTmd(1));
    signRecord(record, *devTmdSignerKey());
    struct Case {
        const char* name;
        const Bytes& cert;
        const Key* same;  // the key it must be; null: another key than the TMD signer's
        bool none;        // no key at all
    };
    const Case cases[] = {
        {"the TMD signer", tmdCert, devTmdSignerKey().get(), false},
        {"the ticket signer", ticketCert, devTicketSignerKey().get(), false},
        {"the modulus's last byte", lastByte, nullptr, false},
        {"the modulus's first byte", firstByte, nullptr, false},
        {"exponent 3", exponent3, nullptr, false},
        {"the TMD signer again", tmdCert, devTmdSignerKey().get(), false},
        {"a modulus of 2047 bits", noTopBit, nullptr, true},
        {"an even exponent", evenExponent, nullptr, true},
    };
    // The second round asks for the same certificates after the refused ones have been seen, so
    // neither a key nor a null answer may depend on what came before.
    for (int round = 0; round < 2; round++) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (round == 0 ? "" : ", again"));
            KeyRef key = certificateKey(c.cert);
            if (c.none) {
                EXPECT_EQ(key, nullptr);
                continue;
            }
            ASSERT_NE(key, nullptr);
            // A changed certificate has no expected key, so it is compared with the TMD signer's,
            // which it must not equal.
            const Key& want = c.same != nullptr ? *c.same : *devTmdSignerKey();
            EXPECT_EQ(key->samePublic(want), c.same != nullptr);
            EXPECT_EQ(checkRecordSignature(record, *key),
                      c.same == devTmdSignerKey().get() ? SigStatus::kGood : SigStatus::kBad);
        }
    }
}

TEST(TitleRecords, PackageHeaderRoundTrip) {
    // The eight fields are 32-bit words in this order, so field k lies at 4 * k: 592, with k = 4,
    // is read back at 16.
    PackageHeader h{32, 2400, 1536, 676, 592, 0, 0, 0};
    Bytes raw = encodePackageHeader(h);
    ASSERT_EQ(raw.size(), 32u);
    EXPECT_EQ(be32(&raw[4]), 2400u);
    EXPECT_EQ(be32(&raw[16]), 592u);
    PackageHeader back;
    DecodeError err;
    ASSERT_TRUE(decodePackageHeader(raw, back, err));
    EXPECT_EQ(back, h);
    EXPECT_FALSE(decodePackageHeader(ByteSpan(raw).first(31), back, err));
}

}  // namespace
}  // namespace titles
