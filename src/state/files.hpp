#pragma once
// Small file helpers every module shares: an owned file descriptor, a guard
// that runs a clean-up however a scope ends, whole-block reads, and the
// folder sync that makes renames durable.
#include <cstddef>
#include <filesystem>
#include <utility>

namespace oxle {

// Owns one open file descriptor (or none: -1) and closes it when it goes out
// of scope. Move-only.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (ignoring errors) and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now and reports how: 0, or the errno of a failed close (a
    // deferred write error). The descriptor is gone either way.
    int close() noexcept;

  private:
    int fd_ = -1;
};

// Runs `action` when the scope ends, unless dismissed first. The action must
// not throw.
template <class Action>
class ScopeGuard {
  public:
    explicit ScopeGuard(Action action) : action_(std::move(action)) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ~ScopeGuard() {
        if (active_) action_();
    }
    void dismiss() { active_ = false; }

  private:
    Action action_;
    bool active_ = true;
};

// Opens `path` for reading. Throws std::system_error ("Could not open
// {path}") when it cannot be opened.
FileDescriptor open_for_reading(const std::filesystem::path& path);

// Reads from `fd` until `size` bytes are in `out` or the file ends (short
// reads are possible on some file systems) and returns how many arrived.
// Throws std::system_error ("Could not read {path}") on a read error.
std::size_t read_fully(int fd, char* out, std::size_t size, const std::filesystem::path& path);

// Makes completed renames and new entries in `folder` durable. Throws
// std::system_error ("Could not sync {folder name}") when the folder cannot be
// opened or flushed; a file system that cannot flush folders at all counts
// as done.
void sync_folder(const std::filesystem::path& folder);

}  // namespace oxle
