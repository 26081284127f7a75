// The board's write-back of the NAND image before it reads a command line or a package.
#include "sim/board/write_back.h"

#include <cstdio>
#include <utility>

#include "sim/nandfs/flash.h"
#include "sim/nandfs/nandfs.h"

namespace board {

WriteBack::WriteBack(nandfs::FileSystem& fs, std::string image, bool everyCommand, Clock clock)
    : fs_(fs),
      image_(std::move(image)),
      everyCommand_(everyCommand),
      clock_(std::move(clock)),
      last_(clock_()) {}

void WriteBack::operator()() {
    if (!fs_.flash().dirty()) {
        return;
    }
    auto now = clock_();
    if (!everyCommand_ && now - last_ < kAge) {
        return;
    }
    last_ = now;
    if (fs_.sync() != nandfs::kOk) {
        std::fprintf(stderr, "vardo: cannot write the NAND image %s back: %s\n", image_.c_str(),
                     fs_.flash().hostError().c_str());
    }
}

}  // namespace board
