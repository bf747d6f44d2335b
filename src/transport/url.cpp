/*
 * Takes URL text apart and encodes, decodes or checks pieces of it, with no state kept between
 * calls. split_url peels parts off a shrinking view in a fixed order: scheme, authority, fragment,
 * query, and what is left is the path. Both public encoders run the same byte loop and differ in
 * how a space is written, while has_dot_segment decodes each segment before comparing it.
 */
#include "transport/url.hpp"

#include <algorithm>
#include <cctype>

namespace oxle {
namespace {

// The empty test comes first because front() on an empty view is undefined. Characters go to the
// cctype calls as unsigned char, since a negative value is undefined there.
bool valid_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) {
        return false;
    }
    return std::all_of(s.begin(), s.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Cuts at the last '@', so "a@b@Host:80" gives "host". A bracketed address is taken before the
// port cut because it holds colons itself: "[::1]:80" gives "::1".
std::string host_of(std::string_view netloc) {
    if (auto at = netloc.rfind('@'); at != std::string_view::npos) {
        netloc.remove_prefix(at + 1);
    }
    if (!netloc.empty() && netloc.front() == '[') {
        auto close = netloc.find(']');
        return lower(netloc.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return lower(netloc.substr(0, netloc.find(':')));
}

bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~';
}

std::string encode(std::string_view value, bool space_as_plus) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ' && space_as_plus) {
            out += '+';
        } else {
            out += '%';
            // High four bits first, then the low four: byte 0xE9 becomes "%E9".
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

UrlParts split_url(std::string_view text) {
    UrlParts parts;
    std::string_view rest = text;
    if (auto colon = rest.find(':'); colon != std::string_view::npos && valid_scheme(rest.substr(0, colon))) {
        parts.scheme = lower(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto end = rest.find_first_of("/?#");
        parts.netloc = std::string(rest.substr(0, end));
        parts.has_netloc = true;
        // remove_prefix must not exceed the view's size, so npos is turned into the full length.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        parts.hostname = host_of(parts.netloc);
    }
    // The fragment goes before the query, so a '?' after the '#' stays in the fragment: "/a#b?c"
    // has path "/a" and no query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    parts.path = std::string(rest);
    return parts;
}

std::string form_encode(std::string_view value) {
    return encode(value, true);
}

std::string encode_path_segment(std::string_view value) {
    return encode(value, false);
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow the '%'; a "%4" at the end is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // Steps over both digits, and the decoded byte is not scanned again: "%2541" gives
                // "%41".
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool has_dot_segment(std::string_view path) {
    path = path.substr(0, path.find_first_of("?#"));
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string segment = percent_decode(path.substr(0, slash));
        if (segment == "." || segment == "..") return true;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

bool has_control_or_blank(std::string_view text) {
    // Taken as unsigned char, bytes from 0x80 up stay above 0x20, so UTF-8 letters pass.
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace oxle
