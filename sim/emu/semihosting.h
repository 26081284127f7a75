// The debug host's side of the target board's semihosting requests (SVC 0xAB): reads
// each argument block through checked guest accesses and serves it with host::Semihost.
#pragma once
#include <cstdint>

#include "sim/emu/machine.h"
#include "sim/host/semihost.h"

namespace emu {

class SemihostServer {
  public:
    SemihostServer(host::Semihost& host, const Machine& machine) : host_(host), machine_(machine) {}

    // Serves operation op with r1 = arg. A request whose block or buffer lies outside
    // guest memory, or an operation that is not served, answers with a fault.
    HostAnswer serve(uint32_t op, uint32_t arg);

  private:
    HostAnswer serveRequest(uint32_t op, uint32_t arg);
    bool words(uint32_t addr, uint32_t* out, int count, HostAnswer& answer) const;
    host::Semihost& host_;
    const Machine& machine_;
};

}  // namespace emu
