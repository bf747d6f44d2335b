// The Messages section and the conversation window against the reference
// server's demo, for a member and for an administrator: real clicks and key
// presses, dialogs answered through the hook.
#include <QComboBox>
#include <QLabel>

#include "message_support.hpp"

using namespace oxle;
using namespace oxle::test;

// The tests share one demo server and one signed-in member, and Qt Test runs them in the order
// they are declared. Tickets, replies and status changes stay on the server from one test to the
// next, so each test reads the current records or sets the status it needs instead of counting on
// the demo's first contents. QObject has to be the first base class for moc.
class MessagesTest : public QObject, MessagesFixture {
    Q_OBJECT

  private slots:
    // A failed check inside start() returns only from start(), but Qt Test then counts
    // initTestCase as failed and runs none of the tests.
    void initTestCase() { start(); }
    // Besides closing windows and removing the draft, this puts the member's connection back,
    // which the test with the held server replaces.
    void cleanup() { reset(); }
    void cleanupTestCase() { stop(); }

    void section_lists_own_tickets_and_opens_them() {
        messages_section(*client);
        auto* table = client->find<QTreeWidget>("messages_table");
        QCOMPARE(client->find<QLabel>("messages_hint")->text(),
                 QStringLiteral("Private conversations with your library administrator."));
        QStringList headings;
        for (int i = 0; i < table->columnCount(); ++i) headings << table->headerItem()->text(i);
        QCOMPARE(headings, (QStringList{"Subject", "Kind", "Status"}));
        // The expected rows come from the server over the client's own connection, in the
        // id|subject|kind|status form that rows_of builds, so the order of the rows is compared as
        // well as their texts.
        QStringList expected;
        for (const Json& item : app().net->api("/api/v2/tickets").value_or(Json::array()))
            expected << QString::fromStdString(text_of(item["id"]) + "|" + text_of(item["subject"]) + "|" +
                                               text_of(item["kind"]) + "|" + text_of(item["status"]));
        // Without this, an empty table would match an empty reply and the comparison would prove
        // nothing.
        QVERIFY(!expected.isEmpty());
        QCOMPARE(rows_of(table), expected);
        QCOMPARE(app().ticket_tree.data(), table);
        save_screen(&client->window, "messages-section");

        // Nothing selected: "Open conversation" opens nothing.
        click(client->find<QPushButton>("messages_open"));
        QCOMPARE(windows_of(*client, "ticket_window"), 0);

        // A double click opens the row's conversation.
        QTreeWidgetItem* item = table->topLevelItem(0);
        // The row's rectangle is in viewport coordinates and is of use only once the table is laid
        // out; a click at a point outside the viewport would miss the row.
        QTRY_VERIFY(table->viewport()->rect().contains(table->visualItemRect(item).center()));
        const QPoint at = table->visualItemRect(item).center();
        // Item views take mouse input through their viewport, so the events go there and not to
        // the table. The row stays selected afterwards, and the last step of this test relies on
        // that.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, at);
        QTRY_VERIFY_WITH_TIMEOUT(window_of(*client, "ticket_window"), WAIT_MS);
        QWidget* window = window_of(*client, "ticket_window");
        const QString id = item->data(0, TICKET_ROW_ID).toString();
        QCOMPARE(window->windowTitle(), QStringLiteral("Conversation #") + id);
        // The record is read over the administrator's connection, apart from the client under
        // test, and the subject, state and transcript are all checked against it.
        const Json record = ticket(id.toLongLong());
        QCOMPARE(window->findChild<QLabel*>("ticket_subject")->text(),
                 QString::fromStdString(record["subject"].get<std::string>()));
        QCOMPARE(window->findChild<QLabel*>("ticket_state")->text(),
                 QString::fromStdString(text_of(record["kind"]) + " · " + text_of(record["status"])));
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
        window->close();

        // "Open conversation" opens the selected row as well.
        click(client->find<QPushButton>("messages_open"));
        QTRY_VERIFY_WITH_TIMEOUT(window_of(*client, "ticket_window"), WAIT_MS);
    }

