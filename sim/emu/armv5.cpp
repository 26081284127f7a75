// ARMv5TE user-mode instruction filter.
#include "sim/emu/armv5.h"

namespace emu {
namespace {

// The word to run, before the condition is put back on a refusal.
uint32_t armv5Refusal(uint32_t word);

constexpr uint32_t kArmNop = 0xE1A00000u;  // mov r0, r0

bool matches(uint32_t word, uint32_t mask, uint32_t value) {
    return (word & mask) == value;
}

// Instructions with the unconditional condition field: only BLX (immediate) and PLD
// exist on the core.
uint32_t unconditional(uint32_t word) {
    if (matches(word, 0xFE000000u, 0xFA000000u) || matches(word, 0xFD70F000u, 0xF550F000u)) {
        return word;
    }
    return kArmUndefined;
}

}  // namespace

uint32_t armv5Instruction(uint32_t word) {
    if ((word >> 28) == 0xF) {
        return unconditional(word);
    }
    uint32_t refused = armv5Refusal(word);
    if (refused != word && refused == kArmUndefined) {
        // Undefined only when its condition holds, as the core skips any instruction
        // whose condition fails.
        return (word & 0xF0000000u) | (kArmUndefined & 0x0FFFFFFFu);
    }
    return refused;
}

namespace {

uint32_t armv5Refusal(uint32_t word) {
    // The media space (REV, UXTB, SEL, the parallel arithmetic, bit-field moves, ...):
    // undefined before ARMv6. The kernel's trap words lie here too and stay undefined.
    if (matches(word, 0x0E000010u, 0x06000010u)) {
        return kArmUndefined;
    }
    // Exclusive loads and stores, UMAAL and MLS.
    if (matches(word, 0x0F8000F0u, 0x01800090u) || matches(word, 0x0FC000F0u, 0x00400090u)) {
        return kArmUndefined;
    }
    // MOVW and MOVT.
    if (matches(word, 0x0FB00000u, 0x03000000u)) {
        return kArmUndefined;
    }
    // SMC, HVC and ERET.
    if (matches(word, 0x0FF000F0u, 0x01600070u) || matches(word, 0x0FF000F0u, 0x01400070u) ||
        matches(word, 0x0FFFFFFFu, 0x0160006Eu)) {
        return kArmUndefined;
    }
    // Coprocessor instructions: the core's coprocessors are not for user mode.
    uint32_t top = (word >> 24) & 0xF;
    if (top == 0xC || top == 0xD || top == 0xE) {
        return kArmUndefined;
    }
    // The saved status register does not exist in user mode.
    if (matches(word, 0x0FFF0FFFu, 0x014F0000u) || matches(word, 0x0FF0FFF0u, 0x0160F000u) ||
        matches(word, 0x0FF0F000u, 0x0360F000u)) {
        return kArmUndefined;
    }
    // Load and store multiple of the user registers or with the status restored.
    if (matches(word, 0x0E400000u, 0x08400000u)) {
        return kArmUndefined;
    }
    // Data processing that writes pc and sets the flags: an exception return.
    bool dataProcessing =
        (word & 0x0C000000u) == 0 && ((word & 0x02000000u) != 0 || (word & 0x90u) != 0x90u);
    unsigned opcode = (word >> 21) & 0xF;
    if (dataProcessing && (word & 0x00100000u) != 0 && ((word >> 12) & 0xF) == 0xF &&
        (opcode < 8 || opcode > 11)) {
        return kArmUndefined;
    }
    // LDRT, STRT, LDRBT, STRBT: in user mode the plain post-indexed access.
    if (matches(word, 0x0D200000u, 0x04200000u) && !matches(word, 0x02000010u, 0x02000010u)) {
        return word & ~0x00200000u;
    }
    // MSR to the current status register: user mode writes the flags only.
    if (matches(word, 0x0FF0FFF0u, 0x0120F000u) || matches(word, 0x0FF0F000u, 0x0320F000u)) {
        word &= ~0x00070000u;
        return (word & 0x000F0000u) != 0 ? word : kArmNop;
    }
    return word;
}

}  // namespace

uint16_t thumbv5Instruction(uint16_t half, uint16_t next, uint16_t previous) {
    unsigned top = half >> 11;
    if ((half >> 12) == 0xB) {
        // Miscellaneous: only SP adjustment, PUSH, POP and BKPT exist before ARMv6.
        unsigned op = (half >> 8) & 0xF;
        bool known = op == 0x0 || op == 0x4 || op == 0x5 || op == 0xC || op == 0xD || op == 0xE;
        return known ? half : kThumbUndefined;
    }
    if (top == 0x1E) {
        // The first half of BL or BLX: the second half must follow.
        unsigned second = next >> 11;
        return (second == 0x1F || second == 0x1D) ? half : kThumbUndefined;
    }
    if (top == 0x1F || top == 0x1D) {
        // A second half only after a first half (a 32-bit encoding of a later
        // architecture otherwise); BLX's must be halfword-aligned.
        bool paired = (previous >> 11) == 0x1E;
        return paired && !(top == 0x1D && (half & 1)) ? half : kThumbUndefined;
    }
    return half;
}

}  // namespace emu
