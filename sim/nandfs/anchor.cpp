// The anchor: the small record, kept twice, that names the blocks of the metadata ring,
// so that the mount reads those and no others (a block that left the ring may still open
// with an older checkpoint until it is erased for data).
#include <algorithm>

#include "sim/nandfs/bytes.h"
#include "sim/nandfs/metadata.h"
#include "sim/nandfs/metadata_detail.h"

namespace nandfs {

using metadetail::headerOf;

std::vector<uint32_t> anchorCandidates(const Flash& flash) {
    std::vector<uint32_t> candidates;
    uint32_t good = 0;
    for (uint32_t b = 0; b < flash.geometry().blockCount && candidates.size() < kAnchorRange; b++) {
        if (!flash.isBad(b) && good++ >= kMetaBlocks) {
            candidates.push_back(b);
        }
    }
    // A flash this small keeps its ring in place: two blocks more would be a large share
    // of it, and a ring that moved could only move among a handful of blocks.
    if (candidates.size() < kAnchorRange) {
        candidates.clear();
    }
    return candidates;
}

std::vector<uint32_t> anchorPlaces(const Flash& flash) {
    std::vector<uint32_t> places = anchorCandidates(flash);
    places.resize(std::min<size_t>(places.size(), kAnchorCopies));
    return places;
}

std::vector<uint8_t> buildAnchorPage(uint32_t pageSize, uint64_t seq,
                                     const std::vector<uint32_t>& ring,
                                     const std::vector<uint32_t>& places, uint8_t version) {
    std::vector<uint32_t> words{uint32_t(ring.size())};
    words.insert(words.end(), ring.begin(), ring.end());
    const size_t count = words.size();
    words.push_back(0);
    for (uint32_t b : places) {
        if (b != kNoPlace) {
            words.push_back(b);
            words[count]++;
        }
    }
    std::vector<uint8_t> payload(4 * words.size());
    for (size_t k = 0; k < words.size(); k++) {
        store32(&payload[4 * k], words[k]);
    }
    return buildMetaPage(pageSize, kMetaAnchor, 0, 1, seq, payload.data(), uint32_t(payload.size()),
                         version);
}

namespace {

// The ring and places an anchor page names, when it names a ring that can be (at most
// kMetaBlocks good blocks) and one or two places among the candidates, none in the ring.
bool namedBy(const std::vector<uint8_t>& page, const Flash& flash,
             const std::vector<uint32_t>& candidates, std::vector<uint32_t>& ring,
             std::vector<uint32_t>& places) {
    const uint32_t len = load32(&page[16]);
    const uint8_t* p = &page[kMetaHeaderBytes];
    if (page[4] != kMetaAnchor || len < 8 || len % 4 != 0) {
        return false;
    }
    const uint32_t count = load32(p);
    if (count == 0 || count > kMetaBlocks || 8 + 4 * count > len) {
        return false;
    }
    const uint32_t held = load32(p + 4 + 4 * count);
    if (held == 0 || held > kAnchorCopies || len != 8 + 4 * (count + held)) {
        return false;
    }
    std::vector<uint32_t> named;
    for (uint32_t k = 0; k < count + held; k++) {
        const uint32_t b = load32(p + 4 + 4 * k + (k >= count ? 4 : 0));
        if (b >= flash.geometry().blockCount || flash.isBad(b) ||
            std::find(named.begin(), named.end(), b) != named.end() ||
            (k >= count &&
             std::find(candidates.begin(), candidates.end(), b) == candidates.end())) {
            return false;
        }
        named.push_back(b);
    }
    ring.assign(named.begin(), named.begin() + count);
    std::sort(ring.begin(), ring.end());
    places.assign(named.begin() + count, named.end());
    places.resize(kAnchorCopies, kNoPlace);
    return true;
}

enum class Seen { kErased, kJunk, kValid };

// Every page of one block that may hold a copy.
struct CopyPages {
    uint32_t block = kNoPlace;
    std::vector<Seen> seen;
    std::vector<uint64_t> seqs;
    uint32_t next = 0;
};

}  // namespace

bool readAnchor(Flash& flash, Anchor& anchor) {
    anchor = Anchor{};
    const std::vector<uint32_t> candidates = anchorCandidates(flash);
    const uint32_t ppb = flash.geometry().pagesPerBlock;
    std::vector<CopyPages> read;
    std::vector<uint8_t> page;
    std::vector<uint32_t> ring, places;
    auto readCopy = [&](uint32_t block) {
        CopyPages c{block, std::vector<Seen>(ppb, Seen::kErased), std::vector<uint64_t>(ppb, 0), 0};
        for (uint32_t p = 0; p < ppb; p++) {
            const uint32_t at = block * ppb + p;
            if (readMetaPage(flash, at, page) && namedBy(page, flash, candidates, ring, places)) {
                c.seen[p] = Seen::kValid;
                c.seqs[p] = headerOf(page).seq;
                if (!anchor.found || c.seqs[p] > anchor.seq) {
                    anchor.found = true;
                    anchor.seq = c.seqs[p];
                    anchor.ring = ring;
                    anchor.places = places;
                    anchor.page = page;
                }
            } else if (!pageErased(flash, at, true)) {
                c.seen[p] = Seen::kJunk;
            }
            if (c.seen[p] != Seen::kErased) {
                c.next = p + 1;
            }
        }
        read.push_back(std::move(c));
    };
    // A copy opens with an anchor page (its pages are written in order from the first).
    for (uint32_t b : candidates) {
        if (readMetaPage(flash, b * ppb, page) && namedBy(page, flash, candidates, ring, places)) {
            readCopy(b);
        }
    }
    if (!anchor.found) {
        return false;
    }
    // The newest page names its places: one whose first page was damaged is read too.
    for (uint32_t b : std::vector<uint32_t>(anchor.places)) {
        if (b != kNoPlace && std::none_of(read.begin(), read.end(),
                                          [&](const CopyPages& c) { return c.block == b; })) {
            readCopy(b);
        }
    }
    for (uint32_t k = 0; k < kAnchorCopies; k++) {
        auto c = std::find_if(read.begin(), read.end(),
                              [&](const CopyPages& r) { return r.block == anchor.places[k]; });
        if (c == read.end()) {
            continue;
        }
        anchor.next[k] = c->next;
        // Pages are appended in order, each newer than the last. A copy that lacks the
        // newest page but keeps older ones in order is what cuts leave (between the two
        // copies' writes, or of an erase, perhaps with torn pages at its end); a copy with
        // no anchor page left, or with pages out of order, was damaged.
        uint64_t newest = 0;
        bool valid = false, inOrder = true;
        for (uint32_t p = 0; p < ppb; p++) {
            if (c->seen[p] == Seen::kValid) {
                anchor.holds[k] |= c->seqs[p] == anchor.seq;
                inOrder &= !valid || c->seqs[p] > newest;
                newest = std::max(newest, c->seqs[p]);
                valid = true;
            }
        }
        anchor.damaged[k] = !anchor.holds[k] && (!inOrder || (!valid && c->next > 0));
    }
    return true;
}

}  // namespace nandfs
