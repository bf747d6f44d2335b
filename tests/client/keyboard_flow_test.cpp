// The whole member road from the keyboard alone, against the demo library:
// sign in, find a game, open it, queue its installation, follow it in
// Downloads and play it. Every step is a real key press on whatever has the
// focus; nothing is clicked and no screen is driven by a direct call. A
// picture of each step, with the focus outline showing, goes to
// build/screens.
#include <filesystem>
#include <fstream>
#include <string>

#include <QLineEdit>
#include <QTreeWidget>

#include "client/library_view.hpp"
#include "install/library.hpp"
#include "keys_support.hpp"
#include "member_support.hpp"

using namespace oxle;
using namespace oxle::test;

namespace {

const char* const GAME = "harbor-lights";

QString focused_game() {
    for (QWidget* widget = focused(); widget; widget = widget->parentWidget())
        if (widget->objectName() == QLatin1String("game_card")) return widget->property("game_id").toString();
    return {};
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

class KeyboardFlowTest : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    QTemporaryDir games;
    std::unique_ptr<DemoLibrary> server;
    std::unique_ptr<Client> client;

    App& app() { return *client->app; }

    void step(const QString& name) { save_screen(&client->window, QStringLiteral("keyboard_flow_") + name); }

    // From the library's search, Tab into the grid and walk the cards with
    // the arrows to the game; Return opens its details.
    void open_game_from_the_search() {
        QTest::keyClick(&client->window, Qt::Key_F, Qt::ControlModifier);
        flush();
        QCOMPARE(focused_name(), QStringLiteral("library_search"));
        for (int stop = 0; stop < 6 && focused_game().isEmpty(); ++stop) press(Qt::Key_Tab);
        QVERIFY2(!focused_game().isEmpty(), qPrintable(focused_name()));
        // The arrows move through the found cards; back to the game.
        const auto found = app().library_view().filtered_games().size();
        for (std::size_t stop = 0; stop < 2 * found + 2 && focused_game() != QLatin1String(GAME); ++stop)
            press(Qt::Key_Right);
        QCOMPARE(focused_game(), QLatin1String(GAME));
        press(Qt::Key_Return);
        QTRY_VERIFY(open_window(QStringLiteral("details_window")) != nullptr);
        QTRY_COMPARE(QApplication::activeWindow(), open_window(QStringLiteral("details_window")));
    }

  private slots:
    void initTestCase() {
        QVERIFY(home.isValid() && games.isValid());
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        server = std::make_unique<DemoLibrary>();
        client = std::make_unique<Client>();
        app().state->settings["install_dir"] = games.path().toStdString();
        client->window.resize(1220, 800);
        client->window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&client->window));
    }
    void cleanupTestCase() {
        client.reset();
        server.reset();
    }

    void member_road_without_a_mouse() {
        // Sign in: the address, the name, the password, Return.
        QCOMPARE(focused_name(), QStringLiteral("username_entry"));
        press(Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(focused_name(), QStringLiteral("origin_entry"));
        press(Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(focused(), QString::fromStdString(server->origin));
        press(Qt::Key_Tab);
        QTest::keyClicks(focused(), server->member);
        press(Qt::Key_Tab);
        QTest::keyClicks(focused(), QLatin1String(DemoLibrary::MEMBER_PASSWORD));
        step(QStringLiteral("1_signin"));
        press(Qt::Key_Return);
        QTRY_VERIFY2(client->find<QWidget>("sidebar") != nullptr, qPrintable(sign_in_notice(*client)));
        QTRY_VERIFY(client->find<QWidget>("game_card") != nullptr);
        const Json game = demo_entry(app(), GAME);
        QVERIFY(!app().library->installed(game));

        // Find the game: Ctrl+F, a word of its name, Tab into the grid, arrows.
        QTest::keyClick(&client->window, Qt::Key_F, Qt::ControlModifier);
        flush();
        QTest::keyClicks(focused(), QStringLiteral("o"));
        QTRY_VERIFY(app().library_view().filtered_games().size() > 1);
        QTRY_VERIFY(app().library_view().filtered_games().size() < app().games.size());
        step(QStringLiteral("2_search"));
        open_game_from_the_search();
        QWidget* details = open_window(QStringLiteral("details_window"));
        QCOMPARE(focused_name(), QStringLiteral("details_queue"));
        save_screen(details, QStringLiteral("keyboard_flow_3_details"));

        // Queue the installation: Return on the focused primary button.
        press(Qt::Key_Return);
        QTRY_VERIFY(open_window(QStringLiteral("details_window")) == nullptr);
        QTRY_VERIFY(job_with_key(app(), GAME) != nullptr);

        // Follow it in Downloads until it is done.
        QTest::keyClick(&client->window, Qt::Key_3, Qt::ControlModifier);
        flush();
        QCOMPARE(app().view, QStringLiteral("Downloads"));
        auto* table = client->find<QTreeWidget>("job_table");
        QVERIFY(table);
        QTRY_COMPARE(table->topLevelItemCount(), 1);
        // Tab from the sidebar entry down to the table of jobs.
        for (int stop = 0; stop < 12 && focused() != table; ++stop) press(Qt::Key_Tab);
        QCOMPARE(focused_name(), QStringLiteral("job_table"));
        step(QStringLiteral("4_downloads"));
        QTRY_COMPARE(QString::fromStdString(job_with_key(app(), GAME)->current_state()),
                     QStringLiteral("complete"));
        QTRY_COMPARE(table->topLevelItem(0)->text(1), QStringLiteral("complete"));
        QVERIFY(app().library->installed(game));
        step(QStringLiteral("5_installed"));

        // Play it: back to the library, the game's details, Return on "Play".
        QTest::keyClick(&client->window, Qt::Key_1, Qt::ControlModifier);
        flush();
        QCOMPARE(app().view, QStringLiteral("Library"));
        open_game_from_the_search();
        details = open_window(QStringLiteral("details_window"));
        QCOMPARE(focused_name(), QStringLiteral("details_play"));
        save_screen(details, QStringLiteral("keyboard_flow_6_play"));
        press(Qt::Key_Return);
        // The game notes each start in a file beside itself.
        const std::filesystem::path log = app().library->path(game) / "launches.log";
        QTRY_VERIFY2(file_text(log).find("Harbor Lights started on") != std::string::npos,
                     qPrintable(QString::fromStdString(log.string())));
        QTRY_COMPARE(
            QString::fromStdString(job_with_key(app(), std::string("launch:") + GAME)->current_state()),
            QStringLiteral("complete"));
        step(QStringLiteral("7_played"));
    }
};

QTEST_MAIN(KeyboardFlowTest)
#include "keyboard_flow_test.moc"
