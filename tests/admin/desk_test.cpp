// The administrators' desk: the section and its inbox, one-use invitations
// and the audit pages, against the reference server's demo library (with a
// pass-through server in front where a test needs to shape the replies).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <sqlite3.h>
#include <QClipboard>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextBlock>
#include <QTreeWidget>
#include <QtTest>

#include "admin/admin_tools.hpp"
#include "admin_support.hpp"
#include "client/long_text.hpp"
#include "client/messages.hpp"
#include "client/shell.hpp"
#include "desk_support.hpp"

using namespace oxle;
using namespace oxle::test;

namespace {

// Ids and strings both pass through here, so a numeric field such as user_id can be compared with
// the text of a table cell.
QString as_text(const Json& value) {
    return QString::fromStdString(text_of(value));
}

// Every file under `folder` whose bytes hold `needle`.
QStringList files_holding(const std::filesystem::path& folder, const std::string& needle) {
    // Paths come back as text so that a failed comparison with an empty list names the offending
    // files. A needle must not be empty: find("") matches at position 0, which would list every
    // file.
    QStringList found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration. Reading in binary mode compares the bytes exactly as they lie on
        // disk.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.find(needle) != std::string::npos) found << QString::fromStdString(entry.path().string());
    }
    return found;
}

// Audit events with ids counting down from `first`.
Json audit_events(int count, int first) {
    // Starting from an array makes a count of 0 give [] and not null. With count 200 and first
    // 1000 the ids run from 1000 down to 801.
    Json events = Json::array();
    // The tags in the detail show whether a view prints the text literally: a view that treated it
    // as rich text would lose them, and the plain text would no longer match.
    for (int i = 0; i < count; ++i)
        events.push_back(Json{{"id", first - i},
                              {"user_id", 7},
                              {"action", "login"},
                              {"detail", "Signed in from <b>box</b> " + std::to_string(i)},
                              {"created", "2026-12-15T10:00:00Z"}});
    return events;
}

}  // namespace

