#pragma once
// Copies a stored or deflated archive member from its raw bytes: large reads,
// inflation straight into the write buffers, and, for large members, writing
// on a second thread while the next chunk is read and inflated.
#include <cstdint>
#include <memory>

#include <zip.h>

#include "package/extract.hpp"
#include "package/extract_inflate.hpp"
#include "package/extract_locate.hpp"

namespace oxle {

// Data is written 256 KiB at a time. Measured here against 64 KiB to 1 MiB
// writes of 1 GiB: the kernel spends least per byte at 256 KiB, and writes of
// 512 KiB and more often cost it five times as much (fresh page-cache memory in
// large blocks is slow to come by on virtual machines).
inline constexpr std::size_t WRITE_SIZE = 256 << 10;

// Members above this size are written by a thread of their own.
inline constexpr std::uint64_t THREADED_MEMBER = 2 * EXTRACT_CHUNK;

// Buffers and inflater reused from member to member of one extraction.
struct MemberBuffers {
    std::unique_ptr<char[]> out{new char[WRITE_SIZE]};
    std::unique_ptr<char[]> in;
    std::unique_ptr<Inflater> inflater;
    std::unique_ptr<MemberLocator> locator;  // opened at the first large member
};

// A member's raw (stored or compressed) bytes, read in order.
class RawSource {
  public:
    virtual ~RawSource() = default;
    // Reads up to `want` bytes; fewer only at the end of the member's data.
    virtual std::size_t read(char* into, std::size_t want) = 0;
};

// Through the ZIP library: a member opened with ZIP_FL_COMPRESSED.
class LibrarySource final : public RawSource {
  public:
    explicit LibrarySource(zip_file_t* file) : file_(file) {}
    std::size_t read(char* into, std::size_t want) override;

  private:
    zip_file_t* file_;
};

// Positioned reads of `size` bytes from `offset` in the archive.
class RangeSource final : public RawSource {
  public:
    RangeSource(const MemberLocator& locator, std::uint64_t offset, std::uint64_t size)
        : locator_(locator), offset_(offset), left_(size) {}
    std::size_t read(char* into, std::size_t want) override;

  private:
    const MemberLocator& locator_;
    std::uint64_t offset_, left_;
};

// Whether copy_raw can take the member `stat` describes: stored or deflated,
// not encrypted, with its compressed size and CRC-32 known. Others go through
// the ZIP library's own reader.
bool raw_copy_supported(const zip_stat_t& stat);

// Checks made when the member is opened, before its file is created: stored
// data shorter than the declared size is inconsistent, as the ZIP library says.
void check_raw_member(const zip_stat_t& stat);

// Copies the member whose raw bytes `source` reads into `fd`: never
// more than its declared size, its CRC-32 checked at the end, the job
// checkpoint passed before every EXTRACT_CHUNK bytes are handed on. Throws
// PackageError with the ZIP reader's words, filesystem_error for write
// failures, Cancelled from the checkpoint.
void copy_raw(RawSource& source, const zip_stat_t& stat, const ArchiveMember& member, int fd,
              MemberBuffers& buffers, Job* job);

// Throws PackageError("Could not read the package: <the ZIP library's words>.").
[[noreturn]] void zip_failure(zip_error_t* error);
[[noreturn]] void zip_failure(zip_t* archive);
[[noreturn]] void zip_failure_code(int code, int system_code = 0);

}  // namespace oxle
