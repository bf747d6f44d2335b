#pragma once
// How the client names a catalogue entry to the member.
#include <string>

#include "package/catalog.hpp"
#include "state/json.hpp"

namespace oxle {

// The entry's name as text; its id when the name is missing or null.
inline std::string display_name(const Json& game) {
    const Json& name = json_member(game, "name");
    return text_of(name.is_null() ? json_member(game, "id") : name);
}

}  // namespace oxle
