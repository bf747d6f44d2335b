// The accounts window: every account with its role and whether it may sign
// in, and the change of access with a question before each change.
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "admin/admin_desk.hpp"
#include "client/dialogs.hpp"
#include "client/keyboard.hpp"
#include "client/main.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"

namespace oxle {

void AdminDesk::admin_users() {
    auto net = app_.net;
    app_.async_call([net] { return net->api(endpoints::ADMIN_USERS).value_or(Json::array()); },
                    [this](const Json& accounts) {
                        if (!accounts.is_array()) {
                            app_.show_error(QStringLiteral("The server's account list could not be read."));
                            return;
                        }
                        accounts_window(accounts);
                    });
}

void AdminDesk::accounts_window(const Json& accounts) {
    QWidget* window = app_.window(QStringLiteral("accounts_window"), QStringLiteral("Accounts"), 660, 460);
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(12);
    auto* table = App::table(window, QStringLiteral("accounts_table"),
                             {QStringLiteral("Name"), QStringLiteral("Role"), QStringLiteral("Enabled")});
    table->setAccessibleName(QStringLiteral("Accounts"));
    table->setColumnWidth(0, 300);
    table->setColumnWidth(1, 140);
    QList<QTreeWidgetItem*> rows;
    for (const Json& account : accounts) {
        const bool enabled = json_member(account, "enabled").is_boolean()
                                 ? json_member(account, "enabled").get<bool>()
                                 : false;
        auto* item =
            new QTreeWidgetItem(QStringList{QString::fromStdString(json_text(account, "username")),
                                            QString::fromStdString(json_text(account, "role")),
                                            enabled ? QStringLiteral("True") : QStringLiteral("False")});
        const Json& id = json_member(account, "id");
        if (id.is_number_integer())
            item->setData(0, ADMIN_ROW_ID, QVariant::fromValue<qlonglong>(id.get<qlonglong>()));
        rows.append(item);
    }
    table->addTopLevelItems(rows);
    column->addWidget(table, 1);
    auto* change = app_.button(
        window, QStringLiteral("Enable / disable selected"),
        [this, table, accounts, window] { change_access(table, accounts, window); }, true);
    change->setObjectName(QStringLiteral("accounts_toggle"));
    column->addWidget(change, 0, Qt::AlignLeft);
    keyboard::act_on_return(table, [change] { change->click(); });
    window->show();
}

void AdminDesk::change_access(QTreeWidget* table, const Json& accounts, QWidget* window) {
    const QList<QTreeWidgetItem*> selected = table->selectedItems();
    if (selected.isEmpty()) return;
    bool ok = false;
    const qlonglong chosen = selected.first()->data(0, ADMIN_ROW_ID).toLongLong(&ok);
    if (!ok) return;
    const Json* found = nullptr;
    for (const Json& account : accounts)
        if (json_member(account, "id") == Json(chosen)) found = &account;
    if (!found) return;
    const Json& account = *found;
    if (json_member(app_.user, "id") == Json(chosen)) {
        app_.show_error_over(window,
                             QStringLiteral("Use another administrator account to disable this account."));
        return;
    }
    const bool enabled =
        json_member(account, "enabled").is_boolean() && json_member(account, "enabled").get<bool>();
    const QString name = QString::fromStdString(json_text(account, "username"));
    const QString question =
        (enabled ? QStringLiteral("Disable %1?") : QStringLiteral("Enable %1?")).arg(name);
    // The question runs its own event loop: the window (and with it `table`
    // and `accounts`) may be gone when it returns, so only copies and a
    // guarded pointer are used after it.
    QPointer<QWidget> shown = window;
    const std::uint64_t epoch = app_.auth_epoch;
    if (!dialogs::ask_yes_no(window, QStringLiteral("Change access"), question)) return;
    if (app_.auth_epoch != epoch || !app_.net) return;
    auto net = app_.net;
    const std::string path = endpoints::admin_user(std::to_string(chosen));
    app_.async_call(
        [net, path, enabled] {
            net->api(path, "PATCH", Json{{"enabled", !enabled}});
            return true;
        },
        [this, shown](bool) {
            // The fresh list replaces this window, whatever became of it meanwhile.
            if (shown) shown->close();
            admin_users();
        },
        [this, shown](const std::string& message) { app_.report_error(message, shown); });
}

}  // namespace oxle
