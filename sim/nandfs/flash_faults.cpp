// Faults injected into the flash model: power cuts at a chosen program or erase, and
// bit errors in what a read returns.
#include <cstring>

#include "sim/nandfs/flash.h"

#include "sim/nandfs/flash_detail.h"

namespace nandfs {

using flashdetail::splitmix;

void Flash::armPowerCut(uint64_t count, CutMode mode) {
    cutCountdown_ = count;
    cutMode_ = mode;
}

void Flash::setTearFraction(uint32_t numerator, uint32_t denominator) {
    if (denominator != 0 && numerator <= denominator) {
        tearNumerator_ = numerator;
        tearDenominator_ = denominator;
    }
}

void Flash::powerOn() {
    dead_ = false;
    cutCountdown_ = 0;
}

// Counts one program or erase; true when it is the one the power cut interrupts.
bool Flash::cutNow() {
    if (dead_) {
        throw PowerLoss();
    }
    writes_++;
    if (cutCountdown_ == 0) {
        return false;
    }
    return --cutCountdown_ == 0;
}

void Flash::setBitErrors(uint64_t seed, uint32_t oneIn) {
    rng_ = seed;
    errorOneIn_ = oneIn;
}

void Flash::corrupt(uint32_t page, uint32_t offset, uint8_t xorMask) {
    if (page < geometry_.pageCount() && offset < geometry_.pageSize + geometry_.spareSize) {
        auto it = held_.find(page);
        if (it != held_.end()) {
            it->second[offset] ^= xorMask;
            return;
        }
        uint64_t at = offset < geometry_.pageSize ? dataAt(page) + offset
                                                  : spareAt(page) + (offset - geometry_.pageSize);
        uint8_t damaged = 0;
        readBytes(at, &damaged, 1);
        damaged ^= xorMask;
        writeFile(at, &damaged, 1);
    }
}

void Flash::armFailure(uint64_t count) {
    failCountdown_ = count;
}

void Flash::setFailures(uint64_t seed, uint32_t oneIn) {
    failRng_ = seed;
    failOneIn_ = oneIn;
}

// Whether this program or erase (counted already) fails: injected, or the block worn. A
// worn-out block fails every one; past its lifetime an erase fails; past the endurance
// one program in four fails, the page drawn from its place and the block's wear (the
// same page fails again in the same erase cycle of another run).
bool Flash::failNow(uint32_t block, uint32_t page, bool erase) {
    bool fail = false;
    if (failCountdown_ != 0 && --failCountdown_ == 0) {
        fail = true;
    }
    if (failOneIn_ != 0 && splitmix(failRng_) % failOneIn_ == 0) {
        fail = true;
    }
    const uint32_t w = wear(block);
    if (wornOut(block) || (erase && w >= lifetime(block))) {
        fail = true;
    }
    if (!erase && w >= geometry_.endurance) {
        uint64_t state = (uint64_t(page) << 32) ^ w;
        fail |= splitmix(state) % 4 == 0;
    }
    failures_ += fail;
    if (fail) {
        lastFailedPage_ = page;
    }
    return fail;
}

// Whether a program of these pages could fail: they are then programmed one by one.
bool Flash::mayFail(uint32_t first, uint32_t count) const {
    if ((failCountdown_ != 0 && failCountdown_ <= count) || failOneIn_ != 0) {
        return true;
    }
    const uint32_t ppb = geometry_.pagesPerBlock;
    for (uint32_t b = first / ppb; b <= (first + count - 1) / ppb && b < geometry_.blockCount;
         b++) {
        if (wornOut(b) || wear(b) >= geometry_.endurance) {
            return true;
        }
    }
    return false;
}

// With bit errors on, flips one bit of a read's copy (data, then spare) now and then.
void Flash::injectReadError(uint8_t* data, uint8_t* spare) {
    if (errorOneIn_ != 0 && splitmix(rng_) % errorOneIn_ == 0) {
        uint64_t bit = splitmix(rng_) % (uint64_t(geometry_.pageSize + geometry_.spareSize) * 8);
        uint64_t byte = bit / 8;
        if (byte < geometry_.pageSize) {
            if (data != nullptr) {
                data[byte] ^= uint8_t(1u << (bit % 8));
            }
        } else if (spare != nullptr) {
            spare[byte - geometry_.pageSize] ^= uint8_t(1u << (bit % 8));
        }
    }
}

}  // namespace nandfs
