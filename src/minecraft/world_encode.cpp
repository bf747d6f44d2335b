// Writing NBT payloads. Anything that would not read back as written (a number
// outside its kind, an element of the wrong kind, a ragged array) is refused.
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>

#include "minecraft/world_data.hpp"

namespace oxle {
namespace {

// Encoding walks a tag tree twice: one pass estimates the output size so the buffer can be
// reserved, and a second appends the bytes and does the checking. The estimate never reports bad
// values, so a wrong guess costs at most some regrowth. Numbers pass through one helper that
// appends them in big-endian order, while arrays are copied as they are because tags already hold
// them that way. Errors are thrown midway, leaving what was written so far in the caller's buffer.
template <class U>
U swap_bytes(U v) {
    if constexpr (sizeof(U) == 2)
        return __builtin_bswap16(v);
    else if constexpr (sizeof(U) == 4)
        return __builtin_bswap32(v);
    else
        return __builtin_bswap64(v);
}

template <class U>
void put(Buffer& out, U raw) {
    // The swap turns a little-endian host value into big-endian bytes. Single bytes must skip it:
    // they would take the 64-bit branch, where 0x7F moves to the top byte and is cut to 0.
    if constexpr (sizeof(U) > 1) raw = swap_bytes(raw);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&raw);
    out.insert(out.end(), p, p + sizeof raw);
}

std::uint32_t double_to_float_bits(double v) {
    // NaN bits are carried over by hand to keep the sign and the top 23 of the 52 mantissa bits,
    // hence the shift by 29. If those are all zero, one bit is set, since a zero mantissa would
    // mean infinity.
    if (std::isnan(v)) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        std::uint32_t mantissa = static_cast<std::uint32_t>((bits >> 29) & 0x007FFFFFu);
        if (mantissa == 0) mantissa = 0x00400000u;
        return static_cast<std::uint32_t>(bits >> 63) << 31 | 0x7F800000u | mantissa;
    }
    if (std::isfinite(v) && std::fabs(v) > FLT_MAX) {
        // Values that round to the largest float are written as it; beyond that the number does not fit.
        if (std::fabs(v) >= 0x1.ffffffp+127) throw WorldDataError("NBT number out of range for its kind.");
        return std::bit_cast<std::uint32_t>(
            std::copysign(FLT_MAX, static_cast<float>(std::signbit(v) ? -1 : 1)));
    }
    return std::bit_cast<std::uint32_t>(static_cast<float>(v));
}

void put_integer(Buffer& out, const Tag& tag) {
    const std::int64_t x = tag.integer();
    auto check = [&](std::int64_t lo, std::int64_t hi) {
        if (x < lo || x > hi) throw WorldDataError("NBT number out of range for its kind.");
    };
    switch (tag.kind) {
        case TAG_BYTE:
            // Checked before the cast, which would silently drop high bits: 200 is refused here,
            // while -1 passes and becomes 0xFF.
            check(INT8_MIN, INT8_MAX);
            put(out, static_cast<std::uint8_t>(x));
            break;
        case TAG_SHORT:
            check(INT16_MIN, INT16_MAX);
            put(out, static_cast<std::uint16_t>(x));
            break;
        case TAG_INT:
            check(INT32_MIN, INT32_MAX);
            put(out, static_cast<std::uint32_t>(x));
            break;
        // Only TAG_LONG arrives here, and every 64-bit value fits it.
        default:
            put(out, static_cast<std::uint64_t>(x));
            break;
    }
}

