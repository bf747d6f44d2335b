#pragma once
// Server origin validation. It lives in the lowest module because the data
// folder's default origin is validated at start-up, before any transport
// exists; the transport module uses this same function for typed origins.
#include <stdexcept>
#include <string>
#include <string_view>

namespace oxle {

// A refused origin. what() is the user-facing sentence.
class OriginError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr const char* ORIGIN_ONLY_MESSAGE =
    "Enter a server origin only, for example http://127.0.0.1:8097.";
inline constexpr const char* ORIGIN_HTTPS_MESSAGE =
    "Remote servers require HTTPS. HTTP is permitted only on this computer.";
// A port that is not a decimal number, or one above 65535.
inline constexpr const char* PORT_MESSAGE = "The port must be a number from 0 to 65535.";

// Returns the origin ("scheme://authority", scheme in lower case, authority as
// typed) or throws OriginError with one of the messages above, or with the
// port parser's own message for a port that is not a number from 0 to 65535.
std::string validate_origin(std::string_view value);

}  // namespace oxle
