#pragma once
// Starting a Minecraft Java instance from its own manifest. An instance is a
// folder holding everything the game needs except Java, described by
// "instance.json" at its top; the command line (classpath, main class,
// argument templates) comes entirely from that manifest.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/json.hpp"

namespace oxle {

class Desktop;

// A failure of reading or launching an instance; what() is the user-facing
// sentence, shown unchanged.
class MinecraftLaunchError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Largest instance.json read, in bytes.
inline constexpr std::uintmax_t INSTANCE_MANIFEST_LIMIT = 8 * 1024 * 1024;

// Placeholder names (without braces) and their values, substituted in order.
using PlaceholderValues = std::vector<std::pair<std::string, std::string>>;

// The command line that starts an instance, and the folder it runs in.
struct LaunchCommand {
    std::vector<std::string> command;
    std::filesystem::path game_dir;
};

// What launch_minecraft started.
struct MinecraftLaunch {
    std::string name;                  // the manifest's "name", or the instance folder's own name
    std::vector<std::string> command;  // the command line, one element per argument
    std::filesystem::path game_dir;    // the working folder of the Java process
    std::string log;                   // the launch log's path
};

// The parsed "instance.json" of `instance_dir` (a leading byte-order mark is
// accepted; nesting is capped). Throws MinecraftLaunchError
// "Minecraft instance manifest was not found:\n<path>" when it is not a file,
// and "Could not read Minecraft instance manifest:\n<reason>" when it cannot
// be read, is larger than INSTANCE_MANIFEST_LIMIT, is not JSON, or is not a
// JSON object.
Json load_instance(const std::filesystem::path& instance_dir);

// The Java executable in `runtime_root`: "bin/java" ("bin/java.exe" on
// Windows) directly in it, else in its folder "java<version>" where the
// version is the manifest runtime's "version" as text (default "8"). Throws
// MinecraftLaunchError "Java <version> runtime was not found:\n<versioned
// location>" when neither exists, and always for an empty `runtime_root`.
std::filesystem::path get_java_path(const std::filesystem::path& runtime_root, const Json& manifest);

// `text` (a JSON value, used as text) with every "{name}" of `values`
// replaced by its value. The text is scanned once from the start: at each
// position the first name of `values` (in their order) that matches is
// replaced, and substituted text is never scanned again, so a value that
// itself contains braces stays as it is. Other braces are left unchanged.
std::string _expand(const Json& text, const PlaceholderValues& values);

// The values of "{instance_dir}", "{game_dir}", "{natives_dir}",
// "{username}" and "{session}", in that order.
PlaceholderValues launch_placeholders(const std::filesystem::path& instance_dir,
                                      const std::filesystem::path& game_dir, const std::string& username);

// The Java command line for an instance and its game directory (created
// here with its parents). Throws MinecraftLaunchError for a missing Java, a
// missing classpath entry, an empty classpath or no main class, and the path
// guard's PackageError for an unsafe working directory or classpath entry.
LaunchCommand build_launch_command(const std::filesystem::path& instance_dir,
                                   const std::filesystem::path& runtime_root, const Json& manifest,
                                   const std::string& username = "Player");

// Reads the manifest, builds the command, writes a new launch log
// "logs/launch-<nanoseconds>.log" in the instance folder whose first line is
// "Oxle Minecraft launch: <name>", and starts Java through `desktop`
// detached, in the game directory, with its output appended to that log.
// Throws what load_instance and build_launch_command throw, and
// MinecraftLaunchError "Java could not be started:\n<reason>\nLog: <log>"
// when the log cannot be written or Java cannot be started.
MinecraftLaunch launch_minecraft(const std::filesystem::path& instance_dir,
                                 const std::filesystem::path& runtime_root, Desktop& desktop,
                                 const std::string& username = "Player");

}  // namespace oxle
