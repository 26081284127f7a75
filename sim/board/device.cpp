// The device model's bring-up, shared by both boards: kernel, NAND, services, debug
// host and tick source.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/memmap.h"
#include "sim/board/board.h"
#include "sim/board/write_back.h"
#include "sim/nandfs/nandfs.h"

#if __has_include("sim/nandfs/fs_service.h")
#include "sim/nandfs/flash.h"
#include "sim/nandfs/fs_service.h"
#define VARDO_HAVE_NANDFS 1
#endif
#if __has_include("sim/titles/es_service.h") && defined(VARDO_HAVE_NANDFS)
#include "sim/titles/es_service.h"
#include "sim/titles/signing.h"
#include "sim/titles/title_db.h"
#define VARDO_HAVE_TITLES 1
#endif

namespace board {

namespace {

// What the monitor's process looks like when the kernel starts it.
constexpr uint32_t kProcessId = 5;
constexpr uint32_t kStartUid = 1000;
constexpr uint16_t kStartGid = 1000;

class ModelDevice : public Device {
  public:
    ModelDevice(const Options& options, host::Console& console) : host_(console) {
        ticks_.step = options.tickStep;
    }

    tarn::Kernel& kernel() override { return *kernel_; }
    host::Semihost& host() override { return host_; }
    nandfs::FileSystem& fileSystem() override {
        if (!fs_) {
            std::fputs("vardo: this build has no NAND file system\n", stderr);
            std::abort();
        }
        return *fs_;
    }
    uint32_t readTicks() override { return ticks_.read(); }

    // Members are destroyed in reverse: the kernel closes its handles before the
    // services and the file system behind them go.
    host::Semihost host_;
    TickCounter ticks_;
    std::unique_ptr<nandfs::FileSystem> fs_;
    std::unique_ptr<tarn::Service> fsService_;
    std::unique_ptr<tarn::Service> esService_;
    std::unique_ptr<tarn::Kernel> kernel_;
};

}  // namespace

std::unique_ptr<Device> Device::boot(const Options& options, bool bigEndian, Memory memory,
                                     host::Console& console, std::string& error) {
    uint32_t heapSize = options.heapSize != 0 ? options.heapSize : VARDO_HEAP_DEFAULT_SIZE;
    if (heapSize > VARDO_HEAP_MAX_SIZE) {
        error = "heap size above the largest heap 0 (16 MiB)";
        return nullptr;
    }
    if (memory.heap == nullptr) {
        error = "no memory for heap 0";
        return nullptr;
    }
    auto device = std::make_unique<ModelDevice>(options, console);

    tarn::Kernel::Config config;
    config.bigEndian = bigEndian;
    config.pid = kProcessId;
    config.uid = kStartUid;
    config.gid = kStartGid;
    config.heapBase = VARDO_HEAP_BASE;
    config.heapHost = memory.heap;
    config.heapSize = heapSize;
    device->kernel_ = std::make_unique<tarn::Kernel>(config);
    tarn::Kernel& kernel = *device->kernel_;
    if (memory.staging != nullptr) {
        kernel.memory().map(
            {"staging", VARDO_STAGING_BASE, VARDO_STAGING_SIZE, memory.staging, true});
    }

    tarn::Faults& faults = kernel.faults();
    faults.setUidResult = options.refuseSetUid;
    faults.setGidResult = options.refuseSetGid;
    if (options.failAllocAfter >= 0) {
        // UINT32_MAX would mean "never": the largest real count stays below it.
        faults.failAllocsAfter = options.failAllocAfter >= int64_t(UINT32_MAX)
                                     ? UINT32_MAX - 1
                                     : uint32_t(options.failAllocAfter);
        faults.failAllocsCount = UINT32_MAX;
    }

#if VARDO_HAVE_NANDFS
    std::error_code ec;
    bool created = !std::filesystem::exists(options.nand, ec);
    std::string why;
    if (!options.snapshot) {
        device->fs_ = nandfs::FileSystem::openImage(options.nand, why);
    } else if (created) {
        // Nothing to read: the snapshot starts from a new image kept in memory only.
        device->fs_ = nandfs::FileSystem::formatNew(
            nandfs::Flash::createInMemory(nandfs::Geometry{}, {}), nandfs::FormatOptions{}, why);
    } else if (auto flash = nandfs::Flash::open(options.nand, why, nandfs::Access::kSnapshot)) {
        device->fs_ = nandfs::FileSystem::mount(std::move(flash), why);
    }
    if (!device->fs_) {
        error = "cannot mount NAND image " + options.nand + ": " + why;
        return nullptr;
    }
    // Mounted, but not the newest state the image once held: say what was lost, once.
    if (std::string lost = device->fs_->damageReport(); !lost.empty()) {
        std::fprintf(stderr, "vardo: NAND image %s: %s\n", options.nand.c_str(), lost.c_str());
    }
    device->host_.setBeforeRead(WriteBack(*device->fs_, options.nand, options.syncEach));
    device->fsService_ = nandfs::makeFsService(*device->fs_);
    kernel.registerDevice("/dev/fs", *device->fsService_);
    kernel.setFileService(*device->fsService_);
#if VARDO_HAVE_TITLES
    device->esService_ = titles::makeEsService(*device->fs_, options.deviceId);
    if (!device->esService_) {
        error = "cannot start the title service on " + options.nand;
        return nullptr;
    }
    kernel.registerDevice("/dev/es", *device->esService_);
    // An image the board makes itself trusts the development root, written into it as
    // any image's root is: the service never falls back to a root the image does not name.
    if (created) {
        int32_t rc = titles::provisionRoot(*device->fs_, *titles::devRootKey());
        if (rc != 0) {
            error =
                "cannot write the trusted root into " + options.nand + ", rc=" + std::to_string(rc);
            return nullptr;
        }
    }
    if (created && !options.empty) {
        int rc = titles::installSampleTitles(*device->fs_);
        if (rc != 0) {
            error = "cannot install the sample titles on " + options.nand +
                    ", rc=" + std::to_string(rc);
            return nullptr;
        }
    }
#else
    (void)created;
#endif
#endif
    return device;
}

}  // namespace board
