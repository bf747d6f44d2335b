// The messages section and opening a conversation.
#include "client/messages.hpp"

#include <optional>

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "client/details.hpp"
#include "client/keyboard.hpp"
#include "client/main.hpp"
#include "client/reply_memory.hpp"
#include "client/shell.hpp"
#include "state/state.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"

namespace oxle {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// The rows of a ticket list reply; nothing for a reply that is no list.
std::optional<DetachedRows> ticket_rows(Json list) {
    if (!list.is_array()) return std::nullopt;
    // DetachedRows owns the items until a table adopts them, so an exception or a dropped result
    // deletes them instead of leaking them.
    DetachedRows rows;
    rows.reserve(qsizetype(list.size()));
    for (Json& ticket : list) {
        auto* item = new QTreeWidgetItem(QStringList{qtext(json_text(ticket, "subject")),
                                                     qtext(json_text(ticket, "kind")),
                                                     qtext(json_text(ticket, "status"))});
        item->setData(0, TICKET_ROW_ID, qtext(json_text(ticket, "id")));
        rows.add(item);
        // Frees this entry's JSON at once, so the tree shrinks as the rows grow and the two are
        // not held in full together.
        ticket = Json();
    }
    // The emptied array goes before release_freed_memory runs, so that its storage can be handed
    // back too.
    list = Json();
    release_freed_memory();
    return rows;
}

// A ticket list as the view takes it: its rows, and when the server sent only
// the newest of them, the sentence that says so.
struct TicketList {
    // No value means the reply was no list and leads to an error message; a value without rows is
    // a valid, empty list.
    std::optional<DetachedRows> rows;
    // Empty when there is nothing to say, which leaves the label hidden.
    QString capped;
};

}  // namespace

MessagesView::MessagesView(App& app) : app_(app) {
    app.shell_view().add_section(QStringLiteral("Messages"), {[this](QWidget* area) { show(area); }, {}, {}});
    // The hook passes the game's id along, so the compose window opens for that game with the kind
    // "bug" and not from the saved draft.
    app.details_window().details_report_problem = [this](const Json& game) {
        app_.compose_ticket(QStringLiteral("bug"), qtext(json_text(game, "id")));
    };
}

std::filesystem::path MessagesView::draft_path() const {
    return app_.state->account_file(app_.user, "draft.json");
}

// Builds the widgets first and fills the table later: the list is fetched on a background thread,
// and its reply is applied only if this same build of the section is still on screen.
void MessagesView::show(QWidget* area) {
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget(area);
    auto* bar_row = new QHBoxLayout(bar);
    bar_row->setContentsMargins(0, 0, 0, 0);
    auto* hint =
        App::label(bar, QStringLiteral("Private conversations with your library administrator."), 10, MUTED);
    hint->setObjectName(QStringLiteral("messages_hint"));
    bar_row->addWidget(hint);
    bar_row->addStretch(1);
    auto* compose = app_.button(
        bar, QStringLiteral("New message"), [this] { app_.compose_ticket(); }, true);
    compose->setObjectName(QStringLiteral("messages_new"));
    bar_row->addWidget(compose);
    column->addWidget(bar);
    column->addSpacing(16);

    auto* table = App::table(area, QStringLiteral("messages_table"),
                             {QStringLiteral("Subject"), QStringLiteral("Kind"), QStringLiteral("Status")});
    table->setAccessibleName(QStringLiteral("Conversations"));
    table->setColumnWidth(0, 420);
    table->setColumnWidth(1, 160);
    connect(table, &QTreeWidget::itemDoubleClicked, this, [this] { app_.open_selected_ticket(); });
    // Return opens the selected row as a double click does, here wrapped in App::guarded.
    keyboard::act_on_return(table, [this] { app_.guarded([this] { app_.open_selected_ticket(); }); });
    // Starts empty and hidden. The reply shows it only when the server holds more conversations
    // than it sent.
    auto* capped = App::label(area, QString(), 10, MUTED);
    capped->setObjectName(QStringLiteral("messages_capped"));
    capped->setTextFormat(Qt::PlainText);
    capped->setContentsMargins(0, 0, 0, 8);
    capped->hide();
    column->addWidget(capped);
    column->addWidget(table, 1);
    // open_selected_ticket reads the selection through this pointer, so it has to name the table
    // now on screen.
    app_.ticket_tree = table;

    column->addSpacing(14);
    auto* footer = new QWidget(area);
    auto* footer_row = new QHBoxLayout(footer);
    footer_row->setContentsMargins(0, 0, 0, 0);
    auto* open =
        app_.button(footer, QStringLiteral("Open conversation"), [this] { app_.open_selected_ticket(); });
    open->setObjectName(QStringLiteral("messages_open"));
    footer_row->addWidget(open);
    footer_row->addStretch(1);
    // Refreshing navigates to the section again, so a reload takes the same path as a first visit.
    auto* refresh =
        app_.button(footer, QStringLiteral("Refresh"), [this] { app_.navigate(QStringLiteral("Messages")); });
    refresh->setObjectName(QStringLiteral("messages_refresh"));
    footer_row->addWidget(refresh);
    column->addWidget(footer);
    column->addSpacing(8);

    // A reply for a section the user has left (or rebuilt) is dropped.
    const std::uint64_t generation = app_.generation.load();
    // These become null when Qt deletes the widgets, so a late reply can tell that its table or
    // label is gone.
    QPointer<QTreeWidget> rows(table);
    QPointer<QLabel> note(capped);
    // The background call holds its own reference, which keeps this transport alive until the
    // request is done.
    std::shared_ptr<Transport> net = app_.current_net();
    app_.async_call(
        [net] {
            std::optional<std::uint64_t> total;
            // A call that gives no value counts as an empty list, so the table stays empty and no
            // error is shown. The call also fills in the total, when there is one.
            Json list = net->api_list(endpoints::TICKETS, total).value_or(Json::array());
            TicketList result;
            // Must run before the list is moved into ticket_rows, as it needs the size. With 500
            // entries received and a total of 1200 the text reads "Showing the newest 500 of 1200
            // conversations."; with equal numbers it stays empty.
            if (list.is_array() && total && *total > list.size())
                result.capped = QStringLiteral("Showing the newest %1 of %2 conversations.")
                                    .arg(static_cast<qulonglong>(list.size()))
                                    .arg(static_cast<qulonglong>(*total));
            result.rows = ticket_rows(std::move(list));
            return result;
        },
        [this, generation, rows, note](TicketList list) {
            // Returning here destroys the TicketList, and with it the rows that no table took
            // over.
            if (app_.generation.load() != generation || !rows) return;
            if (!list.rows) {
                app_.show_error(QStringLiteral("The server's ticket list could not be read."));
                return;
            }
            // take() empties the holder, so the items now belong to the table and are not deleted
            // a second time.
            rows->addTopLevelItems(list.rows->take());
            if (note && !list.capped.isEmpty()) {
                note->setText(list.capped);
                note->show();
            }
        });
}

