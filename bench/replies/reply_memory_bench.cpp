// The client's memory for each large reply a hostile server can send, with
// the server's reply replaced by a proxy in front of the reference server.
// Each run is a fresh client process, offscreen, that signs in, settles,
// resets its peak (clear_refs) and opens the screen that shows the reply; it
// prints its resident size before, its peak while the screen shows, and its
// resident size after the screen closed. The peer is the reply's own size on
// the wire: the goal is a growth of at most 8 times it, and the memory back
// within that once the screen is closed. For the conversation and the ticket
// list, a bare text box and a bare table (parsing the reply where it shows
// it) given the same text are the naive peers. A long name comes with the sign-in
// itself, so its growth is counted over a sign-in with the usual name.
// Medians of three runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>

#include "admin/admin_desk.hpp"
#include "client/dialogs.hpp"
#include "client/main.hpp"
#include "support/files.hpp"
#include "support/hostile_proxy.hpp"
#include "support/server_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using oxle::test::json;

// An odd count, so that median() lands on a real middle sample: index 3 / 2 = 1 of the sorted
// three.
constexpr int RUNS = 3;
constexpr int CONVERSATION_MESSAGES = 1000;  // 8,000 bytes each in 80-character lines: under the 8 MiB cap
// TICKETS and USERS size the generated replies and also mark when the child's table counts as
// complete, so the generator and the wait stay in step when either value changes.
constexpr int TICKETS = 100000;
constexpr int USERS = 50000;
constexpr std::size_t NAME_BYTES = 1 << 20;
constexpr const char* ADMIN_PASSWORD = "bench-admin-pass";
constexpr const char* MEMBER_PASSWORD = "bench-member-pass";

// A field of /proc/self/status in MiB.
double status_mib(const char* field) {
    // `field` must include the colon, as in "VmRSS:". The match is on the start of the line, and
    // std::stod then reads the rest, skipping the blanks and stopping at the unit; without the
    // colon it would meet ":" and throw. The kernel reports KiB, hence the division. A field that
    // is not there gives 0.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1024.0;
    return 0;
}

