// Leaving the signed-in state and the program: sign-out under real modal
// boxes, a job queued while the sign-out is on its way, closing without a
// tray, and exiting with a download running, against the reference server.
#include <filesystem>
#include <functional>

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>

#include "client/details.hpp"
#include "member_support.hpp"
#include "transport/transport.hpp"

using namespace oxle;
using namespace oxle::test;
namespace fs = std::filesystem;

namespace {

// Notes the first real modal box as it shows, so a box that the sign-out
// closes at once is seen too; a box still open after the deadline is
// rejected, so a fault cannot hang the test, and recorded.
struct ModalWatch : QObject {
    QString seen_title;
    bool closed_by_watch = false;
    QTimer timer;
    QDeadlineTimer deadline{HANG_MS};
    ModalWatch() {
        QApplication::instance()->installEventFilter(this);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal && deadline.hasExpired()) {
                closed_by_watch = true;
                if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
            }
        });
        timer.start(10);
    }
    ~ModalWatch() override { QApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() != QEvent::Show || !seen_title.isEmpty()) return false;
        auto* widget = qobject_cast<QWidget*>(object);
        if (widget && widget->isWindow() && widget->isModal()) seen_title = widget->windowTitle();
        return false;
    }
};

bool any_part_file(const fs::path& folder) {
    std::error_code error;
    if (!fs::exists(folder, error)) return false;
    for (const auto& item : fs::recursive_directory_iterator(folder, error))
        if (item.path().extension() == ".part") return true;
    return false;
}

}  // namespace

class LeavingTest : public QObject {
    Q_OBJECT

    std::unique_ptr<DemoLibrary> server;
    QTemporaryDir home;
    QTemporaryDir games_dir;

    std::unique_ptr<Client> member_client() {
        auto client = std::make_unique<Client>(server->origin);
        client->app->state->settings["install_dir"] = games_dir.path().toStdString();
        sign_in_member(*client, *server);
        return client;
    }

  private slots:
    void initTestCase() {
        QVERIFY(home.isValid());
        QVERIFY(games_dir.isValid());
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        server = std::make_unique<DemoLibrary>();
    }
    void cleanupTestCase() { server.reset(); }

    // A sign-out whose reply arrives while a real box runs its own loop
    // inside a window that the sign-out closes.
    void sign_out_completes_under_a_real_modal_box_data() {
        QTest::addColumn<QString>("box");
        QTest::newRow("uninstall question in details") << QStringLiteral("Uninstall");
        QTest::newRow("plain error box") << QStringLiteral("Oxle Library");
    }
    void sign_out_completes_under_a_real_modal_box() {
        QFETCH(QString, box);
        auto client = member_client();
        App& app = *client->app;
        const Json game = demo_entry(app, "lumen-caves");
        QVERIFY(install_demo(app, game));
        app.game_details(game);
        QPointer<QWidget> details = open_window(QStringLiteral("details_window"));
        QVERIFY(details);

        ModalWatch watch;
        // The sign-out's reply is delivered by a poll that runs inside the box's loop.
        app.sign_out();
        if (box == QStringLiteral("Uninstall")) {
            QTest::mouseClick(details->findChild<QPushButton*>("details_uninstall"), Qt::LeftButton);
        } else {
            app.show_error(QStringLiteral("Something went wrong."));
        }
        QCOMPARE(watch.seen_title, box);
        QVERIFY2(!watch.closed_by_watch, "the sign-out did not close the box");
        QTRY_VERIFY(client->find<QWidget>("signin_panel") != nullptr);
        QTRY_VERIFY(details.isNull());
        QVERIFY(app.user.is_null());
        QVERIFY(app.library->installed(game));  // the question was not taken as a yes
        QVERIFY(!QApplication::activeModalWidget());
    }

    void job_queued_while_the_sign_out_is_on_its_way_keeps_the_member_signed_in() {
        DialogRecorder dialogs;
        auto client = member_client();
        App& app = *client->app;
        app.sign_out();
        JobGate gate(*app.jobs);  // queued before the reply can be delivered
        // The reply has been dealt with once the refusal was said or the member signed out.
        QTRY_VERIFY(!dialogs.asked.empty() || app.user.is_null());
        QCOMPARE(dialogs.texts(dialogs::Kind::error),
                 QStringList{"Finish or cancel queued jobs before signing out."});
        QVERIFY(client->find<QWidget>("sidebar") != nullptr);
        QVERIFY(!app.user.is_null());
        gate.open();
        QTRY_VERIFY(!app.jobs->busy());
    }

    void close_to_tray_without_a_tray_keeps_the_window() {
        if (QSystemTrayIcon::isSystemTrayAvailable()) QSKIP("this desktop has a tray");
        DialogRecorder dialogs;
        auto client = member_client();
        client->app->state->settings["close_to_tray"] = true;
        client->window.close();
        QCOMPARE(dialogs.texts(dialogs::Kind::error),
                 QStringList{"System tray support is unavailable. The window will stay open."});
        QVERIFY(client->window.isVisible());
        QVERIFY(!client->app->tray);
        QVERIFY(!client->app->closed);
    }

    void close_without_jobs_ends_at_once() {
        DialogRecorder dialogs;
        auto client = member_client();
        client->window.close();
        QVERIFY(client->app->closed);
        QVERIFY(!client->window.isVisible());
        QVERIFY(dialogs.asked.empty());
    }

    void exit_with_a_download_running_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("answered yes") << true;
        QTest::newRow("answered no") << false;
    }
    void exit_with_a_download_running() {
        QFETCH(bool, yes);
        DialogRecorder dialogs;
        dialogs.answer_yes = yes;
        auto client = member_client();
        App& app = *client->app;
        app.net->limit_bps = 32 * 1024;  // slow enough to be caught mid-download
        const Json game = big_download_entry(*server, yes ? "exit-yes" : "exit-no", 512 * 1024);
        app.queue_game(game);
        auto job = job_with_key(app, game["id"].get<std::string>());
        QVERIFY(job);
        QTRY_VERIFY_WITH_TIMEOUT(job->snapshot().downloaded > 0, HANG_MS);
        QCOMPARE(QString::fromStdString(job->current_state()), QStringLiteral("downloading"));

        client->window.close();
        QCOMPARE(dialogs.texts(dialogs::Kind::yes_no),
                 QStringList{"Cancel queued jobs and exit once the active operation safely stops?"});
        if (yes) {
            QCOMPARE(app.status, QStringLiteral("Stopping safely…"));
            QTRY_COMPARE(QString::fromStdString(job->current_state()), QStringLiteral("cancelled"));
            QTRY_VERIFY(app.closed);
            QTRY_VERIFY(!client->window.isVisible());
            QVERIFY(!any_part_file(app.state->root / "temp"));
            QVERIFY(!any_part_file(games_dir.path().toStdString()));
        } else {
            const auto before = job->snapshot().downloaded;
            QTRY_VERIFY_WITH_TIMEOUT(job->snapshot().downloaded > before, HANG_MS);
            QCOMPARE(QString::fromStdString(job->current_state()), QStringLiteral("downloading"));
            QVERIFY(client->window.isVisible());
            QVERIFY(!app.closed);
            job->cancel();
            QTRY_VERIFY(job->finished());
        }
    }
};

QTEST_MAIN(LeavingTest)
#include "leaving_test.moc"
