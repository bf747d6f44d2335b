// The frame every screen stands on: sizes, the poll loop, background calls,
// the callback error path with its log, open_folder, a further screen's
// section and the start-up failures.
#include <atomic>
#include <future>

#include <QFontDatabase>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QVBoxLayout>

#include "client/client_log.hpp"
#include "client/shell.hpp"
#include "state/errors.hpp"
#include "support.hpp"

using namespace oxle;
using namespace oxle::test;

namespace {

// Stands in for the desktop, so a test can compare the folders it was asked to show with those it
// expected while no file manager opens. Both bool calls report success, which keeps the caller off
// any failure path.
struct RecordingDesktop : Desktop {
    std::vector<std::filesystem::path> shown;
    bool open_url(const std::string&) override { return true; }
    bool show_folder(const std::filesystem::path& folder) override {
        shown.push_back(folder);
        return true;
    }
    void start_detached(const std::vector<std::string>&, const std::filesystem::path&,
                        const std::filesystem::path&) override {}
};

// A screen of the shape every further screen takes: made and kept by the
// frame, it registers its section with the shell and builds into the content.
class ProbeScreen : public QObject {
  public:
    // Both callbacks capture this, so the screen must live as long as the shell may call them. The
    // first builds the section into the content widget it is given, the second counts ticks, and
    // the third is left empty.
    explicit ProbeScreen(App& app) {
        app.shell_view().add_section(QStringLiteral("Messages"),
                                     {[this](QWidget* content) { show(content); }, [this] { ++ticks; }, {}});
    }
    // The layout is installed on content and the label is created with it as parent, so clearing
    // the content removes them and the screen has nothing to free. The object name is what lets a
    // test find the label, or prove that it is gone.
    void show(QWidget* content) {
        auto* column = new QVBoxLayout(content);
        QLabel* text = App::label(content, QStringLiteral("probe"));
        text->setObjectName(QStringLiteral("probe_label"));
        column->addWidget(text);
        ++shown;
    }
    int shown = 0;
    int ticks = 0;
};

// A type of the tests' own, used to show that the logged kind comes from the thrown object's
// actual class and carries no namespace, although this one sits in an unnamed namespace.
class CustomFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace

// Qt Test runs the private slots one after another and feeds a slot from the table built by its
// namesake ending in _data. A failed QVERIFY or QCOMPARE returns from the current slot only, so
// the remaining tests still run.
class FrameTest : public QObject {
    Q_OBJECT
  private slots:
    // Runs once before the other slots. The variable has to be set before the first Client is
    // made, so that its state lands in the temporary folder and not in the home of whoever runs
    // the tests.
    void initTestCase() {
        QVERIFY(home.isValid());
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
    }