// Writing 5 sets VmHWM back to the current resident size, so the next peak read covers just what
// happened since. The temporary stream closes, and so flushes, at the end of the statement.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Runs the event loop until `done` holds, and returns false once the time is up. The condition is
// tested before the clock, so one that already holds returns true without handling an event. The
// short sleep keeps an idle wait from spinning at full speed.
template <class Done>
bool spin_until(Done done, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (Clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Lets the interface run for `ms`, so that pending layout, painting and replies are finished
// before memory is read. The extra second on the limit means the condition ends the wait, not the
// timeout.
void settle(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    spin_until([&] { return Clock::now() > end; }, ms + 1000);
    // processEvents() alone does not deliver deferred deletions, so widgets released with
    // deleteLater() would still count as memory in use. They are delivered here by name, and a
    // last pass handles whatever their destruction posted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// Declared ahead because both naive peers build the same text that main() gives the proxy to
// serve, without going through the network.
std::string conversation();
std::string tickets();

// A naive peer for a list: a bare table of three columns given the same rows,
// read from the same reply text.
int bare_table(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.resize(1220, 800);
    window.show();
    settle(300);
    // The window is already up and settled, so the toolkit's own start-up cost is in the baseline
    // and not in the growth.
    const double before = status_mib("VmRSS:");
    reset_peak();
    {
        auto* table = new QTreeWidget(&window);
        table->setColumnCount(3);
        table->setGeometry(20, 60, 1000, 600);
        // The rows are gathered first and added in one call. The parsed list ends with the inner
        // block, before the table takes the rows over, so parsed JSON and filled table do not
        // overlap in full.
        QList<QTreeWidgetItem*> rows;
        {
            const oxle::Json list = oxle::Json::parse(tickets());
            for (const oxle::Json& ticket : list)
                rows.append(new QTreeWidgetItem(
                    QStringList{QString::fromStdString(ticket["subject"].get<std::string>()),
                                QString::fromStdString(ticket["kind"].get<std::string>()),
                                QString::fromStdString(ticket["status"].get<std::string>())}));
        }
        table->addTopLevelItems(rows);
        // A child widget added after its parent was shown stays hidden until it is shown itself;
        // without this the table would never be painted.
        table->show();
    }
    settle(300);
    const double peak = status_mib("VmHWM:");
    std::printf("%.1f %.1f %.1f\n", before, peak, status_mib("VmRSS:"));
    return 0;
}

// A naive peer for a conversation: a bare text box in a window of the
// conversation window's size, given the same transcript text.
int bare_text_box(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.resize(680, 640);
    window.show();
    settle(300);
    const double before = status_mib("VmRSS:");
    reset_peak();
    {
        // The parsed ticket and the joined text both live until the end of this block, so the peak
        // holds them together with the box's own document. They are gone before the last reading,
        // while the box, owned by the window, remains.
        const oxle::Json ticket = oxle::Json::parse(conversation());
        QString text;
        for (const oxle::Json& message : ticket["messages"])
            text += QString::fromStdString(message["username"].get<std::string>()) + QStringLiteral(" (") +
                    QString::fromStdString(message["role"].get<std::string>()) + QStringLiteral(")\n") +
                    QString::fromStdString(message["body"].get<std::string>()) + QStringLiteral("\n\n");
        auto* box = new QPlainTextEdit(&window);
        box->setGeometry(20, 60, 640, 400);
        box->setReadOnly(true);
        box->setPlainText(text);
        box->show();
    }
    settle(300);
    const double peak = status_mib("VmHWM:");
    std::printf("%.1f %.1f %.1f\n", before, peak, status_mib("VmRSS:"));
    return 0;
}

// Signs in through the real form, opens the screen that `mode` names, closes it again, and prints
// baseline, peak and final size in MiB. Exit code 2 means that the sign-in never brought up the
// sidebar, 3 that the screen never filled; run_once treats both as a failed run.
int child(int argc, char** argv, const std::string& mode, const std::string& origin, const std::string& name,
          const std::string& password) {
    QApplication application(argc, argv);
    // A box would wait for a click: it is reported and answered instead.
    oxle::dialogs::set_hook([](const oxle::dialogs::Request& request) {
        // Goes to stderr because stdout must carry nothing but the three numbers that run_once
        // parses.
        std::fprintf(stderr, "box: %s\n", request.text.left(200).toUtf8().constData());
        return oxle::dialogs::Answer{false, {}};
    });
    QMainWindow window;
    oxle::App app(&window, nullptr, nullptr, oxle::add_admin_screens);
    window.resize(1220, 800);
    window.show();
    window.findChild<QLineEdit*>("origin_entry")->setText(QString::fromStdString(origin));
    window.findChild<QLineEdit*>("username_entry")->setText(QString::fromStdString(name));
    window.findChild<QLineEdit*>("password_entry")->setText(QString::fromStdString(password));
    settle(300);
    // This baseline, taken before the click, is the one that counts for "username", where the
    // large reply arrives during the sign-in itself. The other modes replace it below, which
    // leaves the sign-in out of their growth.
    double before = status_mib("VmRSS:");
    reset_peak();
    window.findChild<QPushButton*>("signin_button")->click();
    if (!spin_until([&] { return window.findChild<QWidget*>("sidebar") != nullptr; }, 60000)) return 2;
    std::fprintf(stderr, "signed in\n");
    settle(500);
    if (mode != "username") {
        before = status_mib("VmRSS:");
        reset_peak();
    }
    bool shown = true;
    if (mode == "conversation") {
        // The number must match the path given to the proxy in main() and the id written by
        // conversation().
        app.open_ticket(777);
        shown = spin_until(
            [&] {
                auto* box = window.findChild<QPlainTextEdit*>("ticket_transcript");
                // An empty document already counts one character, so a test for more than zero
                // would pass too early. The body of the first message alone brings 8,000.
                return box && box->document()->characterCount() > 1000;
            },
            60000);
    } else if (mode == "tickets") {
        app.navigate(QStringLiteral("Messages"));
        shown = spin_until(
            [&] {
                auto* table = window.findChild<QTreeWidget*>("messages_table");
                return table && table->topLevelItemCount() >= TICKETS;
            },
            60000);
    } else if (mode == "users") {
        app.navigate(QStringLiteral("Administration"));
        settle(300);
        // Measured again now that the Administration page is up, so that the page's own cost is
        // not charged to the accounts reply.
        before = status_mib("VmRSS:");
        reset_peak();
        window.findChild<QPushButton*>("admin_users")->click();
        shown = spin_until(
            [&] {
                auto* table = window.findChild<QTreeWidget*>("accounts_table");
                return table && table->topLevelItemCount() >= USERS;
            },
            60000);
    }
    if (!shown) return 3;
    std::fprintf(stderr, "shown\n");
    settle(300);
    // Read while the screen is still open, before any closing work can add to the peak.
    const double peak = status_mib("VmHWM:");
    if (mode == "conversation" || mode == "users") {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->objectName() == QLatin1String("ticket_window") ||
                top->objectName() == QLatin1String("accounts_window"))
                top->close();
        // Searches the main window's descendants as well; isWindow() leaves alone any widget of
        // that name that is embedded in a page.
        for (QWidget* top : window.findChildren<QWidget*>())
            if (top->isWindow() && (top->objectName() == QLatin1String("ticket_window") ||
                                    top->objectName() == QLatin1String("accounts_window")))
                top->close();
    } else if (mode == "tickets") {
        // The ticket list is a page of the main window, not a window to close, so it is left by
        // going to another page.
        app.navigate(QStringLiteral("Library"));
    } else {
        window.findChild<QPushButton*>("signout_button")->click();
        spin_until([&] { return window.findChild<QWidget*>("sidebar") == nullptr; }, 30000);
    }
    // Also delivers the deferred deletions of what was just closed, which has to happen before the
    // final size is read.
    settle(500);
    std::printf("%.1f %.1f %.1f\n", before, peak, status_mib("VmRSS:"));
    return 0;
}

// All three in MiB. main() takes peak - before as the growth and after - before as what was kept.
struct Sample {
    double before = 0, peak = 0, after = 0;
};

Sample run_once(const QString& self, const std::string& mode, const std::string& origin,
                const std::string& name, const char* password) {
    // A new folder for each run serves as both data and configuration home, so no run starts with
    // settings or cached files from an earlier one. It is removed on return.
    QTemporaryDir data;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_DATA_HOME", data.path());
    env.insert("XDG_CONFIG_HOME", data.path());
    process.setProcessEnvironment(env);
    // With the program name these five arguments make the argc of 6 that main() checks for, and
    // their order is the one it reads them in.
    process.start(self,
                  {QStringLiteral("--child"), QString::fromStdString(mode), QString::fromStdString(origin),
                   QString::fromStdString(name), QString::fromLatin1(password)});
    // A timeout and a non-zero exit end the same way: the child's stderr is shown and the whole
    // benchmark stops, so a median is never taken over fewer than RUNS samples.
    if (!process.waitForFinished(120000) || process.exitCode() != 0) {
        process.kill();
        process.waitForFinished();
        std::fprintf(stderr, "%s run failed (%d): %s\n", mode.c_str(), process.exitCode(),
                     process.readAllStandardError().constData());
        std::exit(1);
    }
    const QStringList parts = QString::fromUtf8(process.readAllStandardOutput()).trimmed().split(' ');
    return {parts.value(0).toDouble(), parts.value(1).toDouble(), parts.value(2).toDouble()};
}

// Takes its own copy to sort, so the caller's order is kept. `values` must not be empty; {5, 1, 3}
// gives 3, and an even count would give the upper of the two middle values.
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

std::string conversation() {
    json messages = json::array();
    // Grows by 80 bytes a turn and stops at exactly 8,000, which is 100 lines. In JSON each
    // newline becomes two characters, so a body takes 8,100 bytes and the thousand about 8.1 MB,
    // still below 8 MiB (8,388,608 bytes) with the other fields added.
    std::string body;
    while (body.size() < 8000) body += std::string(79, 'x') + "\n";
    for (int i = 0; i < CONVERSATION_MESSAGES; ++i)
        messages.push_back({{"username", "member"}, {"role", i % 2 ? "admin" : "member"}, {"body", body}});
    return json{{"id", 777},
                {"subject", "A long conversation"},
                {"kind", "bug"},
                {"status", "open"},
                {"messages", messages}}
        .dump();
}

std::string tickets() {
    json list = json::array();
    const char* kinds[] = {"bug", "game_request", "feature"};
    for (int i = 0; i < TICKETS; ++i)
        list.push_back({{"id", i + 1},
                        {"subject", "Generated ticket " + std::to_string(i)},
                        {"kind", kinds[i % 3]},
                        {"status", "open"}});
    return list.dump();
}

// Every fiftieth account is an administrator, 1,000 of the 50,000, and every seventh is disabled,
// so the table shows both roles and both states.
std::string users() {
    json list = json::array();
    for (int i = 0; i < USERS; ++i)
        list.push_back({{"id", i + 10},
                        {"username", "user-" + std::to_string(i)},
                        {"role", i % 50 ? "member" : "admin"},
                        {"enabled", i % 7 != 0},
                        {"created_at", "2026-12-01T10:00:00Z"}});
    return list.dump();
}

}  // namespace

int main(int argc, char** argv) {
    // The two bare modes must be tested before the general one: child() would take their names as
    // a mode too, and would sign in instead of measuring the peer.
    if (argc == 6 && std::string(argv[1]) == "--child" && std::string(argv[2]) == "bare")
        return bare_text_box(argc, argv);
    if (argc == 6 && std::string(argv[1]) == "--child" && std::string(argv[2]) == "bare-table")
        return bare_table(argc, argv);
    if (argc == 6 && std::string(argv[1]) == "--child")
        return child(argc, argv, argv[2], argv[3], argv[4], argv[5]);
    QCoreApplication application(argc, argv);
    oxle::test::TempFolder folder;
    auto server = oxle::test::start_demo(
        folder.path() / "data",
        {{"OXLE_DEMO_ADMIN_PASSWORD", ADMIN_PASSWORD}, {"OXLE_DEMO_MEMBER_PASSWORD", MEMBER_PASSWORD}});
    const std::string admin = server->account("demo administrator: ").first;
    const std::string member = server->account("demo member: ").first;
    oxle::test::HostileProxy proxy(server->origin());
    // The signed-in account as the server describes it, with a 1 MiB name.
    const std::string token = server->login(member, MEMBER_PASSWORD);
    // Starts from the server's real answer and changes the name alone, so the remaining fields are
    // still what the client gets at a usual sign-in.
    json me = server->call("GET", "/api/v2/me", token).value();
    me["username"] = std::string(NAME_BYTES, 'n');

    // One row of the benchmark: the request to answer, the reply to give, and the account to sign
    // in with. An empty body means that the proxy gets no prepared answer.
    struct Case {
        std::string mode, method, path, body, name;
        const char* password;
    };
    // "signin" has to come before "username", because its medians are subtracted from the later
    // case.
    const std::vector<Case> cases = {
        {"signin", "GET", "/api/v2/me", "", member, MEMBER_PASSWORD},
        {"conversation", "GET", "/api/v2/tickets/777", conversation(), member, MEMBER_PASSWORD},
        {"bare", "GET", "/api/v2/tickets/777", conversation(), member, MEMBER_PASSWORD},
        {"tickets", "GET", "/api/v2/tickets", tickets(), member, MEMBER_PASSWORD},
        {"bare-table", "GET", "/api/v2/tickets", tickets(), member, MEMBER_PASSWORD},
        {"users", "GET", "/api/v2/admin/users", users(), admin, ADMIN_PASSWORD},
        {"username", "GET", "/api/v2/me", me.dump(), member, MEMBER_PASSWORD},
    };
    const QString self = QCoreApplication::applicationFilePath();
    std::vector<std::string> goals;
    std::printf("the client's memory per large reply (offscreen, median of %d fresh processes)\n", RUNS);
    double signin_grown = 0, signin_kept = 0;
    for (const Case& one : cases) {
        // Drops the previous case's prepared answer, which would otherwise stay in force for this
        // one.
        proxy.clear();
        if (!one.body.empty()) proxy.answer(one.method, one.path, {200, "application/json", one.body, {}});
        const bool signin = one.mode == "signin" || one.mode == "username";
        std::vector<double> growth, left;
        for (int i = 0; i < RUNS; ++i) {
            // The usual sign-in runs the child's "username" mode as well, so both cases follow the
            // same steps and differ just in the size of the name.
            const Sample sample =
                run_once(self, signin ? "username" : one.mode, proxy.origin(), one.name, one.password);
            growth.push_back(sample.peak - sample.before);
            left.push_back(sample.after - sample.before);
        }
        if (one.mode == "signin") {
            signin_grown = median(growth);
            signin_kept = median(left);
            std::printf("  a usual sign-in and sign-out: grew %.1f MiB, %.1f MiB kept\n", signin_grown,
                        signin_kept);
            // Leaves before the ratios below, which would divide by this case's wire size of zero.
            continue;
        }
        const double wire = one.body.size() / 1048576.0;
        double grown = median(growth), kept = median(left);
        if (one.mode == "bare" || one.mode == "bare-table") {
            std::printf("  the same %s (a naive peer): grew %.1f MiB (%.1fx)\n",
                        one.mode == "bare" ? "transcript in a bare text box" : "rows in a bare table", grown,
                        grown / wire);
            continue;
        }
        if (signin) {
            // Leaves what the long name itself cost. If a usual sign-in grew 20 MiB and this one
            // 26, the growth is 6 MiB, against an allowance of about 8 for a reply of about 1 MiB.
            grown -= signin_grown;
            kept -= signin_kept;
        }
        std::printf("  %-12s reply %6.2f MiB: grew %7.1f MiB (%.1fx), %7.1f MiB kept after closing\n",
                    one.mode.c_str(), wire, grown, grown / wire, kept);
        // The peer is the most the goal allows: eight times the reply's size on
        // the wire; the ratio is that allowance over what the client took.
        const double allowed = 8 * wire;
        char line[256];
        // The floor of 0.01 keeps the ratio finite and positive when the measured value is zero or
        // negative, as when a process ends smaller than it began: -2 MiB against 8 allowed prints
        // a ratio of 800. The verdict still compares the unclamped value.
        std::snprintf(line, sizeof line,
                      "goal %s-memory: ours %.1f MiB, peer %.1f MiB, ratio %.2f, goal 1: %s",
                      one.mode.c_str(), grown, allowed, allowed / std::max(grown, 0.01),
                      grown <= allowed ? "met" : "NOT met");
        goals.push_back(line);
        std::snprintf(line, sizeof line,
                      "goal %s-memory-back: ours %.1f MiB, peer %.1f MiB, ratio %.2f, goal 1: %s",
                      one.mode.c_str(), kept, allowed, allowed / std::max(kept, 0.01),
                      kept <= allowed ? "met" : "NOT met");
        goals.push_back(line);
    }
    std::printf("  /proc/loadavg: %s\n", loadavg().c_str());
    // Held back until now so that the goal lines stand together after the table of results.
    for (const std::string& goal : goals) std::printf("%s\n", goal.c_str());
    return 0;
}
