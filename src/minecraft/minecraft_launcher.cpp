/*
 * Turns an instance's manifest into a list of arguments, then hands that list to Desktop together
 * with a fresh log file. launch_minecraft runs the whole path: it takes the parsed manifest from
 * load_instance and passes it to build_launch_command, which relies on get_java_path and _expand.
 * The functions share no state; results are passed on as values. Manifest, Java and classpath are
 * checked before the log is created, so a failure there leaves no new log behind.
 */
#include "minecraft/minecraft_launcher.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "package/catalog.hpp"
#include "package/guard.hpp"
#include "state/desktop.hpp"

namespace oxle {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr const char* JAVA_NAME = "java.exe";
constexpr char PATH_LIST_SEPARATOR = ';';
#else
constexpr const char* JAVA_NAME = "java";
constexpr char PATH_LIST_SEPARATOR = ':';
#endif

// A member that the manifest describes as an object; anything else counts as empty.
Json object_member(const Json& object, const char* key) {
    const Json& value = json_member(object, key);
    return value.is_object() ? value : Json::object();
}

// A member that the manifest describes as a list; anything else counts as empty.
Json list_member(const Json& object, const char* key) {
    const Json& value = json_member(object, key);
    return value.is_array() ? value : Json::array();
}

std::string java_version(const Json& manifest) {
    // A runtime member that is not an object leads to the default as well, since object_member
    // then yields an empty object.
    const Json runtime = object_member(manifest, "runtime");
    return runtime.contains("version") ? text_of(runtime["version"]) : std::string("8");
}

std::string nanoseconds_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

[[noreturn]] void start_failed(const std::string& reason, const fs::path& log) {
    throw MinecraftLaunchError("Java could not be started:\n" + reason + "\nLog: " + log.string());
}

}  // namespace

Json load_instance(const fs::path& instance_dir) {
    const fs::path file = instance_dir / "instance.json";
    std::error_code error;
    // With the error_code overload a failed lookup counts as "not a file", so the caller gets the
    // launch error and not a filesystem_error.
    if (!fs::is_regular_file(file, error))
        throw MinecraftLaunchError("Minecraft instance manifest was not found:\n" + file.string());
    const auto fail = [](const std::string& reason) -> MinecraftLaunchError {
        return MinecraftLaunchError("Could not read Minecraft instance manifest:\n" + reason);
    };
    std::ifstream in(file, std::ios::binary);
    if (!in) throw fail(std::strerror(errno));
    std::string text;
    // Asking for one byte more than the limit reveals an oversized file without reading it whole:
    // exactly 8388608 bytes pass, while a longer file yields 8388609 and is refused below.
    text.resize(INSTANCE_MANIFEST_LIMIT + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the end and fail bits, which is the normal case here;
    // only the bad bit means a read error.
    if (in.bad()) throw fail(std::strerror(errno));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > INSTANCE_MANIFEST_LIMIT) throw fail("The file is larger than 8 MiB.");
    Json manifest;
    try {
        manifest = parse_json_limited(text);
    } catch (const std::exception& e) {
        throw fail(e.what());
    }
    if (!manifest.is_object()) throw fail("The manifest is not a JSON object.");
    return manifest;
}

fs::path get_java_path(const fs::path& runtime_root, const Json& manifest) {
    const std::string version = java_version(manifest);
    const fs::path direct = runtime_root / "bin" / JAVA_NAME;
    // For version 17 on Linux this is java17/bin/java under the root. It is built before the
    // lookups because the error message names it even when the root is empty.
    const fs::path versioned = runtime_root / ("java" + version) / "bin" / JAVA_NAME;
    std::error_code error;
    // No runtime folder means no Java: never look relative to our own working folder.
    if (!runtime_root.empty()) {
        if (fs::is_regular_file(direct, error)) return direct;
        if (fs::is_regular_file(versioned, error)) return versioned;
    }
    throw MinecraftLaunchError("Java " + version + " runtime was not found:\n" + versioned.string());
}

std::string _expand(const Json& text, const PlaceholderValues& values) {
    const std::string source = text_of(text);
    std::string out;
    out.reserve(source.size());
    std::size_t i = 0;
    while (i < source.size()) {
        bool replaced = false;
        if (source[i] == '{') {
            for (const auto& [name, value] : values) {
                // For "{username}" at i = 4 the name has 8 characters, so end is 13 and must hold
                // the closing brace; scanning resumes at 14. Requiring the brace there keeps a
                // name from matching the mere start of a longer one.
                const std::size_t end = i + 1 + name.size();
                if (end < source.size() && source[end] == '}' &&
                    source.compare(i + 1, name.size(), name) == 0) {
                    out += value;
                    i = end + 1;
                    replaced = true;
                    break;
                }
            }
        }
        // Copies one character, an unmatched brace included, so each pass moves forward.
        if (!replaced) out += source[i++];
    }
    return out;
}

