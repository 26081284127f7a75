/*
 * Answers the title service's read, delete and select requests from the title database. Handlers
 * first check the request vectors' sizes, then ask the database, and write results through the
 * bounds-checked UserBuffer calls; a database error is passed on ahead of any result.
 * Variable-length answers come as pairs, a size or count request and then the request that fills a
 * buffer of that size, so both halves derive their data by the same route. The handlers index
 * their vectors without checking how many there are, so the dispatcher must have matched the
 * counts already. Only setUid changes the service's state, and getTitleId reads it back.
 */
#include "sim/titles/es_requests.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "runtime/endian.h"
#include "sim/titles/package.h"
#include "sim/titles/title_db.h"

namespace titles::es {

// --- title and content listings -------------------------------------------------------

int32_t getDeviceId(EsState& s, Vecs, Vecs out) {
    return out32(out[0], s.deviceId) ? 0 : kErrInvalid;
}

// Callers use this count to size the array for listTitles, which refuses a count of zero; with no
// titles there is nothing to list.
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
    for (uint32_t i = 0; i < count && i < ids.size(); i++) {
        // Each ID goes out in the caller's byte order. With count 10 and 3 IDs, offsets 0, 8 and
        // 16 are written and bytes 24 to 79 stay as the caller left them, with a result of 0 all
        // the same.
        out.put64(i * 8, ids[i]);
    }
    return 0;
}

int32_t listTitles(EsState& s, Vecs in, Vecs out) {
    uint32_t count;
    // The vector must be exactly count * 8 bytes: a count of 3 needs 24, and 32 is refused just as
    // 16 is.
    if (!in32(in[0], count) || !arrayOf(out[0], count, 8)) {
        return kErrInvalid;
    }
    std::vector<uint64_t> ids;
    int32_t rc = s.db.listTitles(ids);
    return rc != 0 ? rc : putIds(out[0], count, ids);
}

int32_t countContents(EsState& s, Vecs in, Vecs out) {
    uint64_t id;
    // The answer's width is checked before the database is asked, so a malformed request costs no
    // directory scan.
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
    // The rc test in the loop condition keeps the output untouched when the listing failed; the
    // loop otherwise stops at the shorter of the caller's array and the list.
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

int32_t getTicketViews(EsState& s, Vecs in, Vecs out) {
    uint64_t id;
    uint32_t count;
    // The array is in units of whole views, 216 bytes each, so a request for 2 views needs exactly
    // 432 bytes.
    if (!in64(in[0], id) || !in32(in[1], count) || !arrayOf(out[0], count, kTicketViewSize)) {
        return kErrInvalid;
    }
    std::vector<Bytes> records;
    int32_t rc = s.db.readTickets(id, records);
    for (uint32_t i = 0; rc == 0 && i < count && i < records.size(); i++) {
        // Stored tickets are full records; each is reduced to its view here. View i starts at i *
        // 216, so the third one lands at offset 432.
        Bytes v = ticketViewFromRaw(records[i]);
        out[0].copyIn(i * kTicketViewSize, v.data(), kTicketViewSize);
    }
    return rc;
}

// Works the size out from the content count in the stored record, without building the view. It
// has to agree with the length tmdViewFromRaw produces, since the caller allocates by this number
// and then passes it to getTmdView.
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
    // The size the caller states and the vector's real length must be equal, and may exceed the
    // record. A 500-byte record with 512 stated and a 512-byte vector is copied and leaves the
    // last 12 bytes alone; 512 stated with a 500-byte vector is refused, as is a stated 496.
    if (out.null() || declared == 0 || out.size() != declared || declared < record.size()) {
        return kErrInvalid;
    }
    out.copyIn(0, record.data(), uint32_t(record.size()));
    return 0;
}

int32_t getTmdView(EsState& s, Vecs in, Vecs out) {
    uint64_t id;
    uint32_t size;
    if (!in64(in[0], id) || !in32(in[1], size)) {
        return kErrInvalid;
    }
    Bytes raw;
    int32_t rc = s.db.readTmd(id, raw);
    // The view is built only after a successful read, because raw holds no record otherwise.
    return rc != 0 ? rc : putRecord(out[0], size, tmdViewFromRaw(raw));
}

