// Formatted output: printf and vprintf to the console in pieces of at most 15
// characters, snprintf and vsnprintf into memory. One expansion serves both.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "runtime/stdio/stdio.h"
#include "runtime/stdio/vio.h"

namespace {

#define PIECE_CHARS 15

// The expansion is built into each entry point as one procedure: on the target every store
// is dear, and each call level would save registers and keep the counters in memory.
#define INLINE inline __attribute__((always_inline))

// Where produced characters go: the console piece buffer, or a caller's buffer.
struct Sink {
    char* buf;      // memory output; null for the console
    size_t size;    // capacity of buf
    size_t count;   // characters produced so far
    char* piece;    // PIECE_CHARS + 1 word-aligned bytes for the console, kept apart so
                    // that the counters can live in registers
    int pending;    // characters waiting for piece
    uint32_t word;  // the waiting characters not yet in piece, the last one lowest
};

typedef uint32_t __attribute__((may_alias)) Word;

// Stores four characters held in a word, the first one highest, in their order.
INLINE void storeWord(char* at, uint32_t word) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap32(word);
#endif
    *(Word*)at = word;
}

// Writes the n characters waiting as one console piece: those of an unfinished word are
// still in word. One word store ends the piece: those characters, then zeros, the first
// of them the NUL (the buffer has room: a piece ends at most 12 bytes in when it has no
// unfinished word, at most 15 when it has).
__attribute__((noinline)) void emitPiece(char* piece, int n, uint32_t word) {
    int r = n & 3;
    storeWord(piece + (n - r), r != 0 ? word << (8 * (4 - r)) : 0);
    vioWrite0(piece);
}

INLINE void flushPiece(Sink* sink) {
    if (sink->pending != 0) {
        emitPiece(sink->piece, sink->pending, sink->word);
        sink->pending = 0;
    }
}

// Console output of n characters: text[0..n), or n copies of fill when text is null.
// Characters gather in a register and go into the piece four at a time. The piece is
// filled in stretches up to its end; within one, whole words are assembled four
// characters at a time by straight-line code, as the recompiling engine of the target
// ends a translated block at every conditional instruction.
INLINE void toPiece(Sink* sink, const char* text, char fill, int n) {
    char* piece = sink->piece;
    int pending = sink->pending;
    uint32_t word = sink->word;
    while (n > 0) {
        int room = PIECE_CHARS - pending;
        int m = n < room ? n : room;
        n -= m;
        // Up to a word boundary one at a time (a run that follows an unfinished word).
        for (; m > 0 && (pending & 3) != 0; m--) {
            word = word << 8 | (unsigned char)(text != nullptr ? *text++ : fill);
            pending++;
            if ((pending & 3) == 0) {
                storeWord(piece + pending - 4, word);
            }
        }
        for (; m >= 4; m -= 4) {
            if (text != nullptr) {
                word = (uint32_t)(unsigned char)text[0] << 24 |
                       (uint32_t)(unsigned char)text[1] << 16 |
                       (uint32_t)(unsigned char)text[2] << 8 | (unsigned char)text[3];
                text += 4;
            } else {
                word = (unsigned char)fill * 0x01010101u;
            }
            storeWord(piece + pending, word);
            pending += 4;
        }
        // The rest wait in the register for the next characters or the piece's end.
        for (; m > 0; m--) {
            word = word << 8 | (unsigned char)(text != nullptr ? *text++ : fill);
            pending++;
        }
        if (pending == PIECE_CHARS) {
            emitPiece(piece, PIECE_CHARS, word);
            pending = 0;
        }
    }
    sink->pending = pending;
    sink->word = word;
}

// Memory output of the same, as much as fits.
INLINE void toBuffer(Sink* sink, const char* text, char fill, size_t n) {
    size_t room = sink->size - sink->count;
    size_t take = n < room ? n : room;
    char* out = sink->buf + sink->count;
    for (size_t i = 0; i < take; i++) {
        out[i] = text != nullptr ? text[i] : fill;
    }
}

// Appends n characters: text[0..n), or n copies of fill when text is null.
template <bool kConsole>
INLINE void putChars(Sink* sink, const char* text, char fill, int n) {
    if (n <= 0) {
        return;
    }
    // each entry point holds only its own output's code
    if constexpr (kConsole) {
        toPiece(sink, text, fill, n);
    } else if (sink->count < sink->size) {
        toBuffer(sink, text, fill, (size_t)n);
    }
    sink->count += (size_t)n;
}

template <bool kConsole>
INLINE void put(Sink* sink, char c) {
    putChars<kConsole>(sink, nullptr, c, 1);
}

template <bool kConsole>
INLINE void putRepeated(Sink* sink, char c, int n) {
    putChars<kConsole>(sink, nullptr, c, n);
}

