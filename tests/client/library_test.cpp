// The library view against the reference server's demo library, and against
// catalogues set directly where the demo has no such shape.
#include <algorithm>
#include <thread>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include <httplib.h>

#include "client/dialogs.hpp"
#include "client/library_model.hpp"
#include "client/library_view.hpp"
#include "state/json.hpp"
#include "support.hpp"
#include "transport/transport.hpp"

using namespace oxle;
using namespace oxle::test;

namespace {

LibraryView& library(Client& client) {
    return client.app->library_view();
}

// processEvents() by itself leaves widgets given to deleteLater() at this same loop level, so
// their DeferredDelete events are sent first; otherwise a lookup by name could still meet a widget
// of the old view. The second call then runs what is pending for the new view, such as layout
// requests.
void flush() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// Signs in through the form as a member would, and returns once the shell is up. A failed wait
// returns from this helper alone: the failure is recorded, but the calling test carries on with
// its next statement.
void sign_in(Client& client, DemoLibrary& server) {
    client.find<QLineEdit>("origin_entry")->setText(QString::fromStdString(server.origin));
    client.find<QLineEdit>("username_entry")->setText(server.member);
    client.find<QLineEdit>("password_entry")->setText(DemoLibrary::MEMBER_PASSWORD);
    QTest::mouseClick(client.find<QPushButton>("signin_button"), Qt::LeftButton);
    // The sidebar belongs to the shell, so its presence is the sign that the login was answered
    // and the form replaced. On a timeout the notice of the sign-in form becomes the failure
    // message.
    QTRY_VERIFY2_WITH_TIMEOUT(client.find<QWidget>("sidebar") != nullptr, qPrintable(sign_in_notice(client)),
                              HANG_MS);
    flush();
}

// A client showing the shell for `games`, without a server.
void open_shell(Client& client, Json games, const QString& section = QStringLiteral("Library")) {
    // The user and the catalogue are set before shell() because the shell is built from them;
    // nothing here asks a server for either.
    client.app->user = Json{{"id", 1}, {"username", "tester"}, {"role", "member"}};
    client.app->games = std::move(games);
    client.app->shell();
    // For the default section no navigate() follows, so those tests look at the view exactly as
    // shell() built it.
    if (section != QLatin1String("Library")) client.app->navigate(section);
    flush();
}

// The extra keys are written after id and name, so an extra "name" would replace the argument. For
// example, game("z1", "Zeta", {{"categories", {"Action"}}}) gives an object with three keys.
Json game(const std::string& id, const std::string& name, Json extra = Json::object()) {
    Json entry{{"id", id}, {"name", name}};
    for (auto& [key, value] : extra.items()) entry[key] = value;
    return entry;
}

// Builds a catalogue whose name order equals its numeric order: the number is padded to four
// digits, so "game 0002" sorts before "game 0010". That holds up to 9999 entries. They share one
// category, so the grouped layout puts them under a single heading.
Json numbered(int count, const std::string& prefix = "game") {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%s %04d", prefix.c_str(), i);
        // The id is not padded, unlike the name: i = 12 gives the id "game-12" and the name "game
        // 0012".
        list.push_back(game(prefix + "-" + std::to_string(i), name, {{"categories", {"Puzzle"}}}));
    }
    return list;
}

// The ids of filtered_games, in order.
QStringList filtered_ids(Client& client) {
    QStringList out;
    for (const Json* entry : library(client).filtered_games())
        out << QString::fromStdString(text_of(entry->value("id", Json())));
    return out;
}

// Live cards of the grid frame in reading order.
std::vector<QWidget*> cards(Client& client) {
    // Reused, new or dropped cards settle in the event loop, so positions and visibility are read
    // after it has run.
    flush();
    std::vector<QWidget*> out;
    for (QWidget* card : client.find<QWidget>("grid_frame")->findChildren<QWidget*>("game_card"))
        if (card->isVisible()) out.push_back(card);
    // findChildren() returns object order, which says nothing about the place on screen. Comparing
    // (y, x) pairs puts a card at x 232, y 0 before one at x 0, y 300.
    std::sort(out.begin(), out.end(), [](QWidget* a, QWidget* b) {
        return std::make_pair(a->y(), a->x()) < std::make_pair(b->y(), b->x());
    });
    return out;
}

QStringList card_ids(Client& client) {
    QStringList out;
    for (QWidget* card : cards(client)) out << card->property("game_id").toString();
    return out;
}

