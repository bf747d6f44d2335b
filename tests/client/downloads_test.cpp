// The downloads view against the reference server's demo library: real
// installs, a real throttled download of a large library file, pause, cancel
// and the job details box.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTreeWidget>

#include "client/downloads.hpp"
#include "client/file_check.hpp"
#include "client/library_view.hpp"
#include "install/check_files.hpp"
#include "install/library.hpp"
#include "jobs/jobs.hpp"
#include "package/catalog.hpp"
#include "state/errors.hpp"
#include "state/json.hpp"
#include "support.hpp"
#include "transport/transport.hpp"

using namespace oxle;
using namespace oxle::test;
namespace fs = std::filesystem;

namespace {

// Where a box over the Downloads view comes from: the places that open one
// from work the poll loop delivers.
enum class BoxSource { failed_call, check_result, world_created, exit_question, failing_callback };

// The details box text ends with this line in each state the tests open it in. It follows the
// job's state and its detail, separated by blank lines, so a change of wording here shows up in
// several tests.
const QString AFTER =
    QStringLiteral("A cancelled/failed download restarts from the beginning when queued again.");

}  // namespace

// Qt Test runs the private slots in declaration order against one server, one signed-in client and
// one job list. Jobs queued by one test stay as rows for the later ones, and some tests count on
// them: the installation test wants at least three rows and the selection test at least two. Order
// therefore matters, and such a test can fail when run by itself.
class DownloadsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<DemoLibrary> server;
    std::unique_ptr<Client> client;
    QTemporaryDir home;
    QTemporaryDir games_dir;

    // Dereferences the client, so this and the helpers built on it work only between initTestCase
    // and cleanupTestCase.
    App& app() { return *client->app; }
    DownloadsView& downloads() { return app().downloads_view(); }
    // Looked up by object name on each call, so no test holds a table pointer across a change of
    // view.
    QTreeWidget* table() { return client->find<QTreeWidget>("job_table"); }

    // Returns a copy of the catalogue entry. An entry without an id reads as an empty string and
    // is passed over; an unknown id throws, so a typing error doesn't turn into an empty game.
    Json entry(const std::string& id) {
        for (const Json& game : app().games)
            if (game.value("id", std::string()) == id) return game;
        throw std::runtime_error("no demo game " + id);
    }

    // Queues through the details window's button, as the member does.
    std::shared_ptr<Job> queue_from_details(const Json& game) {
        app().game_details(game);
        // Hidden details windows are skipped, since one from an earlier call may still be among
        // the top-level widgets. With several visible, the last one listed is used.
        QWidget* window = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == "details_window" && widget->isVisible()) window = widget;
        // A null job lets the caller's QVERIFY fail the test instead of crashing on a missing
        // window.
        if (!window) return nullptr;
        window->findChild<QPushButton*>("details_queue")->click();
        // Takes the newest job to be at the end of the list, which holds because the click queues
        // it before returning.
        return app().jobs->list().back();
    }

    // Rows follow the order of the job list, so a job's position there is its row number. A job
    // that isn't in the list gives the list's size, one past the last row.
    int row_of(const std::shared_ptr<Job>& job) {
        const auto list = app().jobs->list();
        return int(std::find(list.begin(), list.end(), job) - list.begin());
    }

    // An index without a row gives an empty list. Callers that may run before the row exists use
    // value(1) or check the size first, so a missing row reads as "not yet".
    QStringList row(int index) {
        QTreeWidgetItem* item = table()->topLevelItem(index);
        if (!item) return {};
        return {item->text(0), item->text(1), item->text(2), item->text(3)};
    }

    // In single selection mode, making an item current also selects it, which is what the buttons
    // under the table act on.
    void select(int index) { table()->setCurrentItem(table()->topLevelItem(index)); }

    void click(const char* name) { QTest::mouseClick(client->find<QPushButton>(name), Qt::LeftButton); }

  private slots:
    void initTestCase() {
        QVERIFY(home.isValid());
        QVERIFY(games_dir.isValid());
        // Set before the client is built, so that whatever looks up the data directory from then
        // on lands in the temporary home and not in the user's own.
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        server = std::make_unique<DemoLibrary>();
        client = std::make_unique<Client>(server->origin);
        // Installs go to a temporary folder; the cancel test later looks in it for leftovers.
        app().state->settings["install_dir"] = games_dir.path().toStdString();
        client->find<QLineEdit>("username_entry")->setText(server->member);
        client->find<QLineEdit>("password_entry")->setText(DemoLibrary::MEMBER_PASSWORD);
        QTest::mouseClick(client->find<QPushButton>("signin_button"), Qt::LeftButton);
        // Signing in finishes in the background, and the sidebar's appearance marks the end of it.
        // The tests after this navigate at once and need it done.
        QTRY_VERIFY_WITH_TIMEOUT(client->find<QWidget>("sidebar") != nullptr, HANG_MS);
    }
    // Also runs after a failed test and after each data row, so the next one doesn't start while
    // jobs are still running.
    void cleanup() { QTRY_VERIFY_WITH_TIMEOUT(!app().jobs->busy(), HANG_MS); }
    void cleanupTestCase() {
        // The client goes before the server it talks to, and both go before the temporary
        // directories. Left to member destruction, the directories, declared last, would be
        // removed first.
        client.reset();
        server.reset();
    }

    void section_layout_and_speed_limit() {
        app().navigate("Downloads");
        QCOMPARE(client->find<QLabel>("downloads_note")->text(),
                 QStringLiteral("One job at a time · games, prerequisites and Java share your speed limit."));
        QTreeWidget* jobs = table();
        QVERIFY(jobs);
        // Exactly one table: a second with the same object name would make every lookup by name
        // ambiguous.
        QCOMPARE(client->window.findChildren<QTreeWidget*>("job_table").size(), qsizetype(1));
        QCOMPARE(jobs->columnCount(), 4);
        const QStringList headings{"Job", "State", "Progress", "Speed"};
        const int widths[] = {290, 130, 190, 120};
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(jobs->headerItem()->text(i), headings[i]);
            QCOMPARE(jobs->columnWidth(i), widths[i]);
        }
        QCOMPARE(jobs->header()->minimumSectionSize(), 70);
        QCOMPARE(jobs->selectionMode(), QAbstractItemView::SingleSelection);
        QCOMPARE(client->find<QPushButton>("downloads_pause")->text(), QStringLiteral("Pause / resume"));
        QCOMPARE(client->find<QPushButton>("downloads_cancel")->text(), QStringLiteral("Cancel job"));
        QCOMPARE(client->find<QPushButton>("downloads_details")->text(), QStringLiteral("Job details"));
        save_screen(&client->window, "downloads-empty");
        click("downloads_speed_limit");
        QCOMPARE(app().view, QStringLiteral("Settings"));
    }

    void queued_job_then_cancelled_before_it_starts() {
        DialogRecorder dialogs;
        // Holds the worker back so that both jobs can be seen, paused and cancelled while still
        // queued.
        JobGate gate(*app().jobs);
        const auto job = queue_from_details(entry("ember-keep"));
        QVERIFY(job);
        QCOMPARE(app().view, QStringLiteral("Downloads"));
        const int index = row_of(job);
        // Before a job starts there is no total, so progress is a bare "0.0 B" and not the "x / y"
        // form of a running job.
        QCOMPARE(row(index), (QStringList{"Install · Ember Keep", "queued", "0.0 B", "—"}));

        // A second queued job, paused: the worker skips it and the row says so.
        const auto second = queue_from_details(entry("circuit-sage"));
        QVERIFY(second && second != job);
        select(row_of(second));
        click("downloads_pause");
        // Compared without waiting: pausing has to update the row before the click returns.
        // Cancelling is given time, hence QTRY_COMPARE further down.
        QCOMPARE(row(row_of(second))[1], QStringLiteral("paused"));

        select(index);
        QCOMPARE(downloads().selected_job(), job.get());
        click("downloads_cancel");
        QTRY_COMPARE(row(index)[1], QStringLiteral("cancelled"));
        select(row_of(second));
        click("downloads_cancel");
        QTRY_COMPARE(row(row_of(second))[1], QStringLiteral("cancelled"));
        gate.open();
        QTRY_VERIFY_WITH_TIMEOUT(!app().jobs->busy(), HANG_MS);
        // Refreshes the rows by hand so that the plain comparison below doesn't depend on when the
        // next poll comes.
        downloads().update_job_rows();
        // Never started: no detail, no bytes.
        QCOMPARE(row(index), (QStringList{"Install · Ember Keep", "cancelled", "0.0 B", "—"}));
        QCOMPARE(job->current_detail(), std::string());

        select(index);
        click("downloads_details");
        QCOMPARE(dialogs.asked.size(), std::size_t(1));
        QCOMPARE(dialogs.asked[0].kind, dialogs::Kind::information);
        QCOMPARE(dialogs.asked[0].title, QStringLiteral("Install · Ember Keep"));
        // With an empty detail the box says "No error reported." in the place where a job's own
        // detail would stand.
        QCOMPARE(dialogs.asked[0].text, "cancelled\n\nNo error reported.\n\n" + AFTER);
        // Cancelling a finished job changes nothing.
        click("downloads_cancel");
        QCOMPARE(row(index)[1], QStringLiteral("cancelled"));
        QVERIFY(!app().library->installed(entry("ember-keep")));
    }

    void download_in_progress_pause_and_cancel() {
        DialogRecorder dialogs;
        // A library file large enough to watch arrive at a low speed limit.
        std::string bytes(512 * 1024, '\0');
        // The fixed seed gives the same bytes, and so the same hash, on each run.
        std::mt19937 random(7);
        for (char& c : bytes) c = static_cast<char>(random());
        // This is where the server finds the path in the download URL below, in which %2F stands
        // for a slash.
        const fs::path file = server->server.data() / "library" / "downloads" / "test" / "big-download.bin";
        fs::create_directories(file.parent_path());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before anything asks for it.
        std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        Json build{{"download", "/api/v2/files?path=downloads%2Ftest%2Fbig-download.bin"},
                   {"sha256", sha256_hex(bytes)},
                   {"size", bytes.size()},
                   {"archive_type", "none"},
                   {"executable", "big-download.bin"}};
        Json game{{"id", "big-download"}, {"name", "Big Download"}, {"type", "hosted"}, {"version", "1"}};
        game["builds"][CURRENT_OS] = build;

        // The setting is in KiB and the live limit in bytes: 32 KiB is 32768. At that rate 512 KiB
        // takes about 16 seconds, long enough to watch, pause and cancel. Both are set by hand
        // because the test doesn't go through the Settings view.
        app().state->settings["limit_kib"] = 32;
        app().current_net()->limit_bps = 32 * 1024;
        const auto job = queue_from_details(game);
        QVERIFY(job);
        const int index = row_of(job);
        // Matches "96.0 KiB / 512.0 KiB" and equally "0.0 B / 512.0 KiB", which is why arrived()
        // also asks for a number above zero.
        const QRegularExpression progress(QStringLiteral("^(\\d+\\.\\d) (B|KiB) / 512\\.0 KiB$"));
        auto arrived = [&] {
            const QStringList values = row(index);
            if (values.size() != 4 || values[1] != "downloading") return false;
            const auto match = progress.match(values[2]);
            return match.hasMatch() && match.captured(1).toDouble() > 0;
        };
        // The macro calls arrived() again and again while events are processed, so rows keep
        // refreshing during the wait.
        QTRY_VERIFY_WITH_TIMEOUT(arrived(), HANG_MS);
        QVERIFY2(
            QRegularExpression(QStringLiteral("^\\d+\\.\\d (B|KiB|MiB)/s$")).match(row(index)[3]).hasMatch(),
            qPrintable(row(index)[3]));
        save_screen(&client->window, "downloads-during-download");

        select(index);
        click("downloads_pause");
        QCOMPARE(row(index)[1], QStringLiteral("paused"));
        // A paused job has no speed, but the progress reached so far stays in the row.
        QCOMPARE(row(index)[3], QStringLiteral("—"));
        QVERIFY(progress.match(row(index)[2]).hasMatch());
        save_screen(&client->window, "downloads-paused");
        // The same button resumes, and again the row has to change before the click returns.
        click("downloads_pause");
        QCOMPARE(row(index)[1], QStringLiteral("downloading"));

        click("downloads_cancel");
        QTRY_VERIFY_WITH_TIMEOUT(job->finished(), HANG_MS);
        // The limit is lifted after the job has finished; sooner, the rest of the file could
        // arrive before the cancel took hold. Later tests install real games and would crawl at 32
        // KiB a second.
        app().state->settings["limit_kib"] = 0;
        app().current_net()->limit_bps = 0;
        QTRY_COMPARE(row(index)[1], QStringLiteral("cancelled"));
        QCOMPARE(row(index)[3], QStringLiteral("—"));
        click("downloads_details");
        QCOMPARE(dialogs.texts(dialogs::Kind::information),
                 QStringList{"cancelled\n\nCancelled. Existing installation preserved.\n\n" + AFTER});
        QVERIFY(!app().library->installed(game));
        // A cancelled first install must leave no folder named after the game's id.
        QVERIFY(!fs::exists(games_dir.path().toStdString() + "/big-download"));
    }

    void installation_completes_and_rows_stay() {
        DialogRecorder dialogs;
        const Json game = entry("dune-runners");
        const auto job = queue_from_details(game);
        QVERIFY(job);
        const int index = row_of(job);
        QTRY_VERIFY_WITH_TIMEOUT(job->finished(), HANG_MS);
        // The job can be finished before the table's next refresh, so the row gets its own wait.
        QTRY_COMPARE(row(index)[1], QStringLiteral("complete"));
        const std::string size = human(build_for(game)["size"].get<double>());
        // On completion the bytes done equal the build's size, so both halves of the progress text
        // are the same.
        QCOMPARE(row(index)[2], QString::fromStdString(size + " / " + size));
        QCOMPARE(row(index)[3], QStringLiteral("—"));
        QVERIFY(app().library->installed(game));
        select(index);
        click("downloads_details");
        QCOMPARE(dialogs.texts(dialogs::Kind::information),
                 QStringList{"complete\n\nKeeping the previous installation as a backup.\n\n" + AFTER});

        // Leaving and coming back shows every job of the run, in order.
        QStringList before;
        for (int i = 0; i < table()->topLevelItemCount(); ++i) before << row(i).join('|');
        // The earlier tests left three jobs, two cancelled before starting and one during
        // download; this one makes four.
        QVERIFY(before.size() >= 3);
        QCOMPARE(std::size_t(before.size()), app().jobs->list().size());
        app().navigate("Library");
        app().navigate("Downloads");
        QTRY_COMPARE(table()->topLevelItemCount(), before.size());
        QStringList after;
        for (int i = 0; i < table()->topLevelItemCount(); ++i) after << row(i).join('|');
        QCOMPARE(after, before);
    }

    void library_card_reads_installed_once_the_job_ends() {
        const Json game = entry("mossy-meadows");
        // The status line of the game's card in the library view, or empty.
        auto card_status = [&]() -> QString {
            // All cards use the same object names, so the right one is found by its visible title
            // and the status label is then looked up under the same parent.
            for (QLabel* title : client->window.findChildren<QLabel*>("card_title")) {
                if (title->text() != "Mossy Meadows" || !title->isVisible()) continue;
                if (auto* status = title->parentWidget()->findChild<QLabel*>("card_status"))
                    return status->text();
            }
            return {};
        };
        // Closed before the job is queued, so a quick install can't change the card before its
        // first status has been read.
        JobGate gate(*app().jobs);
        app().queue_game(game);
        QCOMPARE(app().view, QStringLiteral("Downloads"));
        app().library_view().set_search("Mossy");
        app().navigate("Library");
        // Until the game is installed the card shows the platform and version.
        QTRY_COMPARE(card_status(), QString::fromStdString(CURRENT_OS + "  ·  1.1.0"));
        gate.open();
        // The end of the job re-renders the library, so the card follows.
        QTRY_COMPARE_WITH_TIMEOUT(card_status(), QStringLiteral("Installed  ·  1.1.0"), HANG_MS);
        QVERIFY(app().library->installed(game));
        save_screen(&client->window, "downloads-library-after-install");
        // The search text belongs to the shared client, so it is cleared for the tests that
        // follow.
        app().library_view().set_search({});
    }

    void selection_survives_refreshes_and_no_selection_does_nothing() {
        DialogRecorder dialogs;
        app().navigate("Downloads");
        QVERIFY(table()->topLevelItemCount() >= 2);
        select(1);
        const int count = table()->topLevelItemCount();
        // An empty job is enough: its new row forces the table to refresh while row 1 is selected.
        app().jobs->add("test:extra", "Extra job", [](Job&) {});
        QTRY_COMPARE(table()->topLevelItemCount(), count + 1);
        QTRY_VERIFY_WITH_TIMEOUT(!app().jobs->busy(), HANG_MS);
        downloads().update_job_rows();
        // If the selection were lost, value(0) would give null and the index would be -1, a failed
        // comparison and not a crash.
        QCOMPARE(table()->indexOfTopLevelItem(table()->selectedItems().value(0)), 1);
        QCOMPARE(downloads().selected_job(), app().jobs->at(1).get());

        // Clearing the selection leaves Qt's current item in place, so selected_job() must go by
        // the selection; going by the current item would still find row 1.
        table()->clearSelection();
        QCOMPARE(downloads().selected_job(), static_cast<Job*>(nullptr));
        const auto states = app().jobs->snapshots();
        click("downloads_pause");
        click("downloads_cancel");
        click("downloads_details");
        QVERIFY(dialogs.asked.empty());
        QVERIFY(app().jobs->snapshots() == states);
    }

    // A real box opened from background work, left open while a job ends:
    // the Downloads view goes on showing the jobs underneath it.
    void a_box_from_background_work_leaves_the_poll_running_data() {
        // Each row runs the test once. The expected title shows that the box which came up is the
        // one that source should open.
        QTest::addColumn<BoxSource>("source");
        QTest::addColumn<QString>("title");
        QTest::newRow("failed background call") << BoxSource::failed_call << "Oxle Library";
        QTest::newRow("check files result") << BoxSource::check_result << "Check files · Dune Runners";
        QTest::newRow("world created") << BoxSource::world_created << "World created";
        QTest::newRow("active jobs question") << BoxSource::exit_question << "Active jobs";
        QTest::newRow("failing callback") << BoxSource::failing_callback << "Oxle Library";
    }
    void a_box_from_background_work_leaves_the_poll_running() {
        QFETCH(BoxSource, source);
        QFETCH(QString, title);
        // The watcher below looks for a real QMessageBox, so no hook may be standing in for the
        // dialogs.
        QVERIFY(!dialogs::hook());
        app().navigate("Downloads");
        // Keeps the watched job queued until the box is up, so "complete" can only be reached
        // while the box is open.
        auto gate = std::make_unique<JobGate>(*app().jobs);
        const auto watched = app().jobs->add("test:watched", "Watched job", [](Job&) {});
        const int index = row_of(watched);
        QTRY_COMPARE(row(index).value(1), QStringLiteral("queued"));

        // Once the box is up the jobs may run; the box is closed with a real
        // Escape once the row reads "complete" under it, or at the deadline.
        QString seen_title;
        bool complete_under_box = false;
        bool closed = false;
        // Turns null when the box is destroyed, which the end of the test waits for.
        QPointer<QMessageBox> seen;
        // Closes the box even if the row never changes; a modal box left open would stall the run
        // instead of failing the test.
        QDeadlineTimer deadline(HANG_MS);
        // A timer keeps firing inside a modal box's own event loop, where the code below the
        // switch can't run.
        QTimer watcher;
        connect(&watcher, &QTimer::timeout, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || closed) return;
            if (!seen) {
                seen = box;
                seen_title = box->windowTitle();
                gate->open();
            }
            if (box != seen) return;
            if (row(index).value(1) == "complete") complete_under_box = true;
            if (!complete_under_box && !deadline.hasExpired()) return;
            QDir().mkpath(QStringLiteral(OXLE_SCREENS_DIR));
            client->window.grab().save(QStringLiteral(OXLE_SCREENS_DIR "/downloads-under-box.png"));
            // Set before the key press, so a tick that comes while the box is closing returns at
            // once.
            closed = true;
            QTest::keyClick(box, Qt::Key_Escape);
        });
        watcher.start(20);

        const Json game = entry("dune-runners");
        // Repair jobs carry the game's id as key, as may the job from the earlier installation
        // test. Hence the count is compared with its value from before the box and not with zero.
        const auto repairs = [this] {
            int count = 0;
            for (const auto& job : app().jobs->list()) count += job->key == "dune-runners";
            return count;
        };
        const int repairs_before = repairs();
        // Each case hands its work to the client and returns; the box opens later, when the poll
        // loop delivers it.
        switch (source) {
            case BoxSource::failed_call:
                app().async_call([]() -> int { throw ApiError(500, "The server refused."); }, [](int) {});
                break;
            case BoxSource::check_result:
                app().post([this, game] {
                    // A made-up result with one of three files missing, enough to bring up the box
                    // that offers "Repair" without damaging the installation.
                    CheckResult damaged;
                    damaged.files = 3;
                    damaged.missing = {"README.txt"};
                    show_check_result(app(), game, damaged);
                });
                break;
            case BoxSource::world_created:
                app().post([this] {
                    dialogs::open_info(app().root, QStringLiteral("World created"),
                                       QStringLiteral("Select the new world in Singleplayer."));
                });
                break;
            case BoxSource::exit_question:
                app().post([this] { app().exit_app(); });
                break;
            case BoxSource::failing_callback:
                app().post([] { throw std::runtime_error("The callback broke."); });
                break;
        }
        QTRY_VERIFY(closed);
        watcher.stop();
        QCOMPARE(seen_title, title);
        QVERIFY2(complete_under_box, "the Downloads view stood still while the box was open");
        // Qt may delete the box a little after it closes, so its end is waited for.
        QTRY_VERIFY(!seen);
        QVERIFY(!app().closed);               // "No" to the exit question keeps the client
        QCOMPARE(repairs(), repairs_before);  // Escape is "Close", never "Repair"
    }
};

// Supplies main() with a QApplication. The class is defined in this source file, so its generated
// moc code has to be included below.
QTEST_MAIN(DownloadsTest)
#include "downloads_test.moc"
