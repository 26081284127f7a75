/*
 * Keeps installed titles, tickets and title metadata on the NAND file system and imports new
 * versions so that an interrupted import can be finished or thrown away. An import runs
 * importTicket, importInit, then begin, data and end for each content, then importDone; importBoot
 * does it in one call. Files are gathered under /tmp/es, and renaming commit.n to commit is the
 * moment the new version counts; rollForward then moves it into place, or removes staging that has
 * no commit record. held_ carries a checked ticket into importInit, import_ the open import and
 * readers_ the open contents. Call boot first, since it creates the folders and settles what an
 * earlier run left.
 */
#include "sim/titles/title_db.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/endian.h"
#include "sim/titles/beside.h"

namespace titles {
namespace {

const nandfs::Identity kSystem{0, 0};

// Staging of the import in flight; the commit record makes it the installed title.
constexpr const char* kStage = "/tmp/es";
constexpr const char* kStageContent = "/tmp/es/content";
constexpr const char* kStageMeta = "/tmp/es/title.met";
constexpr const char* kStageTicket = "/tmp/es/ticket.tik";
constexpr const char* kCommit = "/tmp/es/commit";
// The record is written under this name and then renamed to kCommit, so a half-written record
// never stands under the name that rollForward acts on.
constexpr const char* kCommitNew = "/tmp/es/commit.n";
// These two lie beside the staging folder, so that removing /tmp/es does not touch them; boot
// clears what a cut leaves behind.
constexpr const char* kTicketNew = "/tmp/estik.new";
constexpr const char* kExtNew = "/tmp/estkx.new";
// A commit record is 16 bytes: this word, four zero bytes and the title ID at 8, big-endian.
constexpr uint32_t kCommitMagic = 0x56434d54;  // "VCMT"
constexpr uint32_t kMetaMagic = 0x564d4554;    // "VMET"

std::string hex8(uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}
// A title ID is split into two directory names: 0x0001000248414241 gives "00010002" here and
// "48414241" from lower.
std::string upper(uint64_t id) {
    return hex8(uint32_t(id >> 32));
}
std::string lower(uint64_t id) {
    return hex8(uint32_t(id));
}

// Eight lower-case hexadecimal digits, as the layout names directories.
bool parseHex8(const std::string& s, uint32_t& v) {
    if (s.size() != 8) {
        return false;
    }
    v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else {
            // Upper-case digits are refused too, so an accepted name is exactly what hex8 makes of
            // the value. deleteContents depends on that when it rebuilds a path from a parsed ID.
            return false;
        }
        v = v << 4 | uint32_t(d);
    }
    return true;
}

// "0000001a.app" gives 0x1a. The length is tested first because compare throws when its start lies
// past the end of the string.
bool parseAppName(const std::string& name, uint32_t& id) {
    return name.size() == 12 && name.compare(8, 4, ".app") == 0 && parseHex8(name.substr(0, 8), id);
}

// A running SHA-1 that owns its OpenSSL context, so plain copying is off and copy() makes a second
// context. No bytes may be added after finish().
class Sha1 {
  public:
    Sha1() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr); }
    ~Sha1() { EVP_MD_CTX_free(ctx_); }
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;
    void update(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    // A hash that has taken the same bytes so far, to go on with apart from this one.
    std::unique_ptr<Sha1> copy() const {
        auto c = std::make_unique<Sha1>();
        // Replaces the fresh state that the constructor set up with everything hashed so far.
        EVP_MD_CTX_copy_ex(c->ctx_, ctx_);
        return c;
    }
    std::array<uint8_t, kHashSize> finish() {
        std::array<uint8_t, kHashSize> out{};
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, out.data(), &n);
        return out;
    }

  private:
    EVP_MD_CTX* ctx_;
};

}  // namespace

// 0x0001000248414241 gives "/title/00010002/48414241".
std::string titleDir(uint64_t id) {
    return "/title/" + upper(id) + "/" + lower(id);
}
std::string contentDir(uint64_t id) {
    return titleDir(id) + "/content";
}
std::string dataDir(uint64_t id) {
    return titleDir(id) + "/data";
}
std::string tmdPath(uint64_t id) {
    return contentDir(id) + "/title.tmd";
}
std::string contentPath(uint64_t id, uint32_t cid) {
    return contentDir(id) + "/" + hex8(cid) + ".app";
}
std::string ticketPath(uint64_t id) {
    return "/ticket/" + upper(id) + "/" + lower(id) + ".tik";
}
std::string metaPath(uint64_t id) {
    return "/meta/" + upper(id) + "/" + lower(id) + "/title.met";
}
std::string extensionPath(uint64_t id) {
    return "/sys/tkx/" + upper(id) + "/" + lower(id) + ".tkx";
}

// A fixed big-endian layout without gaps: 4 + 4 + 8 + 2 + 2 + 4 + 8 = 32 bytes.
Bytes encodeTitleMeta(const Tmd& tmd) {
    Bytes m(32, 0);
    setBe32(m.data() + 0, kMetaMagic);
    setBe32(m.data() + 4, 1);
    setBe64(m.data() + 8, tmd.titleId);
    setBe16(m.data() + 16, tmd.titleVersion);
    setBe16(m.data() + 18, uint16_t(tmd.contents.size()));
    setBe32(m.data() + 20, tmd.titleType);
    setBe64(m.data() + 24, tmd.sysVersion);
    return m;
}

