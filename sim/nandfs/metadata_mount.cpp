// The mount's reading of the metadata ring: the newest whole state, and what damage on the
// way to it cost.
#include <algorithm>
#include <set>

#include "sim/nandfs/bytes.h"
#include "sim/nandfs/metadata.h"
#include "sim/nandfs/metadata_detail.h"

namespace nandfs {

using metadetail::applyDelta;
using metadetail::decodeCheckpoint;
using metadetail::headerOf;
using metadetail::MetaHeader;

namespace {

enum class Seen { kErased, kJunk, kValid };

// One metadata page as the mount found it.
struct Slot {
    Seen seen = Seen::kErased;
    MetaHeader h{};
    std::vector<uint8_t> page;
    PageStats read;  // what reading it needed
};
using BlockSlots = std::vector<Slot>;

// Format 2 writes the last page of every commit twice, so that one damaged page never
// loses a commit silently.
uint32_t copiesOf(uint8_t version) {
    return version == kFormatVersionPlain ? 1 : 2;
}

bool isPart(const Slot& s, uint8_t version, uint32_t part, uint32_t parts, uint64_t seq) {
    return s.seen == Seen::kValid && s.page[7] == version && s.h.kind == kMetaCheckpoint &&
           s.h.part == part && s.h.parts == parts && s.h.seq == seq;
}

bool isDelta(const Slot& s, uint8_t version, uint64_t seq) {
    return s.seen == Seen::kValid && s.page[7] == version && s.h.kind == kMetaDelta &&
           s.h.seq == seq;
}

bool erasedFrom(const BlockSlots& b, size_t from) {
    for (size_t p = from; p < b.size(); p++) {
        if (b[p].seen != Seen::kErased) {
            return false;
        }
    }
    return true;
}

// The pages of a block holding only older states that are neither erased nor valid, after
// its last valid page (a block's pages are written in order, so junk before a page older
// than the mounted state is older still), but for one torn page with only erased pages
// after it (an interrupted program).
uint32_t junkBeyondATornEnd(const BlockSlots& b) {
    size_t from = 0;
    for (size_t p = 0; p < b.size(); p++) {
        if (b[p].seen == Seen::kValid) {
            from = p + 1;
        }
    }
    uint32_t junk = 0;
    for (size_t p = from; p < b.size(); p++) {
        if (b[p].seen == Seen::kJunk && !erasedFrom(b, p + 1)) {
            junk++;
        }
    }
    return junk;
}

// The commit a page belongs to, named by the sequence number of its first page.
uint64_t generationOf(const Slot& s) {
    return s.h.kind == kMetaCheckpoint ? s.h.seq - s.h.part : s.h.seq;
}

std::string generationList(const std::vector<uint64_t>& gens) {
    std::string out;
    for (size_t i = 0; i < gens.size();) {
        size_t j = i;
        while (j + 1 < gens.size() && gens[j + 1] == gens[j] + 1) {
            j++;
        }
        out += (out.empty() ? "" : ", ") + std::to_string(gens[i]);
        if (j > i) {
            out += "-" + std::to_string(gens[j]);
        }
        i = j + 1;
    }
    return out;
}

// The path of node index in nodes; its bare name when its folders are not known.
std::string pathOf(const std::vector<Node>& nodes, uint32_t index) {
    std::string path;
    std::string name = index < nodes.size() ? nodes[index].nameString() : "";
    for (size_t steps = 0; index != 0 && index < nodes.size() && steps < 16; steps++) {
        const Node& n = nodes[index];
        if (n.type == kNodeFree) {
            break;
        }
        path = "/" + n.nameString() + path;
        index = n.parent;
    }
    // A folder that is gone as well: the bare name is what is known.
    return index == 0 ? path : name;
}

// What damage cost: the commits that cannot be reached, named with the files they touched
// (the mounted state overlaid with the lost records, in order).
void describeDamage(MetaDamage& d, const State& mounted, std::vector<const Slot*> lost,
                    uint32_t differing) {
    std::sort(lost.begin(), lost.end(),
              [](const Slot* a, const Slot* b) { return a->h.seq < b->h.seq; });
    std::vector<Node> overlay = mounted.nodes;
    std::vector<uint32_t> touched;
    for (const Slot* s : lost) {
        uint64_t gen = generationOf(*s);
        if (d.lostGenerations.empty() || d.lostGenerations.back() != gen) {
            d.lostGenerations.push_back(gen);
        }
        if (s->h.kind != kMetaDelta || s->h.len < 4) {
            continue;
        }
        const uint8_t* p = &s->page[kMetaHeaderBytes];
        uint32_t count = load16(p);
        if (4 + count * (2 + kNodeBytes) > s->h.len) {
            continue;
        }
        for (uint32_t k = 0; k < count; k++) {
            const uint8_t* e = p + 4 + k * (2 + kNodeBytes);
            uint32_t index = load16(e);
            if (index >= overlay.size()) {
                continue;
            }
            Node n = decodeNode(e + 2);
            if (n.type != kNodeFree) {
                overlay[index] = n;
            }
            if (std::find(touched.begin(), touched.end(), index) == touched.end()) {
                touched.push_back(index);
            }
        }
    }
    std::sort(d.lostGenerations.begin(), d.lostGenerations.end());
    d.lostGenerations.erase(std::unique(d.lostGenerations.begin(), d.lostGenerations.end()),
                            d.lostGenerations.end());
    for (uint32_t index : touched) {
        std::string path = pathOf(overlay, index);
        if (!path.empty() &&
            std::find(d.touched.begin(), d.touched.end(), path) == d.touched.end()) {
            d.touched.push_back(path);
        }
    }
    std::string line =
        "metadata damaged: mounted generation " + std::to_string(d.mountedGeneration);
    size_t n = d.lostGenerations.size();
    if (n > 0) {
        line += "; lost " + std::to_string(n) + (n == 1 ? " later commit" : " later commits") +
                " (generation" + (n == 1 ? " " : "s ") + generationList(d.lostGenerations) + ")";
        if (!d.touched.empty()) {
            line += ", touching";
            for (size_t k = 0; k < d.touched.size() && k < 8; k++) {
                line += (k == 0 ? " " : ", ") + d.touched[k];
            }
            if (d.touched.size() > 8) {
                line += " and " + std::to_string(d.touched.size() - 8) + " more";
            }
        }
    }
    if (d.unreadablePages > 0) {
        line += "; " + std::to_string(d.unreadablePages) +
                (d.unreadablePages == 1 ? " metadata page" : " metadata pages") +
                " damaged or out of place" + (n == 0 ? ": later commits may be lost" : "");
    }
    if (differing > 0) {
        line += "; " + std::to_string(differing) +
                (differing == 1 ? " record whose two copies differ"
                                : " records whose two copies differ");
    }
    d.report = line;
}

}  // namespace

bool loadState(Flash& flash, const std::vector<uint32_t>& metaBlocks, State& state,
               MetaPosition& position, std::string& error, MetaDamage* damage, PageStats* stats) {
    const Geometry& g = flash.geometry();
    const uint32_t ppb = g.pagesPerBlock;
    std::vector<BlockSlots> blocks(metaBlocks.size(), BlockSlots(ppb));
    uint64_t highest = 0;  // of any valid page seen
    for (uint32_t ring = 0; ring < metaBlocks.size(); ring++) {
        for (uint32_t p = 0; p < ppb; p++) {
            Slot& s = blocks[ring][p];
            uint32_t at = metaBlocks[ring] * ppb + p;
            if (readMetaPage(flash, at, s.page, &s.read)) {
                s.seen = Seen::kValid;
                s.h = headerOf(s.page);
                highest = std::max(highest, s.h.seq);
            } else {
                // An erased page read with a flipped bit is no written page: every
                // read of the ring would otherwise risk reporting damage.
                s.seen = pageErased(flash, at, true) ? Seen::kErased : Seen::kJunk;
                s.page.clear();
            }
        }
    }
    // Complete checkpoints; the last part may come from its copy.
    struct Candidate {
        uint64_t seq;
        uint32_t ring;
        uint32_t parts;
        uint8_t version;
        std::vector<uint8_t> payload;
        bool recovered = false;  // one part made again from the parity page
    };
    std::vector<Candidate> candidates;
    for (uint32_t ring = 0; ring < metaBlocks.size(); ring++) {
        const BlockSlots& b = blocks[ring];
        const Slot* head = &b[0];
        uint64_t seq0 = head->h.seq;
        if (!(head->seen == Seen::kValid && head->h.kind == kMetaCheckpoint && head->h.part == 0)) {
            head = &b[1];  // a one-page checkpoint's copy, or part 1 after a lost part 0
            seq0 = head->h.seq - head->h.part;
            const bool copy = head->h.part == 0 && head->h.parts == 1;
            const bool second =
                head->h.part == 1 &&
                checkpointHasParity(head->page.empty() ? 0 : head->page[7], head->h.parts);
            if (!(head->seen == Seen::kValid && head->h.kind == kMetaCheckpoint &&
                  (copy || second) && head->page[7] != kFormatVersionPlain)) {
                continue;
            }
        }
        uint8_t version = head->page[7];
        uint32_t parts = head->h.parts;
        uint32_t copies = copiesOf(version);
        if (parts == 0 || parts + copies - 1 > ppb) {
            continue;
        }
        Candidate c{seq0, ring, parts, version, {}};
        const uint32_t per = g.pageSize - kMetaHeaderBytes;
        const Slot* parity = nullptr;
        if (checkpointHasParity(version, parts) && parts + copies - 1 < ppb) {
            const Slot& p = b[parts + copies - 1];
            if (p.seen == Seen::kValid && p.page[7] == version && p.h.kind == kMetaParity &&
                p.h.part == parts && p.h.parts == parts && p.h.seq == c.seq + parts - 1 &&
                p.h.len == per) {
                parity = &p;
            }
        }
        // Each part from its page (the last from its copy if need be); one part, where a
        // parity page follows, from the others and the parity.
        std::vector<const Slot*> from(parts, nullptr);
        uint32_t missing = parts;
        bool complete = true;
        for (uint32_t part = 0; part < parts && complete; part++) {
            const Slot* s = &b[part];
            if (!isPart(*s, version, part, parts, c.seq + part)) {
                s = part + 1 == parts && copies == 2 &&
                            isPart(b[part + 1], version, part, parts, c.seq + part)
                        ? &b[part + 1]
                        : nullptr;
            }
            if (s == nullptr && parity != nullptr && missing == parts) {
                missing = part;
                continue;
            }
            complete = s != nullptr;
            from[part] = s;
        }
        for (uint32_t part = 0; part < parts && complete; part++) {
            if (part != missing) {
                const Slot* s = from[part];
                c.payload.insert(c.payload.end(), s->page.begin() + kMetaHeaderBytes,
                                 s->page.begin() + kMetaHeaderBytes + s->h.len);
            } else {
                std::vector<uint8_t> area(parity->page.begin() + kMetaHeaderBytes,
                                          parity->page.end());
                for (uint32_t other = 0; other < parts; other++) {
                    if (other == missing) {
                        continue;
                    }
                    for (uint32_t i = 0; i < per; i++) {
                        area[i] ^= from[other]->page[kMetaHeaderBytes + i];
                    }
                }
                uint64_t len = per;
                if (part + 1 == parts) {
                    // the counts at the start of part 0 give the whole payload's size
                    const uint8_t* counts = &from[0]->page[kMetaHeaderBytes];
                    const uint64_t total = 8 + uint64_t(load32(counts)) * kNodeBytes +
                                           uint64_t(load32(counts + 4)) * 8;
                    len = total - uint64_t(part) * per;
                    if (total <= uint64_t(part) * per || len > per) {
                        complete = false;
                        break;
                    }
                }
                c.payload.insert(c.payload.end(), area.begin(), area.begin() + len);
                c.recovered = true;
            }
            const Slot* s = part == missing ? parity : from[part];
            // The last part names all parts by their digest: a part replaced by another
            // well-formed one (of another checkpoint, or forged) breaks it.
            if (part + 1 == parts && version >= kFormatVersionStamped) {
                complete = load32(&s->page[20]) == checksum(c.payload.data(), c.payload.size());
            }
        }
        if (complete) {
            candidates.push_back(std::move(c));
        }
    }
    if (candidates.empty()) {
        error = "no file system on the flash: no valid checkpoint";
        return false;
    }
    auto newest =
        std::max_element(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.seq < b.seq; });
    if (!decodeCheckpoint(newest->payload, g, state, newest->version, error)) {
        return false;
    }
    const uint8_t version = newest->version;
    const uint32_t copies = copiesOf(version);
    const BlockSlots& live = blocks[newest->ring];
    bool unknown = false;
    uint32_t differing = 0;
    uint32_t unreadable = 0, singleCopies = 0;
    std::vector<uint32_t> junkBlocks;
    std::vector<const Slot*> lost;
    // A commit's last page at i and its copy at i + 1: one whole is enough. A copy missing
    // at the very end is a cut between the two writes; anywhere else it is damage the
    // copy made good.
    auto settleCopies = [&](uint32_t i, bool firstOk, bool secondOk) {
        if (copies == 1 || (firstOk && secondOk)) {
            if (copies == 2 && live[i].page != live[i + 1].page) {
                differing++;
            }
            return;
        }
        const Slot& other = live[firstOk ? i + 1 : i];
        bool atEnd = firstOk && erasedFrom(live, i + 2);
        if (atEnd) {
            unknown = true;  // the copy never got written whole
            return;
        }
        if (other.seen == Seen::kValid) {
            unreadable++;  // another page where the copy belongs
            return;
        }
        singleCopies++;
        if (stats != nullptr) {
            stats->fromCopy++;
            stats->rewrite = true;
        }
    };
    uint32_t lastPart = newest->parts - 1;
    if (copies == 2) {
        bool firstOk =
            isPart(live[lastPart], version, lastPart, newest->parts, newest->seq + lastPart);
        bool secondOk =
            isPart(live[lastPart + 1], version, lastPart, newest->parts, newest->seq + lastPart);
        if (firstOk || secondOk) {
            settleCopies(lastPart, firstOk, secondOk);
        }
    }
    uint32_t next = newest->parts + copies - 1;
    if (checkpointHasParity(version, newest->parts)) {
        // A part made again from the parity page, or a parity page lost where pages follow
        // it: nothing lost, one page of redundancy gone. The parity missing or torn at the
        // end of what was written is a cut after the checkpoint was done.
        const Slot& p = live[next];
        const bool parityOk = p.seen == Seen::kValid && p.h.kind == kMetaParity;
        if (newest->recovered) {
            singleCopies++;
            if (stats != nullptr) {
                stats->rewrite = true;
            }
        } else if (!parityOk) {
            if (erasedFrom(live, next + 1)) {
                unknown = true;
            } else if (p.seen == Seen::kValid) {
                unreadable++;  // another page where the parity belongs
            } else {
                singleCopies++;
                if (stats != nullptr) {
                    stats->rewrite = true;
                }
            }
        }
        next++;
    }
    uint64_t seq = newest->seq + newest->parts;
    for (; next + copies - 1 < ppb; next += copies, seq++) {
        bool firstOk = isDelta(live[next], version, seq);
        bool secondOk = copies == 2 && isDelta(live[next + 1], version, seq);
        if (!firstOk && !secondOk) {
            break;
        }
        const Slot& rec = firstOk ? live[next] : live[next + 1];
        if (!applyDelta(rec.page, rec.h.len, state, version, seq)) {
            break;  // well-formed but naming entries out of range: damage, reported below
        }
        settleCopies(next, firstOk, secondOk);
    }
    const uint64_t last = seq - 1;
    // After the last record: erased pages, or one torn page and then erased ones.
    if (!erasedFrom(live, next)) {
        unknown = true;
        bool torn = live[next].seen == Seen::kJunk && erasedFrom(live, next + 1);
        if (!torn) {
            for (uint32_t p = next; p < ppb; p++) {
                if (live[p].seen == Seen::kValid && live[p].h.seq > last) {
                    lost.push_back(&live[p]);
                } else if (live[p].seen != Seen::kErased) {
                    unreadable++;
                }
            }
        }
    }
    // Elsewhere in the ring only older pages, or one interrupted checkpoint: its first
    // parts, one torn or unwritten page, then erased pages.
    for (uint32_t ring = 0; ring < metaBlocks.size(); ring++) {
        if (ring == newest->ring) {
            continue;
        }
        const BlockSlots& b = blocks[ring];
        bool newer = std::any_of(b.begin(), b.end(), [&](const Slot& s) {
            return s.seen == Seen::kValid && s.h.seq > last;
        });
        if (!newer) {
            // Older states only, or none: what a power cut leaves there is at most one
            // torn page after the block's last written one. Any other page that is
            // neither erased nor valid is damage, which may have taken newer commits
            // with it (a block of junk holds nothing to date it by).
            const uint32_t junk = junkBeyondATornEnd(b);
            unreadable += junk;
            if (junk > 0) {
                junkBlocks.push_back(metaBlocks[ring]);
            }
            continue;
        }
        // Its first pages may be erased again by an interrupted erase (which clears a
        // block from its start); the parts that remain each sit at their own page.
        uint32_t p = 0;
        while (p < ppb && b[p].seen == Seen::kErased) {
            p++;
        }
        bool interrupted = false;
        if (p < ppb && b[p].seen == Seen::kValid && b[p].h.kind == kMetaCheckpoint &&
            b[p].h.part == p && b[p].h.seq > last) {
            const Slot& h = b[p];
            const uint64_t seq0 = h.h.seq - p;
            const uint32_t parts = h.h.parts;
            while (p < ppb && p < parts && isPart(b[p], h.page[7], p, parts, seq0 + p)) {
                p++;
            }
            interrupted = p < parts && erasedFrom(b, p + 1);
        }
        if (interrupted) {
            continue;
        }
        size_t newestPage = 0;
        for (size_t p = 0; p < b.size(); p++) {
            if (b[p].seen == Seen::kValid && b[p].h.seq > last) {
                lost.push_back(&b[p]);
                newestPage = p;
            }
        }
        for (size_t p = 0; p < newestPage; p++) {
            unreadable += b[p].seen == Seen::kJunk;
        }
    }
    for (uint32_t b = 0; b < state.fat.size(); b++) {
        if (!blockInUse(state.fat[b])) {
            state.stamps[b] = 0;
        }
    }
    // Blocks allocated next belong to the commit after the mounted state. (Data pages of
    // later generations may be on flash, in blocks this state calls free: a crash of the
    // PC during a write-back shows them as a rolled-back metadata block does, so they are
    // no sign of damage. The allocator passes over blocks written under the stamp it gives.)
    const uint32_t nextStamp = uint32_t(last + 1);
    // Corrections count where they matter: in the pages the mounted state was read from
    // (older blocks are erased in their turn).
    if (stats != nullptr) {
        for (uint32_t p = 0; p < next && p < ppb; p++) {
            stats->corrected += live[p].read.corrected;
            stats->uncorrectable += live[p].read.uncorrectable;
            stats->rewrite |= live[p].read.rewrite;
        }
    }
    if (!lost.empty() || unreadable > 0 || differing > 0) {
        MetaDamage d;
        d.mountedGeneration = last;
        d.unreadablePages = unreadable;
        describeDamage(d, state, lost, differing);
        if (damage != nullptr) {
            *damage = std::move(d);
        }
        if (stats != nullptr) {
            stats->rewrite = true;
        }
    }
    if (damage != nullptr) {
        damage->junkBlocks = junkBlocks;
    }
    if (damage != nullptr && singleCopies > 0) {
        damage->singleCopies = singleCopies;
        damage->redundancy = "metadata redundancy lost: " + std::to_string(singleCopies) +
                             (singleCopies == 1 ? " page" : " pages") +
                             " of the mounted state readable in one copy only, the other "
                             "damaged";
    }
    // A newer but unusable state elsewhere in the ring: what comes next must outrank it,
    // so it starts with a checkpoint of a higher sequence number.
    if (highest >= seq) {
        seq = highest + 1;
        unknown = true;
    }
    position = {newest->ring, next, seq, unknown, version, nextStamp};
    return true;
}

}  // namespace nandfs