    void failed_conversation_request_shows_its_message() {
        DialogRecorder dialogs;
        // The request fails some time after this call returns, so the test waits for the recorded
        // error first. Only then does finding no conversation window mean anything.
        app().open_ticket(999999);
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.texts(dialogs::Kind::error), QStringList{"Ticket not found."},
                                  WAIT_MS);
        QCOMPARE(windows_of(*client, "ticket_window"), 0);
    }

    // Server texts are shown as typed, never as markup.
    void server_texts_are_plain() {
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
        // A QLabel left at its default format guesses whether a text is markup and would render
        // the h1 tag, so every label in the window must be set to plain text.
        for (auto* label : window->findChildren<QLabel*>()) QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(window->findChild<QLabel*>("ticket_subject")->text(),
                 QStringLiteral("<h1>Big</h1> &amp; <i>bold</i>"));
        // Had the body been inserted as HTML, its tags would be gone from toPlainText(); finding
        // them there shows they were treated as characters.
        QVERIFY(window->findChild<QPlainTextEdit*>("ticket_transcript")
                    ->toPlainText()
                    .contains("<b>not bold</b>"));
        messages_section(*client);
        // The ticket made above is the newest, so it is expected in the first row.
        QCOMPARE(client->find<QTreeWidget>("messages_table")->topLevelItem(0)->text(0),
                 QStringLiteral("<h1>Big</h1> &amp; <i>bold</i>"));
    }

    void reply_shows_in_the_reopened_window() {
        const Json mine = app().net->api("/api/v2/tickets").value_or(Json::array());
        QVERIFY(!mine.empty());
        const auto id = mine[0]["id"].get<std::int64_t>();
        const auto before = ticket(id)["messages"].size();
        app().open_ticket(id);
        QTRY_VERIFY_WITH_TIMEOUT(window_of(*client, "ticket_window"), WAIT_MS);
        // The QPointer turns null when the window is destroyed. That is how the test later tells
        // the old window from the one that replaces it under the same object name.
        QPointer<QWidget> first = window_of(*client, "ticket_window");
        auto* reply = first->findChild<QPlainTextEdit*>("ticket_reply");
        auto* send = first->findChild<QPushButton*>("ticket_send");

        // White space only: nothing is sent and nothing changes.
        type_into(reply, QStringLiteral("  \n   "));
        click(send);
        // The button is disabled while a reply is being sent, so finding it still enabled shows
        // that no sending began.
        QVERIFY(send->isEnabled());
        QCOMPARE(windows_of(*client, "ticket_window"), 1);
        QCOMPARE(ticket(id)["messages"].size(), before);

        reply->clear();
        // The blanks at both ends and the last line break are there to be trimmed. The blanks and
        // the line break inside the text must survive, and so must the tags, as the checks below
        // expect.
        type_into(reply, QStringLiteral("  A <b>member</b> reply\nover two lines \n"));
        click(send);
        // A disabled button ignores clicks, so the same reply cannot be sent twice while the
        // request is under way.
        QVERIFY(!send->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!first, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(window_of(*client, "ticket_window"), WAIT_MS);
        const QString transcript = window_of(*client, "ticket_window")
                                       ->findChild<QPlainTextEdit*>("ticket_transcript")
                                       ->toPlainText();
        QVERIFY2(
            transcript.endsWith(server->member + QStringLiteral(" (member)\nA <b>member</b> reply\nover two "
                                                                "lines\n\n")),
            qPrintable(transcript));
        const Json record = ticket(id);
        // The transcript shows only what the client displays; the server's own record confirms
        // that exactly one message was added and that it was stored trimmed.
        QCOMPARE(record["messages"].size(), before + 1);
        QCOMPARE(QString::fromStdString(text_of(record["messages"].back()["body"])),
                 QStringLiteral("A <b>member</b> reply\nover two lines"));
    }

    void administrator_sets_the_status() {
        Client admin(server->origin);
        sign_in_as_admin(admin);
        Json item = all_tickets()[0];
        const auto id = item["id"].get<std::int64_t>();
        // Gives the ticket a known status that differs from the one chosen below, whatever earlier
        // tests left behind.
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

        // The index comes from TICKET_STATUSES and is used on the combo box, so both must have the
        // same order: "planned" is at 2 in the list checked above.
        choice->setCurrentIndex(TICKET_STATUSES.indexOf(QStringLiteral("planned")));
        click(window->findChild<QPushButton*>("ticket_set_status"));
        QTRY_COMPARE_WITH_TIMEOUT(admin.find<QLabel>("status_line")->text(),
                                  QStringLiteral("Ticket status updated"), WAIT_MS);
        QCOMPARE(QString::fromStdString(text_of(ticket(id)["status"])), QStringLiteral("planned"));
        // Unlike a reply, a status change leaves the same window open, and its state label keeps
        // the text it was opened with: it still ends in "reviewing" while the server already has
        // "planned".
        QVERIFY(window_of(admin, "ticket_window") == window);
        QCOMPARE(window->findChild<QLabel*>("ticket_state")->text(), state);
    }

    // A status the server knows and this client does not selects none of
    // the five, so "Set status" cannot send one nobody chose.
    void unknown_status_selects_no_status() {
        DialogRecorder dialogs;
        Client admin(server->origin);
        sign_in_as_admin(admin);
        Json item = all_tickets()[0];
        const auto id = item["id"].get<std::int64_t>();
        admin_net->api("/api/v2/admin/tickets/" + std::to_string(id), "PATCH", Json{{"status", "reviewing"}});
        Json shown = ticket(id);
        // Only the local copy is changed. The server still holds "reviewing", which the last check
        // of this test compares against.
        shown["status"] = "archived";
        admin.app->ticket_window(shown);
        QWidget* window = window_of(admin, "ticket_window");
        QVERIFY(window);
        auto* choice = window->findChild<QComboBox*>("ticket_status_choice");
        QVERIFY(choice);
        // An index of -1 means nothing is selected, and the combo box then displays its
        // placeholder, so the user still sees the unknown status without it being a choice that
        // could be sent.
        QCOMPARE(choice->currentIndex(), -1);
        QCOMPARE(choice->placeholderText(), QStringLiteral("archived"));
        save_screen(window, "messages-conversation-unknown-status");
        auto* set = window->findChild<QPushButton*>("ticket_set_status");
        set->setFocus(Qt::OtherFocusReason);
        // Space presses the button that has the focus, so this takes the keyboard path to the same
        // action the previous test reaches with a click.
        QTest::keyClick(set, Qt::Key_Space);
        QCOMPARE(dialogs.texts(dialogs::Kind::error), QStringList{"Choose a status first."});
        QCOMPARE(QString::fromStdString(text_of(ticket(id)["status"])), QStringLiteral("reviewing"));
    }

    void late_list_reply_after_refresh_is_dropped() {
        HeldTickets held;
        app().set_net(std::make_shared<Transport>(held.origin()));
        app().navigate(QStringLiteral("Messages"));
        // The first request must have reached the server before the refresh is clicked, because
        // replies are numbered by arrival. The refresh is then surely request 2, which is answered
        // at once with id 200, while request 1 stays held.
        QVERIFY(held.wait_lists(1));
        click(client->find<QPushButton>("messages_refresh"));
        QVERIFY(held.wait_lists(2));
        auto* table = client->find<QTreeWidget>("messages_table");
        QTRY_COMPARE_WITH_TIMEOUT(rows_of(table), QStringList{"200|Reply 2|bug|new"}, WAIT_MS);

        // The first reply arrives now: hold the poll loop until it is queued,
        // then let it run.
        app().stop_polling();
        held.release();
        // Waiting runs the event loop, so an active poll could take the reply off the queue before
        // its size was ever seen as 1.
        QTRY_VERIFY_WITH_TIMEOUT(app().events->size() >= 1, WAIT_MS);
        app().poll();
        // Had the late reply been applied, the table would now show "100|Reply 1|bug|new".
        QCOMPARE(rows_of(client->find<QTreeWidget>("messages_table")), QStringList{"200|Reply 2|bug|new"});
    }
};

QTEST_MAIN(MessagesTest)
#include "messages_test.moc"
