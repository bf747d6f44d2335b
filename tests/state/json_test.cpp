#include <gtest/gtest.h>

#include <string>

#include "state/json.hpp"

namespace oxle {
namespace {

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

struct DepthCase {
    std::string name;
    std::string text;
    std::size_t expected;
};

class NestingDepth : public testing::TestWithParam<DepthCase> {};

TEST_P(NestingDepth, CountsOnlyStructuralBrackets) {
    EXPECT_EQ(json_nesting_depth(GetParam().text, 64), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, NestingDepth,
                         testing::Values(DepthCase{"scalar", "42", 0},
                                         DepthCase{"flat_object", R"({"a":1})", 1},
                                         DepthCase{"mixed", R"({"a":[{"b":[]}]})", 4},
                                         DepthCase{"brackets_in_string", R"({"a":"[[[[{{{{"})", 1},
                                         DepthCase{"escaped_quote_in_string", R"(["\"[[[[", 1])", 1},
                                         DepthCase{"escaped_backslash_then_quote", R"(["\\", [[]]])", 3},
                                         DepthCase{"stray_closers", "]]]]}}[", 1},
                                         DepthCase{"stops_past_limit", nested(1000), 65}),
                         [](const auto& info) { return info.param.name; });

TEST(ParseJsonLimited, AcceptsTheLimitAndRefusesOneMore) {
    EXPECT_NO_THROW(parse_json_limited(nested(64)));
    EXPECT_THROW(parse_json_limited(nested(65)), JsonTooDeep);
    EXPECT_NO_THROW(parse_json_limited(nested(3), 3));
    EXPECT_THROW(parse_json_limited(nested(4), 3), JsonTooDeep);
}

TEST(ParseJsonLimited, RefusesHugeNestingWithoutRecursing) {
    // Deep enough that a recursive parser or destructor would exhaust the stack.
    std::string hostile(5'000'000, '[');
    try {
        parse_json_limited(hostile);
        FAIL() << "deep nesting was accepted";
    } catch (const JsonTooDeep& error) {
        EXPECT_STREQ(error.what(), "JSON nesting is deeper than 64 levels.");
    }
}

TEST(ParseJsonLimited, SkipsOneByteOrderMarkAndKeepsMemberOrder) {
    Json value = parse_json_limited("\xEF\xBB\xBF{\"z\": 1, \"a\": 2, \"m\": 3}");
    std::string keys;
    for (auto it = value.begin(); it != value.end(); ++it) {
        keys += it.key();
    }
    EXPECT_EQ(keys, "zam");
}

TEST(ParseJsonLimited, RefusesInvalidText) {
    for (std::string text : {"", "{", "{\"a\": }", "\"\xff\"", "[1] [2]"}) {
        EXPECT_THROW(parse_json_limited(text), Json::parse_error) << testing::PrintToString(text);
    }
}

TEST(DumpDocument, TwoSpaceIndentNonAsciiAsItselfNoTrailingNewline) {
    Json value = Json::object();
    value["name"] = "Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC";
    value["games"] = Json::array({1, "x"});
    value["empty"] = Json::object();
    EXPECT_EQ(
        dump_document(value),
        "{\n  \"name\": \"Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC\",\n  \"games\": [\n    1,\n    \"x\"\n  ],\n"
        "  \"empty\": {}\n}");
}

TEST(DumpDocument, InvalidUtf8InMemoryDoesNotFailTheWrite) {
    Json value = {{"bad", std::string("a\xff")}};
    EXPECT_EQ(dump_document(value), "{\n  \"bad\": \"a\xEF\xBF\xBD\"\n}");
}

}  // namespace
}  // namespace oxle
