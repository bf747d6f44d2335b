#include "install/installer.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <system_error>

#include "install/file_record.hpp"
#include "install/library.hpp"
#include "install/packages.hpp"
#include "jobs/jobs.hpp"
#include "minecraft/minecraft_launcher.hpp"
#include "package/catalog.hpp"
#include "package/extract.hpp"
#include "package/guard.hpp"
#include "package/package_error.hpp"
#include "package/verify.hpp"
#include "state/files.hpp"
#include "state/log.hpp"
#include "state/state.hpp"
#include "transport/transport.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace oxle {
namespace {

constexpr const char* NO_BUILD = "This game has no build for this operating system.";
constexpr const char* NO_HASH = "Add the package SHA-256 hash to the server catalogue before installing.";
constexpr const char* ROOT_OR_HOME = "Refused to replace a root or home directory.";
constexpr const char* OVERLAP = "Installation path overlaps another installed game.";
constexpr const char* RAW_NEEDS_NAME = "Raw-file build needs a filename.";
constexpr const char* UNSUPPORTED_ARCHIVE = "Unsupported archive format.";
constexpr const char* EXECUTABLE_MISSING = "The configured game executable is missing from the package.";
constexpr const char* NOT_INSTALLED = "Game is not installed.";

// A recorded folder text: a leading "~" is the home folder; the result is
// absolute with links followed.
fs::path resolve_folder_text(const std::string& text) {
    return fs::weakly_canonical(fs::absolute(expand_home(text)));
}

// Another game's recorded folder for the overlap check: resolved like
// resolve_folder_text, or, when the system cannot resolve it (a stale mount,
// a link loop, a folder we may not read), in its lexically normal absolute
// form, so one unreadable game does not block every installation.
fs::path recorded_folder(const std::string& text) {
    const fs::path absolute = fs::absolute(expand_home(text));
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : resolved;
}

std::string random_suffix() {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard guard(mutex);
    static const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::string out;
    for (int i = 0; i < 10; ++i) {
        out += alphabet[engine() % 37];
    }
    return out;
}

// A new, empty staging folder in `parent`, reachable by its owner only.
fs::path make_staging_folder(const fs::path& parent) {
#if defined(_WIN32)
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = parent / (".oxle-stage-" + random_suffix());
        if (fs::create_directory(candidate)) {
            return candidate;
        }
    }
    throw std::system_error(std::make_error_code(std::errc::file_exists),
                            "Could not create a staging folder");
#else
    std::string pattern = (parent / ".oxle-stage-XXXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "Could not create a staging folder");
    }
    return fs::path(pattern);
#endif
}

// A name beside `target` that nothing holds yet: target name + marker + time.
fs::path free_sibling(const fs::path& target, const std::string& marker) {
    for (;;) {
        fs::path candidate =
            target.parent_path() / (target.filename().string() + marker + nanosecond_stamp());
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(candidate, ec))) {
            return candidate;
        }
    }
}

// Exchanges two existing names in one step; false when the system cannot.
bool exchange_names(const fs::path& a, const fs::path& b) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
        return true;
    }
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
        return false;
    }
    throw std::system_error(errno, std::generic_category(), "Could not swap the installation folders");
#else
    (void)a;
    (void)b;
    return false;
#endif
}

// Deletes a folder of ours, first moving it under a staging name so that a
// deletion cut short never leaves a half-deleted folder under a meaningful name.
void discard_folder(const fs::path& folder) {
    fs::path doomed = folder.parent_path() / (".oxle-stage-" + random_suffix());
    std::error_code ec;
    fs::rename(folder, doomed, ec);
    fs::remove_all(ec ? folder : doomed);
}

void copy_file_with_times(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(to, ec))) {
        fs::remove_all(to);
    }
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::last_write_time(to, fs::last_write_time(from));
}

