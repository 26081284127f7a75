/*
 * Serves numbered vectored requests over a title database on the NAND file system, covering
 * listings, TMD and ticket views, deletions, imports, content files, export and device signatures.
 * A request enters at EsHandle::ioctlv, is looked up in kRows, and reaches its handler only after
 * the vector counts match, the database has booted and a pending ticket has been flushed. Handlers
 * check vector sizes, call the database and copy results out, returning zero or another status
 * code. The handles of one service share a single EsState, so the current title and the export in
 * progress carry over from one handle to another. The end of the file builds sample titles, either
 * installed directly or written out as package files.
 */
#include "sim/titles/es_service.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "runtime/endian.h"
#include "sim/titles/package.h"
#include "sim/titles/title_db.h"

namespace titles {
namespace {

using tarn::Caller;
using tarn::UserBuffer;
using Vecs = std::span<UserBuffer>;

// Scalars staged in request slots travel in the caller's byte order; each slot vector
// has exactly its width.
bool in32(const UserBuffer& b, uint32_t& v) {
    return b.size() == 4 && b.get32(0, v);
}
// Same contract as in32 for 64-bit values: a vector of any other length is refused before it is
// read, and v must not be used when this returns false.
bool in64(const UserBuffer& b, uint64_t& v) {
    return b.size() == 8 && b.get64(0, v);
}
// Returns false without writing when the vector is not exactly 4 bytes, which handlers turn into
// kErrInvalid.
bool out32(UserBuffer& b, uint32_t v) {
    return b.size() == 4 && b.put32(0, v);
}

// A null vector becomes an empty span whatever size it declares, so handlers that must tell null
// from empty have to test null() first.
ByteSpan span(const UserBuffer& b) {
    return ByteSpan(b.data(), b.null() ? 0 : b.size());
}

// A data vector that must hold count elements of size bytes: exactly that long, non-null,
// count nonzero. 64-bit product so that no count wraps.
bool arrayOf(const UserBuffer& b, uint32_t count, uint32_t size) {
    return count != 0 && !b.null() && uint64_t(b.size()) == uint64_t(count) * size;
}

// State shared through shared_ptr by the service and the handles it opens. Requests 33 and 38 to
// 42 depend on it across calls, and it lives until the last of these holders is gone.
class EsState {
  public:
    EsState(nandfs::FileSystem& fs, uint32_t deviceId) : db(fs, deviceId), deviceId(deviceId) {}
    TitleDatabase db;
    uint32_t deviceId;
    bool booted = false;     // the database's start went through
    bool haveTitle = false;  // the caller's title, set by request 33
    uint64_t currentTitle = 0;
    // True between a successful request 38 and request 42; exportTitle has a meaning only while
    // this is set.
    bool exporting = false;
    uint64_t exportTitle = 0;
};

using Handler = int32_t (*)(EsState&, Vecs in, Vecs out);

// One dispatch entry. ioctlv compares numIn and numOut with the actual vector counts before
// calling the handler, which is why handlers index in[] and out[] without checking. A handler that
// starts using another vector needs its row changed too.
struct Row {
    uint32_t request;
    uint32_t numIn;
    uint32_t numOut;
    Handler handler;  // null: the request is known and not served
};

// --- title and content listings -------------------------------------------------------

int32_t getDeviceId(EsState& s, Vecs, Vecs out) {
    return out32(out[0], s.deviceId) ? 0 : kErrInvalid;
}

// The count lets a caller size the array for request 15. That request refuses a count of zero, so
// a caller that gets 0 here has nothing to list.
int32_t countTitles(EsState& s, Vecs, Vecs out) {
    std::vector<uint64_t> ids;
    int32_t rc = s.db.listTitles(ids);
    if (rc != 0) {
        return rc;
    }
    return out32(out[0], uint32_t(ids.size())) ? 0 : kErrInvalid;
}

// Fills up to count IDs of 8 bytes into out (the caller's order); a count above what
// exists leaves the rest of the array alone.
int32_t putIds(UserBuffer& out, uint32_t count, const std::vector<uint64_t>& ids) {
    // Stops at the smaller of the two lengths: with count 2 and five IDs, only bytes 0 to 15 are
    // written. Callers have already checked through arrayOf that the buffer holds count * 8 bytes,
    // so i * 8 stays inside it.
    for (uint32_t i = 0; i < count && i < ids.size(); i++) {
        out.put64(i * 8, ids[i]);
    }
    return 0;
}

// The array must be exactly count * 8 bytes, so a count of 3 needs 24. The caller is not told how
// many entries were filled; that number comes from request 14.
int32_t listTitles(EsState& s, Vecs in, Vecs out) {
    uint32_t count;
    if (!in32(in[0], count) || !arrayOf(out[0], count, 8)) {
        return kErrInvalid;
    }
    std::vector<uint64_t> ids;
    int32_t rc = s.db.listTitles(ids);
    return rc != 0 ? rc : putIds(out[0], count, ids);
}

int32_t countContents(EsState& s, Vecs in, Vecs out) {
    uint64_t id;
    // The output width is checked before the lookup, so a malformed vector gives kErrInvalid even
    // when the title does not exist.
    if (!in64(in[0], id) || out[0].size() != 4) {
        return kErrInvalid;
    }
    std::vector<uint32_t> ids;
    int32_t rc = s.db.listContentsOnNand(id, ids);
    return rc != 0 ? rc : (out32(out[0], uint32_t(ids.size())) ? 0 : kErrInvalid);
}

int32_t listContents(EsState& s, Vecs in, Vecs out) {
    uint64_t id;
    uint32_t count;
    if (!in64(in[0], id) || !in32(in[1], count) || !arrayOf(out[0], count, 4)) {
        return kErrInvalid;
    }
    std::vector<uint32_t> ids;
    int32_t rc = s.db.listContentsOnNand(id, ids);
    // rc is part of the loop condition, so a failed listing writes nothing and its code is
    // returned unchanged.
    for (uint32_t i = 0; rc == 0 && i < count && i < ids.size(); i++) {
        out[0].put32(i * 4, ids[i]);
    }
    return rc;
}

// --- views ---------------------------------------------------------------------------

int32_t countTicketViews(EsState& s, Vecs in, Vecs out) {
    uint64_t id;
    if (!in64(in[0], id) || out[0].size() != 4) {
        return kErrInvalid;
    }
    std::vector<Bytes> records;
    int32_t rc = s.db.readTickets(id, records);
    return rc != 0 ? rc : (out32(out[0], uint32_t(records.size())) ? 0 : kErrInvalid);
}

// Packs one view per stored ticket at multiples of kTicketViewSize, in the order readTickets
// returned them. With views of 216 bytes the third starts at offset 432. Surplus tickets are
// dropped and surplus slots are left untouched.
int32_t getTicketViews(EsState& s, Vecs in, Vecs out) {
    uint64_t id;
    uint32_t count;
    if (!in64(in[0], id) || !in32(in[1], count) || !arrayOf(out[0], count, kTicketViewSize)) {
        return kErrInvalid;
    }
    std::vector<Bytes> records;
    int32_t rc = s.db.readTickets(id, records);
    for (uint32_t i = 0; rc == 0 && i < count && i < records.size(); i++) {
        Bytes v = ticketViewFromRaw(records[i]);
        out[0].copyIn(i * kTicketViewSize, v.data(), kTicketViewSize);
    }
    return rc;
}

// Works out the size from the content count in the raw TMD instead of building the view. The count
// is read big-endian because stored records keep that order, unlike the scalars, which follow the
// caller.
int32_t tmdViewSize(EsState& s, Vecs in, Vecs out) {
    uint64_t id;
    if (!in64(in[0], id) || out[0].size() != 4) {
        return kErrInvalid;
    }
    Bytes raw;
    int32_t rc = s.db.readTmd(id, raw);
    return rc != 0
               ? rc
               : (out32(out[0], tmdViewSizeFor(be16(&raw[tmdoff::numContents]))) ? 0 : kErrInvalid);
}

// Copies record into out, whose declared size must match its length and hold record.
int32_t putRecord(UserBuffer& out, uint32_t declared, const Bytes& record) {
    // The declared size may exceed the record but not fall below it. For a record of 520 bytes, a
    // vector and declared size of 600 are accepted and the last 80 bytes stay as they were, while
    // 512 is refused without copying.
    if (out.null() || declared == 0 || out.size() != declared || declared < record.size()) {
        return kErrInvalid;
    }
    out.copyIn(0, record.data(), uint32_t(record.size()));
    return 0;
}

// The caller supplies the size from request 20 both as a scalar and as the length of the output
// vector; putRecord insists that the two agree.
int32_t getTmdView(EsState& s, Vecs in, Vecs out) {
    uint64_t id;
    uint32_t size;
    if (!in64(in[0], id) || !in32(in[1], size)) {
        return kErrInvalid;
    }
    Bytes raw;
    int32_t rc = s.db.readTmd(id, raw);
    return rc != 0 ? rc : putRecord(out[0], size, tmdViewFromRaw(raw));
}

// Reports the length of the stored TMD, the value to pass as the size of request 53.
int32_t tmdSize(EsState& s, Vecs in, Vecs out) {
    uint64_t id;
    if (!in64(in[0], id) || out[0].size() != 4) {
        return kErrInvalid;
    }
    Bytes raw;
    int32_t rc = s.db.readTmd(id, raw);
    return rc != 0 ? rc : (out32(out[0], uint32_t(raw.size())) ? 0 : kErrInvalid);
}

int32_t getTmd(EsState& s, Vecs in, Vecs out) {
    uint64_t id;
    uint32_t size;
    if (!in64(in[0], id) || !in32(in[1], size)) {
        return kErrInvalid;
    }
    Bytes raw;
    int32_t rc = s.db.readTmd(id, raw);
    return rc != 0 ? rc : putRecord(out[0], size, raw);
}

// The ticket a 216-byte view names, with its extension when one is stored.
int32_t ticketOfView(EsState& s, const UserBuffer& view, Bytes& raw) {
    if (view.size() != kTicketViewSize || view.null()) {
        return kErrInvalid;
    }
    // Only the title ID and ticket ID are taken from the view, and they pick the stored ticket.
    // Both are read big-endian, since a view is a record rather than a staged scalar. The other
    // fields of the view are not compared.
    const uint8_t* v = view.data();
    return s.db.readTicket(be64(v + tikviewoff::titleId), be64(v + tikviewoff::ticketId), raw);
}

int32_t getTicket(EsState& s, Vecs in, Vecs out) {
    Bytes raw;
    int32_t rc = ticketOfView(s, in[0], raw);
    if (rc != 0) {
        return rc;
    }
    // Cuts off a stored extension so that the fixed-size request gets just the base ticket.
    // Without this, putRecord would refuse any ticket longer than kTicketSize. Callers that want
    // the extension use requests 67 and 68.
    raw.resize(kTicketSize);
    return putRecord(out[0], kTicketSize, raw);
}

// Includes the extension, because ticketOfView returns the whole stored ticket. The result is the
// size to declare in request 68.
int32_t ticketSize(EsState& s, Vecs in, Vecs out) {
    Bytes raw;
    int32_t rc = ticketOfView(s, in[0], raw);
    return rc != 0 ? rc : (out32(out[0], uint32_t(raw.size())) ? 0 : kErrInvalid);
}

int32_t getTicketEx(EsState& s, Vecs in, Vecs out) {
    uint32_t size;
    if (!in32(in[1], size)) {
        return kErrInvalid;
    }
    Bytes raw;
    int32_t rc = ticketOfView(s, in[0], raw);
    return rc != 0 ? rc : putRecord(out[0], size, raw);
}

// --- deletions -----------------------------------------------------------------------

int32_t deleteTitle(EsState& s, Vecs in, Vecs) {
    uint64_t id;
    return in64(in[0], id) ? s.db.deleteTitle(id) : kErrInvalid;
}

// Passes the two IDs straight to the database without loading the ticket first, so the outcome for
// an unknown ticket is whatever deleteTicket reports.
int32_t deleteTicket(EsState& s, Vecs in, Vecs) {
    if (in[0].size() != kTicketViewSize || in[0].null()) {
        return kErrInvalid;
    }
    const uint8_t* v = in[0].data();
    return s.db.deleteTicket(be64(v + tikviewoff::titleId), be64(v + tikviewoff::ticketId));
}

// Passes a null content ID where request 62 passes the address of one, so the deletion is not
// narrowed to a single content.
int32_t deleteTitleContent(EsState& s, Vecs in, Vecs) {
    uint64_t id;
    return in64(in[0], id) ? s.db.deleteContents(id, nullptr) : kErrInvalid;
}

int32_t deleteContent(EsState& s, Vecs in, Vecs) {
    uint64_t id;
    uint32_t cid;
    if (!in64(in[0], id) || !in32(in[1], cid)) {
        return kErrInvalid;
    }
    return s.db.deleteContents(id, &cid);
}

// Shared contents: contents whose type carries the shared bit, named by their hash.
struct SharedContent {
    uint64_t titleId;
    uint32_t contentId;
    std::array<uint8_t, kHashSize> hash;
};

// Collects one entry per title and shared content that is present on the NAND. The same hash can
// therefore appear several times, which deleteShared relies on and uniqueHashes removes. Only a
// failure to list the titles is returned as an error.
int32_t sharedContents(EsState& s, std::vector<SharedContent>& out) {
    std::vector<uint64_t> ids;
    int32_t rc = s.db.listTitles(ids);
    if (rc != 0) {
        return rc;
    }
    for (uint64_t id : ids) {
        Bytes raw;
        Tmd tmd;
        DecodeError err;
        std::vector<uint32_t> present;
        // One title with a missing or undecodable TMD, or whose contents cannot be listed, is
        // passed over so that it does not hide the shared contents of the others.
        if (s.db.readTmd(id, raw) != 0 || !decodeTmd(raw, tmd, err) ||
            s.db.listContentsOnNand(id, present) != 0) {
            continue;
        }
        for (const ContentRecord& c : tmd.contents) {
            // The type is tested as a bit mask because other bits may be set along with the shared
            // one. A content that the TMD names but the NAND lacks is left out.
            if ((c.type & kContentShared) &&
                std::find(present.begin(), present.end(), c.contentId) != present.end()) {
                out.push_back({id, c.contentId, c.hash});
            }
        }
    }
    return 0;
}

// Keeps the first occurrence of each hash and the order of the input, so A, B, A becomes A, B.
// Requests 54 and 55 both go through here, so their count and list agree as long as nothing
// changes in between.
std::vector<std::array<uint8_t, kHashSize>> uniqueHashes(const std::vector<SharedContent>& all) {
    std::vector<std::array<uint8_t, kHashSize>> hashes;
    for (const SharedContent& c : all) {
        if (std::find(hashes.begin(), hashes.end(), c.hash) == hashes.end()) {
            hashes.push_back(c.hash);
        }
    }
    return hashes;
}

int32_t countShared(EsState& s, Vecs, Vecs out) {
    std::vector<SharedContent> all;
    int32_t rc = sharedContents(s, all);
    return rc != 0 ? rc : (out32(out[0], uint32_t(uniqueHashes(all).size())) ? 0 : kErrInvalid);
}

int32_t listShared(EsState& s, Vecs in, Vecs out) {
    uint32_t count;
    if (!in32(in[0], count) || !arrayOf(out[0], count, kHashSize)) {
        return kErrInvalid;
    }
    std::vector<SharedContent> all;
    int32_t rc = sharedContents(s, all);
    auto hashes = uniqueHashes(all);
    // On a failed scan the list is empty and rc is nonzero, so nothing is copied and the error
    // goes back to the caller.
    for (uint32_t i = 0; rc == 0 && i < count && i < hashes.size(); i++) {
        out[0].copyIn(i * kHashSize, hashes[i].data(), kHashSize);
    }
    return rc;
}

// Removes the content from each title that carries the hash, not just from the first. The matches
// are gathered before the first deletion, so deleting does not disturb the walk.
int32_t deleteShared(EsState& s, Vecs in, Vecs) {
    if (in[0].size() != kHashSize || in[0].null()) {
        return kErrInvalid;
    }
    std::vector<SharedContent> all;
    int32_t rc = sharedContents(s, all);
    bool found = false;
    for (const SharedContent& c : all) {
        // After a failed deletion rc blocks the remaining ones; those already done are not rolled
        // back. The error then takes precedence over found in the return value.
        if (rc == 0 && std::memcmp(c.hash.data(), in[0].data(), kHashSize) == 0) {
            found = true;
            rc = s.db.deleteContents(c.titleId, &c.contentId);
        }
    }
    return rc != 0 ? rc : (found ? 0 : nandfs::kErrNotFound);
}

// --- owned titles, TMD contents, consumption, data directory ----------------------------

int32_t countOwned(EsState& s, Vecs, Vecs out) {
    std::vector<uint64_t> ids;
    int32_t rc = s.db.listOwnedTitles(ids);
    return rc != 0 ? rc : (out32(out[0], uint32_t(ids.size())) ? 0 : kErrInvalid);
}

int32_t listOwned(EsState& s, Vecs in, Vecs out) {
    uint32_t count;
    if (!in32(in[0], count) || !arrayOf(out[0], count, 8)) {
        return kErrInvalid;
    }
    std::vector<uint64_t> ids;
    int32_t rc = s.db.listOwnedTitles(ids);
    return rc != 0 ? rc : putIds(out[0], count, ids);
}

// Content IDs of a given TMD that are present on the NAND.
int32_t tmdContentsPresent(EsState& s, const UserBuffer& tmdVec, std::vector<uint32_t>& ids) {
    Tmd tmd;
    DecodeError err;
    if (tmdVec.null() || tmdVec.size() > kMaxTmdSize) {
        return kErrInvalid;
    }
    if (!decodeTmd(span(tmdVec), tmd, err)) {
        return kErrBadRecord;
    }
    std::vector<uint32_t> present;
    int32_t rc = s.db.listContentsOnNand(tmd.titleId, present);
    // A title that is not on the NAND is a valid answer here: present stays empty and the request
    // succeeds with no IDs. Other errors are passed on.
    if (rc != 0 && rc != nandfs::kErrNotFound) {
        return rc;
    }
    // Walks the TMD rather than the directory listing, so the IDs come out in TMD order, and files
    // on the NAND that this TMD does not name are ignored.
    for (const ContentRecord& c : tmd.contents) {
        if (std::find(present.begin(), present.end(), c.contentId) != present.end()) {
            ids.push_back(c.contentId);
        }
    }
    return 0;
}

// The TMD comes from the caller, so it need not match the one installed; only its title ID selects
// what is looked up on the NAND.
int32_t countTmdContents(EsState& s, Vecs in, Vecs out) {
    std::vector<uint32_t> ids;
    int32_t rc = tmdContentsPresent(s, in[0], ids);
    return rc != 0 ? rc : (out32(out[0], uint32_t(ids.size())) ? 0 : kErrInvalid);
}

int32_t listTmdContents(EsState& s, Vecs in, Vecs out) {
    uint32_t count;
    if (!in32(in[1], count) || !arrayOf(out[0], count, 4)) {
        return kErrInvalid;
    }
    std::vector<uint32_t> ids;
    int32_t rc = tmdContentsPresent(s, in[0], ids);
    for (uint32_t i = 0; rc == 0 && i < count && i < ids.size(); i++) {
        out[0].put32(i * 4, ids[i]);
    }
    return rc;
}

// No ticket limits play or time here, so a title has no consumption records.
int32_t getConsumption(EsState& s, Vecs in, Vecs out) {
    uint64_t id;
    if (!in64(in[0], id) || out[1].size() != 4) {
        return kErrInvalid;
    }
    std::vector<Bytes> records;
    int32_t rc = s.db.readTickets(id, records);
    // The record count is written as zero and out[0] is left alone. The ticket read above serves
    // only to return its error code, for instance for a title the database cannot read tickets
    // for.
    out32(out[1], 0);
    return rc;
}

// A failed listing also gives false, so callers report kErrNotFound in that case instead of the
// database's own error.
bool titleInstalled(EsState& s, uint64_t id) {
    std::vector<uint64_t> ids;
    return s.db.listTitles(ids) == 0 && std::find(ids.begin(), ids.end(), id) != ids.end();
}

int32_t getDataDir(EsState& s, Vecs in, Vecs out) {
    uint64_t id;
    if (!in64(in[0], id) || out[0].null() || out[0].size() != 30) {
        return kErrInvalid;
    }
    if (!titleInstalled(s, id)) {
        return nandfs::kErrNotFound;
    }
    // The buffer is zeroed first so that the bytes after the path are defined when all 30 are
    // copied out. snprintf keeps the terminator inside the buffer, so at most 29 characters of
    // path fit.
    char text[30] = {};
    std::snprintf(text, sizeof text, "%s", dataDir(id).c_str());
    out[0].copyIn(0, text, sizeof text);
    return 0;
}

// Only records the title in the shared state. Request 32 reads it back and request 9 opens
// contents of it, so this has to come before them. A title that is not installed leaves the
// previous choice in place.
int32_t setUid(EsState& s, Vecs in, Vecs) {
    uint64_t id;
    if (!in64(in[0], id)) {
        return kErrInvalid;
    }
    if (!titleInstalled(s, id)) {
        return nandfs::kErrNotFound;
    }
    s.haveTitle = true;
    s.currentTitle = id;
    return 0;
}

int32_t getTitleId(EsState& s, Vecs, Vecs out) {
    if (out[0].size() != 8) {
        return kErrInvalid;
    }
    if (!s.haveTitle) {
        return nandfs::kErrNotFound;
    }
    return out[0].put64(0, s.currentTitle) ? 0 : kErrInvalid;
}

// Reads the version from the installed boot TMD, so it reports what is stored on the NAND at the
// time of the call.
int32_t getBootVersion(EsState& s, Vecs, Vecs out) {
    if (out[0].size() != 4) {
        return kErrInvalid;
    }
    Bytes raw;
    int32_t rc = s.db.readTmd(kBootTitleId, raw);
    return rc != 0 ? rc : (out32(out[0], be16(&raw[tmdoff::titleVersion])) ? 0 : kErrInvalid);
}

// --- views of records the caller holds ------------------------------------------------

int32_t viewOfTicket(EsState&, Vecs in, Vecs out) {
    if (in[0].null()) {
        return kErrUnsupported;  // the service holds no ticket of its own for the Di operations
    }
    if (in[0].size() != kTicketSize || out[0].size() != kTicketViewSize || out[0].null()) {
        return kErrInvalid;
    }
    Bytes v = ticketViewFromRaw(span(in[0]));
    out[0].copyIn(0, v.data(), kTicketViewSize);
    return 0;
}

// Shared by requests 25 and 26, so the size reported by the first fits the view copied by the
// second for the same TMD. The null test comes first, to answer kErrUnsupported rather than
// kErrInvalid.
int32_t decodeGivenTmd(const UserBuffer& b, Bytes& view) {
    if (b.null()) {
        return kErrUnsupported;  // the service holds no TMD of its own for the Di operations
    }
    Tmd tmd;
    DecodeError err;
    if (b.size() > kMaxTmdSize) {
        return kErrInvalid;
    }
    // The decoded form is discarded. Decoding only makes sure the bytes form a well-built TMD
    // before tmdViewFromRaw reads fields out of them.
    if (!decodeTmd(span(b), tmd, err)) {
        return kErrBadRecord;
    }
    view = tmdViewFromRaw(span(b));
    return 0;
}

int32_t viewSizeOfTmd(EsState&, Vecs in, Vecs out) {
    Bytes view;
    int32_t rc = decodeGivenTmd(in[0], view);
    return rc != 0 ? rc : (out32(out[0], uint32_t(view.size())) ? 0 : kErrInvalid);
}

int32_t viewOfTmd(EsState&, Vecs in, Vecs out) {
    uint32_t size;
    if (!in32(in[1], size)) {
        return kErrInvalid;
    }
    Bytes view;
    int32_t rc = decodeGivenTmd(in[0], view);
    return rc != 0 ? rc : putRecord(out[0], size, view);
}

// --- the device key ------------------------------------------------------------------

int32_t readKeyFile(EsState& s, const char* path, Bytes& out) {
    // Opens with the service's own identity, 0 and 0, and not with that of the caller. A missing
    // file means the device has no key; other open errors keep their code.
    int32_t fd = s.db.fileSystem().openFile(nandfs::Identity{0, 0}, path, nandfs::kOpenRead);
    if (fd < 0) {
        return fd == nandfs::kErrNotFound ? kErrNoDeviceKey : fd;
    }
    uint32_t length = 0, offset = 0;
    int32_t rc = s.db.fileSystem().fileStats(fd, length, offset);
    // Bounds the allocation below, since the length comes from the file system. A file of exactly
    // 65536 bytes is still accepted.
    if (rc == 0 && length > 65536) {
        rc = kErrNoDeviceKey;
    }
    if (rc == 0) {
        out.assign(length, 0);
        // An empty file is a success with an empty buffer, so callers have to check the size or
        // content themselves. A read that returns fewer bytes than the stated length counts as a
        // missing key. The code falls through to the close on each of these paths.
        int32_t n = length == 0 ? 0 : s.db.fileSystem().read(fd, out.data(), length);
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
    if (cert.size() != kDeviceCertSize) {
        return kErrNoDeviceKey;
    }
    std::memcpy(out[0].data(), cert.data(), cert.size());
    return 0;
}

// Returns the signature in out[0] and the device certificate in out[1], so the receiver has what
// request 49 needs. Key and certificate are both loaded and checked before anything is written, so
// a failure leaves the outputs unchanged.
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
    // Device signatures need a private key that is not RSA. The certificate size is checked here
    // as well, because the copy below takes its length from the file and out[1] holds exactly
    // kDeviceCertSize bytes.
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
    // in[0] is the signed data, in[1] the signature and in[2] the certificates. The length of
    // in[2] has to be kDeviceCertSize plus a whole number of kCertSize, and zero extra
    // certificates is allowed. The subtraction cannot wrap because the minimum size is tested
    // before it.
    if (in[1].null() || in[1].size() != kDeviceSignatureSize || in[2].null() ||
        in[2].size() < kDeviceCertSize || (in[2].size() - kDeviceCertSize) % kCertSize != 0) {
        return kErrInvalid;
    }
    ByteSpan given = span(in[2]);
    TrustRoot root = s.db.trustRoot();
    std::vector<Bytes> chains;
    // Candidates are tried in this order: the caller's chain, the stored signer certificate, then
    // the development one. Without extra certificates the first is left out, and an unreadable
    // signer file is simply not added.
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
        // A chain that does not lead to the trusted root, or lacks the device signer, only rules
        // out that candidate; the next one may still succeed.
        if (!checkChain(chain, root, checked).ok()) {
            continue;
        }
        const CheckedChain::Signer* signer = checked.find(deviceSignerIssuer());
        if (signer == nullptr) {
            continue;
        }
        KeyRef deviceKey = checkDeviceCertificate(given.first(kDeviceCertSize), *signer->key);
        if (deviceKey) {
            // The first chain that vouches for the device certificate settles the result. A wrong
            // signature is final at this point, because another chain would not change the device
            // key taken from the same certificate.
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

// Starts an import from a TMD alone, with an empty span in the place where request 2 passes its
// second vector. ioctlv does not flush a held ticket before this request, so a ticket imported
// just before is still held when importInit runs.
int32_t importTitleInitTmdOnly(EsState& s, Vecs in, Vecs) {
    if (in[0].null()) {
        return kErrInvalid;
    }
    return s.db.importInit(span(in[0]), {}, false);
}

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
    // The handle travels as an unsigned 32-bit word and is turned back into a signed one, so
    // 0xffffffff arrives as -1. Whether it names an open import is left to the database.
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
    if (in[0].null() || in[0].size() != kTicketSize || in[1].null() || in[2].null() ||
        in[3].null() || in[5].null()) {
        return kErrInvalid;
    }
    return s.db.importBoot(span(in[0]), span(in[1]), span(in[2]), span(in[3]), span(in[5]));
}

// --- content files and export --------------------------------------------------------

int32_t openContentFile(EsState& s, Vecs in, Vecs) {
    uint32_t index;
    // The limit protects the narrowing to 16 bits below: without it, index 0x10000 would silently
    // open content 0.
    if (!in32(in[0], index) || index > 0xffff) {
        return kErrInvalid;
    }
    if (!s.haveTitle) {
        return nandfs::kErrNotFound;
    }
    return s.db.openContent(s.currentTitle, uint16_t(index));
}

// Opens a content of any title for which the caller presents a view of a stored ticket,
// independently of the title set by request 33.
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
    // Comes after the ticket lookup, so an unknown ticket reports the database's error. A valid
    // ticket that belongs to a different title is refused here; without this test it would open
    // the contents of id.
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
    return s.db.readContent(int32_t(h), out[0].data(), out[0].size());
}

// Offset and origin are sent as unsigned words and reinterpreted as signed, so 0xfffffffc moves by
// -4. The origin value is not checked here but handed to the database.
int32_t seekContentFile(EsState& s, Vecs in, Vecs) {
    uint32_t h, offset, origin;
    if (!in32(in[0], h) || !in32(in[1], offset) || !in32(in[2], origin)) {
        return kErrInvalid;
    }
    return s.db.seekContent(int32_t(h), int32_t(offset), int32_t(origin));
}

int32_t closeContentFile(EsState& s, Vecs in, Vecs) {
    uint32_t h;
    return in32(in[0], h) ? s.db.closeContent(int32_t(h)) : kErrInvalid;
}

// Copies the TMD to the caller and opens an export of that title. A second call before request 42
// replaces the title being exported.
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
    // The vector's own length serves as the declared size, as this request has no size argument.
    // The export starts only once the copy has succeeded, so a buffer that is too small leaves the
    // earlier state as it was.
    rc = putRecord(out[0], out[0].size(), raw);
    if (rc == 0) {
        s.exporting = true;
        s.exportTitle = id;
    }
    return rc;
}

// Requires a preceding request 38 for the same title. Unlike request 9, which takes an index, this
// one takes a content ID.
int32_t exportContentBegin(EsState& s, Vecs in, Vecs) {
    uint64_t id;
    uint32_t cid;
    if (!in64(in[0], id) || !in32(in[1], cid)) {
        return kErrInvalid;
    }
    if (!s.exporting || id != s.exportTitle) {
        return kErrImportOrder;
    }
    return s.db.openContentById(id, cid);
}

// Export reads use the same database handles as content files, so the argument rules of request 10
// apply here and those of request 11 apply to request 41.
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

class EsHandle : public tarn::Resource {
  public:
    explicit EsHandle(std::shared_ptr<EsState> state) : state_(std::move(state)) {}

