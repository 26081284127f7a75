// Title-service client: the operations beyond those the monitor's commands use. Same
// frame: local checks, scalars staged in the slots, one vectored request.
#include "es/es.h"
#include "es/es_frame.h"
#include "es/es_records.h"
#include "es/es_requests.h"

// Title import and export.

int32_t ES_ImportTitleCancel(void) {
    return esBareRequest(ES_REQ_IMPORT_TITLE_CANCEL);
}

int32_t ES_ExportTitleInit(uint64_t titleId, uint32_t word, uint64_t dword, void* buffer1,
                           uint32_t size1, void* buffer2, uint32_t size2, uint32_t mode,
                           void* buffer3, void* tmd, uint32_t tmdSize) {
    (void)word;
    (void)dword;
    (void)size1;
    (void)size2;
    if (esClosed() || !esAligned(buffer1) || !esAligned(buffer2) || !esAligned(buffer3) ||
        !esAligned(tmd)) {
        return ES_ERR_INVALID;
    }
    // Tested only after the handle and alignment checks, so the order decides the code a caller
    // sees: mode 1 with an unaligned tmd gives -1017, mode 1 with aligned buffers gives -1019.
    if (mode != 2) {
        return ES_ERR_UNSUPPORTED;
    }
    esStage64(ES_SLOT0, titleId);
    esSlotVector(0, ES_SLOT0, 8);
    esVector(1, tmd, tmdSize);
    // The two numbers are the count of input vectors and then of output vectors. Inputs must
    // therefore take the lowest indexes: vector 0 is the title ID going in, vector 1 the TMD
    // buffer the service fills. Moving a vector across that border would change its direction.
    return esRequest(ES_REQ_EXPORT_TITLE_INIT, 1, 1);
}

int32_t ES_ExportContentBegin(uint64_t titleId, uint32_t contentId) {
    // The 1 says that a content ID follows the title ID. Requests on the title alone, such as
    // ES_SetUid, pass 0 and 0 instead.
    return esTitleRequest(ES_REQ_EXPORT_CONTENT_BEGIN, titleId, 1, contentId);
}

int32_t ES_ExportContentData(int32_t contentFd, void* data, uint32_t size) {
    // The handle comes from ES_ExportContentBegin. The closing 1 is shared with
    // ES_ReadContentFile, the other call in which the service writes into data.
    return esHandleDataRequest(ES_REQ_EXPORT_CONTENT_DATA, contentFd, data, size, 1);
}

int32_t ES_ExportContentEnd(int32_t contentFd) {
    return esHandleRequest(ES_REQ_EXPORT_CONTENT_END, contentFd);
}

int32_t ES_ExportTitleDone(void) {
    return esBareRequest(ES_REQ_EXPORT_TITLE_DONE);
}

// Running titles and reading contents.

int32_t ES_LaunchTitle(uint64_t titleId, const TicketView* view) {
    if (esClosed() || !esAligned(view)) {
        return ES_ERR_INVALID;
    }
    esStage64(ES_SLOT0, titleId);
    esSlotVector(0, ES_SLOT0, 8);
    esVector(1, view, ES_TICKET_VIEW_SIZE);
    return esRequest(ES_REQ_LAUNCH_TITLE, 2, 0);
}

int32_t ES_SwitchMode(void) {
    if (esClosed()) {
        return ES_ERR_INVALID;
    }
    // Goes straight to the kernel call rather than through esRequest: with both vector counts 0
    // and a NULL array, no slot or vector is touched. The handle test above is needed because no
    // helper makes it here.
    return TARN_Ioctlv(__esFd, ES_REQ_SWITCH_MODE, 0, 0, NULL);
}

int32_t ES_OpenContentFile(uint32_t index) {
    return esValueRequest(ES_REQ_OPEN_CONTENT_FILE, index);
}

int32_t ES_OpenTitleContentFile(uint64_t titleId, const TicketView* view, uint32_t index) {
    if (esClosed() || !esAligned(view)) {
        return ES_ERR_INVALID;
    }
    esStage64(ES_SLOT0, titleId);
    // The index gets slot 1 because slot 0 already holds the title ID and both must stay intact
    // until the request is sent. Slot order and vector order are separate: slot 1 travels as
    // vector 2, behind the ticket view.
    esStage32(ES_SLOT1, index);
    esSlotVector(0, ES_SLOT0, 8);
    esVector(1, view, ES_TICKET_VIEW_SIZE);
    esSlotVector(2, ES_SLOT1, 4);
    return esRequest(ES_REQ_OPEN_TITLE_CONTENT_FILE, 3, 0);
}

