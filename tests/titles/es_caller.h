// Makes requests on the title service as a process of either byte order would: scalars
// staged in slots of the caller's order, records and data as plain byte vectors.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "sim/kernel/service.h"
#include "sim/titles/es_service.h"
#include "sim/titles/package.h"
#include "sim/titles/records.h"

namespace titles::test {

// Each request is put together from slot32, slot64, buffer and bytes, sent through call(), and its
// answer read back from the same out buffer with get32, get64 or copy. The buffers point into
// store_, so they must not outlive this object, and store_ grows with each vector until the object
// goes.
class EsCaller {
  public:
    // A failed open leaves handle_ null, which open() reports; call() uses handle_ without a test,
    // so a test that may fail to open has to ask open() first.
    EsCaller(tarn::Service& service, bool bigEndian) : big_(bigEndian) {
        std::unique_ptr<tarn::Resource> r;
        if (service.open(tarn::Caller{1, 0, 0}, "/dev/es", 0, r) == 0) {
            handle_ = std::move(r);
        }
    }
    bool open() const { return handle_ != nullptr; }
    bool big() const { return big_; }

    // Vectors that live as long as the caller.
    tarn::UserBuffer slot32(uint32_t v) {
        tarn::UserBuffer b = buffer(4);
        b.put32(0, v);
        return b;
    }
    tarn::UserBuffer slot64(uint64_t v) {
        tarn::UserBuffer b = buffer(8);
        b.put64(0, v);
        return b;
    }
    // The storage starts as zeros, so an out slot that the service leaves alone reads as 0.
    tarn::UserBuffer buffer(uint32_t size) {
        store_.emplace_back(size, 0);
        return tarn::UserBuffer(store_.back().data(), size, big_);
    }
    // The bytes are copied into store_, so b may be a temporary and is not changed by the request.
    tarn::UserBuffer bytes(const Bytes& b) {
        store_.push_back(b);
        return tarn::UserBuffer(store_.back().data(), uint32_t(b.size()), big_);
    }
    static tarn::UserBuffer none() { return tarn::UserBuffer(); }

    int32_t call(uint32_t request, std::vector<tarn::UserBuffer> in,
                 std::vector<tarn::UserBuffer> out) {
        return handle_->ioctlv(tarn::Caller{1, 0, 0}, request, in, out);
    }

    static uint32_t get32(const tarn::UserBuffer& b) {
        uint32_t v = 0;
        b.get32(0, v);
        return v;
    }
    static uint64_t get64(const tarn::UserBuffer& b, uint32_t off = 0) {
        uint64_t v = 0;
        b.get64(off, v);
        return v;
    }
    static Bytes copy(const tarn::UserBuffer& b) { return Bytes(b.data(), b.data() + b.size()); }

    // The monitor's two-call patterns.
    int32_t count(uint32_t request, uint64_t titleId, uint32_t& n) {
        tarn::UserBuffer out = buffer(4);
        int32_t rc = call(request, {slot64(titleId)}, {out});
        n = get32(out);
        return rc;
    }
    // Request 14 gives the number of ids and request 15 fills a list of that many: 300 titles need
    // 2400 bytes, with id i at offset i * 8. When request 15 fails, ids is left empty.
    int32_t titles(std::vector<uint64_t>& ids) {
        tarn::UserBuffer c = buffer(4);
        int32_t rc = call(14, {}, {c});
        if (rc != 0 || get32(c) == 0) {
            ids.clear();
            return rc;
        }
        uint32_t n = get32(c);
        tarn::UserBuffer list = buffer(n * 8);
        rc = call(15, {slot32(n)}, {list});
        ids.clear();
        for (uint32_t i = 0; rc == 0 && i < n; i++) {
            ids.push_back(get64(list, i * 8));
        }
        return rc;
    }
    // The count here is the view's size in bytes. If that first call fails, view keeps its old
    // value; if the second fails, view still takes the buffer, so look at the result first.
    int32_t tmdView(uint64_t titleId, Bytes& view) {
        uint32_t size;
        int32_t rc = count(20, titleId, size);
        if (rc != 0) {
            return rc;
        }
        tarn::UserBuffer b = buffer(size);
        rc = call(21, {slot64(titleId), slot32(size)}, {b});
        view = copy(b);
        return rc;
    }
    int32_t ticketViews(uint64_t titleId, std::vector<Bytes>& views) {
        uint32_t n;
        int32_t rc = count(18, titleId, n);
        views.clear();
        if (rc != 0 || n == 0) {
            return rc;
        }
        tarn::UserBuffer b = buffer(n * kTicketViewSize);
        rc = call(19, {slot64(titleId), slot32(n)}, {b});
        for (uint32_t i = 0; i < n; i++) {
            views.emplace_back(b.data() + i * kTicketViewSize,
                               b.data() + (i + 1) * kTicketViewSize);
        }
        return rc;
    }
    // With no contents the second request is not sent and 0 is returned with an empty list.
    int32_t contents(uint64_t titleId, std::vector<uint32_t>& ids) {
        uint32_t n;
        int32_t rc = count(16, titleId, n);
        ids.clear();
        if (rc != 0 || n == 0) {
            return rc;
        }
        tarn::UserBuffer b = buffer(n * 4);
        rc = call(17, {slot64(titleId), slot32(n)}, {b});
        for (uint32_t i = 0; i < n; i++) {
            uint32_t v = 0;
            b.get32(i * 4, v);
            ids.push_back(v);
        }
        return rc;
    }

    // The import road of the monitor: ticket, title init, each content padded to 16 bytes
    // in one data request, done. Returns the first nonzero (or negative begin) result.
    int32_t importPackage(const Package& p) {
        tarn::UserBuffer chain = bytes(p.certChain);
        int32_t rc = call(1, {bytes(p.ticketRaw), chain, none()}, {});
        if (rc != 0) {
            return rc;
        }
        rc = call(2, {bytes(p.tmdRaw), chain, none(), slot32(1)}, {});
        if (rc != 0) {
            return rc;
        }
        for (size_t i = 0; i < p.contents.size(); i++) {
            // The result is a handle for requests 4 and 5, so 0 and above are good and just a
            // negative value is an error.
            int32_t h = call(3, {slot64(p.tmd.titleId), slot32(p.tmd.contents[i].contentId)}, {});
            if (h < 0) {
                return h;
            }
            Bytes data = p.contents[i];
            // A content of 20 bytes is sent as 32, the last 12 of them zero; p itself stays
            // unpadded.
            data.resize(roundUp16(data.size()), 0);
            rc = call(4, {slot32(uint32_t(h)), bytes(data)}, {});
            if (rc < 0) {
                return rc;
            }
            rc = call(5, {slot32(uint32_t(h))}, {});
            if (rc != 0) {
                return rc;
            }
        }
        return call(6, {}, {});
    }

  private:
    bool big_;
    std::unique_ptr<tarn::Resource> handle_;
    // A deque leaves its elements in place when it grows at the end, so buffers handed out earlier
    // stay good.
    std::deque<Bytes> store_;
};

}  // namespace titles::test
