// Writes into the library folder. Every folder is opened beneath the held
// library folder one part at a time without following links, and every new
// file is created exclusively, so a link an operator or a restored backup
// left in the library never leads a write outside it.
#include "http.hpp"
#include "library.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace oxle::server {

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// Closes the descriptor held so far, then takes the other's and leaves -1 there, so one object
// alone closes it. The self check keeps an assignment to itself from closing the descriptor it
// must keep.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Tests the start of each "/"-separated part: "games/.oxle-x" is reserved, "games/x.oxle-" is not.
bool reserved_library_path(std::string_view relative) {
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        if (relative.substr(start, end - start).rfind(RESERVED_PREFIX, 0) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Each part is opened relative to the descriptor of the part before, so a folder swapped for a
// link midway cannot redirect the walk. "a/b" opens ".", then "a", then "b"; "" skips the loop and
// gives the library itself; "a//b" fails with EINVAL at its empty part.
Fd open_library_folder(Context& ctx, std::string_view relative, bool create) {
    if (ctx.library_fd < 0) {
        errno = EBADF;
        return Fd();
    }
    // Opening "." gives a descriptor of its own, which Fd may close while ctx.library_fd stays
    // open for later calls.
    Fd folder(::openat(ctx.library_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::size_t start = 0;
    while (folder && start < relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        std::string part(relative.substr(start, end - start));
        start = end + 1;
        if (part.empty() || part == "." || part == "..") {
            errno = EINVAL;
            return Fd();
        }
        // EEXIST is no failure here: the openat below decides whether the existing name is a
        // folder.
        if (create && ::mkdirat(folder.get(), part.c_str(), 0755) == 0)
            ::fsync(folder.get());  // the new folder's name survives a crash with what goes into it
        else if (create && errno != EEXIST)
            return Fd();
        // O_NOFOLLOW with O_DIRECTORY refuses a link as well as a file.
        folder = Fd(::openat(folder.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return folder;
}

namespace {

// A used-up quota counts as a full disk.
bool full(int error) {
    return error == ENOSPC || error == EDQUOT;
}

[[noreturn]] void write_failed(int error, const std::string& what) {
    if (full(error)) throw StorageFull();
    throw std::runtime_error(what + ": " + std::strerror(error));
}

// "a/b/c.zip" gives "a/b" and "c.zip"; a name without a slash gives an empty folder, which
// open_library_folder takes as the library itself.
std::pair<std::string, std::string> split(const std::string& relative) {
    auto slash = relative.rfind('/');
    if (slash == std::string::npos) return {std::string(), relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

// Shared by all threads; together with the process id it gives each staged file of this process
// its own name.
std::atomic<unsigned> temporaries{0};

}  // namespace

// When this returns, the full content is on disk under the temporary name and whatever holds the
// final name is untouched.
StagedLibraryFile::StagedLibraryFile(Context& ctx, const std::string& relative, std::string_view bytes) {
    if (auto problem = library_path_problem(relative); !problem.empty()) throw std::invalid_argument(problem);
    auto [folder, name] = split(relative);
    name_ = name;
    folder_ = open_library_folder(ctx, folder, true);
    // These two errors mean the path itself is in the way, so they become a 409; the rest go
    // through write_failed.
    if (!folder_ && (errno == ELOOP || errno == ENOTDIR))
        throw HttpError(409, "The library folder of " + relative +
                                 " is a link or a file; the server writes only into folders of the library.");
    if (!folder_) write_failed(errno, "Cannot open the library folder of " + relative);
    Fd out;
    // A leftover from an earlier process with the same id can hold the name, so EEXIST tries the
    // next number. Another error would only repeat, so it ends the loop.
    for (int attempt = 0; attempt < 100 && !out; ++attempt) {
        temp_ = std::string(RESERVED_PREFIX) + "write-" + std::to_string(::getpid()) + "-" +
                std::to_string(temporaries.fetch_add(1)) + ".tmp";
        out = Fd(::openat(folder_.get(), temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0644));
        if (!out && errno != EEXIST) break;
    }
    if (!out) {
        // Saved at once, before a later call can change errno.
        int error = errno;
        temp_.clear();
        write_failed(error, "Cannot create a temporary file for " + relative);
    }
    // A destructor does not run for a constructor that throws: the
    // temporary goes here, so a full disk leaves no empty file behind.
    int error = 0;
    std::size_t done = 0;
    while (error == 0 && done < bytes.size()) {
        ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so it is treated as a full disk; otherwise the
        // loop would never end. After a short write of 6 out of 10 bytes, the next round asks for
        // the remaining 4.
        if (n <= 0) error = n < 0 ? errno : ENOSPC;
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    // The content must be on disk before place() renames it, or a crash could leave the final name
    // on a file with missing data.
    if (error == 0 && ::fsync(out.get()) != 0) error = errno;
    if (error != 0) {
        ::unlinkat(folder_.get(), temp_.c_str(), 0);
        write_failed(error, "Cannot write " + relative);
    }
}

StagedLibraryFile::~StagedLibraryFile() {
    if (!placed_ && !temp_.empty() && folder_) ::unlinkat(folder_.get(), temp_.c_str(), 0);
}

// Both names lie in the same held folder, so the rename is atomic: a reader opens either the old
// file or the complete new one.
void StagedLibraryFile::place() {
    if (::renameat(folder_.get(), temp_.c_str(), folder_.get(), name_.c_str()) != 0)
        write_failed(errno, "Cannot put " + name_ + " in place");
    // Set before the sync because the temporary name is already gone; a failing sync throws, but
    // nothing is left for the destructor to remove.
    placed_ = true;
    if (::fsync(folder_.get()) != 0) write_failed(errno, "Cannot sync the folder of " + name_);
}

std::filesystem::path write_library_file(Context& ctx, const std::string& relative, std::string_view bytes) {
    StagedLibraryFile file(ctx, relative, bytes);
    file.place();
    return ctx.library / relative;
}

std::optional<std::string> read_library_file(Context& ctx, const std::string& relative, std::size_t limit) {
    if (!library_path_problem(relative).empty()) return std::nullopt;
    auto [folder, name] = split(relative);
    Fd dir = open_library_folder(ctx, folder, false);
    if (!dir) return std::nullopt;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG check below
    // then turns it away.
    Fd in(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    // The checks use the open descriptor, not the name, so the file examined is the file read. A
    // size equal to `limit` still passes.
    if (!in || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > limit)
        return std::nullopt;
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(in.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // A file that shrank after fstat yields fewer bytes than its recorded size; the unread tail is
    // cut off.
    bytes.resize(done);
    return bytes;
}

void remove_stale_temporaries(Context& ctx, std::string_view folder) {
    Fd dir = open_library_folder(ctx, folder, false);
    if (!dir) return;
    // closedir closes the descriptor it was given, so the stream gets a duplicate and `dir` stays
    // open for the unlinkat calls.
    int listing = ::dup(dir.get());
    DIR* stream = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!stream) {
        if (listing >= 0) ::close(listing);
        return;
    }
    // Names are gathered first, so the folder does not change while readdir walks it.
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(stream)) {
        std::string_view name = entry->d_name;
        // Both ends must match: ".oxle-write-71-0.tmp" goes, ".oxle-notes" stays. Subfolders are
        // not searched.
        if (name.rfind(RESERVED_PREFIX, 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".tmp")
            stale.emplace_back(name);
    }
    ::closedir(stream);
    for (const auto& name : stale) ::unlinkat(dir.get(), name.c_str(), 0);
}

}  // namespace oxle::server
