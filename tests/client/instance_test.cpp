// One client per data folder: a second start on the same folder hands over to
// the running one and ends; a crashed instance's lock never blocks a start.
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>

#include "client/single_instance.hpp"
#include "support.hpp"

using namespace oxle;
using namespace oxle::test;

namespace {

// The real program on the data folder under `base`, offscreen.
void start_client(QProcess& process, const QString& base) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", base);
    env.insert("HOME", base);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral(OXLE_CLIENT_BIN), {});
}

std::filesystem::path data_folder(const QString& base) {
    return std::filesystem::path(base.toStdU16String()) / "OxleGameLibraryV2";
}

// Whether an instance on the folder under `base` answers its local socket
// (connecting alone asks nothing of it).
bool listening(const QString& base) {
    QLocalSocket probe;
    probe.connectToServer(SingleInstance::socket_name(data_folder(base)));
    const bool connected = probe.waitForConnected(200);
    probe.abort();
    return connected;
}

// A started program that is ended however the test ends.
struct Started {
    QProcess process;
    ~Started() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(HANG_MS);
        }
    }
};

}  // namespace

class InstanceTest : public QObject {
    Q_OBJECT
  private slots:
    void second_start_hands_over_and_a_killed_instance_never_blocks() {
        QTemporaryDir base;
        Started first;
        start_client(first.process, base.path());
        QVERIFY(first.process.waitForStarted(HANG_MS));
        QTRY_VERIFY(listening(base.path()));

        // The second start ends at once with 0; the first keeps running.
        Started second;
        start_client(second.process, base.path());
        QVERIFY(second.process.waitForFinished(HANG_MS));
        QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.process.exitCode(), 0);
        QCOMPARE(first.process.state(), QProcess::Running);

        // A crash leaves the lock file and the socket behind; the next start
        // still becomes the instance, and a start after it hands over again.
        first.process.kill();
        QVERIFY(first.process.waitForFinished(HANG_MS));
        QVERIFY(QFileInfo::exists(base.path() + "/OxleGameLibraryV2/instance.lock"));
        Started third;
        start_client(third.process, base.path());
        QVERIFY(third.process.waitForStarted(HANG_MS));
        QTRY_VERIFY(listening(base.path()));
        QCOMPARE(third.process.state(), QProcess::Running);
        Started fourth;
        start_client(fourth.process, base.path());
        QVERIFY(fourth.process.waitForFinished(HANG_MS));
        QCOMPARE(fourth.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(fourth.process.exitCode(), 0);
        QCOMPARE(third.process.state(), QProcess::Running);
    }

    void hand_over_brings_the_running_window_forward() {
        // The running instance is this test's own client, hidden as in the
        // tray; a real second start of the program must show it again.
        Client client;
        const std::filesystem::path root = client.app->state->root;
        SingleInstance instance(root);
        QCOMPARE(instance.outcome(), SingleInstance::Outcome::first);
        instance.on_hand_over([&client] { client.app->restore_window(); });
        client.window.hide();
        QVERIFY(!client.window.isVisible());

        Started second;
        start_client(second.process, client.data.path());
        QVERIFY(second.process.waitForStarted(HANG_MS));
        // This process answers from its event loop, so wait without blocking it.
        QTRY_COMPARE(second.process.state(), QProcess::NotRunning);
        QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.process.exitCode(), 0);
        QTRY_VERIFY(client.window.isVisible());
        QVERIFY(!client.window.isMinimized());
        int shown = 0;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible() && window->windowType() == Qt::Window) ++shown;
        QCOMPARE(shown, 1);
        save_screen(&client.window, QStringLiteral("instance_raised"));
    }

    void a_later_claim_on_the_same_folder_is_handed_over() {
        // Two claims in one process: the second is told to hand over, by any
        // spelling of the folder.
        QTemporaryDir base;
        const std::filesystem::path root = data_folder(base.path());
        SingleInstance first(root);
        QCOMPARE(first.outcome(), SingleInstance::Outcome::first);
        int handed = 0;
        first.on_hand_over([&handed] { ++handed; });
        auto other = std::async(std::launch::async, [&] {
            SingleInstance second(root / "." / "", 5000);
            return second.outcome();
        });
        QTRY_COMPARE(handed, 1);
        QCOMPARE(other.get(), SingleInstance::Outcome::handed_over);
    }
};

QTEST_MAIN(InstanceTest)
#include "instance_test.moc"
