// The administrator inbox with 5,000 tickets, offscreen. The tickets are
// posted through the reference server's API by a member before the runs.
// Each run is a fresh client process that signs in as the administrator:
// "inbox" opens the Administration section and times from the inbox reply
// reaching the interface thread's queue to the table painted; "idle" signs in
// and stays on the library (the peer). Alternated, five runs each; medians,
// the memory over the idle client and the ratio printed.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>

#include "admin/admin_desk.hpp"
#include "client/main.hpp"
#include "support/files.hpp"
#include "support/server_process.hpp"

namespace {

constexpr int TICKETS = 5000;
constexpr int RUNS = 5;
constexpr const char* ADMIN_PASSWORD = "bench-admin-pass";
constexpr const char* MEMBER_PASSWORD = "bench-member-pass";

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// ru_maxrss is in KiB on Linux. It holds the highest resident size since the process started and
// never falls, so each measured client needs a process of its own.
double peak_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// Runs the event loop until `done` or the deadline; false on the deadline.
template <class Done>
bool spin_until(Done done, int timeout_ms) {
    const long long end = monotonic_ns() + timeout_ms * 1000000LL;
    // The condition is tested before any event is processed and before the deadline, so one that
    // already holds returns true at once.
    while (!done()) {
        if (monotonic_ns() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class PaintProbe : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Zero stands for no paint yet, so only the first paint after a reset is kept. The time is
        // taken as the event reaches the filter; the base class then returns false, which lets the
        // widget go on and paint.
        if (event->type() == QEvent::Paint && !painted) painted = monotonic_ns();
        return QObject::eventFilter(watched, event);
    }
    long long painted = 0;
};

// Plays one client run and reports through one line on standard output and its exit code: 0 for a
// result, 2 when the sidebar did not appear within 60 s, 3 when the table was not filled or
// painted in time. run_once treats any code but 0 as a failure.
int child(int argc, char** argv, const std::string& mode, const std::string& origin,
          const std::string& admin) {
    QApplication application(argc, argv);
    QMainWindow window;
    oxle::App app(&window, nullptr, nullptr, oxle::add_admin_screens);
    window.resize(1220, 800);
    window.show();
    window.findChild<QLineEdit*>("origin_entry")->setText(QString::fromStdString(origin));
    window.findChild<QLineEdit*>("username_entry")->setText(QString::fromStdString(admin));
    window.findChild<QLineEdit*>("password_entry")->setText(QLatin1String(ADMIN_PASSWORD));
    window.findChild<QPushButton*>("signin_button")->click();
    if (!spin_until([&] { return window.findChild<QWidget*>("sidebar") != nullptr; }, 60000)) return 2;
    // Let the library's first screen and its covers settle.
    app.stop_polling();
    long long quiet_since = monotonic_ns();
    // Settled means a full second without an event in the queue, and each handled batch restarts
    // that second. After 30 s the run goes on either way.
    spin_until(
        [&] {
            if (app.events->size() > 0) {
                app.poll();
                app.stop_polling();
                quiet_since = monotonic_ns();
            }
            return monotonic_ns() - quiet_since > 1000000000LL;
        },
        30000);
    if (mode == "idle") {
        std::printf("0 %.1f\n", peak_mib());
        return 0;
    }
    app.navigate(QStringLiteral("Administration"));
    app.stop_polling();
    // navigate() has to have built the table by the time it returns, since the probe goes on its
    // viewport at once. The viewport is the widget that receives an item view's paint events.
    auto* inbox = window.findChild<QTreeWidget*>("admin_inbox");
    PaintProbe probe;
    inbox->viewport()->installEventFilter(&probe);
    long long arrived = 0;
    const bool filled = spin_until(
        [&] {
            // The first event seen starts the clock and later ones leave it alone. The paint time
            // is cleared before each poll, so a paint that came before the last rows does not
            // count: with events at 10 and 30 ms and paints at 20 and 45 ms, the result is 45 - 10
            // = 35 ms.
            if (app.events->size() > 0) {
                if (!arrived) arrived = monotonic_ns();
                probe.painted = 0;
                app.poll();
                app.stop_polling();
            }
            return inbox->topLevelItemCount() >= TICKETS;
        },
        60000);
    if (!filled || !spin_until([&] { return probe.painted != 0; }, 10000)) return 3;
    std::printf("%.2f %.1f %d\n", (probe.painted - arrived) / 1e6, peak_mib(), inbox->topLevelItemCount());
    return 0;
}

struct Sample {
    double ms;
    double mib;
    int rows;
};

Sample run_once(const QString& self, const char* mode, const std::string& origin, const std::string& admin) {
    // A new data directory for each run keeps one client's saved state from reaching the next. It
    // is declared before the process and so removed after it.
    QTemporaryDir data;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_DATA_HOME", data.path());
    process.setProcessEnvironment(env);
    process.start(self, {QStringLiteral("--child"), QString::fromLatin1(mode), QString::fromStdString(origin),
                         QString::fromStdString(admin)});
    // The child's own waits add up to 60 + 30 + 60 + 10 = 160 s, so it normally gives up with its
    // own exit code before this limit.
    if (!process.waitForFinished(180000) || process.exitCode() != 0) {
        std::fprintf(stderr, "%s run failed (%d): %s\n", mode, process.exitCode(),
                     process.readAllStandardError().constData());
        std::exit(1);
    }
    // A line such as "12.34 210.5 5000" becomes 12.34 ms, 210.5 MiB and 5000 rows. An idle child
    // prints only two fields, and the absent row count reads as 0.
    const QStringList parts = QString::fromUtf8(process.readAllStandardOutput()).trimmed().split(' ');
    return {parts.value(0).toDouble(), parts.value(1).toDouble(), parts.value(2).toInt()};
}

double median(std::vector<double> values) {
    // Sorts a copy, so main can still print the runs in the order they were made. With five values
    // the result is index 2; an empty vector is not allowed.
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    // The child branch comes first because a process may hold only one application object, and the
    // child needs a full QApplication where the parent gets by with QCoreApplication.
    if (argc == 5 && std::string(argv[1]) == "--child") return child(argc, argv, argv[2], argv[3], argv[4]);
    QCoreApplication application(argc, argv);
    oxle::test::TempFolder folder;
    auto server = oxle::test::start_demo(
        folder.path() / "data",
        {{"OXLE_DEMO_ADMIN_PASSWORD", ADMIN_PASSWORD}, {"OXLE_DEMO_MEMBER_PASSWORD", MEMBER_PASSWORD}});
    const std::string admin = server->account("demo administrator: ").first;
    const std::string member = server->account("demo member: ").first;
    const std::string token = server->login(member, MEMBER_PASSWORD);

    const long long start = monotonic_ns();
    const char* kinds[] = {"bug", "game_request", "feature"};
    for (int i = 0; i < TICKETS; ++i) {
        const oxle::test::json body{
            {"kind", kinds[i % 3]},
            {"subject", "Generated ticket " + std::to_string(i) + " about the library"},
            {"body", "Ticket body " + std::to_string(i) + "\nwith a second line."}};
        const auto reply = server->call("POST", "/api/v2/tickets", token, body);
        // A single refused ticket ends the program: the inbox child waits for all 5,000 rows and
        // would otherwise run into its 60 s limit.
        if (reply.status != 201 && reply.status != 200) {
            std::fprintf(stderr, "ticket %d refused: %d %s\n", i, reply.status, reply.body.c_str());
            return 1;
        }
    }
    std::printf("generated %d tickets through the API in %.1f s\n", TICKETS, (monotonic_ns() - start) / 1e9);

    const QString self = QCoreApplication::applicationFilePath();
    std::vector<double> times, inbox_mib, idle_mib;
    int rows = 0;
    // Taking the two modes in turn lets a slow change in the machine's load touch both series
    // alike.
    for (int i = 0; i < RUNS; ++i) {
        const Sample idle = run_once(self, "idle", server->origin(), admin);
        const Sample inbox = run_once(self, "inbox", server->origin(), admin);
        idle_mib.push_back(idle.mib);
        inbox_mib.push_back(inbox.mib);
        times.push_back(inbox.ms);
        rows = inbox.rows;
    }
    const double ms = median(times), ours = median(inbox_mib), idle = median(idle_mib);
    std::printf("administrator inbox of %d tickets (offscreen, median of %d)\n", rows, RUNS);
    std::printf("  reply in the queue to table painted : %7.1f ms (runs:", ms);
    for (double t : times) std::printf(" %.1f", t);
    std::printf(")\n  peak memory, inbox open            : %7.1f MiB\n", ours);
    std::printf("  peak memory, idle client (peer)     : %7.1f MiB\n", idle);
    std::printf("  over the idle client                : %7.1f MiB  (ratio %.2fx)\n", ours - idle,
                ours / idle);
    // Both limits have to hold: 120 ms with 70 MiB more prints "NOT met".
    std::printf("  aim: under 150 ms and under 60 MiB more -> %s\n",
                ms < 150 && ours - idle < 60 ? "met" : "NOT met");
    std::printf("  /proc/loadavg: %s\n", loadavg().c_str());
    return 0;
}
