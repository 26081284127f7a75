// A guest on the emulated CPU against the real kernel model: buffers are checked in the
// guest's memory map, and what a service receives is the guest's own memory.
#include <gtest/gtest.h>

#include <string>

#include "runtime/memmap.h"
#include "sim/emu/elf.h"
#include "sim/emu/machine.h"
#include "sim/emu/process.h"
#include "sim/kernel/kernel.h"

namespace {

// Answers every vectored request with 0x77 after writing "pong" into the first output.
class PongService : public tarn::Service {
  public:
    // Counts only requests that reach the service, so one refused earlier by the kernel leaves it
    // unchanged.
    int requests = 0;
    std::string lastInput;

    // Accepts any path and mode. The handle keeps a reference to the service, so the service must
    // outlive it.
    int32_t open(const tarn::Caller&, std::string_view, uint32_t,
                 std::unique_ptr<tarn::Resource>& out) override {
        out = std::make_unique<Handle>(*this);
        return 0;
    }

  private:
    struct Handle : tarn::Resource {
        explicit Handle(PongService& s) : service(s) {}
        // Uses the first input and the first output without checking the counts, so the guest must
        // pass at least one of each.
        int32_t ioctlv(const tarn::Caller&, uint32_t, std::span<tarn::UserBuffer> in,
                       std::span<tarn::UserBuffer> out) override {
            service.requests++;
            // The length comes from the buffer, not from a terminator, so the test also sees
            // whether the size arrived intact.
            service.lastInput.assign(reinterpret_cast<const char*>(in[0].data()), in[0].size());
            // Five bytes: the four letters and the terminator, which lets the guest print the
            // buffer as a string.
            out[0].copyIn(0, "pong", 5);
            return 0x77;
        }
        PongService& service;
    };
};

TEST(EmuKernel, BuffersOutsideGuestMemoryAreRefusedAndTheGuestGoesOn) {
    emu::ElfImage image;
    std::string error;
    ASSERT_TRUE(emu::loadElf(std::string(VARDO_GUEST_DIR) + "/address_refusal.elf", image, error))
        << error;
    emu::Machine machine(image, {});
    // The kernel gets this same host pointer below, so the guest and the kernel work on one heap
    // without copying.
    uint8_t* heap = machine.addRegion("heap 0", VARDO_HEAP_BASE, 0x10000, true);

    tarn::Kernel::Config config;
    config.bigEndian = true;
    config.heapBase = VARDO_HEAP_BASE;
    config.heapHost = heap;
    config.heapSize = 0x10000;
    tarn::Kernel kernel(config);
    PongService service;
    kernel.registerDevice("/dev/test", service);
    // Connects the kernel's view of process memory to the machine's map, which is what lets it
    // refuse a bad guest address; this has to be in place before the guest runs.
    emu::mapProcessMemory(machine, kernel.memory());
    machine.onKernelCall([&](uint32_t n, const uint32_t args[6], bool& known) {
        return kernel.call(n, args, known);
    });
    std::string output;
    machine.onHostCall([&](uint32_t op, uint32_t arg) {
        emu::HostAnswer a;
        if (op == 0x04) {
            for (uint8_t* p = machine.translate(arg, 1, false); p && *p;
                 p = machine.translate(++arg, 1, false)) {
                output.push_back(char(*p));
            }
        } else {
            // Any request other than printing ends the run.
            a.stop = true;
            a.status = arg == 0x20026 ? 0 : 1;
        }
        return a;
    });

    emu::RunResult r = machine.run();
    EXPECT_EQ(r.status, 0) << r.report;
    // The answer 119 is the service's 0x77 in decimal. Each refused line is followed by more
    // output, so a refusal returns to the guest and does not stop it.
    EXPECT_EQ(output,
              "open ok\n"
              "inside answered 119 pong\n"
              "vector base outside refused\n"
              "output vector into text refused\n"
              "vector array outside refused\n"
              "vector array at null refused\n"
              "buffer past the end refused\n"
              "read into the tick counter refused\n"
              "still running\n");
    // Of all the requests the guest tries, only the valid one got through to the service.
    EXPECT_EQ(service.requests, 1);
    EXPECT_EQ(service.lastInput, "inside");
    EXPECT_EQ(kernel.openHandles(), 0u);
}

}  // namespace
