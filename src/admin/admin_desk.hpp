#pragma once
// The Administration section, shown only to administrators: the inbox of
// every member's tickets, one-use invitations, the accounts and the audit
// events, and the row of administration tools.
#include <cstdint>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>

#include "state/json.hpp"

class QTreeWidget;
class QWidget;

namespace oxle {

class App;
class AdminTools;
class DetachedRows;

// Makes the administration's screens for `app`; the program hands it to
// App's constructor.
void add_admin_screens(App& app);

// "Showing the newest N of M {what}." when the server sent fewer of a list
// than its `total` (X-Total-Count) says there are; empty otherwise.
QString capped_list_note(const Json& list, const Json& total, const char* what);

// The row identifier (an account id) kept on column 0 of a row of the
// accounts table.
inline constexpr int ADMIN_ROW_ID = Qt::UserRole;
// Whether the account of a row may sign in, kept beside its id.
inline constexpr int ADMIN_ROW_ENABLED = Qt::UserRole + 1;

class AdminDesk : public QObject {
    Q_OBJECT
  public:
    // Registers the "Administration" section.
    explicit AdminDesk(App& app);

    // Builds the section into the shell's content area.
    void show_admin(QWidget* content);
    // Creates a one-use member invitation and shows its code once.
    void create_invitation();
    // Fetches the accounts and opens a fresh accounts window.
    void admin_users();
    // One page of audit events older than `before` (0: the newest page).
    void admin_audit(std::int64_t before = 0);

    // Made anew each time the section is built.
    std::shared_ptr<AdminTools> admin_tools;

    // Events in one audit page; a full page means older events exist.
    static constexpr std::size_t AUDIT_PAGE = 200;

  private:
    void load_inbox(QTreeWidget* inbox);
    void fill_inbox(QTreeWidget* inbox, const Json& tickets);
    void invitation_window(const QString& code);
    void accounts_window(DetachedRows accounts);
    void change_access(QTreeWidget* table, QWidget* window);
    void audit_window(const Json& events);

    App& app_;
};

}  // namespace oxle