void MessagesView::open_selected_ticket() {
    if (!app_.ticket_tree) return;
    const auto selected = app_.ticket_tree->selectedItems();
    if (selected.isEmpty()) return;
    bool ok = false;
    // The id comes back from its decimal text: "42" gives 42, while blank or non-numeric text
    // clears ok and nothing opens.
    const qlonglong identity = selected.first()->data(0, TICKET_ROW_ID).toString().toLongLong(&ok);
    if (ok) app_.open_ticket(identity);
}

// Fetches one conversation and hands show_ticket two things: the ticket without its messages, and
// the finished transcript.
void MessagesView::open_ticket(std::int64_t identity) {
    std::shared_ptr<Transport> net = app_.current_net();
    // The transcript is made on the background thread and the messages
    // dropped there: a long conversation is not held as a JSON tree while
    // the window lays its text out.
    app_.async_call(
        [net, identity] {
            // A call without a value becomes an empty object, so the steps below still have a
            // ticket to work on.
            Json ticket = net->api(endpoints::ticket(std::to_string(identity))).value_or(Json::object());
            QString transcript = transcript_text(json_member(ticket, "messages"));
            if (ticket.is_object()) {
                const Json& messages = json_member(ticket, "messages");
                // Counted before the erase, since the list is gone afterwards. A ticket with 12
                // messages leaves with "messages_shown" at 12; one whose "messages" is no list
                // gets 0.
                const std::size_t shown = messages.is_array() ? messages.size() : 0;
                ticket.erase("messages");
                ticket["messages_shown"] = shown;
            }
            return std::make_pair(std::move(ticket), std::move(transcript));
        },
        [this](const std::pair<Json, QString>& ticket) { show_ticket(ticket.first, ticket.second); });
}

// ---- the App's named operations ----

void App::compose_ticket(const QString& kind, const QString& game_id) {
    // These forwarders use the found screen directly, so add_screens must have made the
    // MessagesView before one of them is called.
    find_screen<MessagesView>()->compose_ticket(kind, game_id);
}

void App::open_selected_ticket() {
    find_screen<MessagesView>()->open_selected_ticket();
}

void App::open_ticket(std::int64_t identity) {
    find_screen<MessagesView>()->open_ticket(identity);
}

void App::ticket_window(const Json& ticket) {
    find_screen<MessagesView>()->ticket_window(ticket);
}

}  // namespace oxle
