#pragma once
// Installing, updating and uninstalling games as transactions. A new package
// is downloaded, verified, extracted and checked in a staging folder beside
// the installation folder and only then swapped in; the replaced installation
// stays beside it as a backup folder, and a failure or cancellation at any
// point leaves the previous installation and installed.json as they were.
#include <filesystem>
#include <string>

#include "state/json.hpp"

namespace oxle {

class Job;
class Library;
class Packages;

inline constexpr const char* COMMITTING_DETAIL = "Keeping the previous installation as a backup.";

// Minecraft data carried from the old game directory into the new one on update.
inline constexpr const char* CARRIED_OVER[] = {"saves",        "screenshots", "resourcepacks",
                                               "texturepacks", "options.txt", "servers.dat"};

// Installs or updates `game` (a catalogue entry) through `library`'s state
// and transport, ensuring prerequisites and the Java runtime of a Minecraft
// instance through `packages` (the Library's prerequisite manager). Fails
// with the failure's own message; Cancelled when the job was cancelled
// before the commit.
void install(Library& library, Packages& packages, const Json& game, Job& job);

// Moves the installation of `game` aside (renamed "<folder>.oxle-uninstalled-
// <nanoseconds>" in the same parent folder), removes its record, and returns
// the new location. Deletes nothing. Fails with "Game is not installed." or the
// failure of the record's save (the folder is then renamed back).
std::filesystem::path uninstall(Library& library, const Json& game);

// Replaces `target` with `replacement` (a folder in the same parent), moving
// the previous `target` to `backup`. Where the system can exchange two names
// in one step, `target` names a complete installation at every instant:
// first `replacement` takes the backup name, then the two names are swapped.
// Elsewhere (or when `target` does not exist) plain renames are used.
// `moved` becomes true as soon as the previous `target` is under `backup`
// (also when a later rename then fails), so the caller can put it back.
void swap_into_place(const std::filesystem::path& replacement, const std::filesystem::path& target,
                     const std::filesystem::path& backup, bool& moved);

// Nanoseconds since the epoch, as used in backup and uninstalled folder names.
std::string nanosecond_stamp();

}  // namespace oxle
