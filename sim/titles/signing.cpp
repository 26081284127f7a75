/*
 * Makes and checks the signatures, keys and certificates of title records on top of OpenSSL. A Key
 * owns one OpenSSL key object, and the ways of making one all end in Key::adopt. Records and
 * RSA-signed certificates are filled in first and then pass through signRecord;
 * checkRecordSignature is its counterpart, and certificateKey turns the key inside a certificate
 * back into a Key for checking what that signer signed. Device signatures and device certificates
 * take a separate P-224 path through deviceSign and deviceVerify. Two mutex-guarded tables shared
 * by the whole process keep recent RSA signatures and RSA public keys.
 */
#include "sim/titles/signing.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "runtime/endian.h"
#include "sim/titles/dev_keys.h"

namespace titles {
namespace {

// Key hands its object out as void*, which keeps OpenSSL types out of the header; this restores
// the type. The Key still owns the object, so callers must not free the result.
EVP_PKEY* pk(const Key& k) {
    return static_cast<EVP_PKEY*>(k.raw());
}

// Takes over bio and frees it. The text is copied first because data points into the BIO's own
// memory.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, size_t(n));
    BIO_free(bio);
    return s;
}

// A built-in key that does not load is a programming error, so it throws instead of returning
// null. That is why the dev...Key() results can be dereferenced without a test.
KeyRef mustLoad(std::string_view pem, const char* what) {
    std::string error;
    KeyRef k = Key::fromPem(pem, error);
    if (!k) {
        throw std::logic_error(std::string("built-in key ") + what + ": " + error);
    }
    return k;
}

// Signing with the private key is the one slow step of making a record (a millisecond,
// against microseconds for a check), and RSA with PKCS #1 v1.5 padding is deterministic:
// the same bytes under the same key always give the same signature. A fuzzer signs each
// input's records again, mostly bytes it signed before, so the signatures last made are
// kept by key and digest, in a table that never allocates (the fuzzer counts allocations).
class SignatureMemo {
  public:
    bool find(uint64_t key, const uint8_t digest[32], uint8_t* sig) {
        std::lock_guard<std::mutex> hold(lock_);
        const Slot& s = slots_[index(key, digest)];
        // The index only picks a slot, and different signatures can share one, so the whole key
        // number and digest must match. On a miss sig is left untouched.
        if (s.key != key || std::memcmp(s.digest, digest, 32) != 0) {
            return false;
        }
        std::memcpy(sig, s.sig, kSignatureSize);
        return true;
    }
    // Each index has one slot and no chain: a new signature replaces whatever was there, and the
    // replaced one is simply computed again when next needed.
    void keep(uint64_t key, const uint8_t digest[32], const uint8_t* sig) {
        std::lock_guard<std::mutex> hold(lock_);
        Slot& s = slots_[index(key, digest)];
        s.key = key;
        std::memcpy(s.digest, digest, 32);
        std::memcpy(s.sig, sig, kSignatureSize);
    }

  private:
    static constexpr size_t kSlots = 4096;
    struct Slot {
        uint64_t key = 0;  // 0: empty (keys count from 1)
        uint8_t digest[32];
        uint8_t sig[kSignatureSize];
    };
    static size_t index(uint64_t key, const uint8_t digest[32]) {
        // Only the low 12 bits of the mix matter: a digest starting 00 00 10 05 under key 3 gives
        // 0x1005 ^ 3 = 0x1006, which is slot 6.
        return (be32(digest) ^ size_t(key)) % kSlots;
    }
    std::mutex lock_;
    Slot slots_[kSlots];
};

// RSA-2048 over SHA-256 of the signed bytes.
Bytes rsaSign(ByteSpan data, const Key& key) {
    // One table for all keys, about 1.2 MB of static storage, which is too large to put on a
    // stack.
    static SignatureMemo memo;
    uint8_t digest[32];
    SHA256(data.data(), data.size(), digest);
    Bytes sig(kSignatureSize, 0);
    // The key's kind is not tested before this. Only signatures that succeeded are kept, under a
    // serial no other key has, so a hit means this very key could sign.
    if (memo.find(key.serial(), digest, sig.data())) {
        return sig;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = kSignatureSize;
    // len goes in as the room in sig and comes out as the length written. A P-224 pair can also
    // sign here, but its DER signature is far shorter than kSignatureSize, so the last test turns
    // it away.
    bool ok = ctx != nullptr &&
              EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pk(key)) == 1 &&
              EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) == 1 &&
              len == kSignatureSize;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        throw std::invalid_argument("signing needs an RSA-2048 key pair");
    }
    memo.keep(key.serial(), digest, sig.data());
    return sig;
}

