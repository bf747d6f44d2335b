/*
 * Takes an installed game from a launch request to a started program. prepare_launch ensures the
 * prerequisites, finds the Java runtime when the entry is a Minecraft one, passes the job
 * checkpoint and hands over to launch, which picks a branch by the entry's type. A branch that
 * cannot start its game throws, so the last-played time at the end is written only after a start
 * call has returned. Settings and the recent document belong to the shared State and are touched
 * here only under its lock, which this code does not hold while it starts a program.
 */
#include "install/launch.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "install/library.hpp"
#include "install/packages.hpp"
#include "jobs/jobs.hpp"
#include "minecraft/minecraft_launcher.hpp"
#include "package/guard.hpp"
#include "package/package_error.hpp"
#include "state/desktop.hpp"
#include "state/state.hpp"

namespace oxle {
namespace fs = std::filesystem;

namespace {

// A missing or non-string type becomes the empty string, which launch handles like any other
// unlisted type: as a hosted game with an executable.
std::string type_of(const Json& game) {
    const Json& type = json_member(game, "type");
    return type.is_string() ? type.get<std::string>() : std::string();
}

// Copies the name out under the lock so that the launch itself runs without it. Only a null value
// gives "Player"; an empty string in the settings is passed on as it is.
std::string player_name(State& state) {
    std::lock_guard guard(state.lock);
    const Json& name = json_member(state.settings, "minecraft_username");
    return name.is_null() ? std::string("Player") : text_of(name);
}

}  // namespace

HostedStart hosted_start(const fs::path& program, std::string_view os) {
    if (os == "macos" && program.filename().string().ends_with(".app"))
        return {{"open", program.string()}, {}};
    // The program's own folder becomes the working folder, so files it opens by relative path are
    // looked up beside it: "/games/a/run" starts in "/games/a".
    return {{program.string()}, program.parent_path()};
}

std::string local_iso_time(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Rounding down rather than towards zero keeps the microseconds non-negative before the epoch
    // too: -0.25 s becomes second -1 plus 750000 microseconds.
    const auto whole = floor<seconds>(time);
    const long long micros = duration_cast<microseconds>(time - whole).count();
    const std::time_t seconds_since_epoch = system_clock::to_time_t(whole);
    std::tm local{};
#ifdef _WIN32
    ::localtime_s(&local, &seconds_since_epoch);
#else
    ::localtime_r(&seconds_since_epoch, &local);
#endif
    char text[64];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out(text, length);
    if (micros != 0) {
        char fraction[32];
        // The zero padding keeps the digits in their decimal places: 1234 microseconds must read
        // ".001234", not ".1234".
        std::snprintf(fraction, sizeof fraction, ".%06lld", micros);
        out += fraction;
    }
    return out;
}

void record_played(State& state, const std::string& id, std::chrono::system_clock::time_point now) {
    std::lock_guard guard(state.lock);
    // The copy is taken under the same lock as the change and the save, so restoring it cannot
    // undo another thread's update.
    const Json previous = state.recent;
    try {
        if (!state.recent.is_object()) state.recent = Json::object();
        Json& games = state.recent["games"];
        if (!games.is_object()) games = Json::object();
        // Replaces the whole entry of this game; the other games' entries stay.
        games[id] = Json{{"last_played", local_iso_time(now)}};
        state.save();
    } catch (...) {
        // Keep memory as the file is, so a later save does not write half a change.
        state.recent = previous;
        throw;
    }
}

Launcher::Launcher(Library& library, Packages& packages, Desktop& desktop, std::string os)
    : library_(library), packages_(packages), desktop_(desktop), os_(std::move(os)) {}

fs::path Launcher::minecraft_runtime(const Json& game, const Json& manifest, Job& job) {
    const std::string identity = runtime_identity(game, manifest, build_for(game, os_));
    const Json& runtime = json_member(manifest, "runtime");
    const Json& version = json_member(runtime, "version");
    // Names the folder from the manifest's version, while the test below goes by the runtime
    // identity. Version 17 gives "java17", and no version gives "java8".
    const std::string java = "java" + (version.is_null() ? std::string("8") : text_of(version));
    if (os_ == "windows" && (identity == "8" || identity == "java8" || identity == "java-8")) {
        // A Java 8 runtime that the previous client version installed is reused as it is.
        const fs::path previous = library_.state.legacy / "dependencies" / "minecraft" / java;
        std::error_code error;
        if (fs::is_regular_file(previous / "bin" / "java.exe", error)) return previous;
    }
    return packages_.ensure("runtimes", identity, job);
}

void Launcher::prepare_launch(const Json& game, Job& job) {
    // Every launch ensures the prerequisites again, so one removed since the
    // installation is restored; one that is present costs only its detection.
    for (const std::string& id : dependencies_of(game, build_for(game, os_)))
        packages_.ensure("dependencies", id, job);
    fs::path runtime;
    if (type_of(game) == "minecraft")
        runtime = minecraft_runtime(game, load_instance(library_.path(game)), job);
    // The last look at the job before the start; launch does not receive the job.
    job.checkpoint();
    launch(game, runtime);
}

void Launcher::launch(const Json& game, const fs::path& runtime) {
    const std::string type = type_of(game);
    if (type == "steam") {
        const std::string id = steam_app_id(game);
        if (!valid_steam_app_id(id)) throw PackageError(STEAM_ID_MISSING);
        desktop_.open_url("steam://rungameid/" + id);
    } else if (type == "minecraft") {
        launch_minecraft(library_.path(game), runtime, desktop_, player_name(library_.state));
    } else {
        // The build is held in a local because `executable` below is a reference into it.
        const Json build = build_for(game, os_);
        const Json& executable = json_member(build, "executable");
        if (!truthy(executable)) throw PackageError(NO_EXECUTABLE);
        const fs::path program = inside(library_.path(game), text_of(executable));
        std::error_code error;
        if (!fs::exists(program, error)) throw PackageError(EXECUTABLE_NOT_FOUND);
        if (os_ == "linux") {
            // Packages made on other systems may lack the execute bits.
            fs::permissions(program, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::add);
        }
        const HostedStart start = hosted_start(program, os_);
        desktop_.start_detached(start.argv, start.cwd);
    }
    // Comes after every branch, so a launch that threw leaves the earlier last-played time in
    // place.
    record_played(library_.state, text_of(json_member(game, "id")));
}

}  // namespace oxle