PlaceholderValues launch_placeholders(const fs::path& instance_dir, const fs::path& game_dir,
                                      const std::string& username) {
    return {
        {"instance_dir", instance_dir.string()},
        {"game_dir", game_dir.string()},
        {"natives_dir", fs::absolute(instance_dir / "natives").string()},
        {"username", username},
        {"session", "-"},
    };
}

LaunchCommand build_launch_command(const fs::path& instance_dir, const fs::path& runtime_root,
                                   const Json& manifest, const std::string& username) {
    // Looking up Java first means a missing runtime is reported before the game folder is created.
    const fs::path java = get_java_path(runtime_root, manifest);
    const Json launch = object_member(manifest, "launch");
    const Json& working = json_member(manifest, "working_directory");
    const std::string working_directory = working.is_null() ? std::string(".") : text_of(working);

    const PathGuard guard(instance_dir);
    // The working directory and the classpath entries are resolved by the guard and do not pass
    // through _expand, so a placeholder in them stays literal text.
    const fs::path game_dir = guard.resolve(working_directory);
    fs::create_directories(game_dir);
    const PlaceholderValues values = launch_placeholders(instance_dir, game_dir, username);

    std::string classpath;
    bool any = false;
    for (const Json& entry : list_member(launch, "classpath")) {
        const fs::path location = guard.resolve(text_of(entry));
        std::error_code error;
        if (!fs::exists(location, error))
            throw MinecraftLaunchError("Minecraft dependency is missing:\n" + location.string());
        // The separator precedes each entry but the first, giving a.jar:b.jar on Linux with no
        // empty entry at either end.
        if (any) classpath += PATH_LIST_SEPARATOR;
        classpath += location.string();
        any = true;
    }
    if (!any) throw MinecraftLaunchError("Minecraft instance contains no classpath entries.");
    const std::string main_class = text_of(json_member(launch, "main_class"));
    if (main_class.empty()) throw MinecraftLaunchError("Minecraft instance does not define a main class.");

    LaunchCommand result;
    result.game_dir = game_dir;
    result.command.push_back(java.string());
    // Each template becomes exactly one argument, so a substituted path containing spaces is not
    // split. JVM options must come before the main class, because Java passes whatever follows it
    // to the game.
    for (const Json& arg : list_member(launch, "jvm_args")) result.command.push_back(_expand(arg, values));
    result.command.push_back("-cp");
    result.command.push_back(classpath);
    result.command.push_back(main_class);
    for (const Json& arg : list_member(launch, "game_args")) result.command.push_back(_expand(arg, values));
    return result;
}

MinecraftLaunch launch_minecraft(const fs::path& instance_dir, const fs::path& runtime_root, Desktop& desktop,
                                 const std::string& username) {
    const Json manifest = load_instance(instance_dir);
    LaunchCommand command = build_launch_command(instance_dir, runtime_root, manifest, username);

    const fs::path log_dir = inside(instance_dir, "logs");
    const fs::path log = log_dir / ("launch-" + nanoseconds_now() + ".log");
    const Json& name = json_member(manifest, "name");
    try {
        // filesystem_error derives from system_error, so a folder that cannot be created ends in
        // the same catch as a log that cannot be written.
        fs::create_directories(log_dir);
        std::ofstream out(log, std::ios::binary | std::ios::trunc);
        if (!out) throw std::system_error(errno, std::generic_category(), "Could not create the log file");
        out << "Oxle Minecraft launch: " << (name.is_null() ? std::string("Minecraft") : text_of(name))
            << '\n';
        // Flushed before Java starts, so the header precedes the output appended to this file and
        // a failed write is noticed here.
        out.flush();
        if (!out) throw std::system_error(errno, std::generic_category(), "Could not write the log file");
    } catch (const std::system_error& e) {
        start_failed(e.what(), log);
    }
    try {
        desktop.start_detached(command.command, command.game_dir, log);
    } catch (const std::exception& e) {
        start_failed(e.what(), log);
    }

    MinecraftLaunch result;
    result.name = truthy(name) ? text_of(name) : instance_dir.lexically_normal().filename().string();
    // A path ending in a separator has an empty last component: for /games/demo/ the first attempt
    // gives nothing, and the parent path /games/demo gives demo.
    if (result.name.empty()) result.name = instance_dir.lexically_normal().parent_path().filename().string();
    result.command = std::move(command.command);
    result.game_dir = std::move(command.game_dir);
    result.log = log.string();
    return result;
}

}  // namespace oxle
