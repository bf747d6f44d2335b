#pragma once
// "Check files": compares an installation folder with the record of the
// files its installation extracted (install/file_record.hpp), by size and
// CRC-32. Files the member added are not looked at.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "install/file_record.hpp"
#include "state/json.hpp"

namespace oxle {

class Job;
class Library;

inline constexpr const char* NO_FILE_RECORD =
    "This installation has no record of its files yet: it was installed before the client kept one. "
    "Queue an update to reinstall the game; the reinstall records its files, and they can be checked "
    "from then on.";
inline constexpr const char* CHECKING_DETAIL =
    "Comparing every installed file with the installation's record.";
// Names listed in a result message, per kind (missing, changed); the rest are counted.
inline constexpr std::size_t LISTED_NAMES = 10;
// Files above this size are read in pieces of this size, several at once.
inline constexpr std::uint64_t CHECK_PIECE = 32ULL << 20;

// How a recorded file is opened beneath the folder: in one step where the
// system resolves a whole path without links (Linux openat2), else one
// component at a time, each opened without following a link. Tests take the
// second road on purpose too.
enum class OpenRoad { best, by_component };

struct CheckResult {
    std::size_t files = 0;    // recorded files
    std::uint64_t bytes = 0;  // their recorded total
    std::vector<std::string> missing;
    std::vector<std::string> changed;  // other size or CRC-32, or no longer a plain file
    bool intact() const { return missing.empty() && changed.empty(); }
    // "All N files are intact.", or the counts and the first names of each kind.
    std::string message() const;
};

// Compares every file of `record` under `folder`: reads it (without following
// any link, and never leaving `folder`) and compares size and CRC-32. A path
// that does not exist is missing; a link, a folder or another kind of file
// where the file was, or other bytes, count as changed. Reads with up to
// `threads` threads (0: as many as the processor has, at most 4), passes the
// job checkpoint about every 1 MiB and reports progress in bytes of the
// recorded total. Throws Cancelled from the checkpoint, and std::system_error
// when `folder` cannot be opened.
CheckResult check_files(const std::filesystem::path& folder, const FileRecord& record, Job* job,
                        unsigned threads = 0, OpenRoad road = OpenRoad::best);

// Whether the installation of `game` has a file record (damaged or not).
bool has_file_record(const Library& library, const Json& game);

// Checks the installation of `game`: phase "verifying" with CHECKING_DETAIL,
// then check_files against its record; the job's detail ends as the result's
// message. Throws FileRecordError with NO_FILE_RECORD when there is no record
// and DAMAGED_RECORD when it is damaged, PackageError("Game is not
// installed.") when the folder is gone, and what check_files throws.
CheckResult check_installation(const Library& library, const Json& game, Job& job);

}  // namespace oxle
