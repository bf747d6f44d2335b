// The backups window.
#include "admin/backups_window.hpp"

#include <ctime>

#include <QHBoxLayout>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "admin/admin_tools.hpp"
#include "admin/json_editor.hpp"
#include "client/dialogs.hpp"
#include "client/keyboard.hpp"
#include "client/main.hpp"
#include "install/library.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"

namespace oxle {

// Lists the backups of a document and restores the selected one. backups() fetches the list in a
// worker, and the reply makes a BackupsWindow, which builds its widget and becomes that widget's
// child. Rows keep the backup's id out of sight; restore_selected() reads it, asks, and has a
// worker fetch the current revision and post the two together. Success closes the window, reloads
// the catalogue and clears the package cache.
QString local_time_text(std::int64_t seconds) {
    const std::time_t instant = static_cast<std::time_t>(seconds);
    std::tm local{};
    // The conversion fails when the year does not fit the struct; the plain number is shown then.
    if (localtime_r(&instant, &local) == nullptr) return QString::number(seconds);
    char text[64];
    // strftime returns the length without the terminator, 19 for a four-digit year, well within
    // the buffer.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return QString::fromLatin1(text, static_cast<qsizetype>(length));
}

// The reply handler holds a shared_ptr, so the AdminTools stays alive until the list arrives and
// the window takes its own share.
void AdminTools::backups(const std::string& name) {
    auto tools = shared_from_this();
    auto net = app.current_net();
    const std::string path = endpoints::admin_document_backups(name);
    app.async_call([net, path] { return net->api(path).value_or(Json::array()); },
                   [tools, name](Json listed) {
                       // Not a leak: the constructor makes the object a child of the widget it
                       // builds. A reply that is no array opens a window with an empty table.
                       auto* made = new BackupsWindow(tools, name, listed);
                       made->window()->show();
                   });
}

BackupsWindow::BackupsWindow(std::shared_ptr<AdminTools> tools, std::string name, const Json& backups)
    : tools_(std::move(tools)), name_(std::move(name)) {
    App& app = tools_->app;
    window_ = tools_->window(display_name(name_) + QStringLiteral(" backups"), QStringLiteral("760x480"),
                             QStringLiteral("backups_window"));
    setParent(window_);
    auto* column = new QVBoxLayout(window_);
    table_ = App::table(window_, QStringLiteral("backups_table"),
                        {QStringLiteral("Backup created"), QStringLiteral("Bytes")});
    table_->setAccessibleName(display_name(name_) + QStringLiteral(" backups"));
    table_->setColumnWidth(0, 300);
    if (backups.is_array()) {
        for (const Json& backup : backups) {
            // Constructing the item with the table appends it, which keeps the server's order.
            auto* row = new QTreeWidgetItem(table_);
            row->setData(0, Qt::UserRole, QString::fromStdString(json_text(backup, "id")));
            const Json& created = json_member(backup, "created");
            // A number is taken as seconds since the epoch, so 0 reads "1970-01-01 00:00:00" in
            // UTC; another type is shown as its own text.
            row->setText(0, created.is_number() ? local_time_text(created.get<std::int64_t>())
                                                : QString::fromStdString(text_of(created)));
            row->setText(1, QString::fromStdString(json_text(backup, "bytes")));
        }
    }
    column->addWidget(table_, 1);
    auto* controls = new QHBoxLayout();
    controls->addStretch(1);
    auto* restore = app.button(
        window_, QStringLiteral("Restore selected backup"), [this] { restore_selected(); }, true);
    restore->setObjectName(QStringLiteral("backups_restore"));
    controls->addWidget(restore);
    // Return takes the button's path, so keyboard and mouse run the same code.
    keyboard::act_on_return(table_, [restore] { restore->click(); });
    column->addLayout(controls);
}

void BackupsWindow::restore_selected() {
    const auto selected = table_->selectedItems();
    if (selected.isEmpty()) return;
    // Read before the question is put, so the answer applies to the row that was selected then.
    const std::string backup = selected.front()->data(0, Qt::UserRole).toString().toStdString();
    if (!dialogs::ask_yes_no(window_, QStringLiteral("Restore backup"),
                             QStringLiteral("Restore this document? The current version is backed up first. "
                                            "Reopen any other editor drafts afterwards.")))
        return;
    App& app = tools_->app;
    auto net = app.current_net();
    // The handlers below use copies instead of `this`, because this object goes with its window,
    // which may close before the reply.
    auto tools = tools_;
    const std::string path = endpoints::admin_document(name_);
    const std::string restore = endpoints::admin_document_restore(name_);
    QPointer<QWidget> window = window_;
    app.async_call(
        [net, path, restore, backup] {
            // The revision now, whatever editors hold: a restore replaces
            // the current version, which is kept as a backup first.
            const Json current = net->api(path).value_or(Json::object());
            Json body = Json::object();
            body["revision"] = json_member(current, "revision");
            body["backup"] = backup;
            net->api(restore, "POST", body);
        },
        [tools, window] {
            if (window) window->close();
            tools->app.refresh_catalog();
            // Runs whichever document was restored; the library pointer can be null.
            if (tools->app.library) tools->app.library->packages.clear_cache();
        });
}

}  // namespace oxle