bool rsaVerify(ByteSpan data, ByteSpan sig, const Key& key) {
    // isRsa is true only for 2048-bit keys, so RSA keys of another size, which rsaPublicKey can
    // make, fail here along with P-224 keys.
    if (!key.isRsa()) {
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // OpenSSL answers 0 for a mismatch and may answer a negative number for an error, so only an
    // exact 1 counts as a match.
    bool ok = ctx != nullptr &&
              EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pk(key)) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// An empty range counts as all zero.
bool allZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// The 56-byte point of a P-224 public key (x then y).
bool ecPoint(const Key& key, uint8_t out[56]) {
    // The uncompressed form is 0x04, then 28 bytes of x and 28 of y: 57 in all. A compressed point
    // (29 bytes, starting 02 or 03) is refused, since the certificates store both coordinates.
    uint8_t buf[80];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(pk(key), OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) !=
            1 ||
        len != 57 || buf[0] != 0x04) {
        return false;
    }
    std::memcpy(out, buf + 1, 56);
    return true;
}

// The reverse of ecPoint: puts the 0x04 back in front of the 56 bytes and builds a public key from
// them. Returns null if OpenSSL refuses the point.
KeyRef ecFromPoint(const uint8_t point[56]) {
    uint8_t buf[57];
    buf[0] = 0x04;
    std::memcpy(buf + 1, point, 56);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-224", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    if (key == nullptr) {
        return nullptr;
    }
    // A point off the curve is not a key.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = check != nullptr && EVP_PKEY_public_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    if (!ok) {
        // No Key owns the object yet, so it has to be freed by hand on this path.
        EVP_PKEY_free(key);
        return nullptr;
    }
    return Key::adopt(key);
}

// A chain names the same few signers import after import, and making the key library's
// object of a modulus costs more than the check it is made for (the object also keeps
// what its checks work out once, such as the modulus's reduction constants). The keys last
// made are kept by modulus and exponent: the same numbers make the same key.
class RsaKeyMemo {
  public:
    // Returns a shared reference, so a caller's key stays alive after its slot is overwritten. A
    // repeated signer also gets the same Key object, with the same serial.
    KeyRef find(const uint8_t modulus[256], uint32_t exponent) {
        std::lock_guard<std::mutex> hold(lock_);
        for (const Slot& s : slots_) {
            if (s.key && s.exponent == exponent && std::memcmp(s.modulus, modulus, 256) == 0) {
                return s.key;
            }
        }
        return nullptr;
    }
    void keep(const uint8_t modulus[256], uint32_t exponent, const KeyRef& key) {
        std::lock_guard<std::mutex> hold(lock_);
        // Slots are filled in turn: the ninth key goes to 8 % 8 = 0 and replaces the oldest. A hit
        // in find does not make an entry younger.
        Slot& s = slots_[next_++ % kSlots];
        std::memcpy(s.modulus, modulus, 256);
        s.exponent = exponent;
        s.key = key;
    }

  private:
    static constexpr size_t kSlots = 8;
    struct Slot {
        uint8_t modulus[256];
        uint32_t exponent = 0;
        KeyRef key;
    };
    std::mutex lock_;
    Slot slots_[kSlots];
    size_t next_ = 0;
};

KeyRef makeRsaKey(const uint8_t modulus[256], uint32_t exponent) {
    // The top bit must be set for the modulus to have exactly 2048 bits; a first byte of 0x7f
    // would make it 2047 at most. Exponents 1 and 2 and even ones are refused, while 3 and 65537
    // pass.
    if ((modulus[0] & 0x80) == 0 || exponent < 3 || (exponent & 1) == 0) {
        return nullptr;  // not a 2048-bit modulus, or no usable exponent
    }
    return rsaPublicKey(ByteSpan(modulus, 256), exponent);
}

