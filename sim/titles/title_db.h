// The title database on the NAND: the layout the monitor walks, the views, and imports
// that are checked and committed all at once. Works as a system process on the file
// system. The layout and the commit protocol are described in docs/titles.md.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/nandfs/nandfs.h"
#include "sim/titles/package.h"
#include "sim/titles/records.h"
#include "sim/titles/trust.h"

namespace titles {

// Paths of the layout.
std::string titleDir(uint64_t titleId);                         // /title/U/L
std::string contentDir(uint64_t titleId);                       // /title/U/L/content
std::string dataDir(uint64_t titleId);                          // /title/U/L/data
std::string tmdPath(uint64_t titleId);                          // /title/U/L/content/title.tmd
std::string contentPath(uint64_t titleId, uint32_t contentId);  // .../content/%08x.app
std::string ticketPath(uint64_t titleId);                       // /ticket/U/L.tik
std::string metaPath(uint64_t titleId);                         // /meta/U/L/title.met
std::string extensionPath(uint64_t titleId);                    // /sys/tkx/U/L.tkx

// The metadata record the database keeps in title.met (32 bytes).
Bytes encodeTitleMeta(const Tmd& tmd);

// Where an image keeps its trust root and its device key (written by vardo-nand create).
inline constexpr const char* kKeyDir = "/sys/keys";
inline constexpr const char* kRootKeyPath = "/sys/keys/root.pem";        // public key, PEM
inline constexpr const char* kDeviceKeyPath = "/sys/keys/device.pem";    // P-224 pair, PEM
inline constexpr const char* kDeviceCertPath = "/sys/keys/device.cert";  // 384 bytes
inline constexpr const char* kSignerCertPath = "/sys/keys/signer.cert";  // 768 bytes

// A content piece of at least this many bytes is hashed on a second host thread while
// it is written; a shorter one costs less than starting the thread would save.
constexpr uint64_t kHashBesideMin = 256 * 1024;

// Writes an image's keys into /sys/keys: a fresh device key pair for deviceId with its
// certificate, issued by the development device signer, that signer's certificate, and
// last the public key of the root the image trusts (root, or the development root when
// root is null). 0, or a file-system code.
int32_t provisionKeys(nandfs::FileSystem& fs, const Key* root, uint32_t deviceId);
// Writes only the trusted root's public key (what a board writes into an image it makes
// itself, before it installs the development-signed sample titles).
int32_t provisionRoot(nandfs::FileSystem& fs, const Key& root);
// A key that can be an image's root: RSA-2048. False with the reason in why.
bool usableRootKey(const Key& key, std::string& why);

// Which root an image trusts: the key in /sys/keys/root.pem, when it holds a usable one.
// An image without that file, or with one that holds no usable key, trusts nothing.
struct ImageTrust {
    enum State { kRoot, kNoRoot, kUnusable } state = kNoRoot;
    TrustRoot root;            // kRoot: the key
    std::string fingerprint;   // kRoot: Key::fingerprint of the root
    bool development = false;  // kRoot: the development root (keys/dev-root.pem)
    std::string why;           // otherwise: what is missing or wrong
};
ImageTrust readImageTrust(nandfs::FileSystem& fs);
// The device ID a board reports unless told otherwise (its --device-id).
inline constexpr uint32_t kDefaultDeviceId = 0x0403ac68;
// The device signer's certificate of the development chain (issued by "vardo-root").
const Bytes& devDeviceSignerCert();

class TitleDatabase {
  public:
    // deviceId: the device the service runs on; tickets bound to another are refused.
    explicit TitleDatabase(nandfs::FileSystem& fs, uint32_t deviceId = 0);
    ~TitleDatabase();

    // Creates the top directories that are missing and finishes or rolls back an import
    // that a power cut interrupted. Returns 0 or a file-system code.
    int32_t boot();

    // Every /title/U/L directory, in listing order.
    int32_t listTitles(std::vector<uint64_t>& ids);
    // Content IDs of the title present on the NAND: the TMD's contents whose files exist,
    // or without a TMD the content files there are. -106 when the title has neither.
    int32_t listContentsOnNand(uint64_t titleId, std::vector<uint32_t>& contentIds);
    // The raw TMD; -106 when it is missing.
    int32_t readTmd(uint64_t titleId, Bytes& raw);
    // The 676-byte records of the title's ticket file; -106 when there is none.
    int32_t readTickets(uint64_t titleId, std::vector<Bytes>& records);
    // The full ticket of that ID (record plus extension, if stored); -106 when absent.
    int32_t readTicket(uint64_t titleId, uint64_t ticketId, Bytes& raw);
    // Titles that have a ticket file.
    int32_t listOwnedTitles(std::vector<uint64_t>& ids);

