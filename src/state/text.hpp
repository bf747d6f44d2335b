#pragma once
// Unicode text helpers over UTF-8: decoding one code point, the White_Space
// property, and trimming white space the way every pasted value is trimmed.
#include <cstddef>
#include <string>
#include <string_view>

namespace oxle {

// One UTF-8 code point starting at text[i]; advances i. False for invalid
// UTF-8 (overlong forms, surrogates, beyond U+10FFFF, truncation).
bool next_code_point(std::string_view text, std::size_t& i, char32_t& out);

// White space as the Unicode White_Space property (and the separators
// U+001C to U+001F) defines it: ASCII blanks, no-break spaces, the
// typographic spaces, line and paragraph separators, ideographic space.
bool is_unicode_space(char32_t c);

// `text` without the Unicode white space around it. Trimming stops at the
// first byte that is not valid UTF-8, so broken text is never cut inside.
std::string_view trim_unicode_space(std::string_view text);

// The first `count` characters (Unicode code points) of UTF-8 `text`; a
// malformed byte counts as one character.
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace oxle
