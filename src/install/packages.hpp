#pragma once
// Prerequisites and Java runtimes. The library server publishes two
// manifests ("dependencies" and "runtimes") that say, for each item id, how to
// tell whether the item is present on this computer and how to install it
// from a verified package. Packages reads them and makes single items present
// on request; items live under the data root, apart from the games.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/catalog.hpp"
#include "state/json.hpp"

namespace oxle {

class Job;
class State;
class Transport;

inline constexpr const char* RUNNING_INSTALLER_DETAIL =
    "Waiting for the verified prerequisite installer; cancellation takes effect afterwards.";

// The values put in for "{install_dir}", "{data_dir}" and "{temp_dir}".
struct ExpansionPlaceholders {
    std::filesystem::path install_dir;
    std::filesystem::path data_dir;
    std::filesystem::path temp_dir;
};

// Reads one environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;

// Environment-variable expansion with the platform's usual rules: "$name" and
// "${name}" everywhere, "%name%" too when `windows_rules` is set. A variable
// that is not set is left as written. `lookup` defaults to the process
// environment.
std::string expand_variables(std::string_view text, bool windows_rules, const EnvironmentLookup& lookup = {});

// A manifest path text made concrete: environment variables (this platform's
// rules), then the three placeholders, replaced by their absolute texts.
std::filesystem::path expand_path_text(std::string_view text, const ExpansionPlaceholders& values);

// Evaluates a detection rule. Null or an empty value is never present.
// Throws PackageError "Unsupported dependency detection rule." for an
// unknown type.
bool detect_rule(const Json& rule, const ExpansionPlaceholders& values);

class Packages {
  public:
    // `os` is the OS key that "supported_os" lists are compared with.
    Packages(Transport& net, State& state, std::string os = CURRENT_OS);
    Packages(const Packages&) = delete;
    Packages& operator=(const Packages&) = delete;

    // The parsed manifest document of kind `name` ("dependencies" or
    // "runtimes"): fetched once through the transport's small fetch from the
    // library file "api/<name>.json" and then kept. A failed fetch is not
    // kept, so the next call tries again. Runs on the job worker; a cancel
    // of `job` ends a fetch that is waiting on the server.
    Json manifest(const std::string& name, Job* job = nullptr);

    // Forgets every fetched manifest so the next use fetches the published
    // version. Safe from any thread while a fetch runs on another: it never
    // waits for the network, and a fetch that began before it is not kept.
    void clear_cache();

    // Makes the item `identity` (any value, used as text) of `kind`
    // ("dependencies" or "runtimes") present and returns its folder
    // (absolute, resolved). Uses the job's phase, detail and checkpoint.
    // On an offline transport nothing is fetched: the item counts as present
    // when its folder holds something, and a missing one fails.
    std::filesystem::path ensure(const std::string& kind, const Json& identity, Job& job);

    // The folder holding the items of `kind`: "dependencies/managed" or
    // "dependencies/minecraft" under the data root.
    std::filesystem::path base(const std::string& kind) const;

    const std::string os;

  private:
    // `ensure` on an offline transport: the item's folder when it is there
    // and not empty, else PackageError "... is not installed; sign in to
    // install it." Nothing is fetched, downloaded or run.
    std::filesystem::path present_offline(const std::string& kind, const Json& identity) const;

    Transport& net_;
    State& state_;
    std::mutex cache_lock_;
    std::map<std::string, Json> cache_;   // guarded by cache_lock_
    std::uint64_t cache_generation_ = 0;  // guarded by cache_lock_; bumped by clear_cache
};

}  // namespace oxle
