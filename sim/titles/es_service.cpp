/*
 * Serves the title service's requests: makeEsService creates one state, EsService hands out
 * handles that share it, and a handle's ioctlv finds the request in a table and calls its handler.
 * Before a handler runs, ioctlv matches the vector counts, starts the database if that has not
 * succeeded yet and stores a ticket still held for an import. The handlers check sizes and nulls,
 * turn vectors into spans and scalars, and leave the work to the title database; those for the
 * device key read its files from the flash file system. Selected title and export progress live in
 * the shared state, so they carry over between requests and between handles.
 */
#include "sim/titles/es_service.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "runtime/endian.h"
#include "sim/titles/es_requests.h"
#include "sim/titles/package.h"
#include "sim/titles/title_db.h"

namespace titles {
namespace {

using namespace es;

// One table entry. The counts are exact, and matching them before the call is what lets a handler
// index in and out directly.
struct Row {
    uint32_t request;
    uint32_t numIn;
    uint32_t numOut;
    Handler handler;  // null: the request is known and not served
};

// --- the device key ------------------------------------------------------------------

int32_t readKeyFile(EsState& s, const char* path, Bytes& out) {
    // Opened under the fixed identity 0, 0 and not the requesting caller's, so file permissions
    // are judged for the service itself.
    int32_t fd = s.db.fileSystem().openFile(nandfs::Identity{0, 0}, path, nandfs::kOpenRead);
    if (fd < 0) {
        // Only a missing file means that the device has no key; other file system errors go
        // through unchanged.
        return fd == nandfs::kErrNotFound ? kErrNoDeviceKey : fd;
    }
    uint32_t length = 0, offset = 0;
    int32_t rc = s.db.fileSystem().fileStats(fd, length, offset);
    // The length comes from the file, so it is limited to 64 KiB before a buffer of that size is
    // allocated.
    if (rc == 0 && length > 65536) {
        rc = kErrNoDeviceKey;
    }
    if (rc == 0) {
        out.assign(length, 0);
        int32_t n = length == 0 ? 0 : s.db.fileSystem().read(fd, out.data(), length);
        // A read error is passed on, while a short read counts as no usable key. An empty file
        // succeeds with an empty out, so callers have to check the size they need. None of these
        // paths returns early, so that the file is closed on each.
        rc = n < 0 ? n : (uint32_t(n) == length ? 0 : kErrNoDeviceKey);
    }
    (void)s.db.fileSystem().close(fd);
    return rc;
}

int32_t getDeviceCert(EsState& s, Vecs, Vecs out) {
    if (out[0].null() || out[0].size() != kDeviceCertSize) {
        return kErrInvalid;
    }
    Bytes cert;
    int32_t rc = readKeyFile(s, kDeviceCertPath, cert);
    if (rc != 0) {
        return rc;
    }
    // The stored file must have exactly the size already required of the output vector, which
    // makes the copy below fit.
    if (cert.size() != kDeviceCertSize) {
        return kErrNoDeviceKey;
    }
    std::memcpy(out[0].data(), cert.data(), cert.size());
    return 0;
}

// Signs in[0] with the device's private key and returns the signature in out[0] and the device
// certificate in out[1], so the receiver gets both from one request. Nothing is written until key
// and certificate have both been read and checked.
int32_t deviceSignRequest(EsState& s, Vecs in, Vecs out) {
    if (out[0].null() || out[0].size() != kDeviceSignatureSize || out[1].null() ||
        out[1].size() != kDeviceCertSize) {
        return kErrInvalid;
    }
    Bytes pem, cert;
    int32_t rc = readKeyFile(s, kDeviceKeyPath, pem);
    if (rc == 0) {
        rc = readKeyFile(s, kDeviceCertPath, cert);
    }
    if (rc != 0) {
        return rc;
    }
    std::string error;
    KeyRef key = Key::fromPem(std::string(pem.begin(), pem.end()), error);
    // The PEM text may parse and still not do: the device key must be a non-RSA key with its
    // private half, and the certificate must have its full size.
    if (!key || key->isRsa() || !key->hasPrivate() || cert.size() != kDeviceCertSize) {
        return kErrNoDeviceKey;
    }
    Bytes sig = deviceSign(span(in[0]), *key);
    std::memcpy(out[0].data(), sig.data(), sig.size());
    std::memcpy(out[1].data(), cert.data(), cert.size());
    return 0;
}

// ES_VerifySign: the device certificate (384 bytes), optionally followed by the
// certificates that lead to the root; the signer's certificate may also come from this
// image's own store or the development chain. Every one is checked against the root this
// image trusts.
int32_t verifySignRequest(EsState& s, Vecs in, Vecs) {
    // in[2] is one device certificate followed by zero or more whole certificates, so the length
    // beyond the first 384 bytes must be a multiple of kCertSize. Exactly 384 is valid and means
    // that the caller brings no chain.
    if (in[1].null() || in[1].size() != kDeviceSignatureSize || in[2].null() ||
        in[2].size() < kDeviceCertSize || (in[2].size() - kDeviceCertSize) % kCertSize != 0) {
        return kErrInvalid;
    }
    ByteSpan given = span(in[2]);
    TrustRoot root = s.db.trustRoot();
    // Candidate chains in the order they are tried: the caller's, the stored one, the development
    // one. A stored file that cannot be read is simply left out.
    std::vector<Bytes> chains;
    if (given.size() > kDeviceCertSize) {
        chains.emplace_back(given.begin() + kDeviceCertSize, given.end());
    }
    Bytes own;
    if (readKeyFile(s, kSignerCertPath, own) == 0) {
        chains.push_back(own);
    }
    chains.push_back(devDeviceSignerCert());
    for (const Bytes& chain : chains) {
        CheckedChain checked;
        // A chain that does not lead to the root, or lacks the device signer in the right role,
        // only rules itself out; the next candidate is tried.
        if (!checkChain(chain, root, checked).ok()) {
            continue;
        }
        const CheckedChain::Signer* signer = checked.find(deviceSignerIssuer());
        if (signer == nullptr || signer->role != kSignsDeviceCerts) {
            continue;
        }
        KeyRef deviceKey = checkDeviceCertificate(given.first(kDeviceCertSize), *signer->key);
        if (deviceKey) {
            // The first chain that vouches for the device certificate settles the answer. A wrong
            // signature ends the request here, since another chain would lead to the same device
            // key.
            return deviceVerify(span(in[0]), span(in[1]), *deviceKey) ? 0 : kErrDeviceSignature;
        }
    }
    return kErrDeviceSignature;
}

// --- imports -------------------------------------------------------------------------

int32_t importTicket(EsState& s, Vecs in, Vecs) {
    if (in[0].null() || in[1].null()) {
        return kErrInvalid;
    }
    return s.db.importTicket(span(in[0]), span(in[1]));
}

int32_t importTitleInit(EsState& s, Vecs in, Vecs) {
    uint32_t option;
    if (in[0].null() || in[1].null() || !in32(in[3], option)) {
        return kErrInvalid;
    }
    return s.db.importInit(span(in[0]), span(in[1]));
}

// Uses the same database call as request 2, with an empty second span and false for the last
// argument, because this request carries nothing but the TMD.
int32_t importTitleInitTmdOnly(EsState& s, Vecs in, Vecs) {
    if (in[0].null()) {
        return kErrInvalid;
    }
    return s.db.importInit(span(in[0]), {}, false);
}

// The content must be named by title as well as ID. The database's result goes back unchanged; the
// data and end requests name the import by a handle.
int32_t importContentBegin(EsState& s, Vecs in, Vecs) {
    uint64_t id;
    uint32_t cid;
    if (!in64(in[0], id) || !in32(in[1], cid)) {
        return kErrInvalid;
    }
    return s.db.importContentBegin(id, cid);
}

int32_t importContentData(EsState& s, Vecs in, Vecs) {
    uint32_t h;
    if (!in32(in[0], h) || in[1].null()) {
        return kErrInvalid;
    }
    // Handles travel as unsigned 32-bit slots and are signed in the database, so a slot of
    // 0xffffffff arrives there as -1.
    return s.db.importContentData(int32_t(h), span(in[1]));
}

int32_t importContentEnd(EsState& s, Vecs in, Vecs) {
    uint32_t h;
    return in32(in[0], h) ? s.db.importContentEnd(int32_t(h)) : kErrInvalid;
}

int32_t importTitleDone(EsState& s, Vecs, Vecs) {
    return s.db.importDone();
}
int32_t importTitleCancel(EsState& s, Vecs, Vecs) {
    return s.db.importCancel();
}

int32_t importBoot(EsState& s, Vecs in, Vecs) {
    // Only the ticket has a fixed size to check here; the other parts vary in length and are just
    // required to be present.
    if (in[0].null() || in[0].size() != kTicketSize || in[1].null() || in[2].null() ||
        in[3].null() || in[5].null()) {
        return kErrInvalid;
    }
    return s.db.importBoot(span(in[0]), span(in[1]), span(in[2]), span(in[3]), span(in[5]));
}

// --- content files and export --------------------------------------------------------

int32_t openContentFile(EsState& s, Vecs in, Vecs) {
    uint32_t index;
    // Checked before the cast below: 0x10001 would otherwise be cut to 16 bits and open index 1.
    if (!in32(in[0], index) || index > 0xffff) {
        return kErrInvalid;
    }
    // Needs a successful setUid (request 33) first, as the request names no title itself.
    if (!s.haveTitle) {
        return nandfs::kErrNotFound;
    }
    return s.db.openContent(s.currentTitle, uint16_t(index));
}

int32_t openTitleContentFile(EsState& s, Vecs in, Vecs) {
    uint64_t id;
    uint32_t index;
    if (!in64(in[0], id) || in[1].size() != kTicketViewSize || in[1].null() ||
        !in32(in[2], index) || index > 0xffff) {
        return kErrInvalid;
    }
    // The view must be one of the title's tickets.
    Bytes raw;
    int32_t rc = ticketOfView(s, in[1], raw);
    if (rc != 0) {
        return rc;
    }
    // The lookup above proves only that the ticket exists for the title named in the view. This
    // ties the view to the requested title, so that a ticket of one title does not open the
    // contents of another.
    if (be64(in[1].data() + tikviewoff::titleId) != id) {
        return kErrInvalid;
    }
    return s.db.openContent(id, uint16_t(index));
}

int32_t readContentFile(EsState& s, Vecs in, Vecs out) {
    uint32_t h;
    if (!in32(in[0], h) || out[0].null() || out[0].size() == 0) {
        return kErrInvalid;
    }
    // Reads straight into the caller's vector, whose size is the length asked for; the database's
    // result is returned as it is.
    return s.db.readContent(int32_t(h), out[0].data(), out[0].size());
}

int32_t seekContentFile(EsState& s, Vecs in, Vecs) {
    uint32_t h, offset, origin;
    if (!in32(in[0], h) || !in32(in[1], offset) || !in32(in[2], origin)) {
        return kErrInvalid;
    }
    // The offset is signed once cast, so a slot of 0xfffffff0 moves by -16.
    return s.db.seekContent(int32_t(h), int32_t(offset), int32_t(origin));
}

int32_t closeContentFile(EsState& s, Vecs in, Vecs) {
    uint32_t h;
    return in32(in[0], h) ? s.db.closeContent(int32_t(h)) : kErrInvalid;
}

int32_t exportTitleInit(EsState& s, Vecs in, Vecs out) {
    uint64_t id;
    if (!in64(in[0], id)) {
        return kErrInvalid;
    }
    Bytes raw;
    int32_t rc = s.db.readTmd(id, raw);
    if (rc != 0) {
        return rc;
    }
    // The request has no size slot, so the vector's own length serves as the stated size: it may
    // be larger than the TMD but not smaller, null or empty.
    rc = putRecord(out[0], out[0].size(), raw);
    // The export opens only after the TMD has reached the caller. A failed start leaves an earlier
    // export as it was, and a successful one replaces it.
    if (rc == 0) {
        s.exporting = true;
        s.exportTitle = id;
    }
    return rc;
}

int32_t exportContentBegin(EsState& s, Vecs in, Vecs) {
    uint64_t id;
    uint32_t cid;
    if (!in64(in[0], id) || !in32(in[1], cid)) {
        return kErrInvalid;
    }
    // Contents can be opened only for the title whose export is open; the order error of the
    // imports is used for exports too.
    if (!s.exporting || id != s.exportTitle) {
        return kErrImportOrder;
    }
    return s.db.openContentById(id, cid);
}

// Export handles come from the same database as those of ordinary content files, so reading and
// closing are shared with requests 10 and 11.
int32_t exportContentData(EsState& s, Vecs in, Vecs out) {
    return readContentFile(s, in, out);
}
int32_t exportContentEnd(EsState& s, Vecs in, Vecs out) {
    return closeContentFile(s, in, out);
}

int32_t exportTitleDone(EsState& s, Vecs, Vecs) {
    if (!s.exporting) {
        return kErrImportOrder;
    }
    // Clearing the flag is enough: exportTitle keeps its old value but is consulted only while
    // exporting is set.
    s.exporting = false;
    return 0;
}

// Every request number the client sends, with its vector counts. Rows without a
// handler are known requests this device does not serve (no records of its own for the
// Di operations, no stream keys, no running titles).
constexpr Row kRows[] = {
    {1, 3, 0, importTicket},
    {2, 4, 0, importTitleInit},
    {3, 2, 0, importContentBegin},
    {4, 2, 0, importContentData},
    {5, 1, 0, importContentEnd},
    {6, 0, 0, importTitleDone},
    {7, 0, 1, getDeviceId},
    {8, 2, 0, nullptr},  // launch title
    {9, 1, 0, openContentFile},
    {10, 1, 1, readContentFile},
    {11, 1, 0, closeContentFile},
    {12, 0, 1, countOwned},
    {13, 1, 1, listOwned},
    {14, 0, 1, countTitles},
    {15, 1, 1, listTitles},
    {16, 1, 1, countContents},
    {17, 2, 1, listContents},
    {18, 1, 1, countTicketViews},
    {19, 2, 1, getTicketViews},
    {20, 1, 1, tmdViewSize},
    {21, 2, 1, getTmdView},
    {22, 1, 2, getConsumption},
    {23, 1, 0, deleteTitle},
    {24, 1, 0, deleteTicket},
    {25, 1, 1, viewSizeOfTmd},
    {26, 2, 1, viewOfTmd},
    {27, 1, 1, viewOfTicket},
    {28, 4, 2, nullptr},  // Di verify
    {29, 1, 1, getDataDir},
    {30, 0, 1, getDeviceCert},
    {31, 6, 0, importBoot},
    {32, 0, 1, getTitleId},
    {33, 1, 0, setUid},
    {34, 1, 0, deleteTitleContent},
    {35, 3, 0, seekContentFile},
    {36, 3, 0, openTitleContentFile},
    {37, 0, 0, nullptr},  // switch mode
    {38, 1, 1, exportTitleInit},
    {39, 2, 0, exportContentBegin},
    {40, 1, 1, exportContentData},
    {41, 1, 0, exportContentEnd},
    {42, 0, 0, exportTitleDone},
    {43, 1, 0, importTitleInitTmdOnly},
    {44, 3, 2, nullptr},  // encrypt
    {45, 3, 2, nullptr},  // decrypt
    {46, 0, 1, getBootVersion},
    {47, 0, 0, importTitleCancel},
    {48, 1, 2, deviceSignRequest},
    {49, 3, 0, verifySignRequest},
    {50, 1, 1, countTmdContents},
    {51, 2, 1, listTmdContents},
    {52, 1, 1, tmdSize},
    {53, 2, 1, getTmd},
    {54, 0, 1, countShared},
    {55, 1, 1, listShared},
    {56, 1, 0, deleteShared},
    {57, 0, 1, nullptr},  // Di TMD size
    {58, 1, 1, nullptr},  // Di TMD
    {59, 4, 2, nullptr},  // Di verify with a ticket view
    {60, 2, 1, nullptr},  // stream key
    {61, 1, 0, nullptr},  // delete stream key
    {62, 2, 0, deleteContent},
    {64, 1, 1, getTicket},
    {65, 1, 1, nullptr},  // kernel priorities
    {66, 2, 0, nullptr},
    {67, 1, 1, ticketSize},
    {68, 2, 1, getTicketEx},
    {69, 0, 0, nullptr},  // key check
};

// One open connection to the service. It shares ownership of the state, so the state outlives the
// service object while a handle remains, and a title selected through one handle holds for the
// others.
class EsHandle : public tarn::Resource {
  public:
    explicit EsHandle(std::shared_ptr<EsState> state) : state_(std::move(state)) {}