// File helpers, as the system process.
namespace {

// An error from getAttr reads as absent. rollForward uses this to skip a step whose staged file
// has already been moved.
bool exists(nandfs::FileSystem& fs, const std::string& path) {
    nandfs::Attr a;
    return fs.getAttr(kSystem, path, a) == 0;
}

// A file that does not open leaves out as it was; storeExtension counts on this when there is no
// side file yet.
int32_t readWhole(nandfs::FileSystem& fs, const std::string& path, Bytes& out) {
    int32_t fd = fs.openFile(kSystem, path, nandfs::kOpenRead);
    if (fd < 0) {
        return fd;
    }
    uint32_t length = 0, offset = 0;
    int32_t rc = fs.fileStats(fd, length, offset);
    if (rc == 0) {
        out.assign(length, 0);
        int32_t n = length == 0 ? 0 : fs.read(fd, out.data(), length);
        if (n < 0) {
            rc = n;
        } else if (uint32_t(n) != length) {
            // Fewer bytes than the file's stated length is an error, so a caller never takes a
            // partial file for a whole one.
            rc = nandfs::kErrIo;
        }
    }
    int32_t crc = fs.close(fd);
    // The file is closed on success and on failure alike, and the earlier error wins over the one
    // from close.
    return rc != 0 ? rc : crc;
}

// Writes straight to path, so a cut can leave part of the data. Code that replaces a ticket or
// extension file therefore writes another name and renames it.
int32_t writeWhole(nandfs::FileSystem& fs, const std::string& path, ByteSpan data) {
    int32_t rc = fs.createFile(kSystem, path, nandfs::Attr{});
    if (rc != 0 && rc != nandfs::kErrExists) {
        return rc;
    }
    int32_t fd = fs.openFile(kSystem, path, nandfs::kOpenWrite);
    if (fd < 0) {
        return fd;
    }
    rc = 0;
    if (!data.empty()) {
        int32_t n = fs.write(fd, data.data(), uint32_t(data.size()));
        if (n < 0) {
            rc = n;
        } else if (uint32_t(n) != data.size()) {
            // A short write is taken to mean a full NAND.
            rc = nandfs::kErrNoSpace;
        }
    }
    int32_t crc = fs.close(fd);
    return rc != 0 ? rc : crc;
}

// The title of a commit record whose moves into place are not finished.
bool committedTitle(nandfs::FileSystem& fs, uint64_t& id) {
    Bytes marker;
    // The size is tested before the magic and the ID are read out of the buffer. An unreadable
    // record counts as no record here, whereas rollForward passes that error on.
    if (readWhole(fs, kCommit, marker) != 0 || marker.size() != 16 ||
        be32(marker.data()) != kCommitMagic) {
        return false;
    }
    id = be64(marker.data() + 8);
    return true;
}

// A path that is already gone counts as success, so clean-up can be repeated after a cut.
int32_t removeIfThere(nandfs::FileSystem& fs, const std::string& path) {
    int32_t rc = fs.remove(kSystem, path);
    return rc == nandfs::kErrNotFound ? 0 : rc;
}

// Removes dir when it has no entries.
int32_t removeIfEmpty(nandfs::FileSystem& fs, const std::string& dir) {
    std::vector<std::string> names;
    int32_t rc = fs.readDir(kSystem, dir, names);
    if (rc != 0) {
        return rc == nandfs::kErrNotFound ? 0 : rc;
    }
    // A folder that still has entries is left alone and is not an error.
    return names.empty() ? removeIfThere(fs, dir) : 0;
}

// Extension side file: entries of [ticketId u64][length u32][bytes], big-endian.
struct ExtEntry {
    uint64_t ticketId;
    Bytes bytes;
};

// Each entry takes 12 bytes of header and then its data, so one with 20 bytes of data puts the
// next at offset 32.
std::vector<ExtEntry> decodeExtensions(ByteSpan raw) {
    std::vector<ExtEntry> out;
    size_t off = 0;
    while (off + 12 <= raw.size()) {
        uint64_t id = be64(raw.data() + off);
        uint32_t len = be32(raw.data() + off + 8);
        // The loop condition guarantees that 12 bytes are left, so the subtraction cannot go below
        // zero, and a huge length is caught without adding to it.
        if (len > raw.size() - off - 12) {
            break;  // a damaged tail holds nothing usable
        }
        out.push_back({id, Bytes(raw.begin() + off + 12, raw.begin() + off + 12 + len)});
        off += 12 + len;
    }
    return out;
}

// The inverse of decodeExtensions. An empty list gives no bytes; callers remove the side file in
// that case.
Bytes encodeExtensions(const std::vector<ExtEntry>& entries) {
    Bytes raw;
    for (const ExtEntry& e : entries) {
        size_t at = raw.size();
        raw.resize(at + 12 + e.bytes.size());
        setBe64(raw.data() + at, e.ticketId);
        setBe32(raw.data() + at + 8, uint32_t(e.bytes.size()));
        std::memcpy(raw.data() + at + 12, e.bytes.data(), e.bytes.size());
    }
    return raw;
}

}  // namespace

// The state of an import between importInit and its end. A slot and the content record it belongs
// to share one index, in slots and in tmd.contents.
struct TitleDatabase::Staged {
    // Begin sets open; end clears it and sets done once length and hash are right. Closed slots
    // keep their old handle, so a lookup has to test open as well.
    struct Slot {
        bool open = false;
        bool done = false;
        int32_t fd = -1;
        int32_t handle = -1;
        // Counts padding bytes too, while hash covers only the bytes that are stored.
        uint64_t received = 0;
        std::unique_ptr<Sha1> hash;
    };
    Tmd tmd;
    Bytes tmdRaw;
    std::vector<Slot> slots;  // one per content record, in TMD order
    Bytes ticketRaw;          // the ticket imported with the title, stored at its commit
    Ticket ticket;
};

// A ticket that importTicket has checked but not stored. importInit moves it into the import, or
// flushTicket writes it out.
struct TitleDatabase::Held {
    Bytes raw;
    Ticket ticket;
};

TitleDatabase::TitleDatabase(nandfs::FileSystem& fs, uint32_t deviceId)
    : fs_(fs), deviceId_(deviceId) {}

// Issuer and name here join up to the text of deviceSignerIssuer, which device certificates carry
// as their issuer. Key ID 3 follows the 1 and 2 used in devCertChain.
const Bytes& devDeviceSignerCert() {
    static const Bytes cert =
        makeCertificate(kRootName, "device-signer", 3, *devDeviceSignerKey(), *devRootKey());
    return cert;
}

// Makes a new device key on each call and certifies it for deviceId, stopping at the first failed
// write. With a null root no root file is written; where none exists, trustRoot falls back to the
// development root.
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
        // Only the public half goes to the NAND, even when the caller passes a key pair.
        rc = writeWhole(fs, kRootKeyPath, text(root->publicPem()));
    }
    return rc;
}

// Reads the root file afresh on each call, so a changed file counts from the next import on. Only
// a missing file selects the development root.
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