// One conversion after the '%': flags, width, precision, length.
struct Conversion {
    bool leftAlign;  // '-'
    bool zeroPad;    // '0'
    bool alternate;  // '#'
    bool plus;       // '+'
    bool space;      // ' '
    int width;
    int precision;  // -1: none given
};

// Writes text of length n, padded with spaces to the width.
template <bool kConsole>
INLINE void putText(Sink* sink, const Conversion& conv, const char* text, int n) {
    int fill = conv.width > n ? conv.width - n : 0;
    if (!conv.leftAlign) {
        putRepeated<kConsole>(sink, ' ', fill);
    }
    putChars<kConsole>(sink, text, 0, n);
    if (conv.leftAlign) {
        putRepeated<kConsole>(sink, ' ', fill);
    }
}

// Writes an unsigned magnitude in the given base with its sign or prefix and padding.
template <bool kConsole>
INLINE void putNumber(Sink* sink, const Conversion& conv, uint64_t value, unsigned base, bool upper,
                      const char* prefix) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char text[24];  // 64 bits in decimal: 20 digits, filled from the end
    int at = (int)sizeof text;
    // the target has no divide instruction: hexadecimal by shifts, 32-bit values in
    // 32-bit arithmetic, and only wider decimal values need the 64-bit helper
    if (base == 16) {
        do {
            text[--at] = digits[value & 0xF];
            value >>= 4;
        } while (value != 0);
    } else if (value <= 0xFFFFFFFFu) {
        uint32_t v = (uint32_t)value;
        do {
            text[--at] = digits[v % 10];
            v /= 10;
        } while (v != 0);
    } else {
        do {
            text[--at] = digits[value % 10];
            value /= 10;
        } while (value != 0);
    }
    int n = (int)sizeof text - at;
    // an explicit precision of 0 prints nothing for the value 0
    if (conv.precision == 0 && n == 1 && text[at] == '0') {
        n = 0;
    }
    int prefixLen = 0;
    while (prefix[prefixLen] != '\0') {
        prefixLen++;
    }
    int zeros = conv.precision > n ? conv.precision - n : 0;
    int total = prefixLen + zeros + n;
    int fill = conv.width > total ? conv.width - total : 0;
    // zero padding goes between the prefix and the digits, unless a precision rules
    if (conv.zeroPad && !conv.leftAlign && conv.precision < 0) {
        zeros += fill;
        fill = 0;
    }
    if (!conv.leftAlign) {
        putRepeated<kConsole>(sink, ' ', fill);
    }
    putChars<kConsole>(sink, prefix, 0, prefixLen);
    putRepeated<kConsole>(sink, '0', zeros);
    putChars<kConsole>(sink, text + at, 0, n);
    if (conv.leftAlign) {
        putRepeated<kConsole>(sink, ' ', fill);
    }
}

enum Length { kInt, kChar, kShort, kLong, kLongLong, kSize };

INLINE int64_t signedArg(Length length, va_list* args) {
    switch (length) {
        case kChar:
            return (signed char)va_arg(*args, int);
        case kShort:
            return (short)va_arg(*args, int);
        case kLong:
            return va_arg(*args, long);
        case kLongLong:
            return va_arg(*args, long long);
        case kSize:
            return (int64_t)va_arg(*args, size_t);
        case kInt:
        default:
            return va_arg(*args, int);
    }
}

INLINE uint64_t unsignedArg(Length length, va_list* args) {
    switch (length) {
        case kChar:
            return (unsigned char)va_arg(*args, unsigned int);
        case kShort:
            return (unsigned short)va_arg(*args, unsigned int);
        case kLong:
            return va_arg(*args, unsigned long);
        case kLongLong:
            return va_arg(*args, unsigned long long);
        case kSize:
            return va_arg(*args, size_t);
        case kInt:
        default:
            return va_arg(*args, unsigned int);
    }
}

// Reads a decimal field width or precision, or '*' from the arguments.
INLINE int readCount(const char** format, va_list* args) {
    if (**format == '*') {
        (*format)++;
        return va_arg(*args, int);
    }
    int value = 0;
    while (**format >= '0' && **format <= '9') {
        // saturate: an absurd width must not wrap into a negative one
        if (value < 100000) {
            value = value * 10 + (**format - '0');
        }
        (*format)++;
    }
    return value;
}

