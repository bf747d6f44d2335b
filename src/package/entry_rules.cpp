/*
 * Checks catalogue entries and collects what is wrong with them as a list of problems, not
 * stopping at the first. catalogue_problems and entry_problems both go through check_entry, where
 * a Checker stamps its findings with the entry's position and id and walks the fields, the builds
 * and their variants. Text that serves as a path is passed to path_components, whose PackageError
 * is caught and turned into a message; addresses take their own route through address_problem. The
 * limits flag switches only the length checks; form, path and address checks run either way.
 * problem_text turns one finding into a readable line.
 */
#include "package/entry_rules.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

#include "package/guard.hpp"
#include "package/verify.hpp"
#include "state/text.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"

namespace oxle {
namespace {

// Matched as prefixes, so the closing slash matters: "downloads/a.zip" passes and
// "downloads2/a.zip" does not. The documents below must match in full.
constexpr std::array<std::string_view, 3> LIBRARY_PREFIXES{"downloads/", "covers/", "dependencies/"};
constexpr std::array<std::string_view, 4> LIBRARY_DOCUMENTS{"api/bootstrap.json", "api/dependencies.json",
                                                            "api/runtimes.json", "client/version.json"};
// Returned by address_problem both when no scheme can be found and when the scheme is neither http
// nor https.
constexpr const char* ADDRESS_FORMS =
    "Use a library path such as downloads/windows/Game.zip, an address of the library server, or an https "
    "URL.";

// Takes unsigned char on purpose: where char is signed, the bytes of non-ASCII UTF-8 text would be
// negative and would all count as control characters.
bool control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

bool control_or_blank(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return control(c) || c == ' '; });
}

// Returns -1 for anything that is not a hexadecimal digit, so callers must test the result before
// doing arithmetic with it.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes decoded (and "+" as a blank in a query value); malformed
// escapes kept as written. The transport has its own, but the server links
// this module without the network stack.
std::string decoded(std::string_view text, bool form) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits are tested before either is used, and the bound keeps a "%" near the end of
        // the text literal. "%2F" gives 2 * 16 + 15 = 47, a slash.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Skips the two digits, so decoded output is never scanned again: "%252F" becomes
            // "%2F", not a slash.
            i += 2;
        } else {
            out += (form && text[i] == '+') ? ' ' : text[i];
        }
    }
    return out;
}

// The first `count` characters of UTF-8 text; a malformed byte counts as one.
std::string first_characters_of(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
        char32_t ignored;
        // A refused byte is stepped over here, which keeps the loop moving. The cut therefore
        // falls after a whole character or a single malformed byte, never inside a valid sequence.
        if (!next_code_point(text, i, ignored)) ++i;
    }
    return std::string(text.substr(0, i));
}

}  // namespace

// Counts code points, not bytes, so "aé" is three bytes but two characters. The text limits in
// Checker are measured with this, while the game id limit is in bytes.
std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        char32_t ignored;
        if (!next_code_point(text, i, ignored)) ++i;
    }
    return count;
}

namespace {

// Why the library path `relative` cannot name a library file, or "".
std::string library_path_problem(std::string_view relative) {
    try {
        if (path_components(relative).empty()) return "The library file address names no file.";
    } catch (const PackageError& e) {
        return std::string("Members' clients refuse this library path: ") + e.what();
    }
    return {};
}

// An origin-relative address of the library API: no dot segment in its path,
// and a library file address must name a usable library path.
std::string api_path_problem(std::string_view text) {
    const std::string_view path = text.substr(0, text.find_first_of("?#"));
    // Decoded before the segments are compared, so "%2e%2e" is recognised as "..". The query is
    // left out of this, and "+" stays a plus because this is not a form value.
    const std::string plain = decoded(path, false);
    std::size_t start = 0;
    // The "<=" lets the last segment be examined even when it is empty. When no slash is left, end
    // becomes plain.size() and start moves one past it, which ends the loop.
    while (start <= plain.size()) {
        std::size_t end = std::min(plain.find('/', start), plain.size());
        std::string_view segment(plain.data() + start, end - start);
        if (segment == "." || segment == "..") return "The address holds a \".\" or \"..\" segment.";
        start = end + 1;
    }
    // The dot segment rule covers any path; the rest applies only to the library file endpoint,
    // which is recognised in its decoded spelling.
    if (plain != endpoints::FILES) return {};
    std::string_view query = text.substr(std::min(text.size(), path.size() + 1));
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        std::string_view pair = query.substr(0, query.find('&'));
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
        // Pairs are split at "&" before decoding, so an escaped "%26" stays part of the file name.
        // The first "path=" pair decides the result and later ones are not looked at.
        if (pair.starts_with("path=")) return library_path_problem(decoded(pair.substr(5), true));
    }
    return "A library file address needs its path, as in " + std::string(endpoints::FILES) +
           "?path=downloads%2FGame.zip.";
}

