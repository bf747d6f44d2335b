#include "package/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <zip.h>

#include "jobs/jobs.hpp"
#include "package/extract_data.hpp"
#include "package/extract_writer.hpp"
#include "package/guard.hpp"
#include "package/zip_directory.hpp"
#include "state/files.hpp"

namespace oxle {
namespace fs = std::filesystem;
namespace {

// Size of one read and write for members the ZIP library decompresses itself.
// Small enough that the bytes read are still in the processor's cache when
// they are written.
constexpr std::size_t IO_SLICE = 64 << 10;

constexpr std::uint32_t TYPE_MASK = 0170000, REGULAR = 0100000, DIRECTORY = 0040000, LINK = 0120000;

struct Archive {
    zip_t* handle = nullptr;
    explicit Archive(const fs::path& path) {
        int code = 0;
        handle = zip_open(path.c_str(), ZIP_RDONLY, &code);
        if (!handle) {
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            try {
                zip_failure(&error);
            } catch (...) {
                zip_error_fini(&error);
                throw;
            }
        }
    }
    ~Archive() {
        if (handle) zip_discard(handle);
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
};

struct MemberFile {
    zip_file_t* handle;
    ~MemberFile() {
        if (handle) zip_fclose(handle);
    }
};

[[noreturn]] void system_failure(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Free bytes for an unprivileged writer on the file system that holds `folder`
// or, when it does not exist yet, its nearest existing parent.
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

// Whether two of the members listed in `folded` (hash of the folded target,
// member index) have the same case-folded target. Sorts `folded`.
bool has_duplicate(std::vector<std::pair<std::size_t, std::uint32_t>>& folded,
                   const std::vector<ArchiveMember>& members) {
    std::sort(folded.begin(), folded.end());
    for (std::size_t start = 0; start < folded.size();) {
        std::size_t end = start + 1;
        while (end < folded.size() && folded[end].first == folded[start].first) ++end;
        if (end - start > 1) {
            std::unordered_set<std::string> texts;  // equal hashes: compare the folded texts
            for (std::size_t i = start; i < end; ++i)
                if (!texts.insert(case_fold(members[folded[i].second].target)).second) return true;
        }
        start = end;
    }
    return false;
}

// Checks everything and lists the members. When `compact`, each member keeps
// only its target relative to the destination and no name (extract() fetches
// the name again for a failing member): 200,000 members then cost half as much.
ArchivePlan plan(zip_t* archive, const fs::path& archive_path, const fs::path& destination, bool compact) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) zip_failure(archive);
    if (std::uint64_t(count) > MAX_MEMBERS) throw PackageError(LIMITS_EXCEEDED);

    ArchivePlan result;
    result.members.resize(std::size_t(count));
    std::uint64_t declared = 0;
    bool over = false;
    for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, i, ZIP_FL_ENC_STRICT, &stat) != 0) zip_failure(archive);
        if (!(stat.valid & ZIP_STAT_NAME) || !(stat.valid & ZIP_STAT_SIZE)) zip_failure(archive);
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

    // The library hides NUL bytes in names; the raw directory shows them.
    const std::vector<bool> nul = names_with_nul(archive_path);
    if (nul.size() != result.members.size())
        throw PackageError("Could not read the package: its file list is damaged.");

    const PathGuard guard(destination);
    result.destination = guard.root();
    const std::string& root = result.destination.native();
    const std::size_t prefix = root.ends_with('/') ? root.size() : root.size() + 1;
    // Folded targets are compared through their hashes, sorted, so 200,000
    // members cost 16 bytes each here instead of a set of folded strings.
    std::vector<std::pair<std::size_t, std::uint32_t>> folded;
    folded.reserve(result.members.size());
    std::exception_ptr refused;
    try {
        for (std::size_t i = 0; i < result.members.size(); ++i) {
            ArchiveMember& member = result.members[i];
            if (nul[i]) throw PackageError(UNSAFE_PATH);
            member.target = guard.resolve(member.name).native();
            const std::uint32_t type = member.mode & TYPE_MASK;
            if (type == LINK || (member.mode != 0 && type != 0 && type != REGULAR && type != DIRECTORY))
                throw PackageError(SPECIAL_MEMBER);
            folded.emplace_back(std::hash<std::string>{}(case_fold(member.target)), std::uint32_t(i));
            if (compact) {
                // Every target is the root or lies below it, so folding the rest compares alike.
                member.target =
                    member.target.size() > root.size() ? member.target.substr(prefix) : std::string();
                std::string().swap(member.name);
            }
        }
    } catch (...) {
        refused = std::current_exception();
    }
    // Members are checked in order, so a duplicate before a refused member is reported first.
    if (has_duplicate(folded, result.members)) throw PackageError(DUPLICATE_MEMBER);
    if (refused) std::rethrow_exception(refused);
    return result;
}

