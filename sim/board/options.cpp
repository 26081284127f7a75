// Board options: one table of rows, shared by the native board and the emulator.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "runtime/memmap.h"
#include "sim/board/board.h"

namespace board {

namespace {

// The destination field; its type says how the value is read.
using Destination = std::variant<std::string Options::*, bool Options::*, uint32_t Options::*,
                                 int32_t Options::*, int64_t Options::*, uint64_t Options::*>;

// A row with an empty valueName has to point at a bool: store() is then handed an empty text,
// which a numeric field refuses and a string field would take as its new value.
struct OptionRow {
    std::string_view option;
    std::string_view valueName;  // empty: a flag that takes no value
    Destination destination;
    std::string_view description;
    // Such a row is skipped by both the lookup and the help text on the native board, so its
    // option is reported there as unknown.
    bool emulatorOnly;
};

constexpr OptionRow kRows[] = {
    {"--nand", "IMAGE", &Options::nand, "NAND image file; created when missing (vardo.nand)",
     false},
    {"--empty", "", &Options::empty, "a newly created image gets no sample titles", false},
    {"--snapshot", "", &Options::snapshot,
     "open the image read-only; changes live in memory and are dropped at exit", false},
    {"--sync", "", &Options::syncEach,
     "each command's changes are on the PC's disk before the next command is read", false},
    {"--ticks-step", "N", &Options::tickStep,
     "tick counter advances by N per read instead of following the host clock", false},
    {"--heap-size", "BYTES", &Options::heapSize, "size of kernel heap 0 (default 1 MiB)", false},
    {"--device-id", "ID", &Options::deviceId, "device ID the title service reports", false},
    {"--refuse-setuid", "CODE", &Options::refuseSetUid, "setting the user ID fails with CODE",
     false},
    {"--refuse-setgid", "CODE", &Options::refuseSetGid, "setting the group ID fails with CODE",
     false},
    {"--fail-alloc-after", "N", &Options::failAllocAfter,
     "N heap allocations succeed, every later one fails", false},
    {"--help", "", &Options::help, "print this help and exit (also -h)", false},
    {"--version", "", &Options::version, "print the program's version and commit and exit", false},
    {"--elf", "PATH", &Options::elf,
     "monitor program to load (installed: ../share/vardo/vardo.elf from the program's folder; "
     "else the build's target/vardo.elf)",
     true},
    {"--budget", "N", &Options::instructionBudget, "stop after N guest instructions (0: unbounded)",
     true},
    {"--stats", "", &Options::stats, "print instruction and request counts at the end", true},
    {"--cpu", "ENGINE", &Options::cpu, "CPU engine: dynarmic (the default) or unicorn", true},
    {"--gdb", "PORT", &Options::gdbPort, "serve a remote debugger on 127.0.0.1:PORT", true},
    {"--gdb-wait", "", &Options::gdbWait, "with --gdb: wait for the debugger before starting",
     true},
    {"--host-root", "DIR", &Options::hostRoot, "keep the guest's host files inside DIR", true},
};

// Reads a number in decimal, or hexadecimal after 0x; the whole text must be the number.
template <typename T>
bool parseNumber(const std::string& text, T& out) {
    // For an empty text, as "--ticks-step=" gives, strtoll leaves end on the terminator, so the
    // checks below would accept it as 0.
    if (text.empty()) {
        return false;
    }
    // The conversions set errno on overflow but do not clear it on success, so a stale value would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    if constexpr (std::is_signed_v<T>) {
        long long v = std::strtoll(text.c_str(), &end, 0);
        // The range test matters for types narrower than long long: for an int32_t field, -1
        // passes but 0xFFFFFFFF is 4294967295 and is refused, not wrapped to -1.
        if (errno != 0 || *end != '\0' || v < std::numeric_limits<T>::min() ||
            v > std::numeric_limits<T>::max()) {
            return false;
        }
        out = static_cast<T>(v);
    } else {
        // strtoull accepts a minus sign and wraps the result: "-1" would become the largest 64-bit
        // value and pass the range test of a uint64_t field.
        if (text[0] == '-') {
            return false;
        }
        unsigned long long v = std::strtoull(text.c_str(), &end, 0);
        if (errno != 0 || *end != '\0' || v > std::numeric_limits<T>::max()) {
            return false;
        }
        out = static_cast<T>(v);
    }
    return true;
}

// Stores value into the row's destination; false when it does not read as that type.
bool store(const OptionRow& row, const std::string& value, Options& options) {
    // The lambda is compiled once for each field type in Destination, so the branches must be if
    // constexpr: parseNumber would not compile for a std::string.
    return std::visit(
        [&](auto member) {
            using Field = std::remove_reference_t<decltype(options.*member)>;
            if constexpr (std::is_same_v<Field, std::string>) {
                options.*member = value;
                return true;
            } else if constexpr (std::is_same_v<Field, bool>) {
                options.*member = true;
                return true;
            } else {
                // The field is written only after the number passes its checks, so a refused value
                // leaves the earlier setting in place.
                return parseNumber(value, options.*member);
            }
        },
        row.destination);
}

int usageError(const char* program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, message.c_str(), program);
    return 2;
}

}  // namespace