    int32_t ioctlv(const Caller&, uint32_t cmd, Vecs in, Vecs out) override {
        for (const Row& row : kRows) {
            if (row.request != cmd) {
                continue;
            }
            // Answered before the counts are compared and before the database is touched, so a
            // request that is not served gives the same result whatever its vectors or the
            // database's condition.
            if (row.handler == nullptr) {
                return kErrUnsupported;
            }
            // Both counts must match exactly: request 17 takes 2 in and 1 out, and a third input
            // vector is refused rather than ignored.
            if (in.size() != row.numIn || out.size() != row.numOut) {
                return kErrInvalid;
            }
            // Retries a start that failed earlier. The flag is set only on success, so each served
            // request tries again until one gets through, and the handlers can rely on a started
            // database.
            if (!state_->booted) {
                int32_t rc = state_->db.boot();
                if (rc != 0) {
                    return rc;
                }
                state_->booted = true;
            }
            // A ticket held for a title import is stored on its own when something else
            // comes next (see TitleDatabase::importTicket).
            if (cmd != 1 && cmd != 2 && cmd != 43 && state_->db.ticketHeld()) {
                int32_t rc = state_->db.flushTicket();
                // When the held ticket cannot be stored, the caller gets that error and the
                // handler does not run.
                if (rc != 0) {
                    return rc;
                }
            }
            return row.handler(*state_, in, out);
        }
        return kErrUnknownRequest;
    }

  private:
    std::shared_ptr<EsState> state_;
};

class EsService : public tarn::Service {
  public:
    explicit EsService(std::shared_ptr<EsState> state) : state_(std::move(state)) {}
    // Opening succeeds for any path and mode given here; checks are left to the individual
    // requests.
    int32_t open(const Caller&, std::string_view, uint32_t,
                 std::unique_ptr<tarn::Resource>& out) override {
        out = std::make_unique<EsHandle>(state_);
        return 0;
    }

  private:
    std::shared_ptr<EsState> state_;
};

}  // namespace

std::unique_ptr<tarn::Service> makeEsService(nandfs::FileSystem& fs, uint32_t deviceId) {
    auto state = std::make_shared<EsState>(fs, deviceId);
    // A failed start does not stop the service from being created. The result is only recorded,
    // and ioctlv repeats the start and reports its error to the caller.
    state->booted = state->db.boot() == 0;
    return std::make_unique<EsService>(state);
}

}  // namespace titles
