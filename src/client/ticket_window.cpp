// The conversation window: one ticket's messages, a reply box and, for
// administrators, the status control.
#include <QComboBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/dialogs.hpp"
#include "client/keyboard.hpp"
#include "client/long_text.hpp"
#include "client/main.hpp"
#include "client/messages.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"

namespace oxle {

namespace {

// Builds one ticket's conversation window from its JSON and sends what is typed or chosen there
// back to the server. ticket_window() turns the messages into a transcript for show_ticket(),
// which also accepts a transcript made earlier, when the messages are already gone from the JSON.
// The buttons lead to send_reply() and set_ticket_status(), which pass the request to
// App::async_call together with callbacks for its end. Handlers hold widgets through QPointer,
// because the window can be closed before they run.
QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// The whole transcript as one text, so a long conversation is laid out once.
QString MessagesView::transcript_text(const Json& messages) {
    QString text;
    // Anything but an array gives an empty transcript, so a ticket whose messages were dropped
    // still opens.
    if (!messages.is_array()) return text;
    // Reserved once: growing an 8 MiB text step by step would briefly hold
    // it twice. UTF-16 never needs more units than UTF-8 has bytes.
    std::size_t units = 0;
    // The 6 counts the fixed characters around each message: two for " (", two for ")" and its
    // line break, two for the blank line. Username "ann", role "user" and body "Hi" need 3 + 4 + 2
    // + 6 = 15 units. If the layout in the second loop changes, this number has to follow.
    for (const Json& message : messages)
        units += json_text(message, "username").size() + json_text(message, "role").size() +
                 json_text(message, "body").size() + 6;
    text.reserve(qsizetype(units));
    for (const Json& message : messages) {
        text += qtext(json_text(message, "username"));
        text += QStringLiteral(" (");
        text += qtext(json_text(message, "role"));
        text += QStringLiteral(")\n");
        text += qtext(json_text(message, "body"));
        text += QStringLiteral("\n\n");
    }
    return text;
}

namespace {

// Shared look of the transcript and the reply box. The 10px padding set here is counted again in
// show_ticket() where the reply box gets its height, so the two must change together. `parent`
// owns the box; the caller still has to put it in a layout.
QPlainTextEdit* text_box(QWidget* parent, const char* name, const char* background) {
    auto* box = new QPlainTextEdit(parent);
    box->setObjectName(QLatin1String(name));
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: none; padding: 10px;"
                       " font-family: \"%3\"; font-size: 10pt; }")
            .arg(QLatin1String(background), QLatin1String(TEXT), FONT));
    return box;
}

}  // namespace

void MessagesView::ticket_window(const Json& ticket) {
    show_ticket(ticket, transcript_text(json_member(ticket, "messages")));
}