// Keeps signers so that a later importInit without a chain can still find the one its TMD names.
// The first signer stored for a path stays; a later one with the same path is ignored.
void TitleDatabase::remember(const CheckedChain& chain) {
    for (const CheckedChain::Signer& s : chain.signers) {
        if (known_.find(s.path) == nullptr) {
            known_.signers.push_back(s);
        }
    }
}

// Gives checkVersion's code when the new version may not replace one that counts as installed, and
// 0 when it may. A TMD that exists but cannot be read refuses the import, because its version is
// unknown.
int32_t TitleDatabase::checkDowngrade(const Tmd& tmd) {
    std::vector<std::string> paths{tmdPath(tmd.titleId)};
    // A committed import of this title whose moves into place are not finished is the
    // installed version already: the next start or import puts it in place.
    uint64_t committed = 0;
    if (committedTitle(fs_, committed) && committed == tmd.titleId) {
        paths.push_back(std::string(kStageContent) + "/title.tmd");
    }
    for (const std::string& path : paths) {
        Bytes raw;
        int32_t rc = readWhole(fs_, path, raw);
        if (rc == nandfs::kErrNotFound) {
            continue;
        }
        if (rc != 0) {
            return rc;
        }
        Tmd installed;
        DecodeError err;
        if (!decodeTmd(raw, installed, err)) {
            continue;  // a damaged TMD is replaced, whatever it said
        }
        if (int32_t code = checkVersion(tmd.titleVersion, installed.titleVersion).code) {
            return code;
        }
    }
    return 0;
}

// Closes files only. Staging stays on the NAND until the next boot() or import clears it, and a
// ticket still in held_ is not written.
TitleDatabase::~TitleDatabase() {
    dropImport();
    for (auto& [h, r] : readers_) {
        (void)fs_.close(r.fd);
    }
}

// Parents must come before children in the list. A folder that already exists is fine.
int32_t TitleDatabase::ensureDirs(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
        int32_t rc = fs_.createDir(kSystem, p, nandfs::Attr{});
        if (rc != 0 && rc != nandfs::kErrExists) {
            return rc;
        }
    }
    return 0;
}

// Closes the content files and forgets the import, but leaves the staging folder; the caller
// removes it once the files are closed.
void TitleDatabase::dropImport() {
    if (!import_) {
        return;
    }
    for (Staged::Slot& s : import_->slots) {
        if (s.open) {
            (void)fs_.close(s.fd);
        }
    }
    import_.reset();
}

// A refused or failed step ends the import: its staging goes in one removal, so that the
// NAND holds what it held before the import began. A cut before that removal leaves
// staging without a commit record, which boot() throws away the same way.
int32_t TitleDatabase::abandonImport(int32_t rc) {
    // The files have to be closed before rollForward removes the folder they are in.
    dropImport();
    (void)rollForward();
    // Hands back the caller's code, so a failure while cleaning up does not hide the reason for
    // it.
    return rc;
}

int32_t TitleDatabase::boot() {
    int32_t rc = ensureDirs({"/title", "/ticket", "/meta", "/tmp", "/sys", "/sys/tkx"});
    if (rc != 0) {
        return rc;
    }
    // Either finishes a committed import or removes its staging, before titles are listed or
    // opened.
    rc = rollForward();
    if (rc != 0) {
        return rc;
    }
    rc = removeIfThere(fs_, kTicketNew);
    return rc != 0 ? rc : removeIfThere(fs_, kExtNew);
}

// With a commit record the staged title is complete: move it into place, step by step,
// each step safe to repeat. Without one the staging is thrown away.
int32_t TitleDatabase::rollForward() {
    Bytes marker;
    // Three outcomes: a good record moves the title, a missing or malformed one discards the
    // staging, and any other read error touches nothing, so a committed title is not lost to it.
    int32_t rc = readWhole(fs_, kCommit, marker);
    if (rc == nandfs::kErrNotFound ||
        (rc == 0 && (marker.size() != 16 || be32(marker.data()) != kCommitMagic))) {
        return removeIfThere(fs_, kStage);
    }
    if (rc != 0) {
        return rc;
    }
    uint64_t id = be64(marker.data() + 8);
    std::string u = "/" + upper(id), l = u + "/" + lower(id);
    // The data folder is created if missing and otherwise left alone. Only the content folder is
    // replaced below, so a title's data survives an update.
    rc = ensureDirs({"/title", "/title" + u, "/title" + l, dataDir(id)});
    if (rc == 0 && exists(fs_, kStageContent)) {
        // The old folder is removed before the rename. A cut between the two leaves the staged
        // folder and the commit record, and the next run repeats the removal and goes on.
        rc = removeIfThere(fs_, contentDir(id));
        if (rc == 0) {
            rc = fs_.rename(kSystem, kStageContent, contentDir(id));
        }
    }
    // Absent when the import brought no ticket of its own, or when an earlier run has already
    // moved it.
    if (rc == 0 && exists(fs_, kStageTicket)) {
        rc = ensureDirs({"/ticket", "/ticket" + u});
        if (rc == 0) {
            rc = fs_.rename(kSystem, kStageTicket, ticketPath(id));
        }
    }
    if (rc == 0 && exists(fs_, kStageMeta)) {
        rc = ensureDirs({"/meta", "/meta" + u, "/meta" + l});
        if (rc == 0) {
            rc = fs_.rename(kSystem, kStageMeta, metaPath(id));
        }
    }
    // The commit record is inside this folder, so it goes last: while it exists, the moves above
    // can be taken up again.
    return rc != 0 ? rc : removeIfThere(fs_, kStage);
}

// Goes by folder names alone, so a title folder without a TMD is listed too. Names that are not
// eight hexadecimal digits and groups that cannot be read are skipped.
int32_t TitleDatabase::listTitles(std::vector<uint64_t>& ids) {
    ids.clear();
    std::vector<std::string> groups;
    int32_t rc = fs_.readDir(kSystem, "/title", groups);
    if (rc != 0) {
        return rc;
    }
    for (const std::string& g : groups) {
        uint32_t u;
        std::vector<std::string> names;
        if (!parseHex8(g, u) || fs_.readDir(kSystem, "/title/" + g, names) != 0) {
            continue;
        }
        for (const std::string& n : names) {
            uint32_t l;
            if (parseHex8(n, l)) {
                ids.push_back(uint64_t(u) << 32 | l);
            }
        }
    }
    return 0;
}

