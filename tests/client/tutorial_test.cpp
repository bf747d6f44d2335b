// The tutorial worlds dialog against the reference server's Minecraft demo
// entry, installed for real: opening rules, the name field, the copy job and
// the box it posts.
#include <QLineEdit>
#include <QRadioButton>

#include "client/tutorial_dialog.hpp"
#include "member_support.hpp"
#include "state/state.hpp"

using namespace oxle;
using namespace oxle::test;
namespace fs = std::filesystem;

// Walks the tutorial worlds dialog through a real client that is signed in to a demo server. One
// server, one client and the folders it installs into are shared by all cases, so what one case
// installs or changes is still there for the next. Qt Test runs the slots in the order they are
// declared, and the case that needs the game absent comes first. Most cases put a DialogRecorder
// in place, install the demo game, open the window with open_dialog and then follow the job it
// queues. cleanup runs after each case, closes leftover windows and waits until the queue is idle.
class TutorialTest : public QObject {
    Q_OBJECT

    std::unique_ptr<DemoLibrary> server;
    // Declared after the server, so it is destroyed first even without cleanupTestCase.
    std::unique_ptr<Client> client;
    QTemporaryDir home;
    QTemporaryDir games_dir;

    App& app() { return *client->app; }
    Json island() { return demo_entry(app(), "tutorial-island"); }

    // Opens the dialog through the details window's button.
    QWidget* open_dialog() {
        // Takes the member's own path: details window, button, dialog. A missing step gives a null
        // pointer, which callers check with QVERIFY, since a QVERIFY in here could not return a
        // widget.
        app().game_details(island());
        QWidget* details = open_window(QStringLiteral("details_window"));
        if (!details) return nullptr;
        auto* button = details->findChild<QPushButton*>("details_tutorials");
        if (!button) return nullptr;
        QTest::mouseClick(button, Qt::LeftButton);
        // The details window is closed by hand, so that only the tutorial window is left for the
        // case to work with.
        details->close();
        return open_window(QStringLiteral("tutorial_window"));
    }