// Lays the window out from top to bottom and wires its buttons. `transcript_shown` is taken as it
// is and not compared with the ticket's messages.
void MessagesView::show_ticket(const Json& ticket, const QString& transcript_shown) {
    // toLongLong gives 0 for text that is not a whole number. The title shows the server's own
    // text, while the requests use this number.
    const std::int64_t id = QString::fromStdString(json_text(ticket, "id")).toLongLong();
    auto* window = app_.window(QStringLiteral("ticket_window"),
                               QStringLiteral("Conversation #") + qtext(json_text(ticket, "id")), 680, 640);
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(0);

    // A label lays out all of its text: a subject is cut for it.
    auto* subject = App::label(window, display_cut(qtext(json_text(ticket, "subject")), 500), 18);
    subject->setObjectName(QStringLiteral("ticket_subject"));
    subject->setWordWrap(true);
    subject->setMaximumWidth(620);
    column->addWidget(subject);
    column->addSpacing(6);
    auto* state = App::label(
        window, qtext(json_text(ticket, "kind")) + QStringLiteral(" · ") + qtext(json_text(ticket, "status")),
        10, GREEN);
    state->setObjectName(QStringLiteral("ticket_state"));
    column->addWidget(state);
    // A long conversation comes as its newest messages, with the count of all.
    // The messages themselves may already have been dropped on the background
    // thread, which then notes how many there were.
    const Json& listed = json_member(ticket, "messages");
    const Json& noted = json_member(ticket, "messages_shown");
    // The list itself is counted when it is there, otherwise the noted number is used. With
    // neither, the count is 0 and any positive total brings up the line below.
    const std::uint64_t shown = listed.is_array()            ? listed.size()
                                : noted.is_number_unsigned() ? noted.get<std::uint64_t>()
                                                             : 0;
    const Json& total = json_member(ticket, "messages_total");
    // With 200 messages shown and a total of 350 the line reads "Showing the newest 200 of 350
    // messages."; with a total of 200 it is left out.
    if (total.is_number_unsigned() && total.get<std::uint64_t>() > shown) {
        auto* capped = App::label(window,
                                  QStringLiteral("Showing the newest %1 of %2 messages.")
                                      .arg(static_cast<qulonglong>(shown))
                                      .arg(static_cast<qulonglong>(total.get<std::uint64_t>())),
                                  10, MUTED);
        capped->setObjectName(QStringLiteral("ticket_capped"));
        capped->setTextFormat(Qt::PlainText);
        column->addSpacing(6);
        column->addWidget(capped);
    }
    column->addSpacing(12);

    auto* transcript = text_box(window, "ticket_transcript", SIDE);
    transcript->setReadOnly(true);
    transcript->setAccessibleName(QStringLiteral("Conversation"));
    const QString& text = transcript_shown;
    const bool broken = set_display_text(transcript, text);
    // The transcript is the only item with a stretch factor, so it takes the height that the other
    // rows leave over.
    column->addWidget(transcript, 1);
    if (broken) {
        // Long lines are broken for display; the button copies the messages whole.
        column->addSpacing(6);
        column->addWidget(
            copy_text_button(app_, window, QStringLiteral("Copy conversation"), text, "ticket_copy"), 0,
            Qt::AlignRight);
    }
    column->addSpacing(12);

    auto* reply = text_box(window, "ticket_reply", RAISED);
    // Tab would otherwise be typed into the reply, and the keyboard could not move on to the
    // buttons.
    reply->setTabChangesFocus(true);
    reply->setAccessibleName(QStringLiteral("Reply"));
    const int line = reply->fontMetrics().lineSpacing();
    // Room for four lines, plus the 10px padding and the document margin, each at top and bottom.
    // With a line of 16 and a margin of 4 this is 64 + 20 + 8 = 92 pixels.
    reply->setFixedHeight(line * 4 + 2 * 10 + 2 * int(reply->document()->documentMargin()));
    column->addWidget(reply);
    column->addSpacing(10);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    if (text_of(json_member(app_.user, "role")) == "admin") {
        auto* choice = new QComboBox(window);
        choice->setObjectName(QStringLiteral("ticket_status_choice"));
        choice->setAccessibleName(QStringLiteral("Ticket status"));
        choice->addItems(TICKET_STATUSES);
        // A status the control does not offer selects none of the five (the
        // server's text stays visible as the empty choice's placeholder), so
        // "Set status" never sends a status nobody chose.
        const QString status = qtext(json_text(ticket, "status"));
        choice->setPlaceholderText(status);
        // findText looks for the exact text, including case, and gives -1 when there is no match.
        // Index -1 is the empty choice, which the button's handler below refuses.
        choice->setCurrentIndex(choice->findText(status));
        row->addWidget(choice);
        row->addSpacing(8);
        QPointer<QComboBox> chosen(choice);
        auto* set = app_.button(window, QStringLiteral("Set status"), [this, id, chosen] {
            if (!chosen) return;
            if (chosen->currentIndex() < 0) {
                dialogs::show_error(chosen->window(), QStringLiteral("Oxle Library"),
                                    QStringLiteral("Choose a status first."));
                return;
            }
            set_ticket_status(id, chosen->currentText());
        });
        set->setObjectName(QStringLiteral("ticket_set_status"));
        row->addWidget(set);
        keyboard::submit_on_return(choice, set);
    }
    row->addStretch(1);
    // Made without an action, since its handler needs a pointer to the button itself; the click is
    // connected below.
    auto* send = app_.button(window, QStringLiteral("Send reply"), {}, true);
    send->setObjectName(QStringLiteral("ticket_send"));
    send->setDefault(true);
    QPointer<QWidget> self(window);
    QPointer<QPushButton> sender(send);
    QPointer<QPlainTextEdit> box(reply);
    connect(send, &QPushButton::clicked, this, [this, self, sender, box, id] {
        app_.guarded([&] {
            // The text is read at the click, so the request carries what the box holds at that
            // moment.
            if (self && sender && box) send_reply(self, sender, id, box->toPlainText());
        });
    });
    row->addWidget(send);
    column->addLayout(row);

    window->show();
    reply->setFocus();
}

// Sends the trimmed reply; one of nothing but white space is dropped without a message. The button
// is disabled before the call starts, so a second click cannot send the same reply twice.
void MessagesView::send_reply(QWidget* window, QPushButton* send, std::int64_t id, const QString& body) {
    const QString text = body.trimmed();
    if (text.isEmpty()) return;
    send->setEnabled(false);
    QPointer<QWidget> self(window);
    QPointer<QPushButton> sender(send);
    std::shared_ptr<Transport> net = app_.current_net();
    const Json request{{"body", text.toStdString()}};
    // The request holds its own share of the transport, which therefore lives until the call has
    // ended.
    app_.async_call(
        [net, id, request] { net->api(endpoints::ticket_replies(std::to_string(id)), "POST", request); },
        [this, self, id] {
            // Only the closing depends on the window. The ticket is opened again even if the user
            // closed the window while the reply was under way.
            if (self) self->close();
            app_.open_ticket(id);
        },
        [this, sender](const std::string& message) {
            // After a failure the window stays open with the typed text untouched, so the reply
            // can be sent again.
            if (sender) sender->setEnabled(true);
            app_.show_error(message);
        });
}

// Takes no widget: the conversation window stays open, and success is reported in the
// application's status text. No failure callback is passed here, unlike in send_reply().
void MessagesView::set_ticket_status(std::int64_t id, const QString& status) {
    std::shared_ptr<Transport> net = app_.current_net();
    const Json request{{"status", status.toStdString()}};
    app_.async_call(
        [net, id, request] { net->api(endpoints::admin_ticket(std::to_string(id)), "PATCH", request); },
        [this] { app_.set_status(QStringLiteral("Ticket status updated")); });
}

}  // namespace oxle