    // Removes /title/U/L whole (one atomic removal), then /title/U when that is empty.
    int32_t deleteTitle(uint64_t titleId);
    // Removes one ticket (and its stored extension); -106 when it is not there.
    int32_t deleteTicket(uint64_t titleId, uint64_t ticketId);
    // Removes content files (all of them with contentId unset), keeping the TMD.
    int32_t deleteContents(uint64_t titleId, const uint32_t* contentId);

    // The root this image trusts (readImageTrust); none when it has no usable root key.
    TrustRoot trustRoot();
    uint32_t deviceId() const { return deviceId_; }

    // Checks a ticket completely (structure, signature, chain, device) and holds it for
    // the title import that follows, which stores it with the title at its commit and
    // refuses a TMD of another title. Nothing is written here. A held ticket is stored
    // on its own (one atomic rename of the ticket file) when the next request is not a
    // title import: flushTicket.
    int32_t importTicket(ByteSpan raw, ByteSpan chain);
    int32_t flushTicket();
    bool ticketHeld() const { return held_ != nullptr; }

    // Title import: init (TMD and chain checked, staging reset), content begin/data/end
    // (each content checked against its record), done (everything present, then one
    // commit). Re-importing an installed title replaces it at done. A step refused while
    // an import is open ends it and removes its staging at once: later steps find no
    // import (kErrImportOrder) or no open content (kErrBadHandle).
    // Refuses, before anything is written: a TMD that is malformed, unsigned, badly signed
    // or not certified up to the trusted root; with a held ticket of another title; with
    // no ticket for its title (held or installed); older than the installed version.
    // withChain false: the TMD comes alone and is checked against the signers this
    // database has already verified.
    int32_t importInit(ByteSpan rawTmd, ByteSpan chain, bool withChain = true);
    int32_t importContentBegin(uint64_t titleId, uint32_t contentId);  // handle >= 0
    int32_t importContentData(int32_t handle, ByteSpan data);
    int32_t importContentEnd(int32_t handle);
    int32_t importDone();
    int32_t importCancel();
    // Boot program: ticket, TMD and first content, committed together.
    int32_t importBoot(ByteSpan ticket, ByteSpan ticketChain, ByteSpan rawTmd, ByteSpan tmdChain,
                       ByteSpan content);
    // A whole parsed package, through the same checked road (ticket, then title).
    int32_t installPackage(const Package& package);

    // Content files opened for reading (handle >= 0).
    int32_t openContent(uint64_t titleId, uint16_t index);
    int32_t openContentById(uint64_t titleId, uint32_t contentId);
    int32_t readContent(int32_t handle, uint8_t* buf, uint32_t len);
    int32_t seekContent(int32_t handle, int32_t offset, int32_t origin);
    int32_t closeContent(int32_t handle);

    nandfs::FileSystem& fileSystem() { return fs_; }

  private:
    struct Staged;
    struct Held;
    int32_t storeExtension(const Ticket& t);
    int32_t storeTicket(ByteSpan raw, const Ticket& t);
    int32_t checkDowngrade(const Tmd& tmd);
    void remember(const CheckedChain& chain);
    int32_t ensureDirs(const std::vector<std::string>& paths);
    int32_t rollForward();
    int32_t stageTicket(ByteSpan raw, const std::string& stagedPath, uint64_t& titleId);
    void dropImport();
    int32_t stageDirs();                // /tmp/es and its content folder, once per import
    int32_t abandonImport(int32_t rc);  // rc, after the import and its staging are gone

    nandfs::FileSystem& fs_;
    uint32_t deviceId_;
    std::unique_ptr<Staged> import_;
    std::unique_ptr<Held> held_;
    CheckedChain known_;  // signers verified so far, for a TMD that comes alone
    void closeReaders(uint64_t titleId);

    struct Reader {
        int32_t fd;  // file-system descriptor
        uint64_t titleId;
    };
    std::map<int32_t, Reader> readers_;  // content file handle -> open content
    int32_t nextHandle_ = 0;
};

}  // namespace titles
