#pragma once
// JSON helpers shared by every module: the document type we write, the one
// serialisation of written documents, and a parser for text from outside
// (files we did not write, server replies) that refuses deep nesting.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace oxle {

// Every document keeps its members in the order they were inserted or read.
using Json = nlohmann::ordered_json;

// The member under `key` when `object` is an object that has it, otherwise
// nullptr. For rules where an absent member and a null one differ.
inline const Json* json_find(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Whether `object` is an object that has a member `key` (of any value).
inline bool json_has(const Json& object, const char* key) {
    return json_find(object, key) != nullptr;
}

// The value under `key` when `object` is an object that has it; otherwise a
// null value. Never inserts and never throws, so entries from outside can be
// read field by field whatever their shape.
inline const Json& json_member(const Json& object, const char* key) {
    static const Json none;
    const Json* found = json_find(object, key);
    return found == nullptr ? none : *found;
}

// The text form of a value: a string as itself, null as empty text, any
// other value as its JSON text (the number 17 gives "17").
std::string text_of(const Json& value);

// The text form of the member `key`, or `fallback` when the member is absent
// (a present null gives empty text, not the fallback).
inline std::string json_text(const Json& object, const char* key, std::string_view fallback = {}) {
    const Json* found = json_find(object, key);
    return found == nullptr ? std::string(fallback) : text_of(*found);
}

// Deepest nesting of arrays and objects accepted from outside text.
inline constexpr std::size_t JSON_MAX_DEPTH = 64;

// Raised by parse_json_limited when arrays/objects nest deeper than allowed.
class JsonTooDeep : public std::runtime_error {
  public:
    explicit JsonTooDeep(std::size_t max_depth)
        : std::runtime_error("JSON nesting is deeper than " + std::to_string(max_depth) + " levels."),
          max_depth(max_depth) {}
    std::size_t max_depth;
};

// Parses `text` (UTF-8; one leading byte-order mark is skipped) into a Json
// value, refusing nesting deeper than `max_depth` before building anything.
// Failures: JsonTooDeep, or nlohmann::json::parse_error (a std::exception whose
// what() is the parser's message) for text that is not valid UTF-8 JSON.
Json parse_json_limited(std::string_view text, std::size_t max_depth = JSON_MAX_DEPTH);

// Depth of the deepest array/object nesting in `text` (0 for a scalar),
// counted without parsing and stopping once `limit` is exceeded (it then
// returns limit + 1). Brackets inside strings are ignored.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// The serialisation of every document we write: two-space indentation,
// members in their in-memory order, non-ASCII characters as themselves,
// no byte-order mark and no trailing newline. Invalid UTF-8 in strings is
// written as U+FFFD rather than failing.
std::string dump_document(const Json& value);

}  // namespace oxle
