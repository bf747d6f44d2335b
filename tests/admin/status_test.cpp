// The server status window: the six lines against the reference server, and
// the formatting of the figures through a server in front of it that answers
// the status itself.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

#include "admin/admin_tools.hpp"
#include "admin_support.hpp"
#include "desk_support.hpp"

using namespace oxle;
using namespace oxle::test;

namespace {

// The exact wording expected in the label status_note, compared as a whole, so a change to the
// text in the window has to be made here too.
const QString CLOSING = QStringLiteral(
    "These controls manage the game library. They do not execute server shell commands or manage unrelated "
    "Docker services.");

// Opens the status window from the tool row and returns its six lines.
QStringList open_status(Client& client, QWidget*& window) {
    // The window does not have to be there when the click returns, so the loop looks for it for up
    // to 30 seconds. qWait keeps the event loop running meanwhile, which the client needs to
    // receive the reply.
    client.app->navigate(QStringLiteral("Administration"));
    QTest::mouseClick(client.find<QPushButton>("tool_status"), Qt::LeftButton);
    window = nullptr;
    QDeadlineTimer deadline(30000);
    while (!(window = open_window(QStringLiteral("status_window"))) && !deadline.hasExpired())
        QTest::qWait(10);
    // On a timeout the list is empty and `window` is null, so callers can tell that from an open
    // window. A missing label adds an empty string instead, which keeps label n at index n - 1.
    QStringList lines;
    if (!window) return lines;
    for (int i = 1; i <= 6; ++i) {
        auto* label = window->findChild<QLabel*>(QStringLiteral("status_line_%1").arg(i));
        lines << (label ? label->text() : QString());
    }
    return lines;
}

}  // namespace