int32_t tmdSize(EsState& s, Vecs in, Vecs out) {
    uint64_t id;
    if (!in64(in[0], id) || out[0].size() != 4) {
        return kErrInvalid;
    }
    Bytes raw;
    int32_t rc = s.db.readTmd(id, raw);
    return rc != 0 ? rc : (out32(out[0], uint32_t(raw.size())) ? 0 : kErrInvalid);
}

// Gives the stored bytes unchanged, unlike getTmdView, which gives the reduced form. The size to
// state comes from tmdSize.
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
    // A view is a stored record, so its fields are big-endian on any host and are read with be64;
    // the slot scalars read by in64 use the caller's byte order instead. Only the two IDs are
    // used, to look the ticket up; the view's other fields are not compared.
    const uint8_t* v = view.data();
    return s.db.readTicket(be64(v + tikviewoff::titleId), be64(v + tikviewoff::ticketId), raw);
}

int32_t getTicket(EsState& s, Vecs in, Vecs out) {
    Bytes raw;
    int32_t rc = ticketOfView(s, in[0], raw);
    if (rc != 0) {
        return rc;
    }
    // Cuts off an extension, so this request has one fixed answer size. Callers that want the
    // extension use ticketSize and getTicketEx, which keep the whole record.
    raw.resize(kTicketSize);
    return putRecord(out[0], kTicketSize, raw);
}

int32_t ticketSize(EsState& s, Vecs in, Vecs out) {
    Bytes raw;
    int32_t rc = ticketOfView(s, in[0], raw);
    return rc != 0 ? rc : (out32(out[0], uint32_t(raw.size())) ? 0 : kErrInvalid);
}

// The size is read before the ticket is looked up, so a malformed size slot is reported ahead of a
// missing ticket.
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

// Takes a view rather than a bare ID because a title can have several tickets; the title ID and
// ticket ID together pick the one to delete.
int32_t deleteTicket(EsState& s, Vecs in, Vecs) {
    if (in[0].size() != kTicketViewSize || in[0].null()) {
        return kErrInvalid;
    }
    const uint8_t* v = in[0].data();
    return s.db.deleteTicket(be64(v + tikviewoff::titleId), be64(v + tikviewoff::ticketId));
}

int32_t deleteTitleContent(EsState& s, Vecs in, Vecs) {
    uint64_t id;
    // The null pointer stands for no particular content; deleteContent below passes the address of
    // one ID to the same database call.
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
    // These two IDs locate one stored copy. The hash identifies the data, so several entries may
    // carry the same hash under different titles.
    uint64_t titleId;
    uint32_t contentId;
    std::array<uint8_t, kHashSize> hash;
};

// Builds the list afresh from the installed titles' TMDs on each call, as no separate index is
// kept here. It fails only when the titles cannot be listed, and out is then left as it was.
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
        if (s.db.readTmd(id, raw) != 0 || !decodeTmd(raw, tmd, err) ||
            s.db.listContentsOnNand(id, present) != 0) {
            // One title with a missing or undecodable TMD is passed over, so it does not block the
            // listing for all the others.
            continue;
        }
        for (const ContentRecord& c : tmd.contents) {
            // A TMD names contents that may not be stored, so the shared bit alone is not enough:
            // the ID must also be among the contents found on the NAND.
            if ((c.type & kContentShared) &&
                std::find(present.begin(), present.end(), c.contentId) != present.end()) {
                out.push_back({id, c.contentId, c.hash});
            }
        }
    }
    return 0;
}

// Keeps the first appearance of each hash: A, B, A gives A, B. countShared and listShared both go
// through here, so the count fits the list as long as the stored titles do not change in between.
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
    // When sharedContents fails, all is empty and so is hashes; rc still carries the error to the
    // caller.
    for (uint32_t i = 0; rc == 0 && i < count && i < hashes.size(); i++) {
        out[0].copyIn(i * kHashSize, hashes[i].data(), kHashSize);
    }
    return rc;
}

