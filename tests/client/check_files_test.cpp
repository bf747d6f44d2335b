// "Check files" end to end against the reference server's demo library: a
// real installation, files changed and deleted by hand, the check through
// the details window's real button, the result in a real box, and "Repair"
// putting the files back while the damaged folder stays as the one backup.
#include <filesystem>
#include <map>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include "client/details.hpp"
#include "install/check_files.hpp"
#include "install/file_record.hpp"
#include "member_support.hpp"
#include "support/files.hpp"

using namespace oxle;
using namespace oxle::test;
namespace fs = std::filesystem;

namespace {

// The id of the one demo game these tests use. It is also the key of its install and repair jobs,
// and with "check:" in front the key of its check job.
constexpr const char* GAME = "lumen-caves";

// Every regular file under `folder`, relative path to bytes.
std::map<std::string, std::string> files_of(const fs::path& folder) {
    // A map keeps the paths sorted, so two results compare equal whatever order the directory
    // iterator delivers.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            out[fs::relative(entry.path(), folder).generic_string()] = read_file(entry.path());
    return out;
}

// Backups are siblings of the game folder, named after it: for a folder "caves" every entry
// beginning with "caves.oxle-backup-" counts.
std::vector<fs::path> backups_of(const fs::path& folder) {
    std::vector<fs::path> out;
    const std::string prefix = folder.filename().string() + ".oxle-backup-";
    for (const auto& entry : fs::directory_iterator(folder.parent_path()))
        if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
    return out;
}

}  // namespace

