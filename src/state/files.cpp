#include "state/files.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace oxle {

void FileDescriptor::reset(int fd) noexcept {
    if (fd_ >= 0) close();
    fd_ = fd;
}

int FileDescriptor::close() noexcept {
    if (fd_ < 0) return 0;
#if defined(_WIN32)
    const int result = ::_close(release());
#else
    const int result = ::close(release());
#endif
    return result == 0 ? 0 : errno;
}

void sync_folder(const std::filesystem::path& folder) {
#if !defined(_WIN32)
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
