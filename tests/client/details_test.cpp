// The game details window and the game actions, against the reference
// server's demo library: real installs of its packages, a desktop that records
// what it is asked to open, and every dialog answered through the dialog hook.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>

#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>

#include "client/details.hpp"
#include "install/library.hpp"
#include "jobs/jobs.hpp"
#include "package/catalog.hpp"
#include "state/json.hpp"
#include "support.hpp"
#include "support/tmpfs.hpp"
#include "transport/transport.hpp"

using namespace oxle;
using namespace oxle::test;
namespace fs = std::filesystem;
using oxle::test::TmpfsMount;

namespace {

// Exercises the details window through its real widgets: a test opens it on a catalogue entry,
// finds buttons and labels by object name, clicks, and then compares jobs, dialogs, saved files
// and recorded desktop calls with what it expects. One signed-in client and one demo server serve
// the whole run, so installed games, settings and the job list carry over from test to test.
// Signing in must come first, and after each test the windows are closed and the queue is left to
// run dry. Helper objects stand in for the desktop and the user, while JobGate holds the queue
// wherever a test needs a job to stay waiting.
class RecordingDesktop : public Desktop {
  public:
    bool open_url(const std::string& url) override {
        // The recorder takes its lock for each push, so a call made from a job cannot collide with
        // the test copying the list.
        std::lock_guard guard(mutex);
        urls.push_back(url);
        // The address is recorded even when it is refused, so a refusal changes the return value
        // but not the list.
        return !refuse;
    }
    bool show_folder(const fs::path& folder) override {
        std::lock_guard guard(mutex);
        folders.push_back(folder);
        return !refuse;
    }
    // Only the argument list is kept. Nothing is started, so a launch job can complete without a
    // game process, and the two paths are ignored.
    void start_detached(const std::vector<std::string>& argv, const fs::path&, const fs::path&) override {
        std::lock_guard guard(mutex);
        started.push_back(argv);
    }
    // Returns a copy made under the lock, which the test can go on reading after the lock is
    // released.
    std::vector<std::string> url_list() {
        std::lock_guard guard(mutex);
        return urls;
    }
    std::vector<std::vector<std::string>> started_list() {
        std::lock_guard guard(mutex);
        return started;
    }
    std::mutex mutex;
    bool refuse = false;  // as a desktop with no handler for the address
    std::vector<std::string> urls;
    std::vector<fs::path> folders;
    std::vector<std::vector<std::string>> started;
};

// Answers every dialog: yes/no with `yes`, text prompts with `text` (or a
// cancel when `accept_text` is false); keeps every request.
struct Dialogs {
    // Kept in the order of asking, so front() is the first dialog of a test. Clearing it limits
    // later checks to what follows.
    std::vector<dialogs::Request> asked;
    bool yes = true;
    bool accept_text = true;
    QString text;
    // The hook holds a pointer to this object, so it must stay in place while dialogs can appear.
    // The destructor clears the hook rather than restoring an earlier one, so two of these must
    // not overlap.
    Dialogs() {
        dialogs::set_hook([this](const dialogs::Request& request) {
            asked.push_back(request);
            // A text prompt gets its own accept flag and the prepared text. All other kinds, error
            // and information boxes included, are answered with `yes`, which means something just
            // for a yes/no question.
            if (request.kind == dialogs::Kind::text) return dialogs::Answer{accept_text, text};
            return dialogs::Answer{yes, {}};
        });
    }
    ~Dialogs() { dialogs::set_hook(nullptr); }
    // Joins title and message with a bar, so that one string comparison covers both. For example,
    // an uninstall question becomes "Uninstall|Move this game to a backup folder? ...".
    QStringList of(dialogs::Kind kind) const {
        QStringList out;
        for (const auto& request : asked)
            if (request.kind == kind) out << request.title + "|" + request.text;
        return out;
    }
};

// Hidden windows are left out, because a closed window can remain among the top-level widgets
// until its deferred deletion has run.
QList<QWidget*> windows_named(const QString& name) {
    QList<QWidget*> out;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == name && widget->isVisible()) out << widget;
    return out;
}