// Collects the visible headings from top to bottom. Like cards(), it runs the event loop first, so
// pointers taken before the call may be stale after it.
std::vector<QPushButton*> headers(Client& client) {
    flush();
    std::vector<QPushButton*> out;
    for (QPushButton* header : client.find<QWidget>("grid_frame")->findChildren<QPushButton*>("group_header"))
        if (header->isVisible()) out.push_back(header);
    // Headings stand below one another, so y alone settles their order.
    std::sort(out.begin(), out.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
    return out;
}

// A header as the member reads it ("&&" shows one "&" on a button).
QString shown_text(QPushButton* header) {
    // text() returns a copy, so the replacement leaves the button as it is. "Racing && Sports"
    // becomes "Racing & Sports".
    return header->text().replace(QStringLiteral("&&"), QStringLiteral("&"));
}

QStringList header_texts(Client& client) {
    QStringList out;
    for (QPushButton* header : headers(client)) out << shown_text(header);
    return out;
}

// Matches the "group" property, which holds the bare name without arrow and count, so a heading is
// found whether it is open or collapsed. The result is null when no visible heading has that name.
QPushButton* header_of(Client& client, const QString& group) {
    for (QPushButton* header : headers(client))
        if (header->property("group").toString() == group) return header;
    return nullptr;
}

QString page_line(Client& client) {
    return client.find<QLabel>("page_line")->text();
}

QScrollBar* scroll_bar(Client& client) {
    return client.find<QScrollArea>("card_area")->verticalScrollBar();
}

// Delivers one wheel turn to the middle of the target and tells whether somebody accepted it.
// sendEvent() returns after the handling is done, so the event can live on the stack and be asked
// afterwards.
bool send_wheel(QWidget* target, int delta) {
    const QPointF local(target->width() / 2.0, target->height() / 2.0);
    // The pixel delta is empty and the turn is in the angle delta, as from an ordinary mouse
    // wheel, where one notch is 120. A negative value turns towards the user, which scrolls down.
    QWheelEvent wheel(local, target->mapToGlobal(local), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &wheel);
    return wheel.isAccepted();
}

// Every card fits its content: nothing of the title, status or button is cut off.
void check_cards_fit(Client& client) {
    for (QWidget* card : cards(client)) {
        QLayout* layout = card->layout();
        // A wrapping label needs more height the narrower it is, so a layout that depends on width
        // is asked for the card's real width. Other layouts give their minimum height; both totals
        // include the margins.
        const int needed = layout->hasHeightForWidth() ? layout->totalHeightForWidth(card->width())
                                                       : layout->totalMinimumSize().height();
        // The card's id is the failure message. The macro leaves this helper at the first card
        // that is too small, and the caller goes on.
        QVERIFY2(needed <= card->height(), qPrintable(card->property("game_id").toString()));
    }
}

// A server whose catalogue call fails with a detail.
class FailingServer {
  public:
    // The route is registered and the port bound before the thread starts, so origin() is right as
    // soon as the constructor returns.
    FailingServer() {
        server.Get("/api/v2/catalog", [](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
            res.set_content("{\"detail\":\"The catalogue is being rebuilt.\"}", "application/json");
        });
        // The system picks a free port, so this server can run beside the demo server and other
        // test runs.
        port = server.bind_to_any_port("127.0.0.1");
        // listen_after_bind() blocks until the server is stopped, hence a thread of its own.
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    // stop() makes the listening call return, and only then can join() finish. Destroying a
    // std::thread that is still joinable would end the whole program.
    ~FailingServer() {
        server.stop();
        thread.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  private:
    httplib::Server server;
    std::thread thread;
    int port = 0;
};

}  // namespace

// Qt Test runs the private slots in the order they are declared; a slot ending in _data fills the
// rows for the slot of the same name. The demo server is shared, while tests that need a client
// build their own.
class LibraryTest : public QObject {
    Q_OBJECT
  private slots:
    // Qt Test runs this before the other slots and skips them if it fails, so no test goes on
    // without a valid temporary folder.
    void initTestCase() {
        QVERIFY(home.isValid());
        // Set before the server and the first client exist, because a path looked up earlier would
        // lead to the real data folder of whoever runs the test.
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        server = std::make_unique<DemoLibrary>();
    }
    void cleanupTestCase() { server.reset(); }

    // ---- against the demo library ----

    void demo_library_grouped_then_grid() {
        Client client;
        sign_in(client, *server);
        QCOMPARE(client.app->view, QStringLiteral("Library"));
        QCOMPARE(client.find<QPushButton>("library_layout")->text(), QStringLiteral("Grouped"));
        QVERIFY(!client.find<QWidget>("library_footer")->isVisible());
        // More than eight games are needed for the paging steps below: nine already give (9 + 7) /
        // 8 = 2 pages.
        const int total = int(client.app->games.size());
        QVERIFY(total > 8);

        // Group headings: sorted by name, "Other Games" last, counts add up.
        const auto shown = headers(client);
        // Just the headings that exist as visible widgets are gathered, so the sum below can reach
        // the total only if every group has one.
        QVERIFY(shown.size() > 1);
        QStringList names;
        int counted = 0;
        for (QPushButton* header : shown) {
            const QString text = shown_text(header);
            // With the "&&" pairs taken out, any "&" left over would be a lone one, which a button
            // swallows to mark a shortcut letter.
            QVERIFY(!header->text().remove(QStringLiteral("&&")).contains(QLatin1Char('&')));
            QVERIFY2(text.startsWith(QStringLiteral("▾  ")), qPrintable(text));
            names << header->property("group").toString();
            // Takes what follows the last "  (" and drops the closing bracket: "▾  Action  (12)"
            // gives "12)", then "12", then 12. Text that is no number counts as 0 and so shows up
            // as a wrong sum.
            counted += text.section(QStringLiteral("  ("), -1).chopped(1).toInt();
        }
        QCOMPARE(counted, total);
        QStringList sorted = names;
        // When exactly one of the two is "Other Games", it goes last whatever its spelling would
        // say; otherwise the folded names decide. The expected order is thus worked out here and
        // not taken from the view.
        std::stable_sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
            if ((a == "Other Games") != (b == "Other Games")) return b == "Other Games";
            return library_model::fold(a.toStdString()) < library_model::fold(b.toStdString());
        });
        QCOMPARE(names, sorted);
        // The demo's Minecraft instance heads its own group; its flat "genre" entry groups under Racing.
        QVERIFY(names.contains("Minecraft"));
        QVERIFY(names.contains("Racing & Sports"));

        // Cards: PANEL card, exact cover box, placeholder letter, title, status line and button.
        const auto visible = cards(client);
        QVERIFY(!visible.empty());
        QWidget* first = visible.front();
        auto* box = first->findChild<QWidget*>("cover_box");
        QCOMPARE(box->size(), QSize(COVER_SIZE.width, COVER_SIZE.height));
        auto* cover = first->findChild<QLabel*>("cover_label");
        // Either state passes, the letter or a picture, because the test does not wait for covers
        // to arrive.
        QVERIFY(cover->text() == "O" || !cover->pixmap().isNull());
        QCOMPARE(cover->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(first->findChild<QPushButton*>("view_game")->text(), QStringLiteral("View game"));
        for (QWidget* card : visible) {
            const QString status = card->findChild<QLabel*>("card_status")->text();
            const QString id = card->property("game_id").toString();
            Json entry;
            // Looks the entry up by the id on the card, so each card is compared with its own data
            // and not with a position in the list.
            for (const Json& candidate : client.app->games)
                if (candidate["id"] == id.toStdString()) entry = candidate;
            // A Steam entry counts as available without a build of its own; any other needs a
            // build that build_for() finds.
            const bool available = !build_for(entry).is_null() || entry.value("type", "") == "steam";
            // An available entry with version "2.1" reads as the system name, two spaces, a dot,
            // two spaces and "2.1". A missing version goes through text_of() as null.
            const QString expected =
                (available ? QString::fromStdString(CURRENT_OS) : "No compatible build") + "  ·  " +
                QString::fromStdString(text_of(entry.value("version", Json())));
            QCOMPARE(status, expected);
            // The highlighted kind of button marks a game that is available, by the same rule as
            // the status text.
            QCOMPARE(card->findChild<QPushButton*>("view_game")->property("primary").toBool(), available);
            QCOMPARE(card->findChild<QLabel*>("card_title")->text(),
                     QString::fromStdString(text_of(entry.value("name", entry["id"]))));
        }
        check_cards_fit(client);
        save_screen(&client.window, "library-grouped");

        // The cover and the button both open the game's details.
        const QString first_id = first->property("game_id").toString();
        // Both clicks are on the same card, and each is expected to open a window of its own.
        QTest::mouseClick(cover, Qt::LeftButton);
        QTest::mouseClick(first->findChild<QPushButton*>("view_game"), Qt::LeftButton);
        // The details windows are children of the main window, so they are found there. The
        // comparison adds 1 for each window of this game; closing them keeps them out of the way
        // of the steps that follow.
        int opened = 0;
        for (QWidget* window : client.window.findChildren<QWidget*>("details_window")) {
            opened += window->property("game_id").toString() == first_id;
            window->close();
        }
        QCOMPARE(opened, 2);

        // The toggle names the current layout and rebuilds the view as a paged grid.
        client.find<QPushButton>("library_layout")->click();
        flush();
        QCOMPARE(client.find<QPushButton>("library_layout")->text(), QStringLiteral("Grid"));
        QVERIFY(client.find<QWidget>("library_footer")->isVisible());
        // Division rounding up: 17 games give (17 + 7) / 8 = 3 pages, 16 give 2.
        const int pages = (total + 7) / 8;
        QCOMPARE(page_line(client), QStringLiteral("%1 games  ·  Page 1 of %2").arg(total).arg(pages));
        QVERIFY(headers(client).empty());
        // The first page must be the first eight of the filtered order, so the grid is checked for
        // order as well as for count.
        QCOMPARE(card_ids(client), filtered_ids(client).mid(0, 8));
        save_screen(&client.window, "library-grid");

        // Paging: the last page holds the rest; Next on the last page and
        // Previous on the first leave the view as it is.
        for (int i = 0; i < pages + 1; ++i) client.find<QPushButton>("library_next")->click();
        // page() counts from 0, while the line in the footer counts from 1.
        QCOMPARE(library(client).page(), pages - 1);
        // With 17 games on 3 pages this compares from index 16 on, which leaves one card.
        QCOMPARE(card_ids(client), filtered_ids(client).mid((pages - 1) * 8));
        for (int i = 0; i < pages + 1; ++i) client.find<QPushButton>("library_previous")->click();
        QCOMPARE(library(client).page(), 0);

        // Under a filter other than "All games" the grid shows even when grouped.
        client.find<QPushButton>("library_layout")->click();
        // The layout is back on "Grouped" at this point; on "Grid" the visible footer below would
        // prove nothing about the filter.
        flush();
        library(client).set_filter("Installed");
        library(client).render_games(true);
        QVERIFY(client.find<QWidget>("library_footer")->isVisible());
        QVERIFY(headers(client).empty());
        // An empty result still has one page. Plain rounding up would give (0 + 7) / 8 = 0 and a
        // line reading "Page 1 of 0".
        QCOMPARE(page_line(client), QStringLiteral("0 games  ·  Page 1 of 1"));
        QCOMPARE(client.find<QLabel>("empty_label")->text(), QStringLiteral("No games match this view."));
        save_screen(&client.window, "library-empty");
        library(client).set_filter("All games");
    }

    void demo_collection_filter_and_minecraft_section() {
        Client client;
        sign_in(client, *server);
        auto* chooser = client.find<QComboBox>("library_filter");
        QStringList options;
        for (int i = 0; i < chooser->count(); ++i) options << chooser->itemText(i);
        // The four fixed filters come first, then the member's collections, each with the prefix
        // that also forms its filter name.
        QCOMPARE(options, (QStringList{"All games", "Installed", "Favourites", "Recently played",
                                       "Collection: Weekend picks"}));
        // Index 4 is the collection. Changing the index from code does not emit textActivated,
        // which Qt keeps for a choice made by the user, so the signal is emitted by hand with the
        // text now shown.
        chooser->setCurrentIndex(4);
        emit chooser->textActivated(chooser->currentText());
        flush();
        QCOMPARE(library(client).filter(), QStringLiteral("Collection: Weekend picks"));
        QStringList expected = filtered_ids(client);
        QCOMPARE(expected.size(), 3);
        QVERIFY(expected.contains("ember-keep") && expected.contains("starfall-drift"));
        // The cards must match the filtered list in order too, since a collection is shown as a
        // paged grid and not by group.
        QCOMPARE(card_ids(client), expected);

        // The Minecraft section shows only Minecraft entries, grouped under "Minecraft".
        library(client).set_filter("All games");
        client.find<QPushButton>("nav_Minecraft")->click();
        flush();
        QCOMPARE(client.find<QLabel>("heading")->text(), QStringLiteral("Minecraft"));
        const QStringList ids = filtered_ids(client);
        QVERIFY(!ids.isEmpty());
        for (const Json* entry : library(client).filtered_games()) {
            // The rule is written out again here instead of asking the app: the type says so, or
            // the name contains the word in any case. A hosted game with the word in its name
            // therefore belongs to the section.
            const bool minecraft =
                entry->value("type", "") == "minecraft" ||
                QString::fromStdString(entry->value("name", "")).toLower().contains("minecraft");
            QVERIFY(minecraft);
        }
        // The whole list is compared, so a second heading would fail, and the count must equal the
        // number of filtered entries.
        QCOMPARE(header_texts(client), QStringList{QStringLiteral("▾  Minecraft  (%1)").arg(ids.size())});
        save_screen(&client.window, "library-minecraft");
    }

    void refresh_reloads_and_failure_keeps_everything() {
        Client client;
        sign_in(client, *server);
        // The recorder collects the dialogs as text; a real modal box would wait for somebody to
        // close it.
        DialogRecorder dialogs;
        // The catalogue is copied and then emptied, so the later comparison can succeed only if
        // the refresh brought the entries back.
        const Json before = client.app->games;
        client.app->games = Json::array();
        client.find<QPushButton>("library_refresh")->click();
        // Read straight after the click, before the event loop has had a chance to apply the
        // server's answer.
        QCOMPARE(client.find<QLabel>("status_line")->text(), QStringLiteral("Refreshing catalogue…"));
        QTRY_COMPARE_WITH_TIMEOUT(client.find<QLabel>("status_line")->text(),
                                  QStringLiteral("Catalogue refreshed · %1 games").arg(before.size()),
                                  HANG_MS);
        QVERIFY(client.app->games == before);
        QCOMPARE(client.app->collections.size(), std::size_t(1));
        // The cache file is kept per account, hence the user in the call. Reading it from disk
        // shows that the refresh stored the catalogue as well as displaying it.
        const Json cached =
            read_json(client.app->state->account_file(client.app->user, "catalog.json"), Json());
        QVERIFY(cached["games"] == before);
        flush();
        QVERIFY(!cards(client).empty());

        // A failing catalogue call shows its message; nothing changes and the status stays.
        FailingServer failing;
        // Just the transport changes; the signed-in user, the catalogue and the cache stay, so
        // whatever differs afterwards comes from the failed call.
        client.app->set_net(std::make_shared<Transport>(failing.origin()));
        client.find<QPushButton>("library_refresh")->click();
        // The error arrives through the event loop, so the test waits for exactly one; it is also
        // the signal that the failed refresh has been handled.
        QTRY_COMPARE_WITH_TIMEOUT(dialogs.texts(dialogs::Kind::error).size(), qsizetype(1), HANG_MS);
        QCOMPARE(dialogs.texts(dialogs::Kind::error).front(),
                 QStringLiteral("The catalogue is being rebuilt."));
        // The status line still has the text set by the click, since a failure is reported in the
        // dialog and not here.
        QCOMPARE(client.find<QLabel>("status_line")->text(), QStringLiteral("Refreshing catalogue…"));
        QVERIFY(client.app->games == before);
        // Read from disk again, because a failed refresh must not overwrite the good copy either.
        QVERIFY(read_json(client.app->state->account_file(client.app->user, "catalog.json"),
                          Json())["games"] == before);
    }

    // ---- tables, on catalogues set directly ----

    void primary_category_table_data() {
        // Entries are given as JSON text, so each row shows the exact shape it tests, including
        // values of the wrong type. The slot below parses them.
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("group");
        QTest::newRow("keyword in categories") << R"({"id":"a","categories":["Action"]})"
                                               << "Action";
        // The spaces around the word are trimmed and its case ignored, and the heading takes its
        // own spelling: " rpg " becomes "RPG".
        QTest::newRow("one string counts as a list") << R"({"id":"a","categories":" rpg "})"
                                                     << "RPG";
        // The genre names a platform and is passed over, so the search goes on to the labels,
        // where "Puzzle" leads to the wider heading "Puzzle & Strategy".
        QTest::newRow("platform word skipped, label keyword")
            << R"({"id":"a","genre":"Windows","labels":["Puzzle"]})"
            << "Puzzle & Strategy";
        // A genre that matches no keyword becomes a heading itself. Title case starts a new word
        // after the hyphen: "sci-fi" gives "Sci-Fi".
        QTest::newRow("free genre in title case") << R"({"id":"a","genre":"sci-fi"})"
                                                  << "Sci-Fi";
        QTest::newRow("upper-case genre") << R"({"id":"a","genres":["TOWER DEFENSE"]})"
                                          << "Tower Defense";
        // Title case treats the apostrophe like any other non-letter, so the "r" after it is
        // raised as well.
        QTest::newRow("apostrophe starts a run") << "{\"id\":\"a\",\"category\":\"they're here\"}"
                                                 << "They'Re Here";
        // The accented letter counts as part of the word: it stays upper case at the front, and
        // the rest of "ÉLAN" is lowered.
        QTest::newRow("title case of a non-ASCII run") << R"({"id":"a","genre":"ÉLAN vital"})"
                                                       << "Élan Vital";
        QTest::newRow("primary_category first")
            << R"({"id":"a","primary_category":"Horror","genre":"Action"})"
            << "Horror";
        // Unlike a genre, a category helps only when it matches a keyword; "Indie" does not. The
        // genre "Games" is too general to be a heading, so nothing is left but the last group.
        QTest::newRow("free text in categories is no heading")
            << R"({"id":"a","categories":["Indie"],"genre":"Games"})"
            << "Other Games";
        QTest::newRow("only labels Indie falls through") << R"({"id":"a","name":"Quiet","labels":["Indie"]})"
                                                         << "Other Games";
        // The number, the null and the blank string are stepped over one by one, until "Casual" is
        // reached.
        QTest::newRow("non-text items skipped") << R"({"id":"a","genre":[7,null,"  ","Casual"]})"
                                                << "Casual";
        QTest::newRow("upper-case keyword") << R"({"id":"a","genre":"SPORTS"})"
                                            << "Racing & Sports";
        // Without category, genre or label the name is searched for keywords, in any case.
        QTest::newRow("name: card games") << R"({"id":"a","name":"Klondike SOLITAIRE"})"
                                          << "Card & Board";
        QTest::newRow("name: arcade") << R"({"id":"a","name":"Space Invaders DX"})"
                                      << "Arcade & Retro";
        QTest::newRow("hosted Minecraft Dungeons")
            << R"({"id":"a","type":"hosted","name":"Minecraft Dungeons"})"
            << "Minecraft";
        // The type outweighs the genre here; by the genre alone this entry would be under
        // "Action".
        QTest::newRow("minecraft type") << R"({"id":"a","type":"minecraft","genre":"Action"})"
                                        << "Minecraft";
        QTest::newRow("nothing") << R"({"id":"a"})"
                                 << "Other Games";
        QTest::newRow("steam word is no genre") << R"({"id":"a","genre":"steam","labels":["card"]})"
                                                << "Card & Board";
    }
    void primary_category_table() {
        QFETCH(QString, entry);
        QFETCH(QString, group);
        QCOMPARE(App::primary_category(Json::parse(entry.toStdString())), group);
    }

    void filters_table_data() {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("expected");
        // The text the chooser should show. It is a separate column because it can differ from the
        // filter in force, as in the row for a vanished collection.
        QTest::addColumn<QString>("chooser");
        // Catalogue order: zed, b-late, a-late, mid, gone-fav. Names order: a, b, gone, mid, Zed.
        QTest::newRow("all games, by folded name")
            << "All games" << QStringList{"a-late", "b-late", "mid", "zed"} << "All games";
        // The favourites also hold an id that is not in the catalogue; it is left out, and the
        // rest come in name order, not in the order they were marked.
        QTest::newRow("favourites") << "Favourites" << QStringList{"b-late", "zed"} << "Favourites";
        // "mid" is the newest. The other two have the same time, and "b-late" comes before
        // "a-late" in the catalogue; sorting a tie by name would turn them round.
        QTest::newRow("recently played: newest first, ties in catalogue order")
            << "Recently played" << QStringList{"mid", "b-late", "a-late"} << "Recently played";
        // The collection lists "zed" first, but the result follows the names: "a" before "Zed".
        QTest::newRow("collection") << "Collection: Picks" << QStringList{"a-late", "zed"}
                                    << "Collection: Picks";
        // The view keeps the filter it was given, while the chooser, which has no such entry,
        // falls back to "All games" and nothing is hidden.
        QTest::newRow("vanished collection restricts nothing")
            << "Collection: Gone" << QStringList{"a-late", "b-late", "mid", "zed"} << "All games";
        QTest::newRow("installed") << "Installed" << QStringList{"mid"} << "Installed";
    }
    void filters_table() {
        QFETCH(QString, filter);
        QFETCH(QStringList, expected);
        QFETCH(QString, chooser);
        Client client;
        auto& state = *client.app->state;
        state.favourites = Json{{"games", {"zed", "b-late", "not-in-catalogue"}}};
        state.recent = Json{{"games",
                             {{"a-late", {{"last_played", "2026-05-01T10:00:00"}}},
                              {"b-late", {{"last_played", "2026-05-01T10:00:00"}}},
                              {"mid", {{"last_played", "2026-06-01T08:00:00"}}}}}};
        // The installed record points to a folder that really exists, and it must go on existing
        // until the checks of this row are done.
        QTemporaryDir folder;
        state.installed =
            Json{{"games", {{"mid", {{"path", folder.path().toStdString()}, {"version", "1"}}}}}};
        client.app->collections = Json::array({{{"id", 1}, {"name", "Picks"}, {"games", {"zed", "a-late"}}}});
        // The filter is set before the shell is built, so the first rendering already uses it and
        // the chooser has to pick it up.
        library(client).set_filter(filter);
        // The last element is a plain string instead of an object. It must be dropped without
        // disturbing the others, so it appears in none of the expected lists.
        open_shell(client, Json::array({game("zed", "Zed"), game("b-late", "b"), game("a-late", "a"),
                                        game("mid", "mid"), Json("not an entry")}));
        QCOMPARE(filtered_ids(client), expected);
        QCOMPARE(client.find<QComboBox>("library_filter")->currentText(), chooser);
        // Any filter but "All games" pages, even with the toggle on "Grouped".
        const bool grouped = filter == "All games";
        QCOMPARE(client.find<QWidget>("library_footer")->isVisible(), !grouped);
        // The order of the cards is compared for paged views alone, because the grouped layout
        // arranges them by heading first.
        if (!grouped) QCOMPARE(card_ids(client), expected);
        QCOMPARE(library(client).filter(), filter);
    }

    void search_folds_and_waits_for_typing_to_pause() {
        Client client;
        library(client).set_grouped(false);  // cards in name order
        // "action" is found in the category of "z1" and inside the id "faction-wars". The entry
        // "s" has it as its genre and is still not expected, so the genre is not a field the
        // search looks in.
        open_shell(client,
                   Json::array({game("z1", "Zeta", {{"categories", {"Action"}}}),
                                game("faction-wars", "Alpha"), game("o", "Other", {{"labels", {"calm"}}}),
                                game("s", "Straße", {{"genre", "Action"}})}));
        // Spaces at both ends are trimmed and case is folded. filtered_games() works from the
        // current search text, so no rendering is needed before asking it.
        library(client).set_search("  ACTION ");
        QCOMPARE(filtered_ids(client), (QStringList{"faction-wars", "z1"}));
        library(client).set_search("STRASSE");  // full folding: ß matches ss
        QCOMPARE(filtered_ids(client), QStringList{"s"});
        library(client).set_search("'calm'");  // labels are searched in their printed form
        QCOMPARE(filtered_ids(client), QStringList{"o"});
        // Back to an empty search, so that the typing below starts from the full list of four.
        library(client).set_search({});

        auto* entry = client.find<QLineEdit>("library_search");
        // Taken before the typing. The counter must stand still while the delay runs and must have
        // risen once the filtered cards are there, which tells a held-back rendering from an
        // immediate one.
        const std::uint64_t generation = client.app->generation.load();
        QTest::keyClicks(entry, "  action ");
        // The text is taken over at once and untrimmed; what waits is the drawing of the result.
        QCOMPARE(library(client).search(), QStringLiteral("  action "));
        // Typing alone renders nothing: the delay is running.
        QVERIFY(library(client).search_timer().isActive());
        QCOMPARE(library(client).search_timer().interval(), 250);
        QCOMPARE(client.app->generation.load(), generation);
        // card_ids() runs the event loop, so this check relies on being reached within the 250 ms
        // after the last key.
        QCOMPARE(card_ids(client).size(), qsizetype(4));
        QTRY_COMPARE(card_ids(client), (QStringList{"faction-wars", "z1"}));
        QVERIFY(client.app->generation.load() > generation);
    }

    void order_is_stable_and_fully_folded() {
        Client client;
        // Entry "6" has no name and sorts as an empty string, before the others. "4" and "5" have
        // the same name, so nothing but a stable sort fixes their order.
        open_shell(client,
                   Json::array({game("1", "STRASSE b"), game("2", "straße a"), game("3", "Ärger"),
                                game("4", "apple"), game("5", "apple"), Json::object({{"id", "6"}})}));
        // "" < "apple" (twice, catalogue order) < "strasse a" < "strasse b" < "ärger" (code points).
        QCOMPARE(filtered_ids(client), (QStringList{"6", "4", "5", "2", "1", "3"}));
    }

    void an_entry_without_a_name_shows_its_id() {
        Client client;
        library(client).set_grouped(false);
        // A null name and a missing one are treated alike. Both sort as empty, so they keep their
        // catalogue order ahead of "Named", and each shows its id as the title.
        open_shell(client, Json::array({Json{{"id", "nameless"}, {"name", nullptr}}, Json{{"id", "absent"}},
                                        game("named", "Named")}));
        QStringList titles;
        for (QWidget* card : cards(client)) titles << card->findChild<QLabel*>("card_title")->text();
        QCOMPARE(titles, (QStringList{"nameless", "absent", "Named"}));
        // The details window names it alike.
        QTest::mouseClick(cards(client).front()->findChild<QPushButton*>("view_game"), Qt::LeftButton);
        auto* details = client.window.findChild<QWidget*>("details_window");
        QVERIFY(details);
        QCOMPARE(details->findChild<QLabel*>("details_title")->text(), QStringLiteral("nameless"));
        QCOMPARE(details->windowTitle(), QStringLiteral("nameless"));
        details->close();
    }

    // Names and messages from the server are shown as themselves, never as
    // markup: on cards, in the sidebar's user label and in a real error box.
    void server_text_is_never_markup() {
        Client client;
        library(client).set_grouped(false);
        // The user is set by hand instead of through open_shell(), because the user name has to
        // contain markup too.
        client.app->user = Json{{"id", 1}, {"username", "<i>tess</i>"}, {"role", "member"}};
        client.app->games =
            Json::array({game("b", "<b>Bold</b>"), game("h", "&lt;3"), game("p", "Plain & simple")});
        client.app->shell();
        flush();
        QStringList titles;
        for (QWidget* card : cards(client)) {
            auto* title = card->findChild<QLabel*>("card_title");
            QCOMPARE(title->textFormat(), Qt::PlainText);
            titles << title->text();
        }
        // Raw characters decide the order: "&" comes before "<", and both come before letters.
        // Text read as markup would have lost its tags or turned "&lt;" into "<".
        QCOMPARE(titles, (QStringList{"&lt;3", "<b>Bold</b>", "Plain & simple"}));
        auto* who = client.find<QLabel>("user_label");
        QCOMPARE(who->textFormat(), Qt::PlainText);
        QVERIFY(who->text().startsWith(QStringLiteral("<i>tess</i>")));
        // The card at index 1 is the one named "<b>Bold</b>", by the order just checked.
        QTest::mouseClick(cards(client)[1]->findChild<QPushButton*>("view_game"), Qt::LeftButton);
        auto* details = client.window.findChild<QWidget*>("details_window");
        QVERIFY(details);
        for (auto* label : details->findChildren<QLabel*>()) QCOMPARE(label->textFormat(), Qt::PlainText);
        details->close();
        save_screen(&client.window, "library-markup-names");

        // A real modal box: its text is plain, whatever the message holds.
        const auto saved = dialogs::hook();
        // With no hook set, show_error() opens a real message box. The saved hook is put back as
        // soon as the box has closed.
        dialogs::set_hook(nullptr);
        // Starts at a value other than the expected one, so the comparison at the end fails if the
        // box was never read.
        Qt::TextFormat seen = Qt::AutoText;
        QString text;
        // show_error() does not return until its box is closed, so the code that reads and closes
        // it has to be queued beforehand. The zero timer fires inside the box's own event loop.
        QTimer::singleShot(0, [&] {
            QTRY_VERIFY(QApplication::activeModalWidget() != nullptr);
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            seen = box->textFormat();
            text = box->text();
            // Closing the box lets show_error() return. The values are compared after that,
            // outside the lambda, where a failed check ends the test itself.
            box->accept();
        });
        client.app->show_error(QStringLiteral("<h1>Server says</h1> &amp; more"));
        dialogs::set_hook(saved);
        QCOMPARE(seen, Qt::PlainText);
        QCOMPARE(text, QStringLiteral("<h1>Server says</h1> &amp; more"));
    }

    void paging_eight_and_nine() {
        // Eight games fill one page exactly and nine spill over by one, the two sides of the
        // boundary.
        for (const int count : {8, 9}) {
            Client client;
            library(client).set_grouped(false);
            open_shell(client, numbered(count));
            const int pages = count == 8 ? 1 : 2;
            QCOMPARE(page_line(client), QStringLiteral("%1 games  ·  Page 1 of %2").arg(count).arg(pages));
            QCOMPARE(cards(client).size(), std::size_t(8));
            client.find<QPushButton>("library_next")->click();
            // After one click on Next, eight games still read "Page 1 of 1", while nine read "Page
            // 2 of 2"; the current page equals the page count in both cases.
            QCOMPARE(page_line(client),
                     QStringLiteral("%1 games  ·  Page %2 of %3").arg(count).arg(pages).arg(pages));
            QCOMPARE(cards(client).size(), std::size_t(count == 8 ? 8 : 1));
            // Every card of a page lies in its row and column.
            for (QWidget* card : cards(client)) {
                // Turns row and column back into the index on the page: with 4 columns, row 1 and
                // column 3 give 1 * 4 + 3 = 7, the last of eight.
                const int i = card->property("row").toInt() * library(client).columns() +
                              card->property("column").toInt();
                QVERIFY(i < 8);
            }
        }
        // An empty catalogue in the default grouped layout: the notice takes the place of headings
        // and cards.
        Client empty;
        open_shell(empty, Json::array());
        QCOMPARE(empty.find<QLabel>("empty_label")->text(), QStringLiteral("No games match this view."));
        QVERIFY(headers(empty).empty());
    }

    void columns_follow_the_width() {
        Client client;
        library(client).set_grouped(false);
        open_shell(client, numbered(8));
        // A fresh card area has no size yet: four columns.
        client.app->navigate("Library");
        // Read before flush(), because the event loop would lay out the area and replace the
        // starting value by one worked out from the real width.
        QCOMPARE(library(client).columns(), 4);
        flush();
        const int laid_out = client.find<QScrollArea>("card_area")->viewport()->width();
        // One column per full 232 pixels, held between 1 and 6: a width of 1000 gives 1000 / 232 =
        // 4.
        QCOMPARE(library(client).columns(), std::clamp(laid_out / 232, 1, 6));
        // Widths on both sides of the steps: 463 / 232 = 1 but 464 / 232 = 2, and 1391 gives 5 but
        // 1392 gives 6. The extremes are held: 100 / 232 = 0 becomes 1, and 5000 / 232 = 21
        // becomes 6.
        const struct {
            int width, columns;
        } table[] = {{231, 1}, {232, 1}, {463, 1}, {464, 2}, {1391, 5}, {1392, 6}, {5000, 6}, {100, 1}};
        for (const auto& row : table) {
            // The grid is told its width directly, so the table can use widths the window itself
            // could not take.
            library(client).resize_library_grid(row.width);
            QCOMPARE(library(client).columns(), row.columns);
            QCOMPARE(client.find<QWidget>("grid_frame")->width(), row.width);
            const auto shown = cards(client);
            QCOMPARE(shown.size(), std::size_t(8));
            for (std::size_t i = 0; i < shown.size(); ++i) {
                // Cards fill row by row: with 5 columns, the card at index 6 is in row 6 / 5 = 1,
                // column 6 % 5 = 1.
                QCOMPARE(shown[i]->property("row").toInt(), int(i) / row.columns);
                QCOMPARE(shown[i]->property("column").toInt(), int(i) % row.columns);
            }
        }
    }

    void wheel_scrolls_cards_only() {
        Client client;
        open_shell(client, numbered(60));
        QScrollBar* bar = scroll_bar(client);
        // Room to scroll, so that no step below is cut short at the end. The table's lowest point
        // is 24 + 48 + 24 + 72 = 168 pixels down.
        QVERIFY(bar->maximum() > 2000);
        QWidget* card = cards(client).front();
        // A full notch of 120 moves 24 pixels against the sign of the delta, so -360 moves 3 * 24
        // = 72. A turn of less than a notch, such as -30 or -119, still moves one whole step.
        const struct {
            int delta, moved;
        } table[] = {{-120, 24}, {-240, 48}, {-30, 24}, {-360, 72}, {120, -24}, {30, -24}, {-119, 24}};
        for (const auto& row : table) {
            const int before = bar->value();
            QVERIFY(send_wheel(card, row.delta));
            QCOMPARE(bar->value() - before, row.moved);
        }
        // The frame itself and the viewport belong to the card area too.
        int before = bar->value();
        send_wheel(client.find<QScrollArea>("card_area")->viewport(), -120);
        QCOMPARE(bar->value() - before, 24);
        // Over the sidebar, the top bar, or another window: left alone.
        before = bar->value();
        send_wheel(client.find<QWidget>("sidebar"), -120);
        send_wheel(client.find<QWidget>("library_search"), -120);
        // A window without a parent: wheel events there must not reach the library even though it
        // is in the same application.
        QWidget other;
        other.resize(200, 200);
        other.show();
        send_wheel(&other, -120);
        QCOMPARE(bar->value(), before);
        // An empty delta does not scroll down.
        send_wheel(card, 0);
        // Because a tiny turn is raised to a whole step, zero needs a rule of its own; it has no
        // direction.
        QCOMPARE(bar->value(), before);
    }

    void collapse_keeps_the_scroll_position() {
        Client client;
        Json list = Json::array();
        // Five genres of twelve games each, plus one game without a genre, make six groups, enough
        // to scroll through. The ids begin with the genre, which the card checks below rely on.
        for (const char* genre : {"Action", "Adventure", "Puzzle", "Horror", "Casual"})
            for (int i = 0; i < 12; ++i)
                list.push_back(game(std::string(genre) + std::to_string(i),
                                    std::string(genre) + " " + std::to_string(i), {{"genre", genre}}));
        list.push_back(game("plain", "Plain"));
        open_shell(client, std::move(list));
        QCOMPARE(header_texts(client).first(), QStringLiteral("▾  Action  (12)"));
        // The last heading is found while the view is still at the top, so headings exist even
        // where their cards have not been built.
        QCOMPARE(header_texts(client).last(), QStringLiteral("▾  Other Games  (1)"));
        QScrollBar* bar = scroll_bar(client);
        // "Horror" comes fourth by name, after 36 of the 61 games, so a third of the way down it
        // still lies below the top of the view.
        const int position = bar->maximum() / 3;
        bar->setValue(position);
        flush();
        // A group below the top of the view collapses and comes back; the view stays put.
        QPushButton* horror = header_of(client, "Horror");
        QVERIFY(horror);
        horror->click();
        // The groups above have not changed height, so the same scroll value still shows the same
        // place.
        QCOMPARE(bar->value(), position);
        QVERIFY(library(client).collapsed("Horror"));
        // The heading is looked up again after the click, because rendering may have replaced or
        // reassigned the button.
        QCOMPARE(shown_text(header_of(client, "Horror")), QStringLiteral("▸  Horror  (12)"));
        for (QWidget* card : cards(client))
            QVERIFY(!card->property("game_id").toString().startsWith("Horror"));
        header_of(client, "Horror")->click();
        QCOMPARE(bar->value(), position);
        QVERIFY(!library(client).collapsed("Horror"));
        QCOMPARE(shown_text(header_of(client, "Horror")), QStringLiteral("▾  Horror  (12)"));
        // The frame shows the view only: a widget's y is measured from its top.
        bar->setValue(bar->value() + header_of(client, "Horror")->y());
        // The bar was moved on by the heading's y, which brings the heading to the top and its
        // first cards into view. From value 1000 and y 400, for instance, it goes to 1400.
        bool horror_cards = false;
        for (QWidget* card : cards(client))
            horror_cards |= card->property("game_id").toString().startsWith("Horror");
        QVERIFY(horror_cards);
    }

    void large_catalogue_builds_only_visible_cards() {
        Client client;
        open_shell(client, numbered(3000));
        QScrollBar* bar = scroll_bar(client);
        const int view = client.find<QScrollArea>("card_area")->viewport()->height();
        // Run at the top, the middle and the bottom. Fewer than 100 cards for 3000 games shows
        // that they are made for the view alone, and the position checks show that there are still
        // enough of them.
        auto check_view_covered = [&] {
            const auto shown = cards(client);
            QVERIFY(!shown.empty());
            QVERIFY(shown.size() < 100);
            // The rows that intersect the view all have their cards (a group
            // header and the gaps between rows are less than a row apart);
            // the frame covers the view, so the view's top is y 0.
            const int top = 0, bottom = view;
            const int slack = 60;
            // A first card partly scrolled out has a negative y and passes. What fails is a gap of
            // more than 60 pixels above the first card or below the last.
            QVERIFY(shown.front()->y() <= top + slack);
            QVERIFY(shown.back()->y() + shown.back()->height() >= bottom - slack);
            check_cards_fit(client);
        };
        check_view_covered();
        bar->setValue(bar->maximum() / 2);
        check_view_covered();
        bar->setValue(bar->maximum());
        check_view_covered();
        // The last name is "game 2999", so its id at the very bottom shows that the scroll range
        // reaches the end of the catalogue.
        QCOMPARE(cards(client).back()->property("game_id").toString(), QStringLiteral("game-2999"));
        // The titles are in name order across the whole frame.
        save_screen(&client.window, "library-large-bottom");
    }

    // Cards of rows that scrolled away are given to the rows coming into
    // view: each must show and open its new entry, with nothing left of the old.
    void cards_reused_while_scrolling_show_their_own_entry() {
        Client client;
        Json list = numbered(600);
        // Entries the button differs on: a Steam entry is available, the
        // others have no build for this computer.
        for (std::size_t i = 0; i < list.size(); i += 3) list[i]["type"] = "steam";
        // Steps of 3 and 5 mix the cases: entry 3 is a Steam entry without a version, 5 has a
        // version only, 15 has both and 1 has neither. Anything left from a card's former entry
        // therefore shows as a mismatch.
        for (std::size_t i = 0; i < list.size(); i += 5) list[i]["version"] = "1." + std::to_string(i);
        open_shell(client, list);
        // Cards are checked by the id they carry, so the expected entry is found whatever card it
        // landed on.
        std::map<QString, Json> by_id;
        for (const Json& entry : client.app->games)
            by_id[QString::fromStdString(text_of(entry["id"]))] = entry;
        QScrollBar* bar = scroll_bar(client);
        // Half a view per step, so that some rows stay while others leave and hand over their
        // cards.
        const int step = client.find<QScrollArea>("card_area")->viewport()->height() / 2;
        QSet<QString> seen;
        for (int value = 0; value < bar->maximum() / 3; value += step) {
            bar->setValue(value);
            const auto shown = cards(client);
            QVERIFY(!shown.empty());
            for (QWidget* card : shown) {
                const QString id = card->property("game_id").toString();
                QVERIFY2(by_id.count(id), qPrintable(id));
                const Json& entry = by_id[id];
                const bool steam = entry.value("type", "") == "steam";
                QCOMPARE(card->findChild<QLabel*>("card_title")->text(),
                         QString::fromStdString(text_of(entry["name"])));
                QCOMPARE(
                    card->findChild<QLabel*>("card_status")->text(),
                    (steam ? QString::fromStdString(CURRENT_OS) : QStringLiteral("No compatible build")) +
                        "  ·  " + QString::fromStdString(text_of(entry.value("version", Json()))));
                auto* view_game = card->findChild<QPushButton*>("view_game");
                QCOMPARE(view_game->property("primary").toBool(), steam);
                // The look follows the button's kind on a reused card too.
                const QColor face = view_game->palette().color(QPalette::Button);
                QCOMPARE(face.name(), QString::fromLatin1(steam ? GREEN : RAISED));
                const auto covers = card->findChildren<QLabel*>("cover_label");
                // Exactly one cover label: refilling a card must replace its cover and not add a
                // second on top.
                QCOMPARE(covers.size(), qsizetype(1));
                QCOMPARE(covers.front()->text(), QStringLiteral("O"));
                // The font sizes are checked on each pass, since a card that is styled anew for
                // its next entry must end up looking like a fresh one.
                QCOMPARE(covers.front()->font().pointSize(), 38);
                QCOMPARE(card->findChild<QLabel*>("card_title")->font().pointSize(), 11);
                QCOMPARE(card->findChild<QLabel*>("card_status")->font().pointSize(), 9);
                seen.insert(id);
            }
            check_cards_fit(client);
        }
        // The scroll went well past the cards first made.
        QVERIFY(seen.size() > 60);

        // A reused card's cover and button open the entry it shows now.
        QWidget* last = cards(client).back();
        // The id is read before the clicks, as the card's present entry; a click handler still
        // tied to an earlier entry would open another game.
        const QString id = last->property("game_id").toString();
        QTest::mouseClick(last->findChild<QLabel*>("cover_label"), Qt::LeftButton);
        QTest::mouseClick(last->findChild<QPushButton*>("view_game"), Qt::LeftButton);
        QStringList opened;
        for (QWidget* window : client.window.findChildren<QWidget*>("details_window")) {
            opened << window->property("game_id").toString();
            window->close();
        }
        // Exactly two windows, both for this entry; one more would mean that an old connection was
        // still answering.
        QCOMPARE(opened, QStringList({id, id}));
    }

    // Qt caps a widget's height at 16,777,215 pixels; the grid spans far more
    // and its last card is still reached from the keyboard and opened.
    void the_last_of_200000_games_is_reached_at_the_minimum_width() {
        Client client;
        // The smallest window gives the fewest columns, hence the most rows and the tallest grid.
        client.window.resize(client.window.minimumSize());
        Json list = Json::array();
        // The numbers run from 1000000 to 1199999, the same length throughout, so sorting the
        // names as text keeps them in numeric order and "g199999" comes last.
        for (int i = 0; i < 200000; ++i)
            list.push_back(
                Json{{"id", "g" + std::to_string(i)}, {"name", "G " + std::to_string(1000000 + i)}});
        open_shell(client, std::move(list));
        // A new card area starts with four columns until it has a size, so fewer than four means
        // that the narrow width has taken effect.
        QTRY_VERIFY(library(client).columns() < 4);
        QScrollBar* bar = scroll_bar(client);
        // Three columns make 66,667 rows, so rows of about 252 pixels are enough to pass the
        // limit. The scroll bar has to count the full height although no single widget can have
        // it.
        QVERIFY2(bar->maximum() > QWIDGETSIZE_MAX, qPrintable(QString::number(bar->maximum())));
        // End on the scroll bar, as the member presses it.
        bar->setFocus();
        QTest::keyClick(bar, Qt::Key_End);
        QCOMPARE(bar->value(), bar->maximum());
        flush();
        const auto shown = cards(client);
        QVERIFY(!shown.empty());
        QWidget* last = shown.back();
        QCOMPARE(last->property("game_id").toString(), QStringLiteral("g199999"));
        const QRect view = client.find<QScrollArea>("card_area")->viewport()->rect();
        // The card's place is converted to viewport coordinates, because the whole card has to be
        // inside the visible area and not merely exist.
        const QRect place(last->mapTo(client.find<QScrollArea>("card_area")->viewport(), QPoint(0, 0)),
                          last->size());
        QVERIFY2(view.contains(place), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                      .arg(place.x())
                                                      .arg(place.y())
                                                      .arg(place.width())
                                                      .arg(place.height())));
        save_screen(&client.window, "library-200000-end");
        // The wheel goes back up from the end and the keyboard comes down again.
        QVERIFY(send_wheel(last, 120));
        // One notch back from the very end moves 24 pixels as it does elsewhere, so the step is
        // not lost or coarsened by the huge range.
        QCOMPARE(bar->value(), bar->maximum() - 24);
        QTest::keyClick(bar, Qt::Key_End);
        // The card is fetched again after scrolling, since the earlier pointer may by now show
        // another entry or none.
        QTest::mouseClick(cards(client).back()->findChild<QPushButton*>("view_game"), Qt::LeftButton);
        QStringList opened;
        for (QWidget* window : client.window.findChildren<QWidget*>("details_window")) {
            opened << window->property("game_id").toString();
            window->close();
        }
        QCOMPARE(opened, QStringList({QStringLiteral("g199999")}));
    }

    void long_titles_fit_their_cards() {
        Client client;
        // The long runs of "W", "i" and "9" have no space to break at, while the rest of the title
        // wraps: the hard cases for a height worked out from the width. The short entry checks the
        // same rule at the other extreme.
        open_shell(client, Json::array({game("long",
                                             std::string(40, 'W') + " " + std::string(60, 'i') +
                                                 " a very long title that wraps over several lines",
                                             {{"version", std::string(80, '9')}}),
                                        game("short", "S")}));
        check_cards_fit(client);
    }

  private:
    // Declared before the server, so it is destroyed after it and the folder outlasts whatever
    // still uses it.
    QTemporaryDir home;
    std::unique_ptr<DemoLibrary> server;
};

// Creates the QApplication before the test object, as widgets need. The moc output is included
// below because a Q_OBJECT class defined in a source file has to be complete before its generated
// code.
QTEST_MAIN(LibraryTest)
#include "library_test.moc"
