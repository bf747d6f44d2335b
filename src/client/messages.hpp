#pragma once
// The member's conversations with the administrators: the "Messages"
// section, the compose window with its draft kept in the account folder, and
// the conversation window members and administrators share (administrators
// also get its status control). The administrator inbox opens conversations
// through the same window.
#include <cstdint>

#include <QObject>
#include <QString>

#include "state/json.hpp"

namespace oxle {

class App;

class MessagesView : public QObject {
    Q_OBJECT
  public:
    // Registers the "Messages" section.
    explicit MessagesView(App& app);

    void show(QWidget* content);
    void compose_ticket(const QString& kind, const QString& game_id);
    void open_selected_ticket();
    void open_ticket(std::int64_t identity);
    void ticket_window(const Json& ticket);

  private:
    App& app_;
};

}  // namespace oxle