// Closing may only schedule a window's deletion. Sending the DeferredDelete events here carries
// that out at once, so old windows do not linger into the next test.
void close_all(const QString& name) {
    for (QWidget* window : windows_named(name)) window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The names come in child order, so comparing them with an expected list checks the order of the
// buttons as well as their presence.
QStringList button_names(QWidget* window) {
    QStringList out;
    for (QPushButton* button : window->findChildren<QPushButton*>()) out << button->objectName();
    return out;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared and feeds each one from its
// `_data` slot where there is one. Tests that depend on an installed game call ensure_installed
// themselves, since an earlier test may have removed it: starfall-drift, for one, is uninstalled
// near the end.
class DetailsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<DemoLibrary> server;
    // Shared with the client, so the test can read what the client asked for and switch `refuse`
    // while it runs.
    std::shared_ptr<RecordingDesktop> desktop;
    std::unique_ptr<Client> client;
    // Becomes XDG_DATA_HOME, which keeps the run away from the user's own data folder.
    QTemporaryDir home;
    // Set as the client's install folder. Real installs and uninstall backups land here and vanish
    // with it.
    QTemporaryDir games_dir;

    App& app() { return *client->app; }
    DetailsWindow& details() { return app().details_window(); }

    // Returns a copy, so a test can erase builds or change ids without touching the catalogue held
    // by the app. An unknown id throws, which keeps a typing mistake from passing as an entry with
    // no fields.
    Json entry(const std::string& id) {
        for (const Json& game : app().games)
            if (game.value("id", std::string()) == id) return game;
        throw std::runtime_error("no demo game " + id);
    }

    // Opens the details window of `game` and returns it.
    QWidget* open_details(const Json& game) {
        // Several details windows can be open at once, even for the same game, so the new one is
        // found by comparing with a list taken beforehand. The result is null when open() showed
        // no new window.
        const QList<QWidget*> before = windows_named("details_window");
        details().open(game);
        for (QWidget* window : windows_named("details_window"))
            if (!before.contains(window)) return window;
        return nullptr;
    }

    // The loop does not stop at the first match, so the last job in the list wins. When a game is
    // launched twice under "launch:team-fortress-2", this gives the second launch. Null means
    // there is no such job.
    std::shared_ptr<Job> job_with_key(const std::string& key) {
        std::shared_ptr<Job> found;
        for (const auto& job : app().jobs->list())
            if (job->key == key) found = job;
        return found;
    }

    // Installs a demo game for real through "Queue install" unless it is installed.
    void ensure_installed(const std::string& id) {
        // The checks in this helper return from the helper alone, not from the test that called
        // it. Callers can ask QTest::currentTestFailed() before they rely on the game being there.
        const Json game = entry(id);
        if (app().library->installed(game)) return;
        QWidget* window = open_details(game);
        QVERIFY(window);
        window->findChild<QPushButton*>("details_queue")->click();
        // An install job is keyed by the bare game id, while a launch job has "launch:" in front
        // of it, so the two cannot be mistaken for each other.
        auto job = job_with_key(id);
        QVERIFY(job);
        QTRY_VERIFY_WITH_TIMEOUT(job->finished(), HANG_MS);
        // State and detail are compared as one string, so that when an install fails the mismatch
        // also prints the reason the job gave.
        QCOMPARE(QString::fromStdString(job->current_state() + " " + job->current_detail()),
                 QStringLiteral("complete Keeping the previous installation as a backup."));
        QVERIFY(app().library->installed(game));
    }

  private slots:
    void initTestCase() {
        QVERIFY(home.isValid());
        QVERIFY(games_dir.isValid());
        // Set before the client is built, so that a data folder chosen at construction is already
        // the temporary one.
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        server = std::make_unique<DemoLibrary>();
        desktop = std::make_shared<RecordingDesktop>();
        client = std::make_unique<Client>(server->origin, desktop);
        // Must be in place before the first install, because the expected install paths are all
        // worked out from games_dir.
        app().state->settings["install_dir"] = games_dir.path().toStdString();
        client->find<QLineEdit>("username_entry")->setText(server->member);
        client->find<QLineEdit>("password_entry")->setText(DemoLibrary::MEMBER_PASSWORD);
        // Signs in through the real form. The sidebar shows up after the server has answered, so
        // the test has to poll for it, and the games are checked only after that.
        QTest::mouseClick(client->find<QPushButton>("signin_button"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(client->find<QWidget>("sidebar") != nullptr, HANG_MS);
        QVERIFY(!app().games.empty());
    }
    // Runs after each test function and each data row. Waiting for the queue matters because a job
    // still running would make the next test's uninstall be refused and could disturb its job
    // counts.
    void cleanup() {
        close_all("details_window");
        close_all("changelog_window");
        QTRY_VERIFY_WITH_TIMEOUT(!app().jobs->busy(), HANG_MS);
    }
    void cleanupTestCase() {
        // The client goes first, so that it does not outlive the server it talks to.
        client.reset();
        server.reset();
    }

    void queue_install_twice_gives_one_job() {
        Dialogs dialogs;
        const Json game = entry("lumen-caves");
        // While the gate is shut the job cannot start, which makes the "queued" check below
        // certain rather than a race with a quick install.
        JobGate gate(*app().jobs);
        QWidget* first = open_details(game);
        QWidget* second = open_details(game);
        QVERIFY(first && second && first != second);
        QCOMPARE(first->windowTitle(), QStringLiteral("Lumen Caves"));
        const std::size_t jobs_before = app().jobs->list().size();
        // Turns null when the widget is deleted. Deletion happens in the event loop after the
        // click, hence the QTRY wait below.
        QPointer<QWidget> first_alive(first);
        first->findChild<QPushButton*>("details_queue")->click();
        QCOMPARE(app().view, QStringLiteral("Downloads"));
        QTRY_VERIFY(first_alive.isNull());
        // This window was opened before the job existed, so its button is still there to click.
        // The second click must meet the waiting job with the same key and add nothing: the count
        // stays at jobs_before + 1.
        second->findChild<QPushButton*>("details_queue")->click();
        QCOMPARE(app().jobs->list().size(), jobs_before + 1);
        const auto job = app().jobs->list().back();
        QCOMPARE(QString::fromStdString(job->key), QStringLiteral("lumen-caves"));
        QCOMPARE(QString::fromStdString(job->title), QStringLiteral("Install · Lumen Caves"));
        QCOMPARE(QString::fromStdString(job->current_state()), QStringLiteral("queued"));
        gate.open();
        QTRY_VERIFY_WITH_TIMEOUT(job->finished(), HANG_MS);
        QCOMPARE(QString::fromStdString(job->current_state()), QStringLiteral("complete"));
        QVERIFY(app().library->installed(game));
        // The repeated click is passed over quietly, with no error box and no question.
        QVERIFY(dialogs.asked.empty());
    }

    // The button lists give the order in the window, not just the set. `shape` names a change made
    // to the catalogue entry before opening, so one demo game can serve several cases.
    void buttons_follow_type_and_state_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("shape");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<QString>("queue_text");
        QTest::addColumn<bool>("queue_primary");
        QTest::addColumn<bool>("note");
        const QString play = "details_play", queue = "details_queue", fav = "details_favourite",
                      open = "details_open_folder", remove = "details_uninstall",
                      steam = "details_steam_install", changelog = "details_changelog",
                      collection = "details_collection", tutorials = "details_tutorials",
                      report = "details_report", check = "details_check_files";
        QTest::newRow("steam, valid id")
            << "team-fortress-2"
            << "" << QStringList{play, fav, collection, steam, report} << "" << false << false;
        QTest::newRow("steam, invalid id")
            << "team-fortress-2"
            << "steam id empty" << QStringList{play, fav, collection, report} << "" << false << false;
        // An id that is not a plain number removes the Steam install button but leaves play, so
        // the problem is then reported by the launch job.
        QTest::newRow("steam, id with letters")
            << "team-fortress-2"
            << "steam id 44a" << QStringList{play, fav, collection, report} << "" << false << false;
        QTest::newRow("hosted without a build")
            << "pixel-pilots"
            << "no builds" << QStringList{fav, collection, report} << "" << false << false;
        QTest::newRow("not installed, with changelog")
            << "ember-keep"
            << "" << QStringList{queue, fav, collection, changelog, report} << "Queue install" << true
            << false;
        QTest::newRow("installed with a build")
            << "starfall-drift"
            << "" << QStringList{play, queue, fav, collection, open, remove, check, report} << "Queue update"
            << false << false;
        // An installed game whose build has gone from the catalogue can still be played, checked
        // and removed. Only the update button goes, since there is nothing left to download.
        QTest::newRow("installed, build vanished")
            << "starfall-drift"
            << "no builds" << QStringList{play, fav, collection, open, remove, check, report} << "" << false
            << false;
        QTest::newRow("macos-pilot build") << "harbor-lights"
                                           << "pilot build" << QStringList{queue, fav, collection, report}
                                           << "Queue install" << true << true;
        QTest::newRow("minecraft with tutorial worlds")
            << "tutorial-island"
            << "fresh id" << QStringList{queue, fav, collection, tutorials, report} << "Queue install" << true
            << false;
    }
    void buttons_follow_type_and_state() {
        QFETCH(QString, id);
        QFETCH(QString, shape);
        QFETCH(QStringList, buttons);
        QFETCH(QString, queue_text);
        QFETCH(bool, queue_primary);
        QFETCH(bool, note);
        if (CURRENT_OS != "linux" && id == "tutorial-island")
            QSKIP("the demo instance has no build for this system");
        // Done for each row, but it returns at once after the first install. The two
        // starfall-drift rows need the game to be installed really, not just described so.
        ensure_installed("starfall-drift");
        // A failed check inside ensure_installed returns only from that helper, so the test has to
        // stop itself here.
        QVERIFY(!QTest::currentTestFailed());
        Json game = entry(id.toStdString());
        if (shape == "steam id empty") game["steam_app_id"] = "";
        if (shape == "steam id 44a") game["steam_app_id"] = "44a";
        if (shape == "no builds") game.erase("builds");
        // The new id is unknown to the library, so the entry counts as not installed even if
        // another test has installed tutorial-island.
        if (shape == "fresh id") game["id"] = id.toStdString() + "-copy";
        // Written under the current system's key, because that is the build the window looks at.
        if (shape == "pilot build") game["builds"][CURRENT_OS]["release_channel"] = "macos-pilot";
        QWidget* window = open_details(game);
        QVERIFY(window);
        QCOMPARE(button_names(window), buttons);
        // Text and style are compared only where the button exists. Rows without a queue button
        // leave those two columns unused.
        if (auto* queue = window->findChild<QPushButton*>("details_queue")) {
            QCOMPARE(queue->text(), queue_text);
            QCOMPARE(queue->property("primary").toBool(), queue_primary);
        }
        // Play is the highlighted button wherever it appears. In the table the queue button is
        // highlighted just where it is shown without play, so a window does not have two
        // highlighted buttons.
        if (auto* play_button = window->findChild<QPushButton*>("details_play"))
            QVERIFY(play_button->property("primary").toBool());
        auto* note_label = window->findChild<QLabel*>("details_note");
        QCOMPARE(note_label != nullptr, note);
        if (note_label)
            QCOMPARE(note_label->text(),
                     QStringLiteral("Mac test build · Rendering, sound and input still need "
                                    "verification on your Mac."));
        if (id == "starfall-drift" && shape.isEmpty()) save_screen(window, "details-hosted");
        if (id == "team-fortress-2" && shape.isEmpty()) save_screen(window, "details-steam");
    }

    void labels_and_window_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("folder");
        // Twelve repeats of a 47-character sentence, less the trailing space, give 563 characters.
        // That is far too much for one line of 590 pixels, so the description has to wrap.
        const QString long_text =
            QString("Ferry clouds between floating islands at dusk. ").repeated(12).trimmed();
        QTest::newRow("full entry") << QString::fromStdString(Json{{"id", "sky-ferry"},
                                                                   {"name", "Sky Ferry"},
                                                                   {"type", "hosted"},
                                                                   {"version", "2.1"},
                                                                   {"description", long_text.toStdString()}}
                                                                  .dump())
                                    << "Sky Ferry"
                                    << "hosted  ·  2.1  ·  " + QString::fromStdString(CURRENT_OS) << long_text
                                    << "sky-ferry";
        // With nothing but an id, the id serves as the title and the folder name, the type falls
        // back to "hosted", and the missing version leaves a gap between the two dots.
        QTest::newRow("bare entry") << R"({"id":"bare-one"})"
                                    << "bare-one"
                                    << "hosted  ·    ·  " + QString::fromStdString(CURRENT_OS)
                                    << "No description supplied."
                                    << "bare-one";
        // Name and description must appear letter for letter instead of being rendered as rich
        // text. The row also shows that a numeric version, 3, is printed as "3" and that
        // install_folder takes the place of the id in the path.
        QTest::newRow("markup stays text")
            << R"({"id":"tagged","name":"<b>Bold</b>","version":3,"description":"<img src=x>","install_folder":"Tagged Game"})"
            << "<b>Bold</b>"
            << "hosted  ·  3  ·  " + QString::fromStdString(CURRENT_OS) << "<img src=x>"
            << "Tagged Game";
    }
    void labels_and_window() {
        QFETCH(QString, json);
        QFETCH(QString, title);
        QFETCH(QString, line);
        QFETCH(QString, description);
        QFETCH(QString, folder);
        QWidget* window = open_details(Json::parse(json.toStdString()));
        QVERIFY(window);
        QCOMPARE(window->windowTitle(), title);
        QCOMPARE(window->size(), QSize(700, 700));
        QVERIFY(!window->isModal());
        QCOMPARE(window->findChild<QScrollArea*>("details_scroll")->verticalScrollBarPolicy(),
                 Qt::ScrollBarAlwaysOn);
        // Only the existing games folder is made canonical, which resolves links in the temporary
        // path. The game's own folder is added afterwards, because fs::canonical fails on a path
        // that does not exist.
        const fs::path expected = fs::canonical(games_dir.path().toStdString()) / folder.toStdString();
        // The two lists run in parallel: names[i] is the label expected to show texts[i].
        const QStringList names{"details_title", "details_line", "details_description", "details_folder"};
        const QStringList texts{title, line, description,
                                "Install folder: " + QString::fromStdString(expected.string())};
        for (int i = 0; i < names.size(); ++i) {
            auto* label = window->findChild<QLabel*>(names[i]);
            QVERIFY2(label, qPrintable(names[i]));
            QCOMPARE(label->text(), texts[i]);
            QCOMPARE(label->textFormat(), Qt::PlainText);
            QVERIFY(label->wordWrap());
            QCOMPARE(label->maximumWidth(), 590);
        }
        // Laid out, every label has the lines its text needs, within 590 pixels.
        window->layout()->activate();
        QTRY_VERIFY(window->findChild<QLabel*>("details_description")->width() > 0);
        for (const QString& name : names) {
            auto* label = window->findChild<QLabel*>(name);
            // heightForWidth gives the height the wrapped text needs at the label's present width.
            // A smaller label would cut off its last lines.
            QTRY_VERIFY2(label->height() >= label->heightForWidth(label->width()), qPrintable(name));
            QVERIFY(label->width() <= 590);
        }
        QVERIFY(window->findChild<QLabel*>("details_line")->styleSheet().contains(QLatin1String(GREEN)));
        QVERIFY(window->findChild<QLabel*>("details_folder")->styleSheet().contains(QLatin1String(MUTED)));
    }

    void space_line_data() {
        QTest::addColumn<QString>("sizes");  // members added to the build, as JSON
        QTest::addColumn<QString>("needs");  // the text before the free space, "" for none
        QTest::addColumn<bool>("fits");
        // Sizes are shown in units of 1024: 1536 / 1024 is 1.5 KiB, 3072 / 1024 is 3.0 KiB, and
        // together 4608 bytes make 4.5 KiB.
        QTest::newRow("sizes that fit")
            << "{\"download_bytes\":1536,\"installed_bytes\":3072}"
            << "Needs about 4.5 KiB: download 1.5 KiB, installed 3.0 KiB · " << true;
        QTest::newRow("no sizes") << "{}"
                                  << "" << true;
        // The need is stated only when both sizes are known, as half of the sum would mislead. The
        // free space is still shown.
        QTest::newRow("one size only") << "{\"installed_bytes\":10}"
                                       << "" << true;
        // A size written as a string and a negative size both count as unknown, so the line
        // neither fails nor shows a nonsense total.
        QTest::newRow("sizes that are not numbers") << "{\"download_bytes\":\"1\",\"installed_bytes\":-5}"
                                                    << "" << true;
        // Larger than any drive this test runs on: the line turns red and
        // queueing asks first, since the catalogue's sizes may be wrong.
        QTest::newRow("more than the drive holds")
            << "{\"download_bytes\":1125899906842624,\"installed_bytes\":4503599627370496}"
            << "Needs about 5242880.0 GiB: download 1048576.0 GiB, installed 4194304.0 GiB · " << false;
    }
    void space_line() {
        QFETCH(QString, sizes);
        QFETCH(QString, needs);
        QFETCH(bool, fits);
        Json build{
            {"download", "https://example.org/roomy.zip"}, {"archive_type", "zip"}, {"executable", "roomy"}};
        // Merges the row's sizes into an otherwise complete build, so that the sizes are all that
        // differs between rows.
        build.update(Json::parse(sizes.toStdString()));
        Json game{{"id", "roomy"}, {"name", "Roomy"}};
        game["builds"][CURRENT_OS] = build;
        QWidget* window = open_details(game);
        QVERIFY(window);
        auto* line = window->findChild<QLabel*>("details_space");
        QVERIFY(line);
        QCOMPARE(line->textFormat(), Qt::PlainText);
        // The amount of free space depends on the machine, so only the text around it is compared.
        QVERIFY2(line->text().startsWith(needs), qPrintable(line->text()));
        QVERIFY2(line->text().endsWith(QStringLiteral(" free on this drive")), qPrintable(line->text()));
        QCOMPARE(line->styleSheet().contains(QLatin1String(WARN)), !fits);
        QCOMPARE(line->styleSheet().contains(QLatin1String(MUTED)), fits);
        auto* queue = window->findChild<QPushButton*>("details_queue");
        QVERIFY(queue);
        // Too little space does not disable the button. The user is asked instead, as the steps
        // below show.
        QVERIFY(queue->isEnabled());
        if (!fits) {
            save_screen(window, "details-no-space");
            // Held, so the queued job never reaches for the build's address.
            JobGate gate(*app().jobs);
            Dialogs dialogs;
            dialogs.yes = false;
            const std::size_t before = app().jobs->list().size();
            // Space activates a button that has the focus, so this also covers keyboard use. The
            // window stays open after "no", and the same button can be pressed again.
            queue->setFocus(Qt::OtherFocusReason);
            QTest::keyClick(queue, Qt::Key_Space);
            // The free amount is taken from the label, since it cannot be known in advance. The
            // part after the last dot reads like "12.0 GiB free on this drive", and chopping the
            // 19 characters of " free on this drive" leaves "12.0 GiB". This also proves that
            // question and label state the same figure.
            QCOMPARE(
                dialogs.of(dialogs::Kind::yes_no),
                QStringList{"Not enough space|The download and the installation need about 5242880.0 GiB "
                            "together, but the install folder's drive has " +
                            line->text().section(QStringLiteral(" · "), -1).chopped(19) +
                            " free.\n\nThe catalogue's sizes may be wrong. Queue anyway?"});
            // Answering "no" must leave the job list as it was, while "yes" below adds exactly one
            // job.
            QCOMPARE(app().jobs->list().size(), before);
            dialogs.yes = true;
            QTest::keyClick(queue, Qt::Key_Space);
            QCOMPARE(app().jobs->list().size(), before + 1);
            const std::shared_ptr<Job> queued = app().jobs->list().back();
            QCOMPARE(QString::fromStdString(queued->key), QStringLiteral("roomy"));
            // Cancelled while the gate is still shut. In the other order the job could start
            // fetching from the example address.
            queued->cancel();
            gate.open();
            QTRY_VERIFY(!app().jobs->busy());
        }
    }

    // The download goes to the data folder's "temp" before the install
    // folder: each drive is checked for what goes there.
    void space_is_checked_on_each_drive_data() {
        QTest::addColumn<bool>("small_install_drive");  // else the data folder's "temp" is the small one
        QTest::addColumn<bool>("fits");
        QTest::addColumn<QString>("shortage");
        // The download is 4 MiB and the install 0.5 MiB. On a 1 MiB install drive only the 0.5 MiB
        // has to fit, because the download goes elsewhere, so there is no shortage.
        QTest::newRow("download larger than the install drive") << true << true << QString();
        // Here the 1 MiB drive holds the temporary folder, and the 4 MiB download does not fit
        // there however roomy the install drive is.
        QTest::newRow("download larger than the data folder's drive")
            << false << false
            << QStringLiteral(
                   "The download needs about 4.0 MiB, but the data folder's drive has 1.0 MiB free.");
    }
    void space_is_checked_on_each_drive() {
        QFETCH(bool, small_install_drive);
        QFETCH(bool, fits);
        QFETCH(QString, shortage);
        // Declared before the mount and so destroyed after it, since the small drive may sit
        // inside this folder.
        QTemporaryDir other;
        const fs::path small =
            small_install_drive ? fs::path(other.path().toStdString()) / "games" : app().state->root / "temp";
        // A tmpfs limited to 1 MiB gives a drive of known size. Mounting needs rights that a test
        // machine may not grant, in which case the test is skipped instead of failing.
        TmpfsMount mount(small, "size=1m,mode=0700");
        if (!mount.mounted()) QSKIP(qPrintable(QStringLiteral("no small tmpfs: ") + strerror(mount.error())));
        // The settings are shared by the whole run, so a copy is kept to put the install folder
        // back at the end.
        const Json before = app().state->settings;
        app().state->settings["install_dir"] =
            small_install_drive ? small.string() : (fs::path(other.path().toStdString()) / "games").string();
        Json build{{"download", "https://example.org/roomy.zip"},
                   {"archive_type", "zip"},
                   {"executable", "roomy"},
                   {"download_bytes", 4 * 1024 * 1024},
                   {"installed_bytes", 512 * 1024}};
        Json game{{"id", "roomy"}, {"name", "Roomy"}};
        game["builds"][CURRENT_OS] = build;
        QWidget* window = open_details(game);
        QVERIFY(window);
        auto* line = window->findChild<QLabel*>("details_space");
        QVERIFY(line);
        QCOMPARE(line->styleSheet().contains(QLatin1String(WARN)), !fits);
        // With two drives involved the line has to name both, so the data folder's free space
        // appears even in the row where everything fits.
        QVERIFY2(line->text().contains(QStringLiteral("free in the data folder")), qPrintable(line->text()));
        auto* queue = window->findChild<QPushButton*>("details_queue");
        // The tooltip carries the exact shortage and is empty when there is none.
        QCOMPARE(queue->toolTip(), shortage);
        save_screen(window, small_install_drive ? "details-space-small-install" : "details-space-small-temp");
        // Closed before the settings return and the mount goes, so no window stays open on a drive
        // that has disappeared.
        close_all(QStringLiteral("details_window"));
        app().state->settings = before;
    }

    void unsafe_folder_name_reaches_the_callback_error_box() {
        Dialogs dialogs;
        const int before = windows_named("details_window").size();
        // The folder name ".." would point outside the install folder, so opening must fail.
        // guarded() is what turns that failure into an error box, and the test calls through it as
        // a button callback would.
        app().guarded([&] { details().open(Json::parse(R"({"id":"escape","install_folder":".."})")); });
        // The failure must not leave a half-built details window on the screen.
        QCOMPARE(windows_named("details_window").size(), before);
        const QStringList errors = dialogs.of(dialogs::Kind::error);
        QCOMPARE(errors.size(), 1);
        // Only the fixed beginning is compared, because the details of the failure follow it.
        QVERIFY2(errors[0].startsWith("Oxle Library|A client action failed. Please reopen this screen. "),
                 qPrintable(errors[0]));
    }

    void switched_off_windows_appear_once_wired() {
        // The screens that own these windows wired them; they come back after.
        const auto wired_collection = details().details_collection_picker;
        const auto wired_tutorials = details().details_tutorial_worlds;
        const auto wired_report = details().details_report_problem;
        std::vector<std::string> called;
        // These callbacks refer to the local `called` list, so they must not remain set once the
        // test has returned.
        details().details_collection_picker = [&](const Json& game) {
            called.push_back("collection " + text_of(game["id"]));
        };
        details().details_tutorial_worlds = [&](const Json& game) {
            called.push_back("tutorial " + text_of(game["id"]));
        };
        details().details_report_problem = [&](const Json& game) {
            called.push_back("report " + text_of(game["id"]));
        };
        Json game = entry("tutorial-island");
        game["id"] = "tutorial-island-copy";  // never installed
        // Copying the Linux build to the current system's key makes the queue button appear on
        // each platform the test runs on.
        game["builds"][CURRENT_OS] = game["builds"]["linux"];
        QWidget* window = open_details(game);
        // Cleared after the first window was built and before the second. The comparison shows
        // that a window picks its buttons when it opens: the first keeps all three, the second has
        // none of them.
        details().details_collection_picker = nullptr;
        details().details_tutorial_worlds = nullptr;
        details().details_report_problem = nullptr;
        QVERIFY(window);
        QWidget* switched_off = open_details(game);
        details().details_collection_picker = wired_collection;
        details().details_tutorial_worlds = wired_tutorials;
        details().details_report_problem = wired_report;
        QVERIFY(switched_off);
        QCOMPARE(button_names(switched_off), (QStringList{"details_queue", "details_favourite"}));
        QCOMPARE(button_names(window),
                 (QStringList{"details_queue", "details_favourite", "details_collection", "details_tutorials",
                              "details_report"}));
        QCOMPARE(window->findChild<QPushButton*>("details_collection")->text(),
                 QStringLiteral("Add to / remove from collection"));
        QCOMPARE(window->findChild<QPushButton*>("details_tutorials")->text(),
                 QStringLiteral("Tutorial worlds"));
        QCOMPARE(window->findChild<QPushButton*>("details_report")->text(),
                 QStringLiteral("Report a problem"));
        // Switched off again: the open window's buttons do nothing rather than fail.
        window->findChild<QPushButton*>("details_report")->click();
        QVERIFY(called.empty());
    }

    void steam_actions_go_to_the_desktop() {
        Dialogs dialogs;
        const Json game = entry("team-fortress-2");
        QWidget* window = open_details(game);
        // The window stays open after this click, which is why the same button can be used again
        // for the refused attempt.
        window->findChild<QPushButton*>("details_steam_install")->click();
        QCOMPARE(desktop->url_list().back(), std::string("steam://install/440"));
        QVERIFY(dialogs.of(dialogs::Kind::error).isEmpty());
        // Nobody takes the address: said, not passed over.
        desktop->refuse = true;
        window->findChild<QPushButton*>("details_steam_install")->click();
        desktop->refuse = false;
        QCOMPARE(dialogs.of(dialogs::Kind::error),
                 (QStringList{
                     "Oxle Library|Could not open Steam: the Steam client does not seem to be installed."}));
        dialogs.asked.clear();

        QPointer<QWidget> alive(window);
        // Launching a Steam game also goes through the queue. The click closes the window and
        // switches to Downloads, and the address reaches the desktop when the job runs.
        window->findChild<QPushButton*>("details_play")->click();
        QTRY_VERIFY(alive.isNull());
        QCOMPARE(app().view, QStringLiteral("Downloads"));
        auto job = job_with_key("launch:team-fortress-2");
        QVERIFY(job);
        QCOMPARE(QString::fromStdString(job->title), QStringLiteral("Launch · Team Fortress 2"));
        QTRY_VERIFY_WITH_TIMEOUT(job->finished(), HANG_MS);
        QCOMPARE(QString::fromStdString(job->current_state()), QStringLiteral("complete"));
        QCOMPARE(desktop->url_list().back(), std::string("steam://rungameid/440"));

        Json broken = game;
        broken["steam_app_id"] = "";
        // The missing id does not stop the click. The job is queued and then fails with its
        // reason, which is where the user reads it.
        open_details(broken)->findChild<QPushButton*>("details_play")->click();
        // The earlier launch has the same key and has finished, so a new job was added. The lookup
        // gives the last match and so finds this one.
        job = job_with_key("launch:team-fortress-2");
        QTRY_VERIFY_WITH_TIMEOUT(job->finished(), HANG_MS);
        QCOMPARE(QString::fromStdString(job->current_state()), QStringLiteral("failed"));
        QCOMPARE(QString::fromStdString(job->current_detail()),
                 QStringLiteral("Steam application ID is missing."));
    }

    void open_game_folder_shows_the_install_folder() {
        ensure_installed("starfall-drift");
        const Json game = entry("starfall-drift");
        open_details(game)->findChild<QPushButton*>("details_open_folder")->click();
        QCOMPARE(desktop->folders.back(), app().library->path(game));
    }

    void player_names_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("Steve_2009") << "Steve_2009" << true;
        // Exactly at the limit: ten letters, one underscore and five digits make 16. The
        // 17-character row below adds one more digit and is refused.
        QTest::newRow("16 characters") << "Abcdefghij_12345" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("17 characters") << "Abcdefghij_123456" << false;
        QTest::newRow("space") << "Steve 2009" << false;
        // A leading space is refused, not trimmed away, so the name that gets saved is the name
        // that was typed.
        QTest::newRow("untrimmed") << " Steve" << false;
        QTest::newRow("non-ASCII letter") << "Stéve" << false;
        QTest::newRow("hyphen") << "Steve-2009" << false;
    }
    void player_names() {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        if (CURRENT_OS != "linux" && CURRENT_OS != "macos")
            QSKIP("the demo instance has no build for this system");
        ensure_installed("tutorial-island");
        QVERIFY(!QTest::currentTestFailed());
        const Json game = entry("tutorial-island");
        // Depends on the rows before it. After "Steve_2009" is accepted, the next row's prompt
        // must start with "Steve_2009". The refused rows then expect the last accepted name to be
        // still in place.
        const std::string before = app().state->settings.value("minecraft_username", std::string("Player"));
        Dialogs dialogs;
        dialogs.text = name;
        const std::size_t jobs_before = app().jobs->list().size();
        // Starts from a view other than Downloads, so that a switch, or its absence after a
        // refusal, can be seen.
        app().navigate("Library");
        QWidget* window = open_details(game);
        QPointer<QWidget> alive(window);
        window->findChild<QPushButton*>("details_play")->click();

        QCOMPARE(dialogs.asked.front().kind, dialogs::Kind::text);
        QCOMPARE(dialogs.asked.front().title, QStringLiteral("Local Minecraft name"));
        QCOMPARE(dialogs.asked.front().text,
                 QStringLiteral("Letters, numbers and underscores, up to 16 characters."));
        QCOMPARE(dialogs.asked.front().initial, QString::fromStdString(before));
        // Read from disk straight after the click, without waiting. An accepted name must
        // therefore be written before the click handler returns, and a refused one must not reach
        // the file at all.
        const Json saved = read_json(app().state->root / "settings.json", Json::object());
        if (!accepted) {
            QCOMPARE(
                dialogs.of(dialogs::Kind::error),
                QStringList{"Oxle Library|Choose a username with 1–16 letters, numbers or underscores."});
            QCOMPARE(app().jobs->list().size(), jobs_before);
            QCOMPARE(app().state->settings["minecraft_username"].get<std::string>(), before);
            QCOMPARE(saved.value("minecraft_username", std::string("Player")), before);
            // A refusal changes nothing: no job, no saved name, the same view and the details
            // still open.
            QVERIFY(!alive.isNull() && alive->isVisible());
            QCOMPARE(app().view, QStringLiteral("Library"));
            return;
        }
        QCOMPARE(saved["minecraft_username"].get<std::string>(), name.toStdString());
        QCOMPARE(app().view, QStringLiteral("Downloads"));
        QTRY_VERIFY(alive.isNull());
        auto job = job_with_key("launch:tutorial-island");
        QCOMPARE(QString::fromStdString(job->title), QStringLiteral("Launch · Tutorial Island"));
        QTRY_VERIFY_WITH_TIMEOUT(job->finished(), HANG_MS);
        QCOMPARE(QString::fromStdString(job->current_state()), QStringLiteral("complete"));
        // The instance was started with the chosen name.
        const auto argv = desktop->started_list().back();
        // The chosen name is the argument that follows the flag, so the flag must not be the last
        // one.
        const auto flag = std::find(argv.begin(), argv.end(), "--username");
        QVERIFY(flag != argv.end() && flag + 1 != argv.end());
        QCOMPARE(QString::fromStdString(*(flag + 1)), name);
    }

    // The real prompt and its error belong to the details window; a refused
    // name is asked for again with what was typed, and the details stay.
    void refused_name_is_asked_again_over_the_details() {
        if (CURRENT_OS != "linux" && CURRENT_OS != "macos")
            QSKIP("the demo instance has no build for this system");
        ensure_installed("tutorial-island");
        QVERIFY(!QTest::currentTestFailed());
        // With a hook set, no real dialog would appear and there would be no parent window to
        // check.
        QVERIFY(!dialogs::hook());
        const Json game = entry("tutorial-island");
        const std::size_t jobs_before = app().jobs->list().size();
        app().navigate("Library");
        QPointer<QWidget> window = open_details(game);
        QStringList seen;
        QStringList owners;
        int prompts = 0;
        QPointer<QWidget> last;
        QDeadlineTimer deadline(HANG_MS);
        // A modal dialog runs its own event loop inside the button click, so code after the click
        // cannot answer it. The timer keeps firing in that loop and plays the user.
        QTimer watcher;
        connect(&watcher, &QTimer::timeout, this, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            // Each dialog is handled once, though the timer may fire several times while it is
            // open. `last` turns null when its dialog is deleted, so a new dialog at the same
            // address is not taken for the old one.
            if (!modal || modal == last) return;
            last = modal;
            owners << (modal->parentWidget() ? modal->parentWidget()->window()->objectName() : "(none)");
            if (auto* prompt = qobject_cast<QInputDialog*>(modal)) {
                seen << "prompt: " + prompt->textValue();
                auto* line = prompt->findChild<QLineEdit*>();
                // The first prompt gets a name with a space, which is refused. The second is
                // cancelled, and so is any prompt after the deadline, so that the loop of prompts
                // ends and the test cannot hang.
                if (++prompts == 1 && line && !deadline.hasExpired()) {
                    // Selects the old name first, so that typing replaces it instead of adding to
                    // it.
                    QTest::keyClick(line, Qt::Key_A, Qt::ControlModifier);
                    QTest::keyClicks(line, QStringLiteral("two words"));
                    QTest::keyClick(line, Qt::Key_Return);
                } else {
                    QTest::keyClick(prompt, Qt::Key_Escape);
                }
            } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                seen << "error: " + box->text();
                QTest::keyClick(box, Qt::Key_Escape);
            }
        });
        watcher.start(20);
        QTest::mouseClick(window->findChild<QPushButton*>("details_play"), Qt::LeftButton);
        QTRY_COMPARE(prompts, 2);
        watcher.stop();
        // Read after the prompts have ended and still equal to what the first one showed, because
        // the refused name was not saved.
        const QString before =
            QString::fromStdString(app().state->settings.value("minecraft_username", std::string("Player")));
        QCOMPARE(seen, (QStringList{"prompt: " + before,
                                    "error: Choose a username with 1–16 letters, numbers or underscores.",
                                    "prompt: two words"}));
        // Prompt, error and second prompt all belong to the details window and not to the main
        // window behind it.
        QCOMPARE(owners, (QStringList{"details_window", "details_window", "details_window"}));
        QCOMPARE(app().jobs->list().size(), jobs_before);
        QVERIFY(window && window->isVisible());
        // The focus goes back to the details window once the last prompt has gone.
        QTRY_COMPARE(QApplication::activeWindow(), window.data());
    }

    void cancelled_name_prompt_queues_nothing() {
        Dialogs dialogs;
        dialogs.accept_text = false;
        const std::size_t jobs_before = app().jobs->list().size();
        app().navigate("Library");
        QWidget* window = open_details(entry("tutorial-island"));
        // Called directly, so the test does not depend on tutorial-island being installed and
        // having a play button.
        details().play_game(entry("tutorial-island"), window);
        QCOMPARE(app().jobs->list().size(), jobs_before);
        QVERIFY(window->isVisible());
        QCOMPARE(app().view, QStringLiteral("Library"));
        // Cancelling is a choice and not a mistake, so no error box may follow it.
        QCOMPARE(dialogs.of(dialogs::Kind::error), QStringList());
    }

    // Each entry is written as version, two spaces, date and a line break, then its text and two
    // more line breaks. A missing version or date leaves its place empty, as in "1.1  " followed
    // by the message.
    void changelog_forms_data() {
        QTest::addColumn<QString>("changelog");
        QTest::addColumn<QString>("text");
        QTest::newRow("one string") << R"("Fixed the save button.")"
                                    << "Fixed the save button.\n\n";
        QTest::newRow("changes as a list")
            << R"([{"version":"1.2","date":"2026-01-05","changes":["One","Two"]}])"
            << "1.2  2026-01-05\n• One\n• Two\n\n";
        QTest::newRow("only a message") << R"([{"version":"1.1","message":"First build."}])"
                                        << "1.1  \nFirst build.\n\n";
        // When an entry has both, the list of changes is shown and the message is left out.
        QTest::newRow("changes win over message")
            << R"([{"version":"1.3","date":"d","changes":["Kept"],"message":"Dropped"}])"
            << "1.3  d\n• Kept\n\n";
        // A single object is treated as a list of one. Changes given as a plain string are printed
        // without a bullet.
        QTest::newRow("one object, not a list") << R"({"version":2,"changes":"Plain text"})"
                                                << "2  \nPlain text\n\n";
        // Text and numbers become paragraphs of their own: "Text" and "7", each with two line
        // breaks. The object has only a date, so it gives two spaces, "2026", one line break, no
        // text, and two more line breaks.
        QTest::newRow("mixed elements") << R"(["Text", 7, {"date":"2026"}])"
                                        << "Text\n\n7\n\n  2026\n\n\n";
    }
    void changelog_forms() {
        QFETCH(QString, changelog);
        QFETCH(QString, text);
        Json game = Json::parse(R"({"id":"notes"})");
        game["changelog"] = Json::parse(changelog.toStdString());
        details().changelog_dialog(game);
        const QList<QWidget*> windows = windows_named("changelog_window");
        QCOMPARE(windows.size(), 1);
        QCOMPARE(windows[0]->windowTitle(), QStringLiteral("Package changelog"));
        QCOMPARE(windows[0]->size(), QSize(660, 460));
        auto* box = windows[0]->findChild<QPlainTextEdit*>("changelog_text");
        QVERIFY(box->isReadOnly());
        QCOMPARE(box->toPlainText(), text);
    }

    void changelog_window_from_the_details_button() {
        // Uses the changelog delivered by the server, whose entries have different forms: one has
        // a list of changes, the other a plain text.
        open_details(entry("ember-keep"))->findChild<QPushButton*>("details_changelog")->click();
        const QList<QWidget*> windows = windows_named("changelog_window");
        QCOMPARE(windows.size(), 1);
        QCOMPARE(
            windows[0]->findChild<QPlainTextEdit*>("changelog_text")->toPlainText(),
            QStringLiteral("1.2.0  2026-11-02\n• Winter map\n• Faster saving\n\n1.1.0  2026-09-14\nFirst "
                           "public build.\n\n"));
        save_screen(windows[0], "changelog");
    }

    void favourite_flips_and_reopens() {
        const Json game = entry("mossy-meadows");
        QWidget* window = open_details(game);
        // Adds the favourite and then removes it, so the account ends as it began. The second
        // round uses the window that the first one opened.
        for (const bool now_favourite : {true, false}) {
            QPointer<QWidget> old(window);
            // Taken before the click and so containing the old window. The replacement is then the
            // one window not in this list.
            const QList<QWidget*> before = windows_named("details_window");
            window->findChild<QPushButton*>("details_favourite")->click();
            QTRY_VERIFY(old.isNull());
            window = nullptr;
            for (QWidget* candidate : windows_named("details_window"))
                if (!before.contains(candidate)) window = candidate;
            QVERIFY(window);
            QCOMPARE(window->windowTitle(), QStringLiteral("Mossy Meadows"));
            QCOMPARE(window->findChild<QPushButton*>("details_favourite")->text(),
                     now_favourite ? QStringLiteral("Remove favourite") : QStringLiteral("Add favourite"));
            const Json saved = read_json(app().state->root / "favourites.json", Json::object());
            const Json& list = saved["games"];
            // Counts the entries instead of just looking for one, so a favourite saved twice would
            // be noticed.
            QCOMPARE(std::count(list.begin(), list.end(), Json("mossy-meadows")), now_favourite ? 1 : 0);
        }
    }

    void uninstall_refused_while_busy_then_confirmed() {
        ensure_installed("starfall-drift");
        const Json game = entry("starfall-drift");
        const fs::path folder = app().library->path(game);
        int changed = 0;
        // Serves as the connection's context: when it is destroyed the connection ends. It is
        // declared after `changed`, so it goes first and the lambda cannot reach a counter that no
        // longer exists.
        QObject counter;
        QObject::connect(&app(), &App::jobs_changed, &counter, [&changed] { ++changed; });
        Dialogs dialogs;
        QWidget* window = open_details(game);
        QPointer<QWidget> alive(window);
        {
            // The held gate makes the queue count as busy without any real job. The refusal comes
            // before the question, so nobody confirms a removal that cannot happen.
            JobGate gate(*app().jobs);
            window->findChild<QPushButton*>("details_uninstall")->click();
            QCOMPARE(dialogs.of(dialogs::Kind::error),
                     QStringList{"Oxle Library|Wait for the queue to finish before removing games."});
            QCOMPARE(dialogs.of(dialogs::Kind::yes_no), QStringList());
        }
        // The queue may take a moment to settle after the gate has gone, and a click before that
        // would be refused again.
        QTRY_VERIFY_WITH_TIMEOUT(!app().jobs->busy(), HANG_MS);
        QVERIFY(app().library->installed(game));

        dialogs.yes = false;
        window->findChild<QPushButton*>("details_uninstall")->click();
        const QString question =
            "Uninstall|Move this game to a backup folder? Its saves remain in the backup.";
        QCOMPARE(dialogs.of(dialogs::Kind::yes_no), QStringList{question});
        QVERIFY(app().library->installed(game));
        QVERIFY(alive && alive->isVisible());

        dialogs.yes = true;
        // The click runs the whole removal; the library hears of it at once.
        const int changed_before = changed;
        window->findChild<QPushButton*>("details_uninstall")->click();
        // Checked without waiting, because the removal runs inside the click. Exactly one signal
        // is expected, so a missing or a doubled update would both fail.
        QCOMPARE(changed, changed_before + 1);
        QTRY_VERIFY(alive.isNull());
        QVERIFY(!app().library->installed(game));
        QVERIFY(!fs::exists(folder));
        const QStringList infos = dialogs.of(dialogs::Kind::information);
        QCOMPARE(infos.size(), 1);
        QVERIFY2(infos[0].startsWith("Game removed|Backup retained at:\n"), qPrintable(infos[0]));
        // The message has its heading on the first line and the backup path after it, so section
        // from index 1 leaves just the path.
        const fs::path moved = infos[0].section('\n', 1).toStdString();
        // The backup lies beside the old folder and keeps its name: a folder "x" becomes
        // "x.oxle-uninstalled-" plus an ending that the test leaves open.
        QCOMPARE(moved.parent_path(), folder.parent_path());
        QVERIFY(moved.filename().string().starts_with(folder.filename().string() + ".oxle-uninstalled-"));
        QVERIFY(fs::exists(moved / "README.txt"));
    }

    void uninstall_failure_keeps_the_window() {
        Dialogs dialogs;
        const Json game = entry("circuit-sage");
        QWidget* window = open_details(game);
        // Called directly, because the window of a game that is not installed has no uninstall
        // button. The window must stay open after the error, and no message may claim that a
        // backup was made.
        details().remove_game(game, window);
        QCOMPARE(dialogs.of(dialogs::Kind::error), QStringList{"Oxle Library|Game is not installed."});
        QVERIFY(window->isVisible());
        QCOMPARE(dialogs.of(dialogs::Kind::information), QStringList());
    }
};

// Creates the QApplication that widgets need and runs the slots. The .moc file is included below
// because a Q_OBJECT class defined in a source file needs its generated code in that same file.
QTEST_MAIN(DetailsTest)
#include "details_test.moc"
