// The Administration section: the top bar, the tool row and the inbox of
// every member's tickets.
#include "admin/admin_desk.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "admin/admin_tools.hpp"
#include "client/keyboard.hpp"
#include "client/main.hpp"
#include "client/messages.hpp"
#include "client/shell.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"

namespace oxle {

// Registers the administration section with the shell and builds its content: a button row, the
// tool row and a ticket table. The table starts empty; load_inbox() requests the list in a worker,
// and the reply fills the rows and, if the server holds more tickets than it sent, the note below
// them. The app's generation number and a QPointer to the table tie a reply to the view that asked
// for it, so a late one is dropped.
void add_admin_screens(App& app) {
    app.add_screen<AdminDesk>();
}

AdminDesk::AdminDesk(App& app) : app_(app) {
    // The callback holds a plain `this`, so the desk has to live as long as the shell may build
    // the section.
    app.shell_view().add_section(QStringLiteral("Administration"),
                                 {[this](QWidget* area) { show_admin(area); }, {}, {}});
}

void AdminDesk::show_admin(QWidget* area) {
    // Constructing the layout with `area` installs it there. AdminTools::toolbar() below depends
    // on that: it adds its row to the layout it finds on its parent.
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* top = new QFrame(area);
    top->setObjectName(QStringLiteral("admin_top"));
    // The selector names the frame, so the background does not spread to the buttons inside it.
    top->setStyleSheet(QStringLiteral("#admin_top { background: %1; }").arg(BG));
    auto* row = new QHBoxLayout(top);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* invite = app_.button(
        top, QStringLiteral("Create member invitation"), [this] { create_invitation(); }, true);
    invite->setObjectName(QStringLiteral("admin_invite"));
    auto* users = app_.button(top, QStringLiteral("Users"), [this] { admin_users(); });
    users->setObjectName(QStringLiteral("admin_users"));
    auto* audit = app_.button(top, QStringLiteral("Audit events"), [this] { admin_audit(); });
    audit->setObjectName(QStringLiteral("admin_audit"));
    row->addWidget(invite);
    row->addWidget(users);
    row->addWidget(audit);
    row->addStretch(1);
    column->addWidget(top);
    column->addSpacing(10);

    // Has to be a shared_ptr before toolbar() runs, because the buttons take weak references from
    // it. Assigning here lets go of the previous AdminTools, which then lives on only through
    // other holders.
    admin_tools = std::make_shared<AdminTools>(app_);
    admin_tools->toolbar(area);
    column->addSpacing(14);

    auto* note = App::label(
        area, QStringLiteral("Administrator inbox · double-click a conversation to reply or set its status."),
        10, MUTED);
    note->setObjectName(QStringLiteral("admin_inbox_note"));
    column->addWidget(note, 0, Qt::AlignLeft);
    column->addSpacing(8);

    auto* inbox = App::table(area, QStringLiteral("admin_inbox"),
                             {QStringLiteral("Subject"), QStringLiteral("Kind"), QStringLiteral("Status"),
                              QStringLiteral("User")});
    inbox->setAccessibleName(QStringLiteral("Administrator inbox"));
    inbox->setColumnWidth(0, 420);
    inbox->setColumnWidth(1, 130);
    inbox->setColumnWidth(2, 130);
    column->addWidget(inbox, 1);
    // Shown only when the server sent its newest tickets rather than all of them.
    auto* capped = App::label(area, QString(), 10, MUTED);
    capped->setObjectName(QStringLiteral("admin_inbox_capped"));
    capped->setTextFormat(Qt::PlainText);
    capped->setVisible(false);
    column->addWidget(capped, 0, Qt::AlignLeft);
    // The handlers below pass neither table nor row to App; this is where App is given the table.
    app_.ticket_tree = inbox;
    QObject::connect(inbox, &QTreeWidget::itemDoubleClicked, inbox,
                     [this](QTreeWidgetItem*, int) { app_.open_selected_ticket(); });
    keyboard::act_on_return(inbox, [this] { app_.guarded([this] { app_.open_selected_ticket(); }); });
    load_inbox(inbox);
}

void AdminDesk::load_inbox(QTreeWidget* inbox) {
    // Compared again when the reply arrives: a request sent at generation 7 is ignored once the
    // app is at 8.
    const std::uint64_t generation = app_.generation;
    // The worker captures this copy alone and so touches neither App nor a widget from its thread.
    auto net = app_.net;
    QPointer<QTreeWidget> target = inbox;
    app_.async_call(
        [net] {
            std::optional<std::uint64_t> total;
            Json tickets = net->api_list(endpoints::ADMIN_TICKETS, total).value_or(Json::array());
            // The reply handler takes a single value, so list and count travel in one object. A
            // missing count becomes null, which capped_list_note() answers with an empty text.
            Json reply = Json::object();
            reply["tickets"] = std::move(tickets);
            reply["total"] = total ? Json(*total) : Json();
            return reply;
        },
        [this, generation, target](Json reply) {
            // A reply for a section the administrator has left is not shown.
            if (app_.generation != generation || !target) return;
            fill_inbox(target, reply["tickets"]);
            // The label is a sibling of the table under the same area, found by the object name
            // show_admin() gave it.
            auto* capped = target->parentWidget()->findChild<QLabel*>(QStringLiteral("admin_inbox_capped"));
            const QString note = capped_list_note(reply["tickets"], reply["total"], "tickets");
            if (capped && !note.isEmpty()) {
                capped->setText(note);
                capped->setVisible(true);
            }
        },
        nullptr, inbox);
}

// With 500 entries and a total of 1200 the text is "Showing the newest 500 of 1200 tickets."; with
// a total of 500 it is empty. A null or negative total, or a list that is no array, also gives an
// empty text.
QString capped_list_note(const Json& list, const Json& total, const char* what) {
    if (!list.is_array() || !total.is_number_unsigned() || total.get<std::uint64_t>() <= list.size())
        return {};
    return QStringLiteral("Showing the newest %1 of %2 %3.")
        .arg(static_cast<qulonglong>(list.size()))
        .arg(static_cast<qulonglong>(total.get<std::uint64_t>()))
        .arg(QString::fromLatin1(what));
}

// Appends to whatever the table holds, so it expects the fresh table show_admin() made. An empty
// array adds no rows; anything but an array shows an error and leaves the table as it was.
void AdminDesk::fill_inbox(QTreeWidget* inbox, const Json& tickets) {
    if (!tickets.is_array()) {
        app_.show_error(QStringLiteral("The server's ticket list could not be read."));
        return;
    }
    QList<QTreeWidgetItem*> rows;
    rows.reserve(static_cast<qsizetype>(tickets.size()));
    for (const Json& ticket : tickets) {
        // The item has no owner until addTopLevelItems() hands it to the table.
        auto* item = new QTreeWidgetItem(QStringList{QString::fromStdString(json_text(ticket, "subject")),
                                                     QString::fromStdString(json_text(ticket, "kind")),
                                                     QString::fromStdString(json_text(ticket, "status")),
                                                     QString::fromStdString(json_text(ticket, "user_id"))});
        item->setData(0, TICKET_ROW_ID, QString::fromStdString(json_text(ticket, "id")));
        rows.append(item);
    }
    // One insertion for the whole list keeps a large inbox to one layout pass.
    inbox->addTopLevelItems(rows);
}

}  // namespace oxle