int32_t ES_ReadContentFile(int32_t fd, void* data, uint32_t size) {
    return esHandleDataRequest(ES_REQ_READ_CONTENT_FILE, fd, data, size, 1);
}

int32_t ES_SeekContentFile(int32_t fd, int32_t offset, int32_t origin) {
    if (esClosed()) {
        return ES_ERR_INVALID;
    }
    // The casts keep the bit pattern, so negative values reach the service unchanged: an offset of
    // -16 is staged as 0xFFFFFFF0. A negative handle is not refused here, unlike in
    // ES_CloseContentFile, and the service's answer decides.
    esStage32(ES_SLOT0, (uint32_t)fd);
    esStage32(ES_SLOT1, (uint32_t)offset);
    esStage32(ES_SLOT2, (uint32_t)origin);
    esSlotVector(0, ES_SLOT0, 4);
    esSlotVector(1, ES_SLOT1, 4);
    esSlotVector(2, ES_SLOT2, 4);
    return esRequest(ES_REQ_SEEK_CONTENT_FILE, 3, 0);
}

int32_t ES_CloseContentFile(int32_t fd) {
    return esHandleRequest(ES_REQ_CLOSE_CONTENT_FILE, fd);
}

int32_t ES_SetUid(uint64_t titleId) {
    return esTitleRequest(ES_REQ_SET_UID, titleId, 0, 0);
}

int32_t ES_GetTitleId(uint64_t* titleId) {
    if (esClosed() || titleId == NULL) {
        return ES_ERR_INVALID;
    }
    // Nothing is staged first, because slot 0 serves purely as the place for the answer: the
    // request has 0 inputs and 1 output.
    esSlotVector(0, ES_SLOT0, 8);
    int32_t rc = esRequest(ES_REQ_GET_TITLE_ID, 0, 1);
    // The caller's variable is written only on a result of exactly 0, so it keeps its old value
    // after a failure. The copy is made before returning because later operations reuse slot 0.
    if (rc == 0) {
        *titleId = esSlotValue64(ES_SLOT0);
    }
    return rc;
}

int32_t ES_GetDataDir(uint64_t titleId, char* path) {
    if (esClosed() || path == NULL || !esAligned(path)) {
        return ES_ERR_INVALID;
    }
    esStage64(ES_SLOT0, titleId);
    esSlotVector(0, ES_SLOT0, 8);
    // The length is fixed and no size is passed by the caller, so path must have room for all 30
    // bytes.
    esVector(1, path, ES_DATA_DIR_SIZE);
    return esRequest(ES_REQ_GET_DATA_DIR, 1, 1);
}

// Listings.

int32_t ES_ListOwnedTitles(uint64_t* titleIds, uint32_t* count) {
    // Meant to be called twice: first with a null array to learn the count, then with an array of
    // that many IDs. The closing 8 is the size of one ID, so a count of 3 needs an array of 24
    // bytes.
    return esSlot0CountOrData(ES_REQ_LIST_OWNED_TITLES_COUNT, 0, NULL, 0, titleIds, count, 8);
}

int32_t ES_ListTmdContentsOnCard(const void* tmd, uint32_t tmdSize, uint32_t* contentIds,
                                 uint32_t* count) {
    // These checks cover just the TMD. The upper bound is 484 + 36 * 512 = 18916 bytes, a TMD with
    // the full 512 contents. The closed handle, the count pointer and the ID array are left to the
    // helper, which answers with the same -1017.
    if (tmd == NULL || tmdSize == 0 || tmdSize > ES_MAX_TMD_SIZE || !esAligned(tmd)) {
        return ES_ERR_INVALID;
    }
    return esSlot0CountOrData(ES_REQ_LIST_TMD_CONTENTS_COUNT, 1, tmd, tmdSize, contentIds, count,
                              4);
}

int32_t ES_ListSharedContents(uint32_t* count, void* hashes) {
    // The count comes before the array in this signature, the reverse of the other listings, and
    // the two are swapped back for the helper. With 20 bytes per hash, a count of 5 needs 100
    // bytes.
    return esSlot0CountOrData(ES_REQ_LIST_SHARED_CONTENTS_COUNT, 0, NULL, 0, hashes, count,
                              ES_CONTENT_HASH_SIZE);
}

