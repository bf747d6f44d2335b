/*
 * Maps platform names to fixed keys and uses them to pick values out of a JSON catalogue entry.
 * The OS and architecture helpers feed build_for, which returns its own copy of one build object,
 * or null. The runtime, dependency and folder functions then combine that build with the entry,
 * and their shorter overloads call build_for with its defaults first. A caller that already holds
 * a build, or wants one for another platform, must pass it to the longer overloads.
 */
#include "package/catalog.hpp"

#include <algorithm>
#include <cctype>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

namespace oxle {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values other than EOF, so each byte goes in as
    // unsigned char.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

}  // namespace

std::string os_key(std::string_view name) {
    const std::string key = lower(name);
    if (key == "windows") return "windows";
    if (key == "darwin") return "macos";
    if (key == "linux") return "linux";
    return "unknown";
}

std::string system_name() {
#ifdef _WIN32
    return "Windows";
#else
    struct utsname info {};
    // On failure the empty name becomes "unknown" in os_key.
    if (uname(&info) != 0) return {};
    return info.sysname;
#endif
}

std::string architecture_key(std::string_view machine) {
    std::string name = lower(machine);
    if (name == "aarch64" || name == "arm64") return "arm64";
    if (name == "amd64" || name == "x64" || name == "x86_64") return "x86_64";
    return name;
}

std::string current_architecture() {
#ifdef _WIN32
    SYSTEM_INFO info;
    // Unlike GetSystemInfo, this reports AMD64 to a 32-bit process running on 64-bit x86 Windows.
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            return architecture_key("AMD64");
        case PROCESSOR_ARCHITECTURE_ARM64:
            return architecture_key("ARM64");
        case PROCESSOR_ARCHITECTURE_INTEL:
            return architecture_key("x86");
        default:
            return architecture_key("");
    }
#else
    struct utsname info {};
    if (uname(&info) != 0) return {};
    return architecture_key(info.machine);
#endif
}

// Strings count by length alone, so "0" and "false" are true.
bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return true;
    }
}

Json build_for(const Json& game, std::string_view os, std::string_view architecture) {
    // A string_view need not end in a null byte, and c_str() below needs one.
    const std::string os_name(os);
    Json selected;
    const Json& builds = json_member(game, "builds");
    if (builds.is_object()) {
        const Json& build = json_member(builds, os_name.c_str());
        const Json& variants = json_member(build, "variants");
        if (variants.is_object()) {
            const std::string arch =
                architecture.empty() ? current_architecture() : std::string(architecture);
            // The variant replaces the surrounding build whole: nothing is merged from it, and
            // another architecture's variant is never tried.
            selected = json_member(variants, arch.c_str());
        } else {
            selected = build;
        }
    } else if (json_member(game, "type") == "hosted" && os == "windows" &&
               truthy(json_member(game, "download"))) {
        // An entry without a "builds" object gets a build assembled from its own fields. Absent
        // keys are left out, so later json_has checks on the build still fall back to the entry.
        selected = Json::object();
        for (const char* key :
             {"download", "archive_type", "install_folder", "executable", "sha256", "download_filename"})
            if (json_has(game, key)) selected[key] = game.at(key);
    }
    // Values that are not objects are treated as no build, like an empty object.
    if (!selected.is_object() || selected.empty()) return nullptr;
    return selected;
}

std::string runtime_identity(const Json& game, const Json& manifest) {
    return runtime_identity(game, manifest, build_for(game));
}

std::string runtime_identity(const Json& game, const Json& manifest, const Json& build) {
    // Falsy candidates are passed over: an "id" of "" with a build "runtime" of 17 yields the
    // build's value.
    const Json& runtime = json_member(manifest, "runtime");
    for (const Json* candidate : {&json_member(runtime, "id"), &json_member(build, "runtime"),
                                  &json_member(game, "runtime"), &json_member(runtime, "version")})
        if (truthy(*candidate)) return text_of(*candidate);
    return "8";
}

std::vector<std::string> dependencies_of(const Json& game) {
    return dependencies_of(game, build_for(game));
}

std::vector<std::string> dependencies_of(const Json& game, const Json& build) {
    // Presence decides, not content: an empty list in the build hides the entry's list. Order and
    // duplicates are kept.
    const Json& list =
        json_has(build, "dependencies") ? build.at("dependencies") : json_member(game, "dependencies");
    std::vector<std::string> ids;
    if (list.is_array())
        for (const Json& id : list) ids.push_back(text_of(id));
    return ids;
}

std::string steam_app_id(const Json& game) {
    if (json_has(game, "steam_app_id")) return text_of(game.at("steam_app_id"));
    if (json_has(game, "appid")) return text_of(game.at("appid"));
    return {};
}

bool valid_steam_app_id(std::string_view id) {
    // Length and leading zeros are not limited, so "007" passes and a long id may not fit an
    // integer type.
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string install_folder_name(const Json& game) {
    return install_folder_name(game, build_for(game));
}

std::string install_folder_name(const Json& game, const Json& build) {
    // An empty "install_folder" in the build still wins over the entry's folder and the id.
    if (json_has(build, "install_folder")) return text_of(build.at("install_folder"));
    if (json_has(game, "install_folder")) return text_of(game.at("install_folder"));
    return text_of(json_member(game, "id"));
}

}  // namespace oxle
