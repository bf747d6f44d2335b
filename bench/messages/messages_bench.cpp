// The conversation window on a conversation of 500 messages, offscreen,
// against the reference server: the conversation is made through the
// server's own interface, fetched once, and handed to the window as a
// fetched reply would be; timed from that hand-over until the transcript has
// painted. The peer is a bare text box given the same transcript text (the
// floor any window showing it pays). Memory is the peak over the idle,
// signed-in client. Medians of five runs, ratios, and the machine's load.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include "client/main.hpp"
#include "client/messages.hpp"
#include "state/state.hpp"
#include "support/server_process.hpp"
#include "transport/transport.hpp"

using namespace oxle;
using Clock = std::chrono::steady_clock;

namespace {

// The ticket's opening body counts as message 0, so make_conversation posts one ticket and 499
// replies, and main checks the fetched conversation against this same number.
constexpr int MESSAGES = 500;
constexpr int RUNS = 5;
// Both passwords reach the server through its environment in main and are used again to sign in,
// so the two sides have to share these constants.
constexpr const char* MEMBER_PASSWORD = "member-pass-123";
constexpr const char* ADMIN_PASSWORD = "admin-pass-456";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A /proc/self/status figure in MiB ("VmRSS", "VmHWM").
double status_mib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The kernel writes a line such as "VmRSS:   204800 kB". stod skips the blanks after the colon
    // and stops at the unit, and 204800 / 1024 gives 200 MiB. Adding the colon to the key keeps a
    // longer key with the same start from matching. A key that is not found gives 0.
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return 0;
}

// Resets the peak so later readings measure from now.
void reset_peak() {
    // Writing 5 here makes the kernel set VmHWM back to the current resident size. The temporary
    // stream is closed at the end of the statement, so the reset has happened before the caller
    // goes on.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Sorts its own copy, so the caller's list keeps its order. Five values give index 2, the true
// middle; an even count would give the upper of the two middle ones. The list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

// Notes when the watched widget first paints.
class FirstPaint : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The filter runs before the widget handles the event, but spin tests the flag after
        // processEvents has returned, so the time taken includes the painting. The base class
        // returns false, which lets the event go on to the widget.
        if (event->type() == QEvent::Paint && !painted) painted = true;
        return QObject::eventFilter(watched, event);
    }
    bool painted = false;
};

