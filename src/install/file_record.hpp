#pragma once
// The record of the files an installation extracted: each file's path inside
// the installation folder, its size and its CRC-32. It lives in the data
// folder (never inside the game's folder, where the game or the member could
// change it), one file per game, written when an installation is committed,
// replaced by an update and removed by uninstall. "Check files" compares the
// folder with it.
//
// Format, UTF-8 text, one item a line ("\n"):
//   oxle-installed-files 1
//   files <count> bytes <sum of the sizes>
//   <size> <crc-32 as 8 lower-case hex digits> <path>     (count lines)
//   end <crc-32 of every byte before this line, 8 hex digits>
// In a path, "%", line feed and carriage return are written as "%25", "%0A"
// and "%0D". The last line makes a cut or altered record detectable.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace oxle {

struct ExtractedFile;
class State;

inline constexpr const char* DAMAGED_RECORD =
    "The file record of this installation is damaged. Queue an update to reinstall the game and record "
    "its files again.";
// Records are read whole; a larger one is refused as damaged.
inline constexpr std::uint64_t MAX_RECORD_BYTES = 64ULL << 20;
// Longest path a record may hold, in bytes.
inline constexpr std::size_t MAX_RECORDED_PATH = 4096;

// The record could not be read or is damaged: what() is the sentence for the member.
class FileRecordError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct RecordedFile {
    std::string path;  // relative, "/" between components
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool operator==(const RecordedFile&) const = default;
};

struct FileRecord {
    std::vector<RecordedFile> files;
    std::uint64_t total = 0;  // sum of the sizes
};

// The record of `files` (their sum computed).
FileRecord make_file_record(const std::vector<ExtractedFile>& files);

std::string encode_file_record(const FileRecord& record);
// Reads a record. Throws FileRecordError(DAMAGED_RECORD) for anything but a
// whole, well-formed record: a wrong header or version, a count above the
// extraction limit, a bad number, a sum that does not add up, a wrong final
// check, or a path that could leave the folder (empty, absolute, with an
// empty, "." or ".." component, a NUL byte, or longer than MAX_RECORDED_PATH).
FileRecord decode_file_record(std::string_view text);

// Whether `path` is a relative path that stays inside its folder by its text:
// components separated by "/", none empty, "." or "..", no NUL byte.
bool safe_record_path(std::string_view path);

// Where the record of game `id` lives under the data folder `data_root`:
// "installed-files/" and the first 24 hex digits of the SHA-256 of the id.
std::filesystem::path file_record_path(const std::filesystem::path& data_root, const std::string& id);

// The record at `path`, or nothing when there is no file. Throws
// FileRecordError(DAMAGED_RECORD) for a damaged or oversized record or one
// that is not a regular file, and FileRecordError with the system's words
// when it exists but cannot be read.
std::optional<FileRecord> read_file_record(const std::filesystem::path& path);

// The CRC-32 and size of the file at `path` (for a package placed as one
// file). Throws std::system_error when it cannot be read.
RecordedFile file_summary(const std::filesystem::path& path, const std::string& relative);

// The record of an installation being made, written durably beside its place
// (".new") before the installation is swapped in, so that putting it in place
// afterwards is one rename.
struct PendingFileRecord {
    std::filesystem::path place;     // where the record of the game lives
    std::filesystem::path pending;   // place + ".new"
    std::filesystem::path previous;  // place + ".old": the replaced record, while a commit may still fail
};

// Writes `record` for game `id` to its pending file (through the state's writer).
PendingFileRecord stage_file_record(State& state, const std::string& id, const FileRecord& record);

// Right after the swap, under the state's lock: puts the pending record in
// place (one rename; the folder on disk now holds the files it describes),
// then runs `save` (the installed-record save). When `save` throws, the
// previous record goes back in place (or none when there was none) and the
// exception passes on, as the installation rolls back too.
void commit_file_record(State& state, const PendingFileRecord& record, const std::function<void()>& save);

// Removes a pending record that was never committed; never throws.
void discard_file_record(const PendingFileRecord& record) noexcept;

// Removes the record of game `id` (after an uninstall); a failure is logged.
void remove_file_record(State& state, const std::string& id);

}  // namespace oxle
