// The accounts window: every account with its role and whether it may sign
// in, and the change of access with a question before each change.
#include <optional>

#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "admin/admin_desk.hpp"
#include "client/dialogs.hpp"
#include "client/keyboard.hpp"
#include "client/main.hpp"
#include "client/reply_memory.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"

namespace oxle {

void AdminDesk::admin_users() {
    auto net = app_.net;
    // The rows are made on the background thread, entry by entry, so a long
    // list is never held as a JSON tree and as rows at once, and the window
    // keeps nothing but its rows.
    app_.async_call(
        [net]() -> std::optional<DetachedRows> {
            std::optional<Json> reply = net->api(endpoints::ADMIN_USERS);
            Json accounts = reply ? std::move(*reply) : Json::array();
            reply.reset();
            if (!accounts.is_array()) return std::nullopt;
            DetachedRows rows;
            rows.reserve(qsizetype(accounts.size()));
            for (Json& account : accounts) {
                const Json& enabled_value = json_member(account, "enabled");
                const bool enabled = enabled_value.is_boolean() && enabled_value.get<bool>();
                auto* item = new QTreeWidgetItem(
                    QStringList{QString::fromStdString(json_text(account, "username")),
                                QString::fromStdString(json_text(account, "role")),
                                enabled ? QStringLiteral("True") : QStringLiteral("False")});
                const Json& id = json_member(account, "id");
                if (id.is_number_integer())
                    item->setData(0, ADMIN_ROW_ID, QVariant::fromValue<qlonglong>(id.get<qlonglong>()));
                item->setData(0, ADMIN_ROW_ENABLED, enabled);
                rows.add(item);
                account = Json();
            }
            accounts = Json();
            release_freed_memory();
            return rows;
        },
        [this](std::optional<DetachedRows> accounts) {
            if (!accounts) {
                app_.show_error(QStringLiteral("The server's account list could not be read."));
                return;
            }
            accounts_window(std::move(*accounts));
        });
}

void AdminDesk::accounts_window(DetachedRows accounts) {
    QWidget* window = app_.window(QStringLiteral("accounts_window"), QStringLiteral("Accounts"), 660, 460);
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(12);
    auto* table = App::table(window, QStringLiteral("accounts_table"),
                             {QStringLiteral("Name"), QStringLiteral("Role"), QStringLiteral("Enabled")});
    table->setAccessibleName(QStringLiteral("Accounts"));
    table->setColumnWidth(0, 300);
    table->setColumnWidth(1, 140);
    const QList<QTreeWidgetItem*> rows = accounts.take();
    table->addTopLevelItems(rows);
    column->addWidget(table, 1);
    auto* change = app_.button(
        window, QStringLiteral("Enable / disable selected"),
        [this, table, window] { change_access(table, window); }, true);
    change->setObjectName(QStringLiteral("accounts_toggle"));
    column->addWidget(change, 0, Qt::AlignLeft);
    keyboard::act_on_return(table, [change] { change->click(); });
    window->show();
}

void AdminDesk::change_access(QTreeWidget* table, QWidget* window) {
    const QList<QTreeWidgetItem*> selected = table->selectedItems();
    if (selected.isEmpty()) return;
    QTreeWidgetItem* account = selected.first();
    bool ok = false;
    const qlonglong chosen = account->data(0, ADMIN_ROW_ID).toLongLong(&ok);
    if (!ok) return;
    if (json_member(app_.user, "id") == Json(chosen)) {
        app_.show_error_over(window,
                             QStringLiteral("Use another administrator account to disable this account."));
        return;
    }
    const bool enabled = account->data(0, ADMIN_ROW_ENABLED).toBool();
    const QString name = account->text(0);
    const QString question =
        (enabled ? QStringLiteral("Disable %1?") : QStringLiteral("Enable %1?")).arg(name);
    // The question runs its own event loop: the window (and with it `table`
    // and its rows) may be gone when it returns, so only copies and a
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
