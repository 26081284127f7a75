#include "sim/titles/title_db.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/endian.h"
#include "sim/titles/title_store.h"

namespace titles {

using namespace store;

const Bytes& devDeviceSignerCert() {
    static const Bytes cert =
        makeCertificate(kRootName, "device-signer", 3, *devDeviceSignerKey(), *devRootKey());
    return cert;
}

int32_t provisionKeys(nandfs::FileSystem& fs, const Key* root, uint32_t deviceId) {
    int32_t rc = 0;
    for (const char* dir : {"/sys", kKeyDir}) {
        rc = fs.createDir(kSystem, dir, nandfs::Attr{});
        if (rc != 0 && rc != nandfs::kErrExists) {
            return rc;
        }
    }
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    KeyRef device = Key::generateDeviceKey();
    rc = writeWhole(fs, kDeviceKeyPath, text(device->privatePem()));
    if (rc == 0) {
        rc = writeWhole(fs, kDeviceCertPath,
                        makeDeviceCertificate(deviceId, *device, *devDeviceSignerKey()));
    }
    if (rc == 0) {
        rc = writeWhole(fs, kSignerCertPath, devDeviceSignerCert());
    }
    if (rc == 0 && root != nullptr) {
        rc = writeWhole(fs, kRootKeyPath, text(root->publicPem()));
    }
    return rc;
}

TrustRoot TitleDatabase::trustRoot() {
    Bytes pem;
    int32_t rc = readWhole(fs_, kRootKeyPath, pem);
    if (rc == nandfs::kErrNotFound) {
        return devTrustRoot();
    }
    if (rc == 0 && pem.size() <= 65536) {
        std::string error;
        if (KeyRef key = Key::fromPem(std::string(pem.begin(), pem.end()), error);
            key && key->isRsa()) {
            return TrustRoot{key};
        }
    }
    // A root file that cannot be read or holds no usable key trusts nothing: no key at
    // all, for any other key (even another development root's) could certify a chain.
    return TrustRoot{};
}

}  // namespace titles
