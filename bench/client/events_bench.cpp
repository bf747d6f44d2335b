// From a background thread's post to the action running on the interface
// thread: the client's event queue (App::post, as every async_call result
// takes) against a queued invocation on a plain QObject, the toolkit's own
// road across threads. Samples alternate between the two and are spread
// over the poll's period, so they land at every phase of its tick.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <QApplication>
#include <QMainWindow>
#include <QTemporaryDir>

#include "client/main.hpp"
#include "state/state.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int SAMPLES = 200;  // per side
constexpr double GOAL_MS = 16.0;

// One handed-over action at a time: the poster waits until it has run.
struct Handoff {
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
    Clock::time_point handled;

    void mark() {
        std::lock_guard guard(mutex);
        handled = Clock::now();
        done = true;
        ran.notify_all();
    }
    double wait_ms(Clock::time_point posted) {
        std::unique_lock lock(mutex);
        ran.wait(lock, [this] { return done; });
        done = false;
        return std::chrono::duration<double, std::milli>(handled - posted).count();
    }
};

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const auto at = std::size_t(share * double(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QTemporaryDir data;  // the client's data folder, outside the build folder
    if (!data.isValid()) return 1;
    oxle::StateOptions options;
    options.root = std::filesystem::path(data.path().toStdString()) / "OxleGameLibraryV2";
    options.legacy = std::filesystem::path(data.path().toStdString()) / "OxleGameLibrary";
    QMainWindow window;
    oxle::App app(&window, std::make_shared<oxle::State>(options));
    window.show();
    QObject peer;

    std::vector<double> ours;
    std::vector<double> theirs;
    Handoff handoff;
    std::thread poster([&] {
        std::mt19937 random(11);
        std::uniform_int_distribution<int> gap_ms(0, 40);
        for (int i = 0; i < 2 * SAMPLES; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(random)));
            const Clock::time_point posted = Clock::now();
            if (i % 2 == 0) {
                app.post([&handoff] { handoff.mark(); });
                ours.push_back(handoff.wait_ms(posted));
            } else {
                QMetaObject::invokeMethod(
                    &peer, [&handoff] { handoff.mark(); }, Qt::QueuedConnection);
                theirs.push_back(handoff.wait_ms(posted));
            }
        }
        QMetaObject::invokeMethod(&application, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    application.exec();
    poster.join();

    const double ours_median = percentile(ours, 0.5);
    const double peer_median = percentile(theirs, 0.5);
    const double ours_p99 = percentile(ours, 0.99);
    const double peer_p99 = percentile(theirs, 0.99);
    std::printf("post to handled, %d samples each (ms)\n", SAMPLES);
    std::printf("  event queue      median %8.3f  p99 %8.3f  max %8.3f\n", ours_median, ours_p99,
                percentile(ours, 1.0));
    std::printf("  queued invocation median %8.3f  p99 %8.3f  max %8.3f\n", peer_median, peer_p99,
                percentile(theirs, 1.0));
    const double ratio = ours_p99 > 0 ? peer_p99 / ours_p99 : 0;
    std::printf("goal event_latency_p99: ours %.3f ms, peer %.3f ms, ratio %.3f, goal %.0f ms: %s\n",
                ours_p99, peer_p99, ratio, GOAL_MS, ours_p99 <= GOAL_MS ? "met" : "NOT met");
    return 0;
}
