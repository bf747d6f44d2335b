#include "package/extract_plan.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "package/extract_data.hpp"
#include "package/guard.hpp"

namespace oxle {
namespace fs = std::filesystem;
namespace {

constexpr std::uint32_t TYPE_MASK = 0170000, REGULAR = 0100000, DIRECTORY = 0040000, LINK = 0120000;

// Whether two of the members listed in `folded` (hash of the folded target,
// member index) have the same case-folded target. Sorts `folded`.
bool has_duplicate(std::vector<std::pair<std::size_t, std::uint32_t>>& folded,
                   const std::vector<std::string>& relative) {
    std::sort(folded.begin(), folded.end());
    for (std::size_t start = 0; start < folded.size();) {
        std::size_t end = start + 1;
        while (end < folded.size() && folded[end].first == folded[start].first) ++end;
        if (end - start > 1) {
            std::unordered_set<std::string> texts;  // equal hashes: compare the folded texts
            for (std::size_t i = start; i < end; ++i)
                if (!texts.insert(case_fold(relative[folded[i].second])).second) return true;
        }
        start = end;
    }
    return false;
}

// The folders the members need, case-folded and relative to the root, each
// with the path of the first member that needs it.
class Folders {
  public:
    // Notes the folders above `relative` (and `relative` itself for a
    // directory member). Folding keeps every "/", so the n-th "/" of the two
    // texts ends the same folder.
    void need(const std::string& relative, const std::string& folded, bool directory) {
        std::vector<std::pair<std::size_t, std::size_t>> ends;  // in folded, in relative
        for (std::size_t f = 0, r = 0;; ++f, ++r) {
            f = folded.find('/', f);
            r = relative.find('/', r);
            if (f == std::string::npos || r == std::string::npos) break;
            ends.emplace_back(f, r);
        }
        if (directory && !folded.empty()) ends.emplace_back(folded.size(), relative.size());
        for (auto end = ends.rbegin(); end != ends.rend(); ++end) {
            std::string folder = folded.substr(0, end->first);
            const std::size_t hash = std::hash<std::string>{}(folder);
            if (!folders_.emplace(std::move(folder), relative.substr(0, end->second)).second) break;
            hashes_.insert(hash);
        }
    }

    // Whether the member whose folded target hashes to `hash` is a needed folder.
    bool contains(std::size_t hash, const std::string& relative) const {
        return hashes_.contains(hash) && folders_.contains(case_fold(relative));
    }

    // A folder that exists on disk as something else cannot be created.
    void check_disk(const std::string& root) const {
        for (const auto& [folded, relative] : folders_) {
            const std::string path = root + '/' + relative;
            struct stat info {};
            if (::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
                errno = ENOTDIR;
                system_failure("Could not create the folder", path);
            }
        }
    }

  private:
    std::unordered_map<std::string, std::string> folders_;
    std::unordered_set<std::size_t> hashes_;
};

// Refuses what is on disk already: a file where a folder is needed, or a
// folder where a file goes. A destination that is missing or empty holds neither.
void check_disk(const std::string& root, const Folders& folders, const ArchivePlan& plan,
                const std::vector<std::string>& relative) {
    std::error_code error;
    if (!fs::is_directory(root, error) || fs::is_empty(root, error)) return;
    folders.check_disk(root);
    for (std::size_t i = 0; i < plan.members.size(); ++i) {
        if (plan.members[i].directory) continue;
        const std::string path = root + '/' + relative[i];
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            errno = EISDIR;
            system_failure("Could not create", path);
        }
    }
}

// Lists the members with their declared sizes and modes; checks the limits and the free space.
ArchivePlan list_members(zip_t* archive, const ZipDirectory& directory, const fs::path& destination) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) zip_failure(archive);
    if (std::uint64_t(count) > MAX_MEMBERS) throw PackageError(LIMITS_EXCEEDED);
    directory.match_count(count);

    ArchivePlan result;
    result.members.resize(std::size_t(count));
    std::uint64_t declared = 0;
    bool over = false;
    for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, i, ZIP_FL_ENC_STRICT, &stat) != 0) zip_failure(archive);
        if (!(stat.valid & ZIP_STAT_NAME) || !(stat.valid & ZIP_STAT_SIZE)) zip_failure(archive);
        // Both readers must see the same member, or the bytes checked could differ from those written.
        directory.match(i, zip_get_name(archive, i, ZIP_FL_ENC_RAW), stat);
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, i, 0, &system, &attributes) != 0) zip_failure(archive);
        ArchiveMember& member = result.members[i];
        member.name = stat.name;
        member.size = stat.size;
        member.mode = attributes >> 16;
        member.directory = member.name.ends_with('/');
        if (member.size > MAX_DECLARED_BYTES - declared)
            over = true;  // no overflow of the sum
        else
            declared += member.size;
    }
    if (over) throw PackageError(LIMITS_EXCEEDED);
    result.declared = declared;
    if (declared > free_space(destination)) throw PackageError(NO_SPACE);
    return result;
}

}  // namespace

