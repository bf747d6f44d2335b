#pragma once
// The library folder: files members fetch by their library path.
#include "server.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace oxle::server {

// Empty when `relative` is an acceptable library path: relative, "/"-separated,
// no empty, "." or ".." component, no backslash and no NUL.
std::string library_path_problem(std::string_view relative);
// The origin-relative address of a library file: "/api/v2/files?path=" and the form-encoded path.
std::string library_file_address(std::string_view relative);
std::string form_encode(std::string_view text);

// Names starting with this belong to the server's own temporary files: never
// served, listed or accepted as an upload target.
inline constexpr std::string_view RESERVED_PREFIX = ".oxle-";
// True when a part of `relative` starts with RESERVED_PREFIX.
bool reserved_library_path(std::string_view relative);

// An owned descriptor, closed with the object.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

// Opens the library folder `relative` ("" for the library itself) beneath the
// held library folder one part at a time, never through a link and never
// through anything but folders; with `create`, missing folders are made.
// An invalid Fd with errno set when it cannot (ELOOP for a link, ENOTDIR).
Fd open_library_folder(Context& ctx, std::string_view relative, bool create);

// A library file written under a temporary name beside its place, synced,
// and renamed into place only by `place()`; the temporary goes otherwise.
// Full disks throw StorageFull; other failures std::runtime_error.
class StagedLibraryFile {
  public:
    StagedLibraryFile(Context& ctx, const std::string& relative, std::string_view bytes);
    ~StagedLibraryFile();
    StagedLibraryFile(const StagedLibraryFile&) = delete;
    StagedLibraryFile& operator=(const StagedLibraryFile&) = delete;
    // Renames over whatever has the name (a link is replaced, never followed)
    // and syncs the folder, so the rename survives a crash.
    void place();

  private:
    Fd folder_;
    std::string name_, temp_;
    bool placed_ = false;
};

// Writes a library file through a staged file; returns its full path.
std::filesystem::path write_library_file(Context& ctx, const std::string& relative, std::string_view bytes);
// The library file's bytes, opened beneath the library without links; empty
// optional when it is missing, not a regular file or larger than `limit`.
std::optional<std::string> read_library_file(Context& ctx, const std::string& relative, std::size_t limit);
// Removes the server's temporary files left in a library folder by a crash.
void remove_stale_temporaries(Context& ctx, std::string_view folder);

}  // namespace oxle::server
