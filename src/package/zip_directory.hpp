#pragma once
// The one reading of a ZIP archive's central directory that package handling
// uses besides the ZIP library. It picks the end record the ZIP library picks
// (the first usable one scanning forward through the last 64 KiB, replaced by a
// later one only when that spans more of the file), walks the directory as far
// as it goes (writers that wrap the 16-bit member count instead of writing
// ZIP64 records), keeps the raw names (the library turns NUL bytes into
// spaces) and the local header offsets (the library does not tell them), and
// is then held against the library's own view of every member.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <zip.h>

namespace oxle {

inline constexpr const char* DAMAGED_DIRECTORY = "Could not read the package: its file list is damaged.";

struct DirectoryEntry {
    std::string name;            // the name as the ZIP library reads it, raw bytes (NULs kept)
    bool nul = false;            // the name holds a NUL byte
    bool unicode_field = false;  // the name came from an Info-ZIP Unicode path field
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0, compressed = 0;
    std::uint64_t offset = 0;  // of the local header
};

class ZipDirectory {
  public:
    // Opens the archive and reads its directory. Throws PackageError with
    // DAMAGED_DIRECTORY when no usable directory is found, or with the limit
    // message when it lists more than `max_members` members.
    ZipDirectory(const std::filesystem::path& archive, std::uint64_t max_members);
    ~ZipDirectory();
    ZipDirectory(const ZipDirectory&) = delete;
    ZipDirectory& operator=(const ZipDirectory&) = delete;

    const std::vector<DirectoryEntry>& entries() const { return entries_; }

    // Throws PackageError(DAMAGED_DIRECTORY) unless the ZIP library lists as
    // many members, and for member `index` the same name bytes (`raw_name`,
    // read with ZIP_FL_ENC_RAW), sizes, CRC-32 and method (`stat`).
    void match_count(zip_int64_t count) const;
    void match(std::uint64_t index, const char* raw_name, const zip_stat_t& stat) const;

    // Frees the names once they have been checked.
    void drop_names();

    // Offset of the first data byte of member `index`, checked against its
    // local header and so that `compressed_size` bytes from there lie in the file.
    std::uint64_t data_offset(std::uint64_t index, std::uint64_t compressed_size) const;

    // Throws PackageError(DAMAGED_DIRECTORY) unless the first bytes of the
    // member data at `data_offset` are the first bytes the ZIP library reads
    // from `file` (the member opened with ZIP_FL_COMPRESSED, not read yet):
    // the library does not tell where it found the member, so this shows it.
    void match_data(std::uint64_t data_offset, zip_file_t* file, std::uint64_t compressed_size) const;

    // Reads up to `size` bytes at `offset`; fewer only at the end of the file.
    std::size_t read_at(std::uint64_t offset, char* into, std::size_t size) const;

    std::uint64_t file_size() const { return size_; }

  private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::vector<DirectoryEntry> entries_;
};

}  // namespace oxle
