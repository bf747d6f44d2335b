#pragma once
// Bounded two-pass ZIP extraction: every limit and every member is checked
// before the first byte is written, and no member writes more than it declares.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "package/package_error.hpp"

namespace oxle {

class Job;

inline constexpr std::uint64_t MAX_MEMBERS = 200000;
inline constexpr std::uint64_t MAX_DECLARED_BYTES = 107374182400ULL;  // 100 GiB
// Member data is copied in chunks of this many bytes, with a job checkpoint before each.
inline constexpr std::size_t EXTRACT_CHUNK = 1 << 20;

inline constexpr const char* LIMITS_EXCEEDED = "Archive exceeds extraction limits.";
inline constexpr const char* NO_SPACE = "Not enough disk space to extract this game.";
inline constexpr const char* SPECIAL_MEMBER = "Package contains a link or special file.";
inline constexpr const char* DUPLICATE_MEMBER = "Package has duplicate archive paths.";

// Free bytes for an unprivileged writer on the file system that holds
// `folder` or, when it does not exist yet, its nearest existing parent.
// Throws filesystem_error when it cannot be queried.
std::uint64_t free_space(std::filesystem::path folder);

// One member of a checked archive, in central-directory order.
struct ArchiveMember {
    std::string name;        // the member name, decoded (UTF-8 flag, else code page 437)
    std::string target;      // resolved location under the destination (kept as
                             // text: a path object per member costs several times more)
    bool directory = false;  // the name ends with "/"
    std::uint64_t size = 0;  // declared uncompressed size
    std::uint32_t mode = 0;  // Unix mode: the upper 16 bits of the external attributes
};

struct ArchivePlan {
    std::filesystem::path destination;  // resolved
    std::vector<ArchiveMember> members;
    std::uint64_t declared = 0;  // sum of the declared sizes
};

// Permission bits an extracted file ends with: its current read and write
// bits and the archive's execute bits; never set-user-id, set-group-id or sticky.
constexpr std::uint32_t extracted_mode(std::uint32_t current, std::uint32_t archive_mode) {
    return (current & 0666u) | (archive_mode & 0111u);
}

// A dry run of `extract` for the folder `destination` (which need not
// exist): every check it makes, including reading every member through to
// its CRC-32 check, and nothing written. Throws what `extract` would throw:
// PackageError with LIMITS_EXCEEDED, NO_SPACE, SPECIAL_MEMBER,
// DUPLICATE_MEMBER, the path guard's messages, or the ZIP reader's error
// ("Could not read the package: ..."), and filesystem_error where a file or
// folder already on disk stands where the other is needed.
ArchivePlan check_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);

// One regular file an extraction wrote: its path relative to the destination
// ("/" between components, no "." or ".."), its size and its CRC-32 as the
// archive's directory declares them; the data written was checked against both.
struct ExtractedFile {
    std::string path;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

// Extracts the ZIP archive at `archive` into `destination` (created with its
// parents): sets `job`'s phase "extracting", checks everything as
// check_archive does, then writes the members in order, passing the job
// checkpoint before each member and each chunk (large members are written by
// a second thread while the next chunk is read, a few MiB at most in flight,
// and a cancel stops it before the call returns). Files of the same names are
// overwritten; nothing is removed on failure. Throws as check_archive, plus
// PackageError for member data that fails its CRC or size check,
// std::filesystem::filesystem_error / std::system_error for file system
// failures, and Cancelled from the checkpoint. When `written` is given, it
// receives every file member, in archive order, once all are written.
void extract(const std::filesystem::path& archive, const std::filesystem::path& destination, Job* job,
             std::vector<ExtractedFile>* written = nullptr);
inline void extract(const std::filesystem::path& archive, const std::filesystem::path& destination, Job& job,
                    std::vector<ExtractedFile>* written = nullptr) {
    extract(archive, destination, &job, written);
}

}  // namespace oxle