// Copies the tree `from` into `to`, merging into folders that exist there and
// replacing files of the same name. Links inside are copied as links, so a link
// never pulls outside files into the installation.
void merge_tree(const fs::path& from, const fs::path& to, Job& job) {
    std::error_code ec;
    if (fs::exists(to, ec) && !fs::is_directory(to, ec)) {
        fs::remove(to);
    }
    fs::create_directories(to);
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        job.checkpoint();
        const fs::path destination = to / fs::relative(it->path(), from);
        fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            if (fs::exists(fs::symlink_status(destination, ec))) {
                fs::remove_all(destination);
            }
            fs::copy_symlink(it->path(), destination);
        } else if (fs::is_directory(status)) {
            if (fs::exists(fs::symlink_status(destination, ec)) &&
                !fs::is_directory(fs::symlink_status(destination))) {
                fs::remove(destination);
            }
            fs::create_directories(destination);
        } else if (fs::is_regular_file(status)) {
            copy_file_with_times(it->path(), destination);
        }
    }
}

// Carries saves and settings from the old game directory into the new one.
void carry_over(const fs::path& old_dir, const fs::path& new_dir, Job& job) {
    fs::create_directories(new_dir);
    for (const char* name : CARRIED_OVER) {
        job.checkpoint();
        fs::path from = old_dir / name;
        fs::path to = new_dir / name;
        std::error_code ec;
        if (fs::is_directory(from, ec)) {
            merge_tree(from, to, job);
        } else if (fs::is_regular_file(from, ec)) {
            copy_file_with_times(from, to);
        }
    }
}

// Places a raw-file build's download inside the staging folder.
fs::path place_raw_file(const fs::path& download, const fs::path& staging, const Json& build) {
    std::string name = json_text(build, "download_filename");
    if (name.empty()) {
        name = json_text(build, "executable");
    }
    if (name.empty()) {
        throw PackageError(RAW_NEEDS_NAME);
    }
    fs::path destination = inside(staging, name);
    if (destination == fs::weakly_canonical(staging)) {
        throw PackageError(RAW_NEEDS_NAME);
    }
    fs::create_directories(destination.parent_path());
    fs::copy_file(download, destination, fs::copy_options::overwrite_existing);
    fs::last_write_time(destination, fs::last_write_time(download));
    return destination;
}

// Refuses targets that would swap away a root, the install root or the home folder.
void refuse_root_or_home(const fs::path& target, const Library& library) {
    fs::path resolved = fs::weakly_canonical(fs::absolute(target));
    bool refused = resolved == resolved.root_path() || !resolved.has_relative_path() ||
                   resolved == resolve_folder_text(home_folder().string());
    if (!refused) {
        std::error_code ec;
        fs::path root = library.install_root();
        refused = resolved == fs::weakly_canonical(fs::absolute(root), ec);
    }
    if (refused) {
        throw PackageError(ROOT_OR_HOME);
    }
}

void refuse_overlap(const fs::path& target, const std::string& id, const Json& installed) {
    const Json* games = json_find(installed, "games");
    if (games == nullptr || !games->is_object()) {
        return;
    }
    for (auto it = games->begin(); it != games->end(); ++it) {
        if (it.key() == id) {
            continue;
        }
        std::string recorded = json_text(it.value(), "path");
        if (recorded.empty()) {
            continue;
        }
        fs::path other = recorded_folder(recorded);
        if (path_within(target, other) || path_within(other, target)) {
            throw PackageError(OVERLAP);
        }
    }
}

}  // namespace

