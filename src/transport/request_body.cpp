/*
 * Turns a Json tree into ASCII text by recursion, appending to one output string. put_value lays
 * out objects and arrays and passes keys and strings to put_string, which decodes UTF-8 with
 * next_code_point and escapes what is not printable ASCII. Strings never go through dump(), so
 * malformed bytes are replaced here instead of raising an error.
 */
#include "transport/request_body.hpp"

#include <cmath>
#include <cstdint>

namespace oxle {
namespace {

void put_u_escape(std::string& out, std::uint32_t unit) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    out += hex[(unit >> 12) & 0xF];
    out += hex[(unit >> 8) & 0xF];
    out += hex[(unit >> 4) & 0xF];
    out += hex[unit & 0xF];
}

// Decodes one UTF-8 sequence at `i`; returns U+FFFD and advances one byte
// for anything malformed, overlong, a surrogate or beyond U+10FFFF.
std::uint32_t next_code_point(const std::string& s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    std::size_t length = 0;
    std::uint32_t cp = 0;
    // The smallest code point that needs this length. The bytes C0 80 decode to 0, which is below
    // 0x80, so they are rejected as overlong.
    std::uint32_t min = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the string is caught before its missing bytes are read.
    if (i + length > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < length; ++k) {
        unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the byte that broke the sequence is decoded on
            // its own: E2 41 gives U+FFFD and then "A".
            ++i;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += length;
    return cp;
}

void put_string(std::string& out, const std::string& s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = next_code_point(s, i);
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (cp >= 0x20 && cp < 0x7F) {
                    out += static_cast<char>(cp);
                } else if (cp <= 0xFFFF) {
                    put_u_escape(out, cp);
                } else {
                    std::uint32_t v = cp - 0x10000;
                    put_u_escape(out, 0xD800 + (v >> 10));
                    put_u_escape(out, 0xDC00 + (v & 0x3FF));
                }
        }
    }
    out += '"';
}

void put_value(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ", ";
                first = false;
                put_string(out, key);
                out += ": ";
                put_value(out, member);
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ", ";
                first = false;
                put_value(out, element);
            }
            out += ']';
            break;
        }
        case Json::value_t::string:
            put_string(out, value.get_ref<const std::string&>());
            break;
        // JSON has no form for NaN or infinity, so the check comes before dump().
        case Json::value_t::number_float:
            out += std::isfinite(value.get<double>()) ? value.dump() : "null";
            break;
        case Json::value_t::binary:
        case Json::value_t::discarded:
        case Json::value_t::null:
            out += "null";
            break;
        default:  // booleans and integers
            out += value.dump();
    }
}

}  // namespace

std::string request_body_text(const Json& value) {
    std::string out;
    put_value(out, value);
    return out;
}

}  // namespace oxle