int32_t ES_GetConsumption(uint64_t titleId, void* records, uint32_t* count) {
    // A null count pointer would be written whatever the result: refused instead.
    if (esClosed() || count == NULL || !esAligned(records)) {
        return ES_ERR_INVALID;
    }
    esStage64(ES_SLOT0, titleId);
    esSlotVector(0, ES_SLOT0, 8);
    if (records != NULL) {
        // The caller's count is placed in the slot that also carries the answer back, and the same
        // count sizes the record buffer: 4 records give a vector of 32 bytes.
        esStage32(ES_SLOT1, *count);
        esVector(1, records, *count * ES_CONSUMPTION_RECORD_SIZE);
    } else {
        // The empty vector keeps the count at index 2 in both forms, so one request number and one
        // set of vector counts serve the count query and the fetch.
        esVector(1, NULL, 0);
    }
    esSlotVector(2, ES_SLOT1, 4);
    int32_t rc = esRequest(ES_REQ_GET_CONSUMPTION, 1, 2);
    *count = esSlotValue32(ES_SLOT1);
    return rc;
}

// Records.

int32_t ES_GetTmd(uint64_t titleId, void* tmd, uint32_t* size) {
    // An element size of 1 makes the count a plain number of bytes, so the size from the first
    // call can be used directly to allocate the buffer for the second.
    return esTitleCountOrData(ES_REQ_GET_TMD_SIZE, titleId, tmd, size, 1);
}

int32_t ES_GetTicket(const TicketView* view, void* ticket) {
    if (esClosed() || !esAligned(view) || !esAligned(ticket)) {
        return ES_ERR_INVALID;
    }
    esVector(0, view, ES_TICKET_VIEW_SIZE);
    esVector(1, ticket, ES_TICKET_SIZE);
    return esRequest(ES_REQ_GET_TICKET, 1, 1);
}

int32_t ES_GetTicketEx(const TicketView* view, void* ticket, uint32_t* size) {
    // The view is an input that the helper gets with a fixed length of 216, so a null one is
    // refused here. A null ticket passes, since it selects the size query.
    if (view == NULL || !esAligned(view)) {
        return ES_ERR_INVALID;
    }
    return esSlot0CountOrData(ES_REQ_GET_TICKET_EX_SIZE, 1, view, ES_TICKET_VIEW_SIZE, ticket, size,
                              1);
}

int32_t ES_GetDeviceCert(void* cert) {
    if (esClosed() || cert == NULL || !esAligned64(cert)) {
        return ES_ERR_INVALID;
    }
    esVector(0, cert, ES_DEVICE_CERT_SIZE);
    return esRequest(ES_REQ_GET_DEVICE_CERT, 0, 1);
}

int32_t ES_GetBoot2Version(uint32_t* version) {
    return esQuery32(ES_REQ_GET_BOOT2_VERSION, version);
}

// Operations on records handed in by the caller.

int32_t ES_DiGetTicketView(const void* ticket, TicketView* view) {
    if (esClosed() || view == NULL || !esAligned(ticket) || !esAligned(view)) {
        return ES_ERR_INVALID;
    }
    // A null ticket passes the alignment test above, so its length has to drop to 0 as well;
    // otherwise the vector would claim 676 bytes at a null address.
    esVector(0, ticket, ticket != NULL ? ES_TICKET_SIZE : 0);
    esVector(1, view, ES_TICKET_VIEW_SIZE);
    return esRequest(ES_REQ_DI_GET_TICKET_VIEW, 1, 1);
}

int32_t ES_DiGetTmd(void* tmd, uint32_t* size) {
    return esSlot0CountOrData(ES_REQ_DI_GET_TMD_SIZE, 0, NULL, 0, tmd, size, 1);
}

int32_t ES_DiGetTmdView(const void* tmd, uint32_t tmdSize, TmdView* view, uint32_t* viewSize) {
    // The middle test demands that pointer and length agree: null with 0 passes and selects the
    // service's own TMD, while null with 484, or a pointer with 0, is refused.
    if (tmdSize > ES_MAX_TMD_SIZE || (tmd == NULL) != (tmdSize == 0) || !esAligned(tmd)) {
        return ES_ERR_INVALID;
    }
    return esSlot0CountOrData(ES_REQ_DI_GET_TMD_VIEW_SIZE, 1, tmd, tmdSize, view, viewSize, 1);
}