// With a readable TMD, lists its contents that have a file, in TMD order, leaving out files it
// does not name; the list may be empty. Without one, lists the .app files as the directory gives
// them.
int32_t TitleDatabase::listContentsOnNand(uint64_t id, std::vector<uint32_t>& out) {
    out.clear();
    std::vector<std::string> names;
    int32_t rc = fs_.readDir(kSystem, contentDir(id), names);
    if (rc != 0) {
        return rc;
    }
    Bytes raw;
    Tmd tmd;
    DecodeError err;
    bool haveTmd = readWhole(fs_, tmdPath(id), raw) == 0 && decodeTmd(raw, tmd, err);
    std::vector<uint32_t> present;
    for (const std::string& n : names) {
        uint32_t cid;
        if (parseAppName(n, cid)) {
            present.push_back(cid);
        }
    }
    if (!haveTmd) {
        if (present.empty()) {
            return nandfs::kErrNotFound;
        }
        out = present;
        return 0;
    }
    for (const ContentRecord& c : tmd.contents) {
        if (std::find(present.begin(), present.end(), c.contentId) != present.end()) {
            out.push_back(c.contentId);
        }
    }
    return 0;
}

// Decodes the TMD only to validate it. raw holds the file's bytes even when the result is
// kErrBadRecord.
int32_t TitleDatabase::readTmd(uint64_t id, Bytes& raw) {
    int32_t rc = readWhole(fs_, tmdPath(id), raw);
    if (rc != 0) {
        return rc;
    }
    Tmd tmd;
    DecodeError err;
    return decodeTmd(raw, tmd, err) ? 0 : kErrBadRecord;
}

int32_t TitleDatabase::readTickets(uint64_t id, std::vector<Bytes>& records) {
    records.clear();
    Bytes raw;
    int32_t rc = readWhole(fs_, ticketPath(id), raw);
    if (rc != 0) {
        return rc;
    }
    // The file is a plain run of fixed-size records; a tail shorter than one record is ignored.
    // Extensions are not in here but in the side file.
    for (size_t off = 0; off + kTicketSize <= raw.size(); off += kTicketSize) {
        records.emplace_back(raw.begin() + off, raw.begin() + off + kTicketSize);
    }
    return 0;
}

// Joins the stored record with its extension from the side file. If the side file or its entry is
// missing, the bare record is returned and counts as success.
int32_t TitleDatabase::readTicket(uint64_t id, uint64_t ticketId, Bytes& out) {
    std::vector<Bytes> records;
    int32_t rc = readTickets(id, records);
    if (rc != 0) {
        return rc;
    }
    for (const Bytes& r : records) {
        if (be64(r.data() + tikoff::ticketId) != ticketId) {
            continue;
        }
        out = r;
        if (r[tikoff::formatVersion] != 0) {
            Bytes side;
            if (readWhole(fs_, extensionPath(id), side) == 0) {
                for (const ExtEntry& e : decodeExtensions(side)) {
                    if (e.ticketId == ticketId) {
                        out.insert(out.end(), e.bytes.begin(), e.bytes.end());
                        break;
                    }
                }
            }
        }
        return 0;
    }
    return nandfs::kErrNotFound;
}

// Goes by ticket files, so a title counts as owned whether or not it is installed.
int32_t TitleDatabase::listOwnedTitles(std::vector<uint64_t>& ids) {
    ids.clear();
    std::vector<std::string> groups;
    int32_t rc = fs_.readDir(kSystem, "/ticket", groups);
    if (rc != 0) {
        return rc;
    }
    for (const std::string& g : groups) {
        uint32_t u;
        std::vector<std::string> names;
        if (!parseHex8(g, u) || fs_.readDir(kSystem, "/ticket/" + g, names) != 0) {
            continue;
        }
        for (const std::string& n : names) {
            uint32_t l;
            if (n.size() == 12 && n.compare(8, 4, ".tik") == 0 && parseHex8(n.substr(0, 8), l)) {
                ids.push_back(uint64_t(u) << 32 | l);
            }
        }
    }
    return 0;
}

// Removes the title's whole folder, saved data included; its ticket and metadata files stay.
int32_t TitleDatabase::deleteTitle(uint64_t id) {
    int32_t rc = fs_.remove(kSystem, titleDir(id));
    if (rc != 0 && rc != nandfs::kErrNotFound) {
        return rc;
    }
    // A committed import of the title that a failure left unfinished would come back at
    // the next start: it goes too, after the folder, so that a cut between them leaves
    // the committed version.
    uint64_t committed = 0;
    // While an import is open, the staging folder belongs to it and must not be removed here.
    if (!import_ && committedTitle(fs_, committed) && committed == id) {
        int32_t staged = removeIfThere(fs_, kStage);
        if (staged != 0) {
            return staged;
        }
        // The folder may have been missing, but a committed version was deleted, so this is a
        // success.
        rc = 0;
    }
    if (rc != 0) {
        return rc;
    }
    return removeIfEmpty(fs_, "/title/" + upper(id));
}

// Rewrites the ticket file without the records of this ID, then does the same for the side file. A
// cut between the two leaves an extension entry without a ticket.
int32_t TitleDatabase::deleteTicket(uint64_t id, uint64_t ticketId) {
    std::vector<Bytes> records;
    int32_t rc = readTickets(id, records);
    if (rc != 0) {
        return rc;
    }
    Bytes keep;
    bool found = false;
    for (const Bytes& r : records) {
        if (be64(r.data() + tikoff::ticketId) == ticketId) {
            found = true;
        } else {
            keep.insert(keep.end(), r.begin(), r.end());
        }
    }
    if (!found) {
        return nandfs::kErrNotFound;
    }
    // No record left: the file goes, and its group folder too if that is now empty.
    if (keep.empty()) {
        rc = fs_.remove(kSystem, ticketPath(id));
        if (rc == 0) {
            rc = removeIfEmpty(fs_, "/ticket/" + upper(id));
        }
    } else {
        // Written to a new name first, so that a cut during the write leaves the old file whole.
        rc = writeWhole(fs_, kTicketNew, keep);
        if (rc == 0) {
            rc = fs_.rename(kSystem, kTicketNew, ticketPath(id));
        }
    }
    if (rc != 0) {
        return rc;
    }
    // Its extension, if one is stored.
    Bytes side;
    // The ticket is already gone, so an absent or unreadable side file does not turn the result
    // into an error.
    if (readWhole(fs_, extensionPath(id), side) != 0) {
        return 0;
    }
    std::vector<ExtEntry> entries = decodeExtensions(side);
    size_t before = entries.size();
    std::erase_if(entries, [&](const ExtEntry& e) { return e.ticketId == ticketId; });
    if (entries.size() == before) {
        return 0;
    }
    if (entries.empty()) {
        return fs_.remove(kSystem, extensionPath(id));
    }
    rc = writeWhole(fs_, kExtNew, encodeExtensions(entries));
    return rc != 0 ? rc : fs_.rename(kSystem, kExtNew, extensionPath(id));
}

