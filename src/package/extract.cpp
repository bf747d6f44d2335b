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
#include "package/extract_plan.hpp"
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
        if (fd >= 0) write_all(fd, buffer, std::size_t(got), member.target);
        left -= std::uint64_t(got);
        since_checkpoint += std::uint64_t(got);
    }
    if (left != 0)
        throw PackageError("Could not read the package: " + member.name + " is shorter than it declares.");
}

// Reads the member through to its CRC-32 check and, when `write`, writes it to its target.
void write_member(zip_t* archive, zip_uint64_t index, const ArchiveMember& member, MemberBuffers& buffers,
                  Job* job, bool write) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0) zip_failure(archive);
    const bool raw = raw_copy_supported(stat);
    MemberFile file{zip_fopen_index(archive, index, raw ? ZIP_FL_COMPRESSED : 0)};
    if (!file.handle) zip_failure(archive);
    if (raw) check_raw_member(stat);
    std::optional<RangeSource> range;
    if (raw && member.size > THREADED_MEMBER) {
        // Large members are read with positioned reads of their own, from
        // where the ZIP library finds the data too; it has checked the
        // member's local header on opening it.
        const std::uint64_t data = buffers.directory->data_offset(index, stat.comp_size);
        buffers.directory->match_data(data, file.handle, stat.comp_size);
        range.emplace(*buffers.directory, data, stat.comp_size);
    }
    FileDescriptor out;
    if (write) {
        out = FileDescriptor(
            ::open(member.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!out.valid()) system_failure("Could not create", member.target);
    }
    if (range) {
        copy_raw(*range, stat, member, out.get(), buffers, job);
    } else if (raw) {
        LibrarySource source(file.handle);
        copy_raw(source, stat, member, out.get(), buffers, job);
    } else {
        copy_through_library(file.handle, member, out.get(), buffers.out.get(), job);
    }
    if (!write) return;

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

// The second pass: every member read through to its CRC-32 check in order,
// written only when `write`. Targets of a `compact` plan are relative.
void unpack(zip_t* archive, const ArchivePlan& checked, bool compact, MemberBuffers& buffers, Job* job,
            bool write) {
    const std::string& root = checked.destination.native();
    std::unordered_set<std::string> folders;  // folders known to exist
    folders.insert(root);
    auto ensure_folder = [&](const std::string& folder) {
        if (!write || folders.contains(folder)) return;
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
        if (compact) {
            member.target = root;
            if (!listed.target.empty()) {
                if (!root.ends_with('/')) member.target += '/';
                member.target += listed.target;
            }
        } else {
            member.target = listed.target;
        }
        if (member.directory) {
            ensure_folder(member.target);
            continue;
        }
        const char* name = zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_STRICT);
        if (!name) zip_failure(archive);
        member.name = name;
        ensure_folder(fs::path(member.target).parent_path().native());
        write_member(archive, zip_uint64_t(i), member, buffers, job, write);
    }
}

}  // namespace

ArchivePlan check_archive(const fs::path& archive_path, const fs::path& destination) {
    Archive archive(archive_path);
    const ZipDirectory directory(archive_path, MAX_MEMBERS);
    ArchivePlan checked = plan_archive(archive.handle, directory, destination, false);
    MemberBuffers buffers;
    buffers.directory = &directory;
    unpack(archive.handle, checked, false, buffers, nullptr, false);
    return checked;
}

void extract(const fs::path& archive_path, const fs::path& destination, Job* job,
             std::vector<ExtractedFile>* written) {
    fs::create_directories(destination);
    if (job) job->set_phase(PHASE_EXTRACTING);
    Archive archive(archive_path);
    ZipDirectory directory(archive_path, MAX_MEMBERS);
    const ArchivePlan checked = plan_archive(archive.handle, directory, destination, true);
    directory.drop_names();
    MemberBuffers buffers;
    buffers.directory = &directory;
    unpack(archive.handle, checked, true, buffers, job, true);
    if (!written) return;
    // Member i of the plan is entry i of the directory, whose size and CRC-32
    // the ZIP library's view and the data written have both matched.
    written->clear();
    for (std::size_t i = 0; i < checked.members.size(); ++i) {
        const ArchiveMember& member = checked.members[i];
        if (member.directory) continue;
        written->push_back({member.target, member.size, directory.entries()[i].crc});
    }
}

}  // namespace oxle
