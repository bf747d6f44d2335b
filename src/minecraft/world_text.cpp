// Java's modified UTF-8 in both directions. On the wire, U+0000 is C0 80 and
// supplementary characters are two 3-byte surrogate sequences; in memory, text
// is generalised UTF-8 (surrogate pairs joined, lone surrogates kept).
#include <cstdio>
#include <cstring>

#include "minecraft/world_arena.hpp"
#include "minecraft/world_data.hpp"

namespace oxle {
namespace {

// Checks and converts the names and text of NBT documents. held_as_is validates wire bytes and
// tells whether they can be viewed in place; the NBT reader calls decode_mutf8 for a converted
// copy when they cannot. encode_string_to goes the other way and puts a 2-byte length in front.
// All three walk non-ASCII text with sequence, which takes its fault handlers as arguments:
// decoding reports the byte and position, while encoding first cuts the buffer back to its old
// size.
[[noreturn]] void bad_text(const char* what, std::uint8_t byte, std::size_t at) {
    char text[160];
    std::snprintf(text, sizeof text, "NBT string is not valid modified UTF-8: %s 0x%02X at position %zu.",
                  what, byte, at);
    throw WorldDataError(text);
}

// The position is the start of the sequence that was cut short, not the end of the data.
[[noreturn]] void truncated_text(std::size_t at) {
    char text[120];
    std::snprintf(text, sizeof text,
                  "NBT string is not valid modified UTF-8: unexpected end of data at position %zu.", at);
    throw WorldDataError(text);
}

// Picks the shortest form for cp. Joined pairs are at least 0x10000 and so take the four-byte
// branch: 0x1F600 becomes F0 9F 98 80.
void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one UTF-8 sequence (surrogates allowed) at p[i]; returns its length
// and sets `cp`. C0 80 is handled by the caller. `fail` reports faults.
template <class Fail, class End>
int sequence(const std::uint8_t* p, std::size_t n, std::size_t i, std::uint32_t& cp, Fail fail, End end) {
    const std::uint8_t b = p[i];
    int len = 1;
    // These bounds apply to the second byte only. A0 after E0 and 90 after F0 refuse overlong
    // forms, and 8F after F4 refuses values above 0x10FFFF. ED keeps the full range, which is what
    // lets surrogates through.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
        cp = b;
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        // Nothing here returns after a fault, so both handlers must throw; otherwise the loop
        // below would run on with unset or wrong values.
        fail("invalid start byte", b, i);
    }
    for (int k = 1; k < len; ++k) {
        if (i + k >= n) end(i);
        const std::uint8_t c = p[i + k];
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) fail("invalid continuation byte", c, i + k);
        cp = (cp << 6) | (c & 0x3F);
    }
    return len;
}

// Matches ED B0..BF 80..BF, the three-byte form of DC00 to DFFF. An index too close to the end
// gives false, so callers can pass i + 3 unchecked.
bool is_low_surrogate_at(const std::uint8_t* p, std::size_t n, std::size_t i) {
    return i + 2 < n && p[i] == 0xED && p[i + 1] >= 0xB0 && p[i + 1] <= 0xBF && p[i + 2] >= 0x80 &&
           p[i + 2] <= 0xBF;
}

// Takes one UTF-16 unit, so a surrogate falls into the three-byte branch and a pair costs six
// bytes.
void put_unit(Buffer& out, std::uint32_t unit) {
    if (unit == 0) {
        out.push_back(0xC0);
        out.push_back(0x80);
    } else if (unit < 0x80) {
        out.push_back(static_cast<std::uint8_t>(unit));
    } else if (unit < 0x800) {
        out.push_back(static_cast<std::uint8_t>(0xC0 | (unit >> 6)));
        out.push_back(static_cast<std::uint8_t>(0x80 | (unit & 0x3F)));
    } else {
        out.push_back(static_cast<std::uint8_t>(0xE0 | (unit >> 12)));
        out.push_back(static_cast<std::uint8_t>(0x80 | ((unit >> 6) & 0x3F)));
        out.push_back(static_cast<std::uint8_t>(0x80 | (unit & 0x3F)));
    }
}

}  // namespace