namespace {

// Puts the verified download into the staging folder as its build says:
// extracted ("zip", the default) or as one file ("none"). Returns the record
// of the files placed.
FileRecord unpack_into(const fs::path& download, const fs::path& staging, const Json& build, Job& job) {
    const std::string archive_type = json_text(build, "archive_type", "zip");
    if (archive_type == "zip") {
        std::vector<ExtractedFile> written;
        extract(download, staging, job, &written);
        return make_file_record(written);
    }
    if (archive_type == "none") {
        const fs::path placed = place_raw_file(download, staging, build);
        const fs::path root = fs::weakly_canonical(staging);
        FileRecord record;
        record.files.push_back(file_summary(placed, placed.lexically_relative(root).generic_string()));
        record.total = record.files.back().size;
        return record;
    }
    throw PackageError(UNSUPPORTED_ARCHIVE);
}

// A Minecraft instance's saves and settings are the member's: they change as
// the game is played and may come from the previous installation, so the
// record leaves them out.
void forget_carried_over(FileRecord& record, const fs::path& staging, const fs::path& game_dir) {
    std::string prefix = game_dir.lexically_relative(fs::weakly_canonical(staging)).generic_string();
    prefix = prefix.empty() || prefix == "." ? std::string() : prefix + "/";
    auto carried = [&](const RecordedFile& file) {
        for (const char* name : CARRIED_OVER) {
            const std::string item = prefix + name;
            if (file.path == item || file.path.starts_with(item + "/")) return true;
        }
        return false;
    };
    std::erase_if(record.files, carried);
    record.total = 0;
    for (const RecordedFile& file : record.files) record.total += file.size;
}

// Readies the staged installation before the swap: a Minecraft instance gets
// the saves and settings of the installation it replaces and its Java
// runtime; any other game must contain its configured executable.
void prepare_staged(Packages& packages, const Json& game, const Json& build, const fs::path& staging,
                    const fs::path& target, FileRecord& files, Job& job) {
    if (json_text(game, "type") != "minecraft") {
        std::string executable = json_text(build, "executable");
        if (!executable.empty() && !fs::exists(inside(staging, executable))) {
            throw PackageError(EXECUTABLE_MISSING);
        }
        return;
    }
    Json staged = load_instance(staging);
    try {
        forget_carried_over(files, staging, inside(staging, json_text(staged, "working_directory", ".")));
    } catch (const std::exception&) {
        // A game directory the guard refuses fails the update below, or the launch.
    }
    if (fs::exists(target)) {
        Json old = load_instance(target);
        fs::path old_dir = inside(target, json_text(old, "working_directory", "."));
        fs::path new_dir = inside(staging, json_text(staged, "working_directory", "."));
        carry_over(old_dir, new_dir, job);
    }
    staged = load_instance(staging);
    packages.ensure("runtimes", Json(runtime_identity(game, staged, build)), job);
}

// Writes the installed record naming the swapped-in `target`. When that
// fails, the in-memory record and the folders go back to how they were
// (`moved` tells whether a previous installation sits at `backup`).
void record_installation(Library& library, const Json& game, const fs::path& target, const fs::path& backup,
                         const PendingFileRecord& files, bool& moved) {
    State& state = library.state;
    Json before;
    {
        std::lock_guard guard(state.lock);
        before = state.installed;
    }
    try {
        std::lock_guard guard(state.lock);
        Json record = before;
        if (!record.is_object()) {
            record = Json::object();
        }
        if (!record.contains("games") || !record["games"].is_object()) {
            record["games"] = Json::object();
        }
        record["games"][json_text(game, "id")] = installed_record(game, target);
        commit_file_record(state, files, [&] { state.save_installed(record); });
    } catch (...) {
        {
            std::lock_guard guard(state.lock);
            state.installed = before;
        }
        std::error_code ec;
        if (moved && exchange_names(target, backup)) {
            // The previous installation is back in place; the new one now
            // sits under the backup name and goes.
            discard_folder(backup);
        } else {
            discard_folder(target);
            if (moved) {
                fs::rename(backup, target, ec);
            }
        }
        moved = false;
        throw;
    }
}

}  // namespace

std::string nanosecond_stamp() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

void swap_into_place(const fs::path& replacement, const fs::path& target, const fs::path& backup,
                     bool& moved) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) {
        fs::rename(replacement, target);
        return;
    }
    // The replacement takes the backup name first; then one exchange puts it
    // in place and the previous installation under the backup name.
    fs::rename(replacement, backup);
    bool exchanged = false;
    try {
        exchanged = exchange_names(backup, target);
    } catch (...) {
        fs::rename(backup, replacement, ec);
        throw;
    }
    if (exchanged) {
        moved = true;
        return;
    }
    // No exchange here: two renames, the previous installation first.
    fs::rename(backup, replacement);
    fs::rename(target, backup);
    moved = true;
    fs::rename(replacement, target);
}

