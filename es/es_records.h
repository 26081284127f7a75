// Field accessors for the title service's wire records: the raw TMD, the raw ticket, the
// TMD view and the ticket view. Every field is big-endian on every board, so fields are
// read byte by byte (runtime/endian.h), never through a cast struct.
// Plain inline functions: usable from the monitor (freestanding) and the device model.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "es/es.h"
#include "runtime/endian.h"

// Raw TMD: a 484-byte header, then 36-byte content records.
#define ES_TMD_TITLE_ID_OFFSET 396u
#define ES_TMD_NUM_CONTENTS_OFFSET 478u
#define ES_TMD_CONTENTS_OFFSET 484u
#define ES_TMD_CONTENT_ID_OFFSET 0u         // in a content record
#define ES_TMD_CONTENT_SIZE_OFFSET 8u       // in a content record, u64
#define ES_TMD_CONTENT_SIZE_LOW_OFFSET 12u  // its low 32 bits

// Raw ticket: 676 bytes, and an extension directly after them when the format version
// is not 0. The extension states its own whole length 4 bytes into it.
#define ES_TICKET_FORMAT_VERSION_OFFSET 444u
#define ES_TICKET_ID_OFFSET 464u
#define ES_TICKET_EXTENSION_OFFSET 676u
#define ES_TICKET_EXTENSION_SIZE_OFFSET 680u

// TMD view: a 92-byte head, then 16-byte content records.
#define ES_TMD_VIEW_VERSION_OFFSET 0u
#define ES_TMD_VIEW_SYS_VERSION_OFFSET 4u
#define ES_TMD_VIEW_TITLE_ID_OFFSET 12u
#define ES_TMD_VIEW_TITLE_TYPE_OFFSET 20u
#define ES_TMD_VIEW_GROUP_ID_OFFSET 24u
#define ES_TMD_VIEW_TITLE_VERSION_OFFSET 88u
#define ES_TMD_VIEW_NUM_CONTENTS_OFFSET 90u
#define ES_TMD_VIEW_CONTENTS_OFFSET 92u
#define ES_TMD_VIEW_CONTENT_ID_OFFSET 0u  // in a view content record
#define ES_TMD_VIEW_CONTENT_INDEX_OFFSET 4u
#define ES_TMD_VIEW_CONTENT_TYPE_OFFSET 6u
#define ES_TMD_VIEW_CONTENT_SIZE_OFFSET 8u

// Ticket view: 216 bytes.
#define ES_TICKET_VIEW_VERSION_OFFSET 0u
#define ES_TICKET_VIEW_TICKET_ID_OFFSET 4u
#define ES_TICKET_VIEW_DEVICE_ID_OFFSET 12u
#define ES_TICKET_VIEW_TITLE_ID_OFFSET 16u
#define ES_TICKET_VIEW_SYS_ACCESS_MASK_OFFSET 24u
#define ES_TICKET_VIEW_TICKET_VERSION_OFFSET 26u
#define ES_TICKET_VIEW_ACCESS_TITLE_ID_OFFSET 28u
#define ES_TICKET_VIEW_ACCESS_TITLE_MASK_OFFSET 32u
#define ES_TICKET_VIEW_LICENSE_TYPE_OFFSET 36u
#define ES_TICKET_VIEW_CIDX_MASK_OFFSET 86u
#define ES_TICKET_VIEW_CIDX_MASK_SIZE 64u

