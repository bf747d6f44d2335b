// A separate process for the crash test: installs one game through the real
// Library and reports its progress on standard output, one line per event,
// so the test can kill it with SIGKILL at chosen points.
//
//   crash_helper <data root> <origin> <game entry file>
//
// Lines: "phase <name>" when the job's phase changes, "write <file> begin" and
// "write <file> end" around every document write, "done" or "error <message>".
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "install/installer.hpp"
#include "install/library.hpp"
#include "install/packages.hpp"
#include "jobs/jobs.hpp"
#include "state/state.hpp"
#include "transport/transport.hpp"

namespace {

std::mutex out_mutex;

void report(const std::string& line) {
    std::lock_guard guard(out_mutex);
    std::string text = line + "\n";
    // Unbuffered, so a line is out before the next step can be killed.
    ssize_t ignored = ::write(STDOUT_FILENO, text.data(), text.size());
    (void)ignored;
}

class ReportingWriter : public oxle::FileWriter {
  public:
    void replace(const std::filesystem::path& path, std::string_view bytes) override {
        report("write " + path.filename().string() + " begin");
        FileWriter::replace(path, bytes);
        report("write " + path.filename().string() + " end");
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: crash_helper <data root> <origin> <game entry file>\n");
        return 2;
    }
    try {
        std::ifstream in(argv[3], std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        oxle::Json game = oxle::parse_json_limited(text.str());

        oxle::StateOptions options;
        options.root = std::filesystem::path(argv[1]);
        options.legacy = std::filesystem::path(argv[1]) / "no-legacy";
        options.assets = std::filesystem::path(argv[1]) / "no-assets";
        options.writer = std::make_shared<ReportingWriter>();
        oxle::State state(options);
        oxle::Transport net(argv[2]);
        oxle::Library library(state, net);
        oxle::Packages packages(net, state);

        oxle::Job job("crash", "Install · crash", {});
        std::atomic<bool> finished{false};
        std::thread watcher([&] {
            std::string last;
            while (!finished.load()) {
                std::string phase = job.current_phase();
                if (phase != last) {
                    report("phase " + phase);
                    last = phase;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        try {
            oxle::install(library, packages, game, job);
            finished = true;
            watcher.join();
            report("done");
            return 0;
        } catch (...) {
            finished = true;
            watcher.join();
            throw;
        }
    } catch (const std::exception& error) {
        report(std::string("error ") + error.what());
        return 1;
    }
}
