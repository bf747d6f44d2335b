// The compose window and the life of its draft: written before a message is
// sent and whenever the window closes, deleted only once the server accepted
// the message.
#include <algorithm>
#include <system_error>

#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/dialogs.hpp"
#include "client/keyboard.hpp"
#include "client/main.hpp"
#include "client/messages.hpp"
#include "state/state.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"

namespace oxle {

namespace {

// The JSON side holds std::string and the widgets hold QString; this converts the draft's UTF-8
// text for display, and toStdString() in DraftKeeper::message() is the way back.
QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// Watches one compose window: assembles its message object and writes it as
// the draft when the window is closed. A close whose draft cannot be written
// is refused, so the text stays on screen rather than being lost.
class DraftKeeper : public QObject {
  public:
    // The window becomes the QObject parent, so the keeper is destroyed with it and parent() in
    // eventFilter() identifies the watched window. App and MessagesView are held by reference and
    // must outlive the keeper.
    DraftKeeper(App& app, MessagesView& view, QWidget* window, std::string game_id)
        : QObject(window), app_(app), view_(view), game_id_(std::move(game_id)) {}

    // Filled in by build_compose() once the widgets exist. A QPointer turns null when its widget
    // is destroyed, and message() then writes an empty string for that field.
    QPointer<QComboBox> kind;
    QPointer<QLineEdit> subject;
    QPointer<QPlainTextEdit> body;
    // Cleared once the server accepted the message: closing then keeps nothing.
    bool keep = true;

    // The message exactly as it is saved and sent.
    Json message() const {
        // Subject and body are trimmed here, so a subject typed as "  Hi " is stored and sent as
        // "Hi", and one made of spaces becomes empty, which send_message() relies on for its
        // check.
        Json out = Json::object();
        out["kind"] = kind ? kind->currentText().toStdString() : std::string();
        out["subject"] = subject ? subject->text().trimmed().toStdString() : std::string();
        out["body"] = body ? body->toPlainText().trimmed().toStdString() : std::string();
        out["game_id"] = game_id_;
        return out;
    }

    // Writes the draft; on failure tells the user (unless `quiet`, which
    // keeps the reason in `failure`) and returns false.
    bool save() {
        try {
            app_.state->write(view_.draft_path(), message());
            return true;
        } catch (const std::exception& error) {
            failure = error.what();
            if (!quiet) app_.callback_error(std::current_exception());
            return false;
        } catch (...) {
            failure = "The draft could not be written.";
            if (!quiet) app_.callback_error(std::current_exception());
            return false;
        }
    }
    bool quiet = false;
    std::string failure;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The save comes last in the condition because it writes to disk: other events, other
        // objects and a window whose message was accepted must not trigger it. On failure,
        // ignore() refuses the close and returning true stops the window from handling the event
        // itself.
        if (event->type() == QEvent::Close && watched == parent() && keep && !save()) {
            event->ignore();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    App& app_;
    MessagesView& view_;
    std::string game_id_;
};

void MessagesView::compose_ticket(const QString& kind, const QString& game_id) {
    if (compose_ && compose_->isVisible()) {
        compose_->showNormal();
        compose_->raise();
        compose_->activateWindow();
        return;
    }
    Json draft = Json::object();
    if (game_id.isEmpty()) {
        try {
            draft = read_json(draft_path(), Json::object());
            if (!draft.is_object())
                throw StateError("Could not read draft.json; the file was left unchanged.");
        } catch (...) {
            app_.callback_error(std::current_exception());
            return;
        }
    }
    build_compose(draft, kind, game_id);
}

void MessagesView::build_compose(const Json& draft, const QString& kind, const QString& game_id) {
    const std::string carried = game_id.isEmpty() ? json_text(draft, "game_id") : game_id.toStdString();
    auto* window = app_.window(QStringLiteral("compose_window"),
                               QStringLiteral("Message centre · New message"), 610, 560);
    compose_ = window;
    auto* keeper = new DraftKeeper(app_, *this, window, carried);
    compose_keeper_ = keeper;
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(0);

    auto* kind_label = App::label(window, QStringLiteral("Message type"), 10, MUTED);
    kind_label->setObjectName(QStringLiteral("compose_kind_label"));
    column->addWidget(kind_label);
    column->addSpacing(4);
    auto* kinds = new QComboBox(window);
    kinds->setObjectName(QStringLiteral("compose_kind"));
    kinds->setAccessibleName(QStringLiteral("Message type"));
    kinds->addItems(TICKET_KINDS);
    // A draft's kind wins; one the window does not offer falls back to `kind`.
    int index = kinds->findText(qtext(json_text(draft, "kind")));
    if (index < 0) index = kinds->findText(kind);
    kinds->setCurrentIndex(std::max(index, 0));
    column->addWidget(kinds, 0, Qt::AlignLeft);
    column->addSpacing(12);

    auto* subject_label = App::label(window, QStringLiteral("Subject"), 10, MUTED);
    subject_label->setObjectName(QStringLiteral("compose_subject_label"));
    column->addWidget(subject_label);
    column->addSpacing(4);
    auto* subject = new QLineEdit(qtext(json_text(draft, "subject")), window);
    subject->setObjectName(QStringLiteral("compose_subject"));
    subject->setAccessibleName(QStringLiteral("Subject"));
    column->addWidget(subject);
    column->addSpacing(12);

    auto* body = new QPlainTextEdit(window);
    body->setObjectName(QStringLiteral("compose_body"));
    body->setAccessibleName(QStringLiteral("Message"));
    body->setTabChangesFocus(true);
    body->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    body->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: none; padding: 10px;"
                       " font-family: \"%3\"; font-size: 10pt; }")
            .arg(QLatin1String(SIDE), QLatin1String(TEXT), FONT));
    body->setPlainText(qtext(json_text(draft, "body")));
    column->addWidget(body, 1);
    column->addSpacing(8);

