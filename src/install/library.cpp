/*
 * Works out where a game's folder is and whether it counts as installed, reading the installed
 * records and the settings under the state lock. The folder comes from the saved record when that
 * has a path, else from a name built under the install root; the installed check relies on both
 * steps. Installing, uninstalling and launching are handed to free functions and a launcher that
 * receive this object.
 */
#include "install/library.hpp"

#include <mutex>
#include <system_error>

#include "install/installer.hpp"
#include "install/launch.hpp"
#include "package/catalog.hpp"
#include "package/entry_rules.hpp"
#include "package/guard.hpp"
#include "state/state.hpp"

namespace oxle {
namespace fs = std::filesystem;
fs::path expand_home(const std::string& text) {
    if (text == "~") return home_folder();
    if (text.starts_with("~/") || text.starts_with("~\\")) return home_folder() / text.substr(2);
    return fs::path(text);
}

Json installed_record(const Json& game, const fs::path& folder) {
    Json record = Json::object();
    record["version"] = json_has(game, "version") ? game.at("version") : Json("unknown");
    record["path"] = folder.string();
    record["os"] = CURRENT_OS;
    record["architecture"] = current_architecture();
    return record;
}

Library::Library(State& state, Transport& net) : state(state), net(net), packages(net, state) {}

// The oxle:: prefix is needed: inside the class a plain "install" would find this member and hide
// the free function.
void Library::install(const Json& game, Job& job) {
    oxle::install(*this, packages, game, job);
}

fs::path Library::uninstall(const Json& game) {
    return oxle::uninstall(*this, game);
}

void Library::prepare_launch(const Json& game, Job& job, Desktop& desktop) {
    Launcher(*this, packages, desktop).prepare_launch(game, job);
}

// A missing or malformed level at any depth gives null, so callers have one case to test. The
// result is a copy because the lock ends with this call.
Json Library::record(const Json& game) const {
    const std::string id = json_text(game, "id");
    std::lock_guard guard(state.lock);
    const Json& installed = state.installed;
    if (!installed.is_object()) return nullptr;
    auto games = installed.find("games");
    if (games == installed.end() || !games->is_object()) return nullptr;
    auto found = games->find(id);
    return found == games->end() ? Json(nullptr) : *found;
}

fs::path Library::install_root() const {
    std::string setting;
    {
        std::lock_guard guard(state.lock);
        if (json_has(state.settings, "install_dir")) setting = text_of(state.settings.at("install_dir"));
    }
    return resolved_root(expand_home(setting));
}

fs::path Library::path(const Json& game) const {
    const Json saved = record(game);
    // A recorded folder wins, so a later change of the install_dir setting does not lose a game
    // installed under the old root.
    if (json_has(saved, "path")) {
        const std::string recorded = text_of(saved.at("path"));
        if (!recorded.empty()) return resolved_root(expand_home(recorded));
    }
    const fs::path root = install_root();
    const Json build = build_for(game);
    const fs::path folder = inside(root, install_folder_name(game, build));
    if (folder == root) throw PackageError(OWN_FOLDER_NEEDED);
    // Without a folder of its own the game is installed under its id, which
    // must then be one safe name: "~/x" would make a folder "~" holding "x".
    if (!json_has(game, "install_folder") && !(build.is_object() && json_has(build, "install_folder")))
        require_safe_game_id(json_text(game, "id"));
    return folder;
}

bool Library::installed(const Json& game) const {
    if (record(game).is_null()) return false;
    try {
        // The error code turns a failed disk query into false, while the catch covers what path()
        // throws.
        std::error_code error;
        return fs::is_directory(path(game), error);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace oxle