KeyRef rsaFromModulus(const uint8_t modulus[256], uint32_t exponent) {
    static RsaKeyMemo* memo = new RsaKeyMemo;  // never destroyed: the key library may be gone
    // The lock is not held between find and keep, so two threads that miss together may each make
    // the key and fill two slots with it; both keys are equal in value.
    if (KeyRef key = memo->find(modulus, exponent)) {
        return key;
    }
    KeyRef key = makeRsaKey(modulus, exponent);
    // Refused numbers are not remembered; they go through makeRsaKey again the next time.
    if (key) {
        memo->keep(modulus, exponent, key);
    }
    return key;
}

}  // namespace

// Sets no limit on the size itself. A key that is not 2048 bits still comes back as a Key, but
// with isRsa false, so record checks under it fail.
KeyRef rsaPublicKey(ByteSpan modulus, uint32_t exponent) {
    BIGNUM* n = BN_bin2bn(modulus.data(), int(modulus.size()), nullptr);
    BIGNUM* e = BN_new();
    BN_set_word(e, exponent);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The builder keeps a pointer to each number and copies it only in OSSL_PARAM_BLD_to_param, so
    // n and e must live until that call is done.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        key = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return key == nullptr ? nullptr : Key::adopt(key);
}

Key::Key(void* pkey) : pkey_(pkey) {
    static std::atomic<uint64_t> made{0};
    // Counting up before the assignment makes the first serial 1, leaving 0 free to mark an empty
    // SignatureMemo slot. Loading the same PEM twice gives two serials, so their signatures are
    // remembered separately.
    serial_ = ++made;
    EVP_PKEY* k = static_cast<EVP_PKEY*>(pkey);
    // Must be set before the private part is looked for, because it chooses which parameter name
    // is asked for.
    rsa_ = EVP_PKEY_is_a(k, "RSA") && EVP_PKEY_get_bits(k) == 2048;
    BIGNUM* d = nullptr;
    // The private number is fetched only to learn whether there is one. A public key has no such
    // parameter, so the call fails and private_ stays false.
    if (EVP_PKEY_get_bn_param(k, rsa_ ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_PRIV_KEY, &d) ==
        1) {
        private_ = true;
    }
    // Wipes the copy of the private number before releasing it, and does nothing when d is still
    // null.
    BN_clear_free(d);
}

Key::~Key() {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_));
}

// The constructor is private, so std::make_shared could not reach it. pkey must not be null, as
// the constructor queries it at once; the callers in this file test for that first.
KeyRef Key::adopt(void* pkey) {
    return KeyRef(new Key(pkey));
}

// Tries the text as a private key first, which brings its public half along, and then as a public
// key.
KeyRef Key::fromPem(std::string_view pem, std::string& error) {
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    if (key == nullptr) {
        BIO_free(bio);
        // The first attempt has consumed the BIO, so the second needs a new one that starts at the
        // beginning of the text.
        bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
        key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    }
    BIO_free(bio);
    if (key == nullptr) {
        error = "not a PEM private or public key";
        return nullptr;
    }
    bool rsa2048 = EVP_PKEY_is_a(key, "RSA") && EVP_PKEY_get_bits(key) == 2048;
    char group[32] = {};
    size_t glen = 0;
    // P-224 and secp224r1 are two names of the same curve, and either may be reported for the
    // group.
    bool p224 = EVP_PKEY_is_a(key, "EC") &&
                EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                               &glen) == 1 &&
                (std::string(group) == "P-224" || std::string(group) == "secp224r1");
    if (!rsa2048 && !p224) {
        EVP_PKEY_free(key);
        error = "not an RSA-2048 or a P-224 key";
        return nullptr;
    }
    return adopt(key);
}

KeyRef Key::fromFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return nullptr;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string pem = text.str();
    // 65536 bytes still pass. The limit also keeps the length well inside the int that fromPem
    // casts it to.
    if (pem.size() > 65536) {
        error = path + ": too large for a key";
        return nullptr;
    }
    KeyRef k = fromPem(pem, error);
    if (!k) {
        // Puts the path in front of fromPem's reason, as in "root.pem: not a PEM private or public
        // key".
        error = path + ": " + error;
    }
    return k;
}

// Throws when the library cannot make a key, so the result is not null; generateRsaKey does the
// same.
KeyRef Key::generateDeviceKey() {
    EVP_PKEY* key = EVP_EC_gen("P-224");
    if (key == nullptr) {
        throw std::runtime_error("cannot make a P-224 key");
    }
    return adopt(key);
}

