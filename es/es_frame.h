// The request frame shared by every operation of the title-service client: the layout
// of the request buffer, staging of scalars, the vector array and the argument checks.
// Private to es/.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "es/es.h"
#include "runtime/tarn.h"

// Request buffer layout: three scalar slots, 32 bytes apart, and six vectors at the end.
#define ES_SLOT0 0u
#define ES_SLOT1 32u
#define ES_SLOT2 64u
#define ES_VECTORS 208u
#define ES_MAX_VECTORS 6u
#define ES_REQUEST_BUFFER_SIZE 256u
static_assert(ES_VECTORS + ES_MAX_VECTORS * sizeof(IoVector) == ES_REQUEST_BUFFER_SIZE,
              "the vector array fills the end of the request buffer");

static inline bool esClosed(void) {
    return __esFd < 0;
}
// Null passes: a missing buffer is refused, where it must be, by its own check.
static inline bool esAligned(const void* p) {
    return ((uintptr_t)p & 31u) == 0;
}
static inline bool esAligned64(const void* p) {
    return ((uintptr_t)p & 63u) == 0;
}

static inline uint8_t* esSlot(uint32_t offset) {
    return (uint8_t*)__esBuf + offset;
}
// Scalars travel in the processor's own byte order: a plain store into the slot.
static inline void esStage32(uint32_t offset, uint32_t value) {
    *(uint32_t*)esSlot(offset) = value;
}
static inline void esStage64(uint32_t offset, uint64_t value) {
    *(uint64_t*)esSlot(offset) = value;
}
static inline uint32_t esSlotValue32(uint32_t offset) {
    return *(const uint32_t*)esSlot(offset);
}
static inline uint64_t esSlotValue64(uint32_t offset) {
    return *(const uint64_t*)esSlot(offset);
}

static inline IoVector* esVectors(void) {
    return (IoVector*)esSlot(ES_VECTORS);
}
static inline void esVector(uint32_t index, const void* base, uint32_t length) {
    IoVector* v = esVectors() + index;
    v->base = deviceAddress(base);
    v->length = length;
}
// A staged slot as a vector of its own: 8 bytes for a title ID, 4 otherwise.
static inline void esSlotVector(uint32_t index, uint32_t offset, uint32_t length) {
    esVector(index, esSlot(offset), length);
}

static inline int32_t esRequest(uint32_t request, uint32_t numIn, uint32_t numOut) {
    return TARN_Ioctlv(__esFd, request, numIn, numOut, esVectors());
}

// The count-first pattern with the count in slot 0. A null array makes the count query
// (the answer in slot 0 is copied to *count on 0); an array makes the data request
// (request + 1), which sends *count in slot 0 and receives count * elementSize bytes.
// When lead is given (leads 1), it is the first input of both requests. Checks the
// handle, the count pointer, the array's alignment and a data request's nonzero count.
int32_t esSlot0CountOrData(uint32_t countRequest, uint32_t leads, const void* lead,
                           uint32_t leadLength, void* array, uint32_t* count, uint32_t elementSize);

// The same with the title ID in slot 0 and the count in slot 1.
int32_t esTitleCountOrData(uint32_t countRequest, uint64_t titleId, void* array, uint32_t* count,
                           uint32_t elementSize);

// A request with only the title ID in slot 0 and, when given, a 32-bit value in slot 1.
int32_t esTitleRequest(uint32_t request, uint64_t titleId, uint32_t values, uint32_t value);

// A request with one 32-bit value in slot 0 as its only input.
int32_t esValueRequest(uint32_t request, uint32_t value);

// A request with no vectors.
int32_t esBareRequest(uint32_t request);

// A request on a content or content file handle: the handle in slot 0, refused when
// negative, as the only input.
int32_t esHandleRequest(uint32_t request, int32_t fd);

// The same with a data buffer after it: the second input (output 0) or the only output
// (output 1). Refuses null, unaligned or empty data.
int32_t esHandleDataRequest(uint32_t request, int32_t fd, const void* data, uint32_t length,
                            uint32_t output);

// A request whose one vector is a 32-bit output in slot 0, copied to *out on 0. Refuses a
// null out.
int32_t esQuery32(uint32_t request, uint32_t* out);
