// Loading a big-endian 32-bit ARM executable: its loadable segments and its symbols.
#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace emu {

struct Segment {
    uint32_t vaddr = 0;
    uint32_t memSize = 0;
    bool readable = false;
    bool writable = false;
    bool executable = false;
    std::vector<uint8_t> data;  // the file's bytes; the rest up to memSize is zero
};

struct Symbol {
    uint32_t value = 0;
    uint32_t size = 0;
};

struct ElfImage {
    uint32_t entry = 0;
    std::vector<Segment> segments;
    std::map<std::string, Symbol> symbols;
};

// Parses an executable ELF32 big-endian ARM image. Every offset and size is checked
// against the file. Returns false with a message in error when the file is no such image.
[[nodiscard]] bool parseElf(std::span<const uint8_t> file, ElfImage& image, std::string& error);

// Reads and parses the file at path; false with a message in error.
[[nodiscard]] bool loadElf(const std::string& path, ElfImage& image, std::string& error);

}  // namespace emu