    void human_sizes_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "0.0 B";
        QTest::newRow("under KiB") << 1023.0 << "1023.0 B";
        QTest::newRow("KiB") << 1024.0 << "1.0 KiB";
        QTest::newRow("KiB and a half") << 1536.0 << "1.5 KiB";
        // The unit is chosen before rounding: 1048575 is still below 1 MiB, and 1048575 / 1024 =
        // 1023.999, which prints as 1024.0 with one decimal.
        QTest::newRow("under MiB") << 1048575.0 << "1024.0 KiB";
        QTest::newRow("MiB") << 1048576.0 << "1.0 MiB";
        // 123456789 / 1048576 = 117.738, cut to one decimal as 117.7.
        QTest::newRow("odd MiB") << 123456789.0 << "117.7 MiB";
        QTest::newRow("16 GiB") << 17179869184.0 << "16.0 GiB";
        // GiB is the largest unit, so the number simply grows: 5497558138880 / 1073741824 = 5120.
        QTest::newRow("5 TiB stays GiB") << 5497558138880.0 << "5120.0 GiB";
    }
    void human_sizes() {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(human(value)), text);
    }

    void window_theme_and_font() {
        Client client;
        QCOMPARE(client.window.windowTitle(), QStringLiteral("Oxle Library · v2 Preview"));
        QCOMPARE(client.window.minimumSize(), QSize(940, 650));
        QCOMPARE(client.window.size(), QSize(1220, 800));
        // The expected font depends on the machine: Segoe UI wins if installed, then DejaVu Sans,
        // and otherwise the application's own default family. The order of these branches must
        // match the order in which FONT is chosen.
        const QStringList families = QFontDatabase::families();
        if (families.contains("Segoe UI"))
            QCOMPARE(FONT, QStringLiteral("Segoe UI"));
        else if (families.contains("DejaVu Sans"))
            QCOMPARE(FONT, QStringLiteral("DejaVu Sans"));
        else
            QCOMPARE(FONT, QApplication::font().family());
        QVERIFY(qApp->styleSheet().contains(QLatin1String(RAISED)));
        QCOMPARE(client.app->view, QStringLiteral("Library"));
        QCOMPARE(client.app->status, QStringLiteral("Sign in to your Oxle server"));
        QVERIFY(client.app->user.is_null());
        QVERIFY(client.app->log);
        QVERIFY(std::filesystem::exists(client.app->state->root / "logs" / "client.log"));
    }

    void poll_runs_at_most_80_a_tick() {
        Client client;
        // With the polling stopped, only the explicit poll() calls below drain the queue, which
        // makes the count for each tick exact.
        client.app->stop_polling();
        int ran = 0;
        for (int i = 0; i < 200; ++i) client.app->post([&ran] { ++ran; });
        std::vector<int> per_tick;
        for (int tick = 0; tick < 3; ++tick) {
            // ran keeps growing over the ticks, so each tick's share is the difference: 200 events
            // give 80, then 160 - 80 = 80, then 200 - 160 = 40.
            const int before = ran;
            client.app->poll();
            per_tick.push_back(ran - before);
        }
        QCOMPARE(per_tick, (std::vector<int>{80, 80, 40}));
        QVERIFY(client.app->polling());  // re-armed for the next tick
    }

    void posted_event_runs_before_the_next_tick_within_its_share() {
        Client client;
        client.app->poll();  // takes whatever the start queued
        // Events run between ticks count against the share of the last poll. This second poll has
        // nothing to run, so the full 80 are left for the wake below.
        client.app->poll();  // a fresh share over an empty queue
        int ran = 0;
        for (int i = 0; i < 200; ++i) client.app->post([&ran] { ++ran; });
        // Only what was posted to the frame itself is delivered here, no
        // timer: the first post woke the loop, and the tick's share holds.
        QCoreApplication::sendPostedEvents(client.app.get(), QEvent::MetaCall);
        QCOMPARE(ran, 80);
        client.app->poll();
        QCOMPARE(ran, 160);
        // While polling is stopped, a wake leaves every event to a poll.
        client.app->poll();
        // The stop has to follow the poll above, because a poll arms the next tick again. That
        // poll also ran the last 40 of the 200, so the count stands at 200 before the extra event
        // is posted.
        client.app->stop_polling();
        client.app->post([&ran] { ++ran; });
        QCoreApplication::sendPostedEvents(client.app.get(), QEvent::MetaCall);
        QCOMPARE(ran, 200);
        client.app->poll();
        QCOMPARE(ran, 201);
    }

    void action_on_destroyed_widget_is_skipped() {
        Client client;
        client.app->stop_polling();
        auto* doomed = new QLabel(client.app->body);
        QStringList ran;
        // Passing the widget as second argument ties the action to its lifetime. The label is
        // deleted while the action is still queued, so poll() must drop that action and go on to
        // the next, which has no widget.
        client.app->post([&ran] { ran << "first"; }, doomed);
        client.app->post([&ran] { ran << "second"; });
        delete doomed;
        client.app->poll();
        QCOMPARE(ran, QStringList{"second"});
    }

    void failing_callback_is_logged_by_kind_and_shown() {
        struct Case {
            std::function<void()> fail;
            const char* kind;
            std::string message;
        };
        // Longer than the 400 characters an error box shows, so the last case below expects the
        // first 400 only.
        const std::string long_text(600, 'x');
        // Each case pairs a thrown error with the class name expected in the log and the text
        // expected in the box. The two differ on purpose: the message reaches the member, while
        // the log gets the kind alone, so server details stay out of the file.
        const std::vector<Case> cases{
            {[] { throw ApiError(500, "secret server detail"); }, "ApiError", "secret server detail"},
            {[] { throw std::runtime_error("plain failure"); }, "runtime_error", "plain failure"},
            {[] { throw CustomFailure("custom"); }, "CustomFailure", "custom"},
            {[long_text] { throw std::runtime_error(long_text); }, "runtime_error", long_text.substr(0, 400)},
        };
        // Declared before the client, so it is destroyed after it and is in place for the client's
        // whole life.
        DialogRecorder dialogs;
        Client client;
        client.app->stop_polling();
        int after = 0;
        for (const auto& c : cases) client.app->post(c.fail);
        client.app->post([&after] { ++after; });  // draining continues past failures
        client.app->poll();
        QCOMPARE(after, 1);
        const auto errors = dialogs.texts(dialogs::Kind::error);
        QCOMPARE(errors.size(), int(cases.size()));
        std::string expected_log;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            QCOMPARE(errors[int(i)],
                     QString::fromLatin1(CALLBACK_PREFIX) + QString::fromStdString(cases[i].message));
            QCOMPARE(dialogs.asked[i].title, QStringLiteral("Oxle Library"));
            expected_log += std::string("ERROR:root:UI callback failed: ") + cases[i].kind + "\n";
        }
        // The whole file is compared, so a message text leaking into the log, or any additional
        // line, fails the test as surely as a missing one.
        QCOMPARE(read_file(client.app->log->file), expected_log);
    }

    // An exception thrown inside a button's command must end in the same box and log line as one
    // thrown by a posted event, and must not escape into Qt's event handling.
    void button_command_failure_reaches_callback_error() {
        DialogRecorder dialogs;
        Client client;
        auto* pressed =
            client.app->button(client.app->body, "Fail", [] { throw std::logic_error("bad state"); });
        QTest::mouseClick(pressed, Qt::LeftButton);
        QCOMPARE(dialogs.texts(dialogs::Kind::error),
                 QStringList{QString::fromLatin1(CALLBACK_PREFIX) + QStringLiteral("bad state")});
        QCOMPARE(read_file(client.app->log->file),
                 std::string("ERROR:root:UI callback failed: logic_error\n"));
    }

    void log_rotates_keeping_three_old_files() {
        QTemporaryDir folder;
        const std::filesystem::path logs = folder.path().toStdString();
        // A limit of 100 bytes makes rotation quick to reach. error() adds the ERROR:root: prefix
        // and the newline itself, which is why the text passed below is shorter than the 40-byte
        // line.
        RotatingLog log(logs, 100);
        const std::string line = "ERROR:root:UI callback failed: ApiError\n";  // 40 bytes
        for (int i = 0; i < 12; ++i) log.error("UI callback failed: ApiError");
        // Two lines fit below 100 bytes; the third would reach it and rotates first.
        QCOMPARE(read_file(logs / "client.log"), line + line);
        for (const char* old : {"client.log.1", "client.log.2", "client.log.3"})
            QCOMPARE(read_file(logs / old), line + line);
        QVERIFY(!std::filesystem::exists(logs / "client.log.4"));
        QCOMPARE(RotatingLog::MAX_BYTES, std::uintmax_t(1048576));
    }

    void background_result_arrives_on_interface_thread() {
        Client client;
        QThread* interface_thread = QThread::currentThread();
        // Atomic because the worker writes it while this thread may read it. value and
        // delivered_on can be plain, since the result callback is expected to run on this thread.
        std::atomic<QThread*> worker_thread{nullptr};
        QThread* delivered_on = nullptr;
        int value = 0;
        client.app->async_call(
            [&worker_thread] {
                worker_thread = QThread::currentThread();
                return 42;
            },
            [&](int result) {
                value = result;
                delivered_on = QThread::currentThread();
            });
        // The wait keeps the event loop turning, without which the result could not be delivered
        // here.
        QTRY_COMPARE(value, 42);
        QCOMPARE(delivered_on, interface_thread);
        QVERIFY(worker_thread.load() != interface_thread);

        QString failure;
        // The return type is spelled out because a lambda that only throws would be deduced as
        // void, which does not fit a result callback taking an int.
        client.app->async_call(
            []() -> int { throw ApiError(0, "unreachable"); }, [](int) {},
            [&failure](const std::string& message) { failure = QString::fromStdString(message); });
        QTRY_COMPARE(failure, QStringLiteral("unreachable"));
    }

    void late_background_result_after_epoch_change_is_dropped() {
        DialogRecorder dialogs;
        Client client;
        client.app->stop_polling();
        std::promise<void> release_ok, release_fail;
        // A shared future can be copied into the worker's lambda; a plain future would make that
        // lambda move-only. The gates hold both calls back until the epoch has changed.
        auto ok_gate = release_ok.get_future().share();
        auto fail_gate = release_fail.get_future().share();
        bool callback_ran = false, error_ran = false;
        client.app->async_call(
            [ok_gate] {
                ok_gate.wait();
                return 1;
            },
            [&](int) { callback_ran = true; }, [&](const std::string&) { error_ran = true; });
        client.app->async_call(
            [fail_gate]() -> int {
                fail_gate.wait();
                throw ApiError(401, "late");
            },
            [&](int) { callback_ran = true; });  // default error path: show_error
        // Raised before either gate opens, so both calls began under the old epoch and finish
        // under the new one.
        ++client.app->auth_epoch;                // what a sign-out or a new sign-in does
        release_ok.set_value();
        release_fail.set_value();
        // Polling is stopped, so the finished calls stay queued and can be counted. Waiting for
        // both ensures that the single poll below really handles the two of them; otherwise the
        // checks could pass merely because nothing had arrived yet.
        QTRY_COMPARE(client.app->events->size(), std::size_t(2));
        client.app->poll();
        QVERIFY(!callback_ran);
        QVERIFY(!error_ran);
        // The second call has no error callback of its own, so a late failure that was not dropped
        // would show up as a box here.
        QVERIFY(dialogs.asked.empty());
    }

    void open_folder_creates_and_shows() {
        auto desktop = std::make_shared<RecordingDesktop>();
        // The test keeps its own pointer to the desktop, so it can read what was recorded after
        // the client has used it.
        Client client({}, desktop);
        const auto folder = client.app->state->root / "some" / "deep" / "folder";
        client.app->open_folder(folder);
        QVERIFY(std::filesystem::is_directory(folder));
        QCOMPARE(desktop->shown.size(), std::size_t(1));
        QCOMPARE(desktop->shown.front(), folder);
    }

    void further_screen_registers_its_section() {
        Client client;
        client.app->stop_polling();
        ProbeScreen& probe = client.app->add_screen<ProbeScreen>();
        // Setting the user directly takes the place of a sign-in, so shell() can be drawn without
        // a server.
        client.app->user = Json{{"id", 1}, {"username", "tester"}, {"role", "member"}};
        client.app->shell();
        QCOMPARE(probe.shown, 0);
        client.app->poll();
        QCOMPARE(probe.ticks, 0);  // only while its section shows

        QTest::mouseClick(client.find<QPushButton>("nav_Messages"), Qt::LeftButton);
        QCOMPARE(probe.shown, 1);
        QCOMPARE(client.find<QLabel>("heading")->text(), QStringLiteral("Messages"));
        QVERIFY(client.find<QPushButton>("nav_Messages")->property("primary").toBool());
        QVERIFY(client.find<QLabel>("probe_label"));
        client.app->poll();
        QCOMPARE(probe.ticks, 1);

        // Another section clears it away and ends its ticks.
        QTest::mouseClick(client.find<QPushButton>("nav_Settings"), Qt::LeftButton);
        // Widgets removed with deleteLater go away only when their deferred delete event is
        // handled. Sending just that kind of event frees them now and lets no timer tick in, which
        // would disturb the count below.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!client.find<QLabel>("probe_label"));
        client.app->poll();
        QCOMPARE(probe.ticks, 1);
    }

    void startup_failures_exit_with_code_1_data() {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QString>("message");
        QTest::newRow("corrupt settings")
            << QByteArray("{\"origin\": ") << "Could not read settings.json; the file was left unchanged.";
        // The address is not this computer, so plain HTTP is refused. The next row uses HTTPS and
        // passes that rule, which leaves the path as the only thing wrong with it.
        QTest::newRow("invalid origin")
            << QByteArray("{\"origin\": \"http://192.0.2.10:8097\"}")
            << "Remote servers require HTTPS. HTTP is permitted only on this computer.";
        QTest::newRow("origin with a path")
            << QByteArray("{\"origin\": \"https://192.0.2.10/library\"}")
            << "Enter a server origin only, for example http://127.0.0.1:8097.";
        // Well-formed JSON, so the file can be read and the failure comes from the check on the
        // value.
        QTest::newRow("fractional speed limit")
            << QByteArray("{\"limit_kib\": 1.5}")
            << "The download speed limit in settings.json must be a whole number.";
    }
    // Runs the client as a process of its own, because the exit code is part of what is tested.
    // Each row gets a fresh data folder, and the hooked program writes its dialogs to a file, so
    // no one has to answer them.
    void startup_failures_exit_with_code_1() {
        QFETCH(QByteArray, settings);
        QFETCH(QString, message);
        QTemporaryDir xdg;
        const QString root = xdg.path() + "/OxleGameLibraryV2";
        QVERIFY(QDir().mkpath(root));
        QFile file(root + "/settings.json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(settings);
        // Closing flushes the settings to disk before the client starts, and lets the same QFile
        // be opened for reading at the end.
        file.close();
        QProcess client;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", xdg.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("OXLE_TEST_DIALOG_LOG", xdg.path() + "/dialogs.txt");
        client.setProcessEnvironment(env);
        client.start(QStringLiteral(OXLE_HOOKED_CLIENT_BIN), {});
        QVERIFY(client.waitForFinished(HANG_MS));
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 1);
        QFile asked(xdg.path() + "/dialogs.txt");
        QVERIFY(asked.open(QIODevice::ReadOnly));
        // Each dialog is one line of kind, title and message parted by tabs. Comparing the whole
        // file also proves that exactly one box was asked for.
        QCOMPARE(QString::fromUtf8(asked.readAll()),
                 QStringLiteral("error\tOxle Library startup\t") + message + "\n");
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), settings);  // left for the user to repair
    }

    // The shipped program answers no dialog by itself, whatever its
    // environment says: a start-up failure waits for the member at its box.
    void shipped_program_has_no_dialog_hook() {
        QTemporaryDir xdg;
        const QString root = xdg.path() + "/OxleGameLibraryV2";
        QVERIFY(QDir().mkpath(root));
        QFile file(root + "/settings.json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The same settings as the fractional speed limit row, so the start-up is certain to reach
        // an error box.
        file.write("{\"limit_kib\": 1.5}");
        file.close();
        QProcess client;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", xdg.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        for (const char* name : {"OXLE_DIALOG_LOG", "OXLE_TEST_DIALOG_LOG"})
            env.insert(QString::fromLatin1(name), xdg.path() + "/" + name);
        client.setProcessEnvironment(env);
        client.start(QStringLiteral(OXLE_CLIENT_BIN), {});
        // Checked first because waitForFinished also returns false for a process that never
        // started, which would look like a client waiting at its box.
        QVERIFY(client.waitForStarted(HANG_MS));
        // Given a while to answer a box it should not answer, it is still there.
        QVERIFY(!client.waitForFinished(2000));
        // The client will not end by itself, so it is killed and then waited for before the
        // temporary folder is removed.
        client.kill();
        QVERIFY(client.waitForFinished(HANG_MS));
        QVERIFY(!QFile::exists(xdg.path() + "/OXLE_DIALOG_LOG"));
        QVERIFY(!QFile::exists(xdg.path() + "/OXLE_TEST_DIALOG_LOG"));
    }

  private:
    // A member, so the folder outlasts every test and is deleted together with the test object.
    QTemporaryDir home;
};

// Supplies main() with the application object that widgets need. The moc file has to be included
// after it because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(FrameTest)
#include "frame_test.moc"
