// Title-service client: one vectored request on "/dev/es" per operation.
#pragma once
#include <stddef.h>
#include <stdint.h>

#define ES_ERR_INVALID (-1017)
#define ES_ERR_UNSUPPORTED (-1019)

// Raw TMD and raw ticket sizes (big-endian wire records).
#define ES_TMD_HEADER_SIZE 484u
#define ES_CONTENT_RECORD_SIZE 36u
#define ES_MAX_CONTENTS 512u
#define ES_MAX_TMD_SIZE (ES_TMD_HEADER_SIZE + ES_CONTENT_RECORD_SIZE * ES_MAX_CONTENTS)
#define ES_TICKET_SIZE 676u
#define ES_TICKET_VIEW_SIZE 216u
#define ES_TMD_VIEW_HEAD_SIZE 92u
#define ES_TMD_VIEW_CONTENT_SIZE 16u

// Views are wire records: read their fields with the accessors of es/es_records.h.
struct TicketView {
    uint8_t raw[ES_TICKET_VIEW_SIZE];
};
struct TmdView {
    uint8_t head[ES_TMD_VIEW_HEAD_SIZE];  // content records of 16 bytes follow
};

int32_t ES_InitLib(void);
int32_t ES_CloseLib(void);

int32_t ES_GetDeviceId(uint32_t* deviceId);
int32_t ES_ListTitlesOnCard(uint64_t* titleIds, uint32_t* count);
int32_t ES_ListTitleContentsOnCard(uint64_t titleId, uint32_t* contentIds, uint32_t* count);
int32_t ES_GetTicketViews(uint64_t titleId, TicketView* views, uint32_t* count);
int32_t ES_GetTmdView(uint64_t titleId, TmdView* view, uint32_t* size);
int32_t ES_DeleteTitle(uint64_t titleId);
int32_t ES_DeleteTicket(const TicketView* view);
int32_t ES_ImportTicket(const void* ticket, const void* certs, uint32_t certSize, const void* crl,
                        uint32_t crlSize, uint32_t mode);
int32_t ES_ImportTitleInit(const void* tmd, uint32_t tmdSize, const void* certs, uint32_t certSize,
                           const void* crl, uint32_t crlSize, uint32_t mode, uint32_t option);
int32_t ES_ImportContentBegin(uint64_t titleId, uint32_t contentId);
int32_t ES_ImportContentData(int32_t contentFd, const void* data, uint32_t size);
int32_t ES_ImportContentEnd(int32_t contentFd);
int32_t ES_ImportTitleDone(void);
int32_t ES_ImportBoot(const void* ticket, const void* ticketCerts, uint32_t ticketCertSize,
                      const void* tmd, uint32_t tmdSize, const void* tmdCerts, uint32_t tmdCertSize,
                      const void* crl, uint32_t crlSize, const void* content, uint32_t contentSize);

// Record sizes, computed without a request.
int32_t ES_GetTmdSize(const void* tmd, uint32_t* size);
int32_t ES_GetTmdSizeFromView(const TmdView* view, uint32_t* size);

// The further operations of the catalogue follow below (same frame).
