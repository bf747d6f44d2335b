// Messages and tickets against the reference server's demo: the section, the
// compose window with its draft file, and the conversation window of a
// member and of an administrator. Real clicks and key presses; dialogs
// answered through the hook except where a real box is the point.
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>
#include <QTreeWidget>

#include <httplib.h>

#include "client/details.hpp"
#include "client/messages.hpp"
#include "member_support.hpp"
#include "transport/transport.hpp"

using namespace oxle;
using namespace oxle::test;
namespace fs = std::filesystem;

namespace {

// Thirty seconds, shared by the held list request and the timed waits below. Each wait ends as
// soon as its condition holds, so only a failing run takes that long.
constexpr int WAIT_MS = 30000;

// A stand-in server for the ticket calls: the first list request waits until
// released, later ones answer at once; creating a ticket is refused.
class HeldTickets {
  public:
    HeldTickets() {
        server.Get("/api/v2/tickets", [this](const httplib::Request&, httplib::Response& res) {
            // Handlers run on the server's own threads while the test thread calls wait_lists()
            // and release(), so the counter and the flag are touched only under this mutex.
            std::unique_lock lock(mutex);
            // Counted on arrival, before the reply, so wait_lists(1) can return while the first
            // request is still held.
            const int number = ++lists;
            changed.notify_all();
            // Waiting gives up the mutex, which lets the second request in to be counted and
            // answered while the first one sleeps. The time limit ends the handler even if
            // release() is not called.
            if (number == 1)
                changed.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [this] { return released; });
            // Built from the local number, not from the shared counter: the held reply still says
            // id 100 and "Reply 1" when it leaves after the second one, which says 200 and "Reply
            // 2".
            const Json list = Json::array({Json{{"id", number * 100},
                                                {"subject", "Reply " + std::to_string(number)},
                                                {"kind", "bug"},
                                                {"status", "new"}}});
            res.set_content(list.dump(), "application/json");
        });
        server.Post("/api/v2/tickets", [](const httplib::Request&, httplib::Response& res) {
            // The detail text is what failed_send_keeps_the_draft_and_the_button expects to read
            // in the error dialog.
            res.status = 503;
            res.set_content(R"({"detail":"Messages are paused for maintenance."})", "application/json");
        });
        // Bound here rather than on the thread, so the port is known and origin() is usable once
        // the constructor returns.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~HeldTickets() {
        // A handler still waiting for the flag would hold up the shutdown, so it is let go first.
        // The join must come last, because destroying a joinable std::thread ends the program.
        release();
        server.stop();
        thread.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    // Waits until at least this many list requests have arrived, answered or not; false means the
    // time ran out.
    bool wait_lists(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [&] { return lists >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

  private:
    httplib::Server server;
    // Started in the constructor's body, when the members declared below it already exist, so the
    // thread and its handlers can use them.
    std::thread thread;
    int port = 0;
    std::mutex mutex;
    std::condition_variable changed;
    int lists = 0;
    bool released = false;
};

// The visible window of this client with this object name, or null.
QWidget* window_of(Client& client, const QString& name) {
    // The search goes through this client's widgets only, so a member's and an administrator's
    // client can be open side by side without being mixed up. Closed windows may still exist as
    // hidden children, hence the visibility test.
    for (QWidget* widget : client.window.findChildren<QWidget*>(name))
        if (widget->isWindow() && widget->isVisible()) return widget;
    return nullptr;
}

int windows_of(Client& client, const QString& name) {
    // Same conditions as window_of(), but counted, so a test can tell one open window from two.
    int count = 0;
    for (QWidget* widget : client.window.findChildren<QWidget*>(name))
        if (widget->isWindow() && widget->isVisible()) ++count;
    return count;
}

QStringList rows_of(QTreeWidget* table) {
    // One string per top-level row, the stored ticket id followed by the three visible columns,
    // such as "200|Reply 2|bug|new".
    QStringList out;
    for (int i = 0; i < table->topLevelItemCount(); ++i) {
        const auto* item = table->topLevelItem(i);
        out << item->data(0, TICKET_ROW_ID).toString() + "|" + item->text(0) + "|" + item->text(1) + "|" +
                   item->text(2);
    }
    return out;
}

std::string file_bytes(const fs::path& path) {
    // Binary mode keeps line ends as they are, so drafts can be compared byte for byte. A file
    // that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are written out
    // before the next step opens the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void click(QWidget* widget) {
    // QVERIFY returns from the function it stands in: a null widget is recorded as a failure here
    // and no click is sent.
    QVERIFY(widget);
    QTest::mouseClick(widget, Qt::LeftButton);
}

// Types `text` key by key; a line break is the Return key.
void type_into(QWidget* field, const QString& text) {
    QVERIFY(field);
    // Existing text is not cleared, so a caller that wants to replace it clears the field first.
    field->setFocus();
    // Splitting keeps empty pieces: "a\n\nb" gives "a", "" and "b", typed as a, Return, Return, b.
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0) QTest::keyClick(field, Qt::Key_Return);
        QTest::keyClicks(field, lines[i]);
    }
}

}  // namespace

