/*
 * Decodes UTF-8 by hand and builds trimming and shortening of text on it. Trimming runs the strict
 * decoder and the white space test over the text once from each kept start, while shortening only
 * looks at lead and continuation bits, so malformed text still gets cut to a length. Nothing here
 * keeps state between calls.
 */
#include "state/text.hpp"

namespace oxle {

// The caller must pass i < text.size(), as the lead byte is read unchecked. On false, i and out
// are left as they were.
bool next_code_point(std::string_view text, std::size_t& i, char32_t& out) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        out = lead;
        ++i;
        return true;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07;
    } else {
        // Continuation bytes (80 to BF), C0 and C1 (overlong by nature) and F5 upwards cannot
        // start a character.
        return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Two-byte forms need no overlong check, since leads start at C2; E0 9F BF gives 0x7FF and is
    // refused here.
    if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) || value > 0x10FFFF ||
        (value >= 0xD800 && value <= 0xDFFF))
        return false;
    out = value;
    i += length;
    return true;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        if (!next_code_point(text, i, c) || !is_unicode_space(c)) break;
        // Moves only past a whole white space character, so the one that ends the loop is kept.
        start = i;
    }
    text.remove_prefix(start);
    // From the end: decode forward and remember where the last non-space
    // code point ended (or where invalid UTF-8 began).
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        if (!next_code_point(text, i, c)) {
            // Everything from the invalid byte on is kept, even trailing spaces.
            end = text.size();
            break;
        }
        if (!is_unicode_space(c)) end = i;
    }
    return text.substr(0, end);
}

std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    std::size_t seen = 0;
    while (i < text.size() && seen < count) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 1;
        // Stops at the first byte that is no continuation, so a cut-off sequence counts once: E2
        // 82 41 with count 1 gives E2 82.
        std::size_t j = 1;
        while (j < length && i + j < text.size() &&
               (static_cast<unsigned char>(text[i + j]) & 0xC0) == 0x80) {
            ++j;
        }
        i += j;
        ++seen;
    }
    return std::string(text.substr(0, i));
}

}  // namespace oxle