// Expands one conversion starting after its '%'; returns the format position behind it.
template <bool kConsole>
INLINE const char* convert(Sink* sink, const char* format, va_list* args) {
    const char* start = format - 1;  // the '%'
    Conversion conv = {false, false, false, false, false, 0, -1};
    for (;; format++) {
        if (*format == '-') {
            conv.leftAlign = true;
        } else if (*format == '0') {
            conv.zeroPad = true;
        } else if (*format == '#') {
            conv.alternate = true;
        } else if (*format == '+') {
            conv.plus = true;
        } else if (*format == ' ') {
            conv.space = true;
        } else {
            break;
        }
    }
    conv.width = readCount(&format, args);
    if (conv.width < 0) {  // a negative '*' width means left alignment
        conv.leftAlign = true;
        conv.width = -conv.width;
    }
    if (*format == '.') {
        format++;
        conv.precision = readCount(&format, args);
        if (conv.precision < 0) {
            conv.precision = -1;
        }
    }
    Length length = kInt;
    if (format[0] == 'l' && format[1] == 'l') {
        length = kLongLong;
        format += 2;
    } else if (format[0] == 'l') {
        length = kLong;
        format++;
    } else if (format[0] == 'h' && format[1] == 'h') {
        length = kChar;
        format += 2;
    } else if (format[0] == 'h') {
        length = kShort;
        format++;
    } else if (format[0] == 'z') {
        length = kSize;
        format++;
    }

    char c = *format;
    switch (c) {
        case 'd':
        case 'i': {
            int64_t value = signedArg(length, args);
            uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
            const char* sign = value < 0 ? "-" : conv.plus ? "+" : conv.space ? " " : "";
            putNumber<kConsole>(sink, conv, magnitude, 10, false, sign);
            break;
        }
        case 'u':
            putNumber<kConsole>(sink, conv, unsignedArg(length, args), 10, false, "");
            break;
        case 'x':
        case 'X': {
            uint64_t value = unsignedArg(length, args);
            // the prefix is left out for zero, which prints as a bare "0"
            const char* prefix = (conv.alternate && value != 0) ? (c == 'x' ? "0x" : "0X") : "";
            putNumber<kConsole>(sink, conv, value, 16, c == 'X', prefix);
            break;
        }
        case 'p': {
            uintptr_t value = (uintptr_t)va_arg(*args, void*);
            putNumber<kConsole>(sink, conv, value, 16, false, "0x");
            break;
        }
        case 'c': {
            char ch = (char)va_arg(*args, int);
            putText<kConsole>(sink, conv, &ch, 1);
            break;
        }
        case 's': {
            const char* text = va_arg(*args, const char*);
            if (text == nullptr) {
                text = "(null)";
            }
            int n = 0;
            if (conv.precision < 0) {
                while (text[n] != '\0') {
                    n++;
                }
            } else {
                while (n < conv.precision && text[n] != '\0') {
                    n++;
                }
            }
            putText<kConsole>(sink, conv, text, n);
            break;
        }
        case '%':
            put<kConsole>(sink, '%');
            break;
        default:
            // not a conversion we know: show it as written, consuming no argument
            putChars<kConsole>(sink, start, 0, (int)(format - start));
            if (c == '\0') {
                return format;
            }
            put<kConsole>(sink, c);
            break;
    }
    return format + 1;
}

template <bool kConsole>
INLINE void expand(Sink* sink, const char* format, va_list* args) {
    while (*format != '\0') {
        if (*format == '%') {
            format = convert<kConsole>(sink, format + 1, args);
        } else {
            // a run of plain characters in one go; one test finds either end, as the
            // product is zero only for a NUL or a '%' (a conditional compare would end
            // the recompiler's block for each character)
            const char* run = format;
            unsigned c = (unsigned char)*format;
            while (c * (c ^ '%') != 0) {
                c = (unsigned char)*++format;
            }
            putChars<kConsole>(sink, run, 0, (int)(format - run));
        }
    }
}

// The console expansion that printf and vprintf share; every piece is out on return.
INLINE int toConsole(const char* format, va_list* args) {
    // needs no clearing: only pending characters are read
    alignas(4) char piece[PIECE_CHARS + 1];
    Sink sink = {nullptr, 0, 0, piece, 0, 0};
    expand<true>(&sink, format, args);
    flushPiece(&sink);
    return (int)sink.count;
}

}  // namespace

extern "C" {

// Expands format with args onto the console, 15 characters per piece; every piece is
// written before the call returns. Returns the number of characters produced.
int vprintf(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = toConsole(format, &copy);
    va_end(copy);
    return n;
}

// As vprintf, with the arguments in place.
int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = toConsole(format, &args);
    va_end(args);
    return n;
}

// Expands format with args into buf, storing at most size bytes and always a NUL when
// size is not 0. Returns the length of the complete output, which may exceed size - 1.
int vsnprintf(char* buf, size_t size, const char* format, va_list args) {
    // a zero size stores nothing at all, not even the NUL
    static char nothing[1];
    Sink sink = {size != 0 ? buf : nothing, size, 0, nullptr, 0, 0};
    va_list copy;
    va_copy(copy, args);
    expand<false>(&sink, format, &copy);
    va_end(copy);
    if (size != 0) {
        buf[sink.count < size ? sink.count : size - 1] = '\0';
    }
    return (int)sink.count;
}

// As vsnprintf, with the arguments in place.
int snprintf(char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, size, format, args);
    va_end(args);
    return n;
}
}