KeyRef Key::generateRsaKey() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    if (key == nullptr) {
        throw std::runtime_error("cannot make an RSA-2048 key");
    }
    return adopt(key);
}

// Writes the public half only, also when the key is a pair.
std::string Key::publicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, pk(*this));
    return bioText(bio);
}

std::string Key::privatePem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    // With a public key nothing is written to the BIO, and the result is an empty string. For a
    // pair the PEM text is not encrypted, as no cipher or passphrase is given.
    if (private_) {
        PEM_write_bio_PrivateKey(bio, pk(*this), nullptr, nullptr, 0, nullptr, nullptr);
    }
    return bioText(bio);
}

bool Key::samePublic(const Key& other) const {
    // Compares public parts, so a pair equals its own public key. Keys of different types give a
    // negative answer, which also counts as not the same.
    return EVP_PKEY_eq(pk(*this), pk(other)) == 1;
}

int Key::bits() const {
    return EVP_PKEY_get_bits(pk(*this));
}

std::string Key::fingerprint() const {
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, so it must be released with
    // OPENSSL_free. Only the public half is encoded, so a pair and its public key share one
    // fingerprint.
    int n = i2d_PUBKEY(pk(*this), &der);
    if (n <= 0) {
        return "";
    }
    unsigned char digest[32];
    SHA256(der, size_t(n), digest);
    OPENSSL_free(der);
    std::string out;
    // Two digits and the terminating zero; a byte of 0x0a becomes "0a", which keeps the length at
    // 64.
    char b[3];
    for (unsigned char c : digest) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// Parsed on the first call and kept until the process ends, so the returned reference can be held.
// The four functions below work the same way.
const KeyRef& devRootKey() {
    static const KeyRef k = mustLoad(devkeys::kRoot, "dev-root");
    return k;
}
const KeyRef& devTmdSignerKey() {
    static const KeyRef k = mustLoad(devkeys::kTmdSigner, "dev-tmd-signer");
    return k;
}
const KeyRef& devTicketSignerKey() {
    static const KeyRef k = mustLoad(devkeys::kTicketSigner, "dev-ticket-signer");
    return k;
}
const KeyRef& devDeviceSignerKey() {
    static const KeyRef k = mustLoad(devkeys::kDeviceSigner, "dev-device-signer");
    return k;
}
const KeyRef& devOtherRootKey() {
    static const KeyRef k = mustLoad(devkeys::kOtherRoot, "dev-other-root");
    return k;
}

// The fields from byte 320 on must be final before this call, since a later change to them breaks
// the signature. The type word, signature and padding (4 + 256 + 60 = 320 bytes) lie before the
// signed area, so they can be written after signing.
void signRecord(Bytes& raw, const Key& key) {
    // At least one signed byte is required: 320 bytes are refused, 321 are accepted.
    if (raw.size() <= kSignedFrom) {
        throw std::invalid_argument("record too short to sign");
    }
    // Throws for an unsuitable key before anything is written, so a failed call leaves raw as it
    // was.
    Bytes sig = rsaSign(ByteSpan(raw).subspan(kSignedFrom), key);
    setBe32(raw.data(), kSigRsa2048Sha256);
    std::memcpy(raw.data() + 4, sig.data(), kSignatureSize);
    std::memset(raw.data() + 4 + kSignatureSize, 0, kSigPadSize);
}

const char* sigStatusName(SigStatus s) {
    switch (s) {
        case SigStatus::kGood:
            return "good";
        case SigStatus::kBad:
            return "bad";
        case SigStatus::kUnsigned:
            break;
    }
    return "unsigned";
}

// The length is tested first because the type word and padding are read at fixed places. A record
// too short to hold signed bytes is bad, not unsigned.
SigStatus checkRecordSignature(ByteSpan raw, const Key& key) {
    if (raw.size() <= kSignedFrom) {
        return SigStatus::kBad;
    }
    uint32_t type = be32(raw.data());
    if (type == kSigNone) {
        return SigStatus::kUnsigned;
    }
    // The padding lies outside the signed bytes, so a matching signature says nothing about it; it
    // needs its own test to keep one fixed form for a signed record.
    if (type != kSigRsa2048Sha256 || !allZero(raw.data() + 4 + kSignatureSize, kSigPadSize)) {
        return SigStatus::kBad;
    }
    return rsaVerify(raw.subspan(kSignedFrom), raw.subspan(4, kSignatureSize), key)
               ? SigStatus::kGood
               : SigStatus::kBad;
}

// Starts from zeroes so that unused bytes have a known value, fills in the fields, and signs last.
// issuerKey must be an RSA-2048 pair, or signRecord throws.
Bytes makeCertificate(const std::string& issuer, const std::string& name, uint32_t keyId,
                      const Key& subject, const Key& issuerKey) {
    Bytes raw(kCertSize, 0);
    uint8_t* p = raw.data();
    putText(p + certoff::issuer, kIssuerSize, issuer);
    putText(p + certoff::name, kIssuerSize, name);
    setBe32(p + certoff::keyId, keyId);
    if (subject.isRsa()) {
        setBe32(p + certoff::keyType, kKeyRsa2048);
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        EVP_PKEY_get_bn_param(pk(subject), OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(pk(subject), OSSL_PKEY_PARAM_RSA_E, &e);
        // Pads on the left with zeroes to exactly 256 bytes, the fixed width that certificateKey
        // reads back.
        BN_bn2binpad(n, p + certoff::publicKey, 256);
        setBe32(p + certoff::exponent, uint32_t(BN_get_word(e)));
        BN_free(n);
        BN_free(e);
    } else {
        setBe32(p + certoff::keyType, kKeyEcP224);
        setBe32(p + certoff::exponent, 0);
        // Any key for which isRsa is false comes here, including RSA of another size; ecPoint
        // refuses those and the call throws. For P-224 the 200 bytes after the point stay zero, as
        // certificateKey requires.
        if (!ecPoint(subject, p + certoff::publicKey)) {
            throw std::invalid_argument("certificate of a key that is not P-224");
        }
    }
    signRecord(raw, issuerKey);
    return raw;
}

// Reads the key without checking the certificate's own signature; that takes a separate
// checkRecordSignature call with the issuer's key.
KeyRef certificateKey(ByteSpan cert) {
    if (cert.size() != kCertSize) {
        return nullptr;
    }
    const uint8_t* p = cert.data();
    switch (be32(p + certoff::keyType)) {
        case kKeyRsa2048:
            // Goes through the memo, so a signer met again costs a comparison instead of a new
            // OpenSSL object.
            return rsaFromModulus(p + certoff::publicKey, be32(p + certoff::exponent));
        case kKeyEcP224:
            // The point fills 56 bytes; the rest of the area and the exponent are zero.
            if (!allZero(p + certoff::publicKey + 56, 200) || be32(p + certoff::exponent) != 0) {
                return nullptr;
            }
            return ecFromPoint(p + certoff::publicKey);
        default:
            return nullptr;
    }
}

const Bytes& devCertChain() {
    // Built on first use. RSA signing here is deterministic, so the same built-in keys give the
    // same chain bytes in each process.
    static const Bytes chain =
        signerChain(*devRootKey(), *devTmdSignerKey(), *devTicketSignerKey());
    return chain;
}

// The TMD signer's certificate comes first and the ticket signer's follows at byte 768, making
// 1536 bytes.
Bytes signerChain(const Key& root, const Key& tmdSigner, const Key& ticketSigner) {
    Bytes c = makeCertificate(kRootName, kTmdSignerName, kSignsTmds, tmdSigner, root);
    Bytes t = makeCertificate(kRootName, kTicketSignerName, kSignsTickets, ticketSigner, root);
    c.insert(c.end(), t.begin(), t.end());
    return c;
}

Bytes otherRootCertChain(const KeyRef& tmdSigner, const KeyRef& ticketSigner) {
    return signerChain(*devOtherRootKey(), *tmdSigner, *ticketSigner);
}

// Turns OpenSSL's DER signature, whose length varies, into the fixed 60-byte layout. ECDSA
// normally uses a fresh random number per signature, so signing the same data twice gives
// different bytes that both verify.
Bytes deviceSign(ByteSpan data, const Key& key) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ample for P-224, whose DER signature takes at most 64 bytes. An RSA-2048 signature needs
    // 256, so such a key fails in EVP_DigestSign and ends in the exception.
    uint8_t der[128];
    size_t len = sizeof der;
    bool ok = ctx != nullptr &&
              EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pk(key)) == 1 &&
              EVP_DigestSign(ctx, der, &len, data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        throw std::invalid_argument("device signing needs a P-224 key pair");
    }
    const uint8_t* q = der;
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &q, long(len));
    Bytes out(kDeviceSignatureSize, 0);
    // r and s are padded on the left to 28 bytes each: a 27-byte r gets one leading zero. Bytes 56
    // to 59 keep the zeroes that deviceVerify asks for. Both numbers still belong to s and go with
    // it.
    BN_bn2binpad(ECDSA_SIG_get0_r(s), out.data(), 28);
    BN_bn2binpad(ECDSA_SIG_get0_s(s), out.data() + 28, 28);
    ECDSA_SIG_free(s);
    return out;
}

