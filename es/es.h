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

// Opens "/dev/es" unless it is open already. Returns 0, or the kernel's negative open
// result, which stays in __esFd so that a later call tries again.
int32_t ES_InitLib(void);
// Closes "/dev/es" if it is open. Returns 0 when closed already, else the close's
// result; a failed close keeps the handle.
int32_t ES_CloseLib(void);

// The device ID into *deviceId on success. Returns the service's result; -1017 when
// closed or for a null pointer.
int32_t ES_GetDeviceId(uint32_t* deviceId);
// Installed title IDs: a null array asks for the count into *count; an array gets *count
// IDs and *count is left alone. -1017 when closed, for a null count pointer, an unaligned
// array, or an array with a count of 0.
int32_t ES_ListTitlesOnCard(uint64_t* titleIds, uint32_t* count);
// Installed content IDs of a title, count first as ES_ListTitlesOnCard.
int32_t ES_ListTitleContentsOnCard(uint64_t titleId, uint32_t* contentIds, uint32_t* count);
// Ticket views of a title, count first as ES_ListTitlesOnCard; 216 bytes per view.
int32_t ES_GetTicketViews(uint64_t titleId, TicketView* views, uint32_t* count);
// A title's TMD view: a null buffer asks for its size in bytes, a buffer gets *size
// bytes. Checks as ES_ListTitlesOnCard.
int32_t ES_GetTmdView(uint64_t titleId, TmdView* view, uint32_t* size);
// Deletes a title. Returns the service's result; -1017 when closed.
int32_t ES_DeleteTitle(uint64_t titleId);
// Deletes the ticket a view names; a null view is sent as it is. -1017 when closed or
// for an unaligned view.
int32_t ES_DeleteTicket(const TicketView* view);
// Imports a ticket (its length by its format version and extension) with its chain
// and CRL (which may be null with length 0). -1017 when closed, for a null ticket or
// chain, a chain length of 0, or any unaligned buffer; then -1019 for a mode not 0.
int32_t ES_ImportTicket(const void* ticket, const void* certs, uint32_t certSize, const void* crl,
                        uint32_t crlSize, uint32_t mode);
// Starts a title import. Mode 0 sends TMD, chain, CRL and the option word; mode 2 the
// TMD alone, whose length must be its own size. -1017 when closed or for an unaligned
// buffer, -1019 for another mode, then -1017 for a null TMD, a length of 0 or (mode 0)
// a null chain or chain length of 0, or (mode 2) a TMD length that is not its size.
int32_t ES_ImportTitleInit(const void* tmd, uint32_t tmdSize, const void* certs, uint32_t certSize,
                           const void* crl, uint32_t crlSize, uint32_t mode, uint32_t option);
// Opens the import of one content. Returns the content handle (0 or more) or a negative
// code; -1017 when closed.
int32_t ES_ImportContentBegin(uint64_t titleId, uint32_t contentId);
// Sends a whole content in one request. Returns the service's result; -1017 when
// closed, for a negative handle, null or unaligned data, or a size of 0.
int32_t ES_ImportContentData(int32_t contentFd, const void* data, uint32_t size);
// Closes a content import. Returns the service's result; -1017 when closed or for a
// negative handle.
int32_t ES_ImportContentEnd(int32_t contentFd);
// Commits the title import. Returns the service's result; -1017 when closed.
int32_t ES_ImportTitleDone(void);
// Imports the boot program in one request: ticket (676 bytes), its chain, TMD, its
// chain, CRL and content. -1017 when closed, for any null pointer or length of 0 other
// than the CRL's, or any unaligned buffer.
int32_t ES_ImportBoot(const void* ticket, const void* ticketCerts, uint32_t ticketCertSize,
                      const void* tmd, uint32_t tmdSize, const void* tmdCerts, uint32_t tmdCertSize,
                      const void* crl, uint32_t crlSize, const void* content, uint32_t contentSize);

// Record sizes, computed without a request.
// The length of a raw TMD, 484 + 36 per content, into *size; no request. Returns 0;
// -1017 for a null TMD or size pointer, writing nothing.
int32_t ES_GetTmdSize(const void* tmd, uint32_t* size);
// The length of the raw TMD behind a TMD view, by the view's content count; no request.
// Returns 0; -1017 for a null view or size pointer, writing nothing.
int32_t ES_GetTmdSizeFromView(const TmdView* view, uint32_t* size);

// The further operations of the catalogue follow below (same frame).

// Sizes of the opaque records the catalogue passes.
#define ES_CONTENT_HASH_SIZE 20u       // a shared content's hash
#define ES_CONSUMPTION_RECORD_SIZE 8u  // one consumption record
#define ES_PRIORITY_ENTRY_SIZE 8u      // one kernel priority entry
#define ES_MAX_PRIORITY_ENTRIES 19u
#define ES_SIGNATURE_SIZE 60u
#define ES_DEVICE_CERT_SIZE 384u
#define ES_DATA_DIR_SIZE 30u  // the text buffer of ES_GetDataDir
#define ES_IV_SIZE 16u

// Title import and export.

