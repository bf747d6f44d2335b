// Time from process start to the sign-in screen painted, and peak memory,
// offscreen: the client against a bare Qt window (the floor any Qt Widgets
// program pays), alternated, five runs each, medians and ratios printed.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <QApplication>
#include <QMainWindow>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "client/main.hpp"

namespace {

// The program starts itself again as a child for each sample and takes the time across the two
// processes. The parent notes the clock just before the start; the child builds its window, and an
// event filter prints the clock and peak memory at the first paint, then ends the event loop. The
// subtraction works because CLOCK_MONOTONIC is one clock for all processes of the machine. main
// gathers the samples of both modes and prints the medians.
long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Reports the moment `watched` first paints, with the peak memory so far.
class FirstPaint : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The filter sees the event before the widget does, so the time is that of the paint
        // starting. The flag keeps later paints from printing another line, which would spoil the
        // memory field the parent reads.
        if (event->type() == QEvent::Paint && !done) {
            done = true;
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            std::printf("%lld %ld\n", monotonic_ns(), usage.ru_maxrss);
            std::fflush(stdout);
            // Quitting is put off to the next turn of the event loop, so the paint in hand is
            // still delivered.
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return QObject::eventFilter(watched, event);
    }
    bool done = false;
};

int child(int argc, char** argv, bool ours) {
    QApplication app(argc, argv);
    FirstPaint probe;
    QMainWindow window;
    // Declared after the window, so it is destroyed first, while the window still exists.
    std::unique_ptr<oxle::App> controller;
    if (ours) {
        controller = std::make_unique<oxle::App>(&window);
        // The lookup comes straight after the constructor, so App has to build the panel there and
        // keep this object name.
        window.findChild<QWidget*>("signin_panel")->installEventFilter(&probe);
    } else {
        window.resize(1220, 800);
        window.installEventFilter(&probe);
    }
    window.show();
    return app.exec();
}

struct Sample {
    double ms;
    double mib;
};

Sample run_once(const QString& self, const char* mode, const QString& data) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // All runs share one temporary data folder, so the settings written by the warm-up are there
    // for the measured starts.
    env.insert("XDG_DATA_HOME", data);
    process.setProcessEnvironment(env);
    const long long start = monotonic_ns();
    process.start(self, {QStringLiteral("--child"), QString::fromLatin1(mode)});
    if (!process.waitForFinished(120000) || process.exitCode() != 0) {
        std::fprintf(stderr, "%s run failed: %s\n", mode, process.readAllStandardError().constData());
        std::exit(1);
    }
    const QStringList parts = QString::fromUtf8(process.readAllStandardOutput()).trimmed().split(' ');
    // The child's time is in nanoseconds and its memory in KiB. With a start of 4,800,000,000, the
    // line "5000000000 51200" gives 200 ms and 50 MiB.
    return {(parts.value(0).toLongLong() - start) / 1e6, parts.value(1).toDouble() / 1024.0};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Decided before the application object below is made, because a process may have just one and
    // the child creates its own QApplication.
    if (argc == 3 && std::string(argv[1]) == "--child")
        return child(argc, argv, std::string(argv[2]) == "client");
    QCoreApplication app(argc, argv);
    QTemporaryDir data;
    const QString self = QCoreApplication::applicationFilePath();
    constexpr int RUNS = 5;
    std::vector<double> ours_ms, ours_mib, bare_ms, bare_mib;
    run_once(self, "client", data.path());  // the first start imports and writes the settings
    for (int i = 0; i < RUNS; ++i) {
        const Sample bare = run_once(self, "bare", data.path());
        const Sample ours = run_once(self, "client", data.path());
        bare_ms.push_back(bare.ms);
        bare_mib.push_back(bare.mib);
        ours_ms.push_back(ours.ms);
        ours_mib.push_back(ours.mib);
    }
    const double oms = median(ours_ms), omib = median(ours_mib), bms = median(bare_ms),
                 bmib = median(bare_mib);
    std::printf("client start-up to sign-in screen painted (offscreen, median of %d)\n", RUNS);
    std::printf("  oxle-library sign-in : %7.1f ms  %6.1f MiB peak\n", oms, omib);
    std::printf("  bare Qt window (peer): %7.1f ms  %6.1f MiB peak\n", bms, bmib);
    std::printf("  ratio client/bare    : %7.2fx time  %5.2fx memory\n", oms / bms, omib / bmib);
    // The verdict is printed and does not change the exit code.
    std::printf("  aim: under 250 ms and under 80 MiB -> %s\n", oms < 250 && omib < 80 ? "met" : "NOT met");
    return 0;
}
