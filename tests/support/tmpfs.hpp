#pragma once
// A small tmpfs mounted for one test (full-disk cases) and unmounted (detached)
// with the object. Mounting needs root: tests check mounted() and skip with the
// reason (problem(), or the errno in error()) when the system refused.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace oxle::test {

class TmpfsMount {
  public:
    // `options` as for mount(8), for example "size=4m,mode=0700".
    TmpfsMount(const std::filesystem::path& where, const std::string& options) : where_(where) {
        std::filesystem::create_directories(where);
        if (::geteuid() != 0) {
            error_ = EPERM;
            problem_ = "mounting a small tmpfs needs root";
            return;
        }
        mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_) {
            error_ = errno;
            problem_ = std::string("could not mount a tmpfs: ") + std::strerror(error_);
        }
    }
    ~TmpfsMount() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool mounted() const { return mounted_; }
    // Why it is not mounted.
    const std::string& problem() const { return problem_; }
    int error() const { return error_; }

  private:
    std::filesystem::path where_;
    bool mounted_ = false;
    std::string problem_;
    int error_ = 0;
};

}  // namespace oxle::test