// The tests share one demo library because starting it once is enough. Clients, proxies and
// recorders are local to each test, so a canned reply does not carry over to the next one.
class StatusTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { server = std::make_unique<DemoLibrary>(); }
    void cleanupTestCase() { server.reset(); }

    void status_of_the_reference_server() {
        AdminClient admin;
        sign_in_admin(admin, *server);
        QWidget* window = nullptr;
        const QStringList lines = open_status(admin, window);
        QVERIFY(window != nullptr);
        QCOMPARE(window->windowTitle(), QStringLiteral("Library server status"));
        QCOMPARE(window->size(), QSize(700, 470));

        // The same status is fetched a second time over a separate login, and the raw figures are
        // the measure for what the window shows. That works for figures that stay put between the
        // two requests. Free space and uptime can change, so those lines are matched by pattern.
        auto& process = server->server.process();
        const std::string token = process.login(server->admin.toStdString(), DemoLibrary::ADMIN_PASSWORD);
        const Json status = process.call("GET", "/api/v2/admin/status", token).value();
        QCOMPARE(lines.value(0),
                 QStringLiteral("API ") + QString::fromStdString(status["version"].get<std::string>()));
        QCOMPARE(lines.value(1), QStringLiteral("%1 games · %2 enabled accounts · %3 open tickets")
                                     .arg(status["games"].get<int>())
                                     .arg(status["enabled_users"].get<int>())
                                     .arg(status["open_tickets"].get<int>()));
        // With zero games the line above would also match a server that had nothing loaded.
        QVERIFY(status["games"].get<int>() > 0);
        // Free space moves with whatever else writes to the disk; its shape is checked.
        QVERIFY2(QRegularExpression(QStringLiteral("^Free library space: \\d+\\.\\d (B|KiB|MiB|GiB)$"))
                     .match(lines.value(2))
                     .hasMatch(),
                 qPrintable(lines.value(2)));
        // The demo runs without a download ceiling.
        QCOMPARE(status["download_limit_bps"].get<int>(), 0);
        QCOMPARE(lines.value(3), QStringLiteral("Member download ceiling: 0.0 B/s"));
        // The expected size goes through human() here. The fixed strings in status_figures_data
        // pin the size format itself.
        QCOMPARE(lines.value(4), QStringLiteral("Maximum file upload: ") +
                                     QString::fromStdString(human(status["max_upload_bytes"].get<double>())));
        QVERIFY2(
            QRegularExpression(QStringLiteral("^API uptime: \\d+ seconds$")).match(lines.value(5)).hasMatch(),
            qPrintable(lines.value(5)));

        save_screen(window, QStringLiteral("admin_status"));
        for (int i = 1; i <= 6; ++i) {
            auto* label = window->findChild<QLabel*>(QStringLiteral("status_line_%1").arg(i));
            QVERIFY(label->wordWrap());
            // The window is 700 wide, so this leaves at least 60 pixels beside the text.
            QVERIFY(label->width() <= 640);
            // Nothing of a wrapped line is cut off.
            QVERIFY2(label->height() >= label->heightForWidth(label->width()), qPrintable(label->text()));
            QVERIFY(label->styleSheet().contains(QStringLiteral("font-size: 12pt")));
        }
        QCOMPARE(window->findChild<QLabel*>(QStringLiteral("status_note"))->text(), CLOSING);
    }

    // Each row pairs a raw status reply with the six lines it must produce, in the order of the
    // labels.
    void status_figures_data() {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QStringList>("lines");
        // GiB is the largest unit: 5497558138880 / 1073741824 = 5120, which stays "5120.0 GiB" and
        // does not turn into a larger one. A ceiling of zero is shown as a plain figure.
        QTest::newRow("zero ceiling, sizes of every unit")
            << R"({"version":"2.4.1","games":12,"enabled_users":3,"open_tickets":0,"library_free_bytes":5497558138880,
                  "download_limit_bps":0,"max_upload_bytes":17179869184,"uptime_seconds":86400})"
            << QStringList{"API 2.4.1",
                           "12 games · 3 enabled accounts · 0 open tickets",
                           "Free library space: 5120.0 GiB",
                           "Member download ceiling: 0.0 B/s",
                           "Maximum file upload: 16.0 GiB",
                           "API uptime: 86400 seconds"};
        // 1023 is one short of the next unit and stays in bytes, 49152 / 1024 gives 48.0 KiB and
        // 1572864 / 1048576 gives 1.5 MiB. The version holds markup that has to appear letter for
        // letter.
        QTest::newRow("a ceiling, small sizes")
            << R"({"version":"<b>2</b>","games":0,"enabled_users":1,"open_tickets":7,"library_free_bytes":1023,
                  "download_limit_bps":49152,"max_upload_bytes":1572864,"uptime_seconds":0})"
            << QStringList{"API <b>2</b>",
                           "0 games · 1 enabled accounts · 7 open tickets",
                           "Free library space: 1023.0 B",
                           "Member download ceiling: 48.0 KiB/s",
                           "Maximum file upload: 1.5 MiB",
                           "API uptime: 0 seconds"};
    }
    void status_figures() {
        QFETCH(QString, reply);
        QFETCH(QStringList, lines);
        // The proxy is declared before the client, so it is destroyed after it and is there for as
        // long as the client may send requests.
        DeskProxy proxy(server->origin);
        proxy.answer("GET", "/api/v2/admin/status", 200, parse_json_limited(reply.toStdString()));
        AdminClient admin;
        sign_in_at(admin, proxy.origin(), server->admin, DemoLibrary::ADMIN_PASSWORD);
        QWidget* window = nullptr;
        QCOMPARE(open_status(admin, window), lines);
        // The text alone would compare equal even if the label drew "<b>2</b>" as bold, so the
        // format is checked as well.
        QCOMPARE(window->findChild<QLabel*>(QStringLiteral("status_line_1"))->textFormat(), Qt::PlainText);
        // Each row gets its own picture: "0.0 B/s" at the end of the ceiling line gives the name
        // "zero", while "48.0 KiB/s" gives "ceiling".
        save_screen(window, QStringLiteral("admin_status_") + (lines[3].endsWith(QStringLiteral("0.0 B/s"))
                                                                   ? QStringLiteral("zero")
                                                                   : QStringLiteral("ceiling")));
    }

    void failed_status_opens_nothing() {
        DeskProxy proxy(server->origin);
        proxy.answer("GET", "/api/v2/admin/status", 503,
                     Json{{"detail", "The status is not available now."}});
        // The recorder is in place before the click, so the error dialog is caught when it comes.
        DialogRecorder dialogs;
        AdminClient admin;
        sign_in_at(admin, proxy.origin(), server->admin, DemoLibrary::ADMIN_PASSWORD);
        admin.app->navigate(QStringLiteral("Administration"));
        // The click is made directly because open_status would wait its full 30 seconds for a
        // window that must not open.
        QTest::mouseClick(admin.find<QPushButton>("tool_status"), Qt::LeftButton);
        QTRY_VERIFY(!dialogs.texts(dialogs::Kind::error).isEmpty());
        QVERIFY2(dialogs.texts(dialogs::Kind::error)[0].contains(
                     QStringLiteral("The status is not available now.")),
                 qPrintable(dialogs.texts(dialogs::Kind::error)[0]));
        // The error has been reported by now, so the reply was handled and the missing window is a
        // result, not just a matter of looking too early.
        QVERIFY(open_window(QStringLiteral("status_window")) == nullptr);
    }

  private:
    // Created in initTestCase and released in cleanupTestCase, so the library is gone before the
    // application object that QTEST_MAIN sets up.
    std::unique_ptr<DemoLibrary> server;
};

QTEST_MAIN(StatusTest)
#include "status_test.moc"
