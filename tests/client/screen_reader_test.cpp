// The client as a screen reader hears it, end to end: the test starts its own
// X server and D-Bus session, the client shows on them with its accessibility
// bridge on, and a Python script reads the sign-in screen and then the
// library's first card over the accessibility bus.
#include <cstdlib>
#include <filesystem>

#include <QAccessible>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>

#include "member_support.hpp"
#include "private_session.hpp"

using namespace oxle;
using namespace oxle::test;

namespace {

// What the script read: one "role<TAB>name" per object.
struct Heard {
    QStringList lines;
    QString failure;
    bool has(const QString& role, const QString& name) const {
        return lines.contains(role + QLatin1Char('\t') + name);
    }
};

// The accessible events of the run, as (object name, event type).
std::vector<std::pair<QString, QAccessible::Event>>& heard() {
    static std::vector<std::pair<QString, QAccessible::Event>> events;
    return events;
}

void record_event(QAccessibleEvent* event) {
    if (QObject* object = event->object()) heard().emplace_back(object->objectName(), event->type());
}

}  // namespace

class ScreenReaderTest : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    std::unique_ptr<DemoLibrary> server;
    std::unique_ptr<Client> client;

    // Runs the reader while this process keeps answering on the bus.
    Heard read_screen() {
        Heard heard;
        QProcess reader;
        // Debian's own Python, which has the accessibility client.
        reader.setProgram(QStringLiteral("/usr/bin/python3"));
        reader.setArguments({QStringLiteral(OXLE_SOURCE_DIR "/tests/client/screen_reader.py"),
                             QCoreApplication::applicationName()});
        reader.start();
        if (!reader.waitForStarted(10000)) {
            heard.failure = QStringLiteral("python3 did not start");
            return heard;
        }
        QDeadlineTimer deadline(120000);
        while (reader.state() != QProcess::NotRunning && !deadline.hasExpired()) QTest::qWait(20);
        if (reader.state() != QProcess::NotRunning) {
            reader.kill();
            reader.waitForFinished(5000);
            heard.failure = QStringLiteral("the reader did not finish");
            return heard;
        }
        heard.lines = QString::fromUtf8(reader.readAllStandardOutput()).split(QLatin1Char('\n'));
        if (reader.exitCode() != 0)
            heard.failure = QString::fromUtf8(reader.readAllStandardError()).left(2000);
        return heard;
    }

  private slots:
    void initTestCase() {
        QVERIFY(home.isValid());
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        server = std::make_unique<DemoLibrary>();
        client = std::make_unique<Client>(server->origin);
        QVERIFY(QTest::qWaitForWindowExposed(&client->window));
    }
    void cleanupTestCase() {
        client.reset();
        server.reset();
    }

    void reads_the_sign_in_screen_and_the_first_card() {
        const Heard signin = read_screen();
        QVERIFY2(signin.failure.isEmpty(), qPrintable(signin.failure));
        for (const char* field : {"Server address", "Username", "Password", "Join code (new accounts only)"})
            QVERIFY2(signin.has(QStringLiteral("text"), QLatin1String(field)) ||
                         signin.has(QStringLiteral("password text"), QLatin1String(field)),
                     field);
        QVERIFY2(signin.has(QStringLiteral("push button"), QStringLiteral("Sign in / Join library")),
                 qPrintable(signin.lines.join(QLatin1Char('\n')).left(3000)));

        sign_in_member(*client, *server);
        QTRY_VERIFY(client->find<QWidget>("game_card") != nullptr);
        const Heard library = read_screen();
        QVERIFY2(library.failure.isEmpty(), qPrintable(library.failure));
        // The grouped library starts with "Adventure", whose one card is this.
        QVERIFY2(library.has(QStringLiteral("push button"),
                             QStringLiteral("Harbor Lights, hosted, 2.0.0, not installed")),
                 qPrintable(library.lines.join(QLatin1Char('\n')).left(3000)));
        QVERIFY(library.has(QStringLiteral("label"), QStringLiteral("Harbor Lights")));
    }

    // The queue line tells assistive technology when it changes. (This
    // takes the bridge's place for the rest of the run, so it comes last.)
    void queue_line_is_announced() {
        QVERIFY(QAccessible::isActive());
        QAccessible::installUpdateHandler(record_event);
        {
            JobGate gate(*client->app->jobs);
            QTRY_COMPARE(client->find<QLabel>("queue_label")->text(), QStringLiteral("1 job(s) in queue"));
        }
        QTRY_COMPARE(client->find<QLabel>("queue_label")->text(), QStringLiteral("Queue is clear"));
        QAccessible::installUpdateHandler(nullptr);
        const auto count = std::count_if(heard().begin(), heard().end(), [](const auto& event) {
            return event.first == QLatin1String("queue_label") && event.second == QAccessible::NameChanged;
        });
        QVERIFY2(count >= 2, qPrintable(QString::number(count)));
    }
};

int main(int argc, char** argv) {
    PrivateX x;
    if (x.display.empty()) {
        std::fprintf(stderr, "screen reader test: Xvfb did not start\n");
        return 1;
    }
    // The accessibility bus puts its socket in the runtime folder: a private
    // one keeps parallel runs apart.
    char runtime[] = "/tmp/oxle-a11y-XXXXXX";
    if (!mkdtemp(runtime)) {
        std::fprintf(stderr, "screen reader test: no runtime folder\n");
        return 1;
    }
    qputenv("XDG_RUNTIME_DIR", runtime);
    qputenv("DISPLAY", QByteArray::fromStdString(x.display));
    PrivateBus bus;
    if (bus.address.empty()) {
        std::fprintf(stderr, "screen reader test: dbus-daemon did not start\n");
        return 1;
    }
    qputenv("DISPLAY", QByteArray::fromStdString(x.display));
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(bus.address));
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    // Only this bus: no desktop's accessibility bus reached through X.
    qunsetenv("AT_SPI_BUS_ADDRESS");
    // The toolkit joins the accessibility bus only if it is already there:
    // asking the session bus for its address starts it.
    if (std::system("timeout 30 dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
                    "org.a11y.Bus.GetAddress >/dev/null") != 0) {
        std::fprintf(stderr, "screen reader test: the accessibility bus did not start\n");
        return 1;
    }
    int status = 0;
    {
        QApplication application(argc, argv);
        ScreenReaderTest test;
        status = QTest::qExec(&test, argc, argv);
    }
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
    return status;
}

#include "screen_reader_test.moc"
