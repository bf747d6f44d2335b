// The settings section and the sessions window, against the reference
// server: real typing and clicks, the saved document read back from disk,
// a real throttled download, and real session revocation.
#include <chrono>
#include <cstdio>
#include <fstream>

#include <pwd.h>

#include <QCheckBox>
#include <QLabel>
#include <QTreeWidget>

#include "client/settings.hpp"
#include "member_support.hpp"
#include "transport/transport.hpp"

using namespace oxle;
using namespace oxle::test;
namespace fs = std::filesystem;

namespace {

// Shown for a bad limit and a bad folder alike, so refused rows compare against this one text
// whichever entry was wrong.
const QString INVALID = QStringLiteral("Enter a valid folder and a limit between 0 and 1048576 KiB/s.");
const QString BUSY = QStringLiteral("Wait for the queue to finish before changing the install folder.");

// Reads the file afresh on each call instead of asking the app's state, so a refused save can be
// shown to have left the stored document as it was.
Json settings_on_disk(const App& app) {
    std::ifstream in(app.state->root / "settings.json");
    return Json::parse(in);
}

// Goes through real key events, as a user would. An empty text leaves the entry cleared, which the
// "empty" rows rely on.
void retype(QLineEdit* entry, const QString& text) {
    entry->selectAll();
    QTest::keyClick(entry, Qt::Key_Delete);
    QTest::keyClicks(entry, text);
}

// Column 1 holds the state of a session: "This app", "Revoked" or "Active / expires ...". Rows
// come back in the order shown.
QStringList session_rows(QWidget* window) {
    QStringList out;
    auto* table = window->findChild<QTreeWidget*>("session_table");
    for (int i = 0; i < table->topLevelItemCount(); ++i) out << table->topLevelItem(i)->text(1);
    return out;
}

// Clicks the first row that `wanted` accepts and fails when none does. The checks in here return
// from this helper only: after a failure the calling test is marked failed but runs on to its next
// line.
void select_row_with(QWidget* window, const std::function<bool(QTreeWidgetItem*)>& wanted) {
    auto* table = window->findChild<QTreeWidget*>("session_table");
    for (int i = 0; i < table->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = table->topLevelItem(i);
        if (!wanted(item)) continue;
        // visualItemRect() is in viewport coordinates, and a click outside the visible part would
        // miss the row, so this waits until the window is up and the row's centre lies inside it.
        QTRY_VERIFY(table->isVisible() &&
                    table->viewport()->rect().contains(table->visualItemRect(item).center()));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualItemRect(item).center());
        QVERIFY(item->isSelected());
        return;
    }
    QFAIL("no such row");
}

}  // namespace

