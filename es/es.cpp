// Title-service client: the handle and request buffer, the shared request shapes, and
// the operations the monitor's commands use.
#include "es/es.h"

#include "es/es_frame.h"
#include "es/es_records.h"
#include "es/es_requests.h"
#include "runtime/tarn.h"

// Turns title-service calls into numbered requests to the "/dev/es" device, whose handle is shared
// by every call here. A public function checks its arguments or leaves that to one of the shared
// shapes, which stages small values in slots, points numbered vectors at the slots and the
// caller's buffers, and hands the request number with its input and output vector counts to
// esRequest. Inputs are numbered before outputs. Slots and vectors are not tied to a particular
// request, so a result has to be read out of its slot before the next request is built. ES_InitLib
// comes first; only the two record-size functions at the end work without it.
int32_t __esFd = -1;
alignas(32) uint8_t __esInternalBuf[ES_REQUEST_BUFFER_SIZE];
void* __esBuf = __esInternalBuf;

int32_t ES_InitLib(void) {
    // Opening twice is harmless, but opens are not counted: a single successful ES_CloseLib closes
    // the library for every user.
    if (__esFd >= 0) {
        return 0;
    }
    __esFd = TARN_Open("/dev/es", 0);
    // A failed open stays in __esFd: negative means closed, so the next call retries.
    return __esFd >= 0 ? 0 : __esFd;
}

int32_t ES_CloseLib(void) {
    if (__esFd < 0) {
        return 0;
    }
    int32_t rc = TARN_Close(__esFd);
    // The handle is forgotten only after a successful close, so a failed one leaves the library
    // open and the close can be tried again.
    if (rc == 0) {
        __esFd = -1;
    }
    return rc;
}

// Shared request shapes.

int32_t esSlot0CountOrData(uint32_t countRequest, uint32_t leads, const void* lead,
                           uint32_t leadLength, void* array, uint32_t* count,
                           uint32_t elementSize) {
    if (esClosed() || count == NULL || !esAligned(array)) {
        return ES_ERR_INVALID;
    }
    // With an array, *count is an input giving its capacity in elements, and zero is refused.
    // Without one, *count is only written, so it may hold anything on entry.
    if (array != NULL && *count == 0) {
        return ES_ERR_INVALID;
    }
    // leads is 0 or 1: it says whether a caller's input takes vector 0, and it also shifts the
    // later vectors up by that much.
    if (leads != 0) {
        esVector(0, lead, leadLength);
    }
    // A null array asks only for the number of elements. The slot is then the output vector, and
    // *count changes only when the request succeeds.
    if (array == NULL) {
        esSlotVector(leads, ES_SLOT0, 4);
        int32_t rc = esRequest(countRequest, leads, 1);
        if (rc == 0) {
            *count = esSlotValue32(ES_SLOT0);
        }
        return rc;
    }
    esStage32(ES_SLOT0, *count);
    esSlotVector(leads, ES_SLOT0, 4);
    // Listing titles with *count 10 and no lead gives vector 0 the staged 10 and vector 1 an
    // output of 10 * 8 = 80 bytes. *count itself is not updated in this form.
    esVector(leads + 1, array, *count * elementSize);
    // The data request must be numbered one above its count request, because callers pass only the
    // latter.
    return esRequest(countRequest + 1, leads + 1, 1);
}

int32_t esTitleCountOrData(uint32_t countRequest, uint64_t titleId, void* array, uint32_t* count,
                           uint32_t elementSize) {
    if (esClosed() || count == NULL || !esAligned(array)) {
        return ES_ERR_INVALID;
    }
    if (array != NULL && *count == 0) {
        return ES_ERR_INVALID;
    }
    // The title id always fills slot 0 as vector 0, so the count uses slot 1: as an output when
    // sizing, as an input when fetching.
    esStage64(ES_SLOT0, titleId);
    esSlotVector(0, ES_SLOT0, 8);
    if (array == NULL) {
        esSlotVector(1, ES_SLOT1, 4);
        int32_t rc = esRequest(countRequest, 1, 1);
        if (rc == 0) {
            *count = esSlotValue32(ES_SLOT1);
        }
        return rc;
    }
    esStage32(ES_SLOT1, *count);
    esSlotVector(1, ES_SLOT1, 4);
    esVector(2, array, *count * elementSize);
    return esRequest(countRequest + 1, 2, 1);
}