    auto* notice = App::label(
        window,
        QStringLiteral("Only you and administrators can read this. Do not include passwords or tokens."), 9,
        MUTED);
    notice->setObjectName(QStringLiteral("compose_notice"));
    notice->setWordWrap(true);
    column->addWidget(notice);
    column->addSpacing(12);

    keeper->kind = kinds;
    keeper->subject = subject;
    keeper->body = body;
    window->installEventFilter(keeper);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    QPointer<QWidget> self(window);
    // Closing writes the draft (through the keeper) and keeps the window
    // open when that write fails.
    auto* save = app_.button(window, QStringLiteral("Save draft"), [self] {
        if (self) self->close();
    });
    save->setObjectName(QStringLiteral("compose_save"));
    row->addWidget(save);
    row->addStretch(1);
    auto* send = app_.button(window, QStringLiteral("Send message"), {}, true);
    send->setObjectName(QStringLiteral("compose_send"));
    send->setDefault(true);
    QPointer<DraftKeeper> kept(keeper);
    QPointer<QPushButton> sender(send);
    connect(send, &QPushButton::clicked, this, [this, self, kept, sender] {
        app_.guarded([&] {
            if (self && kept && sender) send_message(self, kept, sender);
        });
    });
    row->addWidget(send);
    column->addLayout(row);
    keyboard::submit_on_return(window, send);

    keyboard::show_centred(window, app_.root);
    subject->setFocus();
}

bool MessagesView::close_compose(bool exiting) {
    if (!compose_ || !compose_->isVisible()) return true;
    QPointer<QWidget> window = compose_;
    auto* keeper = static_cast<DraftKeeper*>(compose_keeper_.data());
    if (keeper) keeper->quiet = exiting;
    window->close();
    if (!window || !window->isVisible()) return true;
    if (keeper) keeper->quiet = false;
    if (!exiting) return false;
    const QString reason = keeper ? QString::fromStdString(keeper->failure) : QString();
    if (!dialogs::ask_yes_no(window, QStringLiteral("Unsaved message"),
                             reason + QStringLiteral("\n\nExit and discard this message?")))
        return false;
    if (!window) return true;
    if (keeper) keeper->keep = false;
    window->close();
    return !window || !window->isVisible();
}

void MessagesView::send_message(QWidget* window, DraftKeeper* keeper, QPushButton* send) {
    const Json message = keeper->message();
    if (json_text(message, "subject").empty() || json_text(message, "body").empty()) {
        dialogs::show_error(window, QStringLiteral("New message"),
                            QStringLiteral("Enter a subject and details."));
        return;
    }
    if (!keeper->save()) return;
    send->setEnabled(false);
    QPointer<QWidget> self(window);
    QPointer<DraftKeeper> kept(keeper);
    QPointer<QPushButton> sender(send);
    const std::filesystem::path draft = draft_path();
    std::shared_ptr<Transport> net = app_.current_net();
    app_.async_call([net, message] { net->api(endpoints::TICKETS, "POST", message); },
                    [this, self, kept, draft, message] {
                        // A draft saved since holds newer words: only the
                        // one that is the sent message goes.
                        try {
                            if (read_json(draft, Json()) == message) std::filesystem::remove(draft);
                        } catch (...) {
                            // An unreadable or busy draft is left for the member.
                        }
                        // Words typed while the message was on its way are
                        // kept as the draft when the window closes.
                        if (kept) kept->keep = kept->message() != message;
                        if (self) self->close();
                        app_.navigate(QStringLiteral("Messages"));
                    },
                    [this, sender](const std::string& failure) {
                        if (sender) sender->setEnabled(true);
                        app_.show_error(failure + "\nYour draft was saved locally.");
                    });
}

}  // namespace oxle
