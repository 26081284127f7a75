// One flash in memory for every input of a fuzzer: made again in place from each input's
// image (a new device would cost its every page anew), and made again from a resting
// image at the input's end, so that what the input's requests made the device allocate
// is given back within that input (libFuzzer takes an input that keeps memory for a
// possible leak, and searches the whole process for it).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/nandfs/flash.h"

namespace fuzzing {

class FlashLoan {
  public:
    // The device holding image, or null with the reason in error when its header is
    // refused. rest stays as it is for as long as the fuzzer runs.
    FlashLoan(const std::vector<uint8_t>& image, const std::vector<uint8_t>& rest,
              std::string& error)
        : rest_(rest) {
        std::shared_ptr<nandfs::Flash>& kept = spare();
        if (kept && kept.use_count() == 1) {
            // Made of the resting image at the last input's end already.
            if (resting() == &image || kept->restore(image, error)) {
                flash_ = kept;
            }
            resting() = nullptr;
            return;
        }
        flash_ = nandfs::Flash::fromBytes(image, error);
        kept = flash_;
    }
    // Whoever used the device (a file system on it) is gone by now.
    ~FlashLoan() {
        std::string error;
        if (flash_ && flash_.use_count() == 2) {
            if (!flash_->restore(rest_, error)) {
                std::abort();  // the resting image is one the fuzzer made: never refused
            }
            resting() = &rest_;
        }
    }
    FlashLoan(const FlashLoan&) = delete;
    FlashLoan& operator=(const FlashLoan&) = delete;

    const std::shared_ptr<nandfs::Flash>& flash() const { return flash_; }

  private:
    static std::shared_ptr<nandfs::Flash>& spare() {
        static std::shared_ptr<nandfs::Flash> kept;
        return kept;
    }
    // The image the kept device was made of at the last input's end (null: another).
    static const std::vector<uint8_t>*& resting() {
        static const std::vector<uint8_t>* image = nullptr;
        return image;
    }

    const std::vector<uint8_t>& rest_;
    std::shared_ptr<nandfs::Flash> flash_;
};

}  // namespace fuzzing
