// Signatures of the title records. TMDs, tickets and certificates carry a signature type
// word at byte 0, a 256-byte signature area at byte 4 and 60 bytes of padding; what they
// sign is every byte from 320 (the issuer) to the end of the record. Records and
// certificates are signed with RSA-2048 over SHA-256; the device's own key, whose
// signature must fit 60 bytes, is ECDSA on P-224 over SHA-256 (see docs/titles.md).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sim/titles/records.h"

namespace titles {

// A private key pair or a public key. Shared and immutable once made.
class Key {
  public:
    ~Key();
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    bool isRsa() const { return rsa_; }
    bool hasPrivate() const { return private_; }
    // PEM text of the public key (SubjectPublicKeyInfo) and, for a pair, of the private key.
    std::string publicPem() const;
    std::string privatePem() const;
    bool samePublic(const Key& other) const;
    // The size of the key in bits (2048 for the record signers' RSA keys).
    int bits() const;
    // SHA-256 of the public key (its DER SubjectPublicKeyInfo) as 64 lower-case
    // hexadecimal digits: what vardo-nand info shows of the root an image trusts.
    std::string fingerprint() const;
    void* raw() const { return pkey_; }  // the library's key object, for signing.cpp
    // A number no other key of this process has (from 1), for what is kept per key.
    uint64_t serial() const { return serial_; }

    // Reads a PEM private key or public key; null with the reason in error.
    static std::shared_ptr<const Key> fromPem(std::string_view pem, std::string& error);
    static std::shared_ptr<const Key> fromFile(const std::string& path, std::string& error);
    // A fresh ECDSA P-224 key pair (the device key).
    static std::shared_ptr<const Key> generateDeviceKey();
    // A fresh RSA-2048 key pair (a root or a record signer of one's own).
    static std::shared_ptr<const Key> generateRsaKey();
    // Takes ownership of the library's key object.
    static std::shared_ptr<const Key> adopt(void* pkey);

  private:
    explicit Key(void* pkey);
    void* pkey_;
    uint64_t serial_ = 0;
    bool rsa_ = false;
    bool private_ = false;
};
using KeyRef = std::shared_ptr<const Key>;

// The development keys of keys/ (built in).
const KeyRef& devRootKey();
const KeyRef& devTmdSignerKey();
const KeyRef& devTicketSignerKey();
const KeyRef& devDeviceSignerKey();
const KeyRef& devOtherRootKey();  // a root that no image trusts unless told to

// The signed area of a TMD, ticket or 768-byte certificate: bytes 320 to the end.
inline constexpr uint32_t kSignedFrom = 320;
inline constexpr uint32_t kSigPadSize = 60;
// Certificate key types.
inline constexpr uint32_t kKeyRsa2048 = 0x00000001;
inline constexpr uint32_t kKeyEcP224 = 0x00000002;
// The signature type of the device key's signatures and of device certificates.
inline constexpr uint32_t kSigEcP224Sha256 = 0x00020002;
inline constexpr uint32_t kDeviceSignatureSize = 60;  // r and s, 28 bytes each, 4 zero
inline constexpr uint32_t kDeviceCertSize = 384;

// Signs raw (a TMD, a ticket with its extension, or a 768-byte certificate) in place
// with an RSA key pair: type word, signature, zeroed padding.
void signRecord(Bytes& raw, const Key& key);

enum class SigStatus { kGood, kBad, kUnsigned };
const char* sigStatusName(SigStatus s);  // "good", "bad", "unsigned"
// Checks raw's signature with key (a public RSA key): unsigned when the type word is 0,
// bad for any other type, a non-zero padding byte or a signature that does not match.
SigStatus checkRecordSignature(ByteSpan raw, const Key& key);

// What a signer's certificate lets its key sign, in the certificate's keyId: one kind of
// record each. A certificate issued by a signer (not the root) keeps its issuer's kind.
inline constexpr uint32_t kSignsTmds = 1;
inline constexpr uint32_t kSignsTickets = 2;
inline constexpr uint32_t kSignsDeviceCerts = 3;

// A 768-byte certificate of an RSA subject key, issued (and signed) by issuerKey; keyId
// is the kind of record the subject may sign (kSignsTmds, ...).
Bytes makeCertificate(const std::string& issuer, const std::string& name, uint32_t keyId,
                      const Key& subject, const Key& issuerKey);
// The public key a certificate carries (RSA modulus and exponent, or a P-224 point);
// null when the key type or the key does not make sense.
KeyRef certificateKey(ByteSpan cert);
// An RSA public key of any size from its big-endian modulus and its exponent; null when
// the library refuses them. (A certificate's key is checked first: certificateKey.)
KeyRef rsaPublicKey(ByteSpan modulus, uint32_t exponent);

// The chain the package library ships, signed by the development root: the TMD signer's
// and the ticket signer's certificates.
const Bytes& devCertChain();
// The chain of the other root's own signers (same names, another root key), for tests.
Bytes otherRootCertChain(const KeyRef& tmdSigner, const KeyRef& ticketSigner);
// The TMD signer's and the ticket signer's certificates ("vardo-root/tmd-signer",
// "vardo-root/ticket-signer"), issued by root.
Bytes signerChain(const Key& root, const Key& tmdSigner, const Key& ticketSigner);

// ECDSA signatures of the device key over SHA-256 of data: 60 bytes.
Bytes deviceSign(ByteSpan data, const Key& key);
bool deviceVerify(ByteSpan data, ByteSpan signature, const Key& key);

// The device certificate (384 bytes): type word, 60-byte signature, 64 padding, issuer
// @128, key type @192, name @196, key ID @260, public point 56 @264, zero to 384; signed
// from byte 128 by the device signer's key.
namespace devcertoff {
inline constexpr uint32_t sigType = 0;
inline constexpr uint32_t signature = 4;
inline constexpr uint32_t issuer = 128;
inline constexpr uint32_t keyType = 192;
inline constexpr uint32_t name = 196;
inline constexpr uint32_t keyId = 260;
inline constexpr uint32_t publicKey = 264;
inline constexpr uint32_t signedFrom = 128;
}  // namespace devcertoff
Bytes makeDeviceCertificate(uint32_t deviceId, const Key& deviceKey, const Key& signer);
// Checks a device certificate with the signer's key; its key when good, else null.
KeyRef checkDeviceCertificate(ByteSpan cert, const Key& signer);
std::string deviceSignerIssuer();  // "vardo-root/device-signer"

}  // namespace titles