// Ignores case in host names. The casts are needed because std::tolower is undefined for negative
// char values.
bool same_host(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// An old-style link to the public library: the path must name one of its files.
std::string legacy_problem(std::string_view path) {
    // The query and fragment are cut off before decoding, so an escaped "%3F" remains part of the
    // file name.
    std::string plain = decoded(path.substr(0, path.find_first_of("?#")), false);
    // Leading slashes go because the known prefixes have none. For a path of slashes alone the
    // search gives npos, the minimum picks the full size, and the text becomes empty and is then
    // refused as unknown.
    plain.erase(0, std::min(plain.size(), plain.find_first_not_of('/')));
    const bool known =
        std::any_of(LIBRARY_PREFIXES.begin(), LIBRARY_PREFIXES.end(),
                    [&](std::string_view p) { return plain.starts_with(p); }) ||
        std::find(LIBRARY_DOCUMENTS.begin(), LIBRARY_DOCUMENTS.end(), plain) != LIBRARY_DOCUMENTS.end();
    if (!known)
        return "An old-style link to the public library must name a downloads/, covers/ or dependencies/ "
               "file.";
    return library_path_problem(plain);
}

// Holds a reference to the caller's list, so that list must outlive the checker. Field names are
// passed separately from JSON keys because a nested "download" is reported under its full path.
class Checker {
  public:
    Checker(std::vector<EntryProblem>& out, std::size_t position, std::string id, bool limits)
        : out_(out), position_(position), id_(std::move(id)), limits_(limits) {}

    void add(std::string field, std::string message) {
        out_.push_back(EntryProblem{position_, id_, std::move(field), std::move(message)});
    }

    // A text member: when present it must be text, within `most` characters
    // when the limits apply; returns the text ("" when absent or not text).
    std::string text(const Json& object, const char* key, const std::string& field, std::size_t most) {
        const Json* value = json_find(object, key);
        if (!value) return {};
        if (!value->is_string()) {
            add(field, "The value must be text.");
            return {};
        }
        std::string result = value->get<std::string>();
        // An overlong text is reported but still returned whole, so callers go on to check its
        // form and one field can produce two problems.
        if (limits_ && character_count(result) > most)
            add(field, "The text is longer than " + std::to_string(most) + " characters.");
        return result;
    }

    void address(const Json& object, const char* key, const std::string& field) {
        if (!json_has(object, key)) return;
        std::string value = text(object, key, field, MAX_ADDRESS_CHARACTERS);
        // text() has already reported a value of the wrong type, so this only avoids a second
        // message. An empty address is accepted here, although address_problem itself would refuse
        // it.
        if (!json_member(object, key).is_string() || value.empty()) return;
        if (std::string problem = address_problem(value); !problem.empty()) add(field, problem);
    }

    // A relative path used under a folder on the member's computer.
    void relative(const Json& object, const char* key, const std::string& field, bool folder) {
        if (!json_has(object, key)) return;
        std::string value = text(object, key, field, MAX_PATH_FIELD_CHARACTERS);
        if (!json_member(object, key).is_string()) return;
        try {
            if (path_components(value).empty() && (folder || !value.empty()))
                add(field, folder ? "The folder must be a folder of its own below the install root."
                                  : "The path names no file.");
        } catch (const PackageError& e) {
            add(field, std::string("Members' clients refuse this path: ") + e.what());
        }
    }

    // Shared by normal builds, their variants and the flat legacy build; `where` is the prefix for
    // field names, such as "builds.windows." or nothing.
    void build(const Json& build, const std::string& where) {
        address(build, "download", where + "download");
        if (const Json* sha = json_find(build, "sha256")) {
            if (!sha->is_string() || !valid_sha256(sha->get<std::string>()))
                add(where + "sha256", "The SHA-256 must be 64 hexadecimal digits.");
        }
        relative(build, "install_folder", where + "install_folder", true);
        relative(build, "executable", where + "executable", false);
        relative(build, "download_filename", where + "download_filename", false);
        // Sizes of the package, where the catalogue gives them: bytes, or null for unknown.
        for (const char* key : {"size", "download_bytes", "installed_bytes"}) {
            // The unsigned test comes first so that a value too large for int64_t is never
            // converted to it. 0 and 1024 pass; -1, 1.5 and "1024" are reported.
            const Json* size = json_find(build, key);
            if (size && !size->is_null() && !size->is_number_unsigned() &&
                !(size->is_number_integer() && size->get<std::int64_t>() >= 0))
                add(where + key, "The size must be a whole number of bytes.");
        }
    }

    // Values that are not objects are passed over without a problem. Variants are followed one
    // level down, giving field names such as "builds.windows.variants.arm64.download".
    void builds(const Json& entry) {
        const Json* all = json_find(entry, "builds");
        if (!all || !all->is_object()) return;
        for (const auto& [os, value] : all->items()) {
            if (!value.is_object()) continue;
            const std::string where = "builds." + os + ".";
            build(value, where);
            const Json* variants = json_find(value, "variants");
            if (!variants || !variants->is_object()) continue;
            for (const auto& [arch, variant] : variants->items())
                if (variant.is_object()) build(variant, where + "variants." + arch + ".");
        }
    }

  private:
    std::vector<EntryProblem>& out_;
    std::size_t position_;
    std::string id_;
    bool limits_;
};

void check_entry(std::vector<EntryProblem>& out, const Json& entry, std::size_t position, bool limits) {
    const Json* id = entry.is_object() ? json_find(entry, "id") : nullptr;
    // Stays empty when the id is missing or not text, so problems can still be recorded;
    // problem_text then shows the position alone.
    const std::string id_text = id && id->is_string() ? id->get<std::string>() : std::string();
    Checker check(out, position, id_text, limits);
    if (!entry.is_object()) {
        check.add("entry", "The entry must be a JSON object.");
        return;
    }
    if (!id) {
        check.add("id", "The entry has no id.");
    } else if (!id->is_string()) {
        check.add("id", "The id must be text.");
    } else if (std::string problem = game_id_problem(id_text); !problem.empty()) {
        check.add("id", problem);
    }
    check.text(entry, "name", "name", MAX_NAME_CHARACTERS);
    // Unlike the name and description, these are measured only when they are text; another type is
    // not reported.
    for (const char* key : {"version", "type", "runtime"}) {
        if (json_member(entry, key).is_string()) check.text(entry, key, key, MAX_SHORT_FIELD_CHARACTERS);
    }
    if (json_member(entry, "steam_app_id").is_string())
        check.text(entry, "steam_app_id", "steam_app_id", MAX_SHORT_FIELD_CHARACTERS);
    check.text(entry, "description", "description", MAX_DESCRIPTION_CHARACTERS);
    if (limits) {
        for (const char* key : {"categories", "dependencies"}) {
            const Json& items = json_member(entry, key);
            if (!items.is_array()) continue;
            // Stops at the first overlong item, so a list adds at most one problem. Items that are
            // not text are skipped.
            for (const Json& item : items)
                if (item.is_string() &&
                    character_count(item.get_ref<const std::string&>()) > MAX_SHORT_FIELD_CHARACTERS) {
                    check.add(key, "An item is longer than " + std::to_string(MAX_SHORT_FIELD_CHARACTERS) +
                                       " characters.");
                    break;
                }
        }
    }
    check.address(entry, "cover", "cover");
    check.relative(entry, "install_folder", "install_folder", true);
    check.builds(entry);
    // The flat legacy build of older catalogues.
    if (!json_member(entry, "builds").is_object()) {
        // Gathers the top-level keys into one object so that build() can check them by the same
        // rules. "install_folder" is left out because it was checked above and would be reported
        // twice.
        Json flat = Json::object();
        for (const char* key : {"download", "sha256", "executable", "download_filename"})
            if (const Json* value = json_find(entry, key)) flat[key] = *value;
        check.build(flat, "");
    }
}

}  // namespace