int32_t deleteShared(EsState& s, Vecs in, Vecs) {
    if (in[0].size() != kHashSize || in[0].null()) {
        return kErrInvalid;
    }
    std::vector<SharedContent> all;
    int32_t rc = sharedContents(s, all);
    bool found = false;
    // Goes on after the first match, because each title holding this hash has its own entry to
    // delete. The first failing deletion stops further ones through the rc test, and copies
    // already deleted stay deleted.
    for (const SharedContent& c : all) {
        if (rc == 0 && std::memcmp(c.hash.data(), in[0].data(), kHashSize) == 0) {
            found = true;
            rc = s.db.deleteContents(c.titleId, &c.contentId);
        }
    }
    // A failure is reported ahead of the match result; a hash that matched no entry gives
    // kErrNotFound instead of success.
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
    // Bounds the input before decoding it. A null vector is a malformed request here, whereas
    // decodeGivenTmd answers one with kErrUnsupported.
    if (tmdVec.null() || tmdVec.size() > kMaxTmdSize) {
        return kErrInvalid;
    }
    if (!decodeTmd(span(tmdVec), tmd, err)) {
        return kErrBadRecord;
    }
    std::vector<uint32_t> present;
    int32_t rc = s.db.listContentsOnNand(tmd.titleId, present);
    // The caller may hold a TMD for a title that is not installed. That is no error: present stays
    // empty and the result is zero contents.
    if (rc != 0 && rc != nandfs::kErrNotFound) {
        return rc;
    }
    // Walks the TMD and not the directory, so the IDs come out in the TMD's order and stored
    // contents the TMD does not name are left out.
    for (const ContentRecord& c : tmd.contents) {
        if (std::find(present.begin(), present.end(), c.contentId) != present.end()) {
            ids.push_back(c.contentId);
        }
    }
    return 0;
}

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
    // The record count is set to 0 even when reading the tickets failed; the error is still
    // returned. The records vector out[0] is not written.
    out32(out[1], 0);
    return rc;
}

// A listing that fails also reads as not installed, so the callers answer kErrNotFound in both
// cases.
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
    // Zero-filled, so the whole fixed 30-byte field is defined: a path of 20 characters is
    // followed by 10 zero bytes. snprintf stops at 29 characters and keeps the terminator.
    char text[30] = {};
    std::snprintf(text, sizeof text, "%s", dataDir(id).c_str());
    out[0].copyIn(0, text, sizeof text);
    return 0;
}

int32_t setUid(EsState& s, Vecs in, Vecs) {
    uint64_t id;
    if (!in64(in[0], id)) {
        return kErrInvalid;
    }
    if (!titleInstalled(s, id)) {
        return nandfs::kErrNotFound;
    }
    // The selection lives in the service's state and is what getTitleId reports and
    // openContentFile opens from. An unknown title returns above, leaving the earlier selection in
    // force.
    s.haveTitle = true;
    s.currentTitle = id;
    return 0;
}

int32_t getTitleId(EsState& s, Vecs, Vecs out) {
    if (out[0].size() != 8) {
        return kErrInvalid;
    }
    // currentTitle starts as 0, so haveTitle is what tells that a title was ever selected.
    if (!s.haveTitle) {
        return nandfs::kErrNotFound;
    }
    return out[0].put64(0, s.currentTitle) ? 0 : kErrInvalid;
}

int32_t getBootVersion(EsState& s, Vecs, Vecs out) {
    if (out[0].size() != 4) {
        return kErrInvalid;
    }
    Bytes raw;
    int32_t rc = s.db.readTmd(kBootTitleId, raw);
    // The version is a 16-bit big-endian field in the record; it is widened to the 32-bit slot and
    // sent in the caller's byte order.
    return rc != 0 ? rc : (out32(out[0], be16(&raw[tmdoff::titleVersion])) ? 0 : kErrInvalid);
}

// --- views of records the caller holds ------------------------------------------------

int32_t viewOfTicket(EsState&, Vecs in, Vecs out) {
    // Tested ahead of the sizes: a null ticket asks for the service's own one, which gets
    // kErrUnsupported and not kErrInvalid.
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

// Shared by viewSizeOfTmd and viewOfTmd, so the size announced is the length of the very view the
// second request copies.
int32_t decodeGivenTmd(const UserBuffer& b, Bytes& view) {
    if (b.null()) {
        return kErrUnsupported;  // the service holds no TMD of its own for the Di operations
    }
    Tmd tmd;
    DecodeError err;
    if (b.size() > kMaxTmdSize) {
        return kErrInvalid;
    }
    // Decoding serves as the check of the record's structure; the view is then made from the raw
    // bytes, and tmd itself is dropped. Too long is kErrInvalid, badly formed is kErrBadRecord.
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

}  // namespace titles::es
