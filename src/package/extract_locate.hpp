#pragma once
// Finds where each member's data starts in a ZIP archive, so large members are
// read with plain positioned reads instead of through the ZIP library (which
// reads a stored member's bytes twice over to check their CRC-32 itself).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace oxle {

class MemberLocator {
  public:
    // Opens the archive and reads the local-header offset of every member from
    // its central directory. Throws PackageError when the directory is damaged
    // or does not list `members` members.
    MemberLocator(const std::filesystem::path& archive, std::uint64_t members);
    ~MemberLocator();
    MemberLocator(const MemberLocator&) = delete;
    MemberLocator& operator=(const MemberLocator&) = delete;

    // Offset of the first data byte of member `index`, checked against its
    // local header and so that `compressed_size` bytes from there lie in the file.
    std::uint64_t data_offset(std::uint64_t index, std::uint64_t compressed_size) const;

    // Reads up to `size` bytes at `offset`; fewer only at the end of the file.
    std::size_t read_at(std::uint64_t offset, char* into, std::size_t size) const;

  private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::vector<std::uint64_t> offsets_;
};

}  // namespace oxle
