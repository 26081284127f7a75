#include "sim/titles/title_db.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/endian.h"
#include "sim/titles/title_store.h"

namespace titles {

using namespace store;

const Bytes& devDeviceSignerCert() {
    static const Bytes cert = makeCertificate(kRootName, "device-signer", kSignsDeviceCerts,
                                              *devDeviceSignerKey(), *devRootKey());
    return cert;
}

namespace {

int32_t makeKeyDir(nandfs::FileSystem& fs) {
    for (const char* dir : {"/sys", kKeyDir}) {
        int32_t rc = fs.createDir(kSystem, dir, nandfs::Attr{});
        if (rc != 0 && rc != nandfs::kErrExists) {
            return rc;
        }
    }
    return 0;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

}  // namespace

bool usableRootKey(const Key& key, std::string& why) {
    if (!key.isRsa() || key.bits() != 2048) {
        why = "not an RSA-2048 key (a root signs its signers' certificates with RSA-2048)";
        return false;
    }
    return true;
}

int32_t provisionRoot(nandfs::FileSystem& fs, const Key& root) {
    int32_t rc = makeKeyDir(fs);
    return rc != 0 ? rc : writeWhole(fs, kRootKeyPath, text(root.publicPem()));
}

int32_t provisionKeys(nandfs::FileSystem& fs, const Key* root, uint32_t deviceId) {
    int32_t rc = makeKeyDir(fs);
    if (rc != 0) {
        return rc;
    }
    KeyRef device = Key::generateDeviceKey();
    rc = writeWhole(fs, kDeviceKeyPath, text(device->privatePem()));
    if (rc == 0) {
        rc = writeWhole(fs, kDeviceCertPath,
                        makeDeviceCertificate(deviceId, *device, *devDeviceSignerKey()));
    }
    if (rc == 0) {
        rc = writeWhole(fs, kSignerCertPath, devDeviceSignerCert());
    }
    // The root goes in last: an image that has it holds its whole set of keys.
    return rc != 0 ? rc : provisionRoot(fs, root != nullptr ? *root : *devRootKey());
}

namespace {

// What a root file's text makes: a root, or why it makes none.
ImageTrust trustFromPem(const std::string& pem) {
    ImageTrust t;
    t.state = ImageTrust::kUnusable;
    std::string error;
    KeyRef key = Key::fromPem(pem, error);
    if (!key) {
        t.why = std::string(kRootKeyPath) + ": " + error;
        return t;
    }
    if (!usableRootKey(*key, error)) {
        t.why = std::string(kRootKeyPath) + ": " + error;
        return t;
    }
    t.state = ImageTrust::kRoot;
    t.root = TrustRoot{key};
    t.fingerprint = key->fingerprint();
    t.development = key->samePublic(*devRootKey());
    return t;
}

}  // namespace

ImageTrust readImageTrust(nandfs::FileSystem& fs) {
    ImageTrust t;
    Bytes pem;
    int32_t rc = readWhole(fs, kRootKeyPath, pem);
    if (rc == nandfs::kErrNotFound) {
        t.state = ImageTrust::kNoRoot;
        t.why = std::string(kRootKeyPath) + " is missing";
        return t;
    }
    t.state = ImageTrust::kUnusable;
    if (rc != 0) {
        t.why = std::string(kRootKeyPath) + " cannot be read (" + std::to_string(rc) + ")";
        return t;
    }
    if (pem.size() > 65536) {
        t.why = std::string(kRootKeyPath) + " is longer than 64 KiB";
        return t;
    }
    // The file is read for every import, several times over; taking its key apart costs
    // the key library far more than the read. What the last text made is kept, keyed on
    // the whole text, so a root file that changes in any byte is taken apart again.
    struct Last {
        std::mutex lock;
        bool made = false;
        std::string pem;
        ImageTrust trust;
    };
    static Last* last = new Last;  // never destroyed: the key library may be gone at exit
    std::string text(pem.begin(), pem.end());
    {
        std::lock_guard<std::mutex> hold(last->lock);
        if (last->made && text == last->pem) {
            return last->trust;
        }
    }
    t = trustFromPem(text);
    std::lock_guard<std::mutex> hold(last->lock);
    last->made = true;
    last->pem = std::move(text);
    last->trust = t;
    return t;
}

// Only the image's own root file makes a root: an image without one, or with one that
// holds no usable key, trusts nothing (no key at all, so that no other key, not even
// the development root's, could certify a chain).
TrustRoot TitleDatabase::trustRoot() {
    ImageTrust t = readImageTrust(fs_);
    return t.state == ImageTrust::kRoot ? t.root : TrustRoot{};
}

}  // namespace titles
