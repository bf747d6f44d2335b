#include <gtest/gtest.h>

#include <string>

#include "state/text.hpp"

namespace oxle {
namespace {

struct Trim {
    std::string input;
    std::string trimmed;
};

class TrimUnicodeSpace : public testing::TestWithParam<Trim> {};

TEST_P(TrimUnicodeSpace, RemovesWhiteSpaceAroundOnly) {
    EXPECT_EQ(std::string(trim_unicode_space(GetParam().input)), GetParam().trimmed) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TrimUnicodeSpace,
    testing::Values(Trim{"", ""}, Trim{" \t\r\n\v\f", ""}, Trim{"a", "a"}, Trim{"  a b  ", "a b"},
                    // U+00A0 no-break space, U+2007 figure space, U+202F narrow no-break
                    // space, U+3000 ideographic space, U+2029 paragraph separator, U+0085.
                    Trim{"\xC2\xA0"
                         "x\xC2\xA0",
                         "x"},
                    Trim{"\xE2\x80\x87x\xE2\x80\xAF", "x"}, Trim{"\xE3\x80\x80x\xE2\x80\xA9\xC2\x85", "x"},
                    // Inner white space stays; so do other characters near it.
                    Trim{"\xC2\xA0"
                         "a\xC2\xA0"
                         "b\xC2\xA0",
                         "a\xC2\xA0"
                         "b"},
                    Trim{" \xC3\xA9 ", "\xC3\xA9"},
                    // U+200B zero width space is not white space.
                    Trim{"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
                    // Trimming never cuts into broken UTF-8.
                    Trim{" x\xC2 ", "x\xC2 "}, Trim{"\xC2 x", "\xC2 x"}));

TEST(UnicodeSpace, FollowsTheWhiteSpaceProperty) {
    for (char32_t c : {U'\t', U'\n', U' ', U'\x85', U'\xA0', U'\x1680', U'\x2000', U'\x200A', U'\x2028',
                       U'\x202F', U'\x205F', U'\x3000'})
        EXPECT_TRUE(is_unicode_space(c)) << std::hex << std::uint32_t(c);
    for (char32_t c : {U'a', U'\x200B', U'\xFEFF', U'\x180E', U'\x0', U'\x7F'})
        EXPECT_FALSE(is_unicode_space(c)) << std::hex << std::uint32_t(c);
}

}  // namespace
}  // namespace oxle