    // Finds the row and runs the checks in a fixed order: known number, served, vector counts,
    // database booted, held ticket flushed. The counts must be settled before the handler runs,
    // because it indexes the vectors directly.
    int32_t ioctlv(const Caller&, uint32_t cmd, Vecs in, Vecs out) override {
        for (const Row& row : kRows) {
            if (row.request != cmd) {
                continue;
            }
            // Tested before the counts, so a request that is not served answers kErrUnsupported
            // however it is called, while a number with no row gives kErrUnknownRequest.
            if (row.handler == nullptr) {
                return kErrUnsupported;
            }
            if (in.size() != row.numIn || out.size() != row.numOut) {
                return kErrInvalid;
            }
            // Retries a start that failed when the service was made. Until one succeeds, each
            // request that gets this far tries again and returns the boot error.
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
                // If the held ticket cannot be stored, the request that triggered the flush is not
                // run and the caller receives the flush error instead.
                int32_t rc = state_->db.flushTicket();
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
    // Each open creates a new handle over the same state, without looking at the path, the mode or
    // the caller.
    int32_t open(const Caller&, std::string_view, uint32_t,
                 std::unique_ptr<tarn::Resource>& out) override {
        out = std::make_unique<EsHandle>(state_);
        return 0;
    }

  private:
    std::shared_ptr<EsState> state_;
};

}  // namespace

// A failed boot does not stop the service from being created. It is only remembered in booted, and
// ioctlv tries again on the first request that needs the database. The state refers to both
// arguments only through EsState's constructor.
std::unique_ptr<tarn::Service> makeEsService(nandfs::FileSystem& fs, uint32_t deviceId) {
    auto state = std::make_shared<EsState>(fs, deviceId);
    state->booted = state->db.boot() == 0;
    return std::make_unique<EsService>(state);
}

// --- samples -------------------------------------------------------------------------

namespace {

// Repeats text until size bytes are filled: the 12 characters of "sample data " over 1000 bytes
// give 83 full copies and then "samp". The text must not be empty, as its length is the divisor.
Bytes textContent(const std::string& text, size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++) {
        b[i] = uint8_t(text[i % text.size()]);
    }
    return b;
}

// The order is relied on elsewhere: writeSamplePackages takes index 0 as the application, 1 as the
// kernel and 2 as the lobby. Append new recipes at the end.
std::vector<PackageRecipe> sampleRecipes() {
    std::vector<PackageRecipe> recipes;
    PackageRecipe app;
    app.titleId = kSampleAppId;
    app.titleVersion = 3;
    app.titleType = 1;
    app.sysVersion = kSampleKernelId;
    app.groupId = 0x3031;
    // The third content is marked shared and holds the single byte "s", which gives requests 54 to
    // 56 something to find once the application is installed.
    app.contents = {{0x00000000, 0, kContentNormal, textContent("sample application main ", 20)},
                    {0x00000001, 1, kContentNormal, textContent("sample data ", 1000)},
                    {0x00000002, 2, kContentShared, textContent("shared font ", 1)}};
    app.ticket.ticketId = 0x0001000156415244ull ^ 0x1111;
    app.ticket.accessTitleMask = 0xffffffff;
    recipes.push_back(app);

    PackageRecipe kernel;
    kernel.titleId = kSampleKernelId;
    kernel.titleVersion = 0x0c03;  // 12.3
    kernel.titleType = 1;
    kernel.contents = {{0x0000000a, 0, kContentNormal, textContent("kernel image ", 4096)}};
    kernel.ticket.sysAccessMask = 0x0003;
    recipes.push_back(kernel);

    PackageRecipe lobby;
    lobby.titleId = kSampleLobbyId;
    // Major and minor version in one byte each, as for the kernel above: 0x0201 is 2.1.
    lobby.titleVersion = 0x0201;
    lobby.titleType = 1;
    lobby.sysVersion = kSampleKernelId;
    lobby.contents = {{0x00000010, 0, kContentNormal, textContent("lobby program ", 2048)},
                      {0x00000011, 1, kContentNormal, textContent("lobby banner ", 333)}};
    recipes.push_back(lobby);
    return recipes;
}

}  // namespace

// Installs through a database of its own, which must boot first; a boot error skips the loop and
// is returned. The first failed installation ends the run, and titles installed before it stay in
// place.
int installSampleTitles(nandfs::FileSystem& fs) {
    TitleDatabase db(fs);
    int32_t rc = db.boot();
    for (const PackageRecipe& recipe : sampleRecipes()) {
        if (rc != 0) {
            break;
        }
        Package p;
        DecodeError err;
        // Each recipe is built into package bytes and parsed again, so the samples go through the
        // same format as a package file instead of being handed over as structures.
        Bytes file = buildPackage(recipe);
        if (!parsePackage(file, p, err)) {
            return kErrBadRecord;
        }
        rc = db.installPackage(p);
    }
    return rc;
}

// Writes the three installable samples plus a boot package and a newer application. Returns 0, or
// -1 with the reason in error; files written before a failure are left behind.
int writeSamplePackages(const std::string& dir, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        error = dir + ": " + ec.message();
        return -1;
    }
    std::vector<PackageRecipe> recipes = sampleRecipes();
    PackageRecipe boot;
    boot.boot = true;
    boot.titleVersion = 4;
    boot.contents = {{0x00000001, 0, kContentNormal, textContent("boot program ", 1500)}};
    // A copy of the application with the same title ID and content IDs, but version 4 instead of 3
    // and a different first content of 52 bytes, so it can serve as an update to app.pkg.
    PackageRecipe app2 = recipes[0];
    app2.titleVersion = 4;
    app2.contents[0].data = textContent("sample application, second version ", 52);
    // Holds pointers into recipes and to the two local recipes, so recipes must not grow or be
    // reassigned until the loop is done.
    const std::pair<const char*, const PackageRecipe*> files[] = {{"app.pkg", &recipes[0]},
                                                                  {"kernel.pkg", &recipes[1]},
                                                                  {"lobby.pkg", &recipes[2]},
                                                                  {"boot.pkg", &boot},
                                                                  {"app2.pkg", &app2}};
    for (const auto& [name, recipe] : files) {
        Bytes b = buildPackage(*recipe);
        std::string path = dir + "/" + name;
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        // Also catches a file that could not be opened, since the stream then is already in a
        // failed state.
        if (!f) {
            error = path + ": cannot write";
            return -1;
        }
    }
    return 0;
}

}  // namespace titles
