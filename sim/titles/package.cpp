#include "sim/titles/package.h"

#include <set>
#include <stdexcept>

namespace titles {
namespace {

bool fail(DecodeError& error, std::string what) {
    error.what = std::move(what);
    return false;
}

std::string num(uint64_t v) {
    return std::to_string(v);
}

void append(Bytes& out, const Bytes& b) {
    out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

uint64_t defaultTicketId(uint64_t titleId) {
    // Unique per title and recognisable in listings. Fixtures and their transcripts
    // depend on this value: keep it.
    return (uint64_t(0x7a11) << 48) ^ titleId;
}

Tmd buildTmd(const PackageRecipe& recipe) {
    if (recipe.contents.size() > kMaxContents) {
        throw std::invalid_argument("more than 512 contents");
    }
    if (recipe.boot && recipe.contents.size() != 1) {
        throw std::invalid_argument("the boot program has exactly one content");
    }
    Tmd tmd;
    tmd.issuer = tmdIssuer();
    tmd.sysVersion = recipe.sysVersion;
    tmd.titleId = recipe.boot ? kBootTitleId : recipe.titleId;
    tmd.titleType = recipe.titleType;
    tmd.groupId = recipe.groupId;
    tmd.accessRights = recipe.accessRights;
    tmd.titleVersion = recipe.titleVersion;
    std::set<uint32_t> ids;
    for (const ContentInput& in : recipe.contents) {
        if (!ids.insert(in.contentId).second) {
            throw std::invalid_argument("content ID " + num(in.contentId) + " given twice");
        }
        ContentRecord c;
        c.contentId = in.contentId;
        c.index = in.index;
        c.type = in.type;
        c.size = in.data.size();
        c.hash = sha1(in.data);
        tmd.contents.push_back(c);
    }
    return tmd;
}

Ticket buildTicket(const PackageRecipe& recipe) {
    const TicketFields& f = recipe.ticket;
    Ticket t;
    t.issuer = ticketIssuer();
    t.titleId = recipe.boot ? kBootTitleId : recipe.titleId;
    t.ticketId = f.ticketId != 0 ? f.ticketId : defaultTicketId(t.titleId);
    t.deviceId = f.deviceId;
    t.sysAccessMask = f.sysAccessMask;
    t.ticketVersion = f.ticketVersion;
    t.accessTitleId = f.accessTitleId;
    t.accessTitleMask = f.accessTitleMask;
    t.licenseType = f.licenseType;
    if (f.cidxMask) {
        t.cidxMask = *f.cidxMask;
    } else {
        // Bit i (most significant first) grants the content of index i.
        for (const ContentInput& c : recipe.contents) {
            if (c.index < kCidxMaskSize * 8) {
                t.cidxMask[c.index / 8] |= uint8_t(0x80 >> (c.index % 8));
            }
        }
    }
    if (!f.extension.empty()) {
        t.formatVersion = 1;
        t.extension = f.extension;
    }
    return t;
}

Bytes buildPackage(const PackageRecipe& recipe) {
    Tmd tmd = buildTmd(recipe);
    Bytes tmdRaw = encodeTmd(tmd);
    Bytes ticketRaw = encodeTicket(buildTicket(recipe));
    Bytes chain = standardCertChain();

    PackageHeader h;
    h.certSize = uint32_t(chain.size());
    h.ticketSize = uint32_t(ticketRaw.size());
    h.tmdSize = uint32_t(tmdRaw.size());
    h.metaSize = uint32_t(recipe.meta.size());
    uint64_t sectionsEnd = uint64_t(h.hdrSize) + h.certSize + h.ticketSize + h.tmdSize + h.metaSize;
    h.contentOffset = uint32_t(roundUp32(sectionsEnd));

    Bytes file = encodePackageHeader(h);
    append(file, chain);
    append(file, ticketRaw);
    append(file, tmdRaw);
    append(file, recipe.meta);
    file.resize(h.contentOffset, 0);
    for (const ContentInput& c : recipe.contents) {
        append(file, c.data);
        file.resize(roundUp16(file.size()), 0);
    }
    return file;
}

bool parsePackage(ByteSpan file, Package& pkg, DecodeError& error) {
    Package p;
    if (!decodePackageHeader(file, p.header, error)) {
        return false;
    }
    const PackageHeader& h = p.header;
    uint64_t size = file.size();
    if (h.hdrSize < kPackageHeaderSize) {
        return fail(error, "hdrSize " + num(h.hdrSize) + " is below 32");
    }
    // Sections, in file order; 64-bit sums so that no length wraps.
    struct Section {
        const char* name;
        uint32_t length;
        Bytes* into;
    };
    Section sections[] = {{"certificate chain", h.certSize, &p.certChain},
                          {"ticket", h.ticketSize, &p.ticketRaw},
                          {"TMD", h.tmdSize, &p.tmdRaw},
                          {"metadata", h.metaSize, &p.meta},
                          {"CRL", h.crlSize, nullptr}};
    uint64_t off = h.hdrSize;
    for (const Section& s : sections) {
        if (off + s.length > size) {
            return fail(error, std::string(s.name) + " at " + num(off) + " of " + num(s.length) +
                                   " bytes runs past the end of the " + num(size) + "-byte file");
        }
        if (s.into != nullptr) {
            s.into->assign(file.begin() + off, file.begin() + off + s.length);
        }
        off += s.length;
    }
    if (h.contentOffset % 32 != 0) {
        return fail(error, "contentOffset " + num(h.contentOffset) + " is not a multiple of 32");
    }
    if (h.contentOffset < off) {
        return fail(error, "contentOffset " + num(h.contentOffset) +
                               " lies inside the sections, which end at " + num(off));
    }
    if (h.contentOffset > size) {
        return fail(error, "contentOffset " + num(h.contentOffset) + " is past the end of the " +
                               num(size) + "-byte file");
    }
    if (!decodeTicket(p.ticketRaw, p.ticket, error) || !decodeTmd(p.tmdRaw, p.tmd, error)) {
        return false;
    }
    if (!verifyCertChain(p.certChain, {p.tmd.issuer, p.ticket.issuer}, error)) {
        return false;
    }
    if (p.ticket.titleId != p.tmd.titleId) {
        return fail(error, "ticket title ID does not match the TMD's");
    }
    if (p.tmd.titleId == kBootTitleId && p.tmd.contents.empty()) {
        return fail(error, "boot program without a content");
    }
    std::set<uint32_t> ids;
    uint64_t at = h.contentOffset;
    for (size_t i = 0; i < p.tmd.contents.size(); i++) {
        const ContentRecord& c = p.tmd.contents[i];
        if (!ids.insert(c.contentId).second) {
            return fail(
                error, "content " + num(i) + ": content ID " + num(c.contentId) + " appears twice");
        }
        uint64_t padded = roundUp16(c.size);
        if (c.size > size || at + padded > size) {
            return fail(error, "content " + num(i) + " at " + num(at) + " of " + num(c.size) +
                                   " bytes (" + num(padded) + " padded) runs past the end of the " +
                                   num(size) + "-byte file");
        }
        ByteSpan data = file.subspan(at, c.size);
        if (sha1(data) != c.hash) {
            return fail(error, "content " + num(i) + " (ID " + num(c.contentId) +
                                   "): hash does not match its TMD record");
        }
        p.contents.emplace_back(data.begin(), data.end());
        at += padded;
    }
    if (at != size) {
        return fail(error, num(size - at) + " bytes after the last content");
    }
    pkg = std::move(p);
    return true;
}

}  // namespace titles
