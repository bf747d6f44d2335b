// The Administration section: inbox, invitations, accounts and audit.
#include "admin/admin_desk.hpp"

#include <QVBoxLayout>

#include "admin/admin_tools.hpp"
#include "client/main.hpp"
#include "client/shell.hpp"

namespace oxle {

void add_admin_screens(App& app) {
    app.add_screen<AdminDesk>();
}

AdminDesk::AdminDesk(App& app) : app_(app) {
    app.shell_view().add_section(QStringLiteral("Administration"),
                                 {[this](QWidget* area) { show_admin(area); }, {}});
}

void AdminDesk::show_admin(QWidget* area) {
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    admin_tools = std::make_shared<AdminTools>(app_);
    admin_tools->toolbar(area);
    column->addStretch(1);
}

void AdminDesk::create_invitation() {}

void AdminDesk::admin_users() {}

void AdminDesk::admin_audit(std::int64_t) {}

}  // namespace oxle
