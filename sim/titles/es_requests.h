// The title service's request handlers and what they share: the service's state, the
// request vectors' readers and writers. Internal to the service.
#pragma once
#include <cstdint>
#include <span>

#include "sim/kernel/service.h"
#include "sim/titles/records.h"
#include "sim/titles/title_db.h"

namespace titles::es {

using tarn::Caller;
using tarn::UserBuffer;
using Vecs = std::span<UserBuffer>;

// Scalars staged in request slots travel in the caller's byte order; each slot vector
// has exactly its width.
inline bool in32(const UserBuffer& b, uint32_t& v) {
    return b.size() == 4 && b.get32(0, v);
}
inline bool in64(const UserBuffer& b, uint64_t& v) {
    return b.size() == 8 && b.get64(0, v);
}
inline bool out32(UserBuffer& b, uint32_t v) {
    return b.size() == 4 && b.put32(0, v);
}

inline ByteSpan span(const UserBuffer& b) {
    return ByteSpan(b.data(), b.null() ? 0 : b.size());
}

// A data vector that must hold count elements of size bytes: exactly that long, non-null,
// count nonzero. 64-bit product so that no count wraps.
inline bool arrayOf(const UserBuffer& b, uint32_t count, uint32_t size) {
    return count != 0 && !b.null() && uint64_t(b.size()) == uint64_t(count) * size;
}

class EsState {
  public:
    EsState(nandfs::FileSystem& fs, uint32_t deviceId) : db(fs, deviceId), deviceId(deviceId) {}
    TitleDatabase db;
    uint32_t deviceId;
    bool booted = false;     // the database's start went through
    bool haveTitle = false;  // the caller's title, set by request 33
    uint64_t currentTitle = 0;
    bool exporting = false;
    uint64_t exportTitle = 0;
};

using Handler = int32_t (*)(EsState&, Vecs in, Vecs out);

// Listings, views, deletions, shared contents, owned titles, the data directory and
// views of records the caller holds (es_queries.cpp).
int32_t getDeviceId(EsState& s, Vecs in, Vecs out);
int32_t countTitles(EsState& s, Vecs in, Vecs out);
int32_t listTitles(EsState& s, Vecs in, Vecs out);
int32_t countContents(EsState& s, Vecs in, Vecs out);
int32_t listContents(EsState& s, Vecs in, Vecs out);
int32_t countTicketViews(EsState& s, Vecs in, Vecs out);
int32_t getTicketViews(EsState& s, Vecs in, Vecs out);
int32_t tmdViewSize(EsState& s, Vecs in, Vecs out);
int32_t getTmdView(EsState& s, Vecs in, Vecs out);
int32_t tmdSize(EsState& s, Vecs in, Vecs out);
int32_t getTmd(EsState& s, Vecs in, Vecs out);
int32_t getTicket(EsState& s, Vecs in, Vecs out);
int32_t ticketSize(EsState& s, Vecs in, Vecs out);
int32_t getTicketEx(EsState& s, Vecs in, Vecs out);
int32_t deleteTitle(EsState& s, Vecs in, Vecs out);
int32_t deleteTicket(EsState& s, Vecs in, Vecs out);
int32_t deleteTitleContent(EsState& s, Vecs in, Vecs out);
int32_t deleteContent(EsState& s, Vecs in, Vecs out);
int32_t countShared(EsState& s, Vecs in, Vecs out);
int32_t listShared(EsState& s, Vecs in, Vecs out);
int32_t deleteShared(EsState& s, Vecs in, Vecs out);
int32_t countOwned(EsState& s, Vecs in, Vecs out);
int32_t listOwned(EsState& s, Vecs in, Vecs out);
int32_t countTmdContents(EsState& s, Vecs in, Vecs out);
int32_t listTmdContents(EsState& s, Vecs in, Vecs out);
int32_t getConsumption(EsState& s, Vecs in, Vecs out);
int32_t getDataDir(EsState& s, Vecs in, Vecs out);
int32_t setUid(EsState& s, Vecs in, Vecs out);
int32_t getTitleId(EsState& s, Vecs in, Vecs out);
int32_t getBootVersion(EsState& s, Vecs in, Vecs out);
int32_t viewOfTicket(EsState& s, Vecs in, Vecs out);
int32_t viewSizeOfTmd(EsState& s, Vecs in, Vecs out);
int32_t viewOfTmd(EsState& s, Vecs in, Vecs out);

// Copies record into out, whose declared size must match its length and hold record.
int32_t putRecord(UserBuffer& out, uint32_t declared, const Bytes& record);
// The ticket a 216-byte view names, with its extension when one is stored.
int32_t ticketOfView(EsState& s, const UserBuffer& view, Bytes& raw);

}  // namespace titles::es
