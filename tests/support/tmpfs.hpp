#pragma once
// A small tmpfs mounted for one test and unmounted (detached) afterwards.
// Mounting needs root; a test checks mounted() and skips with error() when
// the system refused.
#include <cerrno>
#include <filesystem>
#include <string>

#include <sys/mount.h>

namespace oxle::test {

class TmpfsMount {
  public:
    TmpfsMount(const std::filesystem::path& where, const std::string& options) : where_(where) {
        std::filesystem::create_directories(where);
        mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
        error_ = errno;
    }
    ~TmpfsMount() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

  private:
    std::filesystem::path where_;
    bool mounted_ = false;
    int error_ = 0;
};

}  // namespace oxle::test
