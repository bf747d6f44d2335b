#pragma once
// The SHA-256 check of a downloaded file against the value the server publishes.
#include <filesystem>
#include <string>
#include <string_view>

#include "package/package_error.hpp"
#include "state/state.hpp"

namespace oxle {

class Job;

inline constexpr const char* INVALID_HASH =
    "This package needs a valid SHA-256 hash in the server catalogue.";
inline constexpr const char* HASH_MISMATCH = "SHA-256 mismatch. The existing installation was not replaced.";
// Files are hashed in chunks of this many bytes, with a job checkpoint before each.
inline constexpr std::size_t HASH_CHUNK = SHA256_BLOCK;

// True when `text` is exactly 64 hexadecimal digits (either case).
bool valid_sha256(std::string_view text);

// The lower-case hexadecimal SHA-256 of the file at `path`, read in HASH_CHUNK
// pieces with `job`'s checkpoint (when given) before each. Throws
// std::system_error when the file cannot be read, Cancelled from the checkpoint.
std::string sha256_file(const std::filesystem::path& path, Job* job = nullptr);

// Returns when the file's SHA-256 equals `expected` (either case). Throws
// PackageError INVALID_HASH (before reading anything or touching the job)
// when `expected` is not 64 hex digits, PackageError HASH_MISMATCH when the
// digest differs. Sets `job`'s phase "verifying" before reading.
void verify(const std::filesystem::path& path, std::string_view expected, Job* job);
inline void verify(const std::filesystem::path& path, std::string_view expected, Job& job) {
    verify(path, expected, &job);
}

}  // namespace oxle
