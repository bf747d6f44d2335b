// The Administration section and the administration's windows from the
// keyboard alone and as a screen reader sees them: real key presses on the
// focused widget, against the demo library.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <QComboBox>
#include <QLineEdit>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>

#include "admin/admin_tools.hpp"
#include "admin/catalog_editor.hpp"
#include "admin/large_text_edit.hpp"
#include "admin_support.hpp"
#include "client/shell.hpp"
#include "desk_support.hpp"
#include "dialog_script.hpp"
#include "keys_support.hpp"
#include "transport/transport.hpp"

using namespace oxle;
using namespace oxle::test;

// One administrator client and one demo server serve all the cases, which press keys on the
// focused widget and compare object names, spoken names, window state and server data with what
// they expect. The openers map turns a window's object name into the call that opens it, so the
// data-driven windows case and the single-purpose cases open windows the same way. Questions and
// file prompts are answered by a DialogScript that says "No" unless a case changes it. Because all
// of this is shared, cleanup closes leftover windows after a case, and a case that changes an
// account puts it back. The declaration here lets WindowKeys serve as a test data column.
Q_DECLARE_METATYPE(oxle::test::WindowKeys)

class AdminKeyboardTest : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    // Held by pointer because construction has to wait for initTestCase, which first points the
    // data directory at the temporary folder.
    std::unique_ptr<DemoLibrary> server;
    std::unique_ptr<AdminClient> client;
    std::unique_ptr<DialogScript> dialogs;
    // Keyed by the same object name that open_window looks for. The lookup uses at(), so a name
    // missing from the map throws instead of opening nothing.
    std::map<QString, std::function<void()>> openers;

    App& app() { return *client->app; }
    // Looked up afresh on each call and dereferenced at once, so the administration screen has to
    // exist by the time a case or an opener uses it.
    AdminDesk& desk() { return *app().find_screen<AdminDesk>(); }
    AdminTools& tools() { return *desk().admin_tools; }

    // Key presses go to the focused widget, and focus belongs to the active window, so a case
    // can't press anything reliably before this has succeeded. A failed QVERIFY leaves only this
    // helper; the caller carries on with the failure recorded.
    void activate(QWidget* window) {
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
    }

    void show_administration() {
        app().navigate(QStringLiteral("Administration"));
        flush();
        QTRY_VERIFY(client->find<QWidget>("admin_toolbar") != nullptr);
    }

    // The first ticket of the demo library, as the inbox lists it.
    std::int64_t first_ticket() {
        // A failed request and an empty list both end as 0, because value_or turns the failure
        // into an empty array.
        const Json tickets = app().net->api("/api/v2/admin/tickets").value_or(Json::array());
        return tickets.empty() ? 0 : tickets.front()["id"].get<std::int64_t>();
    }

    // Runs the opener, then keeps the event loop turning until the window can be found or HANG_MS
    // has passed. A timeout gives nullptr, so callers check the result before they touch it.
    QWidget* opened(const QString& window) {
        openers.at(window)();
        if (!QTest::qWaitFor([&] { return open_window(window) != nullptr; }, HANG_MS)) return nullptr;
        return open_window(window);
    }

    // One published change of a document, so it has a backup to list.
    void publish_unchanged(const std::string& name) {
        // The current revision and document are read first and sent back together, so the content
        // stays the same while the server still records a publication.
        const Json record = app().net->api("/api/v2/admin/documents/" + name).value_or(Json::object());
        app().net->api("/api/v2/admin/documents/" + name, "PUT",
                       Json{{"revision", record["revision"]}, {"document", record["document"]}});
    }

    // Finds the demo member by username and gives 0 when no account matches. An account without a
    // username counts as an empty string instead of raising an error.
    std::int64_t member_id() {
        for (const Json& account : app().net->api("/api/v2/admin/users").value_or(Json::array()))
            if (account.value("username", std::string()) == server->member.toStdString())
                return account["id"].get<std::int64_t>();
        return 0;
    }

    // An upload left on the server after one byte of four.
    void leave_an_upload() {
        auto& net = *app().net;
        // The upload is announced with size 4 and the hash of "abcd", but only "a" at offset 0
        // follows. Three bytes stay outstanding, so the upload can't complete and the pending
        // uploads window has something to list.
        const Json created =
            net.api("/api/v2/admin/uploads", "POST",
                    Json{{"path", "downloads/left-behind.bin"}, {"size", 4}, {"sha256", sha256_hex("abcd")}})
                .value_or(Json::object());
        const std::string id = created["id"].get<std::string>();
        // _open takes the raw byte as the request body, whereas the calls to api() above pass
        // JSON.
        net._open(net.origin + "/api/v2/admin/uploads/" + id + "/chunk?offset=0", "PUT", std::nullopt,
                  std::chrono::seconds(30), std::string_view("a"));
    }

  private slots:
    void initTestCase() {
        QVERIFY(home.isValid());
        // Set before the client is built, so what it keeps under the XDG data directory lands in
        // the temporary folder and not in the real user's home.
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        server = std::make_unique<DemoLibrary>();
        client = std::make_unique<AdminClient>();
        client->window.resize(1220, 800);
        sign_in_admin(*client, *server);
        dialogs = std::make_unique<DialogScript>();
        // With "No" as the standing answer, a Return that reaches a confirmation by accident
        // changes nothing on the server. A case that wants "Yes" sets it and puts it back.
        dialogs->answer_yes = false;
        // This and the unfinished upload need the signed-in session, and they come before any case
        // opens the backups or pending uploads window.
        publish_unchanged("dependencies");
        leave_an_upload();
        show_administration();
        activate(&client->window);
        // The lambdas only capture this; desk() and tools() are resolved when an opener runs, not
        // while the map is filled.
        openers = {
            {"invitation_window", [this] { desk().create_invitation(); }},
            {"accounts_window", [this] { desk().admin_users(); }},
            {"audit_window", [this] { desk().admin_audit(); }},
            {"status_window", [this] { tools().status(); }},
            {"catalog_editor", [this] { tools().catalog(); }},
            {"game_form",
             [this] {
                 // The callback stores nothing and returns false, so the form can be examined
                 // alone with no catalogue editor behind it.
                 tools().game_form(Json{{"id", "keys"}, {"name", "Keys"}}, [](Json) { return false; });
             }},
            {"json_editor", [this] { tools().json_editor("dependencies"); }},
            {"backups_window", [this] { tools().backups("dependencies"); }},
            {"files_window", [this] { tools().files(); }},
            {"upload_result",
             [this] {
                 // No upload has taken place: the result is made up, with 64 characters to match
                 // the length of a SHA-256 in hexadecimal.
                 tools().upload_result(
                     Json{{"path", "downloads/keys.zip"}, {"sha256", std::string(64, 'a')}});
             }},
            {"pending_uploads", [this] { tools().pending_uploads(); }},
            {"ticket_window", [this] { app().open_ticket(first_ticket()); }},
        };
    }
    // A failed case leaves no window behind to take the next one's keys.
    void cleanup() {
        // A window a case left with unsaved text asks before it closes: the
        // cleanup discards it.
        const bool answer = dialogs && dialogs->answer_yes;
        if (dialogs) dialogs->answer_yes = true;
        // The main window is left out because later cases go on using it; only other visible
        // top-level windows are closed.
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window != &client->window && window->isVisible() && window->isWindow()) window->close();
        // Put back to its earlier value, not simply to false, because some cases call cleanup
        // halfway through and must continue with the answer they had.
        if (dialogs) dialogs->answer_yes = answer;
        flush();
        // Closing the other windows can leave none of them active, so the main window is activated
        // again before the next keys are pressed.
        activate(&client->window);
    }
    void cleanupTestCase() {
        // Released in the reverse of the order of creation, so the client is gone before the
        // server it talks to.
        dialogs.reset();
        client.reset();
        server.reset();
    }

    // ---- the section ----

    void section_reads_in_order_and_names_its_inbox() {
        show_administration();
        // The section is already showing, so the focus on nav_Administration is the check that
        // really bears on the shortcut.
        QTest::keyClick(&client->window, Qt::Key_7, Qt::ControlModifier);
        flush();
        QCOMPARE(app().view, QStringLiteral("Administration"));
        QCOMPARE(focused_name(), QStringLiteral("nav_Administration"));
        auto* inbox = client->find<QTreeWidget>("admin_inbox");
        // The rows arrive after the section is built, and the Space and Return steps at the end
        // need at least one of them.
        QTRY_VERIFY(inbox->topLevelItemCount() > 0);
        // The walk starts on this button, which is why it's missing from the expected list. Eight
        // Tabs pass seven buttons and end on the inbox, where the focus must be for the Space
        // press below.
        client->find<QWidget>("admin_invite")->setFocus(Qt::TabFocusReason);
        QCOMPARE(tab_walk(8),
                 QStringList({"admin_users", "admin_audit", "tool_catalog", "tool_files", "tool_dependencies",
                              "tool_runtimes", "tool_status", "admin_inbox"}));
        QCOMPARE(spoken(inbox), QStringLiteral("Administrator inbox"));
        QCOMPARE(spoken_columns(inbox), QStringList({"Subject", "Kind", "Status", "User"}));
        check_names(client->find<QWidget>("content"));
        save_screen(&client->window, QStringLiteral("admin_keyboard_section"));
        // Space selects the row the focus is on; Return opens its conversation.
        press(Qt::Key_Space);
        QCOMPARE(inbox->selectedItems().size(), 1);
        // The ticket's id is kept in the first column's user data, so the title can be checked
        // against the row that was opened: id 12 gives "Conversation #12".
        const QString id = inbox->selectedItems().first()->data(0, Qt::UserRole).toString();
        press(Qt::Key_Return);
        QTRY_VERIFY(open_window(QStringLiteral("ticket_window")) != nullptr);
        QCOMPARE(open_window(QStringLiteral("ticket_window"))->windowTitle(),
                 QStringLiteral("Conversation #") + id);
    }

    // Return on a focused button of the section opens its window.
    void return_on_the_section_buttons() {
        show_administration();
        client->find<QWidget>("admin_invite")->setFocus(Qt::TabFocusReason);
        press(Qt::Key_Return);
        QTRY_VERIFY(open_window(QStringLiteral("invitation_window")) != nullptr);
        // Called by hand to close the invitation window and reactivate the main one. Otherwise the
        // second Return could go to the window still lying on top.
        cleanup();
        client->find<QWidget>("tool_status")->setFocus(Qt::TabFocusReason);
        press(Qt::Key_Return);
        QTRY_VERIFY(open_window(QStringLiteral("status_window")) != nullptr);
    }

    // ---- the windows: one shape ----

    void windows_data() {
        // Apart from the status row, each row's list ends with the widget that the row begins
        // with. The Tab order is thus described as a closed ring: files_prefix, then files_browse
        // and so on, back to files_prefix.
        QTest::addColumn<QString>("window");
        QTest::addColumn<WindowKeys>("keys");
        QTest::newRow("invitation") << "invitation_window"
                                    << WindowKeys{"invitation_code",
                                                  {"invitation_close", "invitation_code"},
                                                  "invitation_code",
                                                  "invitation_close"};
        QTest::newRow("accounts") << "accounts_window"
                                  << WindowKeys{"accounts_table",
                                                {"accounts_toggle", "accounts_table"},
                                                "accounts_table",
                                                "accounts_toggle"};
        QTest::newRow("audit") << "audit_window"
                               << WindowKeys{"audit_text", {"audit_older", "audit_text"}, "audit_text", ""};
        // The status window names no widgets, but windows() still checks that it opens centred
        // over the client and closes on Escape.
        QTest::newRow("status") << "status_window" << WindowKeys{"", {}, "", ""};
        QTest::newRow("catalogue editor")
            << "catalog_editor"
            << WindowKeys{
                   "catalog_search",
                   {"catalog_table", "catalog_add", "catalog_edit", "catalog_duplicate", "catalog_remove",
                    "catalog_advanced", "catalog_publish", "catalog_backups", "catalog_search"},
                   "catalog_search",
                   ""};
        // The longest ring: the build fields come between the description and the buttons, and
        // Cancel comes before Save. A field added to the form has to be entered here at its place
        // in the Tab order.
        QTest::newRow("game form") << "game_form"
                                   << WindowKeys{
                                          "game_id",
                                          {"game_name", "game_version", "game_type", "game_categories",
                                           "game_cover", "game_dependencies", "game_runtime",
                                           "game_steam_app_id", "game_description", "build_os",
                                           "build_download", "build_sha256", "build_install_folder",
                                           "build_executable", "build_archive_type",
                                           "build_download_filename", "game_cancel", "game_save", "game_id"},
                                          "game_type",
                                          "game_save"};
        QTest::newRow("JSON editor") << "json_editor"
                                     << WindowKeys{
                                            "json_text",
                                            {"json_export", "json_publish", "json_backups", "json_text"},
                                            "json_text",
                                            ""};
        QTest::newRow("backups") << "backups_window"
                                 << WindowKeys{"backups_table",
                                               {"backups_restore", "backups_table"},
                                               "backups_table",
                                               "backups_restore"};
        QTest::newRow("files") << "files_window"
                               << WindowKeys{"files_prefix",
                                             {"files_browse", "files_table", "files_copy", "files_pending",
                                              "files_upload", "files_prefix"},
                                             "files_prefix",
                                             "files_browse"};
        QTest::newRow("upload result") << "upload_result"
                                       << WindowKeys{"result_path",
                                                     {"result_path_copy", "result_sha256",
                                                      "result_sha256_copy", "result_catalog", "result_path"},
                                                     "result_path",
                                                     ""};
        QTest::newRow("pending uploads")
            << "pending_uploads"
            << WindowKeys{
                   "pending_table", {"pending_discard", "pending_table"}, "pending_table", "pending_discard"};
        QTest::newRow("conversation") << "ticket_window"
                                      << WindowKeys{"ticket_reply",
                                                    {"ticket_status_choice", "ticket_set_status",
                                                     "ticket_send", "ticket_transcript", "ticket_reply"},
                                                    "ticket_status_choice",
                                                    "ticket_set_status"};
    }
    void windows() {
        QFETCH(QString, window);
        QFETCH(WindowKeys, keys);
        QWidget* shown = opened(window);
        QVERIFY2(shown, qPrintable(window));
        QVERIFY(centred_on(shown, &client->window));
        check_window_keys(shown, keys, QStringLiteral("admin_keyboard_") + window);
        // A failed check inside the helper returns only from the helper, so the failure has to be
        // asked for here to stop the case.
        if (QTest::currentTestFailed()) return;
        cleanup();
        // Escape is tried on a freshly opened window, since cleanup has closed the first one. The
        // pointer in shown must not be used after that point.
        check_escape_closes(opened(window), keys);
    }

    // ---- what Return does in each form ----

    // Return on a chosen row asks to change that account; "Yes" changes it
    // and the fresh list shows it.
    void accounts_change_from_the_keyboard() {
        // The window is replaced once the account changes. A QPointer turns null if the old window
        // is deleted, so the comparison with the new one never relies on a dangling address.
        QPointer<QWidget> window = opened(QStringLiteral("accounts_window"));
        QVERIFY(window);
        QTRY_COMPARE(focused_name(), QStringLiteral("accounts_table"));
        auto* table = window->findChild<QTreeWidget*>(QStringLiteral("accounts_table"));
        QTreeWidgetItem* member = row_named(table, server->member);
        QVERIFY(member);
        QCOMPARE(member->text(2), QStringLiteral("True"));
        press(Qt::Key_Home);
        // Home goes to the first row and Down moves one row at a time: a member in the third row
        // takes two presses. The row count bounds the loop, so a row that can't be reached fails
        // the comparison below instead of looping forever.
        for (int row = 0; row < table->topLevelItemCount() && table->currentItem() != member; ++row)
            press(Qt::Key_Down);
        QCOMPARE(table->currentItem(), member);
        dialogs->asked.clear();
        press(Qt::Key_Return);  // "No"
        QCOMPARE(dialogs->texts(dialogs::Kind::yes_no),
                 QStringList{QStringLiteral("Disable %1?").arg(server->member)});
        QVERIFY(window->isVisible());
        // "Yes" holds for one key press only, which means the question must be asked and answered
        // before press() returns.
        dialogs->answer_yes = true;
        press(Qt::Key_Return);
        dialogs->answer_yes = false;
        // Evaluated again on each poll. It insists on a window other than the old one, because the
        // old list still shows "True", and it accepts a missing window, table or row as not ready
        // yet.
        QTRY_VERIFY([&] {
            QWidget* fresh = open_window(QStringLiteral("accounts_window"));
            if (!fresh || fresh == window) return false;
            auto* rows = fresh->findChild<QTreeWidget*>(QStringLiteral("accounts_table"));
            QTreeWidgetItem* again = rows ? row_named(rows, server->member) : nullptr;
            return again && again->text(2) == QStringLiteral("False");
        }());
        // And back, so the member may sign in again.
        app().net->api("/api/v2/admin/users/" + std::to_string(member_id()), "PATCH",
                       Json{{"enabled", true}});
    }

    // Return in the JSON text is a new line; it never publishes.
    void json_editor_return_is_a_new_line() {
        QWidget* window = opened(QStringLiteral("json_editor"));
        QVERIFY(window);
        QTRY_COMPARE(focused_name(), QStringLiteral("json_text"));
        auto* text = window->findChild<LargeTextEdit*>(QStringLiteral("json_text"));
        QVERIFY(text);
        const int lines = text->lineCount();
        dialogs->asked.clear();
        press(Qt::Key_Return);
        // The keypad's Enter is a different key code from Return, so both are pressed. Each must
        // add exactly one line, which gives lines + 2.
        press(Qt::Key_Enter, Qt::KeypadModifier);
        QCOMPARE(text->lineCount(), lines + 2);
        QVERIFY(dialogs->asked.empty());
        QVERIFY(window->isVisible());
    }

    // Return in the search field of the catalogue editor searches; it never
    // publishes. Return on the focused "Add game" opens a form, where typing
    // the id and the name and Return saves the entry to the draft.
    void catalogue_search_and_a_new_entry_from_the_keyboard() {
        QWidget* window = opened(QStringLiteral("catalog_editor"));
        QVERIFY(window);
        QTRY_COMPARE(focused_name(), QStringLiteral("catalog_search"));
        // The editor object is a child of the window, so its draft and status can be read only
        // while the window lives.
        auto* editor = window->findChild<CatalogEditor*>(QStringLiteral("catalog_editor_state"));
        QVERIFY(editor);
        dialogs->asked.clear();
        QTest::keyClicks(focused(), QStringLiteral("harbor"));
        press(Qt::Key_Return);
        QVERIFY(dialogs->asked.empty());
        QCOMPARE(editor->status_text(), QString::fromUtf8(CatalogEditor::UNCHANGED));
        // Counted before adding, so the check doesn't depend on how many games the demo library
        // holds.
        const std::size_t before = editor->draft()["games"].size();
        window->findChild<QWidget*>(QStringLiteral("catalog_add"))->setFocus(Qt::TabFocusReason);
        press(Qt::Key_Return);
        QTRY_VERIFY(open_window(QStringLiteral("game_form")) != nullptr);
        QTRY_COMPARE(focused_name(), QStringLiteral("game_id"));
        QTest::keyClicks(focused(), QStringLiteral("keyboard-entry"));
        // One Tab leads from the id to the name, the order the game form's row in windows_data
        // expects.
        press(Qt::Key_Tab);
        QTest::keyClicks(focused(), QStringLiteral("Keyboard Entry"));
        save_screen(open_window(QStringLiteral("game_form")),
                    QStringLiteral("admin_keyboard_game_form_typed"));
        press(Qt::Key_Return);
        QTRY_VERIFY(open_window(QStringLiteral("game_form")) == nullptr);
        // The form has to be gone before the draft is read. The new entry is expected at the end
        // of the list, hence back().
        QCOMPARE(editor->draft()["games"].size(), before + 1);
        QCOMPARE(editor->draft()["games"].back()["name"].get<std::string>(), std::string("Keyboard Entry"));
        QCOMPARE(editor->status_text(), QString::fromUtf8(CatalogEditor::CHANGED));
        QVERIFY(dialogs->texts(dialogs::Kind::yes_no).isEmpty());  // nothing published
    }

    // The upload from the keyboard: Return on the focused "Upload file", the
    // file and target answered, the job followed to its result window.
    void upload_from_the_keyboard() {
        const std::filesystem::path file =
            std::filesystem::path(home.path().toStdString()) / "keys-cover.png";
        // The stream is a temporary, destroyed at the end of this statement, so the bytes are
        // flushed and the file closed before the upload reads it.
        std::ofstream(file, std::ios::binary) << "not really a picture, but bytes to verify";
        QPointer<QWidget> window = opened(QStringLiteral("files_window"));
        QVERIFY(window);
        QTRY_COMPARE(focused_name(), QStringLiteral("files_prefix"));
        // Five Tabs reach the button in the order given in windows_data. Six, a full turn of the
        // ring, is the limit, so a button missing from the order fails the comparison below.
        for (int stop = 0; stop < 6 && focused_name() != QLatin1String("files_upload"); ++stop)
            press(Qt::Key_Tab);
        QCOMPARE(focused_name(), QStringLiteral("files_upload"));
        // The answer for the file prompt exists only during this key press, so no later prompt can
        // pick it up.
        dialogs->file = QString::fromStdString(file.string());
        press(Qt::Key_Return);
        dialogs->file.reset();
        QCOMPARE(dialogs->last(dialogs::Kind::text).initial, QStringLiteral("downloads/keys-cover.png"));
        // Either a deleted or a hidden window counts as closed.
        QTRY_VERIFY(!window || !window->isVisible());
        QCOMPARE(app().view, QStringLiteral("Downloads"));
        QTRY_VERIFY(open_window(QStringLiteral("upload_result")) != nullptr);
        QWidget* result = open_window(QStringLiteral("upload_result"));
        // The focus can be read reliably only once the result window is active, so activation is
        // waited for first.
        QTRY_COMPARE(QApplication::activeWindow(), result);
        QCOMPARE(focused_name(), QStringLiteral("result_path"));
        QCOMPARE(qobject_cast<QLineEdit*>(focused())->text(), QStringLiteral("downloads/keys-cover.png"));
    }
};

// The generated main runs the private slots in the order they are declared, and a slot ending in
// _data supplies the rows for the slot of the same name without the ending.
QTEST_MAIN(AdminKeyboardTest)
#include "keyboard_test.moc"