// The layout holds together: fields end where the next begins, and records end where
// their sizes say.
static_assert(ES_TMD_NUM_CONTENTS_OFFSET + 2 + 4 == ES_TMD_CONTENTS_OFFSET, "TMD header");
static_assert(ES_TMD_CONTENTS_OFFSET == ES_TMD_HEADER_SIZE, "TMD header size");
static_assert(ES_TMD_CONTENT_SIZE_OFFSET + 8 + 20 == ES_CONTENT_RECORD_SIZE, "TMD content");
static_assert(ES_MAX_TMD_SIZE == 18916u, "largest TMD");
static_assert(ES_TICKET_ID_OFFSET + 8 + 204 == ES_TICKET_SIZE, "ticket");
static_assert(ES_TICKET_EXTENSION_OFFSET == ES_TICKET_SIZE, "ticket extension");
static_assert(ES_TMD_VIEW_NUM_CONTENTS_OFFSET + 2 == ES_TMD_VIEW_HEAD_SIZE, "TMD view head");
static_assert(ES_TMD_VIEW_CONTENTS_OFFSET == ES_TMD_VIEW_HEAD_SIZE, "TMD view contents");
static_assert(ES_TMD_VIEW_CONTENT_SIZE_OFFSET + 8 == ES_TMD_VIEW_CONTENT_SIZE, "view content");
static_assert(ES_TICKET_VIEW_CIDX_MASK_OFFSET + ES_TICKET_VIEW_CIDX_MASK_SIZE + 66 ==
                  ES_TICKET_VIEW_SIZE,
              "ticket view");
static_assert(sizeof(TicketView) == ES_TICKET_VIEW_SIZE, "ticket views pack with no gap");
static_assert(sizeof(TmdView) == ES_TMD_VIEW_HEAD_SIZE, "TMD view head");

static inline const uint8_t* esRecordBytes(const void* record, uint32_t offset) {
    return (const uint8_t*)record + offset;
}

// Raw TMD.

// The title ID the TMD describes.
static inline uint64_t tmdTitleId(const void* tmd) {
    return be64(esRecordBytes(tmd, ES_TMD_TITLE_ID_OFFSET));
}
// The number of content records after the header (unsigned 16 bits, not limited here).
static inline uint16_t tmdNumContents(const void* tmd) {
    return be16(esRecordBytes(tmd, ES_TMD_NUM_CONTENTS_OFFSET));
}
// Content record i (from 0).
static inline const uint8_t* tmdContent(const void* tmd, uint32_t i) {
    return esRecordBytes(tmd, ES_TMD_CONTENTS_OFFSET + ES_CONTENT_RECORD_SIZE * i);
}
static inline uint32_t tmdContentId(const void* tmd, uint32_t i) {
    return be32(tmdContent(tmd, i) + ES_TMD_CONTENT_ID_OFFSET);
}
// The whole 64-bit size of content i.
static inline uint64_t tmdContentSize(const void* tmd, uint32_t i) {
    return be64(tmdContent(tmd, i) + ES_TMD_CONTENT_SIZE_OFFSET);
}
// The low 32 bits of the size of content i (what an import sends).
static inline uint32_t tmdContentSizeLow(const void* tmd, uint32_t i) {
    return be32(tmdContent(tmd, i) + ES_TMD_CONTENT_SIZE_LOW_OFFSET);
}
// A TMD's length by its content count: 484 + 36 per content.
static inline uint32_t tmdLengthFor(uint32_t numContents) {
    return ES_TMD_HEADER_SIZE + ES_CONTENT_RECORD_SIZE * numContents;
}

// Raw ticket.

static inline uint8_t ticketFormatVersion(const void* ticket) {
    return *esRecordBytes(ticket, ES_TICKET_FORMAT_VERSION_OFFSET);
}
static inline uint64_t ticketId(const void* ticket) {
    return be64(esRecordBytes(ticket, ES_TICKET_ID_OFFSET));
}
// The extension's whole length; meaningful only when the format version is not 0.
static inline uint32_t ticketExtensionSize(const void* ticket) {
    return be32(esRecordBytes(ticket, ES_TICKET_EXTENSION_SIZE_OFFSET));
}
// The ticket's length: 676, plus the extension's length when the format version is not 0.
static inline uint32_t ticketLength(const void* ticket) {
    if (ticketFormatVersion(ticket) == 0) {
        return ES_TICKET_SIZE;
    }
    return ES_TICKET_SIZE + ticketExtensionSize(ticket);
}

// TMD view.