// The two verifications differ only in the ticket's form and the request.
static int32_t diVerify(uint32_t request, const void* certs, uint32_t certSize, const void* crl,
                        uint32_t crlSize, const void* ticket, uint32_t ticketSize, const void* tmd,
                        uint32_t tmdSize, uint32_t* value, void* hashes) {
    if (esClosed() || certs == NULL || certSize == 0 || ticket == NULL || tmd == NULL ||
        tmdSize == 0 || value == NULL || hashes == NULL) {
        return ES_ERR_INVALID;
    }
    // The hash array is sized by the TMD's content count: a TMD shorter than its header
    // would have that count read from past its end.
    if (tmdSize < ES_TMD_HEADER_SIZE) {
        return ES_ERR_INVALID;
    }
    if (!esAligned(ticket) || !esAligned(tmd) || !esAligned(hashes) || !esAligned(certs) ||
        !esAligned(crl)) {
        return ES_ERR_INVALID;
    }
    esVector(0, certs, certSize);
    esVector(1, crl, crlSize);
    esVector(2, ticket, ticketSize);
    esVector(3, tmd, tmdSize);
    esSlotVector(4, ES_SLOT0, 4);
    // The hash buffer carries no length of its own, so the caller must size it from the same TMD:
    // a content count of 3 makes this vector 60 bytes.
    esVector(5, hashes, ES_CONTENT_HASH_SIZE * tmdNumContents(tmd));
    int32_t rc = esRequest(request, 4, 2);
    if (rc == 0) {
        *value = esSlotValue32(ES_SLOT0);
    }
    return rc;
}

int32_t ES_DiVerify(const void* certs, uint32_t certSize, const void* crl, uint32_t crlSize,
                    const void* ticket, const void* tmd, uint32_t tmdSize, uint32_t* value,
                    void* hashes) {
    return diVerify(ES_REQ_DI_VERIFY, certs, certSize, crl, crlSize, ticket, ES_TICKET_SIZE, tmd,
                    tmdSize, value, hashes);
}

int32_t ES_DiVerifyWithTicketView(const void* certs, uint32_t certSize, const void* crl,
                                  uint32_t crlSize, const TicketView* view, const void* tmd,
                                  uint32_t tmdSize, uint32_t* value, void* hashes) {
    return diVerify(ES_REQ_DI_VERIFY_WITH_TICKET_VIEW, certs, certSize, crl, crlSize, view,
                    ES_TICKET_VIEW_SIZE, tmd, tmdSize, value, hashes);
}

// Deletions.

int32_t ES_DeleteTitleContent(uint64_t titleId) {
    return esTitleRequest(ES_REQ_DELETE_TITLE_CONTENT, titleId, 0, 0);
}

int32_t ES_DeleteContent(uint64_t titleId, uint32_t contentId) {
    return esTitleRequest(ES_REQ_DELETE_CONTENT, titleId, 1, contentId);
}

int32_t ES_DeleteSharedContent(const void* hash) {
    if (esClosed() || !esAligned(hash)) {
        return ES_ERR_INVALID;
    }
    esVector(0, hash, ES_CONTENT_HASH_SIZE);
    return esRequest(ES_REQ_DELETE_SHARED_CONTENT, 1, 0);
}

// Encryption, stream keys and signatures.

// The IV is both an input and an output, so the service can hand back the IV that
// continues the chain.
static int32_t esCrypt(uint32_t request, uint32_t keyNumber, void* iv, const void* source,
                       uint32_t size, void* destination) {
    if (esClosed()) {
        return ES_ERR_INVALID;
    }
    esStage32(ES_SLOT0, keyNumber);
    esSlotVector(0, ES_SLOT0, 4);
    esVector(1, iv, ES_IV_SIZE);
    esVector(2, source, size);
    esVector(3, iv, ES_IV_SIZE);
    esVector(4, destination, size);
    // Vectors 0 to 2 are inputs and 3 to 4 outputs. The same iv memory appears on both sides, so
    // the caller's IV is overwritten. To process long data in pieces, pass the same buffer again;
    // to start over, restore the original IV first.
    return esRequest(request, 3, 2);
}

int32_t ES_Encrypt(uint32_t keyNumber, void* iv, const void* source, uint32_t size,
                   void* destination) {
    return esCrypt(ES_REQ_ENCRYPT, keyNumber, iv, source, size, destination);
}

int32_t ES_Decrypt(uint32_t keyNumber, void* iv, const void* source, uint32_t size,
                   void* destination) {
    return esCrypt(ES_REQ_DECRYPT, keyNumber, iv, source, size, destination);
}

