// The collections section and the collection picker.
#include "client/collections.hpp"

#include <algorithm>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "client/details.hpp"
#include "client/dialogs.hpp"
#include "client/entry_text.hpp"
#include "client/keyboard.hpp"
#include "client/library_view.hpp"
#include "client/main.hpp"
#include "client/shell.hpp"
#include "package/catalog.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"

namespace oxle {

namespace {

// Item data role on column 0 that carries a row's collection id, written by show() and read back
// by selected_collection().
constexpr int ROW_ID = Qt::UserRole;

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// The one text form of an id, used for row data, for lookups and for building request endpoints,
// so that all three agree.
std::string id_text(const Json& record) {
    return text_of(json_member(record, "id"));
}

// Trims only for the test: a name of nothing but spaces is refused, while an accepted name goes on
// as it was typed.
bool blank(const QString& text) {
    return text.trimmed().isEmpty();
}

}  // namespace

// The callbacks handed over here capture this object, so it has to stay alive for as long as they
// can be called.
CollectionsView::CollectionsView(App& app) : app_(app) {
    app.shell_view().add_section(QStringLiteral("Collections"),
                                 {[this](QWidget* area) { show(area); }, {}, [this] { sync_collections(); }});
    app.details_window().details_collection_picker = [this](const Json& game) { collection_picker(game); };
}

// Builds the section's widgets from the list already held in app_.collections and makes no request
// itself; sync_collections() fetches the list and then navigates here to draw it again.
void CollectionsView::show(QWidget* area) {
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget(area);
    auto* bar_row = new QHBoxLayout(bar);
    bar_row->setContentsMargins(0, 0, 0, 0);
    bar_row->addWidget(
        App::label(bar, QStringLiteral("Collections belong to your Oxle account."), 10, MUTED));
    bar_row->addStretch(1);
    auto* create = app_.button(
        bar, QStringLiteral("New collection"), [this] { new_collection(); }, true);
    create->setObjectName(QStringLiteral("collection_new"));
    bar_row->addWidget(create);
    column->addWidget(bar);
    column->addSpacing(16);

    auto* table = App::table(area, QStringLiteral("collection_table"),
                             {QStringLiteral("Name"), QStringLiteral("Games")});
    table->setColumnWidth(0, 420);
    keyboard::name(table, QStringLiteral("Collections"));
    for (const Json& record : app_.collections) {
        const Json& games = json_member(record, "games");
        // A record whose "games" is missing or not an array still gets a row, with a count of 0.
        auto* item = new QTreeWidgetItem(
            table, {qtext(text_of(json_member(record, "name"))),
                    QString::number(games.is_array() ? static_cast<qulonglong>(games.size()) : 0)});
        item->setData(0, ROW_ID, qtext(id_text(record)));
    }
    column->addWidget(table, 1);
    // Held through a QPointer, so it turns null when the section's widgets are destroyed;
    // selected_collection() relies on that to report no selection.
    table_ = table;

    column->addSpacing(14);
    auto* footer = new QWidget(area);
    auto* footer_row = new QHBoxLayout(footer);
    footer_row->setContentsMargins(0, 0, 0, 0);
    footer_row->setSpacing(0);
    // The click handler copies `this` and `action` because it runs long after this helper's own
    // parameters are gone.
    auto add = [&](const char* object, const QString& text, void (CollectionsView::*action)()) {
        auto* made = app_.button(footer, text, [this, action] { (this->*action)(); });
        made->setObjectName(QLatin1String(object));
        footer_row->addWidget(made);
    };
    add("collection_browse", QStringLiteral("Browse collection"), &CollectionsView::browse_collection);
    footer_row->addSpacing(8);
    add("collection_rename", QStringLiteral("Rename"), &CollectionsView::rename_collection);
    footer_row->addSpacing(8);
    add("collection_delete", QStringLiteral("Delete collection"), &CollectionsView::delete_collection);
    footer_row->addStretch(1);
    column->addWidget(footer);
    column->addSpacing(14);

    column->addSpacing(8);
    auto* hint = App::label(
        area, QStringLiteral("Use “Add to / remove from collection” in a game’s details to edit membership."),
        10, MUTED);
    hint->setObjectName(QStringLiteral("collection_hint"));
    column->addWidget(hint);
    column->addSpacing(8);
}

// Finds the record by the id stored in the row, not by row position, so a list replaced since the
// table was built gives the current record or nothing. The result is a copy, which stays valid if
// app_.collections is replaced while a caller has a dialog open.
std::optional<Json> CollectionsView::selected_collection() const {
    if (!table_) return std::nullopt;
    const auto selected = table_->selectedItems();
    if (selected.isEmpty()) return std::nullopt;
    const std::string id = selected.first()->data(0, ROW_ID).toString().toStdString();
    for (const Json& record : app_.collections)
        if (id_text(record) == id) return record;
    return std::nullopt;
}

void CollectionsView::sync_collections() {
    // The request lambda owns its own reference to the transport, so the object lives until the
    // call ends even if app_.net is replaced meanwhile.
    std::shared_ptr<Transport> net = app_.net;
    app_.async_call([net] { return net->api(endpoints::COLLECTIONS).value_or(Json::array()); },
                    [this](Json list) {
                        // Anything other than an array is stored as an empty one, so the loops
                        // over app_.collections can count on an array.
                        app_.collections = list.is_array() ? std::move(list) : Json::array();
                        // Rebuilds only while this section is in view and a user is set. Otherwise
                        // the new list just waits for the next show().
                        if (app_.view == QStringLiteral("Collections") && !app_.user.is_null())
                            app_.navigate(QStringLiteral("Collections"));
                    });
}

// The body carries both name and games, so a caller changing one must pass the other along as it
// was: renaming sends the existing games, and the picker sends the existing name.
void CollectionsView::put_collection(const std::string& id, const QString& name, const Json& games) {
    std::shared_ptr<Transport> net = app_.net;
    const Json body{{"name", name.toStdString()}, {"games", games}};
    app_.async_call([net, id, body] { net->api(endpoints::collection(id), "PUT", body); },
                    [this] { sync_collections(); });
}

void CollectionsView::new_collection() {
    const auto answer =
        dialogs::ask_text(app_.root, QStringLiteral("New collection"), QStringLiteral("Collection name:"));
    // A cancelled prompt and a blank name both end here without a request.
    if (!answer || blank(*answer)) return;
    put_collection(endpoints::NEW_COLLECTION, *answer, Json::array());
}

void CollectionsView::browse_collection() {
    const auto record = selected_collection();
    if (!record) return;
    // The filter holds the collection's name, not its id, so two collections with the same name
    // produce the same filter text.
    app_.library_view().set_filter(QStringLiteral("Collection: ") +
                                   qtext(text_of(json_member(*record, "name"))));
    app_.navigate(QStringLiteral("Library"));
    app_.library_view().render_games(true);
}

void CollectionsView::rename_collection() {
    const auto record = selected_collection();
    if (!record) return;
    const auto answer =
        dialogs::ask_text(app_.root, QStringLiteral("Rename collection"), QStringLiteral("New name:"),
                          qtext(text_of(json_member(*record, "name"))));
    if (!answer || blank(*answer)) return;
    const Json& games = json_member(*record, "games");
    // Passes the current games along with the new name; a value that is not an array becomes an
    // empty list.
    put_collection(id_text(*record), *answer, games.is_array() ? games : Json::array());
}

void CollectionsView::delete_collection() {
    const auto record = selected_collection();
    if (!record) return;
    if (!dialogs::ask_yes_no(app_.root, QStringLiteral("Delete collection"),
                             QStringLiteral("Delete this collection? Games stay installed.")))
        return;
    std::shared_ptr<Transport> net = app_.net;
    // Copied out as a string so the request lambda does not depend on the local record, which is
    // gone once this method returns.
    const std::string id = id_text(*record);
    app_.async_call([net, id] { net->api(endpoints::collection(id), "DELETE"); },
                    [this] { sync_collections(); });
}

// Each button toggles one collection: the click edits a copy of its games list, closes the window
// and sends the result through put_collection(), which reads the list again afterwards.
void CollectionsView::collection_picker(const Json& game) {
    if (app_.collections.empty()) {
        // The prompt creates a collection with no games in it; this game is not added by that
        // step.
        new_collection();
        return;
    }
    // Copied, since the buttons use it after this method has returned and `game` may no longer
    // exist.
    const Json id = json_member(game, "id");
    auto* window = app_.window(QStringLiteral("collection_picker"),
                               QStringLiteral("Collections · ") + qtext(display_name(game)), 430, 460);
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(0);
    auto* note = App::label(window, QStringLiteral("Choose a collection to toggle this game."), 10, MUTED);
    note->setWordWrap(true);
    note->setMaximumWidth(380);
    column->addWidget(note);
    column->addSpacing(15);
    // Turns null if the window is destroyed, which the click handler checks before closing it.
    QPointer<QWidget> self(window);
    int index = 0;
    for (const Json& record : app_.collections) {
        const Json& games = json_member(record, "games");
        // Membership compares the JSON values themselves, not the text form that id_text() gives;
        // the click handler's search does the same, so the mark and the action agree.
        bool member = false;
        if (games.is_array())
            for (const Json& item : games) member = member || item == id;
        // A button takes "&" as a shortcut mark; a member's name shows as typed.
        const QString text =
            (member ? QStringLiteral("✓  ") : QStringLiteral("+  ")) +
            qtext(text_of(json_member(record, "name"))).replace(QLatin1Char('&'), QStringLiteral("&&"));
        if (index > 0) column->addSpacing(3);
        // Captures the record by value, because a sync can replace app_.collections while the
        // picker is open and a reference would then dangle.
        auto* button = app_.button(window, text, [this, self, record, id] {
            // The array test comes first, so the const lookup by key runs only when "games" is
            // present.
            Json list = json_member(record, "games").is_array() ? record["games"] : Json::array();
            // Toggles: with id 7, a list of 3 and 7 becomes just 3, and a list of just 3 becomes 3
            // and 7.
            auto found = std::find(list.begin(), list.end(), id);
            if (found != list.end())
                list.erase(found);
            else
                list.push_back(id);
            if (self) self->close();
            put_collection(id_text(record), qtext(text_of(json_member(record, "name"))), list);
        });
        // Numbers the buttons from 0 in list order. The increment happens here, after the spacing
        // test above, so the first button gets no gap before it.
        button->setObjectName(QStringLiteral("collection_pick_%1").arg(index++));
        const QString collection = qtext(text_of(json_member(record, "name")));
        // Says in words what the ✓ or + mark shows, and uses the plain name without the doubled
        // "&" of the button text.
        keyboard::name(button, member ? QStringLiteral("Remove from ") + collection
                                      : QStringLiteral("Add to ") + collection);
        column->addWidget(button);
    }
    column->addStretch(1);
    keyboard::show_centred(window, app_.root);
    // Focus goes to the first collection once the window is shown, so the keyboard can pick
    // straight away; the list is not empty at this point, so that button was created.
    if (auto* first = window->findChild<QPushButton*>(QStringLiteral("collection_pick_0")))
        first->setFocus(Qt::ActiveWindowFocusReason);
}

}  // namespace oxle