  private slots:
    void initTestCase() {
        // A skip in initTestCase skips the cases as well, so none of them runs without a client.
        if (CURRENT_OS != "linux" && CURRENT_OS != "macos")
            QSKIP("the demo instance has no build for this system");
        QVERIFY(home.isValid());
        QVERIFY(games_dir.isValid());
        // Set before the client is built, so whatever looks up the data home during the run finds
        // the temporary folder and not the user's own.
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        server = std::make_unique<DemoLibrary>();
        client = std::make_unique<Client>(server->origin);
        // Real installations land under this folder. It is set in memory only, which is enough
        // because the same client serves all the cases.
        app().state->settings["install_dir"] = games_dir.path().toStdString();
        sign_in_member(*client, *server);
    }
    void cleanup() {
        // The main window must stay open, because the next case uses the same client.
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window != &client->window && window->isVisible()) window->close();
        // A job still running here could post its box or change files while the next case is under
        // way.
        QTRY_VERIFY_WITH_TIMEOUT(!app().jobs->busy(), HANG_MS);
    }
    void cleanupTestCase() {
        // The client goes first, while the server it talks to is still up.
        client.reset();
        server.reset();
    }

    // Must stay ahead of the cases that call install_demo: they share this client, and the game
    // stays installed after them.
    void not_installed_opens_nothing() {
        DialogRecorder dialogs;
        QVERIFY(!app().library->installed(island()));
        // Calls the screen directly, so the refusal tested is the dialog's own and not that of a
        // button in the details window.
        app().find_screen<TutorialDialog>()->open(island());
        QCOMPARE(dialogs.texts(dialogs::Kind::error),
                 QStringList{"Install the game first, then open Tutorial worlds."});
        // The error alone is not enough; no half-filled window may appear beside it.
        QCOMPARE(open_windows(QStringLiteral("tutorial_window")), 0);
    }

    void dialog_and_the_name_rule() {
        DialogRecorder dialogs;
        QVERIFY(install_demo(app(), island()));
        QWidget* window = open_dialog();
        QVERIFY(window);
        QCOMPARE(window->windowTitle(), QStringLiteral("Tutorial worlds · Tutorial Island"));
        auto* first = window->findChild<QRadioButton*>("tutorial_choice_0");
        auto* second = window->findChild<QRadioButton*>("tutorial_choice_1");
        auto* name = window->findChild<QLineEdit*>("tutorial_name");
        QVERIFY(first && second && name);
        QCOMPARE(first->text(), QStringLiteral("First Steps · Java 1.20.1"));
        QCOMPARE(second->text(), QStringLiteral("Redstone Lab · Java 1.20.1"));
        QVERIFY(first->isChecked());
        QCOMPARE(name->text(), QStringLiteral("First Steps · My copy"));
        save_screen(window, "tutorial-worlds");

        // Picking another template replaces the suggested name: "First Steps · My copy" becomes
        // "Redstone Lab · My copy".
        QTest::mouseClick(second, Qt::LeftButton);
        QVERIFY(second->isChecked());
        QCOMPARE(name->text(), QStringLiteral("Redstone Lab · My copy"));
        // Without the selection the typed text would be added to the suggestion instead of
        // replacing it.
        name->selectAll();
        QTest::keyClicks(name, QStringLiteral("Castle"));
        QCOMPARE(name->text(), QStringLiteral("Castle"));
        QTest::keyClick(second, Qt::Key_Up);  // the keyboard moves the choice too
        QTRY_VERIFY(first->isChecked());
        // The button is already checked by the key press. By the end of this click the typed
        // "Castle" has given way to the template's suggestion.
        QTest::mouseClick(first, Qt::LeftButton);
        QCOMPARE(name->text(), QStringLiteral("First Steps · My copy"));
        // Nothing in choosing or naming may ask or report anything.
        QVERIFY(dialogs.asked.empty());
    }

    // "&" in a template's name is text, not the mark of a shortcut letter.
    void ampersand_in_a_template_name_is_shown_as_it_is() {
        DialogRecorder dialogs;
        QVERIFY(install_demo(app(), island()));
        const fs::path index_path = app().library->path(island()) / "world-templates" / "index.json";
        // Kept so that the index can be put back; the installation is shared with the later cases.
        const Json original = read_json(index_path, Json());
        Json renamed = original;
        // Entry 0 of the index is the one shown as tutorial_choice_0.
        renamed["worlds"][0]["name"] = "Rock & Roll";
        app().state->write(index_path, renamed);
        QWidget* window = open_dialog();
        QVERIFY(window);
        auto* first = window->findChild<QRadioButton*>("tutorial_choice_0");
        QVERIFY(first);
        // Qt takes a single "&" in a button's text as a shortcut mark and "&&" as a plain
        // ampersand.
        QVERIFY(first->shortcut().isEmpty());
        // Undoes the doubling before comparing, so "Rock && Roll" on the button counts as "Rock &
        // Roll".
        QCOMPARE(first->text().replace(QStringLiteral("&&"), QStringLiteral("&")),
                 QStringLiteral("Rock & Roll · Java 1.20.1"));
        // A line edit knows no shortcut marks, so here the name must appear with its single "&".
        QCOMPARE(window->findChild<QLineEdit*>("tutorial_name")->text(),
                 QStringLiteral("Rock & Roll · My copy"));
        save_screen(window, "tutorial-worlds-ampersand");
        window->close();
        app().state->write(index_path, original);
    }

    void create_queues_the_copy_and_posts_the_box() {
        DialogRecorder dialogs;
        QVERIFY(install_demo(app(), island()));
        QWidget* window = open_dialog();
        QVERIFY(window);
        // Turns null when the widget is destroyed, which tells a deleted window from one that is
        // only hidden.
        QPointer<QWidget> alive(window);
        QTest::mouseClick(window->findChild<QRadioButton*>("tutorial_choice_1"), Qt::LeftButton);
        auto* name = window->findChild<QLineEdit*>("tutorial_name");
        name->selectAll();
        QTest::keyClicks(name, QStringLiteral("Lab for Ana"));
        QTest::mouseClick(window->findChild<QPushButton*>("tutorial_create"), Qt::LeftButton);
        QTRY_VERIFY(alive.isNull());
        QCOMPARE(app().view, QStringLiteral("Downloads"));
        auto job = job_with_key(app(), "tutorial:tutorial-island");
        QVERIFY(job);
        QCOMPARE(QString::fromStdString(job->title), QStringLiteral("Tutorial copy · Tutorial Island"));
        QTRY_VERIFY_WITH_TIMEOUT(job->finished(), HANG_MS);
        QCOMPARE(QString::fromStdString(job->current_state()), QStringLiteral("complete"));
        // The box can arrive after the job has finished, so its arrival is waited for separately.
        QTRY_COMPARE(dialogs.texts(dialogs::Kind::information).size(), 1);
        const dialogs::Request box = dialogs.asked.back();
        QCOMPARE(box.title, QStringLiteral("World created"));
        const QString prefix = QStringLiteral("Select the new world in Singleplayer.\n\n");
        QVERIFY2(box.text.startsWith(prefix), qPrintable(box.text));
        // What follows the fixed sentence is the path of the new world, which the checks below
        // look up on disk.
        const fs::path save = box.text.mid(prefix.size()).toStdString();
        QVERIFY(fs::is_directory(save));
        QVERIFY(fs::exists(save / "level.dat"));
        QVERIFY(save.filename().string().starts_with("Oxle-"));
    }

    void second_request_while_the_first_waits_adds_no_job() {
        DialogRecorder dialogs;
        QVERIFY(install_demo(app(), island()));
        // With the worker held, the first copy cannot finish between the two rounds, so the second
        // request really meets a waiting job.
        JobGate gate(*app().jobs);
        // Counted after the gate's own job was added, so the two rounds together may add exactly
        // one.
        const std::size_t before = app().jobs->list().size();
        for (int round = 0; round < 2; ++round) {
            QWidget* window = open_dialog();
            QVERIFY(window);
            QTest::mouseClick(window->findChild<QPushButton*>("tutorial_create"), Qt::LeftButton);
        }
        QCOMPARE(app().jobs->list().size(), before + 1);
        // The copy sits behind the gate in the queue and could not finish while it is closed.
        gate.open();
        auto job = job_with_key(app(), "tutorial:tutorial-island");
        QTRY_VERIFY_WITH_TIMEOUT(job->finished(), HANG_MS);
        QCOMPARE(QString::fromStdString(job->current_state()), QStringLiteral("complete"));
        // The finished copy posts its box to the interface thread; take it
        // here so it cannot land in the next case's recorder.
        QTRY_COMPARE(dialogs.texts(dialogs::Kind::information).size(), 1);
    }

    void blank_name_fails_the_job() {
        DialogRecorder dialogs;
        QVERIFY(install_demo(app(), island()));
        QWidget* window = open_dialog();
        QVERIFY(window);
        auto* name = window->findChild<QLineEdit*>("tutorial_name");
        name->selectAll();
        // The dialog lets four spaces through; the refusal comes from the job, as its failed state
        // and detail.
        QTest::keyClicks(name, QStringLiteral("    "));
        QTest::mouseClick(window->findChild<QPushButton*>("tutorial_create"), Qt::LeftButton);
        auto job = job_with_key(app(), "tutorial:tutorial-island");
        QTRY_VERIFY_WITH_TIMEOUT(job->finished(), HANG_MS);
        QCOMPARE(QString::fromStdString(job->current_state()), QStringLiteral("failed"));
        QCOMPARE(QString::fromStdString(job->current_detail()),
                 QStringLiteral("Choose a world name with 1–80 printable characters."));
        QVERIFY(dialogs.texts(dialogs::Kind::information).isEmpty());
    }

    void installation_without_templates_opens_nothing() {
        DialogRecorder dialogs;
        QVERIFY(install_demo(app(), island()));
        const fs::path index = app().library->path(island()) / "world-templates" / "index.json";
        QVERIFY(fs::exists(index));
        // Moved aside rather than deleted, and put back before the first check that follows,
        // because a failing QCOMPARE returns at once and would leave later cases without
        // templates.
        fs::rename(index, index.string() + ".away");
        app().find_screen<TutorialDialog>()->open(island());
        fs::rename(index.string() + ".away", index);
        QCOMPARE(dialogs.texts(dialogs::Kind::error),
                 QStringList{"Install or queue the latest game package to get its tutorial templates."});
        QCOMPARE(open_windows(QStringLiteral("tutorial_window")), 0);
    }
};

QTEST_MAIN(TutorialTest)
#include "tutorial_test.moc"
