// The tray icon on a real X server with a real XEmbed tray: the test starts
// its own Xvfb (on a display number the server picks) and, for the second
// half, trayer inside it. Without trayer the window stays and says why; with
// it, hiding puts the icon in the tray and every menu entry does its job.

#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>

#include "client/tray.hpp"
#include "member_support.hpp"
#include "private_session.hpp"

using namespace oxle;
using namespace oxle::test;

namespace {

// Clicks the centre of the entry's rectangle, so the action fires through real mouse handling
// rather than a direct trigger(). The menu must be on screen first, because actionGeometry() needs
// a laid-out menu. A failed check returns from this helper only: the failure is recorded, but the
// calling case carries on.
void click_entry(QMenu* menu, const QString& text) {
    menu->popup(QPoint(200, 200));
    QTRY_VERIFY(menu->isVisible());
    for (QAction* action : menu->actions()) {
        if (action->text() != text) continue;
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
        return;
    }
    QFAIL(qPrintable("no menu entry " + text));
}

// A job that runs until cancelled, checking in often.
std::shared_ptr<Job> hold(JobQueue& queue, const std::string& key) {
    // The loop has no exit of its own, so a cancelled job leaves through an exception from one of
    // these two calls. The 20 ms wait keeps the checkpoints close together, so a pause or cancel
    // is noticed quickly.
    return queue.add(key, "Hold " + key, [](Job& job) {
        for (;;) {
            job.checkpoint();
            job.wait_cancelled(std::chrono::milliseconds(20));
        }
    });
}

}  // namespace

class TrayTest : public QObject {
    Q_OBJECT

    std::unique_ptr<DemoLibrary> server;
    // Shared by all cases, which run in declaration order and build on each other: the tray
    // created by one case is used by the next.
    std::unique_ptr<Client> client;
    QTemporaryDir home;
    QProcess trayer;

    App& app() { return *client->app; }

  private slots:
    void initTestCase() {
        QVERIFY(home.isValid());
        // Set before the client is built, so that data looked up through this variable lands in
        // the temporary folder.
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        server = std::make_unique<DemoLibrary>();
        client = std::make_unique<Client>(server->origin);
        sign_in_member(*client, *server);
        // Switched on in memory only. With it set, closing the window takes the tray route that
        // the following cases test.
        app().state->settings["close_to_tray"] = true;
    }
    void cleanupTestCase() {
        // The client goes first, while the server it is signed in to still exists.
        client.reset();
        server.reset();
        if (trayer.state() != QProcess::NotRunning) {
            trayer.terminate();
            trayer.waitForFinished(10000);
        }
    }

    void without_a_tray_host_the_window_stays() {
        // Holds only while nothing on the private display hosts a tray, so this case has to come
        // before the one that starts trayer.
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        DialogRecorder dialogs;
        client->window.close();
        QCOMPARE(dialogs.texts(dialogs::Kind::error),
                 QStringList{"System tray support is unavailable. The window will stay open."});
        QVERIFY(client->window.isVisible());
        // A refused hide leaves no tray object behind, and the close request does not end the
        // application either.
        QVERIFY(!app().tray);
        QVERIFY(!app().closed);
    }

