#pragma once
// What a catalogue entry must hold for members to be able to use it: an id
// that is one safe name, download and cover addresses in a form the client
// fetches, relative paths the path guard accepts, a SHA-256 of 64 hex
// digits, package sizes in whole bytes. One definition for the server, which refuses a publish that breaks
// them, for the administrator's editors, which check before publishing, and
// for the member's operations, which refuse an unusable id before building a
// path from it. Qt-free and without the network stack, so the server links it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "state/json.hpp"

namespace oxle {

// An id is at most this many bytes of UTF-8.
inline constexpr std::size_t MAX_GAME_ID_BYTES = 128;

// Limits of the texts members' screens show, which the editors hold their
// fields to (in characters, Unicode code points).
inline constexpr std::size_t MAX_NAME_CHARACTERS = 200;
// version, type, runtime, Steam id, and each category and dependency id
inline constexpr std::size_t MAX_SHORT_FIELD_CHARACTERS = 200;
inline constexpr std::size_t MAX_ADDRESS_CHARACTERS = 2048;       // download and cover addresses
inline constexpr std::size_t MAX_PATH_FIELD_CHARACTERS = 1024;    // folders, executables, file names
inline constexpr std::size_t MAX_DESCRIPTION_CHARACTERS = 65536;  // 64 KiB of plain text

// Characters (Unicode code points) of UTF-8 text, as the limits count them;
// a malformed byte counts as one.
std::size_t character_count(std::string_view text);

// What a member's operation says when an id cannot name a local folder or file.
inline constexpr const char* UNSAFE_GAME_ID =
    "This game's id cannot be used as a folder or file name; ask the library administrator to change it.";

// Why `id` cannot be a game id, as one sentence, or "" when it can: it must
// be non-empty, at most MAX_GAME_ID_BYTES, free of control characters and
// path separators, and one name the path guard accepts (no ":", not "." or
// "..", no trailing dot or space, no Windows device name).
std::string game_id_problem(std::string_view id);
inline bool safe_game_id(std::string_view id) {
    return game_id_problem(id).empty();
}
// Throws PackageError UNSAFE_GAME_ID unless safe_game_id(id).
void require_safe_game_id(std::string_view id);

// Why `value` cannot be a download or cover address, or "" when it can: an
// address of the library API (a path under the API root on the member's server, also
// written with an http(s) origin), an old-style link to the public library,
// or an https URL. Dot segments, blanks and control characters are refused,
// and a library file address must name a path the path guard accepts.
std::string address_problem(std::string_view value);

// One problem of one entry: its 0-based position in "games", its id as text
// ("" when it has none), the field (a build field as "builds.linux.sha256")
// and the sentence.
struct EntryProblem {
    std::size_t position = 0;
    std::string id;
    std::string field;
    std::string message;
};

// The problems of one entry. `limits` adds the editors' text limits above.
std::vector<EntryProblem> entry_problems(const Json& entry, std::size_t position, bool limits = false);

// The problems of a catalogue's "games" list, in order, duplicate ids
// included; at most `most` of them (the rest are not looked for).
std::vector<EntryProblem> catalogue_problems(const Json& games, bool limits = false, std::size_t most = 1000);

// 'Entry 3 ("alpha"), builds.linux.sha256: The SHA-256 must be 64
// hexadecimal digits.' as one line (the position counted from 1); the id cut
// to 60 characters, control characters shown as "?".
std::string problem_text(const EntryProblem& problem);

}  // namespace oxle
