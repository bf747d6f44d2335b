// The JSON editor on a catalogue of 10,000 entries (about 7 MiB of JSON)
// against the reference server over loopback: the time from asking for the
// editor until the whole text is in it and painted, from "Publish changes"
// until the new revision is back, and the client's peak memory with both the
// catalogue editor and the JSON editor open.
//
// This process only starts the server, publishes the catalogue and keeps the
// floors; every client runs in a child process of its own, so the peak
// memory read there (the kernel's VmHWM) is the client's and nothing of the
// catalogue this program generated. Rounds alternate a bare text widget given
// the same text (the peer of showing) with a signed-in administrator's client
// (ours); medians are printed with ratios, the machine's load and the peaks.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include "admin/admin_desk.hpp"
#include "admin/admin_tools.hpp"
#include "admin/catalog_editor.hpp"
#include "admin/json_editor.hpp"
#include "admin/large_text_edit.hpp"
#include "client/dialogs.hpp"
#include "client/main.hpp"
#include "state/state.hpp"
#include "support/server_process.hpp"
#include "transport/transport.hpp"

using namespace oxle;

namespace {

constexpr int ENTRIES = 10000;
constexpr int RUNS = 5;

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A line of /proc/self/status ("VmHWM", "VmRSS") in MiB.
double status_mib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == std::string(key) + ":") {
            double kib = 0;
            status >> kib;
            return kib / 1024.0;
        }
    return 0;
}

// Notes when the watched widget first paints.
class PaintProbe : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted = true;
        return QObject::eventFilter(watched, event);
    }
    bool painted = false;
};

// Runs the event loop (and the client's poll, when there is one) until
// `done`, for at most a minute.
template <class Done>
void run_until(App* app, Done done) {
    const long long give_up = monotonic_ns() + 60'000'000'000LL;
    while (!done()) {
        if (monotonic_ns() > give_up) {
            std::fprintf(stderr, "gave up waiting\n");
            std::exit(1);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (app) app->poll();
    }
}

QWidget* shown_window(const char* name) {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == QLatin1String(name) && widget->isVisible()) return widget;
    return nullptr;
}

Json entry(int index) {
    const std::string id = "bench-game-" + std::to_string(index);
    Json game{{"id", id},
              {"name", "Bench Game " + std::to_string(index) + " — Édition"},
              {"type", "hosted"},
              {"version", "1." + std::to_string(index % 97)},
              {"category", index % 3 ? "Adventure" : "Strategy"},
              {"genres", Json::array({"Adventure", "Puzzle"})},
              {"description", std::string(60, 'x') + " " + std::to_string(index)},
              {"cover", "/api/v2/files?path=covers%2F" + id + ".png"}};
    game["builds"]["windows"] = Json{{"download", "/api/v2/files?path=downloads%2Fwindows%2F" + id + ".zip"},
                                     {"sha256", std::string(64, 'a')},
                                     {"size", 123456789},
                                     {"archive_type", "zip"},
                                     {"executable", "Game.exe"}};
    return game;
}

// ---- the children ----