// A null contentId removes all the .app files and keeps title.tmd, stopping at the first failure.
// With an ID given, a file that is not there is reported as the file system's error.
int32_t TitleDatabase::deleteContents(uint64_t id, const uint32_t* contentId) {
    if (contentId != nullptr) {
        return fs_.remove(kSystem, contentPath(id, *contentId));
    }
    std::vector<std::string> names;
    int32_t rc = fs_.readDir(kSystem, contentDir(id), names);
    if (rc != 0) {
        return rc;
    }
    for (const std::string& n : names) {
        uint32_t cid;
        if (parseAppName(n, cid)) {
            rc = fs_.remove(kSystem, contentPath(id, cid));
            if (rc != 0) {
                return rc;
            }
        }
    }
    return 0;
}

// Builds the title's new ticket file (same ticket ID replaced) at stagedPath.
int32_t TitleDatabase::stageTicket(ByteSpan raw, const std::string& stagedPath, uint64_t& id) {
    // raw must hold at least kTicketSize bytes. If the file holds tickets 5 and 7 and a new 5
    // comes in, the result holds 7 and then the new 5.
    id = be64(raw.data() + tikoff::titleId);
    uint64_t ticketId = be64(raw.data() + tikoff::ticketId);
    std::vector<Bytes> records;
    int32_t rc = readTickets(id, records);
    if (rc != 0 && rc != nandfs::kErrNotFound) {
        return rc;
    }
    Bytes file;
    for (const Bytes& r : records) {
        if (be64(r.data() + tikoff::ticketId) != ticketId) {
            file.insert(file.end(), r.begin(), r.end());
        }
    }
    // Only the fixed part goes into this file; extension bytes after it belong to storeExtension.
    file.insert(file.end(), raw.begin(), raw.begin() + kTicketSize);
    return writeWhole(fs_, stagedPath, file);
}

int32_t TitleDatabase::storeExtension(const Ticket& t) {
    // The extension first: a cut before the ticket file is replaced leaves an entry that
    // no ticket of another ID refers to.
    Bytes side;
    int32_t rc = readWhole(fs_, extensionPath(t.titleId), side);
    if (rc != 0 && rc != nandfs::kErrNotFound) {
        return rc;
    }
    // The side file may not exist yet; side is then empty and so are the entries.
    rc = 0;
    std::vector<ExtEntry> entries = decodeExtensions(side);
    size_t before = entries.size();
    // An older entry of this ticket ID goes even when the new ticket has no extension, or
    // readTicket could join the two.
    std::erase_if(entries, [&](const ExtEntry& e) { return e.ticketId == t.ticketId; });
    if (!t.extension.empty()) {
        entries.push_back({t.ticketId, t.extension});
    }
    // The size alone does not show a replacement: removing one entry and adding one leaves it
    // equal. A non-empty extension is therefore written in any case.
    if (entries.size() != before || !t.extension.empty()) {
        rc = ensureDirs({"/sys", "/sys/tkx", "/sys/tkx/" + upper(t.titleId)});
        if (rc == 0) {
            rc = entries.empty() ? fs_.remove(kSystem, extensionPath(t.titleId))
                                 : writeWhole(fs_, kExtNew, encodeExtensions(entries));
        }
        if (rc == 0 && !entries.empty()) {
            rc = fs_.rename(kSystem, kExtNew, extensionPath(t.titleId));
        }
    }
    return rc;
}

// Stores the extension before the ticket record, for the reason given in storeExtension.
int32_t TitleDatabase::storeTicket(ByteSpan raw, const Ticket& t) {
    int32_t rc = storeExtension(t);
    if (rc != 0) {
        return rc;
    }
    uint64_t id;
    rc = ensureDirs({"/tmp", "/ticket", "/ticket/" + upper(t.titleId)});
    if (rc == 0) {
        rc = stageTicket(raw, kTicketNew, id);
    }
    return rc != 0 ? rc : fs_.rename(kSystem, kTicketNew, ticketPath(id));
}

// Checks the ticket and holds it in memory. It reaches the NAND with the title import that takes
// it up, through flushTicket, or at the next importTicket.
int32_t TitleDatabase::importTicket(ByteSpan raw, ByteSpan chain) {
    // A ticket held and not taken up by a title import is stored before the next one.
    int32_t rc = flushTicket();
    if (rc != 0) {
        return rc;
    }
    auto held = std::make_unique<Held>();
    TrustRoot root = trustRoot();
    Verdict v = checkTicket(raw, chain, root, deviceId_, held->ticket);
    if (!v.ok()) {
        return v.code;
    }
    // The verdict is already in v; this second pass is made for the list of signers that remember
    // takes in.
    CheckedChain checked;
    (void)checkChain(chain, root, checked);
    remember(checked);
    held->raw.assign(raw.begin(), raw.end());
    held_ = std::move(held);
    return 0;
}

int32_t TitleDatabase::flushTicket() {
    if (!held_) {
        return 0;
    }
    // Taken out of held_ before it is stored, so a ticket that fails to store is dropped and does
    // not stand in the way of the next one.
    std::unique_ptr<Held> h = std::move(held_);
    return storeTicket(h->raw, h->ticket);
}

