// The collections section and the picker of the details window, against the
// reference server: real requests, real clicks on the table and the buttons,
// prompts answered through the dialog hook.
#include <deque>

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>

#include "client/collections.hpp"
#include "client/details.hpp"
#include "client/library_view.hpp"
#include "member_support.hpp"
#include "transport/transport.hpp"

using namespace oxle;
using namespace oxle::test;

namespace {

// Answers text prompts from a list (an empty optional cancels), yes/no with
// `yes`, and keeps every request.
struct Prompts {
    // Keeps the requests in the order they came, so back() is the latest prompt.
    std::vector<dialogs::Request> asked;
    // Consumed from the front, one entry for each text prompt. {nullopt, "   "} cancels the first
    // prompt and answers the second with blanks.
    std::deque<std::optional<QString>> texts;
    bool yes = true;
    Prompts() {
        // The hook captures this, so the object must stay where it is while the hook is set, and
        // the destructor has to remove the hook.
        dialogs::set_hook([this](const dialogs::Request& request) {
            asked.push_back(request);
            if (request.kind == dialogs::Kind::text) {
                // A prompt the test did not prepare for counts as cancelled, so it cannot block
                // the run.
                if (texts.empty()) return dialogs::Answer{};
                auto next = texts.front();
                texts.pop_front();
                return next ? dialogs::Answer{true, *next} : dialogs::Answer{};
            }
            return dialogs::Answer{yes, {}};
        });
    }
    ~Prompts() { dialogs::set_hook(nullptr); }
    // Gives "title|text" for each request of one kind, such as "New collection|Collection name:",
    // so that one comparison covers both parts and the number of prompts.
    QStringList of(dialogs::Kind kind) const {
        QStringList out;
        for (const auto& request : asked)
            if (request.kind == kind) out << request.title + "|" + request.text;
        return out;
    }
};

// One "name|count" string for each row from top to bottom, for example "Keep|0".
QStringList table_rows(QTreeWidget* table) {
    QStringList out;
    for (int i = 0; i < table->topLevelItemCount(); ++i)
        out << table->topLevelItem(i)->text(0) + "|" + table->topLevelItem(i)->text(1);
    return out;
}

// Clicks a row once the freshly built table has been laid out.
void click_row(QTreeWidget* table, int row) {
    QTreeWidgetItem* item = table->topLevelItem(row);
    QVERIFY(item);
    // An item has no usable rectangle until the table is laid out, and a click outside the
    // viewport would miss it, hence the wait for its centre to be inside.
    QTRY_VERIFY(table->isVisible() &&
                table->viewport()->rect().contains(table->visualItemRect(item).center()));
    // Item rectangles are in viewport coordinates, so the click goes to the viewport and not to
    // the table itself.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualItemRect(item).center());
    QVERIFY(item->isSelected());
}

}  // namespace

