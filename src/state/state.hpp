#pragma once
// The per-user data folder and the small JSON documents of local state.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "state/errors.hpp"
#include "state/json.hpp"
#include "state/origin.hpp"

namespace oxle {

// A local document could not be read, or local state is unusable. what() is
// the user-facing sentence (for example "Could not read recent.json; the file
// was left unchanged.").
class StateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Folder `name` under this platform's per-user data base folder
// (LOCALAPPDATA on Windows, ~/Library/Application Support on macOS,
// XDG_DATA_HOME or ~/.local/share elsewhere). Creates nothing.
std::filesystem::path data_root(const std::string& name = "OxleGameLibraryV2");

// Lower-case hex SHA-256 of `text`, for file and folder names derived from text.
std::string sha256_hex(std::string_view text);

// Files are hashed in blocks of this many bytes; memory stays at one block.
inline constexpr std::size_t SHA256_BLOCK = 1 << 20;

// The lower-case hex SHA-256 of the file at `path`, read in SHA256_BLOCK
// pieces; `before_block` (when given) runs before each block is hashed and
// may throw to stop. Throws std::system_error when the file cannot be read.
std::string file_sha256(const std::filesystem::path& path, const std::function<void()>& before_block = {});

// The user's home folder (HOME / USERPROFILE, then the password database).
std::filesystem::path home_folder();

// The folder holding the running program (where "assets" ships).
std::filesystem::path program_folder();

// The program's assets (window and tray icons, the optional server.json):
// the folder "assets" beside the program in a build tree or an unpacked
// copy; where there is none, "share/oxle-library" beside the program's
// folder, where the packages install them (/usr/bin -> /usr/share).
std::filesystem::path assets_folder(const std::filesystem::path& program);
std::filesystem::path assets_folder();

// Reads the JSON document at `path`. An absent file gives a copy of
// `fallback`. A leading UTF-8 byte-order mark is skipped; nesting is capped at
// JSON_MAX_DEPTH. Any failure to read or parse throws StateError
// "Could not read {file name}; the file was left unchanged." and never
// touches the file.
Json read_json(const std::filesystem::path& path, const Json& fallback);

// The default server origin: "origin" of `assets_folder`/"server.json", or
// the built-in public origin when that file is absent; validated, and
// refused unless it uses HTTPS. Throws OriginError or StateError.
std::string default_origin();
std::string default_origin(const std::filesystem::path& assets_folder);

// Writes whole files. The default durably replaces the target through
// "<name>.tmp" in the same folder: write, fsync, rename over the target,
// fsync the folder, so a crash leaves the old or the new bytes, never a
// partial file. Tests subclass it to make chosen writes fail.
class FileWriter {
  public:
    virtual ~FileWriter() = default;
    // Throws std::system_error (the file system's message) on failure; the
    // target keeps its previous content and the ".tmp" file is removed. Once
    // the rename has happened the write has happened: a failed folder sync
    // after it is logged, not thrown.
    virtual void replace(const std::filesystem::path& path, std::string_view bytes);

  protected:
    // Makes the rename into `folder` durable (sync_folder); tests override it
    // to make that last step fail.
    virtual void sync_after_rename(const std::filesystem::path& folder);
};

// Construction options beyond the two the program uses.
struct StateOptions {
    std::optional<std::filesystem::path> root;    // default: data_root()
    std::optional<std::filesystem::path> legacy;  // default: data_root("OxleGameLibrary")
    std::optional<std::filesystem::path> assets;  // default: assets_folder()
    std::shared_ptr<FileWriter> writer;           // default: FileWriter
};

class State {
  public:
    // Creates `root` (with parents), runs the one-time import of the first
    // version's data when "settings.json" is absent, then loads the settings
    // and the three documents. Throws StateError, OriginError, or
    // std::system_error (a write of the import failed).
    State();
    explicit State(std::filesystem::path root, std::optional<std::filesystem::path> legacy = std::nullopt);
    explicit State(StateOptions options);

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Durably replaces the JSON file at `path` with `value` (under `lock`).
    void write(const std::filesystem::path& path, const Json& value);
    // Under `lock`: writes settings.json, installed.json, favourites.json and
    // recent.json, in that order, from the in-memory documents.
    void save();
    // Under `lock`: writes `record` to installed.json and only after that
    // succeeded makes it the in-memory `installed`.
    void save_installed(const Json& record);
    // Path of `name` in the folder of the signed-in account: the first 24
    // lower-case hex digits of SHA-256("<origin setting>:<user id>") under
    // root/"accounts"; the folder is created. Throws StateError when `user`
    // has no usable "id".
    std::filesystem::path account_file(const Json& user, const std::string& name);

    // The name of the account folder for `origin` and `user` (no I/O).
    static std::string account_folder_name(const std::string& origin, const Json& user);

    std::filesystem::path root;    // version 2 data root (created)
    std::filesystem::path legacy;  // first version's data root (only read)
    // Serialises every file write and the read-modify-write sequences of
    // other modules. Re-entrant: a holder may call write/save/save_installed.
    // Readers on other threads take it for the moment of their read.
    std::recursive_mutex lock;
    Json settings;    // settings object (defaults overlaid by the file)
    Json installed;   // {"games": {id: record}}; replaced whole, never edited in place
    Json favourites;  // {"games": [id, ...]}
    Json recent;      // {"games": {id: {"last_played": ...}}}
    // Writes every file; swap it (before use, or under `lock`) to inject failures.
    std::shared_ptr<FileWriter> writer;

  private:
    void construct(StateOptions options);
    void import_v1(Json& defaults);
};

}  // namespace oxle
