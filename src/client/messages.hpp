#pragma once
// The member's conversations with the administrators: the "Messages"
// section, the compose window with its draft kept in the account folder, and
// the conversation window members and administrators share (administrators
// also get its status control). The administrator inbox opens conversations
// through the same window.
#include <cstdint>
#include <filesystem>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "state/json.hpp"

class QPushButton;
class QTreeWidget;
class QWidget;

namespace oxle {

class App;

// The kinds a message can have, in the order the compose window offers them.
inline const QStringList TICKET_KINDS{QStringLiteral("bug"), QStringLiteral("game_request"),
                                      QStringLiteral("feature")};
// The statuses an administrator can set, in the order the control offers them.
inline const QStringList TICKET_STATUSES{QStringLiteral("new"), QStringLiteral("reviewing"),
                                         QStringLiteral("planned"), QStringLiteral("resolved"),
                                         QStringLiteral("declined")};
// Every ticket list (the Messages table, the administrator inbox) keeps the
// decimal text of a row's ticket id in column 0 under this role.
inline constexpr int TICKET_ROW_ID = Qt::UserRole;

// The draft is written back when a compose window closes, unless the window
// is closing because its message was accepted.
class DraftKeeper;

class MessagesView : public QObject {
    Q_OBJECT
  public:
    // Registers the "Messages" section and the details window's "Report a
    // problem".
    explicit MessagesView(App& app);

    void show(QWidget* content);
    // Opens the compose window. Without `game_id` it starts from the saved
    // draft; an unreadable draft is reported and nothing opens. The account
    // has one compose window: while it is open, it is brought forward
    // instead, so two windows never overwrite each other's draft.
    void compose_ticket(const QString& kind, const QString& game_id);
    // Closes the compose window, if one is open, as its own close does, so
    // its draft is kept. False when the draft could not be written and the
    // window stayed. With `exiting`, a draft that cannot be written is
    // discarded if the member agrees, and false means they chose to stay.
    bool close_compose(bool exiting);
    void open_selected_ticket();
    void open_ticket(std::int64_t identity);
    void ticket_window(const Json& ticket);
    // The conversation's whole transcript as shown, from its "messages" list.
    static QString transcript_text(const Json& messages);

    // "draft.json" in the signed-in account's folder.
    std::filesystem::path draft_path() const;

  private:
    // The window for a ticket whose transcript was already made.
    void show_ticket(const Json& ticket, const QString& transcript);
    void build_compose(const Json& draft, const QString& kind, const QString& game_id);
    void send_message(QWidget* window, DraftKeeper* keeper, QPushButton* send);
    void send_reply(QWidget* window, QPushButton* send, std::int64_t id, const QString& body);
    void set_ticket_status(std::int64_t id, const QString& status);

    App& app_;
    QPointer<QWidget> compose_;
    QPointer<QObject> compose_keeper_;  // the DraftKeeper of compose_
};

}  // namespace oxle
