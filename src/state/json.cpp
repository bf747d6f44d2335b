/*
 * Guards and formats JSON: parse_json_limited drops a byte-order mark, lets json_nesting_depth
 * scan the raw text, and calls the parser only when the depth is within the limit. text_of and
 * dump_document go the other way and replace invalid UTF-8 rather than throw.
 */
#include "state/json.hpp"

namespace oxle {

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // The character after a backslash is skipped whatever it is, so an escaped quote does
            // not end the string and expose its brackets to the count.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > deepest) {
                    deepest = depth;
                    // With a limit of 2, the text "[[[" returns 3 at the third bracket and the
                    // rest is not read.
                    if (deepest > limit) {
                        return limit + 1;
                    }
                }
                break;
            case ']':
            case '}':
                // Unbalanced closers are the parser's business; never wrap around.
                if (depth > 0) {
                    --depth;
                }
                break;
            default:
                break;
        }
    }
    return deepest;
}

Json parse_json_limited(std::string_view text, std::size_t max_depth) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.substr(0, bom.size()) == bom) {
        text.remove_prefix(bom.size());
    }
    if (json_nesting_depth(text, max_depth) > max_depth) {
        throw JsonTooDeep(max_depth);
    }
    return Json::parse(text.begin(), text.end());
}

std::string text_of(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_document(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace oxle
