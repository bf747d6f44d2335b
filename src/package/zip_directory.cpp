#include "package/zip_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <zlib.h>

#include "package/package_error.hpp"
#include "package/zip_records.hpp"

namespace oxle {
namespace {

constexpr std::uint64_t END_SIZE = 22, LOCATOR_SIZE = 20, END64_SIZE = 56, CENTRAL_SIZE = 46;
// The end record, its longest comment and the ZIP64 locator before it.
constexpr std::uint64_t TAIL_SIZE = END_SIZE + 65535 + LOCATOR_SIZE;
constexpr std::uint64_t INT64_LIMIT = 0x7FFFFFFFFFFFFFFFULL;

// One end record's view: where its directory lies and how many members it declares.
struct Candidate {
    std::uint64_t offset = 0, size = 0, count = 0;
    bool zip64 = false;
    std::vector<DirectoryEntry> entries;
    std::vector<zip_record::Header> headers;  // what the span comparison needs
};

class File {
  public:
    File(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    // Reads exactly `size` bytes at `offset` or returns false.
    bool read(std::uint64_t offset, void* into, std::size_t size) const {
        if (offset > size_ || size > size_ - offset) return false;
        std::size_t got = 0;
        auto* out = static_cast<char*>(into);
        while (got < size) {
            const ssize_t n = ::pread(fd_, out + got, size - got, off_t(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            got += std::size_t(n);
        }
        return true;
    }

  private:
    int fd_;
    std::uint64_t size_;
};

// Reads a byte range 1 MiB at a time; a record never exceeds 46 + 3 * 65,535 bytes.
class Window {
  public:
    Window(const File& file, std::uint64_t begin, std::uint64_t end) : file_(file), end_(end), at_(begin) {}
    std::uint64_t left() const { return end_ - at_; }
    // The next `bytes` bytes, or nullptr when the range ends before them.
    const unsigned char* peek(std::uint64_t bytes) {
        if (bytes > left()) return nullptr;
        if (at_ < start_ || at_ + bytes > start_ + data_.size()) {
            start_ = at_;
            data_.resize(
                std::size_t(std::min<std::uint64_t>(std::max<std::uint64_t>(1 << 20, 3 * 65536), left())));
            if (!file_.read(start_, data_.data(), data_.size())) return nullptr;
        }
        return reinterpret_cast<const unsigned char*>(data_.data()) + (at_ - start_);
    }
    void skip(std::uint64_t bytes) { at_ += bytes; }

  private:
    const File& file_;
    std::uint64_t end_, at_, start_ = 0;
    std::string data_;
};

// The end record at `at` in `tail` (which starts at file offset `tail_start`).
std::optional<Candidate> end_record(const File& file, const std::string& tail, std::uint64_t tail_start,
                                    std::uint64_t at) {
    using zip_record::le;
    const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
    const unsigned char* end = t + at;
    Candidate c;
    if (at >= LOCATOR_SIZE && le(end - LOCATOR_SIZE, 4) == 0x07064b50) {
        const unsigned char* locator = end - LOCATOR_SIZE;
        // The locator's disk field is read as two 16-bit numbers, as the ZIP library does.
        std::uint32_t disks = std::uint32_t(le(locator + 4, 2)), disk = std::uint32_t(le(locator + 6, 2));
        const std::uint64_t record_at = le(locator + 8, 8);
        if (record_at > INT64_LIMIT || record_at + END64_SIZE > tail_start + at - LOCATOR_SIZE) return {};
        unsigned char record[END64_SIZE];
        if (!file.read(record_at, record, sizeof record) || le(record, 4) != 0x06064b50) return {};
        if (disks == 0xFFFF) disks = std::uint32_t(le(record + 16, 4));
        if (disk == 0xFFFF) disk = std::uint32_t(le(record + 20, 4));
        if (disks != 0 || disk != 0) return {};
        c.count = le(record + 24, 8);
        if (c.count != le(record + 32, 8)) return {};
        c.size = le(record + 40, 8);
        c.offset = le(record + 48, 8);
        if (c.offset > INT64_LIMIT || c.offset + c.size < c.offset ||
            c.offset + c.size > tail_start + record_at)
            return {};
        if (c.count > c.size / CENTRAL_SIZE) return {};
        c.zip64 = true;
    } else {
        if (le(end + 4, 4) != 0) return {};  // another disk
        c.count = le(end + 10, 2);
        if (c.count != le(end + 8, 2)) return {};
        c.size = le(end + 12, 4);
        c.offset = le(end + 16, 4);
    }
    if (c.offset + c.size > tail_start + at) return {};  // the directory runs into the end record
    const std::uint64_t comment = le(end + 20, 2);
    if (comment > tail.size() - at - END_SIZE) return {};
    if (c.offset >= tail_start && c.offset - tail_start + c.size > tail.size()) return {};
    return c;
}

// Walks the directory of `c`. A 16-bit count that wrapped is grown by 65,536
// whenever records remain after the declared count, unless the end record is
// a ZIP64 one.
bool walk(const File& file, Candidate& c, std::uint64_t max_members) {
    Window window(file, c.offset, c.offset + c.size);
    std::uint64_t expected = c.count;
    while (window.left() > 0) {
        if (c.entries.size() == expected) {
            if (c.zip64 || window.left() < CENTRAL_SIZE) break;
            expected += 0x10000;
        }
        if (c.entries.size() >= max_members) throw PackageError("Archive exceeds extraction limits.");
        const unsigned char* h = window.peek(CENTRAL_SIZE);
        if (!h) return false;
        const std::uint64_t length = zip_record::central_length(h);
        if (length == 0 || !(h = window.peek(length))) return false;
        zip_record::Header header;
        DirectoryEntry entry;
        if (!zip_record::parse(h, length, false, header, entry)) return false;
        c.entries.push_back(std::move(entry));
        c.headers.push_back(header);
        window.skip(length);
    }
    return c.entries.size() == expected && window.left() == 0;
}

// How much of the file the members of `c` span, checked against their local
// headers as the ZIP library does when two end records both read; -1 when a
// member does not fit or its local header disagrees.
std::int64_t span(const File& file, const Candidate& c) {
    std::uint64_t low = c.entries.empty() ? 0 : c.entries[0].offset, high = low;
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
        const DirectoryEntry& entry = c.entries[i];
        low = std::min(low, entry.offset);
        if (low > c.offset) return -1;
        high = std::max(high, entry.offset + entry.compressed + c.headers[i].name_length + 30);
        if (high > c.offset) return -1;
        unsigned char fixed[30];
        if (!file.read(entry.offset, fixed, sizeof fixed)) return -1;
        const std::uint64_t length = zip_record::local_length(fixed);
        if (length == 0) return -1;
        std::string local(length, '\0');
        if (!file.read(entry.offset, local.data(), length)) return -1;
        zip_record::Header header;
        DirectoryEntry seen;
        if (!zip_record::parse(reinterpret_cast<const unsigned char*>(local.data()), length, true, header,
                               seen) ||
            !zip_record::same_member(c.headers[i], entry, header, seen))
            return -1;
    }
    return std::int64_t(std::min<std::uint64_t>(high - low, INT64_LIMIT));
}

}  // namespace

ZipDirectory::ZipDirectory(const std::filesystem::path& archive, std::uint64_t max_members) {
    fd_ = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw PackageError(std::string("Could not read the package: ") + std::strerror(errno) + ".");
    try {
        struct stat info {};
        if (::fstat(fd_, &info) != 0) throw PackageError(DAMAGED_DIRECTORY);
        size_ = std::uint64_t(info.st_size);
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
        if (size_ == 0) return;  // an empty file is an empty archive
        if (size_ < END_SIZE) throw PackageError(DAMAGED_DIRECTORY);
        const File file(fd_, size_);
        const std::uint64_t tail_size = std::min(size_, TAIL_SIZE);
        const std::uint64_t tail_start = size_ - tail_size;
        std::string tail(tail_size, '\0');
        if (!file.read(tail_start, tail.data(), tail_size)) throw PackageError(DAMAGED_DIRECTORY);

        // Forward from the start of the tail (leaving room for a locator when
        // the tail is full), as the ZIP library scans.
        std::optional<Candidate> best;
        std::int64_t best_span = -1;
        for (std::uint64_t at = tail_size >= TAIL_SIZE ? LOCATOR_SIZE : 0; at + END_SIZE <= tail_size; ++at) {
            if (std::memcmp(tail.data() + at, "PK\5\6", 4) != 0) continue;
            std::optional<Candidate> next = end_record(file, tail, tail_start, at);
            if (!next || !walk(file, *next, max_members)) continue;
            if (!best) {
                best = std::move(next);
                best_span = 0;
                continue;
            }
            if (best_span <= 0) best_span = span(file, *best);
            const std::int64_t next_span = span(file, *next);
            if (best_span < next_span) {
                best = std::move(next);
                best_span = next_span;
            }
        }
        if (!best || best_span < 0) throw PackageError(DAMAGED_DIRECTORY);
        entries_ = std::move(best->entries);
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

ZipDirectory::~ZipDirectory() {
    if (fd_ >= 0) ::close(fd_);
}

void ZipDirectory::match_count(zip_int64_t count) const {
    if (count < 0 || std::uint64_t(count) != entries_.size()) throw PackageError(DAMAGED_DIRECTORY);
}

void ZipDirectory::match(std::uint64_t index, const char* raw_name, const zip_stat_t& stat) const {
    const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
    if (index >= entries_.size() || !raw_name || (stat.valid & needed) != needed)
        throw PackageError(DAMAGED_DIRECTORY);
    const DirectoryEntry& entry = entries_[index];
    if (std::string_view(raw_name) != zip_record::library_name(entry) || stat.size != entry.size ||
        stat.comp_size != entry.compressed || stat.crc != entry.crc || stat.comp_method != entry.method)
        throw PackageError(DAMAGED_DIRECTORY);
}

void ZipDirectory::match_data(std::uint64_t data_offset, zip_file_t* file,
                              std::uint64_t compressed_size) const {
    char ours[4096], theirs[sizeof ours];
    const std::size_t want = std::size_t(std::min<std::uint64_t>(sizeof ours, compressed_size));
    std::size_t got = 0;
    while (got < want) {
        const zip_int64_t n = zip_fread(file, theirs + got, want - got);
        if (n <= 0) break;
        got += std::size_t(n);
    }
    if (got != want || read_at(data_offset, ours, want) != want || std::memcmp(ours, theirs, want) != 0)
        throw PackageError(DAMAGED_DIRECTORY);
}

void ZipDirectory::drop_names() {
    for (DirectoryEntry& entry : entries_) std::string().swap(entry.name);
}

std::size_t ZipDirectory::read_at(std::uint64_t offset, char* into, std::size_t size) const {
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

std::uint64_t ZipDirectory::data_offset(std::uint64_t index, std::uint64_t compressed_size) const {
    if (index >= entries_.size()) throw PackageError(DAMAGED_DIRECTORY);
    const std::uint64_t offset = entries_[index].offset;
    unsigned char header[30];
    if (offset > size_ || read_at(offset, reinterpret_cast<char*>(header), 30) != 30 ||
        zip_record::le(header, 4) != 0x04034b50)
        throw PackageError(DAMAGED_DIRECTORY);
    const std::uint64_t data = offset + 30 + zip_record::le(header + 26, 2) + zip_record::le(header + 28, 2);
    if (data > size_ || compressed_size > size_ - data) throw PackageError(DAMAGED_DIRECTORY);
    return data;
}

}  // namespace oxle