int32_t esTitleRequest(uint32_t request, uint64_t titleId, uint32_t values, uint32_t value) {
    if (esClosed()) {
        return ES_ERR_INVALID;
    }
    esStage64(ES_SLOT0, titleId);
    esSlotVector(0, ES_SLOT0, 8);
    // values is 0 or 1 and is added to the input count below; with 0, the value argument is
    // ignored.
    if (values != 0) {
        esStage32(ES_SLOT1, value);
        esSlotVector(1, ES_SLOT1, 4);
    }
    return esRequest(request, 1 + values, 0);
}

int32_t esValueRequest(uint32_t request, uint32_t value) {
    if (esClosed()) {
        return ES_ERR_INVALID;
    }
    esStage32(ES_SLOT0, value);
    esSlotVector(0, ES_SLOT0, 4);
    return esRequest(request, 1, 0);
}

int32_t esBareRequest(uint32_t request) {
    if (esClosed()) {
        return ES_ERR_INVALID;
    }
    return esRequest(request, 0, 0);
}

int32_t esHandleRequest(uint32_t request, int32_t fd) {
    if (esClosed() || fd < 0) {
        return ES_ERR_INVALID;
    }
    return esValueRequest(request, (uint32_t)fd);
}

int32_t esHandleDataRequest(uint32_t request, int32_t fd, const void* data, uint32_t length,
                            uint32_t output) {
    if (esClosed() || fd < 0 || data == NULL || length == 0 || !esAligned(data)) {
        return ES_ERR_INVALID;
    }
    esStage32(ES_SLOT0, (uint32_t)fd);
    esSlotVector(0, ES_SLOT0, 4);
    esVector(1, data, length);
    // Both forms send the same two vectors. The flag only decides whether the buffer counts as the
    // output (1 in, 1 out) or as a second input (2 in, 0 out).
    return output != 0 ? esRequest(request, 1, 1) : esRequest(request, 2, 0);
}

int32_t esQuery32(uint32_t request, uint32_t* out) {
    if (esClosed() || out == NULL) {
        return ES_ERR_INVALID;
    }
    esSlotVector(0, ES_SLOT0, 4);
    int32_t rc = esRequest(request, 0, 1);
    if (rc == 0) {
        *out = esSlotValue32(ES_SLOT0);
    }
    return rc;
}

// The operations the monitor uses.

int32_t ES_GetDeviceId(uint32_t* deviceId) {
    return esQuery32(ES_REQ_GET_DEVICE_ID, deviceId);
}

int32_t ES_ListTitlesOnCard(uint64_t* titleIds, uint32_t* count) {
    return esSlot0CountOrData(ES_REQ_LIST_TITLES_COUNT, 0, NULL, 0, titleIds, count, 8);
}

int32_t ES_ListTitleContentsOnCard(uint64_t titleId, uint32_t* contentIds, uint32_t* count) {
    return esTitleCountOrData(ES_REQ_LIST_TITLE_CONTENTS_COUNT, titleId, contentIds, count, 4);
}

int32_t ES_GetTicketViews(uint64_t titleId, TicketView* views, uint32_t* count) {
    return esTitleCountOrData(ES_REQ_GET_TICKET_VIEWS_COUNT, titleId, views, count,
                              ES_TICKET_VIEW_SIZE);
}

int32_t ES_GetTmdView(uint64_t titleId, TmdView* view, uint32_t* size) {
    // An element size of 1 makes the count a length in bytes, so the same two-step shape first
    // returns the view's size and then fills it.
    return esTitleCountOrData(ES_REQ_GET_TMD_VIEW_SIZE, titleId, view, size, 1);
}

int32_t ES_DeleteTitle(uint64_t titleId) {
    return esTitleRequest(ES_REQ_DELETE_TITLE, titleId, 0, 0);
}

int32_t ES_DeleteTicket(const TicketView* view) {
    if (esClosed() || !esAligned(view)) {
        return ES_ERR_INVALID;
    }
    esVector(0, view, ES_TICKET_VIEW_SIZE);
    return esRequest(ES_REQ_DELETE_TICKET, 1, 0);
}

int32_t ES_ImportTicket(const void* ticket, const void* certs, uint32_t certSize, const void* crl,
                        uint32_t crlSize, uint32_t mode) {
    if (esClosed() || ticket == NULL || certs == NULL || certSize == 0) {
        return ES_ERR_INVALID;
    }
    if (!esAligned(ticket) || !esAligned(certs) || !esAligned(crl)) {
        return ES_ERR_INVALID;
    }
    if (mode != 0) {
        return ES_ERR_UNSUPPORTED;
    }
    // The length comes from the ticket itself, so this must stay after the null check. The crl is
    // the one record that may be absent, as only its alignment is checked.
    esVector(0, ticket, ticketLength(ticket));
    esVector(1, certs, certSize);
    esVector(2, crl, crlSize);
    return esRequest(ES_REQ_IMPORT_TICKET, 3, 0);
}