static inline uint8_t tmdViewVersion(const TmdView* view) {
    return *esRecordBytes(view, ES_TMD_VIEW_VERSION_OFFSET);
}
static inline uint64_t tmdViewSysVersion(const TmdView* view) {
    return be64(esRecordBytes(view, ES_TMD_VIEW_SYS_VERSION_OFFSET));
}
static inline uint64_t tmdViewTitleId(const TmdView* view) {
    return be64(esRecordBytes(view, ES_TMD_VIEW_TITLE_ID_OFFSET));
}
// The title type, which is shown signed.
static inline int32_t tmdViewTitleType(const TmdView* view) {
    return (int32_t)be32(esRecordBytes(view, ES_TMD_VIEW_TITLE_TYPE_OFFSET));
}
static inline uint16_t tmdViewGroupId(const TmdView* view) {
    return be16(esRecordBytes(view, ES_TMD_VIEW_GROUP_ID_OFFSET));
}
static inline uint16_t tmdViewTitleVersion(const TmdView* view) {
    return be16(esRecordBytes(view, ES_TMD_VIEW_TITLE_VERSION_OFFSET));
}
static inline uint16_t tmdViewNumContents(const TmdView* view) {
    return be16(esRecordBytes(view, ES_TMD_VIEW_NUM_CONTENTS_OFFSET));
}
// Content record k (from 0) of the view.
static inline const uint8_t* tmdViewContent(const TmdView* view, uint32_t k) {
    return esRecordBytes(view, ES_TMD_VIEW_CONTENTS_OFFSET + ES_TMD_VIEW_CONTENT_SIZE * k);
}
static inline uint32_t tmdViewContentId(const TmdView* view, uint32_t k) {
    return be32(tmdViewContent(view, k) + ES_TMD_VIEW_CONTENT_ID_OFFSET);
}
static inline uint16_t tmdViewContentIndex(const TmdView* view, uint32_t k) {
    return be16(tmdViewContent(view, k) + ES_TMD_VIEW_CONTENT_INDEX_OFFSET);
}
static inline uint16_t tmdViewContentType(const TmdView* view, uint32_t k) {
    return be16(tmdViewContent(view, k) + ES_TMD_VIEW_CONTENT_TYPE_OFFSET);
}
static inline uint64_t tmdViewContentSize(const TmdView* view, uint32_t k) {
    return be64(tmdViewContent(view, k) + ES_TMD_VIEW_CONTENT_SIZE_OFFSET);
}

// Ticket view.

static inline uint8_t ticketViewVersion(const TicketView* view) {
    return view->raw[ES_TICKET_VIEW_VERSION_OFFSET];
}
static inline uint64_t ticketViewTicketId(const TicketView* view) {
    return be64(view->raw + ES_TICKET_VIEW_TICKET_ID_OFFSET);
}
static inline uint32_t ticketViewDeviceId(const TicketView* view) {
    return be32(view->raw + ES_TICKET_VIEW_DEVICE_ID_OFFSET);
}
static inline uint64_t ticketViewTitleId(const TicketView* view) {
    return be64(view->raw + ES_TICKET_VIEW_TITLE_ID_OFFSET);
}
static inline uint16_t ticketViewSysAccessMask(const TicketView* view) {
    return be16(view->raw + ES_TICKET_VIEW_SYS_ACCESS_MASK_OFFSET);
}
static inline uint16_t ticketViewTicketVersion(const TicketView* view) {
    return be16(view->raw + ES_TICKET_VIEW_TICKET_VERSION_OFFSET);
}
static inline uint32_t ticketViewAccessTitleId(const TicketView* view) {
    return be32(view->raw + ES_TICKET_VIEW_ACCESS_TITLE_ID_OFFSET);
}
static inline uint32_t ticketViewAccessTitleMask(const TicketView* view) {
    return be32(view->raw + ES_TICKET_VIEW_ACCESS_TITLE_MASK_OFFSET);
}
static inline uint8_t ticketViewLicenseType(const TicketView* view) {
    return view->raw[ES_TICKET_VIEW_LICENSE_TYPE_OFFSET];
}
// The 64 bytes of the content index mask, in stored order.
static inline const uint8_t* ticketViewCidxMask(const TicketView* view) {
    return view->raw + ES_TICKET_VIEW_CIDX_MASK_OFFSET;
}