// The peer: a bare text widget given the text of `file`, until painted.
int bare_child(int argc, char** argv, const char* file) {
    QApplication qt(argc, argv);
    std::ifstream in(file, std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    const std::string text = read.str();
    PaintProbe probe;
    const long long start = monotonic_ns();
    QPlainTextEdit bare;
    bare.resize(1000, 700);
    bare.viewport()->installEventFilter(&probe);
    bare.setPlainText(QString::fromStdString(text));
    bare.show();
    run_until(nullptr, [&] { return probe.painted; });
    std::printf("%.2f %.1f\n", (monotonic_ns() - start) / 1e6, status_mib("VmHWM"));
    return 0;
}

// Ours: an administrator signed in through the sign-in screen with the
// member catalogue loaded, the catalogue editor open, then the JSON editor
// timed until the whole text is in it and painted, then its publish, then a
// catalogue editor's publish. Prints the times and the peaks along the way.
int client_child(int argc, char** argv, const char* origin, const char* name, const char* password) {
    QApplication qt(argc, argv);
    dialogs::set_hook([](const dialogs::Request& request) {
        if (request.kind == dialogs::Kind::error)
            std::fprintf(stderr, "error: %s\n", qPrintable(request.text));
        return dialogs::Answer{true, {}};
    });
    QTemporaryDir data;
    StateOptions options;
    options.root = std::filesystem::path(data.path().toStdString()) / "OxleGameLibraryV2";
    options.legacy = std::filesystem::path(data.path().toStdString()) / "OxleGameLibrary";
    QMainWindow window;
    window.resize(1280, 800);
    auto app = std::make_unique<App>(&window, std::make_shared<State>(options), nullptr, add_admin_screens);
    window.show();
    window.findChild<QLineEdit*>(QStringLiteral("origin_entry"))->setText(QString::fromUtf8(origin));
    window.findChild<QLineEdit*>(QStringLiteral("username_entry"))->setText(QString::fromUtf8(name));
    window.findChild<QLineEdit*>(QStringLiteral("password_entry"))->setText(QString::fromUtf8(password));
    window.findChild<QPushButton*>(QStringLiteral("signin_button"))->click();
    run_until(app.get(), [&] { return !app->user.is_null() && app->games.size() >= std::size_t(ENTRIES); });
    const double signed_in = status_mib("VmHWM");
    auto tools = std::make_shared<AdminTools>(*app);

    tools->catalog();
    run_until(app.get(), [] { return shown_window("catalog_editor") != nullptr; });
    QCoreApplication::processEvents();

    QAbstractScrollArea* shown = nullptr;
    PaintProbe probe;
    const long long start = monotonic_ns();
    tools->json_editor("catalog");
    run_until(app.get(), [&] {
        if (!shown) {
            if (QWidget* editor = shown_window("json_editor"))
                shown = editor->findChild<QAbstractScrollArea*>(QStringLiteral("json_text"));
            if (shown) shown->viewport()->installEventFilter(&probe);
        }
        return probe.painted;
    });
    const double open_ms = (monotonic_ns() - start) / 1e6;
    const auto shown_size = qsizetype(static_cast<LargeTextEdit*>(shown)->utf8().size());
    const double open_mib = status_mib("VmHWM");

    JsonEditor* editor = nullptr;
    for (QObject* child : shown->window()->children())
        if (auto* found = dynamic_cast<JsonEditor*>(child)) editor = found;
    const Json before = editor->record()["revision"];
    const long long published = monotonic_ns();
    editor->publish();
    run_until(app.get(), [&] { return editor->record()["revision"] != before; });
    const double publish_ms = (monotonic_ns() - published) / 1e6;
    const double published_mib = status_mib("VmHWM");

    // Then a catalogue editor opened afresh (the first one is stale now)
    // publishes its draft, which reloads the member catalogue, with the JSON
    // editor still open.
    shown_window("catalog_editor")->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    tools->catalog();
    run_until(app.get(), [] { return shown_window("catalog_editor") != nullptr; });
    auto* catalog = shown_window("catalog_editor")->findChild<CatalogEditor*>();
    const Json drafted = catalog->record()["revision"];
    app->status.clear();
    catalog->publish();
    run_until(app.get(), [&] {
        return catalog->record()["revision"] != drafted &&
               app->status.startsWith(QStringLiteral("Catalogue refreshed"));
    });
    std::printf("%.2f %.2f %.1f %.1f %.1f %lld %.1f\n", open_ms, publish_ms, signed_in, open_mib,
                published_mib, static_cast<long long>(shown_size), status_mib("VmHWM"));
    dialogs::set_hook(nullptr);
    app.reset();
    return 0;
}

// Runs this program again with `args`; returns the numbers of its one line.
std::vector<double> child(const std::string& args) {
    const std::string command = std::filesystem::read_symlink("/proc/self/exe").string() + " " + args;
    FILE* pipe = popen(command.c_str(), "r");
    std::vector<double> numbers;
    if (!pipe) return numbers;
    char line[512] = {};
    std::string text;
    while (std::fgets(line, sizeof line, pipe)) text += line;
    if (pclose(pipe) != 0) {
        std::fprintf(stderr, "the child failed: %s\n", command.c_str());
        std::exit(1);
    }
    std::istringstream in(text);
    for (double number = 0; in >> number;) numbers.push_back(number);
    return numbers;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--bare") return bare_child(argc, argv, argv[2]);
    if (argc == 5 && std::string(argv[1]) == "--client")
        return client_child(argc, argv, argv[2], argv[3], argv[4]);

    test::ReferenceServer server(std::map<std::string, std::string>{{"OXLE_PBKDF2_ITERATIONS", "1000"}});
    const auto [name, password] = server.admin();
    auto net = std::make_shared<Transport>(server.origin());
    net->login(name, password);

    // The large catalogue, published once; its text for the peer.
    Json record = net->api("/api/v2/admin/documents/catalog").value_or(Json::object());
    Json document = record["document"];
    document["games"] = Json::array();
    for (int i = 0; i < ENTRIES; ++i) document["games"].push_back(entry(i));
    const std::string text = dump_document(document);
    Json reply = net->api("/api/v2/admin/documents/catalog", "PUT",
                          Json{{"revision", record["revision"]}, {"document", document}})
                     .value_or(Json::object());
    std::int64_t revision = reply["revision"].get<std::int64_t>();
    QTemporaryDir folder;
    const std::string file = folder.path().toStdString() + "/catalog.json";
    std::ofstream(file, std::ios::binary) << text;

    std::vector<double> open_ms, bare_ms, publish_ms, floor_ms, signed_in_mib, open_mib, peak_mib, bare_mib,
        both_mib;
    for (int run = 0; run < RUNS; ++run) {
        const std::vector<double> bare = child("--bare " + file);
        const std::vector<double> ours = child("--client " + server.origin() + " " + name + " " + password);
        if (bare.size() != 2 || ours.size() != 7 || ours[5] != double(text.size())) {
            std::fprintf(stderr, "a child did not report, or the editor did not show the catalogue\n");
            return 1;
        }
        bare_ms.push_back(bare[0]);
        bare_mib.push_back(bare[1]);
        open_ms.push_back(ours[0]);
        publish_ms.push_back(ours[1]);
        signed_in_mib.push_back(ours[2]);
        open_mib.push_back(ours[3]);
        peak_mib.push_back(ours[4]);
        both_mib.push_back(ours[6]);
        revision += 2;

        // The floor of publishing: the same parse and PUT, no window.
        const long long start = monotonic_ns();
        Json parsed = parse_json_limited(text);
        reply = net->api("/api/v2/admin/documents/catalog", "PUT",
                         Json{{"revision", revision}, {"document", std::move(parsed)}})
                    .value_or(Json::object());
        floor_ms.push_back((monotonic_ns() - start) / 1e6);
        revision = reply["revision"].get<std::int64_t>();
    }

    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    std::getline(loadavg, load);
    const double open = median(open_ms), bare = median(bare_ms), publish = median(publish_ms),
                 floor = median(floor_ms), peak = median(peak_mib);
    std::printf(
        "JSON editor, catalogue of %d entries (%.1f MiB of JSON), offscreen, median of %d, "
        "each client a fresh process\n",
        ENTRIES, text.size() / 1048576.0, RUNS);
    std::printf("  open until painted (fetch + show)  : %7.1f ms   aim < 500 ms -> %s\n", open,
                open < 500 ? "met" : "NOT met");
    std::printf("  bare text widget, same text (peer) : %7.1f ms   ratio %.2fx\n", bare, open / bare);
    std::printf("  publish until revision back        : %7.1f ms   aim < 1000 ms -> %s\n", publish,
                publish < 1000 ? "met" : "NOT met");
    std::printf("  parse + PUT without window (peer)  : %7.1f ms   ratio %.2fx\n", floor, publish / floor);
    std::printf("  client peak (VmHWM), signed in with the member catalogue : %6.1f MiB\n",
                median(signed_in_mib));
    std::printf("  client peak, catalogue editor and JSON editor open       : %6.1f MiB\n", median(open_mib));
    std::printf(
        "  client peak, after publishing from the JSON editor       : %6.1f MiB   aim < 150 MiB -> %s\n",
        peak, peak < 150 ? "met" : "NOT met");
    std::printf("  client peak, after the catalogue editor published too    : %6.1f MiB\n", median(both_mib));
    std::printf("  bare text widget process peak (peer)                     : %6.1f MiB\n", median(bare_mib));
    std::printf("  /proc/loadavg                      : %s\n", load.c_str());
    return 0;
}
