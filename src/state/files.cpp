/*
 * Opens, reads and syncs through the platform's descriptor calls, turning a failed call into a
 * std::system_error built from errno. open_for_reading returns an owning FileDescriptor whose
 * get() can feed read_fully, while sync_folder holds a short-lived one of its own that is closed
 * even when it throws.
 */
#include "state/files.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace oxle {

// `fd` must not be the descriptor already held: it would be closed and then kept.
void FileDescriptor::reset(int fd) noexcept {
    if (fd_ >= 0) close();
    fd_ = fd;
}

int FileDescriptor::close() noexcept {
    if (fd_ < 0) return 0;
#if defined(_WIN32)
    const int result = ::_close(release());
#else
    // release() sets fd_ to -1 before the call, so a failed close is never tried again on a number
    // the system may have reused.
    const int result = ::close(release());
#endif
    return result == 0 ? 0 : errno;
}

FileDescriptor open_for_reading(const std::filesystem::path& path) {
#if defined(_WIN32)
    FileDescriptor file(::_wopen(path.c_str(), _O_RDONLY | _O_BINARY));
#else
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
#endif
    if (!file.valid())
        throw std::system_error(errno, std::generic_category(), "Could not open " + path.string());
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return file;
}

std::size_t read_fully(int fd, char* out, std::size_t size, const std::filesystem::path& path) {
    std::size_t filled = 0;
    while (filled < size) {
#if defined(_WIN32)
        const auto step = static_cast<unsigned>(std::min<std::size_t>(size - filled, 1U << 30));
        const int got = ::_read(fd, out + filled, step);
#else
        const ssize_t got = ::read(fd, out + filled, size - filled);
#endif
        if (got < 0) {
            // A signal arrived before any data did, so nothing is lost by reading again.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "Could not read " + path.string());
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

void sync_folder(const std::filesystem::path& folder) {
#if !defined(_WIN32)
    // The parent path of a bare file name is empty and means the current folder.
    const std::filesystem::path target = folder.empty() ? std::filesystem::path(".") : folder;
    FileDescriptor dir(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || (::fsync(dir.get()) != 0 && errno != EINVAL)) {
        throw std::system_error(errno, std::generic_category(),
                                "Could not sync " + target.filename().string());
    }
#else
    (void)folder;  // NTFS makes a completed rename durable itself.
#endif
}

}  // namespace oxle