// Runs the event loop until `done`, at most `ms` milliseconds; false on time-out.
template <class Done>
bool spin(Done done, int ms = 60000) {
    // The condition is tested once more after the loop, so one that comes true in the last slice
    // still counts. A condition that stays false turns this into a plain wait with events running,
    // which main uses to let the windows settle.
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

// A conversation of MESSAGES messages from the member and the administrator.
std::int64_t make_conversation(oxle::test::ServerProcess& server, const std::string& member,
                               const std::string& admin) {
    const std::string member_token = server.login(member, MEMBER_PASSWORD);
    const std::string admin_token = server.login(admin, ADMIN_PASSWORD);
    const std::string line = "The launcher stops at the splash screen after the last update; ";
    // The length cycles with i % 4: message 0 holds the line once, message 3 four times, message 4
    // once again. The text depends on i alone, so each run of the benchmark builds the same
    // conversation.
    auto body = [&](int i) {
        std::string text = "Message " + std::to_string(i) + ": ";
        for (int n = 0; n < 1 + i % 4; ++n) text += line;
        return text + "\nA second paragraph with more detail about what was tried.";
    };
    const auto made = server.call(
        "POST", "/api/v2/tickets", member_token,
        oxle::test::json{
            {"kind", "bug"}, {"subject", "A long conversation"}, {"body", body(0)}, {"game_id", ""}});
    if (made.status != 201) throw std::runtime_error("creating the ticket failed: " + made.body);
    // The replies are addressed by this id, so the ticket has to exist before the loop starts.
    const std::int64_t id = made.value()["id"].get<std::int64_t>();
    // Starts at 1 because body(0) went out with the ticket. Odd replies come from the
    // administrator and even ones from the member, so the two take turns.
    for (int i = 1; i < MESSAGES; ++i) {
        const auto reply =
            server.call("POST", "/api/v2/tickets/" + std::to_string(id) + "/replies",
                        i % 2 ? admin_token : member_token, oxle::test::json{{"body", body(i)}});
        if (reply.status != 201) throw std::runtime_error("a reply failed: " + reply.body);
    }
    return id;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    oxle::test::ReferenceServer server({{"OXLE_DEMO_MEMBER_PASSWORD", MEMBER_PASSWORD},
                                        {"OXLE_DEMO_ADMIN_PASSWORD", ADMIN_PASSWORD},
                                        {"OXLE_PBKDF2_ITERATIONS", "1000"}});
    const std::int64_t id = make_conversation(server.process(), server.member().first, server.admin().first);

    // Declared ahead of the window and the App, so it is destroyed after them and the folder
    // outlives both.
    QTemporaryDir data;
    StateOptions options;
    options.root = std::filesystem::path(data.path().toStdString()) / "OxleGameLibraryV2";
    options.legacy = std::filesystem::path(data.path().toStdString()) / "OxleGameLibrary";
    QMainWindow window;
    App app(&window, std::make_shared<State>(options));
    window.show();
    // The form is filled in by object name, so a widget renamed in the client has to be renamed
    // here as well.
    window.findChild<QLineEdit*>("origin_entry")->setText(QString::fromStdString(server.origin()));
    window.findChild<QLineEdit*>("username_entry")->setText(QString::fromStdString(server.member().first));
    window.findChild<QLineEdit*>("password_entry")->setText(QLatin1String(MEMBER_PASSWORD));
    window.findChild<QPushButton*>("signin_button")->click();
    // Looks the sidebar up afresh on each pass, because it does not exist until the sign-in has
    // gone through.
    if (!spin([&] { return window.findChild<QWidget*>("sidebar") != nullptr; })) {
        std::fprintf(stderr, "signing in failed\n");
        return 1;
    }
    app.navigate(QStringLiteral("Messages"));
    spin([] { return false; }, 500);  // let the section settle

    // Fetched outside the timed loop, so network and server time stay out of the figures, and each
    // run gets the same Json.
    const Json ticket = app.net->api("/api/v2/tickets/" + std::to_string(id)).value_or(Json());
    if (json_member(ticket, "messages").size() != std::size_t(MESSAGES)) {
        std::fprintf(stderr, "the conversation holds %zu messages\n", json_member(ticket, "messages").size());
        return 1;
    }
    // Read just before the peak is reset, so both figures start from the same idle client.
    const double idle_rss = status_mib("VmRSS");
    reset_peak();

    std::vector<double> ours, peer;
    QString transcript;
    for (int run = 0; run < RUNS; ++run) {
        FirstPaint probe;
        // Started before the window is built, so construction and filling count as well as
        // painting.
        const auto start = Clock::now();
        app.ticket_window(ticket);
        QWidget* opened = nullptr;
        // A window closed in an earlier run may still be among the children under the same name,
        // so the visible one is taken.
        for (QWidget* widget : window.findChildren<QWidget*>(QStringLiteral("ticket_window")))
            if (widget->isVisible()) opened = widget;
        auto* box = opened ? opened->findChild<QPlainTextEdit*>("ticket_transcript") : nullptr;
        if (!box) return 1;
        // A QPlainTextEdit draws its text on its viewport, so the paint is watched there and not
        // on the box itself.
        box->viewport()->installEventFilter(&probe);
        if (!spin([&] { return probe.painted; })) return 1;
        ours.push_back(ms_since(start));
        // Copied after the time is taken, so the copy is not part of the figure.
        transcript = box->toPlainText();
        opened->close();
        spin([] { return false; }, 50);

        FirstPaint bare_probe;
        const auto bare_start = Clock::now();
        // Timed from construction to paint like the window above. The parent with the Window flag
        // makes it a top-level window of its own, and WA_DeleteOnClose frees it, so it must not be
        // used after close().
        auto* bare = new QPlainTextEdit(&window);
        bare->setWindowFlag(Qt::Window);
        bare->setAttribute(Qt::WA_DeleteOnClose);
        bare->resize(680, 640);
        bare->setReadOnly(true);
        bare->setPlainText(transcript);
        bare->viewport()->installEventFilter(&bare_probe);
        bare->show();
        if (!spin([&] { return bare_probe.painted; })) return 1;
        peer.push_back(ms_since(bare_start));
        bare->close();
        spin([] { return false; }, 50);
    }
    // The peak was reset once before the loop, so this covers the conversation windows and the
    // bare boxes of all runs together.
    const double peak = status_mib("VmHWM");
    const double o = median(ours), p = median(peer);
    std::printf("conversation of %d messages (%lld characters), reply handed over to transcript painted\n",
                MESSAGES, static_cast<long long>(transcript.size()));
    std::printf("  conversation window        : %7.1f ms (median of %d)\n", o, RUNS);
    std::printf("  bare text box (peer)       : %7.1f ms\n", p);
    std::printf("  ratio window/bare          : %7.2fx\n", o / p);
    std::printf("  memory: idle client %.1f MiB, peak with the windows %.1f MiB, over idle %.1f MiB\n",
                idle_rss, peak, peak - idle_rss);
    // Both limits must hold and both are strict: 120 ms with 45 MiB is met, exactly 150 ms is not.
    // The ratio to the bare box is printed but not judged.
    std::printf("  aim: under 150 ms and under 60 MiB over idle -> %s\n",
                o < 150 && peak - idle_rss < 60 ? "met" : "NOT met");
    std::printf("  load average: %s\n", loadavg().c_str());
    return 0;
}