// Drives one signed-in client against one demo server that live for the whole run, while a
// separate administrator connection reads back what the server stored. Qt Test runs the private
// slots in the order they are declared and calls cleanup() after each test and each data row,
// which closes windows, removes the draft and restores the connection. Tickets are not removed, so
// tests compare with counts taken beforehand or look for a subject of their own.
class MessagesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<DemoLibrary> server;
    std::unique_ptr<Client> client;
    std::unique_ptr<Transport> admin_net;
    // The connection the client got when signing in, kept so that set_net() can put it back after
    // a test has swapped it.
    std::shared_ptr<Transport> member_net;
    // Holds the data written during the run; the directory is deleted together with this object.
    QTemporaryDir home;

    // Usable only between initTestCase() and cleanupTestCase(), while the client exists.
    App& app() { return *client->app; }
    // Dereferenced without a check here, because initTestCase() has already verified that the
    // screen is found.
    MessagesView& view() { return *app().find_screen<MessagesView>(); }
    fs::path draft() { return view().draft_path(); }
    // Null is the fallback handed to read_json, so a comparison with an expected draft fails
    // rather than matching by chance.
    Json saved_draft() { return read_json(draft(), Json()); }
    QWidget* compose() { return window_of(*client, QStringLiteral("compose_window")); }
    template <class T>
    T* in_compose(const char* name) {
        // Looked up anew on each call, so the result belongs to the compose window open now; with
        // none open it is null.
        QWidget* window = compose();
        return window ? window->findChild<T*>(QLatin1String(name)) : nullptr;
    }

    // Every ticket on the server, newest first, as the administrator sees them.
    Json all_tickets() { return admin_net->api("/api/v2/admin/tickets").value_or(Json::array()); }
    Json ticket(std::int64_t id) {
        // A request without a result becomes null, which callers test with is_null().
        return admin_net->api("/api/v2/tickets/" + std::to_string(id)).value_or(Json());
    }
    // The newest ticket with this subject, or null.
    Json ticket_with_subject(const std::string& subject) {
        // The list serves only to find the id; the ticket is then fetched by itself because
        // callers also read its messages. With a repeated subject the first match wins, which is
        // the newest.
        for (const Json& item : all_tickets())
            if (item.value("subject", std::string()) == subject)
                return ticket(item["id"].get<std::int64_t>());
        return Json();
    }
    // Shows the Messages section and waits for its list.
    void messages_section(Client& who) {
        who.app->navigate(QStringLiteral("Messages"));
        auto* table = who.find<QTreeWidget>("messages_table");
        QVERIFY(table);
        // Asked over the client's own connection, so the expected number is that of the tickets
        // this user may see.
        const auto expected = who.app->net->api("/api/v2/tickets").value_or(Json::array()).size();
        QTRY_COMPARE_WITH_TIMEOUT(std::size_t(table->topLevelItemCount()), expected, WAIT_MS);
    }

  private slots:
    void initTestCase() {
        QVERIFY(home.isValid());
        // Set before the client is created, so that data it places through this variable lands in
        // the temporary directory and not in the user's own.
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        // The server comes first because the client and the administrator's connection are both
        // built from its origin.
        server = std::make_unique<DemoLibrary>();
        client = std::make_unique<Client>(server->origin);
        sign_in_member(*client, *server);
        QVERIFY(app().find_screen<MessagesView>());
        // Taken only after signing in, so it is the signed-in connection that cleanup() restores.
        member_net = app().net;
        admin_net = std::make_unique<Transport>(server->origin);
        admin_net->login(server->admin.toStdString(), DemoLibrary::ADMIN_PASSWORD);
    }
    void cleanup() {
        // Closing a compose window writes a draft, so the windows must be closed before the file
        // is removed; the other way round a draft would leak into the next test.
        for (QWidget* window : client->window.findChildren<QWidget*>())
            if (window->isWindow() && window->isVisible()) window->close();
        // With an error code the call does not throw, and a test that left no draft is no problem.
        std::error_code ignored;
        fs::remove(draft(), ignored);
        // Needed after the tests that point the client at HeldTickets, whose server ends with the
        // test.
        app().set_net(member_net);
    }
    void cleanupTestCase() {
        // The extra reference goes first, then the client, then the administrator's connection;
        // the server they talk to is taken down last.
        member_net.reset();
        client.reset();
        admin_net.reset();
        server.reset();
    }

    void section_lists_own_tickets_and_opens_them() {
        messages_section(*client);
        auto* table = client->find<QTreeWidget>("messages_table");
        QCOMPARE(client->find<QLabel>("messages_hint")->text(),
                 QStringLiteral("Private conversations with your library administrator."));
        QStringList headings;
        for (int i = 0; i < table->columnCount(); ++i) headings << table->headerItem()->text(i);
        QCOMPARE(headings, (QStringList{"Subject", "Kind", "Status"}));
        // Built in the format of rows_of() and in the server's order, so the comparison covers
        // content as well as sorting.
        QStringList expected;
        for (const Json& item : app().net->api("/api/v2/tickets").value_or(Json::array()))
            expected << QString::fromStdString(text_of(item["id"]) + "|" + text_of(item["subject"]) + "|" +
                                               text_of(item["kind"]) + "|" + text_of(item["status"]));
        // Two empty lists would compare equal and prove nothing.
        QVERIFY(!expected.isEmpty());
        QCOMPARE(rows_of(table), expected);
        QCOMPARE(app().ticket_tree.data(), table);
        save_screen(&client->window, "messages-section");

        // Nothing selected: "Open conversation" opens nothing.
        click(client->find<QPushButton>("messages_open"));
        QCOMPARE(windows_of(*client, "ticket_window"), 0);

        // A double click opens the row's conversation.
        QTreeWidgetItem* item = table->topLevelItem(0);
        // The row's rectangle is meaningful only once the table is laid out, so wait until its
        // centre lies inside the viewport before aiming a click there.
        QTRY_VERIFY(table->viewport()->rect().contains(table->visualItemRect(item).center()));
        const QPoint at = table->visualItemRect(item).center();
        // A real double click begins with a single one. It also selects the row, which the "Open
        // conversation" step at the end relies on.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, at);
        QTRY_VERIFY_WITH_TIMEOUT(window_of(*client, "ticket_window"), WAIT_MS);
        QWidget* window = window_of(*client, "ticket_window");
        const QString id = item->data(0, TICKET_ROW_ID).toString();
        QCOMPARE(window->windowTitle(), QStringLiteral("Conversation #") + id);
        const Json record = ticket(id.toLongLong());
        QCOMPARE(window->findChild<QLabel*>("ticket_subject")->text(),
                 QString::fromStdString(record["subject"].get<std::string>()));
        QCOMPARE(window->findChild<QLabel*>("ticket_state")->text(),
                 QString::fromStdString(text_of(record["kind"]) + " · " + text_of(record["status"])));
        // Each message appears as "name (role)", a line break, the body and a blank line, so the
        // transcript ends with two line breaks.
        QString transcript;
        for (const Json& message : record["messages"])
            transcript +=
                QString::fromStdString(text_of(message["username"]) + " (" + text_of(message["role"]) +
                                       ")\n" + text_of(message["body"]) + "\n\n");
        QCOMPARE(window->findChild<QPlainTextEdit*>("ticket_transcript")->toPlainText(), transcript);
        // A member has no status control.
        QVERIFY(!window->findChild<QComboBox*>("ticket_status_choice"));
        QVERIFY(!window->findChild<QPushButton*>("ticket_set_status"));
        save_screen(window, "messages-conversation-member");
        // Closed first, so that the next wait can only be met by a newly opened window.
        window->close();

        // "Open conversation" opens the selected row as well.
        click(client->find<QPushButton>("messages_open"));
        QTRY_VERIFY_WITH_TIMEOUT(window_of(*client, "ticket_window"), WAIT_MS);
    }

    void compose_starts_from_the_right_place_data() {
        QTest::addColumn<QString>("draft");    // draft.json before, "" for none
        QTest::addColumn<bool>("from_game");   // "Report a problem" in a game's details
        QTest::addColumn<QString>("kind");     // the kind shown
        QTest::addColumn<QString>("subject");  // the subject shown
        QTest::addColumn<QString>("game_id");  // sent with the message
        // The kind here differs from both the default "game_request" and the report's "bug", and
        // the game differs from the report's, so the fields show which source was used.
        const QString kept = QStringLiteral(
            R"({"kind": "feature", "subject": "Saved subject", "body": "Saved body", "game_id": "hidden-game"})");
        QTest::newRow("no draft") << QString() << false << "game_request"
                                  << ""
                                  << "";
        QTest::newRow("draft restored with its game") << kept << false << "feature"
                                                      << "Saved subject"
                                                      << "hidden-game";
        // The same draft is on disk, yet kind and game must come from the game's details and the
        // subject must be empty.
        QTest::newRow("report ignores the draft") << kept << true << "bug"
                                                  << ""
                                                  << "ember-keep";
    }
    void compose_starts_from_the_right_place() {
        QFETCH(QString, draft);
        QFETCH(bool, from_game);
        QFETCH(QString, kind);
        QFETCH(QString, subject);
        QFETCH(QString, game_id);
        // The fetched column named draft hides the method, hence this->. The file must be in place
        // before the window opens, as that is when it is read.
        if (!draft.isEmpty()) write_bytes(this->draft(), draft.toStdString());
        if (from_game) {
            app().game_details(demo_entry(app(), "ember-keep"));
            QWidget* details = window_of(*client, "details_window");
            QVERIFY(details);
            auto* report = details->findChild<QPushButton*>("details_report");
            QVERIFY(report);
            QCOMPARE(report->text(), QStringLiteral("Report a problem"));
            click(report);
        } else {
            messages_section(*client);
            click(client->find<QPushButton>("messages_new"));
        }
        QWidget* window = compose();
        QVERIFY(window);
        QCOMPARE(window->windowTitle(), QStringLiteral("Message centre · New message"));
        auto* kinds = in_compose<QComboBox>("compose_kind");
        QCOMPARE(kinds->count(), 3);
        // The three items joined without a separator, which checks the order "bug",
        // "game_request", "feature" in one comparison.
        QCOMPARE(kinds->itemText(0) + kinds->itemText(1) + kinds->itemText(2),
                 QStringLiteral("buggame_requestfeature"));
        QCOMPARE(kinds->currentText(), kind);
        QCOMPARE(in_compose<QLineEdit>("compose_subject")->text(), subject);
        const QString body = in_compose<QPlainTextEdit>("compose_body")->toPlainText();
        // Only the row that restores the draft starts with a body.
        QCOMPARE(body, draft.isEmpty() || from_game ? QString() : QStringLiteral("Saved body"));
        if (!draft.isEmpty() && !from_game) save_screen(window, "messages-compose");

        // Send it (filling what is empty) and read what the server keeps.
        const QString unique = QStringLiteral("Compose %1").arg(QTest::currentDataTag());
        auto* subject_entry = in_compose<QLineEdit>("compose_subject");
        subject_entry->clear();
        type_into(subject_entry, unique);
        // A restored body is left untouched, so the check on the server shows that the draft's own
        // text was sent.
        if (body.isEmpty()) type_into(in_compose<QPlainTextEdit>("compose_body"), QStringLiteral("Details"));
        click(in_compose<QPushButton>("compose_send"));
        QTRY_VERIFY_WITH_TIMEOUT(!compose(), WAIT_MS);
        // Sending removes the draft file in all three rows, including the one where the report
        // window did not show it.
        QVERIFY(!fs::exists(this->draft()));
        const Json sent = ticket_with_subject(unique.toStdString());
        QVERIFY(!sent.is_null());
        QCOMPARE(QString::fromStdString(text_of(sent["kind"])), kind);
        // The game has no field checked in the window, so the stored ticket is where it shows that
        // the id was carried along from the draft or the details.
        QCOMPARE(QString::fromStdString(text_of(sent["game_id"])), game_id);
        QCOMPARE(QString::fromStdString(text_of(sent["messages"][0]["body"])),
                 body.isEmpty() ? QStringLiteral("Details") : body);
        // The shell shows the reloaded list with the new message first.
        QCOMPARE(app().view, QStringLiteral("Messages"));
        auto* table = client->find<QTreeWidget>("messages_table");
        QTRY_VERIFY_WITH_TIMEOUT(table && table->topLevelItemCount() > 0, WAIT_MS);
        // The list is newest first, so the ticket just sent must be in the top row.
        QCOMPARE(table->topLevelItem(0)->text(0), unique);
    }

    void blank_subject_or_body_sends_nothing_data() {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");
        QTest::newRow("both empty") << ""
                                    << "";
        QTest::newRow("blank subject") << "   "
                                       << "A body";
        // Typed as a space, Return, three spaces and Return, so the body holds line breaks but no
        // visible text.
        QTest::newRow("blank body") << "A subject"
                                    << " \n   \n";
    }
    void blank_subject_or_body_sends_nothing() {
        QFETCH(QString, subject);
        QFETCH(QString, body);
        // Takes the dialogs through the hook and records them, so no real box stops the test.
        DialogRecorder dialogs;
        const auto before = all_tickets().size();
        app().compose_ticket();
        type_into(in_compose<QLineEdit>("compose_subject"), subject);
        type_into(in_compose<QPlainTextEdit>("compose_body"), body);
        click(in_compose<QPushButton>("compose_send"));
        QCOMPARE(dialogs.asked.size(), std::size_t(1));
        QCOMPARE(dialogs.asked[0].title, QStringLiteral("New message"));
        QCOMPARE(dialogs.asked[0].text, QStringLiteral("Enter a subject and details."));
        QVERIFY(compose());
        QVERIFY(in_compose<QPushButton>("compose_send")->isEnabled());
        // The refusal comes before the draft is written; a later write on closing is removed by
        // cleanup().
        QVERIFY(!fs::exists(draft()));
        QCOMPARE(all_tickets().size(), before);
    }

    // The same box for real, over the compose window.
    void blank_message_box_is_real_and_over_the_window() {
        app().compose_ticket();
        QWidget* window = compose();
        QString title, text;
        QWidget* owner = nullptr;
        // Scheduled before the click because the click does not return while the modal box is
        // open; the timer fires inside the box's own event loop. The captured locals stay alive
        // for the same reason.
        QTimer::singleShot(0, [&] {
            QTRY_VERIFY(QApplication::activeModalWidget() != nullptr);
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            title = box->windowTitle();
            text = box->text();
            // The box's direct parent may be a widget inside the compose window, so the comparison
            // uses the window that contains it.
            owner = box->parentWidget() ? box->parentWidget()->window() : nullptr;
            // Ends the box's event loop, which lets the click below return.
            box->accept();
        });
        click(in_compose<QPushButton>("compose_send"));
        QCOMPARE(title, QStringLiteral("New message"));
        QCOMPARE(text, QStringLiteral("Enter a subject and details."));
        QCOMPARE(owner, window);
        QVERIFY(compose());
        QVERIFY(!fs::exists(draft()));
    }

    void saved_and_sent_texts_are_trimmed_with_inner_breaks_kept() {
        app().compose_ticket(QStringLiteral("feature"));
        type_into(in_compose<QLineEdit>("compose_subject"), QStringLiteral("   Trimmed subject  "));
        auto* body = in_compose<QPlainTextEdit>("compose_body");
        body->setFocus();
        // The keys add up to two spaces, a break, "first line", two breaks, "  second line  " and
        // a break. Trimming takes only the outer white space, so the blank line and the indent
        // before "second line" remain.
        QTest::keyClicks(body, QStringLiteral("  "));
        QTest::keyClick(body, Qt::Key_Return);
        QTest::keyClicks(body, QStringLiteral("first line"));
        QTest::keyClick(body, Qt::Key_Return);
        QTest::keyClick(body, Qt::Key_Return);
        QTest::keyClicks(body, QStringLiteral("  second line  "));
        QTest::keyClick(body, Qt::Key_Return);
        click(in_compose<QPushButton>("compose_save"));
        QVERIFY(!compose());
        // Compared as raw text, which also fixes the two-space indent, the order of the keys and
        // the absence of a final line break.
        const std::string expected =
            "{\n  \"kind\": \"feature\",\n  \"subject\": \"Trimmed subject\",\n"
            "  \"body\": \"first line\\n\\n  second line\",\n  \"game_id\": \"\"\n}";
        QCOMPARE(QString::fromStdString(file_bytes(draft())), QString::fromStdString(expected));

        // Reopened from the draft and sent: the server has the same texts.
        app().compose_ticket();
        // The draft file still exists after saving, so a plain compose_ticket() picks it up again.
        QCOMPARE(in_compose<QPlainTextEdit>("compose_body")->toPlainText(),
                 QStringLiteral("first line\n\n  second line"));
        click(in_compose<QPushButton>("compose_send"));
        QTRY_VERIFY_WITH_TIMEOUT(!compose(), WAIT_MS);
        const Json sent = ticket_with_subject("Trimmed subject");
        QVERIFY(!sent.is_null());
        QCOMPARE(QString::fromStdString(text_of(sent["messages"][0]["body"])),
                 QStringLiteral("first line\n\n  second line"));
    }

    void closing_an_untouched_window_writes_an_empty_draft() {
        app().compose_ticket();
        QVERIFY(compose());
        compose()->close();
        QVERIFY(!compose());
        // The window's defaults are written even though nothing was typed, with "game_request" as
        // the kind.
        QCOMPARE(dumped(saved_draft()),
                 dumped(Json{{"kind", "game_request"}, {"subject", ""}, {"body", ""}, {"game_id", ""}}));
    }

    void failed_send_keeps_the_draft_and_the_button() {
        DialogRecorder dialogs;
        // Refuses new tickets with status 503 and lives until the end of the test, past the switch
        // back to the demo server.
        HeldTickets refusing;
        app().set_net(std::make_shared<Transport>(refusing.origin()));
        app().compose_ticket(QStringLiteral("bug"), QStringLiteral("ember-keep"));
        type_into(in_compose<QLineEdit>("compose_subject"), QStringLiteral("Refused subject"));
        type_into(in_compose<QPlainTextEdit>("compose_body"), QStringLiteral("Refused body"));
        auto* send = in_compose<QPushButton>("compose_send");
        click(send);
        // Checked straight after the click, before the reply is handled: the button is off while a
        // message is on its way, which prevents sending it twice.
        QVERIFY(!send->isEnabled());
        // Written before the request went out.
        const Json expected{{"kind", "bug"},
                            {"subject", "Refused subject"},
                            {"body", "Refused body"},
                            {"game_id", "ember-keep"}};
        QCOMPARE(dumped(saved_draft()), dumped(expected));
        // The reply arrives later through the event loop, so wait for exactly one error before
        // looking at the button again.
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.texts(dialogs::Kind::error).size(), qsizetype(1), WAIT_MS);
        QCOMPARE(dialogs.texts(dialogs::Kind::error).front(),
                 QStringLiteral("Messages are paused for maintenance.\nYour draft was saved locally."));
        QVERIFY(send->isEnabled());
        QVERIFY(compose());
        QCOMPARE(dumped(saved_draft()), dumped(expected));

        // The same button works again once the server takes messages.
        app().set_net(member_net);
        click(send);
        QTRY_VERIFY_WITH_TIMEOUT(!compose(), WAIT_MS);
        QVERIFY(!fs::exists(draft()));
        QCOMPARE(QString::fromStdString(text_of(ticket_with_subject("Refused subject")["game_id"])),
                 QStringLiteral("ember-keep"));
    }

    // The user closes the window while the message is on its way: closing
    // writes the draft, and the accepted message deletes it all the same.
    void window_closed_while_sending_still_ends_the_draft() {
        app().compose_ticket();
        type_into(in_compose<QLineEdit>("compose_subject"), QStringLiteral("Closed while sending"));
        type_into(in_compose<QPlainTextEdit>("compose_body"), QStringLiteral("Body"));
        click(in_compose<QPushButton>("compose_send"));
        // No waiting between click and close, so the window is gone before the reply is handled.
        compose()->close();
        QVERIFY(!compose());
        QCOMPARE(QString::fromStdString(json_text(saved_draft(), "subject")),
                 QStringLiteral("Closed while sending"));
        // Closing has just written the file, so its disappearance can only come from handling the
        // accepted message.
        QTRY_VERIFY_WITH_TIMEOUT(!fs::exists(draft()), WAIT_MS);
        QVERIFY(!ticket_with_subject("Closed while sending").is_null());
        QCOMPARE(app().view, QStringLiteral("Messages"));
    }

    void failed_conversation_request_shows_its_message() {
        DialogRecorder dialogs;
        // An id the demo does not have; the server's own message must reach the dialog.
        app().open_ticket(999999);
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.texts(dialogs::Kind::error), QStringList{"Ticket not found."},
                                  WAIT_MS);
        QCOMPARE(windows_of(*client, "ticket_window"), 0);
    }

    // Server texts are shown as typed, never as markup.
    void server_texts_are_plain() {
        // Posted directly, without the compose window, so the server holds exactly these texts.
        const Json made = app()
                              .net
                              ->api("/api/v2/tickets", "POST",
                                    Json{{"kind", "feature"},
                                         {"subject", "<h1>Big</h1> &amp; <i>bold</i>"},
                                         {"body", "<b>not bold</b>"},
                                         {"game_id", ""}})
                              .value_or(Json());
        app().ticket_window(ticket(made["id"].get<std::int64_t>()));
        QWidget* window = window_of(*client, "ticket_window");
        QVERIFY(window);
        // Qt labels guess the format by default and would render text that looks like HTML, so
        // each label must be set to plain text.
        for (auto* label : window->findChildren<QLabel*>()) QCOMPARE(label->textFormat(), Qt::PlainText);
        // Shown as markup, "&amp;" would turn into "&" and the tags would vanish.
        QCOMPARE(window->findChild<QLabel*>("ticket_subject")->text(),
                 QStringLiteral("<h1>Big</h1> &amp; <i>bold</i>"));
        QVERIFY(window->findChild<QPlainTextEdit*>("ticket_transcript")
                    ->toPlainText()
                    .contains("<b>not bold</b>"));
        messages_section(*client);
        QCOMPARE(client->find<QTreeWidget>("messages_table")->topLevelItem(0)->text(0),
                 QStringLiteral("<h1>Big</h1> &amp; <i>bold</i>"));
    }

    void unreadable_draft_is_reported_and_left_alone_data() {
        QTest::addColumn<QByteArray>("bytes");
        // Three ways to fail: text that breaks off in the middle, valid JSON of the wrong type,
        // and 100 balanced levels of nested arrays.
        QTest::newRow("not JSON") << QByteArray("{\"kind\": \"bug\", \"subject\": ");
        QTest::newRow("not an object") << QByteArray("[\"bug\", \"subject\"]");
        QTest::newRow("too deep") << QByteArray(100, '[') + QByteArray(100, ']');
    }
    void unreadable_draft_is_reported_and_left_alone() {
        QFETCH(QByteArray, bytes);
        DialogRecorder dialogs;
        write_bytes(draft(), bytes.toStdString());
        app().compose_ticket();
        QCOMPARE(dialogs.texts(dialogs::Kind::error),
                 QStringList{QLatin1String(CALLBACK_PREFIX) +
                             QStringLiteral("Could not read draft.json; the file was left unchanged.")});
        // Without a window there is nothing whose closing could write a new draft over the file.
        QVERIFY(!compose());
        QCOMPARE(QByteArray::fromStdString(file_bytes(draft())), bytes);
    }

    void reply_shows_in_the_reopened_window() {
        const Json mine = app().net->api("/api/v2/tickets").value_or(Json::array());
        QVERIFY(!mine.empty());
        const auto id = mine[0]["id"].get<std::int64_t>();
        // Earlier tests may have added tickets and messages, so the later checks are relative to
        // this count.
        const auto before = ticket(id)["messages"].size();
        app().open_ticket(id);
        QTRY_VERIFY_WITH_TIMEOUT(window_of(*client, "ticket_window"), WAIT_MS);
        // A QPointer becomes null when its widget is destroyed, which is how the wait below
        // notices that the old window is really gone.
        QPointer<QWidget> first = window_of(*client, "ticket_window");
        auto* reply = first->findChild<QPlainTextEdit*>("ticket_reply");
        auto* send = first->findChild<QPushButton*>("ticket_send");

        // White space only: nothing is sent and nothing changes.
        type_into(reply, QStringLiteral("  \n   "));
        click(send);
        QVERIFY(send->isEnabled());
        QCOMPARE(windows_of(*client, "ticket_window"), 1);
        QCOMPARE(ticket(id)["messages"].size(), before);

        // The white space typed above is still in the field.
        reply->clear();
        type_into(reply, QStringLiteral("  A <b>member</b> reply\nover two lines \n"));
        click(send);
        QVERIFY(!send->isEnabled());
        // Waiting for the old window to go first makes sure that the lookup after it finds the
        // reopened one.
        QTRY_VERIFY_WITH_TIMEOUT(!first, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(window_of(*client, "ticket_window"), WAIT_MS);
        const QString transcript = window_of(*client, "ticket_window")
                                       ->findChild<QPlainTextEdit*>("ticket_transcript")
                                       ->toPlainText();
        // The leading spaces, the space after "lines" and the last break are trimmed, the inner
        // break stays, and the tags show as typed.
        QVERIFY2(
            transcript.endsWith(server->member + QStringLiteral(" (member)\nA <b>member</b> reply\nover two "
                                                                "lines\n\n")),
            qPrintable(transcript));
        const Json record = ticket(id);
        QCOMPARE(record["messages"].size(), before + 1);
        QCOMPARE(QString::fromStdString(text_of(record["messages"].back()["body"])),
                 QStringLiteral("A <b>member</b> reply\nover two lines"));
    }

    void administrator_sets_the_status() {
        // A second client on the same server; the member's client stays signed in beside it.
        Client admin(server->origin);
        sign_in_as_admin(admin);
        Json item = all_tickets()[0];
        const auto id = item["id"].get<std::int64_t>();
        // Sets a known starting status, whatever the newest ticket had before, and one that
        // differs from the "planned" chosen later.
        admin_net->api("/api/v2/admin/tickets/" + std::to_string(id), "PATCH", Json{{"status", "reviewing"}});
        admin.app->open_ticket(id);
        QTRY_VERIFY_WITH_TIMEOUT(window_of(admin, "ticket_window"), WAIT_MS);
        QWidget* window = window_of(admin, "ticket_window");
        auto* choice = window->findChild<QComboBox*>("ticket_status_choice");
        QVERIFY(choice);
        QStringList offered;
        for (int i = 0; i < choice->count(); ++i) offered << choice->itemText(i);
        QCOMPARE(offered, (QStringList{"new", "reviewing", "planned", "resolved", "declined"}));
        QCOMPARE(choice->currentText(), QStringLiteral("reviewing"));
        const QString state = window->findChild<QLabel*>("ticket_state")->text();
        QVERIFY(state.endsWith(QStringLiteral(" · reviewing")));
        save_screen(window, "messages-conversation-admin");

        // The index comes from TICKET_STATUSES, so that list and the choice must have the same
        // order; "planned" is at 2 in the order checked above.
        choice->setCurrentIndex(TICKET_STATUSES.indexOf(QStringLiteral("planned")));
        click(window->findChild<QPushButton*>("ticket_set_status"));
        // The status line changes once the request has been answered, so the server can be read
        // after this.
        QTRY_COMPARE_WITH_TIMEOUT(admin.find<QLabel>("status_line")->text(),
                                  QStringLiteral("Ticket status updated"), WAIT_MS);
        QCOMPARE(QString::fromStdString(text_of(ticket(id)["status"])), QStringLiteral("planned"));
        // The window is neither replaced nor refreshed: its label keeps the text from when it was
        // opened, ending in "reviewing", while the server already says "planned".
        QVERIFY(window_of(admin, "ticket_window") == window);
        QCOMPARE(window->findChild<QLabel*>("ticket_state")->text(), state);
    }

    void late_list_reply_after_refresh_is_dropped() {
        HeldTickets held;
        app().set_net(std::make_shared<Transport>(held.origin()));
        app().navigate(QStringLiteral("Messages"));
        // The first request must have arrived before the refresh, or the two could be counted in
        // the wrong order and the wrong one held.
        QVERIFY(held.wait_lists(1));
        click(client->find<QPushButton>("messages_refresh"));
        QVERIFY(held.wait_lists(2));
        auto* table = client->find<QTreeWidget>("messages_table");
        // The second reply overtakes the held one and fills the table.
        QTRY_COMPARE_WITH_TIMEOUT(rows_of(table), QStringList{"200|Reply 2|bug|new"}, WAIT_MS);

        // The first reply arrives now: hold the poll loop until it is queued,
        // then let it run.
        app().stop_polling();
        held.release();
        QTRY_VERIFY_WITH_TIMEOUT(app().events->size() >= 1, WAIT_MS);
        // Handles the queued reply at a known moment. Had it been accepted, the table would now
        // show "100|Reply 1|bug|new".
        app().poll();
        QCOMPARE(rows_of(client->find<QTreeWidget>("messages_table")), QStringList{"200|Reply 2|bug|new"});
    }

  private:
    void sign_in_as_admin(Client& admin) {
        // Goes through the sign-in form like sign_in_member(), with the administrator's name and
        // password; the sidebar appearing marks success.
        admin.find<QLineEdit>("origin_entry")->setText(QString::fromStdString(server->origin));
        admin.find<QLineEdit>("username_entry")->setText(server->admin);
        admin.find<QLineEdit>("password_entry")->setText(QLatin1String(DemoLibrary::ADMIN_PASSWORD));
        QTest::mouseClick(admin.find<QPushButton>("signin_button"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(admin.find<QWidget>("sidebar") != nullptr, WAIT_MS);
    }
};

// Provides main() with the application object the widgets need. The moc file has to be included
// below because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(MessagesTest)
#include "messages_test.moc"
