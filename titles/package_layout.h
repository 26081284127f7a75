// Where the parts of a title package lie and whether the import can read them: the one
// reading of the package layout, used by the monitor's `import` and by the host's package
// checker (`vardo-pkg verify`, `info`), so that the two cannot come to read a package
// differently. Freestanding: plain inline functions, no library, no heap.
//
// The file: the 32-byte header of eight big-endian words; the certificate chain, the
// ticket and the TMD back to back from hdrSize (the metadata and the CRL after them,
// which the import never reads); the contents back to back from contentOffset in TMD
// order, each sent as its size's low 32 bits rounded up to 16 (zero padding).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "es/es.h"
#include "es/es_records.h"
#include "runtime/endian.h"

#define PKG_HEADER_SIZE 32u
#define PKG_HDR_SIZE_OFFSET 0u
#define PKG_CONTENT_OFFSET_OFFSET 4u
#define PKG_CERT_SIZE_OFFSET 8u
#define PKG_TICKET_SIZE_OFFSET 12u
#define PKG_TMD_SIZE_OFFSET 16u
#define PKG_META_SIZE_OFFSET 20u
#define PKG_RESERVED_OFFSET 24u
#define PKG_CRL_SIZE_OFFSET 28u

// Every content is sent from contentOffset (the later ones moved down to it), and the
// client sends only from a 32-byte boundary.
#define PKG_CONTENT_ALIGNMENT 32u
// A content travels padded to a multiple of 16 bytes; the padding must be zero.
#define PKG_CONTENT_PADDING 16u

#define PKG_BOOT_TITLE_ID 0x0000000100000001ull

// What keeps the import from reading a package, in the order the import meets them.
enum PkgFault {
    PKG_OK = 0,
    PKG_EMPTY_HEADER,          // hdrSize is 0
    PKG_SHORT_FILE,            // the file is shorter than the header
    PKG_SECTIONS_PAST_FILE,    // the chain, the ticket or the TMD runs past the file
    PKG_NO_CHAIN,              // certSize is 0: nothing could be checked
    PKG_SHORT_TMD,             // tmdSize below the TMD's header
    PKG_SHORT_TICKET,          // ticketSize below the ticket's own length
    PKG_RECORDS_PAST_TMD,      // the content records run past tmdSize
    PKG_BOOT_RECORD_PAST_TMD,  // the boot program's one record runs past tmdSize
    PKG_CONTENTS_PAST_FILE,    // a content the import sends runs past the file
};

// The header's fields and, as far as the reading got, where everything lies.
struct PkgLayout {
    uint64_t length;  // the file's
    uint32_t hdrSize;
    uint32_t contentOffset;
    uint32_t certSize;
    uint32_t ticketSize;
    uint32_t tmdSize;
    uint32_t metaSize;
    uint32_t reserved;
    uint32_t crlSize;
    // From PKG_SECTIONS_PAST_FILE on: where the chain, the ticket and the TMD begin, and
    // where the TMD ends. 64 bits, so that no sum wraps.
    uint64_t certAt;
    uint64_t ticketAt;
    uint64_t tmdAt;
    uint64_t sectionsEnd;
    uint32_t pastSection;  // PKG_SECTIONS_PAST_FILE: 0 the chain, 1 the ticket, 2 the TMD
    // From PKG_RECORDS_PAST_TMD on.
    uint32_t ticketLength;  // the ticket's own length: what the client sends of it
    uint32_t numContents;
    // From PKG_BOOT_RECORD_PAST_TMD on.
    uint64_t contentBytes;  // every record's sent length summed (what the import prints)
    int boot;               // the TMD names the boot program
    uint32_t sent;          // the contents the import sends: the boot program's first only
    uint64_t sentBytes;     // their sent lengths summed
    uint32_t pastContent;   // PKG_CONTENTS_PAST_FILE: the first content past the file
};

// The import's words for a fault ("Bad package: ..."); null for PKG_OK and for the empty
// header, which has a line of its own.
static inline const char* pkgFaultWords(enum PkgFault fault) {
    switch (fault) {
        case PKG_SHORT_FILE:
            return "file shorter than its header";
        case PKG_SECTIONS_PAST_FILE:
            return "sections end past the file";
        case PKG_NO_CHAIN:
            return "no certificate chain";
        case PKG_SHORT_TMD:
            return "TMD shorter than its header";
        case PKG_SHORT_TICKET:
            return "ticket shorter than its length";
        case PKG_RECORDS_PAST_TMD:
        case PKG_BOOT_RECORD_PAST_TMD:
            return "content records end past the TMD";
        case PKG_CONTENTS_PAST_FILE:
            return "contents end past the file";
        default:
            return NULL;
    }
}

// The length a content of this size is sent with: the size's low 32 bits rounded up to
// 16, in the data request's 32-bit length (a size that rounds past it is sent as 0,
// which the client refuses; the TMD checker refuses such sizes first).
static inline uint32_t pkgSentLength(uint32_t sizeLow) {
    return (uint32_t)(((uint64_t)sizeLow + (PKG_CONTENT_PADDING - 1)) &
                      ~(uint64_t)(PKG_CONTENT_PADDING - 1));
}