// Checks the TMD, the right to install it and its version before the staging is prepared. Refusals
// up to that point return directly, as no new import exists yet; the held ticket is lost with
// them.
int32_t TitleDatabase::importInit(ByteSpan rawTmd, ByteSpan chain, bool withChain) {
    if (import_) {
        (void)abandonImport(0);  // an import left open is over; its staging goes first
    }
    std::unique_ptr<Held> held = std::move(held_);  // taken up here, or dropped
    auto s = std::make_unique<Staged>();
    Verdict v;
    if (withChain) {
        TrustRoot root = trustRoot();
        v = checkTmd(rawTmd, chain, root, s->tmd);
        if (v.ok()) {
            CheckedChain checked;
            (void)checkChain(chain, root, checked);
            remember(checked);
        }
    } else {
        // Without a chain the TMD's issuer has to be one of the signers remembered from earlier
        // imports.
        DecodeError err;
        v = decodeTmd(rawTmd, s->tmd, err) ? checkTmdFields(s->tmd)
                                           : Verdict{kErrBadRecord, err.what};
        if (v.ok()) {
            v = checkRecordSigner(rawTmd, s->tmd.issuer, known_, "TMD");
        }
    }
    if (!v.ok()) {
        return v.code;
    }
    // A ticket handed in just before must belong to this TMD. Otherwise one already stored has to
    // serve.
    if (held) {
        v = checkTicketForTmd(held->ticket, s->tmd);
        if (!v.ok()) {
            return v.code;
        }
    } else {
        std::vector<Bytes> records;
        int32_t rc = readTickets(s->tmd.titleId, records);
        if (rc != 0 && rc != nandfs::kErrNotFound) {
            return rc;
        }
        bool usable = false;
        for (const Bytes& r : records) {
            uint32_t dev = be32(r.data() + tikoff::deviceId);
            // A device ID of 0 fits every console; another value has to be this one's.
            usable = usable || dev == 0 || dev == deviceId_;
        }
        if (!usable) {
            return kErrNoTicket;
        }
    }
    // Runs before rollForward and so looks at a committed but unfinished import by itself.
    int32_t rc = checkDowngrade(s->tmd);
    if (rc != 0) {
        return rc;
    }
    // Finish a committed import first, then start from empty staging.
    rc = ensureDirs({"/tmp"});
    if (rc == 0) {
        // Without a commit record this empties the staging, so files of an earlier import cannot
        // end up in this title.
        rc = rollForward();
    }
    if (rc == 0) {
        rc = ensureDirs({kStage, kStageContent});
    }
    if (rc != 0) {
        return abandonImport(rc);
    }
    s->tmdRaw.assign(rawTmd.begin(), rawTmd.end());
    s->slots.resize(s->tmd.contents.size());
    if (held) {
        s->ticketRaw = std::move(held->raw);
        s->ticket = std::move(held->ticket);
    }
    // Set only once everything has succeeded, so a failed importInit leaves no import open.
    import_ = std::move(s);
    return 0;
}

// Returns a handle for the content's data, or a negative error. Several contents may be open at
// once. Except when no import is open, an error here ends the whole import.
int32_t TitleDatabase::importContentBegin(uint64_t id, uint32_t contentId) {
    if (!import_) {
        return kErrImportOrder;
    }
    if (import_->tmd.titleId != id) {
        return abandonImport(kErrImportOrder);
    }
    size_t i = 0;
    while (i < import_->tmd.contents.size() && import_->tmd.contents[i].contentId != contentId) {
        i++;
    }
    if (i == import_->tmd.contents.size()) {
        return abandonImport(kErrNotInTmd);
    }
    Staged::Slot& slot = import_->slots[i];
    // Only a content that is still open is refused. One that has ended may be sent again; it then
    // starts over.
    if (slot.open) {
        return abandonImport(kErrImportOrder);
    }
    std::string path = std::string(kStageContent) + "/" + hex8(contentId) + ".app";
    int32_t rc = fs_.createFile(kSystem, path, nandfs::Attr{});
    if (rc != 0 && rc != nandfs::kErrExists) {
        return abandonImport(rc);
    }
    int32_t fd = fs_.openFile(kSystem, path, nandfs::kOpenWrite);
    if (fd < 0) {
        return abandonImport(fd);
    }
    // Resets done as well, so importDone waits for the new data to be ended.
    slot = Staged::Slot{};
    slot.open = true;
    slot.fd = fd;
    slot.handle = nextHandle_;
    slot.hash = std::make_unique<Sha1>();
    // Negative results are errors, so handles must not be negative. openContentById draws from the
    // same counter.
    nextHandle_ = (nextHandle_ + 1) & 0x7fffffff;
    return slot.handle;
}

namespace {
template <class Slots>
auto* findSlot(Slots& slots, int32_t handle, size_t& index) {
    for (size_t i = 0; i < slots.size(); i++) {
        // Requiring open means data sent after importContentEnd finds no slot, although the old
        // handle is still stored there.
        if (slots[i].open && slots[i].handle == handle) {
            index = i;
            return &slots[i];
        }
    }
    return static_cast<typename Slots::value_type*>(nullptr);
}
}  // namespace

// Appends one piece to the staged file and to the running hash. Pieces may have any length, as
// long as their total does not pass the padded size.
int32_t TitleDatabase::importContentData(int32_t handle, ByteSpan data) {
    size_t i = 0;
    if (!import_) {
        return kErrBadHandle;
    }
    Staged::Slot* slot = findSlot(import_->slots, handle, i);
    if (slot == nullptr) {
        return abandonImport(kErrBadHandle);
    }
    uint64_t size = import_->tmd.contents[i].size;
    // The sender may pad the content to a multiple of 16; the padding is not stored.
    if (slot->received + data.size() > roundUp16(size)) {
        return abandonImport(kErrLengthMismatch);
    }
    // The part of this piece that is real content. For a content of 20 bytes sent as 16 + 16, the
    // first piece stores 16 and the second min(20 - 16, 16) = 4; the other 12 are padding.
    uint64_t plain =
        slot->received >= size ? 0 : std::min<uint64_t>(size - slot->received, data.size());
    if (plain > 0) {
        // A long piece is hashed on a second thread while it is written: both only read
        // the sender's bytes. The hash goes on in a copy that replaces the content's
        // hash only once the write succeeded, so that a failed piece adds nothing to it.
        const uint8_t* bytes = data.data();
        auto write = [&] { return fs_.write(slot->fd, bytes, uint32_t(plain)); };
        std::unique_ptr<Sha1> hash = slot->hash->copy();
        Sha1* h = hash.get();
        int32_t n = 0;
        if (plain >= kHashBesideMin) {
            n = runBeside([h, bytes, plain] { h->update(bytes, plain); }, write);
        } else {
            n = write();
            h->update(bytes, plain);
        }
        if (n < 0) {
            return abandonImport(n);
        }
        if (uint64_t(n) != plain) {
            return abandonImport(nandfs::kErrNoSpace);
        }
        slot->hash = std::move(hash);
    }
    // Padding is counted too, so the length test at the top holds for the whole stream.
    slot->received += data.size();
    return 0;
}