// Undoes deviceSign's layout: rebuilds the DER form from r and s, because that is what OpenSSL
// verifies.
bool deviceVerify(ByteSpan data, ByteSpan signature, const Key& key) {
    if (key.isRsa() || signature.size() != kDeviceSignatureSize ||
        !allZero(signature.data() + 56, 4)) {
        return false;
    }
    ECDSA_SIG* s = ECDSA_SIG_new();
    // The signature object takes ownership of both numbers, so freeing s releases them as well.
    ECDSA_SIG_set0(s, BN_bin2bn(signature.data(), 28, nullptr),
                   BN_bin2bn(signature.data() + 28, 28, nullptr));
    uint8_t* der = nullptr;
    int len = i2d_ECDSA_SIG(s, &der);
    ECDSA_SIG_free(s);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = len > 0 && ctx != nullptr &&
              EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pk(key)) == 1 &&
              EVP_DigestVerify(ctx, der, size_t(len), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

std::string deviceSignerIssuer() {
    return std::string(kRootName) + "/device-signer";
}

Bytes makeDeviceCertificate(uint32_t deviceId, const Key& deviceKey, const Key& signer) {
    Bytes raw(kDeviceCertSize, 0);
    uint8_t* p = raw.data();
    setBe32(p + devcertoff::sigType, kSigEcP224Sha256);
    putText(p + devcertoff::issuer, kIssuerSize, deviceSignerIssuer());
    setBe32(p + devcertoff::keyType, kKeyEcP224);
    char name[16];
    // "device-" and eight digits take 15 characters, which with the terminating zero fill name
    // exactly. Device 0x1a2b becomes "device-00001a2b".
    std::snprintf(name, sizeof name, "device-%08x", deviceId);
    putText(p + devcertoff::name, kIssuerSize, name);
    setBe32(p + devcertoff::keyId, deviceId);
    if (!ecPoint(deviceKey, p + devcertoff::publicKey)) {
        throw std::invalid_argument("the device key is not P-224");
    }
    // Comes after all fields from byte 128 on are set, since they are what is signed. The
    // signature goes into the part before that, so storing it does not alter the signed bytes.
    Bytes sig = deviceSign(ByteSpan(raw).subspan(devcertoff::signedFrom), signer);
    std::memcpy(p + devcertoff::signature, sig.data(), sig.size());
    return raw;
}

KeyRef checkDeviceCertificate(ByteSpan cert, const Key& signer) {
    if (cert.size() != kDeviceCertSize) {
        return nullptr;
    }
    const uint8_t* p = cert.data();
    // Cheap tests run first and the signature last. The 64 bytes between signature and issuer (128
    // - 4 - 60) are not signed, so they must be tested for zero here; so must the 64 after the
    // point (384 - 264 - 56).
    if (be32(p + devcertoff::sigType) != kSigEcP224Sha256 ||
        be32(p + devcertoff::keyType) != kKeyEcP224 ||
        getText(p + devcertoff::issuer, kIssuerSize) != deviceSignerIssuer() ||
        !allZero(p + devcertoff::signature + kDeviceSignatureSize,
                 devcertoff::issuer - devcertoff::signature - kDeviceSignatureSize) ||
        !allZero(p + devcertoff::publicKey + 56, kDeviceCertSize - devcertoff::publicKey - 56) ||
        !deviceVerify(cert.subspan(devcertoff::signedFrom),
                      cert.subspan(devcertoff::signature, kDeviceSignatureSize), signer)) {
        return nullptr;
    }
    // Can still be null after a matching signature, when the signed point is not on the curve.
    return ecFromPoint(p + devcertoff::publicKey);
}

}  // namespace titles