void install(Library& library, Packages& packages, const Json& game, Job& job) {
    State& state = library.state;
    Json build = build_for(game);
    const Json* download = json_find(build, "download");
    if (!truthy(build) || download == nullptr || !truthy(*download)) {
        throw PackageError(NO_BUILD);
    }
    const Json* sha256 = json_find(build, "sha256");
    if (sha256 == nullptr || !truthy(*sha256)) {
        throw PackageError(NO_HASH);
    }
    // A hash that can never match is refused before anything is fetched.
    if (!valid_sha256(text_of(*sha256))) throw PackageError(INVALID_HASH);
    const std::string id = json_text(game, "id");
    const fs::path target = fs::weakly_canonical(fs::absolute(library.path(game)));
    refuse_root_or_home(target, library);
    Json installed_now;
    {
        std::lock_guard guard(state.lock);
        installed_now = state.installed;
    }
    refuse_overlap(target, id, installed_now);

    const fs::path parent = target.parent_path();
    fs::create_directories(parent);
    const fs::path temp = state.root / "temp";
    fs::create_directories(temp);
    const fs::path download_file = temp / (sha256_hex(id).substr(0, 20) + ".zip");
    const fs::path staging = make_staging_folder(parent);
    const fs::path backup = free_sibling(target, ".oxle-backup-");

    bool committed = false;
    bool moved = false;
    PendingFileRecord pending_record;
    // However the installation ends: the download and the staging folder go,
    // and an uncommitted swap puts the previous installation back.
    ScopeGuard clean_up([&] {
        std::error_code ec;
        fs::remove(download_file, ec);
        discard_file_record(pending_record);
        if (fs::exists(fs::symlink_status(staging, ec))) {
            fs::remove_all(staging, ec);
        }
        if (!committed && moved && fs::exists(fs::symlink_status(backup, ec)) &&
            !fs::exists(fs::symlink_status(target, ec))) {
            fs::rename(backup, target, ec);
        }
    });

    for (const std::string& dependency : dependencies_of(game, build)) {
        packages.ensure("dependencies", Json(dependency), job);
    }
    library.net.download(text_of(*download), download_file, job);
    verify(download_file, text_of(*sha256), job);
    FileRecord files = unpack_into(download_file, staging, build, job);
    prepare_staged(packages, game, build, staging, target, files, job);
    pending_record = stage_file_record(state, id, files);

    job.checkpoint();
    job.set_phase(PHASE_COMMITTING, COMMITTING_DETAIL);
    swap_into_place(staging, target, backup, moved);
    // The swap has happened; a folder that cannot be flushed does not undo it.
    try {
        sync_folder(parent);
    } catch (const std::system_error& error) {
        log_warning("oxle.install", error.what());
    }
    record_installation(library, game, target, backup, pending_record, moved);
    committed = true;
}

fs::path uninstall(Library& library, const Json& game) {
    State& state = library.state;
    const fs::path folder = fs::weakly_canonical(fs::absolute(library.path(game)));
    if (!library.installed(game)) {
        throw PackageError(NOT_INSTALLED);
    }
    const std::string id = json_text(game, "id");
    const fs::path moved = free_sibling(folder, ".oxle-uninstalled-");
    fs::rename(folder, moved);
    std::lock_guard guard(state.lock);
    Json before = state.installed;
    try {
        Json record = before;
        if (record.is_object() && record.contains("games") && record["games"].is_object()) {
            record["games"].erase(id);
        }
        state.save_installed(record);
    } catch (...) {
        state.installed = before;
        std::error_code ec;
        fs::rename(moved, folder, ec);
        throw;
    }
    remove_file_record(state, id);
    return moved;
}

}  // namespace oxle
