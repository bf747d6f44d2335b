/*
 * Checks a file's SHA-256 against an expected text. An optional job is told the phase and gets a
 * checkpoint call during hashing, which may throw and so abandon it.
 */
#include "package/verify.hpp"

#include <algorithm>

#include "jobs/jobs.hpp"
#include "state/state.hpp"

namespace oxle {
namespace {

bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool valid_sha256(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), hex_digit);
}

std::string sha256_file(const std::filesystem::path& path, Job* job) {
    if (!job) return file_sha256(path);
    return file_sha256(path, [job] { job->checkpoint(); });
}

void verify(const std::filesystem::path& path, std::string_view expected, Job* job) {
    if (!valid_sha256(expected)) throw PackageError(INVALID_HASH);
    if (job) job->set_phase(PHASE_VERIFYING);
    std::string wanted(expected);
    // The computed digest is lower case, so an expected "AB12" part must become "ab12" before the
    // plain string comparison.
    std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                   [](char c) { return (c >= 'A' && c <= 'F') ? char(c - 'A' + 'a') : c; });
    if (sha256_file(path, job) != wanted) throw PackageError(HASH_MISMATCH);
}

}  // namespace oxle
