#pragma once
// The one text form of JSON request bodies: members in their given order,
// ", " and ": " as separators, and every character outside printable ASCII
// written as a \u escape, so the bytes on the wire are plain ASCII.
#include <string>

#include "state/json.hpp"

namespace oxle {

// Serialises `value` for a request body. Invalid UTF-8 inside strings is
// sent as U+FFFD; numbers that are not finite are sent as null.
std::string request_body_text(const Json& value);

}  // namespace oxle
