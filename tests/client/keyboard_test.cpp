// The member's screens from the keyboard alone and as a screen reader sees
// them: real key presses on the focused widget against the demo library.
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>

#include "client/library_view.hpp"
#include "client/messages.hpp"
#include "client/settings.hpp"
#include "client/shell.hpp"
#include "jobs/jobs.hpp"
#include "keys_support.hpp"
#include "member_support.hpp"
#include "transport/transport.hpp"

using namespace oxle;
using namespace oxle::test;

// Drives one signed-in client window by key presses and compares the focused widget's name, the
// spoken names and the view after each step. The cases share the server, the client and the
// library's view state, and they run in the order they are declared. The sign-in cases therefore
// come first, and everything after them needs the session they leave behind. Between cases
// cleanup() closes extra windows and makes the main window active again. The macro lets WindowKeys
// be stored in a QVariant, which the data rows of message_windows need.
Q_DECLARE_METATYPE(oxle::test::WindowKeys)

class KeyboardTest : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    // Made before the client, which is given its address, and released after it.
    std::unique_ptr<DemoLibrary> server;
    std::unique_ptr<Client> client;

    App& app() { return *client->app; }
    LibraryView& library() { return app().library_view(); }

    // Key presses reach the focused widget of the active window, so each change of window has to
    // be complete before the next key is sent.
    void activate(QWidget* window) {
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
    }

    // The focus sits on a button inside the card, not on the card itself, so this climbs the
    // parents until it meets a game_card. It gives nullptr when the focus is outside the grid or
    // nowhere.
    QWidget* focused_card() {
        for (QWidget* widget = focused(); widget; widget = widget->parentWidget())
            if (widget->objectName() == QLatin1String("game_card")) return widget;
        return nullptr;
    }
    // Empty when no card has the focus, so a comparison with a game's id fails cleanly instead of
    // reading from a null card.
    QString focused_game() {
        QWidget* card = focused_card();
        return card ? card->property("game_id").toString() : QString();
    }

    // Sets grouping, filter and search each time because the view keeps them from case to case; a
    // search left over from an earlier case would hide cards that the next one looks for.
    void show_library(bool grouped) {
        library().set_grouped(grouped);
        library().set_filter(QStringLiteral("All games"));
        library().set_search({});
        app().navigate(QStringLiteral("Library"));
        flush();
        QTRY_VERIFY(client->find<QWidget>("game_card") != nullptr);
    }

  private slots:
    void initTestCase() {
        QVERIFY(home.isValid());
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        server = std::make_unique<DemoLibrary>();
        // Built with the server's origin, so the sign-in cases here do not have to type an
        // address.
        client = std::make_unique<Client>(server->origin);
        client->window.resize(1220, 800);
        activate(&client->window);
    }
    // A failed case leaves no window behind to take the next one's keys.
    void cleanup() {
        // topLevelWidgets() returns a list of its own, so closing windows inside the loop does not
        // disturb the iteration. Some cases also call this function half way through, to clear one
        // window away before opening the next.
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window != &client->window && window->isVisible() && window->isWindow()) window->close();
        flush();
        activate(&client->window);
    }
    void cleanupTestCase() {
        // The client goes first, while the server it talks to is still running.
        client.reset();
        server.reset();
    }

    // ---- sign-in ----

    void signin_names_every_field() {
        // The two lists run in parallel: the field at index i must be spoken as the name at index
        // i.
        const QStringList fields{"origin_entry", "username_entry", "password_entry", "join_entry"};
        const QStringList names{"Server address", "Username", "Password", "Join code (new accounts only)"};
        for (int i = 0; i < fields.size(); ++i) {
            auto* field = client->find<QLineEdit>(fields[i]);
            QVERIFY(field);
            QCOMPARE(spoken(field), names[i]);
            QCOMPARE(role(field), QAccessible::EditableText);
        }
        QCOMPARE(spoken(client->find<QPushButton>("signin_button")),
                 QStringLiteral("Sign in / Join library"));
        QCOMPARE(role(client->find<QPushButton>("signin_button")), QAccessible::Button);
    }

    void signin_tab_order_follows_reading_order() {
        QCOMPARE(focused_name(), QStringLiteral("username_entry"));
        client->find<QLineEdit>("origin_entry")->setFocus(Qt::TabFocusReason);
        // tab_walk presses Tab the given number of times and returns the name focused after each
        // press; the starting widget is not in the list. Four steps from origin_entry end on
        // signin_button.
        QCOMPARE(tab_walk(4),
                 QStringList({"username_entry", "password_entry", "join_entry", "signin_button"}));
        // Starts where the first walk ended, on signin_button, and goes back over the same stops
        // to origin_entry.
        QCOMPARE(tab_walk(4, Qt::ShiftModifier),
                 QStringList({"join_entry", "password_entry", "username_entry", "origin_entry"}));
        save_screen(&client->window, QStringLiteral("keyboard_signin_focus"));
    }

    // Return in any field of the panel, or on its focused button, submits it.
    void signin_return_submits_from_every_field() {
        auto* notice = client->find<QLabel>("notice");
        // With no password the form is refused with a notice, so the panel stays up and every
        // field can be tried in turn.
        client->find<QLineEdit>("password_entry")->clear();
        for (const char* name :
             {"origin_entry", "username_entry", "password_entry", "join_entry", "signin_button"}) {
            // Wiped before each try; otherwise the notice from the field before would still be
            // there and a Return that did nothing would pass.
            notice->setText(QStringLiteral("-"));
            client->find<QWidget>(QLatin1String(name))->setFocus(Qt::TabFocusReason);
            press(Qt::Key_Return);
            QVERIFY2(notice->text() == QStringLiteral("Enter your username and password."), name);
        }
    }

    // Leaves the client signed in, which every later case relies on. The earlier cases need the
    // sign-in panel, so they have to stay ahead of this one.
    void signin_with_the_keyboard_alone() {
        client->find<QLineEdit>("username_entry")->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(focused(), server->member);
        press(Qt::Key_Tab);
        QTest::keyClicks(focused(), QLatin1String(DemoLibrary::MEMBER_PASSWORD));
        press(Qt::Key_Return);
        // The sidebar appears only after the server has answered, so this wait gets a generous
        // limit of 30 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(client->find<QWidget>("sidebar") != nullptr, 30000);
        flush();
        QVERIFY(!app().games.empty());
    }

    // ---- shell ----

    void shortcuts_switch_sections_in_sidebar_order() {
        const QStringList order = app().shell_view().section_names();
        QCOMPARE(order.size(), 6);
        // Goes from Ctrl+6 at i = 5 down to Ctrl+1 at i = 0. Adding i to Key_1 works because Qt
        // numbers the digit keys consecutively.
        for (int i = order.size() - 1; i >= 0; --i) {
            QTest::keyClick(&client->window, Qt::Key(Qt::Key_1 + i), Qt::ControlModifier);
            flush();
            QCOMPARE(app().view, order[i]);
            // The shortcut also moves the focus to the section's sidebar button, so the next Tab
            // carries on from there.
            QCOMPARE(focused_name(), QStringLiteral("nav_") + order[i]);
        }
        // Ctrl+F from another section shows the library and focuses its search.
        QTest::keyClick(&client->window, Qt::Key_3, Qt::ControlModifier);
        // The step before moved to Downloads, so this one key has to change the section as well as
        // place the focus.
        QTest::keyClick(&client->window, Qt::Key_F, Qt::ControlModifier);
        flush();
        QCOMPARE(app().view, QStringLiteral("Library"));
        QCOMPARE(focused_name(), QStringLiteral("library_search"));
    }

    void f5_refreshes_the_showing_section() {
        show_library(true);
        // A marker that no refresh writes; the expected text can then only come from the F5 below.
        app().set_status(QStringLiteral("-"));
        QTest::keyClick(&client->window, Qt::Key_F5);
        QTRY_COMPARE_WITH_TIMEOUT(
            app().status, QStringLiteral("Catalogue refreshed · %1 games").arg(app().games.size()), 30000);
    }

    void escape_clears_the_search() {
        show_library(true);
        QTest::keyClick(&client->window, Qt::Key_F, Qt::ControlModifier);
        QTest::keyClicks(focused(), QStringLiteral("harbor"));
        // The demo library has one game that matches "harbor". The wait allows for a search that
        // is applied some time after the typing.
        QTRY_COMPARE(library().filtered_games().size(), std::size_t(1));
        press(Qt::Key_Escape);
        QCOMPARE(client->find<QLineEdit>("library_search")->text(), QString());
        QTRY_COMPARE(library().filtered_games().size(), app().games.size());
        // The focus stays in the search box, so another word can be typed at once.
        QCOMPARE(focused_name(), QStringLiteral("library_search"));
    }

    // ---- the card grid ----

    void cards_are_named_for_screen_readers() {
        show_library(true);
        QWidget* harbor = nullptr;
        // Only visible cards count, since the window may hold card widgets that are not on show.
        for (QWidget* card : client->window.findChildren<QWidget*>(QStringLiteral("game_card")))
            if (card->isVisible() && card->property("game_id") == QStringLiteral("harbor-lights"))
                harbor = card;
        QVERIFY(harbor);
        // The spoken name joins title, source, version and install state, the facts a sighted
        // member reads from the card.
        QCOMPARE(spoken(harbor), QStringLiteral("Harbor Lights, hosted, 2.0.0, not installed"));
        auto* view_game = harbor->findChild<QPushButton*>(QStringLiteral("view_game"));
        // Tab lands on the button inside the card, so the button has to speak the card's full
        // name; a bare button text would not tell one game from another.
        QCOMPARE(spoken(view_game), spoken(harbor));
        QCOMPARE(role(view_game), QAccessible::Button);
        QCOMPARE(spoken(harbor->findChild<QLabel*>(QStringLiteral("cover_label"))),
                 QStringLiteral("Harbor Lights"));
        auto* header = client->find<QPushButton>("group_header");
        QVERIFY(header);
        // The name starts with the group and ends with its state, so a listener learns from the
        // header alone whether its cards are showing.
        QVERIFY2(spoken(header).startsWith(header->property("group").toString() + QStringLiteral(", ")),
                 qPrintable(spoken(header)));
        QVERIFY(spoken(header).endsWith(QStringLiteral(", expanded")));
    }

    void tab_enters_the_grid_at_the_first_card_and_leaves_it() {
        show_library(true);
        client->find<QLineEdit>("library_search")->setFocus(Qt::TabFocusReason);
        // The fourth stop is the button of a card, which means that no group header was visited on
        // the way into the grid.
        QCOMPARE(tab_walk(4),
                 QStringList({"library_filter", "library_layout", "library_refresh", "view_game"}));
        QCOMPARE(focused_game(), QStringLiteral("harbor-lights"));  // the first group is "Adventure"
        save_screen(&client->window, QStringLiteral("keyboard_library_card_focus"));
        // The grid is one stop: Tab leaves it, Shift+Tab comes back before it.
        press(Qt::Key_Tab);
        QVERIFY(focused_card() == nullptr);
        // Headers are reached with the arrows only. Were they Tab stops, a member would have to
        // pass every group to get out of the grid.
        QVERIFY(focused() && focused()->objectName() != QLatin1String("group_header"));
        // Going back enters the grid at the card that was left, and one more Shift+Tab leaves it
        // at the front.
        press(Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(focused_game(), QStringLiteral("harbor-lights"));
        press(Qt::Key_Tab, Qt::ShiftModifier);
        QCOMPARE(focused_name(), QStringLiteral("library_refresh"));
    }

    void arrows_walk_cards_and_headers_and_a_header_keeps_focus() {
        show_library(true);
        client->find<QPushButton>("library_refresh")->setFocus(Qt::TabFocusReason);
        press(Qt::Key_Tab);
        QCOMPARE(focused_game(), QStringLiteral("harbor-lights"));
        press(Qt::Key_Right);  // past the group's only card: the next group's header
        QCOMPARE(focused_name(), QStringLiteral("group_header"));
        // Kept as text and not as a widget pointer, because the header is replaced when its group
        // collapses.
        const QString second = focused()->property("group").toString();
        QVERIFY2(second.startsWith(QStringLiteral("Arcade")), qPrintable(second));
        // Down from a header goes to the first card of its group, and Up from that card returns to
        // the header.
        press(Qt::Key_Down);
        QCOMPARE(focused_game(), QStringLiteral("pixel-pilots"));
        press(Qt::Key_Up);
        QCOMPARE(focused()->property("group").toString(), second);
        // Up from the second header lands on the last card of the group above, here its only one.
        press(Qt::Key_Up);
        QCOMPARE(focused_game(), QStringLiteral("harbor-lights"));
        // Back to the Arcade header, so that the next key acts on the group and not on a card.
        press(Qt::Key_Down);
        // Collapse with Return: the focus stays on the (new) header.
        press(Qt::Key_Return);
        QVERIFY(library().collapsed(second));
        QCOMPARE(focused_name(), QStringLiteral("group_header"));
        QCOMPARE(focused()->property("group").toString(), second);
        QVERIFY(spoken(focused()).endsWith(QStringLiteral(", collapsed")));
        save_screen(&client->window, QStringLiteral("keyboard_library_header_focus"));
        press(Qt::Key_Down);  // a collapsed group is passed by
        QCOMPARE(focused_name(), QStringLiteral("group_header"));
        QVERIFY(focused()->property("group").toString() != second);
        // From the third header Up goes straight to the second: the cards of a collapsed group are
        // skipped in both directions.
        press(Qt::Key_Up);
        QCOMPARE(focused()->property("group").toString(), second);
        // Space does the same as Return on a header. It also leaves the group expanded again,
        // which matters because the cases share one view.
        press(Qt::Key_Space);
        QVERIFY(!library().collapsed(second));
        QCOMPARE(focused()->property("group").toString(), second);
    }

    void paged_grid_turns_pages_and_disables_paging_at_the_ends() {
        // The paged layout is the ungrouped one, where all found games form a single run of cards.
        show_library(false);
        auto* previous = client->find<QPushButton>("library_previous");
        auto* next = client->find<QPushButton>("library_next");
        QVERIFY(previous && next);
        QVERIFY(!previous->isEnabled());
        QVERIFY(next->isEnabled());
        client->find<QPushButton>("library_refresh")->setFocus(Qt::TabFocusReason);
        press(Qt::Key_Tab);
        QVERIFY(focused_card());
        // A page holds eight cards. Seven steps from the first card reach the eighth, still on
        // page 0; the next step turns to page 1.
        for (int i = 0; i < 7; ++i) press(Qt::Key_Right);
        QCOMPARE(library().page(), 0);
        press(Qt::Key_Right);
        QCOMPARE(library().page(), 1);
        QVERIFY(focused_card());
        // After the turn the focus is on the first card of the new page, at row 0 and column 0, so
        // the arrows go on without a Tab.
        QCOMPARE(focused_card()->property("row").toInt(), 0);
        QCOMPARE(focused_card()->property("column").toInt(), 0);
        QVERIFY(previous->isEnabled());
        // Two pages hold all the demo games, so the second is already the last and there is
        // nothing to turn to.
        QVERIFY(!client->find<QPushButton>("library_next")->isEnabled());
        // Left from the first card of a page is the mirror of the step before and goes back to
        // page 0.
        press(Qt::Key_Left);
        QCOMPARE(library().page(), 0);
        QVERIFY(focused_card());
        QVERIFY(!client->find<QPushButton>("library_previous")->isEnabled());
        // Returns the shared view to the grouped layout that the other library cases use.
        library().set_grouped(true);
    }

    // ---- details window ----

    void details_open_centred_with_the_primary_button_focused_and_escape_closes() {
        show_library(true);
        client->find<QPushButton>("library_refresh")->setFocus(Qt::TabFocusReason);
        press(Qt::Key_Tab);
        QCOMPARE(focused_game(), QStringLiteral("harbor-lights"));
        press(Qt::Key_Return);
        QTRY_VERIFY(open_window(QStringLiteral("details_window")) != nullptr);
        QWidget* details = open_window(QStringLiteral("details_window"));
        QTRY_COMPARE(QApplication::activeWindow(), details);
        // The game is not installed here, so the primary button is the one that queues the
        // installation.
        QCOMPARE(focused_name(), QStringLiteral("details_queue"));
        QVERIFY(focused()->property("primary").toBool());
        QVERIFY(centred_on(details, &client->window));
        // Centring alone could push a tall window over the edge. The frame, title bar included,
        // has to fit into the part of the screen that panels leave free.
        QVERIFY(details->screen()->availableGeometry().contains(details->frameGeometry()));
        save_screen(details, QStringLiteral("keyboard_details_focus"));
        // Closing may hide the window or delete it. A QPointer turns null on deletion, so the
        // check below can cover both outcomes without touching a dead object.
        QPointer<QWidget> alive(details);
        press(Qt::Key_Escape);
        QTRY_VERIFY(!alive || !alive->isVisible());
        // Holds only while no earlier case has queued a job, so the downloads case, which adds
        // one, has to come later.
        QCOMPARE(app().jobs->list().size(), std::size_t(0));  // closed without acting
        // Space on the card opens it too.
        activate(&client->window);
        client->find<QPushButton>("library_refresh")->setFocus(Qt::TabFocusReason);
        press(Qt::Key_Tab);
        press(Qt::Key_Space);
        QTRY_VERIFY(open_window(QStringLiteral("details_window")) != nullptr);
        QTRY_COMPARE(QApplication::activeWindow(), open_window(QStringLiteral("details_window")));
        press(Qt::Key_Escape);
        QTRY_VERIFY(open_window(QStringLiteral("details_window")) == nullptr);
        activate(&client->window);
    }

    // ---- secondary windows: one shape ----

    void windows_open_centred_and_close_on_escape_data() {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("focus");
        QTest::newRow("details") << "details_window"
                                 << "details_queue";
        QTest::newRow("changelog") << "changelog_window"
                                   << "changelog_text";
        QTest::newRow("sessions") << "sessions_window"
                                  << "session_table";
    }
    void windows_open_centred_and_close_on_escape() {
        QFETCH(QString, window);
        QFETCH(QString, focus);
        // Points into app().games and is used before anything could reload them. The loop keeps
        // the first game that has a changelog.
        const Json* changelog = nullptr;
        for (const Json& game : app().games)
            if (game.contains("changelog") && !changelog) changelog = &game;
        QVERIFY(changelog);
        if (window == QLatin1String("details_window"))
            app().game_details(demo_entry(app(), "ember-keep"));
        else if (window == QLatin1String("changelog_window"))
            app().changelog_dialog(*changelog);
        else
            app().find_screen<SettingsView>()->show_sessions();
        // Some content may have to come from the server first, hence the long limit.
        QTRY_VERIFY_WITH_TIMEOUT(open_window(window) != nullptr, 30000);
        QWidget* shown = open_window(window);
        // Checked before the focus, because the focused widget is that of the active window;
        // asking too early would give the main window's.
        QTRY_COMPARE(QApplication::activeWindow(), shown);
        QCOMPARE(focused_name(), focus);
        QVERIFY(centred_on(shown, &client->window));
        save_screen(shown, QStringLiteral("keyboard_window_") + window);
        press(Qt::Key_Escape);
        QTRY_VERIFY(open_window(window) == nullptr);
    }

    // ---- messages ----

    void messages_section_reads_in_order_and_opens_a_conversation_on_return() {
        QTest::keyClick(&client->window, Qt::Key_4, Qt::ControlModifier);
        flush();
        QCOMPARE(app().view, QStringLiteral("Messages"));
        QCOMPARE(focused_name(), QStringLiteral("nav_Messages"));
        auto* table = client->find<QTreeWidget>("messages_table");
        QVERIFY(table);
        QTRY_VERIFY(table->topLevelItemCount() > 0);
        QCOMPARE(spoken(table), QStringLiteral("Conversations"));
        QCOMPARE(spoken_columns(table), QStringList({"Subject", "Kind", "Status"}));
        check_names(client->find<QWidget>("content"));
        client->find<QWidget>("messages_new")->setFocus(Qt::TabFocusReason);
        // The walk starts at messages_new and ends on messages_refresh; two steps back then put
        // the focus on the table, where the Down below is meant to act.
        QCOMPARE(tab_walk(3), QStringList({"messages_table", "messages_open", "messages_refresh"}));
        QCOMPARE(tab_walk(2, Qt::ShiftModifier), QStringList({"messages_open", "messages_table"}));
        press(Qt::Key_Down);
        save_screen(&client->window, QStringLiteral("keyboard_messages_focus"));
        // Read before Return is pressed, so that the window's title can be checked against the row
        // that was current at that moment.
        const QString id = table->currentItem()->data(0, TICKET_ROW_ID).toString();
        press(Qt::Key_Return);
        QTRY_VERIFY(open_window(QStringLiteral("ticket_window")) != nullptr);
        QCOMPARE(open_window(QStringLiteral("ticket_window"))->windowTitle(),
                 QStringLiteral("Conversation #") + id);
        // Return on the focused "New message" opens the compose window.
        cleanup();
        // The conversation was closed by cleanup(), which also made the main window active;
        // without that the focus set here would not receive the key.
        client->find<QWidget>("messages_new")->setFocus(Qt::TabFocusReason);
        press(Qt::Key_Return);
        QTRY_VERIFY(open_window(QStringLiteral("compose_window")) != nullptr);
    }

    void message_windows_data() {
        QTest::addColumn<QString>("window");
        QTest::addColumn<WindowKeys>("keys");
        // The Tab order listed for the window ends on compose_subject, the field that has the
        // focus at the start, so it describes one full round.
        QTest::newRow("compose") << "compose_window"
                                 << WindowKeys{"compose_subject",
                                               {"compose_body", "compose_save", "compose_send",
                                                "compose_kind", "compose_subject"},
                                               "compose_subject",
                                               "compose_send"};
        // Again a full round from the reply box. This row leaves its last entry empty, unlike the
        // compose row, which names its send button there.
        QTest::newRow("conversation")
            << "ticket_window"
            << WindowKeys{
                   "ticket_reply", {"ticket_send", "ticket_transcript", "ticket_reply"}, "ticket_reply", ""};
    }
    void message_windows() {
        QFETCH(QString, window);
        QFETCH(WindowKeys, keys);
        DialogRecorder answers;  // "Enter a subject and details."
        // Opens the window named by the row and returns nullptr if that fails. QVERIFY cannot be
        // used in here, because it leaves with a plain return and this lambda has to return a
        // pointer.
        auto open = [&]() -> QWidget* {
            if (window == QLatin1String("compose_window")) {
                app().compose_ticket();
            } else {
                // A failed request becomes an empty list, and that ends in the same nullptr as a
                // library without conversations.
                const Json tickets = app().net->api("/api/v2/tickets").value_or(Json::array());
                if (tickets.empty()) return nullptr;
                app().open_ticket(tickets.front()["id"].get<std::int64_t>());
            }
            // Both windows may take a moment to appear, so the lambda waits and the caller gets a
            // window that is already open.
            if (!QTest::qWaitFor([&] { return open_window(window) != nullptr; }, HANG_MS)) return nullptr;
            return open_window(window);
        };
        QWidget* shown = open();
        QVERIFY(shown);
        QVERIFY(centred_on(shown, &client->window));
        check_window_keys(shown, keys, QStringLiteral("keyboard_window_") + window);
        // A failed check inside the helper only leaves the helper. Without this line the case
        // would go on with a window in an unknown state.
        if (QTest::currentTestFailed()) return;
        cleanup();
        // Opened a second time, so that the Escape check starts from a fresh window and not from
        // one the key checks have already used.
        check_escape_closes(open(), keys);
        std::error_code ignored;
        // Escape in the compose window leaves a draft behind, and the next case should not find
        // it. The overload with an error code does not throw when there is no file, as in the
        // conversation row.
        std::filesystem::remove(app().find_screen<MessagesView>()->draft_path(), ignored);
    }

    // Return in the reply box is a new line; Escape in the compose window
    // keeps what was typed as the draft.
    void reply_return_is_a_new_line_and_escape_keeps_the_draft() {
        const Json tickets = app().net->api("/api/v2/tickets").value_or(Json::array());
        QVERIFY(!tickets.empty());
        app().open_ticket(tickets.front()["id"].get<std::int64_t>());
        QTRY_VERIFY(open_window(QStringLiteral("ticket_window")) != nullptr);
        QTRY_COMPARE(focused_name(), QStringLiteral("ticket_reply"));
        QTest::keyClicks(focused(), QStringLiteral("first line"));
        // Return submits in the sign-in and settings fields, but this box takes several lines, so
        // the key must add one and must not send the reply.
        press(Qt::Key_Return);
        QTest::keyClicks(focused(), QStringLiteral("second line"));
        QCOMPARE(qobject_cast<QPlainTextEdit*>(focused())->toPlainText(),
                 QStringLiteral("first line\nsecond line"));
        // The window is still open, a further sign that the reply was not sent.
        QVERIFY(open_window(QStringLiteral("ticket_window")) != nullptr);
        cleanup();

        const auto draft = app().find_screen<MessagesView>()->draft_path();
        app().compose_ticket();
        QTRY_VERIFY(open_window(QStringLiteral("compose_window")) != nullptr);
        QTRY_COMPARE(focused_name(), QStringLiteral("compose_subject"));
        QTest::keyClicks(focused(), QStringLiteral("Typed without a mouse"));
        // One Tab goes from the subject to the body, so the draft gets both of its parts from the
        // keyboard.
        press(Qt::Key_Tab);
        QTest::keyClicks(focused(), QStringLiteral("Body"));
        press(Qt::Key_Escape);
        QTRY_VERIFY(open_window(QStringLiteral("compose_window")) == nullptr);
        // Read only after the window has gone, since closing it is what keeps the draft.
        const Json saved = read_json(draft, Json());
        QCOMPARE(saved.value("subject", std::string()), std::string("Typed without a mouse"));
        QCOMPARE(saved.value("body", std::string()), std::string("Body"));
        std::error_code ignored;
        // Removes the file, so a compose window opened later starts empty.
        std::filesystem::remove(draft, ignored);
    }

    // ---- downloads ----

    void downloads_empty_state_selection_and_queue_line() {
        QTest::keyClick(&client->window, Qt::Key_3, Qt::ControlModifier);
        flush();
        QCOMPARE(app().view, QStringLiteral("Downloads"));
        auto* table = client->find<QTreeWidget>("job_table");
        QVERIFY(table);
        // The headings are read through the accessibility interface and not from the widget,
        // because that is the path a screen reader takes.
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(table);
        QVERIFY(face && face->tableInterface());
        QCOMPARE(spoken(table), QStringLiteral("Downloads"));
        QStringList columns;
        for (int c = 0; c < face->tableInterface()->columnCount(); ++c)
            columns << face->tableInterface()->columnDescription(c);
        QCOMPARE(columns, QStringList({"Job", "State", "Progress", "Speed"}));
        // With no jobs the section shows its notice, and the buttons that act on a job are
        // disabled.
        QTRY_VERIFY(client->find<QWidget>("downloads_empty")->isVisible());
        const QStringList buttons{"downloads_pause", "downloads_cancel", "downloads_details"};
        for (const QString& name : buttons) QVERIFY(!client->find<QPushButton>(name)->isEnabled());
        save_screen(&client->window, QStringLiteral("keyboard_downloads_empty"));

        // Puts one job in the queue and holds it there until open() is called, so the checks on a
        // waiting job do not race against its completion.
        JobGate gate(*app().jobs);
        QTRY_COMPARE(table->topLevelItemCount(), 1);
        QTRY_VERIFY(!client->find<QWidget>("downloads_empty")->isVisible());
        QTRY_COMPARE(client->find<QLabel>("queue_label")->text(), QStringLiteral("1 job(s) in queue"));
        // A row in the table is not enough: without a selection the buttons have no job to act on
        // and stay disabled.
        for (const QString& name : buttons) QVERIFY(!client->find<QPushButton>(name)->isEnabled());
        // Tab reaches the table at its first row; Space selects it.
        client->find<QWidget>("downloads_note")->setFocus(Qt::OtherFocusReason);
        // Given with the Tab reason, so the table takes the focus as it would from a key press and
        // settles on its first row.
        table->setFocus(Qt::TabFocusReason);
        press(Qt::Key_Space);
        QCOMPARE(table->selectedItems().size(), 1);
        for (const QString& name : buttons) QVERIFY(client->find<QPushButton>(name)->isEnabled());
        save_screen(&client->window, QStringLiteral("keyboard_downloads_selected"));
        // Lets the job finish. The waits below make sure that the queue is empty again before the
        // case ends.
        gate.open();
        QTRY_VERIFY_WITH_TIMEOUT(!app().jobs->busy(), 30000);
        QTRY_COMPARE(client->find<QLabel>("queue_label")->text(), QStringLiteral("Queue is clear"));
    }

    // ---- settings ----

    void settings_return_saves_from_a_field() {
        QTest::keyClick(&client->window, Qt::Key_6, Qt::ControlModifier);
        flush();
        QCOMPARE(app().view, QStringLiteral("Settings"));
        auto* limit = client->find<QLineEdit>("settings_limit");
        QCOMPARE(spoken(limit), QStringLiteral("Download limit in KiB/s"));
        limit->setFocus(Qt::TabFocusReason);
        // The walk starts at the limit field and follows the order of the form: folder, its choose
        // button, then the tray option.
        QCOMPARE(tab_walk(3), QStringList({"settings_folder", "settings_choose", "settings_tray"}));
        save_screen(&client->window, QStringLiteral("keyboard_settings_focus"));
        limit->setFocus(Qt::TabFocusReason);
        // Selects the old value, so that typing replaces it; otherwise 64 would be added to the
        // digits already there.
        limit->selectAll();
        QTest::keyClicks(focused(), QStringLiteral("64"));
        // Clears any earlier message, so "Settings saved" can only come from the Return below.
        app().set_status(QStringLiteral("-"));
        press(Qt::Key_Return);
        QCOMPARE(app().status, QStringLiteral("Settings saved"));
        // The limit is stored as a whole number and not as the typed text; a fraction in this
        // setting would stop the client at its next start.
        QCOMPARE(app().state->settings["limit_kib"].get<int>(), 64);
    }

    // Ctrl+Q goes through the exit sequence: with no job running it ends at once.
    void ctrl_q_exits() {
        // A second client, because this one is going to exit and the shared one has to survive for
        // cleanup().
        Client leaving;
        activate(&leaving.window);
        QTest::keyClick(&leaving.window, Qt::Key_Q, Qt::ControlModifier);
        // The frame reports itself closed and the window disappears; both are waited for, since
        // the exit may take several turns of the event loop.
        QTRY_VERIFY(leaving.app->closed);
        QTRY_VERIFY(!leaving.window.isVisible());
        activate(&client->window);
    }
};

// Creates the QApplication before the test object, so the shared client's windows can be built in
// initTestCase().
QTEST_MAIN(KeyboardTest)
#include "keyboard_test.moc"
