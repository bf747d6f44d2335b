// The compose window and the life of its draft file against the reference
// server's demo: real clicks and key presses, dialogs answered through the
// hook except where a real box over the window is the point.
#include <atomic>
#include <future>

#include <QComboBox>
#include <QMessageBox>
#include <QTimer>

#include "client/details.hpp"
#include "message_support.hpp"

using namespace oxle;
using namespace oxle::test;

namespace {

// Takes a new message, but answers only once released.
class HeldSend {
  public:
    // The routes are registered and the port is bound before the thread starts, so origin() is
    // valid as soon as the constructor returns. The shared future lets more than one request wait
    // on the same gate.
    HeldSend() : opened(gate.get_future().share()) {
        server.Post("/api/v2/tickets", [this](const httplib::Request&, httplib::Response& res) {
            // Set before the wait, so arrived() becomes true while the answer is still being held
            // back.
            came = true;
            opened.wait();
            res.status = 201;
            res.set_content(R"({"id":1,"subject":"First words","kind":"game_request","status":"new"})",
                            "application/json");
        });
        // An empty list is enough for a client that reloads its messages from this server after
        // the send.
        server.Get("/api/v2/tickets", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("[]", "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    // The gate opens first: a handler still waiting on it would keep the server from shutting
    // down, and join() would then never return.
    ~HeldSend() {
        release();
        server.stop();
        thread.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    bool arrived() const { return came; }
    void release() {
        // A promise can be fulfilled only once and a second set_value throws. Since a test may
        // release before the destructor does so again, the exchange lets only the first call
        // through.
        if (!released.exchange(true)) gate.set_value();
    }

  private:
    httplib::Server server;
    // Declared before opened, because members are initialised in declaration order and opened
    // takes its future from this promise.
    std::promise<void> gate;
    std::shared_future<void> opened;
    // Written on a server thread and read on the test's thread, hence atomic.
    std::atomic<bool> came{false};
    std::atomic<bool> released{false};
    std::thread thread;
    int port = 0;
};

}  // namespace

// Follows a message through three places that must agree: the open compose window, the draft file
// and the tickets on the server. Saving or closing the window writes the draft, sending writes it
// before the request goes out, and an accepted message removes it unless newer words have been
// saved since. Some cases give the app another transport, to a server that refuses or delays, to
// stop between those steps. QObject has to stay the first base class, as moc requires.
class ComposeTest : public QObject, MessagesFixture {
    Q_OBJECT

  private slots:
    void initTestCase() { start(); }
    void cleanup() { reset(); }
    void cleanupTestCase() { stop(); }

    void compose_starts_from_the_right_place_data() {
        QTest::addColumn<QString>("draft");    // draft.json before, "" for none
        QTest::addColumn<bool>("from_game");   // "Report a problem" in a game's details
        QTest::addColumn<QString>("kind");     // the kind shown
        QTest::addColumn<QString>("subject");  // the subject shown
        QTest::addColumn<QString>("game_id");  // sent with the message
        const QString kept = QStringLiteral(
            R"({"kind": "feature", "subject": "Saved subject", "body": "Saved body", "game_id": "hidden-game"})");
        // With nothing saved, the window starts as a game request with an empty subject and no
        // game.
        QTest::newRow("no draft") << QString() << false << "game_request"
                                  << ""
                                  << "";
        // No widget is checked for the game id, so only the ticket read back from the server shows
        // that it survived the restore.
        QTest::newRow("draft restored with its game") << kept << false << "feature"
                                                      << "Saved subject"
                                                      << "hidden-game";
        // The draft file is there, but a report brings its own kind and game: "bug" and
        // "ember-keep" are expected, and nothing from the saved text may show.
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
        // QFETCH has made a local variable named draft, so the fixture's path method needs this->.
        // The file must exist before the window opens, because that is when it's read.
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
        // Joining the three entries checks their names and their order in one comparison.
        QCOMPARE(kinds->itemText(0) + kinds->itemText(1) + kinds->itemText(2),
                 QStringLiteral("buggame_requestfeature"));
        QCOMPARE(kinds->currentText(), kind);
        QCOMPARE(in_compose<QLineEdit>("compose_subject")->text(), subject);
        const QString body = in_compose<QPlainTextEdit>("compose_body")->toPlainText();
        // The saved body is expected only in the restored row; the rows without a draft and with a
        // report both start empty.
        QCOMPARE(body, draft.isEmpty() || from_game ? QString() : QStringLiteral("Saved body"));
        if (!draft.isEmpty() && !from_game) save_screen(window, "messages-compose");

        // Send it (filling what is empty) and read what the server keeps.
        const QString unique = QStringLiteral("Compose %1").arg(QTest::currentDataTag());
        // The subject becomes unique to the row, such as "Compose no draft", so the ticket can be
        // found on the server. It's cleared first because the restored row already holds "Saved
        // subject".
        auto* subject_entry = in_compose<QLineEdit>("compose_subject");
        subject_entry->clear();
        type_into(subject_entry, unique);
        // A restored body is left untouched, so what the server receives is the text that came
        // from the draft.
        if (body.isEmpty()) type_into(in_compose<QPlainTextEdit>("compose_body"), QStringLiteral("Details"));
        click(in_compose<QPushButton>("compose_send"));
        QTRY_VERIFY_WITH_TIMEOUT(!compose(), WAIT_MS);
        // This also covers the report row, where a draft from another message was on disk before
        // the window opened.
        QVERIFY(!fs::exists(this->draft()));
        const Json sent = ticket_with_subject(unique.toStdString());
        QVERIFY(!sent.is_null());
        QCOMPARE(QString::fromStdString(text_of(sent["kind"])), kind);
        QCOMPARE(QString::fromStdString(text_of(sent["game_id"])), game_id);
        QCOMPARE(QString::fromStdString(text_of(sent["messages"][0]["body"])),
                 body.isEmpty() ? QStringLiteral("Details") : body);
        // The shell shows the reloaded list with the new message first.
        QCOMPARE(app().view, QStringLiteral("Messages"));
        auto* table = client->find<QTreeWidget>("messages_table");
        QTRY_VERIFY_WITH_TIMEOUT(table && table->topLevelItemCount() > 0, WAIT_MS);
        QCOMPARE(table->topLevelItem(0)->text(0), unique);
    }

    void blank_subject_or_body_sends_nothing_data() {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");
        // The rows show that spaces and line breaks alone count as empty, in the subject as well
        // as in the body.
        QTest::newRow("both empty") << ""
                                    << "";
        QTest::newRow("blank subject") << "   "
                                       << "A body";
        QTest::newRow("blank body") << "A subject"
                                    << " \n   \n";
    }
    void blank_subject_or_body_sends_nothing() {
        QFETCH(QString, subject);
        QFETCH(QString, body);
        DialogRecorder dialogs;
        // Counted before the attempt, so the last check can tell that no ticket was added,
        // whatever the server already held.
        const auto before = all_tickets().size();
        app().compose_ticket();
        type_into(in_compose<QLineEdit>("compose_subject"), subject);
        type_into(in_compose<QPlainTextEdit>("compose_body"), body);
        click(in_compose<QPushButton>("compose_send"));
        QCOMPARE(dialogs.asked.size(), std::size_t(1));
        QCOMPARE(dialogs.asked[0].title, QStringLiteral("New message"));
        QCOMPARE(dialogs.asked[0].text, QStringLiteral("Enter a subject and details."));
        QVERIFY(compose());
        // The window and its button stay usable so the text can be completed. The missing draft
        // file shows that the check comes before anything is written.
        QVERIFY(in_compose<QPushButton>("compose_send")->isEnabled());
        QVERIFY(!fs::exists(draft()));
        QCOMPARE(all_tickets().size(), before);
    }

    // The same box for real, over the compose window.
    void blank_message_box_is_real_and_over_the_window() {
        app().compose_ticket();
        QWidget* window = compose();
        QString title, text;
        QWidget* owner = nullptr;
        // The click below doesn't return while the modal box is open, so the inspection is queued
        // beforehand and runs in the box's own event loop. For the same reason the local variables
        // captured by reference are still alive.
        QTimer::singleShot(0, [&] {
            QTRY_VERIFY(QApplication::activeModalWidget() != nullptr);
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            title = box->windowTitle();
            text = box->text();
            // The box's parent may be a widget inside the compose window, so window() is used to
            // reach the top level before comparing.
            owner = box->parentWidget() ? box->parentWidget()->window() : nullptr;
            // Ends the box's event loop and lets the blocked click return.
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
        // The keys produce two spaces, a break, "first line", two breaks, "  second line  " and a
        // last break. Trimming takes the whitespace at both ends only, so the blank line in the
        // middle and the indent before "second line" remain.
        QTest::keyClicks(body, QStringLiteral("  "));
        QTest::keyClick(body, Qt::Key_Return);
        QTest::keyClicks(body, QStringLiteral("first line"));
        QTest::keyClick(body, Qt::Key_Return);
        QTest::keyClick(body, Qt::Key_Return);
        QTest::keyClicks(body, QStringLiteral("  second line  "));
        QTest::keyClick(body, Qt::Key_Return);
        click(in_compose<QPushButton>("compose_save"));
        QVERIFY(!compose());
        // Compared byte for byte, which also fixes the key order, the two-space indentation and
        // the missing line break at the end of the file. The doubled backslashes stand for the
        // escaped breaks inside the JSON string.
        const std::string expected =
            "{\n  \"kind\": \"feature\",\n  \"subject\": \"Trimmed subject\",\n"
            "  \"body\": \"first line\\n\\n  second line\",\n  \"game_id\": \"\"\n}";
        QCOMPARE(QString::fromStdString(file_bytes(draft())), QString::fromStdString(expected));

        // Reopened from the draft and sent: the server has the same texts.
        app().compose_ticket();
        QCOMPARE(in_compose<QPlainTextEdit>("compose_body")->toPlainText(),
                 QStringLiteral("first line\n\n  second line"));
        // Sent without typing again, so the server's copy proves that the text survives being
        // saved, loaded and sent.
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
        // Closing saves without asking whether anything was typed, so the file holds the starting
        // kind and three empty strings.
        compose()->close();
        QVERIFY(!compose());
        QCOMPARE(dumped(saved_draft()),
                 dumped(Json{{"kind", "game_request"}, {"subject", ""}, {"body", ""}, {"game_id", ""}}));
    }

    void failed_send_keeps_the_draft_and_the_button() {
        DialogRecorder dialogs;
        HeldTickets refusing;
        // The server behind this transport is a local of the case, so the app is given member_net
        // again before the end.
        app().set_net(std::make_shared<Transport>(refusing.origin()));
        app().compose_ticket(QStringLiteral("bug"), QStringLiteral("ember-keep"));
        type_into(in_compose<QLineEdit>("compose_subject"), QStringLiteral("Refused subject"));
        type_into(in_compose<QPlainTextEdit>("compose_body"), QStringLiteral("Refused body"));
        auto* send = in_compose<QPushButton>("compose_send");
        click(send);
        // Looked at straight after the click, before the reply has been handled: the button is off
        // so the message can't be sent twice, and the draft is already on disk.
        QVERIFY(!send->isEnabled());
        // Written before the request went out.
        const Json expected{{"kind", "bug"},
                            {"subject", "Refused subject"},
                            {"body", "Refused body"},
                            {"game_id", "ember-keep"}};
        QCOMPARE(dumped(saved_draft()), dumped(expected));
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.texts(dialogs::Kind::error).size(), qsizetype(1), WAIT_MS);
        QCOMPARE(dialogs.texts(dialogs::Kind::error).front(),
                 QStringLiteral("Messages are paused for maintenance.\nYour draft was saved locally."));
        QVERIFY(send->isEnabled());
        QVERIFY(compose());
        // The refusal must leave the file exactly as it was written before the request.
        QCOMPARE(dumped(saved_draft()), dumped(expected));

        // The same button works again once the server takes messages.
        app().set_net(member_net);
        // The window was opened under the other transport, yet this click reaches the member's
        // server, so the transport in use is the one set when the message is sent.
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
        // No event loop is run on purpose between the click and the close, so that the reply is
        // still to be handled when the window goes.
        compose()->close();
        QVERIFY(!compose());
        QCOMPARE(QString::fromStdString(json_text(saved_draft(), "subject")),
                 QStringLiteral("Closed while sending"));
        // The file has just been written by the close, so its disappearance can only come from the
        // accepted message, which is handled although the window is gone.
        QTRY_VERIFY_WITH_TIMEOUT(!fs::exists(draft()), WAIT_MS);
        QVERIFY(!ticket_with_subject("Closed while sending").is_null());
        QCOMPARE(app().view, QStringLiteral("Messages"));
    }

    void unreadable_draft_is_reported_and_left_alone_data() {
        QTest::addColumn<QByteArray>("bytes");
        // The rows fail for different reasons: the first is cut off, the second is valid JSON of
        // the wrong type, and the third is well-formed but nested 100 levels deep, so the depth
        // alone must be enough to refuse it.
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
        // No window may open, because closing one would write a fresh draft over the file that
        // couldn't be read.
        QVERIFY(!compose());
        QCOMPARE(QByteArray::fromStdString(file_bytes(draft())), bytes);
    }

    // Sign-out closes the compose window as a real close: the typed words
    // stay as the account's draft.
    void sign_out_keeps_the_typed_words_as_the_draft() {
        // The path is taken while the member is still signed in, since the draft belongs to the
        // account and is read after sign-out.
        const fs::path kept_at = draft();
        app().compose_ticket();
        type_into(in_compose<QLineEdit>("compose_subject"), QStringLiteral("Typed before leaving"));
        type_into(in_compose<QPlainTextEdit>("compose_body"), QStringLiteral("Every word"));
        QTest::mouseClick(client->find<QPushButton>("signout_button"), Qt::LeftButton);
        QTRY_VERIFY(client->find<QWidget>("signin_panel") != nullptr);
        QVERIFY(!compose());
        const Json kept = read_json(kept_at, Json());
        QCOMPARE(QString::fromStdString(json_text(kept, "subject")), QStringLiteral("Typed before leaving"));
        QCOMPARE(QString::fromStdString(json_text(kept, "body")), QStringLiteral("Every word"));
        // Signed in again for the cases after this one.
        sign_in_member(*client, *server);
        // Signing in again may bring a new transport, and later cases hand member_net back to the
        // app, so it has to follow the new session.
        member_net = app().net;
    }

    // The message is on its way; the member closes the window, opens the
    // draft again and saves newer words. The accepted message must not take
    // the newer draft with it.
    void a_send_accepted_after_a_newer_draft_keeps_that_draft() {
        HeldSend held;
        app().set_net(std::make_shared<Transport>(held.origin()));
        app().compose_ticket();
        type_into(in_compose<QLineEdit>("compose_subject"), QStringLiteral("First words"));
        type_into(in_compose<QPlainTextEdit>("compose_body"), QStringLiteral("Sent body"));
        click(in_compose<QPushButton>("compose_send"));
        // Waits until the request is inside the server, so the words saved afterwards are
        // certainly newer than the ones sent.
        QTRY_VERIFY(held.arrived());
        QTest::keyClick(compose(), Qt::Key_Escape);
        QVERIFY(!compose());
        app().compose_ticket();
        QVERIFY(compose());
        // Escape closed the window as a normal close, which wrote the sent words to the draft; the
        // reopened window therefore starts from them.
        QCOMPARE(in_compose<QPlainTextEdit>("compose_body")->toPlainText(), QStringLiteral("Sent body"));
        auto* body = in_compose<QPlainTextEdit>("compose_body");
        body->setFocus();
        // The cursor goes to the end of the text first, so the typing gives "Sent body and more"
        // and doesn't land in front of the old words.
        QTest::keyClick(body, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(body, QStringLiteral(" and more"));
        click(in_compose<QPushButton>("compose_save"));
        QVERIFY(!compose());
        QCOMPARE(QString::fromStdString(json_text(saved_draft(), "body")),
                 QStringLiteral("Sent body and more"));
        held.release();
        QTRY_COMPARE(app().view, QStringLiteral("Messages"));
        // In window_closed_while_sending_still_ends_the_draft the file still held the sent message
        // and was removed. Here its body has changed since, so the same kind of reply must leave
        // it alone.
        QVERIFY(fs::exists(draft()));
        QCOMPARE(QString::fromStdString(json_text(saved_draft(), "body")),
                 QStringLiteral("Sent body and more"));
    }

    // A second "New message" or "Report a problem" while the compose window
    // is open brings that window forward: two windows would overwrite each
    // other's draft.
    void one_compose_window_per_account() {
        app().compose_ticket();
        type_into(in_compose<QLineEdit>("compose_subject"), QStringLiteral("Only window"));
        messages_section(*client);
        click(client->find<QPushButton>("messages_new"));
        // This request names a kind and a game, but the open window keeps its content: the count
        // stays at one and the typed subject is unchanged.
        app().compose_ticket(QStringLiteral("bug"), QStringLiteral("ember-keep"));
        QCOMPARE(windows_of(*client, QStringLiteral("compose_window")), 1);
        QCOMPARE(in_compose<QLineEdit>("compose_subject")->text(), QStringLiteral("Only window"));
        compose()->close();
        QCOMPARE(QString::fromStdString(json_text(saved_draft(), "subject")), QStringLiteral("Only window"));
    }

    // Exit while the draft cannot be written: the member is asked before
    // anything stops; staying keeps the window and its words, leaving ends
    // the client with no window left behind.
    void exit_with_a_draft_that_cannot_be_written() {
        DialogRecorder dialogs;
        dialogs.answer_yes = false;
        // Closing the main window ends the client, so this case uses its own and leaves the shared
        // one for the others.
        Client own(server->origin);
        sign_in_member(own, *server);
        const fs::path draft = own.app->find_screen<MessagesView>()->draft_path();
        own.app->compose_ticket();
        // The window may be deleted when the client exits. The QPointer then turns null, which the
        // check after the second close accepts as gone.
        QPointer<QWidget> window = window_of(own, QStringLiteral("compose_window"));
        QVERIFY(window);
        type_into(window->findChild<QPlainTextEdit*>("compose_body"), QStringLiteral("Words to keep"));
        // Unlike withdrawn write permission, a folder at this path also stops a user with full
        // rights, so the write fails wherever the test runs.
        fs::create_directories(draft);  // a folder where the file would go: every write fails

        own.window.close();
        QCOMPARE(dialogs.texts(dialogs::Kind::yes_no).size(), qsizetype(1));
        // Only the end of the question is compared, since the text before it may vary with the
        // reason for the failure.
        QVERIFY(dialogs.texts(dialogs::Kind::yes_no).front().endsWith("Exit and discard this message?"));
        // The failed write is reported through the question alone, with no separate error box.
        QVERIFY(dialogs.texts(dialogs::Kind::error).isEmpty());
        QVERIFY(!own.app->closed);
        QVERIFY(own.window.isVisible());
        QVERIFY(window && window->isVisible());
        QCOMPARE(window->findChild<QPlainTextEdit*>("compose_body")->toPlainText(),
                 QStringLiteral("Words to keep"));
        // The question comes before the shutdown begins: after "No" the client isn't marked
        // closed, both windows are visible and polling goes on.
        QVERIFY(own.app->polling());

        dialogs.answer_yes = true;
        own.window.close();
        QVERIFY(own.app->closed);
        QTRY_VERIFY(window.isNull() || !window->isVisible());
        QVERIFY(!own.window.isVisible());
        // Leaving discards the words but doesn't remove or replace what lies at the draft's path.
        QVERIFY(fs::is_directory(draft));
    }
};

// The test class is declared in a .cpp file, so the moc output has to be included below for its
// slots to be found.
QTEST_MAIN(ComposeTest)
#include "compose_test.moc"
