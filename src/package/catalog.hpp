#pragma once
// The rules that tie a catalogue entry to this computer: the OS and
// architecture keys, build selection, the Java runtime identity of Minecraft
// entries, the dependency list, the Steam application id and the installation
// folder name. Entries come from the server and are read as untrusted data:
// nothing here fails, whatever the entry holds.
#include <string>
#include <string_view>
#include <vector>

#include "state/json.hpp"

namespace oxle {

// The OS key for an operating system's own name ("Windows", "Darwin",
// "Linux"; compared without regard to case): "windows", "macos", "linux",
// or "unknown" for anything else.
std::string os_key(std::string_view system_name);

// This computer's operating-system name as the system reports it
// ("Linux", "Darwin", "Windows").
std::string system_name();

// The OS key of this computer, fixed for the whole run. Inline, so it is
// ready before the static objects of any file that includes this header.
inline const std::string CURRENT_OS = os_key(system_name());

// The architecture key for a machine name: lower-cased, then "aarch64" and
// "arm64" become "arm64", "amd64", "x64" and "x86_64" become "x86_64", and
// any other name stays as it is (for example "i686", "armv7l").
std::string architecture_key(std::string_view machine);

// The architecture key of the machine the system reports, read on every call.
std::string current_architecture();

// Python-like truthiness of a JSON value: null, false, 0, "", [] and {} are false.
bool truthy(const Json& value);

// The selected build object of `game` for the OS key `os` and the
// architecture key `architecture` (empty: current_architecture()), or null
// when the game has no usable build. A build that is not an object, or an
// empty object, counts as none.
Json build_for(const Json& game, std::string_view os = CURRENT_OS, std::string_view architecture = {});

// The Java runtime identity of a Minecraft entry: the first truthy of the
// manifest runtime's "id", the build's "runtime", the entry's "runtime", the
// manifest runtime's "version", else "8"; as text. `manifest` is the parsed
// instance.json (a missing or non-object "runtime" counts as empty).
// The two-argument form uses build_for(game); the other takes the selected
// build (null for none).
std::string runtime_identity(const Json& game, const Json& manifest);
std::string runtime_identity(const Json& game, const Json& manifest, const Json& build);

// Prerequisite ids of `game`: the build's "dependencies" when that key is
// present (even when empty), else the entry's, else none. Each element is
// taken as text; a value that is not a list gives no ids.
std::vector<std::string> dependencies_of(const Json& game);
std::vector<std::string> dependencies_of(const Json& game, const Json& build);

// The Steam application id as text: "steam_app_id" when present (even when
// empty), else "appid" when present, else empty text.
std::string steam_app_id(const Json& game);

// True when `id` is non-empty and made of ASCII digits only.
bool valid_steam_app_id(std::string_view id);

// Installation folder name: the build's "install_folder" when that key is
// present, else the entry's when present, else the "id"; as text.
std::string install_folder_name(const Json& game);
std::string install_folder_name(const Json& game, const Json& build);

}  // namespace oxle
