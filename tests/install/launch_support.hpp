#pragma once
// Helpers shared by the process, launch and Minecraft launcher tests:
// scripts, waiting for a file that a started program writes, and a desktop
// that records what it was asked to do and (when told to) really starts
// programs.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "install/process.hpp"
#include "state/desktop.hpp"
#include "support/files.hpp"
#include "support/waiting.hpp"

namespace oxle::launch_test {

namespace fs = std::filesystem;

// A /bin/sh script with the given body, made executable (or not).
inline void write_script(const fs::path& path, const std::string& body, bool executable = true) {
    test::write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
}

// Waits until `path` exists; false when the hang deadline passed first.
inline bool wait_for_file(const fs::path& path) {
    return test::eventually([&] { return fs::exists(path); });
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

    void open_url(const std::string& url) override {
        std::lock_guard guard(mutex);
        urls.push_back(url);
    }
    void show_folder(const fs::path& folder) override {
        std::lock_guard guard(mutex);
        folders.push_back(folder);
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
    std::mutex mutex;
    std::vector<std::string> urls;
    std::vector<fs::path> folders;
    std::vector<StartRequest> starts;
    std::vector<long> pids;
};

}  // namespace oxle::launch_test