int32_t ES_SetupStreamKey(const TicketView* view, const void* tmd, uint32_t tmdSize,
                          uint32_t* handle) {
    if (esClosed() || view == NULL || tmd == NULL || tmdSize == 0 || handle == NULL ||
        !esAligned(view) || !esAligned(tmd)) {
        return ES_ERR_INVALID;
    }
    esVector(0, view, ES_TICKET_VIEW_SIZE);
    esVector(1, tmd, tmdSize);
    esSlotVector(2, ES_SLOT0, 4);
    int32_t rc = esRequest(ES_REQ_SETUP_STREAM_KEY, 2, 1);
    // The handle is stored only on success. It is the value to pass to ES_DeleteStreamKey later.
    if (rc == 0) {
        *handle = esSlotValue32(ES_SLOT0);
    }
    return rc;
}

int32_t ES_DeleteStreamKey(uint32_t handle) {
    return esValueRequest(ES_REQ_DELETE_STREAM_KEY, handle);
}

int32_t ES_SetupStreamIv(uint16_t index, void* iv) {
    // The handle of "/dev/es" is not tested, since the IV is built locally and this works while
    // the client is closed.
    if (iv == NULL || !esAligned(iv)) {
        return ES_ERR_INVALID;
    }
    uint8_t* bytes = (uint8_t*)iv;
    // Index 0x0102 gives the bytes 01 02, and the loop then clears bytes 2 to 15, so old contents
    // of the buffer cannot leak into the IV.
    setBe16(bytes, index);
    for (uint32_t i = 2; i < ES_IV_SIZE; i++) {
        bytes[i] = 0;
    }
    return 0;
}

int32_t ES_Sign(const void* data, uint32_t size, void* signature, void* cert) {
    if (esClosed() || data == NULL || signature == NULL || cert == NULL) {
        return ES_ERR_INVALID;
    }
    if (!esAligned(data) || !esAligned(signature) || !esAligned(cert)) {
        return ES_ERR_INVALID;
    }
    esVector(0, data, size);
    esVector(1, signature, ES_SIGNATURE_SIZE);
    esVector(2, cert, ES_DEVICE_CERT_SIZE);
    return esRequest(ES_REQ_SIGN, 1, 2);
}

int32_t ES_VerifySign(const void* data, uint32_t size, const void* signature, const void* cert,
                      uint32_t certSize) {
    if (esClosed() || data == NULL || signature == NULL || cert == NULL || certSize == 0) {
        return ES_ERR_INVALID;
    }
    // The data must be aligned to 64 bytes here, a stricter rule than in ES_Sign, so a buffer
    // accepted for signing may be refused for verifying.
    if (!esAligned64(data) || !esAligned(signature) || !esAligned(cert)) {
        return ES_ERR_INVALID;
    }
    esVector(0, data, size);
    esVector(1, signature, ES_SIGNATURE_SIZE);
    esVector(2, cert, certSize);
    // There is no output vector: the verdict is the returned result itself.
    return esRequest(ES_REQ_VERIFY_SIGN, 3, 0);
}

int32_t ES_VerifyCK2(void) {
    return esBareRequest(ES_REQ_VERIFY_CK2);
}

// Kernel priorities.

static bool priorityArgumentsValid(const void* entries, uint32_t count) {
    // The upper bound also limits the entry vector to 19 * 8 = 152 bytes, so the multiplication in
    // both callers cannot overflow. Counts of 0 and 20 are refused.
    return entries != NULL && count >= 1 && count <= ES_MAX_PRIORITY_ENTRIES && esAligned(entries);
}

int32_t ES_ChangeTARNPriorities(const void* entries, uint32_t count) {
    if (esClosed() || !priorityArgumentsValid(entries, count)) {
        return ES_ERR_INVALID;
    }
    esStage32(ES_SLOT0, count);
    esSlotVector(0, ES_SLOT0, 4);
    esVector(1, entries, count * ES_PRIORITY_ENTRY_SIZE);
    return esRequest(ES_REQ_CHANGE_PRIORITIES, 2, 0);
}

int32_t ES_GetMaxPriorities(void* entries, uint32_t count) {
    if (esClosed() || !priorityArgumentsValid(entries, count)) {
        return ES_ERR_INVALID;
    }
    esStage32(ES_SLOT0, count);
    esSlotVector(0, ES_SLOT0, 4);
    esVector(1, entries, count * ES_PRIORITY_ENTRY_SIZE);
    // Same layout as ES_ChangeTARNPriorities, but the entries are counted as an output here, so
    // the service fills the array instead of reading it. The count remains an input and is not
    // written back.
    return esRequest(ES_REQ_GET_MAX_PRIORITIES, 1, 1);
}