// Each option is stored as soon as it is read: the last of a repeated option wins, and after an
// error options keeps what was set before it.
int parseOptions(int argc, char** argv, Options& options, bool forEmulator) {
    const char* program = argc > 0 ? argv[0] : "vardo";
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "-h") {
            arg = "--help";
        }
        std::string value;
        bool inlineValue = false;
        size_t eq = arg.find('=');
        // The split is at the first '=', so "--nand=a=b" gives the option --nand and the value
        // "a=b".
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            inlineValue = true;
        }
        const OptionRow* row = nullptr;
        for (const OptionRow& r : kRows) {
            if (r.option == arg && (forEmulator || !r.emulatorOnly)) {
                row = &r;
                break;
            }
        }
        if (row == nullptr) {
            // The message quotes argv[i] because arg may have lost its "=value" part by now.
            return usageError(program, "unknown option '" + std::string(argv[i]) + "'");
        }
        if (row->valueName.empty()) {
            // The test is on inlineValue, not on value being empty, so "--empty=" is refused too.
            if (inlineValue) {
                return usageError(program, "option '" + arg + "' takes no value");
            }
        } else if (!inlineValue) {
            if (i + 1 >= argc) {
                return usageError(
                    program, "option '" + arg + "' needs a value " + std::string(row->valueName));
            }
            // The next argument is taken whatever it looks like, which lets "--refuse-setuid -1"
            // pass a negative code; ++i keeps the loop from reading it again as an option.
            value = argv[++i];
        }
        if (!store(*row, value, options)) {
            return usageError(program, "bad value '" + value + "' for option '" + arg + "'");
        }
    }
    // Checked after the loop, so only the final size counts. 0 passes and makes Device::boot use
    // the default size.
    if (options.heapSize > VARDO_HEAP_MAX_SIZE) {
        return usageError(program, "heap size above the heap area of " +
                                       std::to_string(VARDO_HEAP_MAX_SIZE) + " bytes");
    }
    return 0;
}

void printUsage(const char* program, bool forEmulator) {
    std::printf("Usage: %s [options] < console-input\n\nOptions:\n", program);
    for (const OptionRow& row : kRows) {
        if (row.emulatorOnly && !forEmulator) {
            continue;
        }
        std::string left(row.option);
        if (!row.valueName.empty()) {
            left += ' ';
            left += row.valueName;
        }
        // The description is a string_view, which promises no terminator, hence the explicit
        // length. An option text longer than 24 characters would push its description out of the
        // column.
        std::printf("  %-24s %.*s\n", left.c_str(), static_cast<int>(row.description.size()),
                    row.description.data());
    }
}

}  // namespace board