// Closes the content and compares length and hash with the TMD. Any mismatch ends the import as a
// whole.
int32_t TitleDatabase::importContentEnd(int32_t handle) {
    size_t i = 0;
    if (!import_) {
        return kErrBadHandle;
    }
    Staged::Slot* slot = findSlot(import_->slots, handle, i);
    if (slot == nullptr) {
        return abandonImport(kErrBadHandle);
    }
    const ContentRecord& rec = import_->tmd.contents[i];
    // Cleared before the close, so that dropImport does not close the same descriptor again if
    // something fails below.
    slot->open = false;
    int32_t rc = fs_.close(slot->fd);
    // Missing padding is fine: for a size of 20, both 20 and 32 received bytes pass, and 19 do
    // not.
    if (rc == 0 && slot->received < rec.size) {
        rc = kErrLengthMismatch;
    }
    if (rc == 0 && slot->hash->finish() != rec.hash) {
        rc = kErrHashMismatch;
    }
    if (rc != 0) {
        return abandonImport(rc);
    }
    slot->done = true;
    return 0;
}

// Completes the staging, commits it with one rename and moves it into place. Failing before the
// rename puts the old extension file back, because that is the one file changed outside the
// staging.
int32_t TitleDatabase::importDone() {
    if (!import_) {
        return kErrImportOrder;
    }
    for (const Staged::Slot& s : import_->slots) {
        // Every content of the TMD has to have ended with the right hash. One that was begun again
        // and not ended counts as incomplete.
        if (!s.done || s.open) {
            return abandonImport(kErrIncomplete);
        }
    }
    uint64_t id = import_->tmd.titleId;
    Bytes marker(16, 0);
    setBe32(marker.data(), kCommitMagic);
    setBe64(marker.data() + 8, id);
    int32_t rc = writeWhole(fs_, std::string(kStageContent) + "/title.tmd", import_->tmdRaw);
    if (rc == 0) {
        rc = writeWhole(fs_, kStageMeta, encodeTitleMeta(import_->tmd));
    }
    // The extension file as it was, to put back when done fails before its commit.
    Bytes oldSide;
    int32_t sideRc = nandfs::kErrNotFound;
    bool sideDir = false;
    bool sideTouched = false;
    if (rc == 0 && !import_->ticketRaw.empty()) {
        // The title's ticket goes in with the commit; its extension just before.
        sideRc = readWhole(fs_, extensionPath(id), oldSide);
        sideDir = exists(fs_, "/sys/tkx/" + upper(id));
        // The old state is known only if the file was read or was not there. After another read
        // error there is nothing to restore, and putBack leaves the file alone.
        sideTouched = sideRc == 0 || sideRc == nandfs::kErrNotFound;
        uint64_t ticketTitle;
        rc = storeExtension(import_->ticket);
        if (rc == 0) {
            rc = stageTicket(import_->ticketRaw, kStageTicket, ticketTitle);
        }
    }
    if (rc == 0) {
        // Written after all the other staged files, and still under the name that commits nothing.
        rc = writeWhole(fs_, kCommitNew, marker);
    }
    // Undoes what done wrote outside the staging, once the staging is gone (its room is
    // what the old file needs); a cut in here leaves what a cut before the commit leaves.
    auto putBack = [&] {
        (void)removeIfThere(fs_, kExtNew);
        if (!sideTouched) {
            return;
        }
        if (sideRc == 0) {
            // The old bytes also go through a new name and a rename, so a cut here cannot leave
            // half a side file.
            if (writeWhole(fs_, kExtNew, oldSide) == 0) {
                (void)fs_.rename(kSystem, kExtNew, extensionPath(id));
            }
            (void)removeIfThere(fs_, kExtNew);
        } else if (removeIfThere(fs_, extensionPath(id)) == 0 && !sideDir) {
            (void)removeIfEmpty(fs_, "/sys/tkx/" + upper(id));
        }
    };
    if (rc != 0) {
        (void)abandonImport(rc);
        putBack();
        return rc;
    }
    // All slots are closed by now, so no descriptor is lost. The readers go next because
    // rollForward removes the old content folder.
    import_.reset();
    closeReaders(id);
    // The commit point: from here on the new version is the installed one. A commit that
    // did not happen leaves staging without a record, which goes as above.
    rc = fs_.rename(kSystem, kCommitNew, kCommit);
    int32_t moved = rollForward();
    if (rc != 0 && !exists(fs_, kCommit)) {
        putBack();
    }
    // If only moved is an error, the version is committed all the same, and the next rollForward
    // takes up the remaining moves.
    return rc != 0 ? rc : moved;
}

// Discards the open import and its staging. A ticket taken up by importInit goes with it and is
// not stored.
int32_t TitleDatabase::importCancel() {
    if (!import_) {
        return kErrImportOrder;
    }
    dropImport();
    return removeIfThere(fs_, kStage);
}