// Throws on malformed text, but a false result comes at the first sequence that needs changing.
// The bytes after it are then unchecked, and decode_mutf8 has to validate them itself.
bool detail::held_as_is(ByteView bytes) {
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (;;) {
        // Most names and text are ASCII: skip it eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            // A set top bit in any of the eight bytes means non-ASCII, whatever the byte order of
            // the machine; the byte loop below then finds which one it is.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        while (i < n && p[i] < 0x80) ++i;
        if (i == n) return true;
        if (p[i] == 0xC0 && i + 1 < n && p[i + 1] == 0x80) return false;  // U+0000 is held as one byte
        std::uint32_t cp = 0;
        const int len = sequence(p, n, i, cp, bad_text, truncated_text);
        if (cp >= 0xD800 && cp <= 0xDBFF && is_low_surrogate_at(p, n, i + 3)) return false;  // a pair joins
        i += len;
    }
}

std::string decode_mutf8(ByteView bytes) {
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n && p[i] < 0x80) ++i;
    std::string out(reinterpret_cast<const char*>(p), i);
    if (i == n) return out;
    // Output never outgrows the input: C0 80 shrinks from two bytes to one, a pair from six to
    // four, and the rest is copied as it is.
    out.reserve(n);
    while (i < n) {
        const std::uint8_t b = p[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        if (b == 0xC0 && i + 1 < n && p[i + 1] == 0x80) {
            out.push_back('\0');
            i += 2;
            continue;
        }
        std::uint32_t cp = 0;
        const int len = sequence(p, n, i, cp, bad_text, truncated_text);
        if (cp >= 0xD800 && cp <= 0xDBFF && is_low_surrogate_at(p, n, i + 3)) {
            // For ED A0 BD ED B8 80, cp is 0xD83D and low is 0xDE00, which join to 0x10000 +
            // 0xF400 + 0x200 = 0x1F600.
            const std::uint32_t low = 0xDC00 | ((p[i + 4] & 0x0F) << 6) | (p[i + 5] & 0x3F);
            put_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
            i += 6;
            continue;
        }
        // A lone surrogate also ends up here and keeps its three bytes.
        out.append(reinterpret_cast<const char*>(p + i), len);
        i += len;
    }
    return out;
}

void encode_string_to(Buffer& out, std::string_view text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    const std::size_t start = out.size();
    // Two bytes are held for the length, which is known only after encoding. Every throw below
    // first resizes to start, so a failed call leaves the caller's earlier content unchanged.
    out.push_back(0);
    out.push_back(0);
    // A zero byte ends the plain run although it is ASCII, because it has to be written as C0 80.
    std::size_t plain = 0;
    while (plain < n && p[plain] != 0 && p[plain] < 0x80) ++plain;
    if (plain == n) {
        if (n > MAX_STRING) {
            out.resize(start);
            throw WorldDataError("NBT string exceeds limit.");
        }
        out.insert(out.end(), p, p + n);
    } else {
        out.insert(out.end(), p, p + plain);
        auto fail = [&](const char*, std::uint8_t, std::size_t) -> void {
            out.resize(start);
            throw WorldDataError("NBT text is not valid UTF-8.");
        };
        auto end = [&](std::size_t) -> void {
            out.resize(start);
            throw WorldDataError("NBT text is not valid UTF-8.");
        };
        for (std::size_t i = plain; i < n;) {
            std::uint32_t cp = 0;
            const int len = sequence(p, n, i, cp, fail, end);
            if (cp >= 0x10000) {
                // 0x1F600 less 0x10000 is 0xF600; its upper bits give 0xD83D and its low ten bits
                // give 0xDE00.
                put_unit(out, 0xD800 + ((cp - 0x10000) >> 10));
                put_unit(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                put_unit(out, cp);
            }
            i += len;
            // The limit is on encoded bytes, so it is tested as they are written. Leaving early
            // avoids encoding the rest of an overlong text, and the check after the loop throws.
            if (out.size() - start - 2 > MAX_STRING) break;
        }
    }
    const std::size_t length = out.size() - start - 2;
    if (length > MAX_STRING) {
        out.resize(start);
        throw WorldDataError("NBT string exceeds limit.");
    }
    out[start] = static_cast<std::uint8_t>(length >> 8);
    out[start + 1] = static_cast<std::uint8_t>(length & 0xFF);
}

Buffer encode_string(std::string_view text) {
    Buffer out;
    // Exact for plain text; zero bytes and supplementary characters take more and make the buffer
    // grow.
    out.reserve(text.size() + 2);
    encode_string_to(out, text);
    return out;
}

}  // namespace oxle