std::uint64_t free_space(fs::path folder) {
    folder = fs::absolute(folder);
    struct statvfs info {};
    while (::statvfs(folder.c_str(), &info) != 0) {
        if (errno != ENOENT || !folder.has_relative_path())
            system_failure("Could not query free space", folder);
        folder = folder.parent_path();
    }
    return std::uint64_t(info.f_bavail) * std::uint64_t(info.f_frsize);
}

[[noreturn]] void system_failure(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

ArchivePlan plan_archive(zip_t* archive, const ZipDirectory& directory, const fs::path& destination,
                         bool compact) {
    ArchivePlan result = list_members(archive, directory, destination);
    const PathGuard guard(destination);
    result.destination = guard.root();
    const std::string& root = result.destination.native();
    const std::size_t prefix = root.ends_with('/') ? root.size() : root.size() + 1;
    // Folded targets are compared through their hashes, sorted, so 200,000
    // members cost 16 bytes each here instead of a set of folded strings.
    std::vector<std::pair<std::size_t, std::uint32_t>> folded;
    folded.reserve(result.members.size());
    std::vector<std::string> relative(result.members.size());
    Folders folders;
    std::exception_ptr refused;
    try {
        for (std::size_t i = 0; i < result.members.size(); ++i) {
            ArchiveMember& member = result.members[i];
            // The library reads NUL bytes in names as spaces; the directory keeps them.
            if (directory.entries()[i].nul) throw PackageError(UNSAFE_PATH);
            member.target = guard.resolve(member.name).native();
            relative[i] = member.target.size() > root.size() ? member.target.substr(prefix) : std::string();
            // A file cannot take the place of the destination folder itself.
            if (!member.directory && relative[i].empty()) throw PackageError(UNSAFE_PATH);
            const std::uint32_t type = member.mode & TYPE_MASK;
            if (type == LINK || (member.mode != 0 && type != 0 && type != REGULAR && type != DIRECTORY))
                throw PackageError(SPECIAL_MEMBER);
            const std::string folded_text = case_fold(relative[i]);
            folded.emplace_back(std::hash<std::string>{}(folded_text), std::uint32_t(i));
            folders.need(relative[i], folded_text, member.directory);
            if (compact) {
                std::string().swap(member.target);
                std::string().swap(member.name);
            }
        }
    } catch (...) {
        refused = std::current_exception();
    }
    // Members are checked in order, so a duplicate before a refused member is
    // reported first. A file where another member needs a folder is one too.
    if (has_duplicate(folded, relative)) throw PackageError(DUPLICATE_MEMBER);
    for (const auto& [hash, i] : folded)
        if (!result.members[i].directory && folders.contains(hash, relative[i]))
            throw PackageError(DUPLICATE_MEMBER);
    if (refused) std::rethrow_exception(refused);

    check_disk(root, folders, result, relative);
    if (compact)
        for (std::size_t i = 0; i < result.members.size(); ++i)
            result.members[i].target = std::move(relative[i]);
    return result;
}

}  // namespace oxle
