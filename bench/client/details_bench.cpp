// Opening a game's details window with a 1 MB description, offscreen, from
// the call to the window painted: the client's details window against a
// plain word-wrapped QLabel holding the same text in a scroll area of the
// same width (what showing a description as one label costs). Alternated,
// medians printed, ratio peer ÷ ours.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "client/details.hpp"
#include "client/main.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// About 1 MB of words in paragraphs of about 500 characters.
std::string description_text() {
    std::string text;
    const char* words[] = {"harbour", "lantern", "quiet", "tide", "of", "the", "keeper", "and", "night"};
    std::size_t at = 0;
    while (text.size() < (1u << 20)) {
        text += words[at++ % std::size(words)];
        text += (at % 80 == 0) ? "\n" : " ";
    }
    return text;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

double ours_once(oxle::App& app, const oxle::Json& game) {
    const auto start = Clock::now();
    app.details_window().open(game);
    QWidget* window = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == QLatin1String("details_window") && widget->isVisible()) window = widget;
    if (window) (void)window->grab();  // laid out and painted
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (window) window->close();
    settle();
    return ms;
}

double peer_once(const QString& text) {
    const auto start = Clock::now();
    QWidget window;
    window.resize(700, 700);
    auto* outer = new QVBoxLayout(&window);
    auto* scroll = new QScrollArea(&window);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    auto* label = new QLabel(content);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setMaximumWidth(590);
    label->setText(text);
    column->addWidget(label);
    scroll->setWidget(content);
    outer->addWidget(scroll);
    window.show();
    (void)window.grab();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    window.close();
    settle();
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir data;  // the client's data folder, outside the build folder
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    QMainWindow main_window;
    oxle::App app(&main_window);
    main_window.show();
    settle();

    const std::string description = description_text();
    const oxle::Json game{
        {"id", "long-read"}, {"name", "Long Read"}, {"type", "hosted"}, {"description", description}};
    const QString text = QString::fromStdString(description);
    constexpr int RUNS = 5;
    constexpr int PEER_RUNS = 3;  // the peer takes seconds a run
    std::vector<double> ours, peer;
    ours_once(app, game);  // warm the fonts and styles for both
    for (int run = 0; run < RUNS; ++run) {
        ours.push_back(ours_once(app, game));
        if (run < PEER_RUNS) peer.push_back(peer_once(text));
    }
    const double o = median(ours), p = median(peer);
    std::printf("details window opened and painted with a %zu-byte description (offscreen)\n",
                description.size());
    std::printf("  details window (ours)       : median %8.1f ms of %d\n", o, RUNS);
    std::printf("  plain QLabel (peer)         : median %8.1f ms of %d\n", p, PEER_RUNS);
    std::printf("goal details_open_1mb: ours %.1f ms, peer %.1f ms, ratio %.1f, goal 100 ms: %s\n", o, p,
                p / o, o < 100 ? "met" : "NOT met");
    return 0;
}
