// The catalogue editor on a catalogue of 10,000 entries (about 7 MiB of
// JSON) that the reference server serves after it was published through the
// administration API, offscreen: opening the editor until its table is
// painted, each search keystroke until the refilled table is painted,
// publishing the draft until the server's reply is back, and the client's
// peak memory with the editor open. No other program shows this editor, so
// the figures are printed against the goals it has to meet.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <QDeadlineTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>

#include "admin/admin_desk.hpp"
#include "admin/admin_tools.hpp"
#include "admin/catalog_editor.hpp"
#include "admin/catalog_model.hpp"
#include "client/dialogs.hpp"
#include "client/main.hpp"
#include "state/state.hpp"
#include "support/server_process.hpp"

using namespace oxle;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int ENTRIES = 10000;
constexpr int RUNS = 5;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double peak_mib() {
    // ru_maxrss, in KiB on Linux, only ever rises, so each reading covers every phase that came
    // before it in this process.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// For an even count this gives the upper of the two middle values: with the 120 keystrokes of the
// search it is index 60. Like worst(), it needs at least one value.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double worst(const std::vector<double>& values) {
    return *std::max_element(values.begin(), values.end());
}

// Entries shaped like a real catalogue: builds for one to three systems,
// categories and a description each.
Json generate() {
    // The fixed seed makes each call return the same catalogue, so the record built in memory for
    // the window timing matches the published one. All entries draw from this one generator, so an
    // added or removed draw changes the entries after it.
    std::mt19937 random(11);
    const char* first[] = {"Star",   "Ember", "Frost",   "Dune", "Pixel",
                           "Harbor", "Mossy", "Circuit", "Iron", "Neon"};
    const char* second[] = {"Drift",  "Keep",    "Tactics", "Runners", "Pilots",
                            "Lights", "Meadows", "Saga",    "Forge"};
    const char* genres[] = {"Action", "Adventure", "Puzzle", "Strategy", "Racing", "Sports", "RPG", "Casual"};
    // The reference parameter keeps the array type, which sizeof needs to count the elements; a
    // list taken by value would arrive as a bare pointer.
    auto pick = [&random](auto& list) { return list[random() % (sizeof list / sizeof list[0])]; };
    auto build = [&random](const std::string& os, const std::string& id) {
        std::string sha(64, '0');
        for (char& c : sha) c = "0123456789abcdef"[random() % 16];
        return Json{{"download", "/api/v2/files?path=downloads%2F" + os + "%2F" + id + ".zip"},
                    {"sha256", sha},
                    {"archive_type", "zip"},
                    {"executable", id + (os == "windows" ? ".exe" : ".sh")}};
    };
    Json games = Json::array();
    for (int i = 0; i < ENTRIES; ++i) {
        const std::string id = "game-" + std::to_string(i);
        // Names and versions repeat while the id stays unique: entry 123 gets version 4.3 (1 + 123
        // % 4, then 123 % 10) and a name ending in 26 (123 % 97). The two categories are drawn
        // separately and can be equal.
        Json entry{{"id", id},
                   {"name", std::string(pick(first)) + " " + pick(second) + " " + std::to_string(i % 97)},
                   {"type", "hosted"},
                   {"version", std::to_string(1 + i % 4) + "." + std::to_string(i % 10)},
                   {"categories", Json::array({pick(genres), pick(genres)})},
                   {"cover", "/api/v2/files?path=covers%2F" + id + ".png"},
                   {"description", "A generated game, number " + std::to_string(i) + "."}};
        Json builds = Json::object();
        // Windows is in each entry; Linux joins about two in three and macOS about one in eight,
        // which gives the one to three builds.
        builds["windows"] = build("windows", id);
        if (random() % 3) builds["linux"] = build("linux", id);
        if (random() % 8 == 0) builds["macos"] = build("macos", id);
        entry["builds"] = builds;
        games.push_back(std::move(entry));
    }
    return games;
}

