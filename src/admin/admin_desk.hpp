#pragma once
// The Administration section, shown only to administrators: the inbox of
// every member's tickets, one-use invitations, the accounts and the audit
// events, and the row of administration tools.
#include <cstdint>
#include <memory>

#include <QObject>

#include "state/json.hpp"

namespace oxle {

class App;
class AdminTools;

// Makes the administration's screens for `app`; the program hands it to
// App's constructor.
void add_admin_screens(App& app);

class AdminDesk : public QObject {
    Q_OBJECT
  public:
    // Registers the "Administration" section.
    explicit AdminDesk(App& app);

    // Builds the section into the shell's content area.
    void show_admin(QWidget* content);
    void create_invitation();
    void admin_users();
    // One page of audit events older than `before` (0: the newest page).
    void admin_audit(std::int64_t before = 0);

    // Made anew each time the section is built.
    std::shared_ptr<AdminTools> admin_tools;

  private:
    App& app_;
};

}  // namespace oxle