// One server and one client serve the whole run, so what a test saves is still stored when the
// next one starts. Qt Test runs the slots in the order they are declared: the first test expects a
// limit of 0 and an unticked tray box, and each later one that saves puts its changes back before
// it ends.
class SettingsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<DemoLibrary> server;
    // Declared after the server, so it is also destroyed before it.
    std::unique_ptr<Client> client;
    QTemporaryDir home;
    QTemporaryDir games_dir;

    // Valid only once signed_in() has built the client; init() sees to that before each test and
    // each data row.
    App& app() { return *client->app; }
    // Looked up on each use, so no test holds on to an entry across a navigate().
    QLineEdit* limit() { return client->find<QLineEdit>("settings_limit"); }
    QLineEdit* folder() { return client->find<QLineEdit>("settings_folder"); }
    void save() { QTest::mouseClick(client->find<QPushButton>("settings_save"), Qt::LeftButton); }
    void open_settings() {
        app().navigate(QStringLiteral("Settings"));
        QVERIFY(limit() && folder());
    }
    // The first call builds the client. Later calls return at once while the sidebar is there, and
    // sign the same client in again after a test that ended its session.
    void signed_in() {
        if (!client) {
            client = std::make_unique<Client>(server->origin);
            // Set before signing in, so the section shows the test's folder from the start and a
            // save without a folder change keeps pointing into it.
            client->app->state->settings["install_dir"] = games_dir.path().toStdString();
            client->app->state->save();
        }
        if (client->find<QWidget>("sidebar")) return;
        sign_in_member(*client, *server);
    }

  private slots:
    void initTestCase() {
        QVERIFY(home.isValid());
        QVERIFY(games_dir.isValid());
        // Has to be in place before signed_in() builds the client, which happens only in the first
        // init().
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        server = std::make_unique<DemoLibrary>();
    }
    void init() { signed_in(); }
    // Runs after each data row, failed ones included. A window left open would be found by the
    // next open_window(), and a job left running would make the next folder change be refused as
    // busy.
    void cleanup() {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window != &client->window && window->isVisible()) window->close();
        app().jobs->cancel_all();
        QTRY_VERIFY(!app().jobs->busy());
    }
    // The client goes first, so it is never left running against a server that has stopped.
    void cleanupTestCase() {
        client.reset();
        server.reset();
    }

    void section_shows_the_stored_settings() {
        DialogRecorder dialogs;
        open_settings();
        QCOMPARE(limit()->text(), QStringLiteral("0"));
        QCOMPARE(folder()->text(), games_dir.path());
        QVERIFY(!client->find<QCheckBox>("settings_tray")->isChecked());
        QCOMPARE(client->find<QCheckBox>("settings_tray")->text(),
                 QStringLiteral("Close to system tray (opt-in; requires tray support)"));
        QCOMPARE(client->find<QLabel>("settings_closing")->text(),
                 QStringLiteral("Preview 2.0.0-preview.6 · Modrinth, CurseForge, Microsoft sign-in and "
                                "self-update are not enabled in this build."));
        save_screen(&client->window, "settings");
        QVERIFY(dialogs.asked.empty());
    }

    // Each refused row has one bad entry beside a good one, so the refusal can be put down to that
    // entry. The limit rows sit on both sides of the upper bound: 1048576 is taken, 1048577 is
    // not.
    void save_checks_limit_and_folder_data() {
        QTest::addColumn<QString>("typed_limit");
        QTest::addColumn<QString>("typed_folder");  // "GAMES" stands for the test's folder
        QTest::addColumn<bool>("saved");
        QTest::newRow("highest limit") << "1048576"
                                       << "GAMES" << true;
        QTest::newRow("zero with spaces") << "  0 "
                                          << "GAMES" << true;
        QTest::newRow("one above the highest") << "1048577"
                                               << "GAMES" << false;
        QTest::newRow("negative") << "-1"
                                  << "GAMES" << false;
        QTest::newRow("not a number") << "abc"
                                      << "GAMES" << false;
        QTest::newRow("fraction") << "1.5"
                                  << "GAMES" << false;
        QTest::newRow("empty") << ""
                               << "GAMES" << false;
        // Has 23 digits, more than 64 bits can hold (about 1.8 * 10^19), so it must be refused and
        // not wrap round to some smaller limit.
        QTest::newRow("huge number") << "99999999999999999999999"
                                     << "GAMES" << false;
        QTest::newRow("root folder") << "100"
                                     << "/" << false;
        // Resolves to "/", so the check has to look at the folder the text leads to and not at the
        // text itself.
        QTest::newRow("root through a dot-dot") << "100"
                                                << "/tmp/.." << false;
        QTest::newRow("empty folder") << "100"
                                      << "" << false;
        QTest::newRow("home folder by tilde") << "100"
                                              << "~/Oxle Games" << true;
    }
    // Saving is all or nothing. Every row also flips the tray box, so a refused row shows that one
    // bad entry keeps the valid change from being stored too.
    void save_checks_limit_and_folder() {
        QFETCH(QString, typed_limit);
        QFETCH(QString, typed_folder);
        QFETCH(bool, saved);
        DialogRecorder dialogs;
        open_settings();
        const Json before = settings_on_disk(app());
        const QString folder_text = typed_folder == "GAMES" ? games_dir.path() : typed_folder;
        retype(limit(), typed_limit);
        retype(folder(), folder_text);
        QTest::mouseClick(client->find<QCheckBox>("settings_tray"), Qt::LeftButton);
        // Puts a known text in place first; otherwise "Settings saved" left by an earlier row
        // could pass for the result of this save.
        app().set_status(QStringLiteral("Connected"));
        save();
        const Json after = settings_on_disk(app());
        if (!saved) {
            QCOMPARE(dialogs.texts(dialogs::Kind::error), QStringList{INVALID});
            QCOMPARE(dumped(after), dumped(before));
            QVERIFY(app().status != QStringLiteral("Settings saved"));
            return;
        }
        QVERIFY(dialogs.asked.empty());
        // Trimmed the way the app has to do it: "  0 " counts as 0.
        const auto kib = typed_limit.trimmed().toULongLong();
        QCOMPARE(after["limit_kib"].get<unsigned long long>(), kib);
        // The document keeps KiB/s and the transport bytes/s, so 1048576 is stored as it is and
        // becomes 1073741824 here. The running transport must take the new value at once, without
        // a new sign-in.
        QCOMPARE(app().current_net()->limit_bps.load(), kib * 1024);
        // The click flipped the box, so the stored value must be the opposite of the earlier one;
        // a document without the key counts as false.
        QCOMPARE(dumped(after["close_to_tray"]), dumped(Json(!before.value("close_to_tray", false))));
        // The temporary folder exists, so it is compared in canonical form, with symbolic links
        // resolved. The tilde row is built from the home folder, because "Oxle Games" need not
        // exist.
        const std::string expected = typed_folder.startsWith('~')
                                         ? (home_folder() / "Oxle Games").string()
                                         : fs::canonical(games_dir.path().toStdString()).string();
        QCOMPARE(QString::fromStdString(after["install_dir"].get<std::string>()),
                 QString::fromStdString(expected));
        QCOMPARE(app().status, QStringLiteral("Settings saved"));
        QCOMPARE(client->find<QLabel>("status_line")->text(), QStringLiteral("Settings saved"));
        // Back to the test's folder, unlimited, no tray, for the next row.
        retype(limit(), "0");
        retype(folder(), games_dir.path());
        // Sets the state outright instead of clicking, so the result does not depend on what the
        // row left behind.
        client->find<QCheckBox>("settings_tray")->setChecked(false);
        save();
    }

    // The stored folder is absolute and names the folder itself: "~name"
    // is that user's home, and a folder not made yet loses its end separators.
    void folder_rule_stores_the_resolved_folder_data() {
        QTest::addColumn<QString>("typed");     // "GAMES" stands for the test's folder
        QTest::addColumn<QString>("expected");  // empty: refused
        // Null when there is no such user, and the row is then left out. The home path is copied
        // straight away because a later getpwnam() may overwrite the record it returned.
        const passwd* root = ::getpwnam("root");
        const QString root_home = root ? QString::fromLocal8Bit(root->pw_dir) : QString();
        // The expected paths start from the canonical folder, while the typed ones start from
        // games_dir.path(); the two can differ when the temporary folder is reached through a
        // link.
        const QString games = QString::fromStdString(fs::canonical(games_dir.path().toStdString()).string());
        if (root)
            QTest::newRow("another user's home")
                << "~root/oxle-x"
                << QString::fromStdString(
                       fs::weakly_canonical(fs::path(root_home.toStdString()) / "oxle-x").string());
        QTest::newRow("an unknown user's home") << "~no-such-user-oxle/x" << QString();
        QTest::newRow("new folder with an end separator") << "GAMES/not-yet/" << games + "/not-yet";
        QTest::newRow("new folders with doubled separators")
            << "GAMES/not-yet//deeper//" << games + "/not-yet/deeper";
    }
    // "GAMES" is replaced inside the typed text here, so "GAMES/not-yet/" becomes the test's
    // folder plus "/not-yet/" and must be stored without the last separator. Refused rows return
    // early: they stored nothing that would need putting back.
    void folder_rule_stores_the_resolved_folder() {
        QFETCH(QString, typed);
        QFETCH(QString, expected);
        DialogRecorder dialogs;
        open_settings();
        const Json before = settings_on_disk(app());
        typed.replace(QStringLiteral("GAMES"), games_dir.path());
        retype(folder(), typed);
        save();
        const Json after = settings_on_disk(app());
        if (expected.isEmpty()) {
            QCOMPARE(dialogs.texts(dialogs::Kind::error), QStringList{INVALID});
            QCOMPARE(dumped(after), dumped(before));
            return;
        }
        QVERIFY(dialogs.asked.empty());
        QCOMPARE(QString::fromStdString(after["install_dir"].get<std::string>()), expected);
        retype(folder(), games_dir.path());
        save();
    }

    // Choosing only fills in the entry. Nothing is saved here, so "/srv/games" need not exist and
    // the stored folder stays as it was.
    void choose_replaces_the_folder_text_unless_cancelled() {
        DialogRecorder dialogs;
        open_settings();
        dialogs.answer_yes = false;
        QTest::mouseClick(client->find<QPushButton>("settings_choose"), Qt::LeftButton);
        QCOMPARE(folder()->text(), games_dir.path());
        QCOMPARE(dialogs.asked.back().kind, dialogs::Kind::folder);
        // The folder dialog must open at the folder now in the entry.
        QCOMPARE(dialogs.asked.back().initial, games_dir.path());
        dialogs::set_hook([](const dialogs::Request&) {
            return dialogs::Answer{true, QStringLiteral("/srv/games")};
        });
        QTest::mouseClick(client->find<QPushButton>("settings_choose"), Qt::LeftButton);
        QCOMPARE(folder()->text(), QStringLiteral("/srv/games"));
        dialogs::set_hook(nullptr);
    }

    // The first save changes limit and folder together and must be refused as a whole: the limit
    // of 300 may reach neither the disk nor the transport, even though a limit alone is allowed
    // during a job.
    void folder_change_refused_while_a_job_runs() {
        DialogRecorder dialogs;
        open_settings();
        const Json before = settings_on_disk(app());
        JobGate gate(*app().jobs);
        QTRY_VERIFY(app().jobs->busy());
        retype(limit(), "300");
        retype(folder(), games_dir.path() + "/elsewhere");
        save();
        QCOMPARE(dialogs.texts(dialogs::Kind::error), QStringList{BUSY});
        QCOMPARE(dumped(settings_on_disk(app())), dumped(before));
        QCOMPARE(app().current_net()->limit_bps.load(), std::uint64_t(0));
        // The same folder with a new limit is fine while the job runs.
        retype(folder(), games_dir.path());
        // The limit entry still holds 300 from the refused try, so this save stores 300 and sets
        // 300 * 1024 = 307200 bytes/s.
        save();
        // Still a single entry: the second save added no error.
        QCOMPARE(dialogs.texts(dialogs::Kind::error), QStringList{BUSY});
        QCOMPARE(dumped(settings_on_disk(app())["limit_kib"]), QStringLiteral("300"));
        QCOMPARE(app().current_net()->limit_bps.load(), std::uint64_t(300 * 1024));
        gate.open();
        retype(limit(), "0");
        save();
    }

    // At 512 KiB/s the 8 MiB would take about 16 seconds, which leaves time to save a lower limit
    // midway. At 100 KiB/s the 300 KiB measured here take about three seconds.
    void saved_limit_slows_a_running_download() {
        DialogRecorder dialogs;
        open_settings();
        const Json game = big_download_entry(*server, "limit-follows", 8 * 1024 * 1024);
        app().current_net()->limit_bps = 512 * 1024;
        app().queue_game(game);
        auto job = job_with_key(app(), "limit-follows");
        QVERIFY(job);
        // Bytes must have arrived before the limit changes, or the test would only show that a new
        // download starts out slow.
        QTRY_VERIFY_WITH_TIMEOUT(job->snapshot().downloaded > 0, HANG_MS);
        app().navigate(QStringLiteral("Settings"));
        retype(limit(), "100");
        save();
        QVERIFY(dialogs.asked.empty());
        // The clock starts before the byte count is read, so the measured time can only be too
        // long and never makes the rate look higher than it was.
        const auto started = std::chrono::steady_clock::now();
        const std::uint64_t from = job->snapshot().downloaded;
        const std::uint64_t goal = from + 300 * 1024;
        // Also stops waiting when the job ends, so an early end is reported by the check below and
        // not as a timeout.
        QTRY_VERIFY_WITH_TIMEOUT(job->snapshot().downloaded >= goal || job->finished(), HANG_MS);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const std::uint64_t got = job->snapshot().downloaded - from;
        QVERIFY2(!job->finished(), "the download ended before the new limit could be seen");
        // One block may already have been on its way when the limit changed.
        const double rate = double(got > DOWNLOAD_CHUNK ? got - DOWNLOAD_CHUNK : 0) / seconds;
        std::printf("saved limit 100 KiB/s: %.1f KiB/s measured over %.2f s (%llu bytes)\n", rate / 1024,
                    seconds, static_cast<unsigned long long>(got));
        // Only an upper bound: a slow machine lowers the rate and cannot fail the test.
        QVERIFY2(rate <= 100 * 1024, qPrintable(QString::number(rate / 1024) + " KiB/s"));
        job->cancel();
        QTRY_VERIFY(job->finished());
        retype(limit(), "0");
        save();
    }

    // A second transport signs in as the same member, which gives the list a session other than
    // the app's own. Its id, kept in the row's user data, tells that row from the others.
    void sessions_window_and_revoking_another_session() {
        DialogRecorder dialogs;
        Transport other(server->origin);
        other.login(server->member.toStdString(), DemoLibrary::MEMBER_PASSWORD);
        const std::string other_id = other.session_id.get().value();
        open_settings();
        QTest::mouseClick(client->find<QPushButton>("settings_sessions"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(open_window(QStringLiteral("sessions_window")), HANG_MS);
        // Revoking may close this window or delete it; the guarded pointer turns null on deletion,
        // so the wait further down can accept either.
        QPointer<QWidget> window = open_window(QStringLiteral("sessions_window"));
        QCOMPARE(window->windowTitle(), QStringLiteral("Your sessions"));
        const QStringList rows = session_rows(window);
        QCOMPARE(rows.count(QStringLiteral("This app")), 1);
        for (const QString& row : rows)
            QVERIFY2(row == "This app" || row == "Revoked" || row.startsWith("Active / expires "),
                     qPrintable(row));
        save_screen(window, "sessions");

        // Nothing selected: nothing asked.
        QTest::mouseClick(window->findChild<QPushButton*>("session_revoke"), Qt::LeftButton);
        QVERIFY(dialogs.asked.empty());
        dialogs.answer_yes = false;
        select_row_with(window, [&](QTreeWidgetItem* item) {
            return item->data(0, Qt::UserRole).toString().toStdString() == other_id;
        });
        QTest::mouseClick(window->findChild<QPushButton*>("session_revoke"), Qt::LeftButton);
        QCOMPARE(dialogs.asked.back().title + "|" + dialogs.asked.back().text,
                 QStringLiteral("Revoke session|Sign this session out?"));
        QVERIFY(other.api("/api/v2/me"));  // a no sends nothing
        dialogs.answer_yes = true;
        QTest::mouseClick(window->findChild<QPushButton*>("session_revoke"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window.isNull() || !window->isVisible(), HANG_MS);
        QTRY_VERIFY_WITH_TIMEOUT(open_window(QStringLiteral("sessions_window")), HANG_MS);
        // Fetched again, because a new window with a freshly loaded list takes the place of the
        // old one.
        QWidget* fresh = open_window(QStringLiteral("sessions_window"));
        auto* table = fresh->findChild<QTreeWidget*>("session_table");
        for (int i = 0; i < table->topLevelItemCount(); ++i)
            if (table->topLevelItem(i)->data(0, Qt::UserRole).toString().toStdString() == other_id)
                QCOMPARE(table->topLevelItem(i)->text(1), QStringLiteral("Revoked"));
        try {
            other.api("/api/v2/me");
            QFAIL("the revoked session still works");
        } catch (const ApiError& refused) {
            QCOMPARE(refused.status, 401);
        }
        // Ending another session must leave this client signed in.
        QVERIFY(client->find<QWidget>("sidebar"));
    }

    void revoking_this_apps_session_data() {
        QTest::addColumn<bool>("busy");
        QTest::newRow("while a job runs") << true;
        QTest::newRow("while idle") << false;
    }
    // Revoking the app's own session normally signs the client out. With a job in the queue the
    // client refuses that and stays on its screens, though the server has already ended the
    // session, so both rows finish with the same check for a 401.
    void revoking_this_apps_session() {
        QFETCH(bool, busy);
        DialogRecorder dialogs;
        open_settings();
        // Held by pointer so that only the busy row has a job waiting; the idle row leaves it
        // null.
        std::unique_ptr<JobGate> gate;
        if (busy) gate = std::make_unique<JobGate>(*app().jobs);
        const std::string own = app().net->session_id.get().value();
        QTest::mouseClick(client->find<QPushButton>("settings_sessions"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(open_window(QStringLiteral("sessions_window")), HANG_MS);
        QPointer<QWidget> window = open_window(QStringLiteral("sessions_window"));
        select_row_with(window, [&](QTreeWidgetItem* item) { return item->text(1) == "This app"; });
        QTest::mouseClick(window->findChild<QPushButton*>("session_revoke"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window.isNull() || !window->isVisible(), HANG_MS);
        if (busy) {
            QCOMPARE(dialogs.texts(dialogs::Kind::error),
                     QStringList{"Finish or cancel queued jobs before signing out."});
            QVERIFY(client->find<QWidget>("sidebar"));
            QVERIFY(!app().user.is_null());
            // The queue has to be empty before signing out, since a running job is what blocked it
            // above.
            gate->open();
            QTRY_VERIFY(!app().jobs->busy());
            // The server has ended the session all the same; leave for the next row.
            app().sign_out(true);
        } else {
            QVERIFY(dialogs.texts(dialogs::Kind::error).isEmpty());
            QVERIFY(app().user.is_null());
        }
        QTRY_VERIFY(client->find<QWidget>("signin_panel"));
        Transport probe(server->origin);
        probe.token.set(own);
        try {
            probe.api("/api/v2/me");
            QFAIL("the revoked session still works");
        } catch (const ApiError& refused) {
            QCOMPARE(refused.status, 401);
        }
    }
};

QTEST_MAIN(SettingsTest)
#include "settings_test.moc"
