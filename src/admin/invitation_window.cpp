// One-use member invitations: created on the server and shown once. The code
// lives only in the window's entry; it is never stored or logged here.
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "admin/admin_desk.hpp"
#include "client/keyboard.hpp"
#include "client/main.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"

namespace oxle {

namespace {

// Requests a one-use member code from the server and shows it in a read-only field. The request
// runs through async_call, whose first function makes the POST and whose second takes the reply. A
// reply without a usable code ends in an error message; otherwise the code goes straight to the
// window builder as an argument, with no member of the desk holding it in between.
constexpr int INVITATION_HOURS = 24;

}  // namespace

void AdminDesk::create_invitation() {
    auto net = app_.net;
    app_.async_call(
        [net] {
            const Json body{{"role", "member"}, {"expires_hours", INVITATION_HOURS}};
            return net->api(endpoints::ADMIN_INVITATIONS, "POST", body).value_or(Json::object());
        },
        [this](const Json& reply) {
            const Json& code = json_member(reply, "invitation");
            if (!code.is_string() || code.get<std::string>().empty()) {
                app_.show_error(QStringLiteral("The server did not return an invitation code."));
                return;
            }
            invitation_window(QString::fromStdString(code.get<std::string>()));
        });
}

void AdminDesk::invitation_window(const QString& code) {
    QWidget* window = app_.window(QStringLiteral("invitation_window"),
                                  QStringLiteral("One-use member invitation"), 660, 240);
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(24, 22, 24, 22);
    column->setSpacing(10);
    // The 24 hours in this label are plain text, not derived from INVITATION_HOURS; change both
    // together.
    column->addWidget(App::label(
        window, QStringLiteral("Expires in 24 hours. Share privately with the intended person."), 10, MUTED));
    auto* entry = new QLineEdit(code, window);
    entry->setObjectName(QStringLiteral("invitation_code"));
    // Read-only still allows selecting and copying, which is how the code leaves the window.
    entry->setReadOnly(true);
    entry->setAccessibleName(QStringLiteral("Invitation code"));
    column->addWidget(entry);
    column->addWidget(App::label(
        window, QStringLiteral("This code is shown once and is not stored by the desktop app."), 9, MUTED));
    column->addStretch(1);
    auto* close = app_.button(
        window, QStringLiteral("Close"), [window] { window->close(); }, true);
    close->setObjectName(QStringLiteral("invitation_close"));
    close->setDefault(true);
    column->addWidget(close, 0, Qt::AlignRight);
    keyboard::submit_on_return(window, close);
    window->show();
    entry->setFocus();
    // Selecting everything after the focus is set lets the copy shortcut take the whole code at
    // once.
    entry->selectAll();
}

}  // namespace oxle