// Returns the first reason found, or empty text for a usable id. The checks run from plain ones to
// path_components, which has the final say on whether the name can be a folder.
std::string game_id_problem(std::string_view id) {
    if (id.empty()) return "The id is empty.";
    if (id.size() > MAX_GAME_ID_BYTES)
        return "The id is longer than " + std::to_string(MAX_GAME_ID_BYTES) + " bytes.";
    if (std::any_of(id.begin(), id.end(), [](char c) { return control(static_cast<unsigned char>(c)); }))
        return "The id holds a control character.";
    // Separators are refused before the path is split, so an id like "a/b" gets this message and
    // not the one about ".".
    if (id.find_first_of("/\\") != std::string_view::npos) return "The id holds a path separator (/ or \\).";
    try {
        if (path_components(id).size() != 1) return "The id must be a name, not \".\".";
    } catch (const PackageError& e) {
        return std::string("The id cannot name a folder on every system: ") + e.what();
    }
    return {};
}

// The throwing form, for callers that must not go on with an unusable id.
void require_safe_game_id(std::string_view id) {
    if (!safe_game_id(id)) throw PackageError(UNSAFE_GAME_ID);
}

std::string address_problem(std::string_view value) {
    if (value.empty()) return "The address is empty.";
    if (control_or_blank(value)) return "The address holds a blank or a control character.";
    // An address relative to the server has no scheme or host, so it must be handled before the
    // search for "://".
    if (value.starts_with(endpoints::API_ROOT)) return api_path_problem(value);
    const std::size_t scheme_end = value.find("://");
    if (scheme_end == std::string_view::npos || value.find_first_of("/?#") < scheme_end) return ADDRESS_FORMS;
    std::string scheme(value.substr(0, scheme_end));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
    std::string_view rest = value.substr(scheme_end + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const std::string_view path = rest.substr(authority.size());
    // Without an "@", npos + 1 wraps to 0 and the whole authority is kept. For "user@[::1]:8443"
    // this leaves "[::1]:8443", and the bracket branch then takes the three characters "::1";
    // other hosts are cut at the port's colon.
    std::string_view host = authority.substr(std::min(authority.size(), authority.rfind('@') + 1));
    if (host.starts_with('['))
        host = host.substr(1, host.find(']') - 1);
    else
        host = host.substr(0, host.find(':'));
    if (host.empty()) return "The address has no host.";
    // Tested before the scheme, so an old http link to this host is judged by the file it names
    // and not refused as plain http.
    if (same_host(host, LEGACY_HOST)) return legacy_problem(path);
    if (scheme == "https") return api_path_problem(path.starts_with('/') ? path : std::string_view("/"));
    if (scheme == "http") {
        if (path.starts_with(endpoints::API_ROOT)) return api_path_problem(path);
        return "Plain http addresses are fetched only from the member's own server; use an https URL.";
    }
    return ADDRESS_FORMS;
}

std::vector<EntryProblem> entry_problems(const Json& entry, std::size_t position, bool limits) {
    std::vector<EntryProblem> out;
    check_entry(out, entry, position, limits);
    return out;
}

// Adds the one check that needs the whole list: ids used twice. The result holds at most `most`
// problems, and a value that is not an array gives none.
std::vector<EntryProblem> catalogue_problems(const Json& games, bool limits, std::size_t most) {
    std::vector<EntryProblem> out;
    if (!games.is_array()) return out;
    // The views point into strings owned by `games`, which stays unchanged during the loop, so no
    // id is copied.
    std::set<std::string_view> ids;
    for (std::size_t position = 0; position < games.size() && out.size() < most; ++position) {
        const Json& entry = games[position];
        check_entry(out, entry, position, limits);
        const Json* id = entry.is_object() ? json_find(entry, "id") : nullptr;
        // The first entry with an id is accepted and later ones are reported. The comparison is
        // exact, so ids that differ in case count as different.
        if (id && id->is_string() && !ids.insert(id->get_ref<const std::string&>()).second)
            out.push_back(
                EntryProblem{position, id->get<std::string>(), "id", "Another entry already uses this id."});
    }
    // The loop tests the count only between entries, and one entry can add several problems. With
    // `most` at 10 and 9 found, an entry with 3 more makes 12, which is cut back here.
    if (out.size() > most) out.resize(most);
    return out;
}

std::string problem_text(const EntryProblem& problem) {
    // Positions count from 0 in the data and from 1 in the message.
    std::string text = "Entry " + std::to_string(problem.position + 1);
    if (!problem.id.empty()) {
        // Shortened by characters so that a multi-byte one is not split. Replacing control
        // characters with "?" swaps one byte for one, so the size comparison below still tells
        // whether anything was cut off.
        std::string shown = first_characters_of(problem.id, 60);
        std::replace_if(
            shown.begin(), shown.end(), [](char c) { return control(static_cast<unsigned char>(c)); }, '?');
        text += " (\"" + shown + (shown.size() < problem.id.size() ? "…" : "") + "\")";
    }
    return text + ", " + problem.field + ": " + problem.message;
}

}  // namespace oxle
