/*
 * Makes a prerequisite or Java runtime present under the data root by following the server's
 * manifest. A request finds the item's definition, tests its detection rule and, when that fails,
 * downloads and verifies the package, runs the listed steps in order and tests the same rule
 * again. Manifest texts pass through variable and placeholder expansion, and step paths must also
 * stay inside the item's folder. Manifests are cached under a lock, with a generation counter that
 * keeps an outdated fetch out of the cache. Offline, a folder that holds something is all that is
 * asked for.
 */
#include "install/packages.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "install/process.hpp"
#include "jobs/jobs.hpp"
#include "package/extract.hpp"
#include "package/guard.hpp"
#include "package/package_error.hpp"
#include "package/verify.hpp"
#include "state/state.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"
#include "transport/url.hpp"

namespace fs = std::filesystem;

namespace oxle {
namespace {

constexpr const char* UNSUPPORTED_RULE = "Unsupported dependency detection rule.";
constexpr const char* UNSUPPORTED_STEP = "Unsupported dependency installation step.";
constexpr const char* STEP_OUTSIDE = "Prerequisite step path lies outside its folder.";

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// The search goes on behind the inserted text, so a replacement that itself contains the searched
// text is not replaced again and cannot loop forever.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

// Expands a step path and makes sure it names the item folder or a place below it.
fs::path step_path(const std::string& text, const ExpansionPlaceholders& values) {
    // Resolving comes before the comparison, so ".." and links are judged by where they lead:
    // "{install_dir}/../x" is refused. The weak form is needed because a step may name a folder
    // that does not exist yet. values.install_dir must already be resolved, or the two paths would
    // not compare properly.
    fs::path expanded = expand_path_text(text, values);
    fs::path resolved = fs::weakly_canonical(fs::absolute(expanded));
    if (!path_within(resolved, values.install_dir)) {
        throw PackageError(STEP_OUTSIDE);
    }
    return resolved;
}

// Removes a file when the scope ends, however it ends.
struct RemoveOnExit {
    // Removal uses an error code because a destructor may run while another exception is passing,
    // and a second one thrown then would end the program.
    fs::path path;
    ~RemoveOnExit() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

bool valid_kind(const std::string& kind) {
    return kind == "dependencies" || kind == "runtimes";
}

}  // namespace

std::string expand_variables(std::string_view text, bool windows_rules, const EnvironmentLookup& lookup) {
    auto get = [&](const std::string& name) -> std::optional<std::string> {
        if (lookup) {
            return lookup(name);
        }
        if (const char* value = std::getenv(name.c_str())) {
            return std::string(value);
        }
        return std::nullopt;
    };
    // One pass from left to right; values are copied to the output and not scanned again, so a
    // variable whose value contains "$x" does not expand further. With HOME set to "/home/a",
    // "$HOME/x" takes the name up to the slash and gives "/home/a/x".
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '$' && i + 1 < text.size()) {
            if (text[i + 1] == '{') {
                std::size_t close = text.find('}', i + 2);
                // An empty "${}" or one without a closing brace fails this test and falls through
                // to the end of the loop, which copies the "$" as an ordinary character.
                if (close != std::string_view::npos && close > i + 2) {
                    std::string name(text.substr(i + 2, close - i - 2));
                    if (auto value = get(name)) {
                        out += *value;
                    } else {
                        out.append(text.substr(i, close + 1 - i));
                    }
                    i = close + 1;
                    continue;
                }
            } else if (is_name_char(text[i + 1])) {
                std::size_t end = i + 1;
                while (end < text.size() && is_name_char(text[end])) {
                    ++end;
                }
                std::string name(text.substr(i + 1, end - i - 1));
                if (auto value = get(name)) {
                    out += *value;
                } else {
                    out.append(text.substr(i, end - i));
                }
                i = end;
                continue;
            }
        } else if (c == '%' && windows_rules) {
            // The closing sign of an unset name may open the next one: in "%A%B%" with A unset,
            // "%A" is copied and the scan resumes at the second sign, so "%B%" is still looked up.
            std::size_t close = text.find('%', i + 1);
            if (close != std::string_view::npos && close > i + 1) {
                std::string name(text.substr(i + 1, close - i - 1));
                if (auto value = get(name)) {
                    out += *value;
                    i = close + 1;
                    continue;
                }
                // Not set: keep the first percent sign and look again from the second.
                out.append(text.substr(i, close - i));
                i = close;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

fs::path expand_path_text(std::string_view text, const ExpansionPlaceholders& values) {
#if defined(_WIN32)
    constexpr bool windows_rules = true;
#else
    constexpr bool windows_rules = false;
#endif
    std::string out = expand_variables(text, windows_rules);
    // Placeholders come after the variables, so one that arrives inside a variable's value is
    // replaced too.
    replace_all(out, "{install_dir}", fs::absolute(values.install_dir).string());
    replace_all(out, "{data_dir}", fs::absolute(values.data_dir).string());
    replace_all(out, "{temp_dir}", fs::absolute(values.temp_dir).string());
    return fs::path(out);
}

bool detect_rule(const Json& rule, const ExpansionPlaceholders& values) {
    if (!truthy(rule)) {
        return false;
    }
    if (!rule.is_object()) {
        throw PackageError(UNSUPPORTED_RULE);
    }
    std::string type = json_text(rule, "type");
    if (type == "file_exists" || type == "dir_exists") {
        const Json* path = json_find(rule, "path");
        if (path == nullptr) {
            throw PackageError("Dependency detection rule has no path.");
        }
        // Errors from the disk query land in ec and count as absent. The path is not limited to
        // the item's folder as step paths are, so a rule can look for something installed
        // elsewhere on the computer.
        std::error_code ec;
        fs::path where = expand_path_text(text_of(*path), values);
        if (where.empty()) {
            return false;
        }
        return type == "file_exists" ? fs::is_regular_file(where, ec) : fs::is_directory(where, ec);
    }
    if (type == "all" || type == "any") {
        const Json* rules = json_find(rule, "rules");
        // The value of "all" is also the answer when no rule decides: an empty or missing list is
        // present for "all" and absent for "any". The loop stops at the first deciding rule, so an
        // unsupported rule behind it is not reached and does not throw.
        bool all = type == "all";
        if (rules == nullptr || rules->is_null()) {
            return all;
        }
        if (!rules->is_array()) {
            throw PackageError(UNSUPPORTED_RULE);
        }
        for (const Json& each : *rules) {
            bool present = detect_rule(each, values);
            if (all && !present) {
                return false;
            }
            if (!all && present) {
                return true;
            }
        }
        return all;
    }
    throw PackageError(UNSUPPORTED_RULE);
}

Packages::Packages(Transport& net, State& state, std::string os)
    : os(std::move(os)), net_(net), state_(state) {}

namespace {

// The definition of `id` in a manifest's item list: the item of that key
// when it is usable, else the first item whose "aliases" list `id`, in which
// case `id` becomes that item's key. nullptr when there is none.
const Json* find_definition(const Json& items, std::string& id) {
    // The returned pointer refers into `items`, so the caller must keep that document alive.
    // Rewriting `id` makes every alias share one folder: with an item "a" whose aliases hold "b",
    // asking for "b" continues as "a".
    const Json* definition = json_find(items, id.c_str());
    if (definition != nullptr && truthy(*definition)) {
        return definition;
    }
    for (auto it = items.begin(); it != items.end(); ++it) {
        const Json& aliases = json_member(it.value(), "aliases");
        if (!aliases.is_array()) {
            continue;
        }
        for (const Json& alias : aliases) {
            if (text_of(alias) == id) {
                id = it.key();
                return &it.value();
            }
        }
    }
    return nullptr;
}

// Refuses a definition whose non-empty "supported_os" (a key or a list of
// keys) does not name `os`.
void require_supported(const Json& definition, const std::string& id, const std::string& os) {
    // A definition without this list, or with an empty one, is accepted on every OS.
    const Json& supported = json_member(definition, "supported_os");
    if (!truthy(supported)) {
        return;
    }
    const bool listed = supported.is_array()
                            ? std::any_of(supported.begin(), supported.end(),
                                          [&](const Json& key) { return text_of(key) == os; })
                            : text_of(supported) == os;
    if (!listed) {
        throw PackageError(id + " does not support " + os + ".");
    }
}

// The exit codes a "run" step accepts: its "success_codes" integers (whole
// floating-point numbers count), else just 0.
std::vector<long long> success_codes(const Json& step) {
    // An array is taken as the complete list, so 0 passes only if it is named there. For example,
    // [0, 2.0, 2.5] accepts 0 and 2; the fraction is dropped.
    const Json& codes = json_member(step, "success_codes");
    if (!codes.is_array()) {
        return {0};
    }
    std::vector<long long> success;
    for (const Json& code : codes) {
        if (code.is_number_integer()) {
            success.push_back(code.get<long long>());
        } else if (code.is_number_float() &&
                   code.get<double>() == static_cast<long long>(code.get<double>())) {
            success.push_back(static_cast<long long>(code.get<double>()));
        }
    }
    return success;
}

// A "run" step: starts the installer the package brought and waits for it.
void run_installer(const Json& step, const ExpansionPlaceholders& values, Job& job) {
    const Json* executable_text = json_find(step, "executable");
    if (executable_text == nullptr || !truthy(*executable_text)) {
        throw PackageError("Prerequisite installer step names no executable.");
    }
    // Both paths are confined to the item's folder, so the installer must already be there,
    // usually unpacked by an earlier step. The working folder defaults to the item's folder.
    fs::path executable = step_path(text_of(*executable_text), values);
    fs::path cwd = step_path(json_text(step, "cwd", "{install_dir}"), values);
    std::error_code ec;
    if (!fs::is_regular_file(executable, ec)) {
        throw PackageError("Dependency installer is missing.");
    }
    std::vector<std::string> argv{executable.string()};
    if (const Json& args = json_member(step, "args"); args.is_array()) {
        for (const Json& arg : args) {
            argv.push_back(text_of(arg));
        }
    }
    const std::vector<long long> success = success_codes(step);
    // The phase is set before the blocking call because nothing here looks at the job again until
    // the installer ends.
    job.set_phase(PHASE_RUNNING_INSTALLER, RUNNING_INSTALLER_DETAIL);
    // A signal gives a negative code, such as -9 for signal 9, which the default list of just 0
    // refuses.
    int code = run_and_wait(argv, cwd);
    if (std::find(success.begin(), success.end(), code) == success.end()) {
        throw PackageError("Prerequisite installer exited with " + std::to_string(code) + ".");
    }
}

// One installation step of a prerequisite whose package is at `download`.
void run_step(const Json& step, const fs::path& download, const ExpansionPlaceholders& values,
              const Json& rule, Job& job) {
    const std::string type = json_text(step, "type");
    if (type == "extract_zip") {
        fs::path destination = step_path(json_text(step, "destination", "{install_dir}"), values);
        // symlink_status does not follow a final link, so a link whose target is gone is still
        // found and removed. With the default destination this clears the whole item folder,
        // including the results of earlier steps.
        if (truthy(json_member(step, "clean_destination")) && fs::exists(fs::symlink_status(destination))) {
            fs::remove_all(destination);
        }
        extract(download, destination, job);
    } else if (type == "run") {
        run_installer(step, values, job);
    } else if (type == "verify") {
        // Uses the definition's own detection rule, so a step list can stop early, before later
        // steps build on a failed one.
        if (!detect_rule(rule, values)) {
            throw PackageError("Prerequisite verification failed.");
        }
    } else if (type != "delete_download") {
        // "delete_download" needs nothing: the download is removed at the end whatever the steps say.
        throw PackageError(UNSUPPORTED_STEP);
    }
}

}  // namespace

// Any kind other than "runtimes" maps to "managed" here; ensure() checks the kind before it gets
// this far.
fs::path Packages::base(const std::string& kind) const {
    return state_.root / "dependencies" / (kind == "runtimes" ? "minecraft" : "managed");
}

void Packages::clear_cache() {
    std::lock_guard guard(cache_lock_);
    cache_.clear();
    ++cache_generation_;
}

Json Packages::manifest(const std::string& name, Job* job) {
    // Remembered together with the cache miss, under one lock, to tell later whether the cache was
    // emptied during the fetch. If it is 3 here and clear_cache() makes it 4 meanwhile, the
    // fetched document is returned but not stored.
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(cache_lock_);
        if (auto it = cache_.find(name); it != cache_.end()) {
            return it->second;
        }
        generation = cache_generation_;
    }
    // The fetch runs without the cache lock, so emptying the cache from the
    // interface thread never waits for the network.
    std::function<bool()> stop;
    // Without a job the callback stays empty, so there is no cancel request to ask about.
    if (job) stop = [job] { return job->cancel_requested(); };
    std::string bytes = net_.small_asset(endpoints::files("api/" + name + ".json"), API_LIMIT, stop);
    Json document;
    try {
        document = parse_json_limited(bytes);
    } catch (const std::exception&) {
        throw PackageError("The server's " + name + " manifest is not valid JSON.");
    }
    std::lock_guard guard(cache_lock_);
    // A document fetched before an emptying may predate a publish: use it for
    // this call but do not keep it.
    if (generation == cache_generation_) {
        cache_[name] = document;
    }
    return document;
}

fs::path Packages::present_offline(const std::string& kind, const Json& identity) const {
    // Without the manifests there is no detection rule and no alias: the
    // item is looked for under its own id, in the folder ensure would use.
    const std::string id = text_of(identity);
    fs::path base_folder = fs::weakly_canonical(fs::absolute(base(kind)));
    // The id goes through the same guard as in ensure(), and one that resolves to the base folder
    // is refused; otherwise any other installed item would make the base look non-empty and pass
    // as this one.
    fs::path folder = inside(base_folder, id);
    if (folder == base_folder) {
        throw PackageError("Empty dependency ID.");
    }
    std::error_code error;
    if (fs::is_directory(folder, error) && !fs::is_empty(folder, error)) {
        return folder;
    }
    if (kind == "runtimes") {
        throw PackageError("The Java runtime " + id + " is not installed; sign in to install it.");
    }
    throw PackageError("The prerequisite " + id + " is not installed; sign in to install it.");
}

fs::path Packages::ensure(const std::string& kind, const Json& identity, Job& job) {
    // An unknown kind is a caller's mistake rather than a bad manifest, hence a different
    // exception type from the others here.
    if (!valid_kind(kind)) {
        throw std::invalid_argument("Unknown prerequisite kind: " + kind);
    }
    if (net_.offline.load()) {
        return present_offline(kind, identity);
    }
    // This is a local copy, so the pointers into it below stay valid even if another thread
    // empties the cache.
    Json document = manifest(kind, &job);
    const Json* items = json_find(document, kind.c_str());
    if (items == nullptr || !items->is_object()) {
        throw PackageError("The server's " + kind + " manifest has no " + kind + " list.");
    }
    std::string id = text_of(identity);
    const Json* definition = find_definition(*items, id);
    const Json* package = definition == nullptr ? nullptr : json_find(*definition, "package");
    if (package == nullptr) {
        throw PackageError("No valid server definition for " + kind + ": " + id + ".");
    }
    // Runs after the alias lookup, so the message names the item's real key, and before any folder
    // is created.
    require_supported(*definition, id, os);

    fs::path base_folder = fs::weakly_canonical(fs::absolute(base(kind)));
    fs::path folder = inside(base_folder, id);
    // An id naming the base folder itself would let a step with "clean_destination" delete every
    // item of this kind.
    if (folder == base_folder) {
        throw PackageError("Empty dependency ID.");
    }
    fs::path temp = state_.root / "temp";
    fs::create_directories(temp);
    ExpansionPlaceholders values{folder, fs::absolute(state_.root), fs::absolute(temp)};

    const Json& rule = json_member(*definition, "detect");
    // The usual way out when the item is already there: no phase change and no download. A
    // definition without a rule is never present, so it goes through its steps and then fails the
    // last check.
    if (detect_rule(rule, values)) {
        return folder;
    }

    job.set_phase(PHASE_PREPARING, json_text(*definition, "name", id));
    // Hashing the id gives a file name of fixed length without special characters, whatever the id
    // contains. The guard is set up before the download, so a partial file is removed as well when
    // the transfer, the verification or a step throws.
    RemoveOnExit download_file{temp / ("dependency-" + sha256_hex(id).substr(0, 20) + ".zip")};
    const Json* url = json_find(*package, "url");
    if (url == nullptr || !truthy(*url)) {
        throw PackageError("The server definition of " + id + " has no package address.");
    }
    // A hash that can never match is refused before anything is fetched.
    if (!valid_sha256(json_text(*package, "sha256"))) throw PackageError(INVALID_HASH);
    net_.download(text_of(*url), download_file.path, job);
    // Must stay ahead of the steps, since they unpack this file and may run a program from it.
    verify(download_file.path, json_text(*package, "sha256"), job);

    const Json& steps = json_member(*definition, "steps");
    if (!steps.is_null() && !steps.is_array()) {
        throw PackageError(UNSUPPORTED_STEP);
    }
    // A definition without steps is allowed and goes straight to the final check.
    for (const Json& step : steps.is_null() ? Json::array() : steps) {
        // A cancel requested while an installer was running can take effect here, before the next
        // step starts.
        job.checkpoint();
        run_step(step, download_file.path, values, rule, job);
    }
    // Tested whether or not the steps contained a "verify", so success is reported only when the
    // rule really holds.
    if (!detect_rule(rule, values)) {
        throw PackageError("Prerequisite is still missing after installation.");
    }
    return folder;
}

}  // namespace oxle