// Abandons the title import in progress. Returns the service's result; -1017 when closed.
int32_t ES_ImportTitleCancel(void);
// Starts a title export in mode 2 (the only mode offered): the service fills tmd with
// tmdSize bytes of the title's TMD. The two words, buffers 1 to 3 and their lengths are
// checked for alignment only and not sent. Returns the service's result; -1017 for a
// closed handle or an unaligned buffer, then -1019 for any other mode.
int32_t ES_ExportTitleInit(uint64_t titleId, uint32_t word, uint64_t dword, void* buffer1,
                           uint32_t size1, void* buffer2, uint32_t size2, uint32_t mode,
                           void* buffer3, void* tmd, uint32_t tmdSize);
// Opens the export of one content. Returns the export's content handle (0 or more), or
// a negative code; -1017 when closed.
int32_t ES_ExportContentBegin(uint64_t titleId, uint32_t contentId);
// Reads size bytes of the exported content into data. Returns the service's result;
// -1017 when closed, for a negative handle, null or unaligned data, or size 0.
int32_t ES_ExportContentData(int32_t contentFd, void* data, uint32_t size);
// Closes a content export. Returns the service's result; -1017 when closed or for a
// negative handle.
int32_t ES_ExportContentEnd(int32_t contentFd);
// Finishes the title export. Returns the service's result; -1017 when closed.
int32_t ES_ExportTitleDone(void);

// Running titles and reading contents.

// Launches a title under one of its tickets. Returns the service's result; -1017 when
// closed or for an unaligned view.
int32_t ES_LaunchTitle(uint64_t titleId, const TicketView* view);
// Asks the service to switch mode; sends no vectors at all. -1017 when closed.
int32_t ES_SwitchMode(void);
// Opens content index of the caller's own title. Returns a content file handle (0 or
// more) or a negative code; -1017 when closed.
int32_t ES_OpenContentFile(uint32_t index);
// Opens content index of a title under a ticket. Returns a content file handle or a
// negative code; -1017 when closed or for an unaligned view.
int32_t ES_OpenTitleContentFile(uint64_t titleId, const TicketView* view, uint32_t index);
// Reads size bytes from a content file into data. Returns the service's result (the
// bytes read); -1017 when closed, for a negative handle, null or unaligned data, size 0.
int32_t ES_ReadContentFile(int32_t fd, void* data, uint32_t size);
// Moves a content file's position; every value is sent as it is. Returns the service's
// result; -1017 when closed.
int32_t ES_SeekContentFile(int32_t fd, int32_t offset, int32_t origin);
// Closes a content file. Returns the service's result; -1017 when closed or for a
// negative handle.
int32_t ES_CloseContentFile(int32_t fd);
// Sets the caller's identity to a title's. Returns the service's result; -1017 if closed.
int32_t ES_SetUid(uint64_t titleId);
// Fetches the caller's title ID into *titleId on success. Returns the service's result;
// -1017 when closed or for a null pointer.
int32_t ES_GetTitleId(uint64_t* titleId);
// Fetches the text of a title's data directory into the 30-byte path. Returns the
// service's result; -1017 when closed or for a null or unaligned buffer.
int32_t ES_GetDataDir(uint64_t titleId, char* path);

// Listings: a null array asks for the count; with an array, the caller's nonzero count
// is sent and not written back.

// Title IDs the caller owns tickets for. -1017 when closed, for a null count pointer, an
// unaligned array, or an array with a count of 0.
int32_t ES_ListOwnedTitles(uint64_t* titleIds, uint32_t* count);
// Content IDs of a TMD that are installed. -1017 when closed, for a null TMD, a TMD
// length of 0 or above 18916, a null count pointer, an unaligned TMD or array, or an
// array with a count of 0.
int32_t ES_ListTmdContentsOnCard(const void* tmd, uint32_t tmdSize, uint32_t* contentIds,
                                 uint32_t* count);
// The 20-byte hashes of the shared contents. -1017 when closed, for a null count pointer,
// an unaligned array, or an array with a count of 0.
int32_t ES_ListSharedContents(uint32_t* count, void* hashes);
// Consumption records of a title, 8 bytes each: one request for the count (null array)
// and for the records. The count is rewritten from the service's answer whatever the
// result. Returns the service's result; -1017 when closed, for a null count pointer or
// an unaligned array.
int32_t ES_GetConsumption(uint64_t titleId, void* records, uint32_t* count);

// Records.

// A title's raw TMD: a null buffer asks for its size, a buffer with a nonzero size gets
// the TMD. -1017 when closed, for a null size pointer, an unaligned buffer, or a buffer
// with a size of 0.
int32_t ES_GetTmd(uint64_t titleId, void* tmd, uint32_t* size);
// The raw ticket (676 bytes) that a view names. -1017 when closed or for an unaligned
// view or ticket buffer.
int32_t ES_GetTicket(const TicketView* view, void* ticket);
// The raw ticket of any length that a view names: a null buffer asks for its size.
// -1017 when closed, for a null view or size pointer, an unaligned view or buffer, or a
// buffer with a size of 0.
int32_t ES_GetTicketEx(const TicketView* view, void* ticket, uint32_t* size);
// The device's 384-byte certificate. -1017 when closed, for a null buffer or one not
// aligned to 64 bytes.
int32_t ES_GetDeviceCert(void* cert);
// The boot program's version into *version on success. -1017 when closed or for a null
// pointer.
int32_t ES_GetBoot2Version(uint32_t* version);

