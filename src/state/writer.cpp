/*
 * Replaces a file by writing a ".tmp" neighbour and renaming it over the target, so readers find
 * the old or the new content. Errors before or during the rename remove the temporary file and
 * throw; on the POSIX side, errors after it are only logged. The temporary name depends on the
 * target alone, so two calls for one path must not overlap; State::write ensures this for its
 * callers with its lock.
 */
#include <cerrno>
#include <string>
#include <system_error>

#include "state/files.hpp"
#include "state/log.hpp"
#include "state/state.hpp"

#if defined(_WIN32)
#include <fstream>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace oxle {
namespace {

[[noreturn]] void fail(int error, const fs::path& path) {
    throw std::system_error(error, std::generic_category(), "Could not write " + path.filename().string());
}

}  // namespace

void FileWriter::replace(const fs::path& path, std::string_view bytes) {
    fs::path tmp = path;
    tmp += ".tmp";
#if defined(_WIN32)
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            std::error_code ignored;
            fs::remove(tmp, ignored);
            // The stream tells only that it failed, not why, so EIO stands for the cause.
            fail(EIO, path);
        }
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw std::system_error(ec, "Could not write " + path.filename().string());
    }
#else
    int error = 0;
    {
        FileDescriptor file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!file.valid()) {
            fail(errno, path);
        }
        const char* data = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0 && error == 0) {
            // write may take fewer bytes than asked, so data and left move on by n. An interrupted
            // call changes neither and is tried again.
            ssize_t n = ::write(file.get(), data, left);
            if (n < 0) {
                if (errno != EINTR) {
                    error = errno;
                }
                continue;
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        // The bytes must be on disk before the rename makes them the document.
        if (error == 0 && ::fsync(file.get()) != 0) {
            error = errno;
        }
        if (error == 0) {
            // Closing can still report a failed write, so it must succeed before the rename.
            error = file.close();
        }
    }
    if (error == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved before unlink runs, because that call may change errno.
        error = errno;
    }
    if (error != 0) {
        ::unlink(tmp.c_str());
        fail(error, path);
    }
    // The rename has made the new bytes the document: a folder that cannot be
    // flushed afterwards leaves it in place, so the write counts as done.
    try {
        sync_after_rename(path.parent_path());
    } catch (const std::exception& failure) {
        log_warning("oxle.state", std::string(failure.what()) + " after writing " + path.filename().string());
    }
#endif
}

void FileWriter::sync_after_rename(const fs::path& folder) {
    sync_folder(folder);
}

}  // namespace oxle