// The sent length of content i of a TMD whose records lie in it.
static inline uint32_t pkgContentSentLength(const uint8_t* tmd, uint32_t i) {
    return pkgSentLength(tmdContentSizeLow(tmd, i));
}

// True when every byte of a content's padding is zero.
static inline int pkgPaddingIsZero(const uint8_t* padding, uint64_t length) {
    for (uint64_t i = 0; i < length; i++) {
        if (padding[i] != 0) {
            return 0;
        }
    }
    return 1;
}

// True when the contents start where the client may send them from (staging memory
// starts on a far larger boundary, so the offset alone tells).
static inline int pkgContentsAligned(const struct PkgLayout* p) {
    return p->contentOffset % PKG_CONTENT_ALIGNMENT == 0;
}

// The header's fields of a file of at least PKG_HEADER_SIZE bytes, and where the chain,
// the ticket and the TMD begin by them (whether or not they lie in the file).
static inline void pkgPlaceSections(const uint8_t* file, struct PkgLayout* p) {
    p->hdrSize = be32(file + PKG_HDR_SIZE_OFFSET);
    p->contentOffset = be32(file + PKG_CONTENT_OFFSET_OFFSET);
    p->certSize = be32(file + PKG_CERT_SIZE_OFFSET);
    p->ticketSize = be32(file + PKG_TICKET_SIZE_OFFSET);
    p->tmdSize = be32(file + PKG_TMD_SIZE_OFFSET);
    p->metaSize = be32(file + PKG_META_SIZE_OFFSET);
    p->reserved = be32(file + PKG_RESERVED_OFFSET);
    p->crlSize = be32(file + PKG_CRL_SIZE_OFFSET);
    p->certAt = p->hdrSize;
    p->ticketAt = p->certAt + p->certSize;
    p->tmdAt = p->ticketAt + p->ticketSize;
    p->sectionsEnd = p->tmdAt + p->tmdSize;
}

// Reads the layout of the length bytes at file, stopping at the first fault. Reads
// nothing outside the file, and of the ticket and the TMD only what their section holds.
static inline enum PkgFault pkgReadLayout(const uint8_t* file, uint64_t length,
                                          struct PkgLayout* p) {
    *p = PkgLayout{};
    p->length = length;
    if (length >= 4 && be32(file + PKG_HDR_SIZE_OFFSET) == 0) {
        return PKG_EMPTY_HEADER;
    }
    if (length < PKG_HEADER_SIZE) {
        return PKG_SHORT_FILE;
    }
    pkgPlaceSections(file, p);
    if (p->sectionsEnd > length) {
        p->pastSection = p->ticketAt > length ? 0 : p->tmdAt > length ? 1 : 2;
        return PKG_SECTIONS_PAST_FILE;
    }
    if (p->certSize == 0) {
        return PKG_NO_CHAIN;
    }
    if (p->tmdSize < ES_TMD_HEADER_SIZE) {
        return PKG_SHORT_TMD;
    }
    // The client sends the ticket by its own length rule, which must fit its section.
    const uint8_t* ticket = file + p->ticketAt;
    if (p->ticketSize < ES_TICKET_SIZE) {
        return PKG_SHORT_TICKET;
    }
    if (ticketFormatVersion(ticket) != 0 &&
        (p->ticketSize < ES_TICKET_EXTENSION_SIZE_OFFSET + 4 ||
         p->ticketSize < (uint64_t)ES_TICKET_SIZE + ticketExtensionSize(ticket))) {
        return PKG_SHORT_TICKET;
    }
    p->ticketLength = ticketLength(ticket);
    const uint8_t* tmd = file + p->tmdAt;
    p->numContents = tmdNumContents(tmd);
    if (tmdLengthFor(p->numContents) > p->tmdSize) {
        return PKG_RECORDS_PAST_TMD;
    }
    for (uint32_t i = 0; i < p->numContents; i++) {
        p->contentBytes += pkgContentSentLength(tmd, i);
    }
    // The boot program sends its first content whatever the count says.
    p->boot = tmdTitleId(tmd) == PKG_BOOT_TITLE_ID;
    p->sent = p->numContents;
    p->sentBytes = p->contentBytes;
    if (p->boot) {
        if (tmdLengthFor(1) > p->tmdSize) {
            return PKG_BOOT_RECORD_PAST_TMD;
        }
        p->sent = 1;
        p->sentBytes = pkgContentSentLength(tmd, 0);
    }
    if ((uint64_t)p->contentOffset + p->sentBytes > length) {
        uint64_t at = p->contentOffset;
        uint32_t i = 0;
        for (; i < p->sent; i++) {
            at += pkgContentSentLength(tmd, i);
            if (at > length) {
                break;
            }
        }
        p->pastContent = i;
        return PKG_CONTENTS_PAST_FILE;
    }
    return PKG_OK;
}