// The tests share one client and one installation and depend on their order: the first installs
// the game, the later ones check that same copy. A test that damages files or the record therefore
// has to leave them whole for the next one.
class CheckFilesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<DemoLibrary> server;
    // Declared after the server so that it is also destroyed before it, even if cleanupTestCase()
    // does not run.
    std::unique_ptr<Client> client;
    QTemporaryDir home;
    QTemporaryDir games_dir;

    App& app() { return *client->app; }
    Json game() { return demo_entry(app(), GAME); }
    fs::path folder() { return app().library->path(game()); }

    // Asks for the details window anew on each call, so that its buttons can be compared before
    // and after the installation.
    QWidget* open_details() {
        app().game_details(game());
        return open_window(QStringLiteral("details_window"));
    }

    // Presses "Check files" in a fresh details window with the mouse.
    void press_check_files() {
        // QVERIFY leaves a function with a plain return, which is why this helper returns void. It
        // ends only the helper, not the calling test.
        QWidget* window = open_details();
        QVERIFY(window);
        auto* button = window->findChild<QPushButton*>(QStringLiteral("details_check_files"));
        QVERIFY(button);
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // The check job queued last, once it has ended.
    std::shared_ptr<Job> finished_check() {
        // The "check:" prefix keeps this job apart from the install job, whose key is the bare
        // game id.
        auto job = job_with_key(app(), std::string("check:") + GAME);
        if (!job) return nullptr;
        // qWait() runs the event loop between looks, so queued signals still reach the window.
        // When the deadline passes, the unfinished job is returned all the same, and the caller's
        // comparison of its state reports the failure.
        QDeadlineTimer deadline(HANG_MS);
        while (!job->finished() && !deadline.hasExpired()) QTest::qWait(20);
        return job;
    }

  private slots:
    void initTestCase() {
        QVERIFY(home.isValid());
        QVERIFY(games_dir.isValid());
        // Has to be set before the client is built, so that its data goes to the temporary
        // directory and not to the home of whoever runs the tests.
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        server = std::make_unique<DemoLibrary>();
        client = std::make_unique<Client>(server->origin);
        // Set before any installation, so that the game lands in the temporary games directory.
        app().state->settings["install_dir"] = games_dir.path().toStdString();
        sign_in_member(*client, *server);
        QVERIFY(!app().games.empty());
    }
    // Runs after each test. Waiting for the job queue to go idle keeps a running job from reaching
    // into the next test's files or job counts.
    void cleanup() {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QStringLiteral("details_window")) widget->close();
        QTRY_VERIFY(!app().jobs->busy());
    }
    void cleanupTestCase() {
        // The client goes first, while the server it talks to still exists.
        client.reset();
        server.reset();
    }

    void the_button_shows_for_installed_hosted_games_only() {
        // Nothing is installed yet, so the button must be absent here; it is looked for again
        // after the installation, in a newly opened window.
        QWidget* window = open_details();
        QVERIFY(window);
        QVERIFY(!window->findChild<QPushButton*>(QStringLiteral("details_check_files")));
        window->close();
        // Installed through the real button.
        window = open_details();
        QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("details_queue")), Qt::LeftButton);
        auto install = job_with_key(app(), GAME);
        QVERIFY(install);
        QTRY_VERIFY(install->finished());
        QCOMPARE(QString::fromStdString(install->current_state()), QStringLiteral("complete"));
        window = open_details();
        auto* button = window->findChild<QPushButton*>(QStringLiteral("details_check_files"));
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("Check files"));
        save_screen(window, QStringLiteral("check_files_details"));
    }

    void an_intact_installation_says_so() {
        // The recorder has to exist before the button is pressed, or the result box would not be
        // caught.
        DialogRecorder recorder;
        press_check_files();
        QCOMPARE(app().view, QStringLiteral("Downloads"));
        auto job = finished_check();
        QVERIFY(job);
        QCOMPARE(QString::fromStdString(job->current_state()), QStringLiteral("complete"));
        QCOMPARE(QString::fromStdString(job->title), QStringLiteral("Check files · Lumen Caves"));
        // Retried, because the box may come a moment after the job has ended.
        QTRY_COMPARE(recorder.texts(dialogs::Kind::information), QStringList{"All 3 files are intact."});
        QCOMPARE(recorder.asked.front().title, QStringLiteral("Check files · Lumen Caves"));

        // The Downloads row: the title, the end and the bytes read of the recorded total.
        auto* table = client->find<QTreeWidget>(QStringLiteral("job_table"));
        QVERIFY(table);
        QTreeWidgetItem* row = nullptr;
        // The assignment sits inside the retried condition, so the last row is fetched again on
        // each attempt. An empty table asks for row -1, gets a null pointer and simply tries
        // again.
        QTRY_VERIFY((row = table->topLevelItem(table->topLevelItemCount() - 1)) &&
                    row->text(1) == QStringLiteral("complete"));
        QCOMPARE(row->text(0), QStringLiteral("Check files · Lumen Caves"));
        const JobSnapshot snapshot = job->snapshot();
        // Without this, the next comparison would also pass for a check that read nothing, as 0
        // equals 0.
        QVERIFY(snapshot.total > 0);
        QCOMPARE(snapshot.downloaded, snapshot.total);
        QCOMPARE(row->text(2), QString::fromStdString(human(double(snapshot.downloaded)) + " / " +
                                                      human(double(snapshot.total))));
        save_screen(&client->window, QStringLiteral("check_files_downloads"));
    }

    void repair_puts_back_what_was_changed_and_deleted() {
        const fs::path installed = folder();
        // Taken before anything is touched; the repaired folder is compared with it byte for byte.
        const auto original = files_of(installed);
        QCOMPARE(int(original.size()), 3);
        QVERIFY(backups_of(installed).empty());
        // Three kinds of difference: a recorded file with other content, a recorded file that is
        // gone, and a file the record does not know.
        write_file(installed / "data/level-1.txt", "Level 1, edited by hand\n");
        fs::remove(installed / "README.txt");
        write_file(installed / "data/my-notes.txt", "the member's own file");

        // The real box: read, pictured, and answered with its own "Repair" button.
        QString shown;
        int ticks = 0;
        QTimer watcher;
        // The message box is modal and runs its own event loop, in which this timer keeps firing.
        // That is how the test can read and answer the box while it is open.
        connect(&watcher, &QTimer::timeout, this, [&] {
            // At 20 ms a tick, HANG_MS / 20 ticks add up to HANG_MS, after which the watching ends
            // by itself.
            if (++ticks > HANG_MS / 20) watcher.stop();
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // Once the text has been read, later ticks do nothing, so the box is answered only
            // once.
            if (!box || !shown.isEmpty()) return;
            shown = box->text();
            save_screen(box, QStringLiteral("check_files_result"));
            auto* repair = box->findChild<QPushButton*>(QStringLiteral("dialog_action"));
            if (repair) QTest::mouseClick(repair, Qt::LeftButton);
        });
        // Started before the button is pressed, so the box is met whenever it opens.
        watcher.start(20);
        press_check_files();
        QTRY_VERIFY(!shown.isEmpty());
        watcher.stop();
        QVERIFY2(shown.startsWith("2 of 3 files are damaged: 1 missing, 1 changed."), qPrintable(shown));
        QVERIFY2(shown.contains("Missing:\nREADME.txt"), qPrintable(shown));
        QVERIFY2(shown.contains("Changed:\ndata/level-1.txt"), qPrintable(shown));
        // A file the record does not list is neither missing nor changed, so the report leaves it
        // out.
        QVERIFY(!shown.contains("my-notes"));

        // "Repair" queued the update of the same build.
        auto repair = job_with_key(app(), GAME);
        QVERIFY(repair);
        QTRY_VERIFY(repair->finished());
        QCOMPARE(QString::fromStdString(repair->current_state()), QStringLiteral("complete"));
        // Equal maps also mean that my-notes.txt is no longer in the game folder; the member's
        // copy is looked for in the backup below.
        QCOMPARE(files_of(installed), original);
        const auto backups = backups_of(installed);
        QCOMPARE(int(backups.size()), 1);
        QCOMPARE(read_file(backups[0] / "data/level-1.txt"), std::string("Level 1, edited by hand\n"));
        QVERIFY(fs::exists(backups[0] / "data/my-notes.txt"));

        // Created only now, because the first check had to show the real message box.
        DialogRecorder recorder;
        press_check_files();
        QTRY_COMPARE(recorder.texts(dialogs::Kind::information), QStringList{"All 3 files are intact."});
    }

    // Offline, the check still runs (it reads only the disk), but Repair,
    // which downloads the build again, is not offered.
    void offline_the_result_offers_no_repair() {
        DialogRecorder recorder;
        const fs::path installed = folder();
        // Kept in memory to put the file back at the end, since no repair will do it.
        const std::string kept = read_file(installed / "README.txt");
        fs::remove(installed / "README.txt");
        const auto jobs_before = app().jobs->list().size();
        app().offline = true;
        press_check_files();
        QTRY_COMPARE(recorder.texts(dialogs::Kind::information).size(), 1);
        // Switched back as soon as the box has been seen, before the checks that could end the
        // test early, because the client is shared.
        app().offline = false;
        const QString shown = recorder.texts(dialogs::Kind::information).front();
        QVERIFY2(shown.startsWith("1 of 3 files are damaged: 1 missing, 0 changed."), qPrintable(shown));
        QVERIFY2(shown.endsWith("Repair needs the library server: sign in to repair them."),
                 qPrintable(shown));
        // No box of the action kind may appear: the result comes as plain information, without a
        // button to repair.
        QVERIFY(recorder.texts(dialogs::Kind::action).isEmpty());
        // Only the check was queued.
        QCOMPARE(app().jobs->list().size(), jobs_before + 1);
        // Restores the installation for the test that follows.
        write_file(installed / "README.txt", kept);
    }

    void without_a_record_the_box_explains_and_nothing_is_queued() {
        DialogRecorder recorder;
        const fs::path record = file_record_path(app().state->root, GAME);
        const std::string kept = read_file(record);
        fs::remove(record);
        const auto jobs_before = app().jobs->list().size();
        press_check_files();
        // Compared without retrying: no job is involved, so the explanation must be there when the
        // click returns.
        QCOMPARE(recorder.texts(dialogs::Kind::information),
                 QStringList{QString::fromLatin1(NO_FILE_RECORD)});
        QCOMPARE(app().jobs->list().size(), jobs_before);

        // A damaged record fails the job, and the box says so.
        write_file(record, kept.substr(0, kept.size() - 3));
        // The record now lacks its last three bytes. It exists, so the check is queued this time
        // and fails while running.
        press_check_files();
        auto job = finished_check();
        QVERIFY(job);
        QCOMPARE(QString::fromStdString(job->current_state()), QStringLiteral("failed"));
        QTRY_COMPARE(recorder.texts(dialogs::Kind::error), QStringList{QString::fromLatin1(DAMAGED_RECORD)});
        write_file(record, kept);
    }
};

QTEST_MAIN(CheckFilesTest)
#include "check_files_test.moc"
