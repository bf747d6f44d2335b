/*
 * Parses a ZIP archive's central directory independently of the ZIP library and keeps each
 * member's local-header offset, so that raw member data can be read directly by position. The
 * constructor does all the parsing: it finds the end record in the file's tail, follows the ZIP64
 * records if needed, then walks the directory through a buffered window. Afterwards data_offset
 * turns a member index into a data position, and read_at fetches the bytes. Structures that
 * contradict each other or the file size raise PackageError.
 */
#include "package/extract_locate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "package/package_error.hpp"

namespace oxle {
namespace {

constexpr const char* DAMAGED = "Could not read the package: its file list is damaged.";

// Builds a little-endian number from its highest byte down, for at most 8 bytes. The bytes 50 4b
// 05 06 give 0x06054b50.
std::uint64_t le(const unsigned char* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

}  // namespace

// Loops because pread may return less than asked; a short result therefore means the end of the
// file, which callers detect by comparing sizes. The explicit offset leaves the descriptor's own
// position untouched.
std::size_t MemberLocator::read_at(std::uint64_t offset, char* into, std::size_t size) const {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd_, into + got, size - got, off_t(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw PackageError(std::string("Could not read the package: ") + std::strerror(errno) + ".");
        }
        if (n == 0) break;
        got += std::size_t(n);
    }
    return got;
}

MemberLocator::MemberLocator(const std::filesystem::path& archive, std::uint64_t members) {
    fd_ = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw PackageError(std::string("Could not read the package: ") + std::strerror(errno) + ".");
    // The destructor does not run when a constructor throws, so the handler below has to close the
    // descriptor.
    try {
        struct stat info {};
        if (::fstat(fd_, &info) != 0) throw PackageError(DAMAGED);
        size_ = std::uint64_t(info.st_size);
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
        // An end record without a comment is 22 bytes, the least any ZIP archive can hold.
        if (size_ < 22) throw PackageError(DAMAGED);

        // The end record sits within the last 22 + 65,535 bytes (its comment).
        const std::uint64_t tail_size = std::min<std::uint64_t>(size_, 22 + 65535);
        std::string tail(tail_size, '\0');
        if (read_at(size_ - tail_size, tail.data(), tail_size) != tail_size) throw PackageError(DAMAGED);
        const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
        std::int64_t end = -1;
        // Searches backwards so that the last fitting record wins. The signature alone is not
        // enough, as its bytes can occur in other data: the comment length at +20 must also fit in
        // the tail. Without a comment, the first position tried matches, since 22 + 0 bytes reach
        // exactly to the end.
        for (std::int64_t i = std::int64_t(tail_size) - 22; i >= 0; --i)
            if (le(t + i, 4) == 0x06054b50 && std::uint64_t(i) + 22 + le(t + i + 20, 2) <= tail_size) {
                end = i;
                break;
            }
        if (end < 0) throw PackageError(DAMAGED);
        std::uint64_t entries = le(t + end + 10, 2);
        std::uint64_t directory_size = le(t + end + 12, 4);
        std::uint64_t directory_offset = le(t + end + 16, 4);
        // Converts the position within the tail to one in the file, where the ZIP64 locator is
        // looked up.
        const std::uint64_t end_offset = size_ - tail_size + std::uint64_t(end);
        // A field at its maximum says that the real value is in the ZIP64 record, whose 20-byte
        // locator directly precedes the end record. If no locator is there, the plain values
        // stand, so 65,535 can also be a true count.
        if ((entries == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) &&
            end_offset >= 20) {
            unsigned char locator[20];
            if (read_at(end_offset - 20, reinterpret_cast<char*>(locator), 20) != 20)
                throw PackageError(DAMAGED);
            if (le(locator, 4) == 0x07064b50) {
                unsigned char record[56];
                if (read_at(le(locator + 8, 8), reinterpret_cast<char*>(record), 56) != 56 ||
                    le(record, 4) != 0x06064b50)
                    throw PackageError(DAMAGED);
                entries = le(record + 32, 8);
                directory_size = le(record + 40, 8);
                directory_offset = le(record + 48, 8);
            }
        }
        // Matching the caller's count keeps indexes aligned and bounds the reserve below. The
        // offset is tested first so that the subtraction cannot wrap.
        if (entries != members || directory_offset > size_ || directory_size > size_ - directory_offset)
            throw PackageError(DAMAGED);

        offsets_.reserve(std::size_t(entries));
        // The directory is read 1 MiB at a time; a record never exceeds 46 + 3 * 65,535 bytes.
        constexpr std::size_t WINDOW = 1 << 20, RECORD_MAX = 46 + 3 * 65535;
        std::string window;
        std::uint64_t window_start = directory_offset, at = directory_offset;
        const std::uint64_t directory_end = directory_offset + directory_size;
        // Makes the window hold `bytes` bytes from `at`, rereading from `at` when they are not all
        // there. A refill covers 1 MiB or the rest of the directory, so the largest record,
        // 196,651 bytes, always fits. It may move the buffer and invalidate pointers into it.
        auto ensure = [&](std::uint64_t bytes) {
            if (at + bytes > directory_end) throw PackageError(DAMAGED);
            if (at >= window_start && at + bytes <= window_start + window.size()) return;
            window_start = at;
            window.resize(std::size_t(
                std::min<std::uint64_t>(std::max<std::uint64_t>(WINDOW, RECORD_MAX), directory_end - at)));
            if (read_at(at, window.data(), window.size()) != window.size()) throw PackageError(DAMAGED);
        };
        for (std::uint64_t i = 0; i < entries; ++i) {
            // The fixed 46 bytes come first because they hold the lengths that give the full
            // record size.
            ensure(46);
            const auto* h = reinterpret_cast<const unsigned char*>(window.data() + (at - window_start));
            if (le(h, 4) != 0x02014b50) throw PackageError(DAMAGED);
            const std::uint64_t name_length = le(h + 28, 2), extra_length = le(h + 30, 2),
                                comment_length = le(h + 32, 2);
            const std::uint64_t record = 46 + name_length + extra_length + comment_length;
            ensure(record);
            // Taken again because the second ensure may have refilled the window.
            h = reinterpret_cast<const unsigned char*>(window.data() + (at - window_start));
            std::uint64_t offset = le(h + 42, 4);
            if (offset == 0xFFFFFFFF) {
                // The ZIP64 extra field holds, in order, the sizes that overflowed and then the offset.
                const unsigned char* extra = h + 46 + name_length;
                bool found = false;
                for (std::uint64_t e = 0; e + 4 <= extra_length;) {
                    const std::uint64_t id = le(extra + e, 2), length = le(extra + e + 2, 2);
                    // A field that overruns the extra data ends the search, and the missing offset
                    // is then reported as damage.
                    if (e + 4 + length > extra_length) break;
                    if (id == 0x0001) {
                        // Only sizes at their 32-bit maximum take up 8 bytes here. With both at
                        // the maximum, skip is 16 and the field must have at least 24 bytes; with
                        // neither, the offset comes first.
                        std::uint64_t skip = 0;
                        if (le(h + 24, 4) == 0xFFFFFFFF) skip += 8;
                        if (le(h + 20, 4) == 0xFFFFFFFF) skip += 8;
                        if (skip + 8 > length) throw PackageError(DAMAGED);
                        offset = le(extra + e + 4 + skip, 8);
                        found = true;
                        break;
                    }
                    e += 4 + length;
                }
                if (!found) throw PackageError(DAMAGED);
            }
            // One entry per record, in directory order, so the position in offsets_ is the member
            // index.
            offsets_.push_back(offset);
            at += record;
        }
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

MemberLocator::~MemberLocator() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint64_t MemberLocator::data_offset(std::uint64_t index, std::uint64_t compressed_size) const {
    if (index >= offsets_.size()) throw PackageError(DAMAGED);
    const std::uint64_t offset = offsets_[index];
    unsigned char header[30];
    if (offset > size_ || read_at(offset, reinterpret_cast<char*>(header), 30) != 30 ||
        le(header, 4) != 0x04034b50)
        throw PackageError(DAMAGED);
    // The lengths come from the local header because its extra data may differ in size from the
    // directory's. An offset of 1,000 with an 8-byte name and 28 extra bytes gives 1,066.
    const std::uint64_t data = offset + 30 + le(header + 26, 2) + le(header + 28, 2);
    // Subtracting from size_ instead of adding to data avoids overflow with a huge declared size.
    if (data > size_ || compressed_size > size_ - data) throw PackageError(DAMAGED);
    return data;
}

}  // namespace oxle
