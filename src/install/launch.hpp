#pragma once
// Launching installed games. Steam titles go to the local Steam client,
// Minecraft instances to the instance launcher with their Java runtime, and
// every other entry starts its configured executable from the installation
// folder. Every successful start becomes the game's last-played time.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "package/catalog.hpp"
#include "state/json.hpp"

namespace oxle {

class Desktop;
class Job;
class Library;
class Packages;
class State;

inline constexpr const char* STEAM_ID_MISSING = "Steam application ID is missing.";
inline constexpr const char* NO_EXECUTABLE = "No game executable is configured.";
inline constexpr const char* EXECUTABLE_NOT_FOUND = "Game executable was not found.";

// How a hosted game's program is started: the command and its working folder.
struct HostedStart {
    std::vector<std::string> argv;
    std::filesystem::path cwd;
};

// The start of the program `program` on the OS `os`: an application bundle
// (a name ending in ".app") through "open" on macOS, otherwise the program
// itself, without arguments, in its own folder.
HostedStart hosted_start(const std::filesystem::path& program, std::string_view os);

// `time` as local ISO 8601 without a zone, to the microsecond, leaving the
// fraction out when it is zero: "2026-12-15T09:30:05.123456".
std::string local_iso_time(std::chrono::system_clock::time_point time);

// Under the state lock, sets recent["games"][id] to {"last_played": now} and
// saves the state (all four documents).
void record_played(State& state, const std::string& id,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Launches games through a Library (installation folders and state), its
// prerequisite manager and the desktop. `os` is the OS key whose rules apply
// (CURRENT_OS outside tests).
class Launcher {
  public:
    Launcher(Library& library, Packages& packages, Desktop& desktop, std::string os = CURRENT_OS);

    // Ensures the game's prerequisites (every time, in list order) and, for
    // a Minecraft entry, its Java runtime; passes the job checkpoint; then
    // launches. Failures propagate unchanged and fail the job.
    void prepare_launch(const Json& game, Job& job);

    // Starts the game by its type; `runtime` is the Java runtime folder of a
    // Minecraft entry (ignored for other types). Records the last-played time
    // once the start succeeded. Throws PackageError STEAM_ID_MISSING,
    // NO_EXECUTABLE or EXECUTABLE_NOT_FOUND, the path guard's errors,
    // MinecraftLaunchError, and the desktop's error when a program cannot start.
    void launch(const Json& game, const std::filesystem::path& runtime = {});

    // The Java runtime folder for an installed Minecraft `game` whose parsed
    // instance.json is `manifest`: on Windows the previous version's
    // "dependencies/minecraft/java<version>" when the identity is "8",
    // "java8" or "java-8" and it holds "bin/java.exe"; otherwise the ensured
    // "runtimes" item of the runtime identity.
    std::filesystem::path minecraft_runtime(const Json& game, const Json& manifest, Job& job);

  private:
    Library& library_;
    Packages& packages_;
    Desktop& desktop_;
    const std::string os_;
};

}  // namespace oxle
