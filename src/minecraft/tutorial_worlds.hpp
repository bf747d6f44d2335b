#pragma once
// Tutorial world templates: ready-made Java Edition worlds shipped inside an
// installed Minecraft package ("world-templates/index.json" and one ZIP per
// template). `available` lists and checks them; `create` turns one into a
// fresh save under a new, unique folder name. An existing save is never
// opened, merged or overwritten.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "state/json.hpp"

namespace oxle {

class Job;

namespace tutorial_worlds {

// Shown above the template list.
inline constexpr const char* NOTICE =
    "These are explorable Java conversions. Console tutorial popups, progression locks and scripted rewards "
    "are "
    "not recreated.";

// Largest template index read, in bytes.
inline constexpr std::uintmax_t INDEX_LIMIT = 131072;
// Templates one index may list.
inline constexpr std::size_t MAX_TEMPLATES = 20;
// Limits of one template archive, read from its directory before anything is extracted.
inline constexpr std::uint64_t MAX_MEMBERS = 50000;
inline constexpr std::uint64_t MAX_BYTES = 2147483648ULL;
// Longest display name, in code points (after trimming).
inline constexpr std::size_t MAX_NAME = 80;

// Prefix of the private folder a save is built in, beside the finished saves.
inline constexpr const char* TEMP_PREFIX = ".oxle-tutorial-";
// The phase detail while the new save is moved into place.
inline constexpr const char* COMMITTING_DETAIL = "Creating a new save; existing worlds are untouched.";

inline constexpr const char* NO_INDEX =
    "Install or queue the latest game package to get its tutorial templates.";
inline constexpr const char* INDEX_TOO_LARGE = "Tutorial index is too large.";
inline constexpr const char* NOT_AN_INDEX = "Tutorial index is not a JSON object.";
inline constexpr const char* WRONG_INDEX = "Tutorial index belongs to another game or schema.";
inline constexpr const char* WRONG_VERSION =
    "Installed Minecraft version does not match this catalogue entry.";
inline constexpr const char* INVALID_LIST = "Invalid tutorial list.";
inline constexpr const char* NOT_AN_ENTRY = "Tutorial entry is not a JSON object.";
inline constexpr const char* INVALID_IDENTITY = "Invalid tutorial identity.";
inline constexpr const char* WRONG_GAME = "Tutorial belongs to another Minecraft version.";
inline constexpr const char* NO_CHECKSUM = "Tutorial checksum missing.";
inline constexpr const char* NO_ARCHIVE = "Tutorial archive is missing.";
inline constexpr const char* NOT_AVAILABLE = "Tutorial is not available for this game.";
inline constexpr const char* BAD_NAME = "Choose a world name with 1\u201380 printable characters.";
inline constexpr const char* TOO_BIG = "Tutorial exceeds save size limits.";
inline constexpr const char* NO_LEVEL = "Tutorial needs level.dat at its root.";
inline constexpr const char* COLLISION = "Save name collision; please retry.";
inline constexpr const char* SAVES_OUTSIDE = "The game's saves folder lies outside its installation.";

// A template index, entry or archive was refused; what() is the user-facing sentence.
class TutorialError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One checked entry of the index.
struct Template {
    std::string id;
    std::string game_id;
    std::string sha256;
    std::string archive;                 // relative to "world-templates", as the index gives it
    std::string name;                    // display name ("" when absent or not text)
    std::string source_java_version;     // ("" when absent or not text)
    std::filesystem::path archive_path;  // the archive, resolved under "world-templates"
    Json entry;                          // the whole entry as the index gives it
};

// The templates of the installation at `instance_dir` for the catalogue
// entry `game_id`, in index order, after every check of the index, the
// instance manifest and each entry. Throws TutorialError with the messages
// above, the path guard's PackageError for unsafe paths, MinecraftLaunchError
// from reading "instance.json", and the JSON parser's error for a malformed
// index.
std::vector<Template> available(const std::filesystem::path& instance_dir, std::string_view game_id);

// True when `name`, trimmed of surrounding white space, is 1 to 80 code
// points of valid UTF-8 with no character below U+0020; the trimmed name.
bool valid_world_name(std::string_view name, std::string* trimmed = nullptr);

// Builds a new save from template `template_id` named `display_name` (the
// name shown in the game) and returns its folder: "Oxle-<id>-<12 hex>" in
// the game's saves folder. Runs on the job worker: phases "verifying",
// "extracting" and "committing" on `job`, pausable and cancellable until
// "committing"; leaves the detail "Created <name> in <folder>". However it
// ends, nothing but the finished save is left in the saves folder. Throws
// what `available` throws, TutorialError, the package checks' PackageError
// (hash, extraction limits, unsafe members), WorldDataError for a level
// document that is not valid, file system errors, and Cancelled.
std::filesystem::path create(const std::filesystem::path& instance_dir, std::string_view game_id,
                             std::string_view template_id, std::string_view display_name, Job& job);

}  // namespace tutorial_worlds
}  // namespace oxle