// Copies a member through the ZIP library's own reader: methods other than
// stored and deflated, and encrypted members (which it refuses).
void copy_through_library(zip_file_t* file, const ArchiveMember& member, int fd, char* buffer, Job* job) {
    std::uint64_t left = member.size;
    std::uint64_t since_checkpoint = EXTRACT_CHUNK;
    for (;;) {
        // Ask for one byte beyond the declared size at the end, so data longer than
        // declared is noticed without ever being written.
        const std::size_t want = left == 0 ? 1 : std::size_t(std::min<std::uint64_t>(left, IO_SLICE));
        const zip_int64_t got = zip_fread(file, buffer, want);
        if (got < 0) zip_failure(zip_file_get_error(file));
        if (got == 0) break;
        if (std::uint64_t(got) > left)
            throw PackageError("Could not read the package: " + member.name + " is longer than it declares.");
        if (since_checkpoint >= EXTRACT_CHUNK) {
            if (job) job->checkpoint();
            since_checkpoint = 0;
        }
        write_all(fd, buffer, std::size_t(got), member.target);
        left -= std::uint64_t(got);
        since_checkpoint += std::uint64_t(got);
    }
    if (left != 0)
        throw PackageError("Could not read the package: " + member.name + " is shorter than it declares.");
}

void write_member(zip_t* archive, const fs::path& archive_path, zip_uint64_t index,
                  const ArchiveMember& member, MemberBuffers& buffers, Job* job) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0) zip_failure(archive);
    const bool raw = raw_copy_supported(stat);
    MemberFile file{zip_fopen_index(archive, index, raw ? ZIP_FL_COMPRESSED : 0)};
    if (!file.handle) zip_failure(archive);
    if (raw) check_raw_member(stat);
    std::optional<RangeSource> range;
    if (raw && member.size > THREADED_MEMBER) {
        // Large members are read with positioned reads of their own; the ZIP
        // library has checked the member's local header on opening it.
        if (!buffers.locator)
            buffers.locator =
                std::make_unique<MemberLocator>(archive_path, zip_uint64_t(zip_get_num_entries(archive, 0)));
        range.emplace(*buffers.locator, buffers.locator->data_offset(index, stat.comp_size), stat.comp_size);
    }
    FileDescriptor out(
        ::open(member.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!out.valid()) system_failure("Could not create", member.target);
    if (range) {
        copy_raw(*range, stat, member, out.get(), buffers, job);
    } else if (raw) {
        LibrarySource source(file.handle);
        copy_raw(source, stat, member, out.get(), buffers, job);
    } else {
        copy_through_library(file.handle, member, out.get(), buffers.out.get(), job);
    }

#ifndef _WIN32
    struct stat info {};
    if (::fstat(out.get(), &info) != 0) system_failure("Could not read the mode of", member.target);
    const std::uint32_t mode = extracted_mode(info.st_mode, member.mode);
    if ((info.st_mode & 07777) != mode && ::fchmod(out.get(), mode_t(mode)) != 0)
        system_failure("Could not set the mode of", member.target);
#endif
    if (const int error = out.close(); error != 0) {
        errno = error;
        system_failure("Could not write", member.target);
    }
}

}  // namespace

ArchivePlan check_archive(const fs::path& archive_path, const fs::path& destination) {
    Archive archive(archive_path);
    return plan(archive.handle, archive_path, destination, false);
}

void extract(const fs::path& archive_path, const fs::path& destination, Job* job) {
    fs::create_directories(destination);
    if (job) job->set_phase(PHASE_EXTRACTING);
    Archive archive(archive_path);
    const ArchivePlan checked = plan(archive.handle, archive_path, destination, true);
    const std::string& root = checked.destination.native();

    MemberBuffers buffers;
    std::unordered_set<std::string> folders;  // folders known to exist
    folders.insert(root);
    auto ensure_folder = [&](const std::string& folder) {
        if (folders.contains(folder)) return;
        fs::create_directories(folder);
        folders.insert(folder);
    };
    ArchiveMember member;
    for (std::size_t i = 0; i < checked.members.size(); ++i) {
        if (job) job->checkpoint();
        const ArchiveMember& listed = checked.members[i];
        member.directory = listed.directory;
        member.size = listed.size;
        member.mode = listed.mode;
        member.target = root;
        if (!listed.target.empty()) {
            if (!root.ends_with('/')) member.target += '/';
            member.target += listed.target;
        }
        if (member.directory) {
            ensure_folder(member.target);
            continue;
        }
        const char* name = zip_get_name(archive.handle, zip_uint64_t(i), ZIP_FL_ENC_STRICT);
        if (!name) zip_failure(archive.handle);
        member.name = name;
        ensure_folder(fs::path(member.target).parent_path().native());
        write_member(archive.handle, archive_path, zip_uint64_t(i), member, buffers, job);
    }
}

}  // namespace oxle
