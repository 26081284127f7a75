// The device model the fuzzers run against: a kernel with the "/dev/fs" and "/dev/es"
// services over a NAND file system kept in memory, fresh for every input.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/flash_loan.h"
#include "sim/kernel/kernel.h"
#include "sim/nandfs/flash.h"
#include "sim/nandfs/nandfs.h"

namespace fuzzing {

// The device ID the model's title service reports (the board's default).
inline constexpr uint32_t kDeviceId = 0x0403ac68;

// Flash small enough to copy for every input, big enough for the sample titles.
nandfs::Geometry fuzzGeometry();

// A formatted image with the title database's directories and the three sample titles,
// built once per process.
const std::vector<uint8_t>& sampleImage();

struct Model {
    // The fuzzer's one flash, the sample image again once everything below is gone.
    std::unique_ptr<FlashLoan> loan;
    std::shared_ptr<nandfs::Flash> flash;
    std::unique_ptr<nandfs::FileSystem> fs;
    std::unique_ptr<tarn::Service> fsService;
    std::unique_ptr<tarn::Service> esService;
    // The kernel goes first: it closes its handles before the services go.
    std::unique_ptr<tarn::Kernel> kernel;
};

// Boots a model from the sample image: its file system as a mount of it gives (a copy of
// one mount made at start, over a fresh copy of the image), the services started, both
// registered with a new kernel whose heap 0 lies at heapHost (device address
// VARDO_HEAP_BASE). The process starts with user and group 0.
std::unique_ptr<Model> bootModel(bool bigEndian, uint8_t* heapHost, uint32_t heapSize);

// True when VARDO_FUZZ_ECHO is set: the fuzzers then show what each input did, on stderr.
bool echo();

// Stops the run with a message on stderr, so that libFuzzer keeps the input.
[[noreturn]] void fail(const std::string& what);

// A directory of its own in the system's temporary directory (made on the first call,
// removed at exit) for what the fuzzers open on the host by a name.
const std::string& scratchDir(const char* name);

// The scratch directory is the working directory while one lives; the old one after.
class InScratchDir {
  public:
    explicit InScratchDir(const std::string& dir);
    ~InScratchDir();

  private:
    std::string previous_;
};

// Adds -artifact_prefix=<working directory>/ to the fuzzer's arguments unless given,
// so that a crashing input lands where the fuzzer was started, not in the scratch
// directory. For LLVMFuzzerInitialize.
void keepArtifactsHere(int* argc, char*** argv);

}  // namespace fuzzing
