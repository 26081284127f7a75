#include "fuzz/model.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "runtime/memmap.h"
#include "sim/nandfs/fs_service.h"
#include "sim/titles/es_service.h"
#include "sim/titles/signing.h"
#include "sim/titles/title_db.h"

namespace fuzzing {

namespace {
constexpr uint32_t kPid = 5;
}  // namespace

nandfs::Geometry fuzzGeometry() {
    // 64 blocks of 32 pages of 512 bytes: 1 MiB of data, cheap to copy for each input.
    return nandfs::Geometry{512, 16, 32, 64};
}

bool echo() {
    // Read once, on the first call; a variable set to nothing still counts as set.
    static const bool on = std::getenv("VARDO_FUZZ_ECHO") != nullptr;
    return on;
}

void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz: %s\n", what.c_str());
    std::fflush(stderr);
    // An abort runs no exit handlers, so a scratch directory stays behind after a failed run.
    std::abort();
}

const std::vector<uint8_t>& sampleImage() {
    static const std::vector<uint8_t> image = [] {
        std::shared_ptr<nandfs::Flash> flash = nandfs::Flash::createInMemory(fuzzGeometry(), {});
        std::string error;
        auto fs = nandfs::FileSystem::formatNew(flash, nandfs::FormatOptions{128}, error);
        if (!fs) {
            fail("cannot format the fuzz flash: " + error);
        }
        {
            // Starting the service lays out the title database's directories.
            auto es = titles::makeEsService(*fs, kDeviceId);
            // Trusting the development root, as an image a board makes does.
            int rc = titles::provisionRoot(*fs, *titles::devRootKey());
            rc = rc != 0 ? rc : titles::installSampleTitles(*fs);
            if (rc != 0) {
                fail("cannot install the sample titles, rc=" + std::to_string(rc));
            }
        }
        if (fs->sync() != 0) {
            fail("cannot sync the fuzz flash");
        }
        // Sessions that write nothing skip their closing check: this one stands for them.
        std::vector<std::string> findings = fs->check();
        if (!findings.empty()) {
            fail("the sample image checks unclean: " + findings[0]);
        }
        return flash->imageBytes();
    }();
    return image;
}

namespace {

// The sample image mounted once, never used: each model's file system is a copy of it
// over a fresh copy of the image, so that no input pays for reading the metadata again.
const nandfs::FileSystem& sampleMount() {
    static const std::unique_ptr<nandfs::FileSystem> mounted = [] {
        std::string error;
        std::shared_ptr<nandfs::Flash> flash = nandfs::Flash::fromBytes(sampleImage(), error);
        std::unique_ptr<nandfs::FileSystem> fs =
            flash ? nandfs::FileSystem::mount(flash, error) : nullptr;
        if (!fs) {
            fail("the sample image does not mount: " + error);
        }
        return fs;
    }();
    return *mounted;
}

}  // namespace

std::unique_ptr<Model> bootModel(bool bigEndian, uint8_t* heapHost, uint32_t heapSize) {
    auto model = std::make_unique<Model>();
    std::string error;
    model->loan = std::make_unique<FlashLoan>(sampleImage(), sampleImage(), error);
    model->flash = model->loan->flash();
    if (!model->flash) {
        fail("fuzz flash refused: " + error);
    }
    model->fs = sampleMount().copyOnto(model->flash);
    if (!model->fs) {
        fail("the sample mount cannot be copied");
    }
    model->fsService = nandfs::makeFsService(*model->fs);
    model->esService = titles::makeEsService(*model->fs, kDeviceId);

    tarn::Kernel::Config config;
    config.bigEndian = bigEndian;
    config.pid = kPid;
    config.uid = 0;
    config.gid = 0;
    config.heapBase = VARDO_HEAP_BASE;
    config.heapHost = heapHost;
    config.heapSize = heapSize;
    model->kernel = std::make_unique<tarn::Kernel>(config);
    model->kernel->registerDevice("/dev/fs", *model->fsService);
    model->kernel->registerDevice("/dev/es", *model->esService);
    model->kernel->setFileService(*model->fsService);
    return model;
}

const std::string& scratchDir(const char* name) {
    // Never destroyed: the exit handler that removes the directory still needs the name.
    static const std::string* dir = [name] {
        // In memory where the system has a place for it (and TMPDIR names no other): a
        // file written for each input, on a disk, waited on the disk's write-back.
        std::filesystem::path base = std::filesystem::temp_directory_path();
        if (std::getenv("TMPDIR") == nullptr && access("/dev/shm", W_OK | X_OK) == 0) {
            base = "/dev/shm";
        }
        std::filesystem::path p = base / (std::string(name) + "." + std::to_string(getpid()));
        std::filesystem::create_directories(p);
        auto* made = new std::string(p.string());
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratchDir(""), ec);
        });
        return made;
    }();
    return *dir;
}

InScratchDir::InScratchDir(const std::string& dir)
    : previous_(std::filesystem::current_path().string()) {
    std::filesystem::current_path(dir);
}

InScratchDir::~InScratchDir() {
    std::filesystem::current_path(previous_);
}

void keepArtifactsHere(int* argc, char*** argv) {
    for (int i = 1; i < *argc; i++) {
        if (std::strncmp((*argv)[i], "-artifact_prefix=", 17) == 0) {
            return;
        }
    }
    // Static, because argv points into both objects after the return.
    static std::string flag = "-artifact_prefix=" + std::filesystem::current_path().string() + "/";
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    // Goes right after the program name: {prog, corpus} becomes {prog, flag, corpus} and argc goes
    // from 2 to 3.
    args.insert(args.begin() + 1, flag.data());
    // The closing null is not counted in argc.
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
}

}  // namespace fuzzing