    void hiding_puts_the_icon_in_the_tray() {
        trayer.start(QStringLiteral("trayer"),
                     {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                      QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                      QStringLiteral("--height"), QStringLiteral("32"), QStringLiteral("--transparent"),
                      QStringLiteral("false")});
        QVERIFY2(trayer.waitForStarted(HANG_MS), "trayer did not start");
        // waitForStarted() only says that the process was launched. Trayer claims the tray role on
        // the display some time later, so that is polled separately.
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), HANG_MS);
        DialogRecorder dialogs;
        client->window.close();
        QVERIFY(dialogs.asked.empty());
        QVERIFY(app().tray);
        QVERIFY(app().tray->visible());
        QTRY_VERIFY(!client->window.isVisible());
        QVERIFY(!app().closed);
        // Embedded by the tray host: the icon has a place on the screen.
        QTRY_VERIFY_WITH_TIMEOUT(app().tray->icon()->geometry().isValid(), HANG_MS);
        QCOMPARE(app().tray->icon()->toolTip(), QStringLiteral("Oxle Library"));
        QDir().mkpath(QStringLiteral(OXLE_SCREENS_DIR));
        // Window 0 means the whole screen, so the picture includes the tray panel and not just a
        // window of this process.
        QGuiApplication::primaryScreen()->grabWindow(0).save(
            QStringLiteral(OXLE_SCREENS_DIR "/tray-hidden.png"));
    }

    void menu_entries_do_their_jobs() {
        DialogRecorder dialogs;
        QVERIFY(app().tray);
        // Uses the tray created by the previous case; the check above stops this case early if
        // there is none.
        QMenu* menu = app().tray->menu();
        QStringList texts;
        for (QAction* action : menu->actions()) texts << action->text();
        QCOMPARE(texts, (QStringList{"Open library", "Downloads", "Pause / resume jobs", "Exit"}));
        QCOMPARE(menu->defaultAction()->text(), QStringLiteral("Open library"));

        click_entry(menu, QStringLiteral("Open library"));
        QTRY_VERIFY(client->window.isVisible());
        QCOMPARE(app().view, QStringLiteral("Library"));

        app().hide_to_tray();
        QTRY_VERIFY(!client->window.isVisible());
        QVERIFY(app().tray->visible());
        click_entry(menu, QStringLiteral("Downloads"));
        QTRY_VERIFY(client->window.isVisible());
        QTRY_COMPARE(app().view, QStringLiteral("Downloads"));

        // One running and one paused job: each flips.
        auto running = hold(*app().jobs, "running");
        auto waiting = hold(*app().jobs, "waiting");
        // Waits until the worker has taken the first job. From then on it is occupied, and the
        // second job can only sit in the queue.
        QTRY_COMPARE(QString::fromStdString(running->current_state()), QStringLiteral("preparing"));
        // Pauses a job that has not started, which takes effect at once and needs no polling.
        waiting->toggle_pause();
        QCOMPARE(QString::fromStdString(waiting->current_state()), QStringLiteral("paused"));
        // One click flips each job by its own state: the first goes from preparing to paused, the
        // second from paused to queued.
        click_entry(menu, QStringLiteral("Pause / resume jobs"));
        QTRY_COMPARE(QString::fromStdString(running->current_state()), QStringLiteral("paused"));
        // Queued rather than preparing, since the paused first job still holds the worker.
        QCOMPARE(QString::fromStdString(waiting->current_state()), QStringLiteral("queued"));
        // Neither job ends by itself, so without this the queue would stay busy.
        app().jobs->cancel_all();
        QTRY_VERIFY(!app().jobs->busy());

        app().hide_to_tray();
        QTRY_VERIFY(!client->window.isVisible());
        click_entry(menu, QStringLiteral("Exit"));
        // Unlike closing the window, which only hid it, this entry really ends the application,
        // even with close_to_tray on.
        QTRY_VERIFY(app().closed);
        QVERIFY(!app().tray->visible());
        QVERIFY(!client->window.isVisible());
        QVERIFY(dialogs.asked.empty());
    }
};

int main(int argc, char** argv) {
    // Declared outside the inner block so that it outlives the QApplication, whose connection to
    // this display is then closed first.
    PrivateX x;
    if (x.display.empty()) {
        std::fprintf(stderr, "tray test: Xvfb did not start\n");
        return 1;
    }
    // Both variables must be set before QApplication is constructed, because it picks its platform
    // plugin and connects to the display at that point.
    qputenv("DISPLAY", QByteArray::fromStdString(x.display));
    qputenv("QT_QPA_PLATFORM", "xcb");
    int status = 0;
    {
        QApplication application(argc, argv);
        TrayTest test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "tray_test.moc"
