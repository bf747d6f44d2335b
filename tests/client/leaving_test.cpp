// Leaving the signed-in state and the program: sign-out under real modal
// boxes, jobs asked for while a sign-out or the exit is on its way, closing
// without a tray, exiting during a sign-in and exiting with a download
// running, against the reference server.
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>

#include <httplib.h>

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

// Signs anyone in, but answers the sign-in only when released; notes the
// sign-out that follows.
class HeldSignIn {
  public:
    HeldSignIn() : opened(gate.get_future().share()) {
        server.Post("/api/v2/login", [this](const httplib::Request&, httplib::Response& res) {
            arrived = true;
            opened.wait();
            res.set_content(R"({"access_token":"tok-exit","session_id":"s-exit"})", "application/json");
        });
        server.Get("/api/v2/me", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"id":7,"username":"ann","role":"member"})", "application/json");
        });
        server.Get("/api/v2/catalog", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"games":[]})", "application/json");
        });
        server.Get("/api/v2/collections", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("[]", "application/json");
        });
        server.Post("/api/v2/logout", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard guard(mutex);
            authorization = req.get_header_value("Authorization");
            res.status = 204;
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~HeldSignIn() {
        release();
        server.stop();
        thread.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    bool login_arrived() const { return arrived; }
    void release() {
        if (!released.exchange(true)) gate.set_value();
    }
    bool signed_out() {
        std::lock_guard guard(mutex);
        return !authorization.empty();
    }
    std::string logout_authorization() {
        std::lock_guard guard(mutex);
        return authorization;
    }

  private:
    httplib::Server server;
    std::promise<void> gate;
    std::shared_future<void> opened;
    std::atomic<bool> arrived{false};
    std::atomic<bool> released{false};
    std::mutex mutex;
    std::string authorization;
    std::thread thread;
    int port = 0;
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

    // From the moment the sign-out starts no job is admitted, so the busy
    // question decided before the session ended still holds when it ends.
    void a_job_asked_for_while_the_sign_out_is_on_its_way_is_refused() {
        DialogRecorder dialogs;
        auto client = member_client();
        App& app = *client->app;
        const Json game = demo_entry(app, "lumen-caves");
        app.game_details(game);
        QPointer<QWidget> details = open_window(QStringLiteral("details_window"));
        QVERIFY(details);
        auto* queue = details->findChild<QPushButton*>("details_queue");
        QVERIFY(queue);
        // The sign-out's reply waits for a poll the test runs itself.
        app.stop_polling();
        app.sign_out();
        queue->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(queue, Qt::Key_Space);
        QCOMPARE(dialogs.texts(dialogs::Kind::error), QStringList{"Signing out: no new job can be queued."});
        QVERIFY(!job_with_key(app, "lumen-caves"));
        QTRY_VERIFY((app.poll(), client->find<QWidget>("signin_panel") != nullptr));
        QVERIFY(app.user.is_null());
        QVERIFY(!app.jobs->busy());
        QCOMPARE(dialogs.texts(dialogs::Kind::error), QStringList{"Signing out: no new job can be queued."});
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

    // While the exit waits for a job that cannot stop at once, a job asked
    // for is refused instead of being queued behind the cancelled ones.
    void the_exit_wait_admits_no_new_job() {
        DialogRecorder dialogs;
        auto client = member_client();
        App& app = *client->app;
        std::promise<void> release;
        auto released = release.get_future().share();
        // Like a job in "committing": it ignores the cancel until it is done.
        auto holding =
            app.jobs->add("test:commit", "Hold without checkpoints", [released](Job&) { released.wait(); });
        const Json game = demo_entry(app, "lumen-caves");
        app.game_details(game);
        QPointer<QWidget> details = open_window(QStringLiteral("details_window"));
        QVERIFY(details);
        QTRY_COMPARE(QString::fromStdString(holding->current_state()), QStringLiteral("preparing"));

        client->window.close();
        QCOMPARE(app.status, QStringLiteral("Stopping safely…"));
        auto* queue = details->findChild<QPushButton*>("details_queue");
        QVERIFY(queue);
        queue->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(queue, Qt::Key_Space);
        QCOMPARE(dialogs.texts(dialogs::Kind::error),
                 QStringList{"Oxle Library is exiting: no new job can be queued."});
        QVERIFY(!job_with_key(app, "lumen-caves"));
        release.set_value();
        QTRY_VERIFY(app.closed);
        QVERIFY(!job_with_key(app, "lumen-caves"));
    }

    // A sign-in still on its way when the client exits obtains a session
    // that nothing would ever use: it is signed out too.
    void exit_during_sign_in_signs_the_new_session_out() {
        HeldSignIn held;
        Client client(held.origin());
        client.find<QLineEdit>("username_entry")->setText(QStringLiteral("ann"));
        client.find<QLineEdit>("password_entry")->setText(QStringLiteral("secret"));
        auto* password = client.find<QLineEdit>("password_entry");
        password->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(password, Qt::Key_Return);
        QTRY_VERIFY(held.login_arrived());
        client.window.close();
        QVERIFY(client.app->closed);
        held.release();
        QTRY_VERIFY(held.signed_out());
        QCOMPARE(QString::fromStdString(held.logout_authorization()), QStringLiteral("Bearer tok-exit"));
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