// Most tests here share one running library, so what one of them changes, such as the account made
// from the invitation, is still there for the next. Qt runs the private slots in the order they
// are declared, between initTestCase and cleanupTestCase; each test builds its own clients and
// lets them go at its end.
class DeskTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { server = std::make_unique<DemoLibrary>(); }
    void cleanupTestCase() { server.reset(); }

    void desk_for_administrators_only() {
        {
            // The inner block ends the member's client before the administrator's starts, so only
            // one main window exists when the lookups below run.
            AdminClient member;
            sign_in_member(member, *server);
            QVERIFY(!member.app->shell_view().section_names().contains(QStringLiteral("Administration")));
            QVERIFY(member.find<QPushButton>("nav_Administration") == nullptr);
        }
        AdminClient admin;
        sign_in_admin(admin, *server);
        QTest::mouseClick(admin.find<QPushButton>("nav_Administration"), Qt::LeftButton);
        // The QTRY macros run the event loop until the condition holds or the time is up, which is
        // what lets the click and the server's reply be handled.
        QTRY_VERIFY(admin.find<QTreeWidget>("admin_inbox") != nullptr);

        QStringList top;
        // The buttons are found in child order, so the comparison below pins their order as well
        // as their texts.
        for (auto* button : admin.find<QWidget>("admin_top")->findChildren<QPushButton*>())
            top << button->text();
        QCOMPARE(top, (QStringList{QStringLiteral("Create member invitation"), QStringLiteral("Users"),
                                   QStringLiteral("Audit events")}));
        QVERIFY(admin.find<QPushButton>("admin_invite")->property("primary").toBool());
        QCOMPARE(admin.find<QWidget>("admin_toolbar")->findChildren<QPushButton*>().size(), 5);
        QCOMPARE(
            admin.find<QLabel>("admin_inbox_note")->text(),
            QStringLiteral("Administrator inbox · double-click a conversation to reply or set its status."));
        QVERIFY(admin.find<QWidget>("admin_tools") == nullptr);  // no refresh or other extras
        // The tools object exists even though no widget of that name is on the desk; the capped
        // list test opens the pending uploads through it.
        QVERIFY(admin.app->find_screen<AdminDesk>()->admin_tools != nullptr);

        auto* inbox = admin.find<QTreeWidget>("admin_inbox");
        // The app's own pointer to the ticket table must follow the table on screen; it is checked
        // again after the section has been rebuilt.
        QCOMPARE(admin.app->ticket_tree.data(), inbox);
        QStringList headings;
        for (int c = 0; c < inbox->columnCount(); ++c) headings << inbox->headerItem()->text(c);
        QCOMPARE(headings, (QStringList{QStringLiteral("Subject"), QStringLiteral("Kind"),
                                        QStringLiteral("Status"), QStringLiteral("User")}));

        // The server's own list, in its order, one row per ticket.
        auto& process = server->server.process();
        // A second session, opened straight on the server, fetches the list without the client, so
        // the rows are checked against an independent answer.
        const std::string token = process.login(server->admin.toStdString(), DemoLibrary::ADMIN_PASSWORD);
        const Json tickets = process.call("GET", "/api/v2/admin/tickets", token).value();
        QVERIFY(tickets.size() >= 4);
        // The table appears before its rows do, so the count is waited for; the row checks below
        // rely on it, since topLevelItem gives null past the end.
        QTRY_COMPARE(inbox->topLevelItemCount(), int(tickets.size()));
        std::set<std::string> members;
        for (std::size_t i = 0; i < tickets.size(); ++i) {
            const Json& ticket = tickets[i];
            QTreeWidgetItem* item = inbox->topLevelItem(int(i));
            QCOMPARE(row_texts(item), (QStringList{as_text(ticket["subject"]), as_text(ticket["kind"]),
                                                   as_text(ticket["status"]), as_text(ticket["user_id"])}));
            // The id has no column of its own. It travels with the row as data under TICKET_ROW_ID
            // in column 0, and the double-click test reads it from there.
            QCOMPARE(item->data(0, TICKET_ROW_ID).toLongLong(), ticket["id"].get<qlonglong>());
            members.insert(text_of(ticket["user_id"]));
        }
        // Exactly two different users own these tickets, so a User column that repeated one value
        // in every row would have failed above.
        QCOMPARE(int(members.size()), 2);
        save_screen(&admin.window, QStringLiteral("admin_desk"));

        // Choosing the section again rebuilds it with one fresh list; the
        // first list's reply never lands in the second table.
        QTest::mouseClick(admin.find<QPushButton>("nav_Administration"), Qt::LeftButton);
        // There is no wait between the two clicks, so the first list's request may still be open
        // when the second table is built. A late reply landing there as well would spoil the row
        // count.
        QTest::mouseClick(admin.find<QPushButton>("nav_Administration"), Qt::LeftButton);
        // The table is looked up afresh on every try because the rebuild replaces it; the pointer
        // held in inbox must not be used from here on.
        QTRY_VERIFY(admin.find<QTreeWidget>("admin_inbox") != nullptr &&
                    admin.find<QTreeWidget>("admin_inbox")->topLevelItemCount() == int(tickets.size()));
        QCOMPARE(admin.app->ticket_tree.data(), admin.find<QTreeWidget>("admin_inbox"));
    }

    void inbox_double_click_opens_the_conversation_with_its_status() {
        AdminClient admin;
        sign_in_admin(admin, *server);
        admin.app->navigate(QStringLiteral("Administration"));
        // More than one row is needed because the test opens row 1, the second. A row other than
        // the first shows that the click's position decides which conversation opens.
        QTRY_VERIFY(admin.find<QTreeWidget>("admin_inbox") != nullptr &&
                    admin.find<QTreeWidget>("admin_inbox")->topLevelItemCount() > 1);
        auto* inbox = admin.find<QTreeWidget>("admin_inbox");
        QTreeWidgetItem* row = inbox->topLevelItem(1);
        const QString id = row->data(0, TICKET_ROW_ID).toString();
        // visualItemRect answers in viewport coordinates, so the mouse events go to the viewport
        // and not to the tree itself.
        const QRect place = inbox->visualItemRect(row);
        // An item view takes a double click as one only if the same item was pressed before, so a
        // plain click comes first, as it would from a real mouse.
        QTest::mouseClick(inbox->viewport(), Qt::LeftButton, {}, place.center());
        QTest::mouseDClick(inbox->viewport(), Qt::LeftButton, {}, place.center());
        QTRY_VERIFY(open_window(QStringLiteral("ticket_window")) != nullptr);
        QWidget* window = open_window(QStringLiteral("ticket_window"));
        QCOMPARE(window->windowTitle(), QStringLiteral("Conversation #") + id);
        auto* choice = window->findChild<QComboBox*>(QStringLiteral("ticket_status_choice"));
        QVERIFY(choice != nullptr);
        QCOMPARE(choice->count(), 5);
        // Column 2 is Status: the conversation must open with the status its row shows already
        // chosen.
        QCOMPARE(choice->currentText(), row->text(2));
        save_screen(window, QStringLiteral("admin_inbox_conversation"));
    }

    void invitation_shown_once_then_used_to_join() {
        // Declared outside the block because the code has to outlive the administrator's client:
        // the newcomer types it after that client is gone.
        QString code;
        {
            DialogRecorder dialogs;
            AdminClient admin;
            sign_in_admin(admin, *server);
            admin.app->navigate(QStringLiteral("Administration"));
            QTest::mouseClick(admin.find<QPushButton>("admin_invite"), Qt::LeftButton);
            QTRY_VERIFY(open_window(QStringLiteral("invitation_window")) != nullptr);
            QWidget* window = open_window(QStringLiteral("invitation_window"));
            QCOMPARE(window->windowTitle(), QStringLiteral("One-use member invitation"));
            QCOMPARE(window->size(), QSize(660, 240));
            auto* entry = window->findChild<QLineEdit*>(QStringLiteral("invitation_code"));
            code = entry->text();
            // The length check also guards the file search below, where an empty code would match
            // every file.
            QVERIFY(code.size() >= 8);
            // The whole code is selected when the window opens, ready to be copied.
            QCOMPARE(entry->selectedText(), code);
            QStringList texts;
            for (auto* label : window->findChildren<QLabel*>()) texts << label->text();
            QCOMPARE(texts,
                     (QStringList{
                         QStringLiteral("Expires in 24 hours. Share privately with the intended person."),
                         QStringLiteral("This code is shown once and is not stored by the desktop app.")}));
            save_screen(window, QStringLiteral("admin_invitation"));
            // The guarded pointer turns null only when the window is destroyed, so the wait below
            // proves that closing deletes it, code included, and does not merely hide it.
            QPointer<QWidget> watched = window;
            QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("invitation_close")),
                              Qt::LeftButton);
            QTRY_VERIFY(watched.isNull());
            QVERIFY(dialogs.asked.empty());

            // Nothing the client wrote holds the code, the log included,
            // neither now nor after the client has shut down.
            const std::filesystem::path folder(admin.data.path().toStdString());
            // Without this check a missing log would make the search pass without having looked at
            // one.
            QVERIFY(std::filesystem::exists(admin.app->log->file));
            QCOMPARE(files_holding(folder, code.toStdString()), QStringList());
            // Only the app is destroyed here. The data folder belongs to admin and stays, so the
            // second search also covers whatever was written or flushed during shutdown.
            admin.app.reset();
            QCOMPARE(files_holding(folder, code.toStdString()), QStringList());
        }

        // A newcomer joins with it on the sign-in screen.
        AdminClient newcomer;
        // The code has to be in its field before sign_in_at submits the form, since joining and
        // signing in happen in one step.
        QTest::keyClicks(newcomer.find<QLineEdit>("join_entry"), code);
        sign_in_at(newcomer, server->origin, QStringLiteral("newcomer"), "newcomer-pass-789");
        // The empty default turns a missing key into a failed comparison instead of an exception.
        QCOMPARE(newcomer.app->user.value("username", std::string()), std::string("newcomer"));
        QCOMPARE(newcomer.app->user.value("role", std::string()), std::string("member"));
    }

    void audit_pages_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("older");
        // The rows sit on both sides of the page size: 200 events are a full page, so older ones
        // may follow and the button is offered, while 199 mean the log has ended.
        QTest::newRow("199 events") << 199 << false;
        QTest::newRow("200 events") << 200 << true;
        QTest::newRow("no events") << 0 << false;
    }
    void audit_pages() {
        QFETCH(int, count);
        QFETCH(bool, older);
        DeskProxy proxy(server->origin);
        // For 200 events the ids are 1000 to 801, and the last of them, 1000 - 199 = 801, is the
        // one the older page must be asked for. For 199 events they end at 802.
        const Json page = audit_events(count, 1000);
        proxy.answer("GET", "/api/v2/admin/audit", 200, page);
        // The older page holds ids 800, 799 and 798. Only the row with 200 events gets as far as
        // asking for it.
        proxy.answer("GET", "/api/v2/admin/audit?before=801", 200, audit_events(3, 800));
        DialogRecorder dialogs;
        AdminClient admin;
        sign_in_at(admin, proxy.origin(), server->admin, DemoLibrary::ADMIN_PASSWORD);
        admin.app->navigate(QStringLiteral("Administration"));
        QTest::mouseClick(admin.find<QPushButton>("admin_audit"), Qt::LeftButton);
        QTRY_VERIFY(open_window(QStringLiteral("audit_window")) != nullptr);
        QWidget* window = open_window(QStringLiteral("audit_window"));
        QCOMPARE(window->windowTitle(),
                 QStringLiteral("Server audit · authorisations, not completed downloads"));
        // Its size, unless the screen is smaller (the test screen is 800 wide):
        // then the window shrinks to stay wholly on it.
        const QSize frame = window->frameGeometry().size() - window->size();
        // boundedTo takes the smaller value for width and height separately: on a screen 800 wide
        // with no frame the width becomes 800, while the height stays 540 if there is room for it.
        QCOMPARE(window->size(),
                 QSize(880, 540).boundedTo(window->screen()->availableGeometry().size() - frame));
        auto* text = window->findChild<QPlainTextEdit*>(QStringLiteral("audit_text"));
        QVERIFY(text->isReadOnly());
        QCOMPARE(text->font().pointSize(), 10);
        // Stays empty when there are no events, so the empty page must show an empty text.
        QString expected;
        for (const Json& event : page)
            expected += QStringLiteral("#%1  User 7  login\n%2\n\n")
                            .arg(event["id"].get<int>())
                            .arg(QString::fromStdString(event["detail"].get<std::string>()));
        QCOMPARE(text->toPlainText(), expected);
        auto* button = window->findChild<QPushButton*>(QStringLiteral("audit_older"));
        QCOMPARE(button != nullptr, older);
        save_screen(window, QStringLiteral("admin_audit_%1").arg(count));
        // One request so far: the older page is fetched only when asked for, not in advance.
        QCOMPARE(proxy.seen("GET", "/api/v2/admin/audit").size(), std::size_t(1));
        if (!older) return;

        QTest::mouseClick(button, Qt::LeftButton);
        // The older page opens in a window of its own and the first one stays, hence two.
        QTRY_COMPARE(open_windows(QStringLiteral("audit_window")), 2);
        const auto asked = proxy.seen("GET", "/api/v2/admin/audit");
        // The query names the last id shown, 801, and the answer starts below it, so no event is
        // repeated or skipped between the windows.
        QCOMPARE(asked.back().target, std::string("/api/v2/admin/audit?before=801"));
        QVERIFY(dialogs.asked.empty());
    }

    void audit_detail_of_a_megabyte_on_one_line() {
        DeskProxy proxy(server->origin);
        Json page = audit_events(3, 50);
        std::string detail(1 << 20, 'd');
        // A space at every tenth position makes words of nine letters, giving places to break at,
        // while the detail still has no line break of its own in 1,048,576 characters.
        for (std::size_t at = 9; at < detail.size(); at += 10) detail[at] = ' ';
        // Index 1 is event 49, between 50 and 48, so the copied text can be checked on both sides
        // of the long detail.
        page[1]["detail"] = detail;
        proxy.answer("GET", "/api/v2/admin/audit", 200, page);
        AdminClient admin;
        sign_in_at(admin, proxy.origin(), server->admin, DemoLibrary::ADMIN_PASSWORD);
        admin.app->navigate(QStringLiteral("Administration"));
        QTest::mouseClick(admin.find<QPushButton>("admin_audit"), Qt::LeftButton);
        QTRY_VERIFY(open_window(QStringLiteral("audit_window")) != nullptr);
        QWidget* window = open_window(QStringLiteral("audit_window"));
        // Shown in lines a plain text box lays out only where they are visible.
        auto* text = window->findChild<QPlainTextEdit*>(QStringLiteral("audit_text"));
        int longest = 0;
        // A block's length counts its closing separator, so one is taken off to get the characters
        // shown.
        for (QTextBlock block = text->document()->begin(); block.isValid(); block = block.next())
            longest = std::max(longest, block.length() - 1);
        QVERIFY2(longest <= DISPLAY_LINE, qPrintable(QString::number(longest)));
        bool handled = false;
        // The zero timer fires only once the event loop is free again. If laying out or painting
        // the text held it up for more than five seconds, the wait below would fail.
        QTimer::singleShot(0, window, [&handled] { handled = true; });
        QTRY_VERIFY_WITH_TIMEOUT(handled, 5000);
        save_screen(window, QStringLiteral("admin_audit_long_detail"));
        // The page is copied whole, exactly as the server wrote it.
        auto* copy = window->findChild<QPushButton*>(QStringLiteral("audit_copy"));
        QVERIFY(copy);
        QTest::mouseClick(copy, Qt::LeftButton);
        const QString copied = QApplication::clipboard()->text();
        // The detail must appear unbroken between its heading and event 48, so line breaks added
        // for display must not reach the clipboard.
        QVERIFY(copied.contains(QStringLiteral("#49  User 7  login\n") + QString::fromStdString(detail) +
                                QStringLiteral("\n\n#48  ")));
    }

    void audit_paging_against_the_demo() {
        AdminClient admin;
        sign_in_admin(admin, *server);
        auto& process = server->server.process();
        const std::string token = process.login(server->admin.toStdString(), DemoLibrary::ADMIN_PASSWORD);
        // Called directly, without opening the section first: the audit window does not depend on
        // the desk being on screen.
        admin.app->find_screen<AdminDesk>()->admin_audit();
        QTRY_VERIFY(open_window(QStringLiteral("audit_window")) != nullptr);
        QWidget* newest = open_window(QStringLiteral("audit_window"));
        const QString first_page =
            newest->findChild<QPlainTextEdit*>(QStringLiteral("audit_text"))->toPlainText();
        // Every event but the first follows a blank line, so 200 events hold 199 separators and
        // one is added.
        QCOMPARE(first_page.count(QStringLiteral("\n\n#")) + 1, 200);
        auto* older = newest->findChild<QPushButton*>(QStringLiteral("audit_older"));
        QVERIFY(older != nullptr);
        QTest::mouseClick(older, Qt::LeftButton);
        QTRY_COMPARE(open_windows(QStringLiteral("audit_window")), 2);
        QWidget* next = nullptr;
        // Both windows carry the same object name, so the new one is found by not being the first.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QStringLiteral("audit_window") && widget != newest) next = widget;
        QVERIFY(next != nullptr);
        const QString second_page =
            next->findChild<QPlainTextEdit*>(QStringLiteral("audit_text"))->toPlainText();

        // The second window holds what the server gives for the events older
        // than the last one the first window shows.
        const QString last_line = first_page.trimmed().section(QStringLiteral("\n\n"), -1);
        const std::string last_id = last_line.section(QLatin1Char(' '), 0, 0).mid(1).toStdString();
        const Json expected = process.call("GET", "/api/v2/admin/audit?before=" + last_id, token).value();
        QVERIFY(!expected.empty());
        QVERIFY(second_page.startsWith(QStringLiteral("#%1  ").arg(as_text(expected[0]["id"]))));
        QCOMPARE(second_page.count(QStringLiteral("\n\n#")) + 1, int(expected.size()));
        // The same rule holds on later pages: only a full page of 200 offers a still older one.
        QCOMPARE(next->findChild<QPushButton*>(QStringLiteral("audit_older")) != nullptr,
                 expected.size() == 200);
        save_screen(next, QStringLiteral("admin_audit_demo_older"));
    }

    // Lists and conversations that grew past what the server sends whole
    // (written before its limits existed) say so in one sentence.
    void capped_lists_say_what_they_show() {
        // A library of its own, because the rows added below would otherwise swell the lists that
        // other tests read from the shared one.
        DemoLibrary grown;
        auto& process = grown.server.process();
        const std::string token = process.login(grown.admin.toStdString(), DemoLibrary::ADMIN_PASSWORD);
        const std::int64_t admin_id =
            process.call("GET", "/api/v2/me", token).value()["id"].get<std::int64_t>();
        // Both counts are taken before the rows go in, since the totals in the sentences below
        // include the demo's own tickets.
        const std::size_t demo_tickets = process.call("GET", "/api/v2/admin/tickets", token).value().size();
        const std::size_t own_before = process.call("GET", "/api/v2/tickets", token).value().size();
        // Chosen before the insert too, so the long conversation is built on one of the demo's
        // tickets and not on an added one.
        const std::int64_t first_ticket =
            process.call("GET", "/api/v2/admin/tickets", token).value().back()["id"].get<std::int64_t>();
        // Written straight into the database, past the server's checks. Each WITH RECURSIVE counts
        // from 1 to its limit and yields one row per number: 1200 tickets, 120 messages and 520
        // uploads. The hex text of 20000 zero bytes is 20000 pairs "00", each replaced by one
        // character of four UTF-8 bytes, so a message body is about 80,000 bytes and the
        // conversation about 9.6 million. The closing " #" and number tell the messages apart.
        run_sql(grown.server.data() / "library.sqlite3",
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
                "INSERT INTO tickets (user_id, kind, subject, game_id, status, created, updated) "
                "SELECT " +
                    std::to_string(admin_id) +
                    ", 'bug', 'Old report ' || i, '', 'new', 0, 0 FROM n; "
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
                    "INSERT INTO ticket_messages (ticket_id, user_id, username, role, body, created) "
                    "SELECT " +
                    std::to_string(first_ticket) +
                    ", NULL, 'someone', 'member', "
                    "replace(hex(zeroblob(20000)), '00', char(119070)) || ' #' || i, 0 FROM n; "
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 520) "
                    "INSERT INTO uploads (user_id, path, size, sha256, received, state, created) "
                    "SELECT " +
                    std::to_string(admin_id) + ", 'downloads/old-' || i || '.zip', 10, '" +
                    std::string(64, 'a') + "', 0, 'receiving', strftime('%s', 'now') FROM n");

        AdminClient admin;
        sign_in_at(admin, grown.origin, grown.admin, DemoLibrary::ADMIN_PASSWORD);
        admin.app->navigate(QStringLiteral("Administration"));
        QTRY_VERIFY(admin.find<QTreeWidget>("admin_inbox") != nullptr &&
                    admin.find<QTreeWidget>("admin_inbox")->topLevelItemCount() == 1000);
        auto* capped = admin.find<QLabel>("admin_inbox_capped");
        QVERIFY(capped != nullptr);
        QTRY_VERIFY(capped->isVisible());
        // The total counts every ticket, not just the rows sent: with four in the demo it would
        // read 1204.
        QCOMPARE(capped->text(),
                 QStringLiteral("Showing the newest 1000 of %1 tickets.").arg(1200 + demo_tickets));
        save_screen(&admin.window, QStringLiteral("admin_desk_capped"));

        admin.app->open_ticket(first_ticket);
        QTRY_VERIFY(open_window(QStringLiteral("ticket_window")) != nullptr);
        QWidget* conversation = open_window(QStringLiteral("ticket_window"));
        auto* note = conversation->findChild<QLabel*>(QStringLiteral("ticket_capped"));
        QVERIFY(note != nullptr);
        // Only the two ends of the sentence are checked, which leaves the number of messages shown
        // open.
        QVERIFY(note->text().startsWith(QStringLiteral("Showing the newest ")));
        QVERIFY(note->text().endsWith(QStringLiteral(" messages.")));
        // Message 120 was added last, so finding its mark shows that the newest end of the
        // conversation was kept.
        QVERIFY(conversation->findChild<QPlainTextEdit*>(QStringLiteral("ticket_transcript"))
                    ->toPlainText()
                    .contains(QStringLiteral(" #120")));
        save_screen(conversation, QStringLiteral("ticket_window_capped"));

        admin.app->find_screen<AdminDesk>()->admin_tools->pending_uploads();
        QTRY_VERIFY(open_window(QStringLiteral("pending_uploads")) != nullptr);
        QWidget* pending = open_window(QStringLiteral("pending_uploads"));
        auto* pending_note = pending->findChild<QLabel*>(QStringLiteral("pending_capped"));
        QVERIFY(pending_note != nullptr);
        QCOMPARE(pending_note->text(), QStringLiteral("Showing the newest 500 of 520 pending uploads."));
        save_screen(pending, QStringLiteral("pending_uploads_capped"));

        // The administrator's own conversations, in Messages, say the same.
        admin.app->navigate(QStringLiteral("Messages"));
        // The added tickets carry the administrator's own user id, which is why they fill this
        // list as well as the inbox.
        QTRY_VERIFY(admin.find<QTreeWidget>("messages_table") != nullptr &&
                    admin.find<QTreeWidget>("messages_table")->topLevelItemCount() == 1000);
        auto* own = admin.find<QLabel>("messages_capped");
        QVERIFY(own != nullptr);
        QTRY_VERIFY(own->isVisible());
        QCOMPARE(own->text(),
                 QStringLiteral("Showing the newest 1000 of %1 conversations.").arg(1200 + own_before));
        save_screen(&admin.window, QStringLiteral("messages_capped"));

        // The demo's own inbox, sent whole, has no such sentence.
        AdminClient other;
        sign_in_admin(other, *server);
        other.app->navigate(QStringLiteral("Administration"));
        // Rows must have arrived before the label is checked: it exists but is hidden until
        // needed, so looking earlier would prove nothing.
        QTRY_VERIFY(other.find<QTreeWidget>("admin_inbox") != nullptr &&
                    other.find<QTreeWidget>("admin_inbox")->topLevelItemCount() > 0);
        QVERIFY(!other.find<QLabel>("admin_inbox_capped")->isVisible());
    }

  private:
    static void run_sql(const std::filesystem::path& db_file, const std::string& sql) {
        sqlite3* db = nullptr;
        // Opened without the create flag, so a wrong path fails here instead of leaving a new,
        // empty database behind.
        QCOMPARE(sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // The running server uses the same file, so a lock it holds is waited out for up to 60
        // seconds instead of failing at once as busy.
        sqlite3_busy_timeout(db, 60000);
        char* error = nullptr;
        // Runs the statements separated by semicolons one after another and stops at the first
        // that fails.
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        // Copied before the buffer is freed; error stays null when all went well, which gives an
        // empty message.
        const QString message = QString::fromUtf8(error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
        // Checked last because a failing QVERIFY2 returns at once, which would skip the free and
        // the close above.
        QVERIFY2(rc == SQLITE_OK, qPrintable(message));
    }

    // Null until initTestCase fills it, so the tests may use it only between that and
    // cleanupTestCase.
    std::unique_ptr<DemoLibrary> server;
};

// Supplies main with a QApplication, which the widgets and the clipboard need. The moc include
// after it is required because a Q_OBJECT class is defined in a source file.
QTEST_MAIN(DeskTest)
#include "desk_test.moc"
