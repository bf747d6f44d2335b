// The JSON editor on a catalogue of 10,000 entries (about 7 MiB of JSON)
// against the reference server over loopback: the time from asking for the
// editor until its text is painted, and from "Publish changes" until the new
// revision is back. Each is run beside its floor — a bare text widget given
// the same text, and the same parse and PUT without any window — alternated,
// medians printed with ratios, the machine's load and the peak memory.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <QApplication>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include "admin/admin_tools.hpp"
#include "admin/json_editor.hpp"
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

// Notes when the watched widget first paints.
class PaintProbe : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted = true;
        return QObject::eventFilter(watched, event);
    }
    bool painted = false;
};

// Runs the event loop and the client's poll until `done`, for at most a minute.
template <class Done>
void run_until(App& app, Done done) {
    const long long give_up = monotonic_ns() + 60'000'000'000LL;
    while (!done()) {
        if (monotonic_ns() > give_up) {
            std::fprintf(stderr, "gave up waiting\n");
            std::exit(1);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        app.poll();
    }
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

}  // namespace

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    test::ReferenceServer server(std::map<std::string, std::string>{{"OXLE_PBKDF2_ITERATIONS", "1000"}});
    const auto [name, password] = server.admin();

    QTemporaryDir data;
    StateOptions options;
    options.root = std::filesystem::path(data.path().toStdString()) / "OxleGameLibraryV2";
    options.legacy = std::filesystem::path(data.path().toStdString()) / "OxleGameLibrary";
    QMainWindow window;
    App app(&window, std::make_shared<State>(options));
    app.stop_polling();
    auto net = std::make_shared<Transport>(server.origin());
    net->login(name, password);
    app.set_net(net);
    auto tools = std::make_shared<AdminTools>(app);
    dialogs::set_hook([](const dialogs::Request&) { return dialogs::Answer{true, {}}; });

    // The large catalogue, published once.
    Json record = net->api("/api/v2/admin/documents/catalog").value_or(Json::object());
    Json document = record["document"];
    document["games"] = Json::array();
    for (int i = 0; i < ENTRIES; ++i) document["games"].push_back(entry(i));
    const std::string text = dump_document(document);
    Json reply = net->api("/api/v2/admin/documents/catalog", "PUT",
                          Json{{"revision", record["revision"]}, {"document", document}})
                     .value_or(Json::object());
    std::int64_t revision = reply["revision"].get<std::int64_t>();

    std::vector<double> open_ms, bare_ms, publish_ms, floor_ms;
    for (int run = 0; run < RUNS; ++run) {
        // The floor of showing: a bare text widget given the same text.
        {
            PaintProbe probe;
            const long long start = monotonic_ns();
            auto* bare = new QPlainTextEdit(&window);
            bare->setWindowFlags(Qt::Window);
            bare->setAttribute(Qt::WA_DeleteOnClose);
            bare->resize(1000, 700);
            bare->viewport()->installEventFilter(&probe);
            bare->setPlainText(QString::fromStdString(text));
            bare->show();
            run_until(app, [&] { return probe.painted; });
            bare_ms.push_back((monotonic_ns() - start) / 1e6);
            bare->close();
        }
        // Ours: from the tool's request until the editor's text is painted.
        QPlainTextEdit* shown = nullptr;
        PaintProbe probe;
        const long long start = monotonic_ns();
        tools->json_editor("catalog");
        run_until(app, [&] {
            if (!shown) {
                for (QWidget* widget : QApplication::topLevelWidgets())
                    if (widget->objectName() == QLatin1String("json_editor") && widget->isVisible())
                        shown = widget->findChild<QPlainTextEdit*>(QStringLiteral("json_text"));
                if (shown) shown->viewport()->installEventFilter(&probe);
            }
            return probe.painted;
        });
        open_ms.push_back((monotonic_ns() - start) / 1e6);
        if (shown->toPlainText().size() < qsizetype(text.size()) / 2) {
            std::fprintf(stderr, "the editor did not show the catalogue\n");
            return 1;
        }

        // Ours: "Publish changes" until the new revision is back.
        QWidget* editor_window = shown->window();
        JsonEditor* editor = nullptr;
        for (QObject* child : editor_window->children())
            if (auto* found = dynamic_cast<JsonEditor*>(child)) editor = found;
        const Json before = editor->record()["revision"];
        const long long published = monotonic_ns();
        editor->publish();
        run_until(app, [&] { return editor->record()["revision"] != before; });
        publish_ms.push_back((monotonic_ns() - published) / 1e6);
        revision = editor->record()["revision"].get<std::int64_t>();
        editor_window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        // The floor of publishing: the same parse and PUT, no window.
        const long long bare_start = monotonic_ns();
        Json parsed = parse_json_limited(text);
        reply = net->api("/api/v2/admin/documents/catalog", "PUT",
                         Json{{"revision", revision}, {"document", std::move(parsed)}})
                    .value_or(Json::object());
        floor_ms.push_back((monotonic_ns() - bare_start) / 1e6);
        revision = reply["revision"].get<std::int64_t>();
    }
    dialogs::set_hook(nullptr);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    std::getline(loadavg, load);
    const double open = median(open_ms), bare = median(bare_ms), publish = median(publish_ms),
                 floor = median(floor_ms);
    std::printf("JSON editor, catalogue of %d entries (%.1f MiB of JSON), offscreen, median of %d\n", ENTRIES,
                text.size() / 1048576.0, RUNS);
    std::printf("  open until painted (fetch + show)  : %7.1f ms   aim < 500 ms -> %s\n", open,
                open < 500 ? "met" : "NOT met");
    std::printf("  bare text widget, same text (peer) : %7.1f ms   ratio %.2fx\n", bare, open / bare);
    std::printf("  publish until revision back        : %7.1f ms   aim < 1000 ms -> %s\n", publish,
                publish < 1000 ? "met" : "NOT met");
    std::printf("  parse + PUT without window (peer)  : %7.1f ms   ratio %.2fx\n", floor, publish / floor);
    std::printf("  client peak memory                 : %7.1f MiB\n", usage.ru_maxrss / 1024.0);
    std::printf("  /proc/loadavg                      : %s\n", load.c_str());
    return 0;
}
