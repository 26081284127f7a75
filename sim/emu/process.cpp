// The emulated process's memory as the kernel model sees it.
#include "sim/emu/process.h"

namespace emu {

void mapProcessMemory(const Machine& machine, tarn::AddressSpace& space) {
    for (const GuestRegion& r : machine.regions()) {
        bool known = false;
        for (const tarn::Region& k : space.regions()) {
            known = known || k.base == r.base;
        }
        if (!known) {
            space.map(tarn::Region{r.name, r.base, r.size, r.host, r.writable});
        }
    }
}

}  // namespace emu