// Notes the paint of the editor's table after `armed` is set.
class TablePaint : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The filter sits on the whole application, since the table does not exist yet when it is
        // installed. A view paints through its viewport, so the name is checked on the parent of
        // the widget that gets the event. The flag stays set until main clears it.
        if (armed && event->type() == QEvent::Paint && watched->parent() &&
            watched->parent()->objectName() == QLatin1String("catalog_table"))
            painted = true;
        return QObject::eventFilter(watched, event);
    }
    bool armed = false;
    bool painted = false;
};

// Runs the event loop and the client's poll until `done`, at most 60 s.
bool run_until(App& app, const std::function<bool()>& done) {
    QDeadlineTimer deadline(60000);
    // Replies take effect in poll(), so it follows each round of events. done() is asked once more
    // after the loop, so a condition met in the last round before the deadline still counts as
    // success.
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        app.poll();
    }
    return done();
}

QWidget* editor_window() {
    // A closed window can stay in the list until it is deleted, hence the test for visibility.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == QLatin1String("catalog_editor") && widget->isVisible()) return widget;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // Requests are answered with true at once, so no dialog waits for a person; error texts go to
    // stderr, where they can explain a later timeout.
    dialogs::set_hook([](const dialogs::Request& request) {
        if (request.kind == dialogs::Kind::error)
            std::fprintf(stderr, "error: %s\n", qPrintable(request.text));
        return dialogs::Answer{true, {}};
    });

    // The catalogue, published through the administration API.
    test::ReferenceServer server;
    const auto admin = server.admin();
    const std::string token = server.process().login(admin.first, admin.second);
    Json document{{"games", generate()}};
    const std::string text = document.dump();
    std::printf("catalogue: %d entries, %.2f MiB of JSON (%.2f MiB stored with indentation)\n", ENTRIES,
                double(text.size()) / 1048576.0, double(document.dump(2).size()) / 1048576.0);
    const auto record = server.process().call("GET", "/api/v2/admin/documents/catalog", token).value();
    const auto stored =
        server.process().call("PUT", "/api/v2/admin/documents/catalog", token,
                              test::json{{"revision", record["revision"]}, {"document", document}});
    if (stored.status != 200) {
        std::fprintf(stderr, "the server refused the catalogue: %d %s\n", stored.status,
                     stored.detail().c_str());
        return 1;
    }
    // Drops the parsed copy before the client starts, so the client's allocations can reuse that
    // memory instead of adding to it.
    document = Json();

    // A client signed in as the administrator.
    QTemporaryDir data;
    // Both folders lie in the temporary directory, so the client starts with no saved state and
    // leaves the user's own library alone.
    StateOptions options;
    options.root = std::filesystem::path(data.path().toStdString()) / "OxleGameLibraryV2";
    options.legacy = std::filesystem::path(data.path().toStdString()) / "OxleGameLibrary";
    auto state = std::make_shared<State>(options);
    QMainWindow window;
    window.resize(1280, 800);
    auto app = std::make_unique<App>(&window, state, nullptr, add_admin_screens);
    window.show();
    window.findChild<QLineEdit*>(QStringLiteral("origin_entry"))
        ->setText(QString::fromStdString(server.origin()));
    window.findChild<QLineEdit*>(QStringLiteral("username_entry"))
        ->setText(QString::fromStdString(admin.first));
    window.findChild<QLineEdit*>(QStringLiteral("password_entry"))
        ->setText(QString::fromStdString(admin.second));
    window.findChild<QPushButton*>(QStringLiteral("signin_button"))->click();
    if (!run_until(*app, [&] { return !app->user.is_null(); })) {
        std::fprintf(stderr, "the sign-in did not finish\n");
        return 1;
    }
    const double signed_in_mib = peak_mib();
    auto tools = std::make_shared<AdminTools>(*app);
    TablePaint paint;
    application.installEventFilter(&paint);

    // Opening: the request, the reply's parse, the window, until the table paints.
    std::vector<double> open_ms;
    std::vector<double> build_ms;
    for (int run = 0; run < RUNS; ++run) {
        paint.armed = true;
        // Cleared before the clock starts, so a paint left from the previous run cannot end this
        // one. The flag is raised just before the table draws, but run_until looks at it only
        // after processEvents has returned, so the drawing is within the measured time.
        paint.painted = false;
        const auto start = Clock::now();
        tools->catalog();
        if (!run_until(*app, [&] { return paint.painted; })) return 1;
        open_ms.push_back(ms_since(start));
        editor_window()->close();
        // Carries out any deletion that close() left queued, so the old window is gone before the
        // next one is timed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The window alone, from a record already in memory.
        Json copy = Json{{"revision", 0}, {"document", {{"games", generate()}}}};
        paint.painted = false;
        const auto built = Clock::now();
        tools->catalog_window(std::move(copy));
        if (!run_until(*app, [&] { return paint.painted; })) return 1;
        build_ms.push_back(ms_since(built));
        editor_window()->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Searching: each keystroke of a query typed and erased, until painted.
    tools->catalog();
    if (!run_until(*app, [&] { return editor_window() != nullptr; })) return 1;
    QWidget* editor = editor_window();
    auto* search = editor->findChild<QLineEdit*>(QStringLiteral("catalog_search"));
    auto* table = editor->findChild<QTreeView*>(QStringLiteral("catalog_table"));
    auto* state_of = editor->findChild<CatalogEditor*>();
    run_until(*app, [&] { return paint.painted; });
    std::vector<double> key_ms;
    const QString query = QStringLiteral("STAR DRIFT 4");
    // sendEvent delivers the key before it returns, and repaint() paints at once where update()
    // would queue a paint, so each sample covers the key handlers and the paint without a turn of
    // the event loop.
    auto key = [&](int code, const QString& typed) {
        const auto start = Clock::now();
        QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, typed);
        QCoreApplication::sendEvent(search, &press);
        QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, typed);
        QCoreApplication::sendEvent(search, &release);
        table->viewport()->repaint();
        key_ms.push_back(ms_since(start));
    };
    for (int run = 0; run < RUNS; ++run) {
        // The line edit inserts the event's text, so the 4 is typed as a 4 although it is sent
        // with the space key's code. The letter S becomes Key_A + 18.
        for (QChar c : query)
            key(c.isLetter() ? Qt::Key_A + (c.toUpper().unicode() - 'A') : Qt::Key_Space, c);
        // As many backspaces as characters empty the field again, so each run starts from an empty
        // query. That makes 24 keys a run and 120 samples in all.
        for (int erase = 0; erase < query.size(); ++erase) key(Qt::Key_Backspace, {});
    }
    // With the field empty again every entry must be listed; otherwise the timings would describe
    // other queries than the intended ones.
    if (state_of->model().listed() != ENTRIES) {
        std::fprintf(stderr, "the search did not come back to every entry\n");
        return 1;
    }

    // Publishing: the draft copied, serialised, sent, stored and answered.
    std::vector<double> publish_ms;
    for (int run = 0; run < RUNS; ++run) {
        // A copy taken anew in each run, because the wait below ends when the record's revision
        // differs from it, the sign that the reply has been applied. A publish that leaves the
        // revision alone ends the program with 1 after 60 s.
        const Json before = state_of->record()["revision"];
        const auto start = Clock::now();
        state_of->publish();
        if (!run_until(*app, [&] { return state_of->record()["revision"] != before; })) return 1;
        publish_ms.push_back(ms_since(start));
    }
    const double open_mib = peak_mib();

    std::printf("open (request to painted table): median %.1f ms, worst %.1f ms (goal < 300 ms)\n",
                median(open_ms), worst(open_ms));
    std::printf("  of which the window from a parsed record: median %.1f ms, worst %.1f ms\n",
                median(build_ms), worst(build_ms));
    std::printf(
        "search keystroke (refill and paint): median %.2f ms, worst %.2f ms over %zu keys (goal < 30 ms)\n",
        median(key_ms), worst(key_ms), key_ms.size());
    std::printf(
        "publish (copy, serialise, send, store, reply): median %.1f ms, worst %.1f ms (goal < 1000 ms)\n",
        median(publish_ms), worst(publish_ms));
    std::printf("peak memory: %.1f MiB signed in, %.1f MiB with the editor open and published\n",
                signed_in_mib, open_mib);
    // The editor is closed while the client it was opened from still exists.
    editor->close();
    app.reset();
    return 0;
}