int32_t ES_ImportTitleInit(const void* tmd, uint32_t tmdSize, const void* certs, uint32_t certSize,
                           const void* crl, uint32_t crlSize, uint32_t mode, uint32_t option) {
    if (esClosed() || !esAligned(tmd) || !esAligned(certs) || !esAligned(crl)) {
        return ES_ERR_INVALID;
    }
    if (mode != 0 && mode != 2) {
        return ES_ERR_UNSUPPORTED;
    }
    // Mode 2 sends the TMD alone, without certificates, crl or option. A null tmd is refused
    // inside ES_GetTmdSize.
    if (mode == 2) {
        // A length below the header's can never match, and the count it holds would lie
        // past the caller's record: refused before the count is read.
        uint32_t size = 0;
        if (tmdSize < ES_TMD_HEADER_SIZE || ES_GetTmdSize(tmd, &size) != 0 || size != tmdSize) {
            return ES_ERR_INVALID;
        }
        esVector(0, tmd, tmdSize);
        return esRequest(ES_REQ_IMPORT_TMD, 1, 0);
    }
    // These checks follow the mode 2 branch because that mode needs no certificates.
    if (tmd == NULL || tmdSize == 0 || certs == NULL || certSize == 0) {
        return ES_ERR_INVALID;
    }
    esStage32(ES_SLOT0, option);
    esVector(0, tmd, tmdSize);
    esVector(1, certs, certSize);
    esVector(2, crl, crlSize);
    esSlotVector(3, ES_SLOT0, 4);
    return esRequest(ES_REQ_IMPORT_TITLE_INIT, 4, 0);
}

int32_t ES_ImportContentBegin(uint64_t titleId, uint32_t contentId) {
    return esTitleRequest(ES_REQ_IMPORT_CONTENT_BEGIN, titleId, 1, contentId);
}

int32_t ES_ImportContentData(int32_t contentFd, const void* data, uint32_t size) {
    return esHandleDataRequest(ES_REQ_IMPORT_CONTENT_DATA, contentFd, data, size, 0);
}

int32_t ES_ImportContentEnd(int32_t contentFd) {
    return esHandleRequest(ES_REQ_IMPORT_CONTENT_END, contentFd);
}

int32_t ES_ImportTitleDone(void) {
    return esBareRequest(ES_REQ_IMPORT_TITLE_DONE);
}

int32_t ES_ImportBoot(const void* ticket, const void* ticketCerts, uint32_t ticketCertSize,
                      const void* tmd, uint32_t tmdSize, const void* tmdCerts, uint32_t tmdCertSize,
                      const void* crl, uint32_t crlSize, const void* content,
                      uint32_t contentSize) {
    if (esClosed() || ticket == NULL || ticketCerts == NULL || ticketCertSize == 0 || tmd == NULL ||
        tmdSize == 0 || tmdCerts == NULL || tmdCertSize == 0 || content == NULL ||
        contentSize == 0) {
        return ES_ERR_INVALID;
    }
    if (!esAligned(ticket) || !esAligned(ticketCerts) || !esAligned(tmd) || !esAligned(tmdCerts) ||
        !esAligned(content) || !esAligned(crl)) {
        return ES_ERR_INVALID;
    }
    // The boot program's ticket always travels as the plain 676 bytes.
    esVector(0, ticket, ES_TICKET_SIZE);
    esVector(1, ticketCerts, ticketCertSize);
    esVector(2, tmd, tmdSize);
    esVector(3, tmdCerts, tmdCertSize);
    esVector(4, crl, crlSize);
    esVector(5, content, contentSize);
    return esRequest(ES_REQ_IMPORT_BOOT, 6, 0);
}

// Record sizes.

int32_t ES_GetTmdSize(const void* tmd, uint32_t* size) {
    // Works on memory alone, so the library need not be open. The record must be readable as far
    // as its content count.
    if (tmd == NULL || size == NULL) {
        return ES_ERR_INVALID;
    }
    *size = tmdLengthFor(tmdNumContents(tmd));
    return 0;
}

// Gives the length of the full TMD with as many contents as the view lists, not the length of the
// view.
int32_t ES_GetTmdSizeFromView(const TmdView* view, uint32_t* size) {
    if (view == NULL || size == NULL) {
        return ES_ERR_INVALID;
    }
    *size = tmdLengthFor(tmdViewNumContents(view));
    return 0;
}