// Installs the boot title in one call: every check, the content's hash included, comes before the
// first write to staging. An open import and a held ticket are dropped first.
int32_t TitleDatabase::importBoot(ByteSpan ticket, ByteSpan ticketChain, ByteSpan rawTmd,
                                  ByteSpan tmdChain, ByteSpan content) {
    if (import_) {
        (void)abandonImport(0);
    }
    held_.reset();
    Ticket t;
    Tmd tmd;
    TrustRoot root = trustRoot();
    Verdict v = checkTicket(ticket, ticketChain, root, deviceId_, t);
    if (v.ok()) {
        v = checkTmd(rawTmd, tmdChain, root, tmd);
    }
    if (v.ok() && tmd.titleId != kBootTitleId) {
        v = Verdict{kErrBadRecord, "not the boot program"};
    }
    if (v.ok()) {
        v = checkTicketForTmd(t, tmd);
    }
    if (!v.ok()) {
        return v.code;
    }
    if (int32_t rc = checkDowngrade(tmd); rc != 0) {
        return rc;
    }
    const ContentRecord& rec = tmd.contents[0];
    // The content may come bare or padded: for a size of 20, lengths from 20 to 32 pass. The
    // padding is cut off before hashing and storing.
    if (content.size() < rec.size || content.size() > roundUp16(rec.size)) {
        return kErrLengthMismatch;
    }
    ByteSpan plain = content.first(rec.size);
    if (sha1(plain) != rec.hash) {
        return kErrHashMismatch;
    }
    int32_t rc = ensureDirs({"/tmp"});
    if (rc == 0) {
        rc = rollForward();
    }
    if (rc == 0) {
        rc = ensureDirs({kStage, kStageContent});
    }
    if (rc == 0) {
        rc =
            writeWhole(fs_, std::string(kStageContent) + "/" + hex8(rec.contentId) + ".app", plain);
    }
    if (rc == 0) {
        rc = writeWhole(fs_, std::string(kStageContent) + "/title.tmd", rawTmd);
    }
    uint64_t id;
    if (rc == 0) {
        // Merges the ticket into the title's existing ones, in staging, so it takes effect with
        // the commit.
        rc = stageTicket(ticket, kStageTicket, id);
    }
    if (rc == 0) {
        rc = writeWhole(fs_, kStageMeta, encodeTitleMeta(tmd));
    }
    Bytes marker(16, 0);
    setBe32(marker.data(), kCommitMagic);
    setBe64(marker.data() + 8, tmd.titleId);
    if (rc == 0) {
        rc = writeWhole(fs_, kCommitNew, marker);
    }
    if (rc == 0) {
        // Only once all files are staged: if staging fails, readers of the old version keep their
        // handles.
        closeReaders(tmd.titleId);
        rc = fs_.rename(kSystem, kCommitNew, kCommit);
    }
    // Installs what was committed; staging that never was goes whole.
    int32_t moved = rollForward();
    return rc != 0 ? rc : moved;
}

// Feeds a package through the same steps an outside caller would use. The boot title takes
// importBoot instead, with only the fixed part of its ticket.
int32_t TitleDatabase::installPackage(const Package& p) {
    if (p.tmd.titleId == kBootTitleId) {
        Bytes padded = p.contents.empty() ? Bytes{} : p.contents[0];
        padded.resize(roundUp16(padded.size()), 0);
        return importBoot(ByteSpan(p.ticketRaw).first(kTicketSize), p.certChain, p.tmdRaw,
                          p.certChain, padded);
    }
    int32_t rc = importTicket(p.ticketRaw, p.certChain);
    if (rc == 0) {
        rc = importInit(p.tmdRaw, p.certChain);
    }
    held_.reset();
    for (size_t i = 0; rc == 0 && i < p.contents.size(); i++) {
        // Package contents are matched to TMD records by position.
        int32_t h = importContentBegin(p.tmd.titleId, p.tmd.contents[i].contentId);
        if (h < 0) {
            rc = h;
            break;
        }
        rc = importContentData(h, p.contents[i]);
        // Called even when the data step failed. That step has then ended the import and this one
        // reports a bad handle, so the first error is the one kept.
        int32_t end = importContentEnd(h);
        rc = rc != 0 ? rc : end;
    }
    if (rc == 0) {
        rc = importDone();
    }
    if (rc != 0) {
        dropImport();
    }
    return rc;
}

// Looks up the content by the index stored in its TMD record, which need not be its position in
// the list, and opens the file of the content ID found there.
int32_t TitleDatabase::openContent(uint64_t id, uint16_t index) {
    Bytes raw;
    Tmd tmd;
    DecodeError err;
    int32_t rc = readWhole(fs_, tmdPath(id), raw);
    if (rc != 0) {
        return rc;
    }
    if (!decodeTmd(raw, tmd, err)) {
        return kErrBadRecord;
    }
    for (const ContentRecord& c : tmd.contents) {
        if (c.index == index) {
            return openContentById(id, c.contentId);
        }
    }
    return nandfs::kErrNotFound;
}

int32_t TitleDatabase::openContentById(uint64_t id, uint32_t contentId) {
    int32_t fd = fs_.openFile(kSystem, contentPath(id, contentId), nandfs::kOpenRead);
    if (fd < 0) {
        return fd;
    }
    int32_t h = nextHandle_;
    nextHandle_ = (nextHandle_ + 1) & 0x7fffffff;
    // The title ID is kept so that closeReaders can find the handles of one title.
    readers_[h] = Reader{fd, id};
    return h;
}

// Open content files of a title that is about to be replaced would keep its old
// directory busy.
void TitleDatabase::closeReaders(uint64_t id) {
    for (auto it = readers_.begin(); it != readers_.end();) {
        if (it->second.titleId == id) {
            (void)fs_.close(it->second.fd);
            // erase gives the next valid position, so the loop must not advance as well. Handles
            // closed here give kErrBadHandle from then on.
            it = readers_.erase(it);
        } else {
            ++it;
        }
    }
}

int32_t TitleDatabase::readContent(int32_t handle, uint8_t* buf, uint32_t len) {
    auto it = readers_.find(handle);
    return it == readers_.end() ? kErrBadHandle : fs_.read(it->second.fd, buf, len);
}

int32_t TitleDatabase::seekContent(int32_t handle, int32_t offset, int32_t origin) {
    auto it = readers_.find(handle);
    return it == readers_.end() ? kErrBadHandle : fs_.seek(it->second.fd, offset, origin);
}

int32_t TitleDatabase::closeContent(int32_t handle) {
    auto it = readers_.find(handle);
    if (it == readers_.end()) {
        return kErrBadHandle;
    }
    int32_t rc = fs_.close(it->second.fd);
    // The handle is forgotten even when the close reports an error, so it cannot be used or closed
    // a second time.
    readers_.erase(it);
    return rc;
}

}  // namespace titles
