// The library view on a generated catalogue of 10,000 entries, offscreen:
// filtered_games under a search and under each filter, entering "Library"
// in the grouped layout until the first card is painted, peak memory, and
// the time of every frame while the card area scrolls from top to bottom.
// No other program shows this view, so the figures are printed against the
// goals the view has to meet.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <QDeadlineTimer>
#include <QMainWindow>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include "client/library_view.hpp"
#include "client/main.hpp"
#include "state/state.hpp"

using namespace oxle;
using Clock = std::chrono::steady_clock;

namespace {

// A made-up catalogue and local documents are put straight into the state and the App, without a
// sign-in or a server. main then drives the real widgets through three stages that build on one
// another: entering the view, filtering, and scrolling. There is no running event loop, so main
// pumps events itself, and an application-wide event filter tells it when a card is painted. Wall
// and CPU time are taken side by side, and the goals are judged on the worst value.
constexpr int ENTRIES = 10000;
constexpr int RUNS = 5;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of this thread: what the interface thread itself spent, apart
// from the time other processes on a busy machine took from it.
double cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double peak_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in KiB on Linux and is a high-water mark: it does not fall when memory is given
    // back.
    return usage.ru_maxrss / 1024.0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // The values are a copy, so the caller's stay in measured order. The list must not be empty.
    // With the 21 filter runs this picks index 10, the exact middle.
    return values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    // The index is cut down to a whole number: 2,000 values and p = 0.99 give index 1980. With 50
    // values it is 49, the largest, so p99 and worst are then the same. The min keeps p = 1 inside
    // the list.
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

// A catalogue shaped like real ones: most entries hosted with builds for
// two or three systems, some Steam and Minecraft entries, genres given in
// every field the view reads, names with words from a small vocabulary.
Json generate(std::mt19937& random) {
    const char* first[] = {"Star",    "Ember", "Frost", "Dune",   "Pixel",   "Harbor",  "Mossy",
                           "Circuit", "Iron",  "Neon",  "Shadow", "Crystal", "Thunder", "Quiet",
                           "Wild",    "Lunar", "Solar", "Rusty",  "Golden",  "Hidden"};
    const char* second[] = {"Drift",   "Keep",    "Tactics", "Runners", "Pilots", "Lights",
                            "Meadows", "Sage",    "Legends", "Quest",   "Forge",  "Valley",
                            "Empire",  "Harvest", "Racers",  "Dungeon", "Saga",   "Arena"};
    const char* genres[] = {"Action",        "Adventure", "Puzzle",       "Strategy",  "Racing",
                            "Sports",        "RPG",       "Platformer",   "Shooter",   "Horror",
                            "Survival",      "Sandbox",   "Casual",       "Card",      "sci-fi",
                            "tower defense", "Rhythm",    "Visual Novel", "Roguelike", "Metroidvania"};
    const char* labels[] = {"indie", "co-op", "family", "cozy", "retro", "multiplayer", "singleplayer"};
    // The array is taken by reference so that sizeof sees all of it; a pointer would give a wrong
    // count.
    auto pick = [&random](auto& list) { return list[random() % (sizeof list / sizeof list[0])]; };
    auto build = [&random](const std::string& os, const std::string& id) {
        // 64 random hex digits and the closing zero. They have the form of a SHA-256 but belong to
        // no file.
        char sha[65];
        for (int i = 0; i < 64; ++i) sha[i] = "0123456789abcdef"[random() % 16];
        sha[64] = 0;
        // The slashes inside the query value are written as %2F, so the path reads
        // downloads/windows/game-7.zip once decoded.
        return Json{{"download", "/api/v2/files?path=downloads%2F" + os + "%2F" + id + ".zip"},
                    {"sha256", sha},
                    {"size", 1000000 + random() % 900000000},
                    {"archive_type", "zip"},
                    {"executable", id + (os == "windows" ? ".exe" : ".sh")}};
    };
    Json games = Json::array();
    for (int i = 0; i < ENTRIES; ++i) {
        const std::string id = "game-" + std::to_string(i);
        std::string name = std::string(pick(first)) + " " + pick(second) + " " + std::to_string(i % 97);
        // Makes 20 entries, game-0, game-500 and so on, that a search for "minecraft" finds by
        // name, whatever type they are given below.
        if (i % 500 == 0) name = "Minecraft " + name;
        Json entry{{"id", id},
                   {"name", name},
                   {"version", std::to_string(1 + i % 4) + "." + std::to_string(i % 10)}};
        // Of 100 equally likely values, 0 to 3 become Steam entries, 4 and 5 Minecraft, and the
        // remaining 94 hosted.
        const int kind = int(random() % 100);
        if (kind < 4) {
            entry["type"] = "steam";
            entry["steam_app_id"] = std::to_string(400 + i);
        } else if (kind < 6) {
            entry["type"] = "minecraft";
        } else {
            entry["type"] = "hosted";
        }
        // Four equally likely shapes: a list, two different single fields, and a plain string
        // where the list would be. The list may name the same genre twice.
        switch (random() % 4) {
            case 0:
                entry["categories"] = Json::array({pick(genres), pick(genres)});
                break;
            case 1:
                entry["genre"] = pick(genres);
                break;
            case 2:
                entry["primary_category"] = pick(genres);
                break;
            default:
                entry["categories"] = pick(genres);
                break;
        }
        entry["labels"] = Json::array({pick(labels), pick(labels)});
        entry["description"] =
            "A generated game for measuring the library view, number " + std::to_string(i) + ".";
        entry["cover"] = "/api/v2/files?path=covers%2F" + id + ".png";
        Json builds = Json::object();
        // Windows is there for all entries, Linux for about two in three and macOS for about half,
        // and this holds for Steam and Minecraft entries too.
        builds["windows"] = build("windows", id);
        if (random() % 3) builds["linux"] = build("linux", id);
        if (random() % 2) builds["macos"] = build("macos", id);
        entry["builds"] = builds;
        games.push_back(std::move(entry));
    }
    return games;
}

// Notes the first paint of a card after `armed` is set.
class FirstCardPaint : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Installed on the application, the filter sees the events of all widgets, so the cheap
        // flag is tested first. The object name is what marks a card, so renaming it in the view
        // would leave the wait without an answer.
        if (armed && event->type() == QEvent::Paint && watched->objectName() == QLatin1String("game_card")) {
            armed = false;
            // Taken before the card handles the event, so this is the moment its painting begins.
            painted = Clock::now();
        }
        return QObject::eventFilter(watched, event);
    }
    // Set by main right before it navigates and cleared by the first card's paint, which is what
    // main waits for.
    bool armed = false;
    // Belongs to the current run once armed is false again.
    Clock::time_point painted;
};

