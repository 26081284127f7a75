/*
 * Decides whether tickets, TMDs and their certificate chains are acceptable, answering with a
 * Verdict that is either ok or an error code with a reason in words. checkTicket and checkTmd
 * decode a record, check its fields, walk the chain from the root key and then look up the
 * record's issuer among the signers that the walk certified. That signer list links the last two
 * steps, so the chain has to be checked before the record's signature. The smaller checks look at
 * one property and can be called by themselves. describeChain reports on a chain without refusing
 * it.
 */
#include "sim/titles/trust.h"

#include <set>

#include "runtime/endian.h"
#include "titles/package_layout.h"

namespace titles {
namespace {

Verdict refuse(int32_t code, std::string why) {
    return Verdict{code, std::move(why)};
}

std::string num(uint64_t v) {
    return std::to_string(v);
}

// The kind of record a certificate's keyId names, in words.
std::string roleName(uint32_t role) {
    switch (role) {
        case kSignsTmds:
            return "TMDs";
        case kSignsTickets:
            return "tickets";
        case kSignsDeviceCerts:
            return "device certificates";
        default:
            return "nothing (key ID " + std::to_string(role) + ")";
    }
}

std::string hex(uint64_t v, int digits) {
    // The longest result is "0x", 16 digits and the terminator, 19 bytes in all. hex(26, 8) gives
    // 0x0000001a.
    char b[24];
    std::snprintf(b, sizeof b, "0x%0*llx", digits, static_cast<unsigned long long>(v));
    return b;
}

}  // namespace

TrustRoot devTrustRoot() {
    return TrustRoot{devRootKey()};
}

const CheckedChain::Signer* CheckedChain::find(const std::string& path) const {
    // The pointer returned goes into the signers vector, so it must not be used after another
    // signer is added.
    for (const Signer& s : signers) {
        if (s.path == path) {
            return &s;
        }
    }
    return nullptr;
}

// Walks the chain front to back, so an issuer has to stand before the certificates it signs. When
// a certificate is refused, out still holds the signers accepted before it; callers must go by the
// verdict and not by the list.
Verdict checkChain(ByteSpan chain, const TrustRoot& root, CheckedChain& out) {
    out.signers.clear();
    if (chain.empty()) {
        return refuse(kErrUntrusted, "no certificate chain");
    }
    // With the length a whole multiple of kCertSize, each subspan below is a full certificate.
    if (chain.size() % kCertSize != 0) {
        return refuse(kErrBadRecord, "certificate chain of " + num(chain.size()) +
                                         " bytes is not a run of " + num(kCertSize) +
                                         "-byte certificates");
    }
    for (size_t off = 0; off < chain.size(); off += kCertSize) {
        ByteSpan raw = chain.subspan(off, kCertSize);
        std::string at = "certificate at " + num(off);
        Certificate c;
        DecodeError err;
        if (!decodeCertificate(raw, c, err)) {
            return refuse(kErrBadRecord, at + ": " + err.what);
        }
        at += " (" + c.name + ")";
        const Key* issuerKey = nullptr;
        // The root may certify a signer for any role, so keyId is compared with the issuer's role
        // only in the branch for other signers.
        if (c.issuer == kRootName) {
            issuerKey = root.key.get();
            if (issuerKey == nullptr) {
                return refuse(kErrUntrusted, at + " is issued by " + c.issuer +
                                                 ", and the image trusts no root key");
            }
        } else if (const CheckedChain::Signer* s = out.find(c.issuer)) {
            // A signer hands on only what it may sign itself.
            if (c.keyId != s->role) {
                return refuse(kErrSignerRole, at + " is for " + roleName(c.keyId) +
                                                  ", its issuer " + c.issuer + " signs " +
                                                  roleName(s->role));
            }
            issuerKey = s->key.get();
        } else {
            return refuse(kErrUntrusted, at + " is issued by " + c.issuer +
                                             ", which neither the root nor the chain certifies");
        }
        // The signature is checked before the key inside the certificate is taken out, so a key
        // enters the signer list only once its issuer has vouched for it.
        switch (checkRecordSignature(raw, *issuerKey)) {
            case SigStatus::kUnsigned:
                return refuse(kErrUnsigned, at + " is not signed");
            case SigStatus::kBad:
                return refuse(kErrUntrusted, at + ": signature by " + c.issuer + " does not match");
            case SigStatus::kGood:
                break;
        }
        KeyRef key = certificateKey(raw);
        if (!key) {
            return refuse(kErrBadRecord, at + " carries no usable public key");
        }
        // Signers are filed under their full path, issuer first. A certificate "b" issued by "a"
        // is found as "a/b", and that whole string is what the next certificate or a record must
        // give as its issuer.
        out.signers.push_back({c.issuer + "/" + c.name, key, c.keyId});
    }
    return {};
}

// Refuses in a fixed order: unknown issuer, wrong kind of key, wrong role, then the signature
// itself. The chain must come from a checkChain that passed, since its keys are taken here as
// certified.
Verdict checkRecordSigner(ByteSpan raw, const std::string& issuer, const CheckedChain& chain,
                          uint32_t role) {
    const char* what = role == kSignsTmds ? "TMD" : "ticket";
    const CheckedChain::Signer* s = chain.find(issuer);
    if (s == nullptr) {
        return refuse(kErrUntrusted, std::string(what) + " issuer \"" + issuer +
                                         "\" is not certified by the chain");
    }
    // checkChain does not ask for RSA keys, so a chain can pass and still name a signer that is
    // refused here.
    if (!s->key->isRsa()) {
        return refuse(kErrUntrusted,
                      std::string(what) + " issuer " + issuer + " holds no record-signing key");
    }
    if (s->role != role) {
        return refuse(kErrSignerRole, std::string(what) + " issuer " + issuer +
                                          " is certified to sign " + roleName(s->role) + ", not " +
                                          roleName(role));
    }
    // A mismatch gives kErrBadSignature here, where checkChain gives kErrUntrusted for a
    // certificate, so the code tells a bad record from a bad chain.
    switch (checkRecordSignature(raw, *s->key)) {
        case SigStatus::kUnsigned:
            return refuse(kErrUnsigned, std::string(what) + " is not signed");
        case SigStatus::kBad:
            return refuse(kErrBadSignature, std::string(what) + " signature does not match");
        case SigStatus::kGood:
            break;
    }
    return {};
}

Verdict checkTmdFields(const Tmd& tmd) {
    if (tmd.version != 1) {
        return refuse(kErrBadRecord, "TMD format version " + num(tmd.version) + " (known: 1)");
    }
    // n distinct indices that are all below n must be exactly 0 to n - 1, in whatever order. With
    // three contents, 2, 0, 1 passes, while 0, 1, 3 is refused at the third record.
    size_t n = tmd.contents.size();
    std::set<uint32_t> ids;
    std::set<uint16_t> indices;
    for (size_t i = 0; i < n; i++) {
        const ContentRecord& c = tmd.contents[i];
        if (!ids.insert(c.contentId).second) {
            return refuse(kErrBadRecord, "content " + num(i) + ": content ID " +
                                             hex(c.contentId, 8) + " appears twice");
        }
        if (c.index >= n) {
            return refuse(kErrBadRecord, "content " + num(i) + ": index " + num(c.index) +
                                             " past the " + num(n) + " contents");
        }
        // A content is opened by its index: of two with one index the second is out of reach.
        if (!indices.insert(c.index).second) {
            return refuse(kErrBadRecord,
                          "content " + num(i) + ": index " + num(c.index) + " appears twice");
        }
    }
    // Without contents there is nothing for bootIndex to point at, so its value is then not looked
    // at.
    if (n > 0 && tmd.bootIndex >= n) {
        return refuse(kErrBadRecord,
                      "bootIndex " + num(tmd.bootIndex) + " past the " + num(n) + " contents");
    }
    // The boot import stores one content: any other would be listed and never there.
    if (tmd.titleId == kBootTitleId && n != 1) {
        return refuse(kErrBadRecord,
                      "the boot program has " + num(n) + " contents (it has exactly one)");
    }
    return {};
}

Verdict checkContentSizes(const Tmd& tmd) {
    for (size_t i = 0; i < tmd.contents.size(); i++) {
        const ContentRecord& c = tmd.contents[i];
        // Both ends are tested: an empty content is refused as well as one above kMaxContentSize,
        // which is itself still allowed.
        if (c.size == 0 || c.size > kMaxContentSize) {
            return refuse(kErrBadRecord, "content " + num(i) + " (ID " + hex(c.contentId, 8) +
                                             ") of " + num(c.size) +
                                             " bytes: the import sends a content of 1 to " +
                                             num(kMaxContentSize) + " bytes");
        }
    }
    return {};
}

Verdict checkContentPadding(ByteSpan padding, size_t index, uint32_t contentId) {
    if (!pkgPaddingIsZero(padding.data(), padding.size())) {
        return refuse(kErrBadRecord, "content " + num(index) + " (ID " + hex(contentId, 8) +
                                         "): its padding to 16 bytes is not zero");
    }
    return {};
}

Verdict checkTicketFields(const Ticket& ticket) {
    if (ticket.formatVersion > 1) {
        return refuse(kErrBadRecord,
                      "ticket format version " + num(ticket.formatVersion) + " (known: 0, 1)");
    }
    return {};
}

Verdict checkTicketDevice(const Ticket& ticket, uint32_t deviceId) {
    // A ticket with device ID 0 is bound to no device and passes on all of them.
    if (ticket.deviceId != 0 && ticket.deviceId != deviceId) {
        return refuse(kErrOtherDevice, "ticket for device " + hex(ticket.deviceId, 8) +
                                           ", this is device " + hex(deviceId, 8));
    }
    return {};
}

// Fills ticket before anything about it is proven, so its fields may be relied on only when the
// verdict is ok. The cheap field check runs before the signature work, and the first refusal is
// the one returned.
Verdict checkTicket(ByteSpan raw, ByteSpan chain, const TrustRoot& root,
                    std::optional<uint32_t> deviceId, Ticket& ticket) {
    DecodeError err;
    if (!decodeTicket(raw, ticket, err)) {
        return refuse(kErrBadRecord, err.what);
    }
    Verdict v = checkTicketFields(ticket);
    CheckedChain checked;
    if (v.ok()) {
        v = checkChain(chain, root, checked);
    }
    if (v.ok()) {
        v = checkRecordSigner(raw, ticket.issuer, checked, kSignsTickets);
    }
    // Without a deviceId the ticket is judged on its record and chain alone, and one made for
    // another device passes.
    if (v.ok() && deviceId) {
        v = checkTicketDevice(ticket, *deviceId);
    }
    return v;
}

Verdict checkTmd(ByteSpan raw, ByteSpan chain, const TrustRoot& root, Tmd& tmd) {
    DecodeError err;
    if (!decodeTmd(raw, tmd, err)) {
        return refuse(kErrBadRecord, err.what);
    }
    Verdict v = checkTmdFields(tmd);
    CheckedChain checked;
    if (v.ok()) {
        v = checkChain(chain, root, checked);
    }
    if (v.ok()) {
        v = checkRecordSigner(raw, tmd.issuer, checked, kSignsTmds);
    }
    if (v.ok()) {
        // Sizes come after the signature, so a TMD that fails both is reported for its signer or
        // signature and not for a size.
        v = checkContentSizes(tmd);
    }
    return v;
}

Verdict checkTicketForTmd(const Ticket& ticket, const Tmd& tmd) {
    if (ticket.titleId != tmd.titleId) {
        return refuse(kErrTicketTitle, "ticket for title " + hex(ticket.titleId, 16) +
                                           ", TMD of title " + hex(tmd.titleId, 16));
    }
    return {};
}

Verdict checkVersion(uint16_t newVersion, uint16_t installedVersion) {
    // Equal versions pass, so a title can be installed over itself: with 256 installed, 256 and
    // 257 are accepted and 255 is refused.
    if (newVersion < installedVersion) {
        return refuse(kErrDowngrade, "titleVersion " + num(newVersion) +
                                         " is older than the installed " + num(installedVersion));
    }
    return {};
}

// Goes on past a bad certificate so that the report covers the whole chain. It does not compare
// roles, so a chain reported good throughout can still be refused by checkChain. Bytes after the
// last full certificate are left out.
std::vector<CertReport> describeChain(ByteSpan chain, const TrustRoot& root) {
    std::vector<CertReport> out;
    CheckedChain known;
    for (size_t off = 0; off + kCertSize <= chain.size(); off += kCertSize) {
        ByteSpan raw = chain.subspan(off, kCertSize);
        Certificate c;
        DecodeError err;
        (void)decodeCertificate(raw, c, err);
        const Key* issuerKey = nullptr;
        if (c.issuer == kRootName) {
            issuerKey = root.key.get();
        } else if (const CheckedChain::Signer* s = known.find(c.issuer)) {
            issuerKey = s->key.get();
        }
        // With no issuer key there is nothing to verify against, so the signature type in the
        // first four bytes decides between unsigned and bad.
        SigStatus st = issuerKey != nullptr           ? checkRecordSignature(raw, *issuerKey)
                       : be32(raw.data()) == kSigNone ? SigStatus::kUnsigned
                                                      : SigStatus::kBad;
        // Only a verified certificate can vouch for later ones; those issued by a failed one find
        // no key and are not reported as good.
        if (st == SigStatus::kGood) {
            if (KeyRef key = certificateKey(raw)) {
                known.signers.push_back({c.issuer + "/" + c.name, key, c.keyId});
            }
        }
        out.push_back({c.issuer, c.name, st});
    }
    return out;
}

}  // namespace titles
