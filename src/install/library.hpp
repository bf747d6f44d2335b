#pragma once
// The client's owner of installed games: where a game lives on disk and
// whether it counts as installed. Installation, uninstall and launching are
// added to the same object by the modules that build on it.
#include <filesystem>
#include <string>

#include "install/packages.hpp"
#include "package/catalog.hpp"
#include "package/package_error.hpp"
#include "state/json.hpp"

namespace oxle {

class Desktop;
class Job;
class State;
class Transport;

inline constexpr const char* OWN_FOLDER_NEEDED = "A game must have its own installation folder.";

// `text` with a leading "~" (alone or before a slash) replaced by the home folder.
std::filesystem::path expand_home(const std::string& text);

// The record installed.json keeps for a game installed into `folder` now:
// {"version", "path", "os", "architecture"}; "version" is the entry's value
// (any JSON value) or "unknown" when absent.
Json installed_record(const Json& game, const std::filesystem::path& folder);

class Library {
  public:
    // Both must outlive the Library; a new Library is made for every transport.
    Library(State& state, Transport& net);
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The install root: the "install_dir" setting with "~" expanded, resolved.
    std::filesystem::path install_root() const;

    // The installation folder of `game`: the recorded "path" of its record
    // when non-empty ("~" expanded, resolved, not guarded), otherwise the
    // installation folder name under the install root through `inside`.
    // Throws the path guard's PackageError, PackageError OWN_FOLDER_NEEDED
    // when the name resolves to the install root itself, or PackageError
    // UNSAFE_GAME_ID when the name is the id and the id is not one safe name.
    std::filesystem::path path(const Json& game) const;

    // True when installed.json has a record for the game's "id" and path(game)
    // names an existing folder. A game whose folder cannot be named is not installed.
    bool installed(const Json& game) const;

    // The record of `game` in installed.json (a copy), or null.
    Json record(const Json& game) const;

    // Installs or updates `game` as one transaction (prerequisites first);
    // a failure or cancel leaves the previous installation as it was.
    void install(const Json& game, Job& job);
    // Moves the game's folder aside and forgets its record; returns where
    // the folder went.
    std::filesystem::path uninstall(const Json& game);
    // Makes the game's prerequisites (and a Minecraft runtime) present, then
    // starts it through `desktop`.
    void prepare_launch(const Json& game, Job& job, Desktop& desktop);

    State& state;
    Transport& net;
    // Prerequisite and runtime manifests, fetched once per library.
    Packages packages;
};

}  // namespace oxle