// Operations on records handed in by the caller.

// The ticket view of a raw ticket (676 bytes; a null ticket is sent as an empty vector).
// -1017 when closed, for a null view, or an unaligned ticket or view.
int32_t ES_DiGetTicketView(const void* ticket, TicketView* view);
// The service's own raw TMD for the Di operations: a null buffer asks for its size. -1017 when
// closed, for a null size pointer, an unaligned buffer, or a buffer with a size of 0.
int32_t ES_DiGetTmd(void* tmd, uint32_t* size);
// The TMD view of a raw TMD (or of the service's own, with a null TMD of length 0): a
// null view buffer asks for the view's size. -1017 when closed, for a TMD length above
// 18916, a null view size pointer, a TMD that is null when its length is not 0 or the
// other way round, an unaligned TMD or view buffer, or a view buffer with a size of 0.
int32_t ES_DiGetTmdView(const void* tmd, uint32_t tmdSize, TmdView* view, uint32_t* viewSize);
// Verifies a ticket and TMD against the chain and CRL; on success *value receives the
// service's 32-bit answer and hashes 20 bytes per content of the TMD. -1017 when closed,
// for a null chain, chain length, ticket, TMD, TMD length, value pointer or hash array,
// or for an unaligned ticket, TMD, hash array, chain or CRL.
int32_t ES_DiVerify(const void* certs, uint32_t certSize, const void* crl, uint32_t crlSize,
                    const void* ticket, const void* tmd, uint32_t tmdSize, uint32_t* value,
                    void* hashes);
// As ES_DiVerify, with a ticket view in place of the raw ticket.
int32_t ES_DiVerifyWithTicketView(const void* certs, uint32_t certSize, const void* crl,
                                  uint32_t crlSize, const TicketView* view, const void* tmd,
                                  uint32_t tmdSize, uint32_t* value, void* hashes);

// Deletions.

// Deletes a title's contents and keeps its TMD and tickets. -1017 when closed.
int32_t ES_DeleteTitleContent(uint64_t titleId);
// Deletes one content of a title. -1017 when closed.
int32_t ES_DeleteContent(uint64_t titleId, uint32_t contentId);
// Deletes the shared content with a 20-byte hash. -1017 when closed or for an unaligned
// hash.
int32_t ES_DeleteSharedContent(const void* hash);

// Encryption, stream keys and signatures.

// Encrypts size bytes from source into destination with a key of the service; the
// 16-byte iv goes in and comes back continued. No argument checks; -1017 when closed.
int32_t ES_Encrypt(uint32_t keyNumber, void* iv, const void* source, uint32_t size,
                   void* destination);
// Decrypts like ES_Encrypt.
int32_t ES_Decrypt(uint32_t keyNumber, void* iv, const void* source, uint32_t size,
                   void* destination);
// Sets up the stream key of a title; *handle receives it on success. -1017 when closed,
// for a null view, TMD or handle pointer, a TMD length of 0, or an unaligned view or TMD.
int32_t ES_SetupStreamKey(const TicketView* view, const void* tmd, uint32_t tmdSize,
                          uint32_t* handle);
// Deletes a stream key. -1017 when closed.
int32_t ES_DeleteStreamKey(uint32_t handle);
// Writes the 16-byte stream IV of a content index: the index big-endian, then zeros.
// Makes no request. Returns 0; -1017 for a null or unaligned buffer.
int32_t ES_SetupStreamIv(uint16_t index, void* iv);
// Signs size bytes of data: a 60-byte signature and the 384-byte certificate come back.
// -1017 when closed, for null data, signature or certificate, or any of them unaligned.
int32_t ES_Sign(const void* data, uint32_t size, void* signature, void* cert);
// Verifies a 60-byte signature over data with a certificate. -1017 when closed, for null
// data, signature or certificate, a certificate length of 0, data not aligned to 64
// bytes, or an unaligned signature or certificate.
int32_t ES_VerifySign(const void* data, uint32_t size, const void* signature, const void* cert,
                      uint32_t certSize);
// The CK2 check: a request without arguments. -1017 when closed.
int32_t ES_VerifyCK2(void);

// Kernel priorities: arrays of 1 to 19 entries of 8 bytes.

// Sends count priority entries. -1017 when closed, for a null or unaligned array, or a
// count outside 1 to 19.
int32_t ES_ChangeTARNPriorities(const void* entries, uint32_t count);
// Fetches count priority entries. The same checks.
int32_t ES_GetMaxPriorities(void* entries, uint32_t count);

// The client's state: the handle of "/dev/es" (negative while closed) and the 256-byte
// request buffer. __esBuf points at __esInternalBuf until start-up gives it a heap
// block; the client reads it afresh for every request and never replaces it.
extern int32_t __esFd;
extern uint8_t __esInternalBuf[256];
extern void* __esBuf;
