// What the title database's parts share: the system identity, the staging names of an
// import, whole-file reads and writes as the system process, and the hash of contents.
// Internal to the database.
#pragma once
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/nandfs/nandfs.h"
#include "sim/titles/records.h"
#include "sim/titles/title_db.h"

namespace titles::store {

inline const nandfs::Identity kSystem{0, 0};

// Staging of the import in flight; the commit record makes it the installed title.
inline constexpr const char* kStage = "/tmp/es";
inline constexpr const char* kStageContent = "/tmp/es/content";
inline constexpr const char* kStageMeta = "/tmp/es/title.met";
inline constexpr const char* kStageTicket = "/tmp/es/ticket.tik";
inline constexpr const char* kCommit = "/tmp/es/commit";
inline constexpr const char* kCommitNew = "/tmp/es/commit.n";
inline constexpr const char* kTicketNew = "/tmp/estik.new";
inline constexpr const char* kExtNew = "/tmp/estkx.new";
inline constexpr uint32_t kCommitMagic = 0x56434d54;  // "VCMT"
inline constexpr uint32_t kMetaMagic = 0x564d4554;    // "VMET"

std::string hex8(uint32_t v);
std::string upper(uint64_t id);  // the folder name of the upper half of a title ID
std::string lower(uint64_t id);
// Eight lower-case hexadecimal digits, as the layout names directories.
bool parseHex8(const std::string& s, uint32_t& v);
bool parseAppName(const std::string& name, uint32_t& id);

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

// File helpers, as the system process.
bool exists(nandfs::FileSystem& fs, const std::string& path);
int32_t readWhole(nandfs::FileSystem& fs, const std::string& path, Bytes& out);
int32_t writeWhole(nandfs::FileSystem& fs, const std::string& path, ByteSpan data);
// The title of a commit record whose moves into place are not finished.
bool committedTitle(nandfs::FileSystem& fs, uint64_t& id);
int32_t removeIfThere(nandfs::FileSystem& fs, const std::string& path);
// Removes dir when it has no entries.
int32_t removeIfEmpty(nandfs::FileSystem& fs, const std::string& dir);

// Extension side file: entries of [ticketId u64][length u32][bytes], big-endian.
struct ExtEntry {
    uint64_t ticketId;
    Bytes bytes;
};
std::vector<ExtEntry> decodeExtensions(ByteSpan raw);
Bytes encodeExtensions(const std::vector<ExtEntry>& entries);

}  // namespace titles::store

namespace titles {

struct TitleDatabase::Staged {
    struct Slot {
        bool open = false;
        bool done = false;
        int32_t fd = -1;
        int32_t handle = -1;
        uint64_t received = 0;
        std::unique_ptr<store::Sha1> hash;
    };
    Tmd tmd;
    Bytes tmdRaw;
    std::vector<Slot> slots;  // one per content record, in TMD order
    // Whether /tmp/es is made for this import: only when the first content data comes
    // (or at done), so that an import given up before that has written nothing at all.
    bool staged = false;
    Bytes ticketRaw;  // the ticket imported with the title, stored at its commit
    Ticket ticket;
};

struct TitleDatabase::Held {
    Bytes raw;
    Ticket ticket;
};

}  // namespace titles