// One member stays signed in throughout. The tests are kept apart by set_collections(), with which
// they first replace what the server holds; the expected rows and indexes rely on that.
class CollectionsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<DemoLibrary> server;
    std::unique_ptr<Client> client;
    QTemporaryDir home;

    App& app() { return *client->app; }
    CollectionsView& view() { return *app().find_screen<CollectionsView>(); }

    // Looked up on each call, because the table may have been rebuilt since the last one; a
    // pointer kept across a change could dangle.
    QTreeWidget* table() { return client->find<QTreeWidget>("collection_table"); }
    void click(const char* name) {
        auto* button = client->find<QPushButton>(name);
        // Prints the button's name on failure, since many tests come through here.
        QVERIFY2(button, name);
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // Replaces the member's collections on the server by `records`
    // (name, games) and waits until the client has read them.
    void set_collections(const std::vector<std::pair<std::string, Json>>& records) {
        auto net = app().net;
        // Old records go first, so the new ones end up at the indexes 0, 1 and so on, in the order
        // given, which the tests use to address them.
        for (const Json& old : net->api("/api/v2/collections").value_or(Json::array()))
            net->api("/api/v2/collections/" + text_of(old["id"]), "DELETE");
        // A PUT to id 0 creates a collection; a real id changes an existing one.
        for (const auto& [name, games] : records)
            net->api("/api/v2/collections/0", "PUT", Json{{"name", name}, {"games", games}});
        synced();
    }
    // Reads the list again and waits for the reply.
    void synced() {
        // The server's list is read directly first, as the measure for the client's copy, which
        // arrives later through the event loop.
        const auto expected = app().net->api("/api/v2/collections").value_or(Json::array());
        view().sync_collections();
        QTRY_VERIFY_WITH_TIMEOUT(app().collections == expected, HANG_MS);
    }
    // Bypasses the client's copy, so a test can tell what was really stored from what is merely
    // displayed.
    Json server_list() { return app().net->api("/api/v2/collections").value_or(Json::array()); }

  private slots:
    void initTestCase() {
        QVERIFY(home.isValid());
        // Set before the client is built, so that its data lands in the temporary directory.
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        server = std::make_unique<DemoLibrary>();
        client = std::make_unique<Client>(server->origin);
        sign_in_member(*client, *server);
        QVERIFY(app().find_screen<CollectionsView>());
    }
    // Closes leftover details windows and pickers but spares the main window, which all tests
    // share.
    void cleanup() {
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window != &client->window && window->isVisible()) window->close();
    }
    void cleanupTestCase() {
        // The client goes before the server it is connected to.
        client.reset();
        server.reset();
    }

    void details_button_without_collections_asks_for_a_new_one() {
        Prompts prompts;
        set_collections({});
        app().game_details(demo_entry(app(), "ember-keep"));
        QWidget* details = open_window(QStringLiteral("details_window"));
        QVERIFY(details);
        auto* button = details->findChild<QPushButton*>("details_collection");
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("Add to / remove from collection"));
        // Cancels the prompt that the click is about to raise.
        prompts.texts = {std::nullopt};
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(prompts.of(dialogs::Kind::text), QStringList{"New collection|Collection name:"});
        // With no collection to choose from, the picker must not open at all, not even after the
        // prompt.
        QCOMPARE(open_windows(QStringLiteral("collection_picker")), 0);
        synced();
        QVERIFY(app().collections.empty());
    }

    // The name is stored exactly as typed: blanks around it stay, and markup is kept as plain
    // characters. Only a name that is empty or all blanks is dropped.
    void new_collection_names_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");  // empty: nothing sent
        QTest::newRow("only spaces") << "    "
                                     << "";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("surrounding spaces kept") << "  Weekend  "
                                                 << "  Weekend  ";
        QTest::newRow("markup as text") << "<b>Bold</b> &lt;3"
                                        << "<b>Bold</b> &lt;3";
    }
    void new_collection_names() {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        Prompts prompts;
        set_collections({});
        app().navigate(QStringLiteral("Collections"));
        // Filled before the click, because the hook takes the answer from here when the prompt
        // comes.
        prompts.texts = {typed};
        click("collection_new");
        QCOMPARE(prompts.of(dialogs::Kind::text), QStringList{"New collection|Collection name:"});
        // Nothing is expected to change here, so there is no event to wait for. Reading the list
        // again and finding it empty shows that no collection was created.
        if (stored.isEmpty()) {
            synced();
            QVERIFY(server_list().empty());
            return;
        }
        // A new collection starts without games, hence the count 0.
        QTRY_COMPARE_WITH_TIMEOUT(table_rows(table()), QStringList{stored + "|0"}, HANG_MS);
        QCOMPARE(QString::fromStdString(server_list()[0]["name"].get<std::string>()), stored);
        QVERIFY(prompts.of(dialogs::Kind::error).isEmpty());
    }

    void section_layout_and_buttons_without_selection() {
        Prompts prompts;
        // Two collections share a name on purpose, so a selection made by name could not tell them
        // apart.
        set_collections({{"Favourites of the week", Json{"ember-keep", "lumen-caves"}},
                         {"Same name", Json::array()},
                         {"Same name", Json{"starfall-drift"}}});
        app().navigate(QStringLiteral("Collections"));
        QCOMPARE(table()->headerItem()->text(0), QStringLiteral("Name"));
        QCOMPARE(table()->headerItem()->text(1), QStringLiteral("Games"));
        QCOMPARE(table_rows(table()),
                 (QStringList{"Favourites of the week|2", "Same name|0", "Same name|1"}));
        QCOMPARE(
            client->find<QLabel>("collection_hint")->text(),
            QStringLiteral("Use “Add to / remove from collection” in a game’s details to edit membership."));
        save_screen(&client->window, "collections");
        // With no row selected the three buttons must do nothing: no prompt comes up, the section
        // stays open and all three rows remain.
        for (const char* name : {"collection_browse", "collection_rename", "collection_delete"}) click(name);
        QVERIFY(prompts.asked.empty());
        QCOMPARE(app().view, QStringLiteral("Collections"));
        QCOMPARE(table()->topLevelItemCount(), 3);
        // The second of two same-named rows is the one selected.
        click_row(table(), 2);
        QCOMPARE(text_of(view().selected_collection().value()["games"][0]), std::string("starfall-drift"));
    }

    // The columns hold the target collection's games as JSON text: at the start, after one press
    // and after a second. The order counts, as an added game goes to the end.
    void picker_toggles_twice_data() {
        QTest::addColumn<QString>("before_text");
        QTest::addColumn<QString>("after_first");
        QTest::addColumn<QString>("after_second");
        QTest::newRow("added, then removed") << "[]"
                                             << R"(["ember-keep"])"
                                             << "[]";
        QTest::newRow("added after others, then removed") << R"(["lumen-caves"])"
                                                          << R"(["lumen-caves","ember-keep"])"
                                                          << R"(["lumen-caves"])";
        QTest::newRow("removed, then added at the end") << R"(["ember-keep","lumen-caves"])"
                                                        << R"(["lumen-caves"])"
                                                        << R"(["lumen-caves","ember-keep"])";
        // Only the first occurrence goes at each press. From ember, lumen, ember the first press
        // leaves lumen, ember, and the second leaves lumen.
        QTest::newRow("listed twice loses one occurrence a press")
            << R"(["ember-keep","lumen-caves","ember-keep"])"
            << R"(["lumen-caves","ember-keep"])"
            << R"(["lumen-caves"])";
    }
    void picker_toggles_twice() {
        QFETCH(QString, before_text);
        QFETCH(QString, after_first);
        QFETCH(QString, after_second);
        Prompts prompts;
        // "Other" sits at index 0 and is never pressed; it shows that a press changes only the
        // collection it belongs to.
        set_collections(
            {{"Other", Json{"starfall-drift"}}, {"Target", Json::parse(before_text.toStdString())}});
        const Json game = demo_entry(app(), "ember-keep");
        const QStringList expected{after_first, after_second};
        for (int round = 0; round < 2; ++round) {
            // Whether the game is listed now decides which mark the button must show, the tick or
            // the plus, so the expectation follows the server in both rounds.
            const Json games = server_list()[1]["games"];
            const bool present = std::find(games.begin(), games.end(), Json("ember-keep")) != games.end();
            app().game_details(game);
            QWidget* details = open_window(QStringLiteral("details_window"));
            QVERIFY(details);
            QTest::mouseClick(details->findChild<QPushButton*>("details_collection"), Qt::LeftButton);
            // A QPointer turns null when the picker is destroyed, which the wait below uses to see
            // that the press closed it.
            QPointer<QWidget> picker = open_window(QStringLiteral("collection_picker"));
            QVERIFY(picker);
            QCOMPARE(picker->windowTitle(), QStringLiteral("Collections · Ember Keep"));
            auto* other = picker->findChild<QPushButton*>("collection_pick_0");
            auto* target = picker->findChild<QPushButton*>("collection_pick_1");
            QCOMPARE(other->text(), QStringLiteral("+  Other"));
            QCOMPARE(target->text(), (present ? QStringLiteral("✓  ") : QStringLiteral("+  ")) + "Target");
            if (present) save_screen(picker, "collection-picker");
            // The details window is closed before the press, so the picker has to work without the
            // window that opened it.
            details->close();
            // Taken before the press, so that the wait for a different list cannot miss the
            // change.
            const Json old = server_list();
            QTest::mouseClick(target, Qt::LeftButton);
            QTRY_VERIFY(picker.isNull());
            QTRY_VERIFY_WITH_TIMEOUT(server_list() != old, HANG_MS);
            // The next round opens its picker from the client's copy, so that has to catch up with
            // the server first.
            QTRY_VERIFY_WITH_TIMEOUT(app().collections == server_list(), HANG_MS);
            QCOMPARE(dumped(server_list()[1]["games"]), expected[round]);
        }
        // The untouched collection still holds its one game after both rounds.
        QCOMPARE(dumped(server_list()[0]["games"]), QStringLiteral(R"(["starfall-drift"])"));
        QVERIFY(prompts.asked.empty());
    }

    void rename_keeps_games_and_a_failure_keeps_the_table() {
        Prompts prompts;
        set_collections({{"Old name", Json{"ember-keep"}}});
        app().navigate(QStringLiteral("Collections"));
        click_row(table(), 0);
        prompts.texts = {QStringLiteral("New name")};
        click("collection_rename");
        QVERIFY(!prompts.asked.empty());
        // The prompt must start with the present name, so that it can be edited instead of typed
        // anew.
        QCOMPARE(prompts.asked.back().initial, QStringLiteral("Old name"));
        QTRY_COMPARE_WITH_TIMEOUT(table_rows(table()), QStringList{"New name|1"}, HANG_MS);
        // The rename must carry the games along; sending only the name could lose them.
        QCOMPARE(dumped(server_list()[0]["games"]), QStringLiteral(R"(["ember-keep"])"));

        // A name the server refuses: its message, and the table as it was.
        click_row(table(), 0);
        prompts.texts = {QString(300, QLatin1Char('x'))};
        // Turns null if the table is destroyed. Finding it still set after the refusal shows that
        // the failure did not rebuild the table.
        QPointer<QTreeWidget> shown = table();
        click("collection_rename");
        QTRY_VERIFY_WITH_TIMEOUT(!prompts.of(dialogs::Kind::error).isEmpty(), HANG_MS);
        QCOMPARE(prompts.of(dialogs::Kind::error),
                 QStringList{"Oxle Library|Collection names are limited to 200 bytes."});
        QVERIFY(shown);
        QCOMPARE(table_rows(table()), QStringList{"New name|1"});
        // A cancelled or blank answer sends nothing.
        prompts.texts = {std::nullopt, QStringLiteral("   ")};
        click_row(table(), 0);
        // Two presses use up the two prepared answers, first the cancellation and then the blanks,
        // on the same selected row.
        click("collection_rename");
        click("collection_rename");
        // Lets the client and the server agree before the name is checked.
        synced();
        QCOMPARE(QString::fromStdString(server_list()[0]["name"].get<std::string>()),
                 QStringLiteral("New name"));
    }

    void deleting_the_browsed_collection_leaves_all_games() {
        Prompts prompts;
        set_collections({{"Racing", Json{"starfall-drift"}}, {"Keep", Json::array()}});
        app().navigate(QStringLiteral("Collections"));
        click_row(table(), 0);
        // Browsing leads to the Library section with the filter set to this collection, which
        // holds one game.
        click("collection_browse");
        QCOMPARE(app().view, QStringLiteral("Library"));
        QCOMPARE(app().library_view().filter(), QStringLiteral("Collection: Racing"));
        QCOMPARE(client->find<QComboBox>("library_filter")->currentText(),
                 QStringLiteral("Collection: Racing"));
        QCOMPARE(app().library_view().filtered_games().size(), std::size_t(1));
        save_screen(&client->window, "collections-browse");

        app().navigate(QStringLiteral("Collections"));
        click_row(table(), 0);
        // Declined first: both collections must still be on the server afterwards.
        prompts.yes = false;
        click("collection_delete");
        QCOMPARE(prompts.of(dialogs::Kind::yes_no),
                 QStringList{"Delete collection|Delete this collection? Games stay installed."});
        synced();
        QCOMPARE(server_list().size(), std::size_t(2));
        prompts.yes = true;
        // The row is selected again, as the table may have been rebuilt in the meantime.
        click_row(table(), 0);
        click("collection_delete");
        QTRY_COMPARE_WITH_TIMEOUT(table_rows(table()), QStringList{"Keep|0"}, HANG_MS);
        app().navigate(QStringLiteral("Library"));
        // The stored filter still names the deleted collection, but the box falls back to "All
        // games" and no game is hidden. A filter without a matching collection must not leave the
        // library empty.
        QCOMPARE(app().library_view().filter(), QStringLiteral("Collection: Racing"));
        QCOMPARE(client->find<QComboBox>("library_filter")->currentText(), QStringLiteral("All games"));
        QCOMPARE(app().library_view().filtered_games().size(), app().games.size());
        // Resets the stale filter, because the client is shared with the tests that follow.
        app().library_view().set_filter(QStringLiteral("All games"));
    }

    // The shape names the one thing that is wrong in the request; status and detail are the answer
    // the server must give. A foreign id and an unknown id get the same answer, so the reply does
    // not tell whether the collection exists.
    void server_refuses_bad_requests_data() {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("detail");
        QTest::newRow("another member's collection") << "foreign" << 404 << "Collection not found.";
        QTest::newRow("empty name") << "empty" << 400 << "Give the collection a name.";
        QTest::newRow("name over 200 bytes") << "long" << 400 << "Collection names are limited to 200 bytes.";
        QTest::newRow("game ids not text")
            << "numbers" << 400 << "\"games\" must be a list of game ids of at most 128 bytes.";
        QTest::newRow("unknown id") << "unknown" << 404 << "Collection not found.";
    }
    void server_refuses_bad_requests() {
        QFETCH(QString, shape);
        QFETCH(int, status);
        QFETCH(QString, detail);
        // The member's own collection is the target of the malformed bodies and the witness at the
        // end that nothing was changed.
        set_collections({{"Mine", Json::array()}});
        const std::string mine = text_of(server_list()[0]["id"]);
        // A second member owns a collection of their own.
        Transport other(server->origin);
        // The join code is good for one account: join once, sign in after.
        static bool joined = false;
        other.login("other-member", "other-pass-123", joined ? "" : DemoLibrary::JOIN_CODE);
        joined = true;
        // Runs once for each data row and adds another "Theirs" each time; the first in the list
        // is enough for the test.
        other.api("/api/v2/collections/0", "PUT", Json{{"name", "Theirs"}, {"games", Json::array()}});
        const std::string theirs = text_of(other.api("/api/v2/collections").value()[0]["id"]);
        other.logout();
        // Begins as a valid rename of the member's own collection. Each shape then spoils a single
        // part, so the refusal can have only that cause.
        std::string path = "/api/v2/collections/" + mine;
        Json body{{"name", "Renamed"}, {"games", Json::array()}};
        if (shape == "foreign") path = "/api/v2/collections/" + theirs;
        if (shape == "unknown") path = "/api/v2/collections/987654";
        if (shape == "empty") body["name"] = "";
        // One byte over the limit of 200, the smallest length that must be refused.
        if (shape == "long") body["name"] = std::string(201, 'n');
        if (shape == "numbers") body["games"] = Json{1, 2};
        try {
            app().net->api(path, "PUT", body);
            // Reached only if no exception came; a request that goes through is the failure here.
            QFAIL("the server accepted it");
        } catch (const ApiError& refused) {
            // Both are compared, because two different refusals can share a status: an empty name
            // and a long one each give 400.
            QCOMPARE(refused.status, status);
            QCOMPARE(QString::fromUtf8(refused.what()), detail);
        }
        // A refused request must leave no trace: the name is still "Mine" and not "Renamed".
        QCOMPARE(QString::fromStdString(server_list()[0]["name"].get<std::string>()), QStringLiteral("Mine"));
    }
};

QTEST_MAIN(CollectionsTest)
#include "collections_test.moc"
