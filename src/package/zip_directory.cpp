/*
 * Reads a ZIP archive's central directory straight from the file and tells, for each entry in
 * directory order, whether its raw name holds a NUL byte. The end record is looked for backwards
 * from the end of the file, its values give way to the ZIP64 record's where needed, and they then
 * locate the entries to walk. A record that cannot be read or does not fit ends in the same
 * PackageError.
 */
#include "package/zip_directory.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "package/package_error.hpp"

namespace oxle {
namespace {

constexpr const char* DAMAGED = "Could not read the package: its file list is damaged.";

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// ZIP stores the lowest byte first, so this starts from the last: 50 4b 01 02 gives 0x02014b50
// whatever the machine's byte order.
std::uint64_t le(const unsigned char* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

void read_at(std::FILE* file, std::uint64_t offset, void* into, std::size_t size) {
    if (fseeko(file, off_t(offset), SEEK_SET) != 0 || std::fread(into, 1, size, file) != size)
        throw PackageError(DAMAGED);
}

}  // namespace

std::vector<bool> names_with_nul(const std::filesystem::path& archive) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(archive.c_str(), "rb"));
    if (!file) throw PackageError(DAMAGED);
    if (fseeko(file.get(), 0, SEEK_END) != 0) throw PackageError(DAMAGED);
    const std::uint64_t size = std::uint64_t(ftello(file.get()));
    // An end record without a comment takes 22 bytes; this also keeps the search's starting index
    // from going negative.
    if (size < 22) throw PackageError(DAMAGED);

    // The end record sits within the last 22 + 65,535 bytes (its comment).
    const std::uint64_t tail_size = std::min<std::uint64_t>(size, 22 + 65535);
    std::string tail(tail_size, '\0');
    read_at(file.get(), size - tail_size, tail.data(), tail_size);
    const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
    std::int64_t end = -1;
    // The comment length at offset 20 must fit in the tail, which passes over many chance
    // signatures. In a 100-byte file, a record at 70 may have a comment of 8 bytes but not 9.
    for (std::int64_t i = std::int64_t(tail_size) - 22; i >= 0; --i)
        if (le(t + i, 4) == 0x06054b50 && std::uint64_t(i) + 22 + le(t + i + 20, 2) <= tail_size) {
            end = i;
            break;
        }
    if (end < 0) throw PackageError(DAMAGED);
    std::uint64_t entries = le(t + end + 10, 2);
    std::uint64_t directory_size = le(t + end + 12, 4);
    std::uint64_t directory_offset = le(t + end + 16, 4);
    // Turns the index in the tail into a file offset: in a 100,000-byte file the tail starts at
    // 34,443, so index 65,535 is offset 99,978.
    const std::uint64_t end_offset = size - tail_size + std::uint64_t(end);
    // All-ones fields mean the real values may be in a ZIP64 record, found through the 20-byte
    // locator just before this one. Without a locator the values stand, since 65,535 can be a true
    // count.
    if (entries == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
        if (end_offset < 20) throw PackageError(DAMAGED);
        unsigned char locator[20];
        read_at(file.get(), end_offset - 20, locator, sizeof locator);
        if (le(locator, 4) == 0x07064b50) {
            unsigned char record[56];
            read_at(file.get(), le(locator + 8, 8), record, sizeof record);
            if (le(record, 4) != 0x06064b50) throw PackageError(DAMAGED);
            entries = le(record + 32, 8);
            directory_size = le(record + 40, 8);
            directory_offset = le(record + 48, 8);
        }
    }
    // Subtracting avoids the wrap-around that adding two 64-bit values from the file could cause.
    if (directory_offset > size || directory_size > size - directory_offset) throw PackageError(DAMAGED);

    std::vector<bool> result;
    // The count comes from the file, so the memory reserved in advance is capped at 1,048,576
    // entries; beyond that the vector grows as entries are really read.
    result.reserve(std::size_t(std::min<std::uint64_t>(entries, 1 << 20)));
    if (fseeko(file.get(), off_t(directory_offset), SEEK_SET) != 0) throw PackageError(DAMAGED);
    std::uint64_t left = directory_size;
    std::string name;
    for (std::uint64_t i = 0; i < entries; ++i) {
        unsigned char header[46];
        if (left < sizeof header || std::fread(header, 1, sizeof header, file.get()) != sizeof header ||
            le(header, 4) != 0x02014b50)
            throw PackageError(DAMAGED);
        const std::uint64_t name_length = le(header + 28, 2);
        // The extra field and the comment follow the name and are stepped over to reach the next
        // header.
        const std::uint64_t skip = le(header + 30, 2) + le(header + 32, 2);
        left -= sizeof header;
        if (left < name_length + skip) throw PackageError(DAMAGED);
        name.resize(name_length);
        if (std::fread(name.data(), 1, name_length, file.get()) != name_length) throw PackageError(DAMAGED);
        if (skip && fseeko(file.get(), off_t(skip), SEEK_CUR) != 0) throw PackageError(DAMAGED);
        left -= name_length + skip;
        result.push_back(std::memchr(name.data(), 0, name.size()) != nullptr);
    }
    return result;
}

}  // namespace oxle