void encode_at(Buffer& out, const Tag& tag, int depth) {
    // The outermost tag has depth 0, so depth 100 is still written and 101 fails.
    if (depth > MAX_DEPTH) throw WorldDataError("NBT nesting/node limit exceeded.");
    switch (tag.kind) {
        case TAG_BYTE:
        case TAG_SHORT:
        case TAG_INT:
        case TAG_LONG:
            put_integer(out, tag);
            break;
        case TAG_FLOAT:
            put(out, double_to_float_bits(tag.floating()));
            break;
        case TAG_DOUBLE:
            put(out, std::bit_cast<std::uint64_t>(tag.floating()));
            break;
        case TAG_BYTE_ARRAY:
        case TAG_INT_ARRAY:
        case TAG_LONG_ARRAY: {
            const ByteView v = tag.bytes();
            const std::size_t width = tag.kind == TAG_BYTE_ARRAY ? 1 : tag.kind == TAG_INT_ARRAY ? 4 : 8;
            // A count that does not cover every held byte would corrupt the document.
            if (v.size() % width != 0 || v.size() / width > static_cast<std::size_t>(INT32_MAX))
                throw WorldDataError("Invalid NBT array size.");
            // The count is in elements, not bytes: 12 bytes of TAG_INT_ARRAY give a count of 3,
            // and 10 bytes were refused above.
            put(out, static_cast<std::uint32_t>(v.size() / width));
            out.insert(out.end(), v.begin(), v.end());
            break;
        }
        case TAG_STRING:
            encode_string_to(out, tag.text());
            break;
        case TAG_LIST: {
            const auto items = tag.items();
            const std::uint8_t element_kind = tag.element_kind();
            if (items.size() > static_cast<std::size_t>(INT32_MAX) ||
                (!items.empty() && element_kind == TAG_END))
                throw WorldDataError("Invalid NBT list.");
            out.push_back(element_kind);
            put(out, static_cast<std::uint32_t>(items.size()));
            for (const Tag& item : items) {
                // The element kind is written once for the whole list, so an element of another
                // kind would be read back with the wrong layout.
                if (item.kind != element_kind) throw WorldDataError("Invalid NBT list.");
                encode_at(out, item, depth + 1);
            }
            break;
        }
        case TAG_COMPOUND: {
            for (const Member& m : tag.members()) {
                // A member of kind TAG_END would look like the end marker written below and cut
                // the compound short.
                if (m.tag.kind == TAG_END || m.tag.kind > TAG_LONG_ARRAY)
                    throw WorldDataError("Unsupported NBT tag.");
                out.push_back(m.tag.kind);
                encode_string_to(out, m.name.view());
                encode_at(out, m.tag, depth + 1);
            }
            out.push_back(TAG_END);
            break;
        }
        default:
            throw WorldDataError("Unsupported NBT tag.");
    }
}

// Bytes `text` takes on the wire, for sizing the output once. Bad text is
// counted loosely; encoding reports it.
std::size_t text_size(std::string_view text) {
    // Two bytes of length come first. One letter, a zero byte and a four-byte character are 6 held
    // bytes: 2 + 6 + 1 + 2 = 11.
    std::size_t n = 2 + text.size();
    for (unsigned char c : text) {
        if (c == 0)
            n += 1;  // C0 80
        else if (c >= 0xF0)
            n += 2;  // four bytes become two three-byte surrogates
    }
    return n;
}

// The encoded size of a payload; it bounds nothing, it only saves regrowing
// the output. Values that do not match their kind count as nothing here;
// encoding reports them.
std::size_t payload_size(const Tag& tag, int depth) {
    if (depth > MAX_DEPTH) return 0;
    try {
        switch (tag.kind) {
            case TAG_BYTE:
                return 1;
            case TAG_SHORT:
                return 2;
            case TAG_INT:
            case TAG_FLOAT:
                return 4;
            case TAG_LONG:
            case TAG_DOUBLE:
                return 8;
            case TAG_BYTE_ARRAY:
            case TAG_INT_ARRAY:
            case TAG_LONG_ARRAY:
                return 4 + tag.bytes().size();
            case TAG_STRING:
                return text_size(tag.text());
            case TAG_LIST: {
                // One byte for the element kind and four for the count; a compound starts at 1 for
                // its end marker.
                std::size_t n = 5;
                for (const Tag& item : tag.items()) n += payload_size(item, depth + 1);
                return n;
            }
            case TAG_COMPOUND: {
                std::size_t n = 1;
                for (const Member& m : tag.members())
                    n += 1 + text_size(m.name.view()) + payload_size(m.tag, depth + 1);
                return n;
            }
            default:
                return 0;
        }
    } catch (const WorldDataError&) {
        // Each recursive call catches its own mismatch, so one bad tag counts as 0 while its
        // siblings are still counted.
        return 0;
    }
}

}  // namespace

void encode_to(Buffer& out, const Tag& tag) {
    out.reserve(out.size() + payload_size(tag, 0));
    encode_at(out, tag, 0);
}

Buffer encode(const Tag& tag) {
    Buffer out;
    encode_to(out, tag);
    return out;
}

Buffer encode_document(std::string_view name, const Tag& root) {
    if (root.kind != TAG_COMPOUND) throw WorldDataError("NBT root must be a compound.");
    Buffer out;
    // Kind byte, name length, name and payload; a name that grows when encoded only makes this
    // estimate short.
    out.reserve(1 + 2 + name.size() + payload_size(root, 0));
    out.push_back(TAG_COMPOUND);
    encode_string_to(out, name);
    encode_to(out, root);
    return out;
}

}  // namespace oxle
