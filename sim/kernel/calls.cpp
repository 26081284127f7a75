// The kernel calls by trap number, for a caller that passes 32-bit words.
#include "sim/kernel/kernel.h"

namespace tarn {

namespace {

using Handler = int32_t (*)(Kernel&, const uint32_t*);

// Each handler casts the raw argument words to the parameter types of the Kernel method it calls.
// The lambdas capture nothing, so they convert to plain function pointers and the table can be
// constexpr. A row does not record how many words its call reads, so the caller must supply all
// six.
struct CallRow {
    uint32_t number;
    const char* name;
    Handler handler;
};

// A block address fits the 32-bit result: heap 0 lies in the 32-bit device space.
constexpr CallRow kCalls[] = {
    {kCallGetProcessId, "TARN_GetProcessId",
     [](Kernel& k, const uint32_t*) { return k.getProcessId(); }},
    {kCallSetThreadPriority, "TARN_SetThreadPriority",
     [](Kernel& k, const uint32_t* a) { return k.setThreadPriority(a[0], a[1]); }},
    {kCallAlloc, "TARN_Alloc",
     [](Kernel& k, const uint32_t* a) { return int32_t(uint32_t(k.alloc(int32_t(a[0]), a[1]))); }},
    {kCallAllocAligned, "TARN_AllocAligned",
     [](Kernel& k, const uint32_t* a) {
         // Both casts keep the low 32 bits, so a block at 0x80001000 comes back as a negative
         // int32_t with the same bits. Failure is 0 here, not a negative result.
         return int32_t(uint32_t(k.allocAligned(int32_t(a[0]), a[1], a[2])));
     }},
    {kCallFree, "TARN_Free",
     [](Kernel& k, const uint32_t* a) { return k.free(int32_t(a[0]), a[1]); }},
    {kCallOpen, "TARN_Open", [](Kernel& k, const uint32_t* a) { return k.open(a[0], a[1]); }},
    {kCallClose, "TARN_Close", [](Kernel& k, const uint32_t* a) { return k.close(int32_t(a[0])); }},
    {kCallRead, "TARN_Read",
     [](Kernel& k, const uint32_t* a) { return k.read(int32_t(a[0]), a[1], a[2]); }},
    {kCallWrite, "TARN_Write",
     [](Kernel& k, const uint32_t* a) { return k.write(int32_t(a[0]), a[1], a[2]); }},
    {kCallSeek, "TARN_Seek",
     [](Kernel& k, const uint32_t* a) {
         // The casts restore the sign: the word 0xFFFFFFF0 arrives as an offset of -16.
         return k.seek(int32_t(a[0]), int32_t(a[1]), int32_t(a[2]));
     }},
    {kCallIoctl, "TARN_Ioctl",
     [](Kernel& k, const uint32_t* a) {
         return k.ioctl(int32_t(a[0]), a[1], a[2], a[3], a[4], a[5]);
     }},
    {kCallIoctlv, "TARN_Ioctlv",
     [](Kernel& k, const uint32_t* a) { return k.ioctlv(int32_t(a[0]), a[1], a[2], a[3], a[4]); }},
    {kCallSetUid, "TARN_SetUid", [](Kernel& k, const uint32_t* a) { return k.setUid(a[0], a[1]); }},
    {kCallSetGid, "TARN_SetGid", [](Kernel& k, const uint32_t* a) { return k.setGid(a[0], a[1]); }},
};

const CallRow* findCall(uint32_t number) {
    for (const CallRow& row : kCalls) {
        if (row.number == number) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

const char* kernelCallName(uint32_t number) {
    const CallRow* row = findCall(number);
    return row ? row->name : nullptr;
}

// known tells an unlisted number apart from a listed call that itself answers kErrUnsupported,
// such as a read on a resource that does not override read.
int32_t Kernel::call(uint32_t number, const uint32_t args[6], bool& known) {
    const CallRow* row = findCall(number);
    known = row != nullptr;
    return row ? row->handler(*this, args) : kErrUnsupported;
}

}  // namespace tarn