void spin_until(const std::function<bool()>& done) {
    // The wait ends after 30 seconds even if the condition has not come true, so the program
    // cannot hang here.
    QDeadlineTimer deadline(30000);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication, whose constructor picks the platform.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Both temporary folders are declared before the state that uses them, so they are removed
    // after it is gone.
    QTemporaryDir data;
    QTemporaryDir installs;
    StateOptions options;
    // Both paths point into the empty temporary folder, so the state starts without documents from
    // an earlier run.
    options.root = std::filesystem::path(data.path().toStdString()) / "OxleGameLibraryV2";
    options.legacy = std::filesystem::path(data.path().toStdString()) / "OxleGameLibrary";
    auto state = std::make_shared<State>(options);

    // A fixed seed repeats the same sequence of draws on each run.
    std::mt19937 random(20261215);
    Json games = generate(random);
    // Local documents the filters read: favourites, recently played, a few
    // installed games with their folders, one large collection.
    Json favourites = Json::array(), recent = Json::object(), picks = Json::array();
    Json installed = Json::object();
    // 500 favourites: game-0, game-20, game-40 and so on.
    for (int i = 0; i < ENTRIES; i += 20) favourites.push_back("game-" + std::to_string(i));
    // Another 500, each three after a favourite. For i = 20 this is game-23, with day 10 + 20 % 9
    // = 12.
    for (int i = 0; i < ENTRIES; i += 20)
        recent["game-" + std::to_string(i + 3)] =
            Json{{"last_played", "2026-12-" + std::to_string(10 + i % 9) + "T10:00:00"}};
    // 1,000 ids ending in 1: game-1, game-11, game-21 and so on.
    for (int i = 0; i < ENTRIES; i += 10) picks.push_back("game-" + std::to_string(i + 1));
    // Every seventh entry from game-0 to game-693. The folders are really created, so a look at
    // the disk finds them.
    for (int i = 0; i < 100; ++i) {
        const auto folder =
            std::filesystem::path(installs.path().toStdString()) / ("game-" + std::to_string(i * 7));
        std::filesystem::create_directories(folder);
        installed["game-" + std::to_string(i * 7)] = Json{{"path", folder.string()}, {"version", "1.0"}};
    }
    // Set before the App is built on this state, so it finds the documents from its start.
    state->favourites = Json{{"games", favourites}};
    state->recent = Json{{"games", recent}};
    state->installed = Json{{"games", installed}};

    QMainWindow window;
    App app(&window, state);
    window.show();
    FirstCardPaint probe;
    application.installEventFilter(&probe);
    app.user = Json{{"id", 1}, {"username", "bench"}, {"role", "member"}};
    // The name has to match the "Collection: Big picks" filter used further down.
    app.collections = Json::array({{{"id", 1}, {"name", "Big picks"}, {"games", picks}}});
    app.games = std::move(games);
    LibraryView& library = app.library_view();
    // Looked up anew at each use and null as long as no such area exists, which is why the waits
    // test it before asking whether it is visible.
    auto card_area = [&window] { return window.findChild<QScrollArea*>(QStringLiteral("card_area")); };

    // Entering "Library" (grouped, every entry shown) until a card is painted.
    std::vector<double> enter_ms, enter_cpu;
    // Taken with the catalogue already in memory, so the difference to the final peak is mainly
    // what the views add.
    const double before_mib = peak_mib();
    app.shell();
    // The first showing is waited for and not timed, so the runs below measure returning to the
    // view.
    spin_until([&] { return card_area() && card_area()->isVisible(); });
    for (int run = 0; run < RUNS; ++run) {
        // Leaves the view first, so that each run has to enter it again.
        app.navigate(QStringLiteral("Downloads"));
        QCoreApplication::processEvents();
        // processEvents does not carry out deleteLater when no event loop is running. Doing it
        // here keeps the removal of the old widgets out of the timed part.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Armed after the old view is gone, so a late paint of an old card cannot end the run.
        probe.armed = true;
        const auto start = Clock::now();
        const double cpu_start = cpu_ms();
        app.navigate(QStringLiteral("Library"));
        spin_until([&] { return !probe.armed; });
        // Read once the wait is over, so it can include work done after the first card's paint
        // began. The wall time below stops at that paint.
        enter_cpu.push_back(cpu_ms() - cpu_start);
        enter_ms.push_back(std::chrono::duration<double, std::milli>(probe.painted - start).count());
    }
    // Let the view settle at its real width.
    spin_until([&] { return library.columns() > 0; });
    QCoreApplication::processEvents();

    // filtered_games: the catalogue index is built on the first call of a visit.
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf(
        "library view, %d generated entries, offscreen (median of runs; worst in brackets); load %.1f\n",
        ENTRIES, load[0]);
    // Drops the index built while entering the view, so the next call has to build it again and
    // its time can be seen.
    library.forget_index();
    auto start = Clock::now();
    double cpu_start = cpu_ms();
    std::size_t count = library.filtered_games().size();
    const double index_ms = ms_since(start), index_cpu = cpu_ms() - cpu_start;
    std::printf("  index build (first filtered_games of a visit): %7.2f ms, cpu %7.2f ms  (%zu entries)\n",
                index_ms, index_cpu, count);
    struct Case {
        const char* label;
        QString filter;
        QString search;
    };
    const Case cases[] = {
        {"search \"dungeon\"", "All games", "dungeon"},
        {"search \"ACTION\" (many hits)", "All games", "ACTION"},
        {"search, no hits", "All games", "zzzz-nothing"},
        {"All games", "All games", ""},
        {"Installed", "Installed", ""},
        {"Favourites", "Favourites", ""},
        {"Recently played", "Recently played", ""},
        {"Collection (1,000 ids)", "Collection: Big picks", ""},
        {"Minecraft section + search", "All games", "minecraft"},
    };
    bool filters_met = true;
    for (const Case& c : cases) {
        // Filter and search are set outside the clock; the figures cover the calls to
        // filtered_games alone.
        library.set_filter(c.filter);
        library.set_search(c.search);
        // The section is chosen by the start of the label, so changing that label would also
        // change what is measured.
        if (QString(c.label).startsWith("Minecraft")) app.view = QStringLiteral("Minecraft");
        std::vector<double> times, cpu;
        for (int i = 0; i < 21; ++i) {
            start = Clock::now();
            cpu_start = cpu_ms();
            count = library.filtered_games().size();
            cpu.push_back(cpu_ms() - cpu_start);
            times.push_back(ms_since(start));
        }
        // Put back before the next case, which would otherwise run in the Minecraft section.
        app.view = QStringLiteral("Library");
        const double worst = *std::max_element(times.begin(), times.end());
        // The slowest of the 21 calls counts, so one slow call among the 189 of all nine cases
        // turns the verdict to NOT met.
        filters_met &= worst < 20;
        std::printf("  filtered_games %-30s %7.2f ms (%6.2f), cpu %6.2f ms  %5zu shown\n", c.label,
                    median(times), worst, median(cpu), count);
    }
    // Clears the last case's search, so the scrolling below runs over the whole catalogue again.
    library.set_filter(QStringLiteral("All games"));
    library.set_search({});
    std::printf("  goal: every filtered_games under 20 ms -> %s\n", filters_met ? "met" : "NOT met");

    const double enter = median(enter_ms);
    // As with the filters, the goal is held against the slowest run and not the median.
    const double enter_worst = *std::max_element(enter_ms.begin(), enter_ms.end());
    std::printf(
        "  enter Library (grouped, all shown) to first card painted: %7.1f ms (%7.1f), cpu %7.1f ms\n", enter,
        enter_worst, median(enter_cpu));
    std::printf("  goal: under 400 ms -> %s\n", enter_worst < 400 ? "met" : "NOT met");

    // Scrolling from top to bottom: wheel-notch steps over the first part,
    // then half-view steps to the end; each frame is the scroll, the cards it
    // makes or drops, and the paint of the exposed part.
    app.navigate(QStringLiteral("Library"));
    spin_until([&] { return card_area() && card_area()->isVisible(); });
    QCoreApplication::processEvents();
    // The pointer is kept for all frames, so nothing between here and the last report may navigate
    // away and replace the area.
    QScrollBar* bar = card_area()->verticalScrollBar();
    const int view_height = card_area()->viewport()->height();
    std::vector<double> notch_frames, page_frames, notch_cpu, page_cpu;
    auto frame = [&](int value, std::vector<double>& into, std::vector<double>& into_cpu) {
        const auto at = Clock::now();
        const double cpu_at = cpu_ms();
        // Scrolls at once, so the work the view does in answer to the new value falls inside the
        // frame's time.
        bar->setValue(value);
        // What one turn of the event loop does: deletions, then posted work
        // including the paint of what the scroll exposed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Sends what is already posted without waiting for anything new, so idle time does not
        // count as part of a frame.
        QCoreApplication::sendPostedEvents();
        into.push_back(ms_since(at));
        into_cpu.push_back(cpu_ms() - cpu_at);
    };
    // At most 2,000 steps, which is the first 48,000 pixels. The maximum is asked for again at
    // each step, because it can change as the content is laid out.
    for (int value = 0; value < std::min(bar->maximum(), 24 * 2000); value += 24)
        frame(value, notch_frames, notch_cpu);
    // Goes on from where the small steps stopped. A view 800 pixels high moves 400 at a time.
    for (int value = bar->value(); value < bar->maximum(); value += view_height / 2)
        frame(value, page_frames, page_cpu);
    // The loop stops short of the maximum, so this frame reaches the very bottom. It also makes
    // sure the list is not empty when the largest value is taken below.
    frame(bar->maximum(), page_frames, page_cpu);
    const double notch_worst = *std::max_element(notch_frames.begin(), notch_frames.end());
    const double page_worst = *std::max_element(page_frames.begin(), page_frames.end());
    // A scroll bar's maximum is the content height less one view, so adding the view gives the
    // full height.
    std::printf("  scroll height %d px, view %d px, %d columns\n", bar->maximum() + view_height, view_height,
                library.columns());
    std::printf("  frames, 24 px steps  (%5zu): median %6.2f ms  p99 %6.2f ms  worst %6.2f ms\n",
                notch_frames.size(), median(notch_frames), percentile(notch_frames, 0.99), notch_worst);
    std::printf("  frames, half-view steps (%4zu): median %6.2f ms  p99 %6.2f ms  worst %6.2f ms\n",
                page_frames.size(), median(page_frames), percentile(page_frames, 0.99), page_worst);
    auto over = [](const std::vector<double>& values) {
        // A frame of exactly 16 ms counts as over, in line with the goal of staying under 16.
        return std::count_if(values.begin(), values.end(), [](double v) { return v >= 16; });
    };
    std::printf("  cpu,    24 px steps: median %6.2f ms  p99 %6.2f ms  worst %6.2f ms\n", median(notch_cpu),
                percentile(notch_cpu, 0.99), *std::max_element(notch_cpu.begin(), notch_cpu.end()));
    std::printf("  cpu, half-view steps: median %6.2f ms  p99 %6.2f ms  worst %6.2f ms\n", median(page_cpu),
                percentile(page_cpu, 0.99), *std::max_element(page_cpu.begin(), page_cpu.end()));
    std::printf("  frames at 16 ms or more: %td of %zu wall, %td cpu\n",
                over(notch_frames) + over(page_frames), notch_frames.size() + page_frames.size(),
                over(notch_cpu) + over(page_cpu));
    // The two verdicts can differ: when another process takes the processor away, a frame is late
    // by the clock although this thread spent little time on it.
    std::printf("  goal: every frame under 16 ms -> %s by the clock, %s by the interface thread's own time\n",
                std::max(notch_worst, page_worst) < 16 ? "met" : "NOT met",
                over(notch_cpu) + over(page_cpu) == 0 ? "met" : "NOT met");
    // The high-water mark of the whole run, with the generated catalogue and all three stages
    // included.
    const double peak = peak_mib();
    std::printf("  peak memory %.1f MiB (%.1f MiB before the first entry)\n", peak, before_mib);
    std::printf("  goal: under 350 MiB -> %s\n", peak < 350 ? "met" : "NOT met");
    std::fflush(stdout);
    // Missed goals are only printed; the exit code stays 0.
    return 0;
}
