#pragma once
// Helpers shared by the process, launch and Minecraft launcher tests: a
// throwaway folder, small files, waiting for a file that a started program
// writes, and a desktop that records what it was asked to do and (when told
// to) really starts programs.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "install/process.hpp"
#include "state/desktop.hpp"

namespace oxle::launch_test {

namespace fs = std::filesystem;

// An owner-only folder with a unique name, removed with its contents at the end.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "oxle-launch-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = fs::canonical(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& child) const { return path_ / child; }

  private:
    fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("could not write " + path.string());
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A /bin/sh script with the given body, made executable (or not).
inline void write_script(const fs::path& path, const std::string& body, bool executable = true) {
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
}

// Waits until `path` exists, polling, for at most `limit`. Returns whether it appeared.
inline bool wait_for_file(const fs::path& path, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct StartRequest {
    std::vector<std::string> argv;
    fs::path cwd;
    fs::path output;
};

// Records every request; starts programs for real when `really_start` is set.
class RecordingDesktop : public Desktop {
  public:
    explicit RecordingDesktop(bool really_start = false) : really_start(really_start) {}

    bool open_url(const std::string& url) override {
        std::lock_guard guard(mutex);
        urls.push_back(url);
        return !refuse;
    }
    bool show_folder(const fs::path& folder) override {
        std::lock_guard guard(mutex);
        folders.push_back(folder);
        return !refuse;
    }
    void start_detached(const std::vector<std::string>& argv, const fs::path& cwd,
                        const fs::path& output = {}) override {
        if (on_start) on_start();
        {
            std::lock_guard guard(mutex);
            starts.push_back({argv, cwd, output});
        }
        if (!failure.empty()) throw std::runtime_error(failure);
        if (really_start) pids.push_back(start_detached_process(argv, cwd, output));
    }

    bool really_start;
    std::function<void()> on_start;  // runs first, on every start
    std::string failure;             // when set, every start fails with this message
    bool refuse = false;             // when set, the URL opener and the folder view refuse
    std::mutex mutex;
    std::vector<std::string> urls;
    std::vector<fs::path> folders;
    std::vector<StartRequest> starts;
    std::vector<long> pids;
};

}  // namespace oxle::launch_test
