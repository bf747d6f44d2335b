#pragma once
// Small URL helpers: splitting the way the origin rules expect (the authority
// kept exactly as written), form encoding of query values, percent-decoding,
// and the text rules shared by requests and asset addresses.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "state/text.hpp"

namespace oxle {

// The parts of a URL: scheme ":" ["//" netloc] path ["?" query] ["#" fragment].
// `scheme` is lower case; `netloc` is the authority exactly as written;
// `hostname` is the host in lower case without brackets, user info or port.
struct UrlParts {
    std::string scheme;
    std::string netloc;
    bool has_netloc = false;
    std::string path;
    std::string query;
    std::string fragment;
    std::string hostname;
};

// Splits `text` without validating it (never fails).
UrlParts split_url(std::string_view text);

// Form encoding of one value: letters, digits and "_.-~" stay, a space becomes
// "+", every other byte becomes %XX (upper-case hex) of its UTF-8 encoding.
std::string form_encode(std::string_view value);

// Percent-encoding of one path segment: like form_encode, but a space
// becomes %20, so the text can never add a "/", "?" or "#" to a path.
std::string encode_path_segment(std::string_view value);

// Decodes %XX escapes; malformed escapes are kept as written.
std::string percent_decode(std::string_view text);

// True when a segment of the path part of `url_or_path` (before any "?" or
// "#") is "." or "..", written plainly or percent-encoded. Such a segment
// would make the path name another place than the one it reads as.
bool has_dot_segment(std::string_view url_or_path);

// True when `text` holds an ASCII control character or a blank, which must
// never reach a request line or a header.
bool has_control_or_blank(std::string_view text);

}  // namespace oxle
