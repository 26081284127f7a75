// The device model booted in-process with the monitor started, for tests of whole commands.
#include "tests/titlecmds/model_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "es/es.h"
#include "fs/fs.h"
#include "monitor/fscmd.h"
#include "monitor/vardo.h"
#include "runtime/memmap.h"
#include "sim/nandfs/fs_service.h"
#include "sim/native/memory.h"
#include "sim/native/native.h"
#include "sim/native/tarn_native.h"
#include "sim/titles/es_service.h"
#include "tests/titlecmds/title_fixture.h"
#include "titles/titles.h"

namespace titletest {
namespace {
constexpr uint32_t kPid = 5;
}  // namespace

// Boots in dependency order: file system, services over it, kernel, then the monitor. A failed
// mount returns early with fs_ null, so started() is false and run() has no kernel to work on.
Device::Device(std::shared_ptr<nandfs::Flash> flash) : flash_(std::move(flash)) {
    std::string error;
    fs_ = nandfs::FileSystem::mount(flash_, error);
    if (!fs_) {
        ADD_FAILURE() << "the image does not mount: " << error;
        return;
    }
    board::Memory& memory = deviceMemory();
    // The mapping is shared by the whole process, so bytes staged by an earlier boot would
    // otherwise still be there.
    native::clearDeviceMemory(memory);
    fsService_ = nandfs::makeFsService(*fs_);
    esService_ = titles::makeEsService(*fs_, kDeviceId);
    tarn::Kernel::Config config;
    config.bigEndian = false;
    config.pid = kPid;
    config.uid = 1000;
    config.gid = 1000;
    config.heapBase = VARDO_HEAP_BASE;
    config.heapHost = memory.heap;
    config.heapSize = VARDO_HEAP_DEFAULT_SIZE;
    kernel_ = std::make_unique<tarn::Kernel>(config);
    // The kernel gets references to the services, which stay owned here and must outlive it.
    kernel_->registerDevice("/dev/fs", *fsService_);
    kernel_->registerDevice("/dev/es", *esService_);
    kernel_->setFileService(*fsService_);
    native::mapStaging(*kernel_, memory);
    EXPECT_TRUE(native::mapProcessImage(kernel_->memory(), error)) << error;
    EXPECT_TRUE(native::mapThreadStack(kernel_->memory(), error)) << error;
    native::setKernel(kernel_.get());
    console_ = std::make_unique<host::ScriptedConsole>("");
    host_ = std::make_unique<host::Semihost>(*console_);
    native::state().host = host_.get();
    native::state().ticks.step = 1;
    // The monitor's globals outlive a Device. Without this reset, a second boot in the same
    // process would start with descriptors and a title index from the previous kernel.
    __esFd = -1;
    __esBuf = __esInternalBuf;
    __isfsFd = -1;
    __isfsBuf = __isfsInternalBuf;
    titleIdCount = 0;
    std::memset(titleIds, 0, sizeof titleIds);
    started_ = vardoCmdInit() == 0;
}

// Unhooks the globals first, then frees users before what they use: kernel, services, file system.
// The flash is shared, so a caller holding it can boot again on the same contents.
Device::~Device() {
    native::state().host = nullptr;
    native::setKernel(nullptr);
    kernel_.reset();
    esService_.reset();
    fsService_.reset();
    fs_.reset();
}

int Device::run(const std::string& text) {
    // parseCommand takes a mutable char pointer, hence a terminated copy.
    std::vector<char> line(text.begin(), text.end());
    line.push_back('\0');
    return parseCommand(line.data(), commands);
}

// Runs `list` first because titleIds is only as fresh as the last listing; its text also lands in
// output().
int Device::indexOf(uint64_t id) {
    (void)run("list");
    for (uint32_t i = 0; i < titleIdCount; i++) {
        if (titleIds[i] == id) {
            return int(i);
        }
    }
    return -1;
}

}  // namespace titletest
