#include "state/origin.hpp"

#include <algorithm>
#include <cctype>

#include "state/text.hpp"

namespace oxle {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Scheme characters as URL splitting accepts them: a letter, then letters,
// digits, "+", "-" or ".".
bool valid_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) {
        return false;
    }
    return std::all_of(s.begin(), s.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

[[noreturn]] void refuse_shape() {
    throw OriginError(ORIGIN_ONLY_MESSAGE);
}

void check_port(std::string_view port) {
    if (port.empty()) {
        return;  // "host:" carries no port
    }
    bool digits = std::all_of(port.begin(), port.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
        throw OriginError(PORT_MESSAGE);
    }
    std::string_view trimmed = port;
    while (trimmed.size() > 1 && trimmed.front() == '0') {
        trimmed.remove_prefix(1);
    }
    if (trimmed.size() > 5 || std::stoul(std::string(trimmed)) > 65535) {
        throw OriginError(PORT_MESSAGE);
    }
}

}  // namespace

std::string validate_origin(std::string_view value) {
    // 1. Surrounding white space (any Unicode white space: a no-break space
    // comes along when an address is copied from a web page or a chat), then
    // every trailing "/".
    value = trim_unicode_space(value);
    while (!value.empty() && value.back() == '/') {
        value.remove_suffix(1);
    }
    // Control characters and blanks inside an origin would reach request
    // lines and headers; no valid origin contains them.
    if (std::any_of(value.begin(), value.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
        refuse_shape();
    }
    // Nor does one hold other white space or text that is not UTF-8.
    for (std::size_t i = 0; i < value.size();) {
        char32_t c = 0;
        if (!next_code_point(value, i, c) || is_unicode_space(c)) {
            refuse_shape();
        }
    }

    // 2. Split as a URL: scheme ":" ["//" netloc] path ["?" query] ["#" fragment].
    std::string_view scheme;
    std::string_view rest = value;
    if (auto colon = rest.find(':'); colon != std::string_view::npos && valid_scheme(rest.substr(0, colon))) {
        scheme = rest.substr(0, colon);
        rest.remove_prefix(colon + 1);
    }
    std::string_view netloc;
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        auto end = rest.find_first_of("/?#");
        netloc = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (rest.find('?') != std::string_view::npos || rest.find('#') != std::string_view::npos) {
        refuse_shape();
    }
    if (!rest.empty() && rest != "/") {
        refuse_shape();
    }
    if (netloc.find('@') != std::string_view::npos) {
        refuse_shape();
    }

    std::string_view host;
    std::string_view port;
    if (!netloc.empty() && netloc.front() == '[') {
        auto close = netloc.find(']');
        if (close == std::string_view::npos) {
            refuse_shape();
        }
        host = netloc.substr(1, close - 1);
        std::string_view after = netloc.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                refuse_shape();
            }
            port = after.substr(1);
        }
        if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
            refuse_shape();
        }
    } else {
        if (netloc.find_first_of("[]") != std::string_view::npos) {
            refuse_shape();
        }
        auto colon = netloc.find(':');
        host = netloc.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = netloc.substr(colon + 1);
        }
    }
    if (host.empty()) {
        refuse_shape();
    }

    // 3. HTTPS, or plain HTTP to this computer only.
    std::string lscheme = lower(scheme);
    std::string lhost = lower(host);
    bool local = lhost == "localhost" || lhost == "127.0.0.1" || lhost == "::1";
    if (!(lscheme == "https" || (lscheme == "http" && local))) {
        throw OriginError(ORIGIN_HTTPS_MESSAGE);
    }

    // 4. The port, when given, is a decimal number from 0 to 65535.
    check_port(port);

    // 5. Scheme in lower case, authority as typed.
    return lscheme + "://" + std::string(netloc);
}

}  // namespace oxle
