// The settings section, its save step and the sessions window.
#include "client/settings.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if !defined(_WIN32)
#include <pwd.h>
#endif

#include <QHBoxLayout>
#include <QHeaderView>
#include <QRegularExpression>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "client/dialogs.hpp"
#include "client/keyboard.hpp"
#include "client/main.hpp"
#include "client/native_path.hpp"
#include "client/offline.hpp"
#include "client/shell.hpp"
#include "jobs/jobs.hpp"
#include "package/catalog.hpp"
#include "state/state.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"

namespace oxle {

namespace fs = std::filesystem;

namespace {

// Column 0 of a session row keeps the session id under this role; revoke_session reads it back
// from there.
constexpr int ROW_ID = Qt::UserRole;

#if defined(_WIN32)
// Windows accepts both slashes, so either one ends the name after a "~".
constexpr const char* SEPARATORS = "/\\";
#else
constexpr const char* SEPARATORS = "/";
#endif

// One message serves every refusal by check_settings, which does not report which field failed.
// The upper bound in the text has to agree with MAX_LIMIT_KIB.
const QString INVALID = QStringLiteral("Enter a valid folder and a limit between 0 and 1048576 KiB/s.");

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// A leading "~" is the user's home folder; "~name" is that user's home
// folder where the system knows users by name. None when it names no one.
std::optional<fs::path> expand_home(const QString& text) {
    if (!text.startsWith(QLatin1Char('~'))) return native_path(text);
    qsizetype end = text.size();
    // Finds the earliest separator, or the end of the text when there is none. For "~/Games" end
    // is 1 and the name is empty; for "~ann/x" end is 4, the name is "ann" and the rest is "/x".
    for (const char separator : std::string_view(SEPARATORS))
        if (const qsizetype at = text.indexOf(QLatin1Char(separator)); at >= 0) end = std::min(end, at);
    const QString name = text.mid(1, end - 1);
    const fs::path::string_type rest = native_path(text.mid(end)).native();
    // The texts are joined as strings on purpose: the rest starts with a separator, and joining it
    // with the path operator would treat it as an absolute path and drop the home folder.
    if (name.isEmpty()) return fs::path(home_folder().native() + rest);
#if defined(_WIN32)
    // A "~name" is refused here and not taken as a folder of that name.
    return std::nullopt;
#else
    // The texts of the entry, pw_dir among them, lie inside this buffer, so it must live until the
    // path below has copied them.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown user is reported as success with found left null, so the return value alone is
    // not enough. An entry without a home folder, or one too large for the buffer, also ends in no
    // path.
    if (::getpwnam_r(QFile::encodeName(name).constData(), &entry, buffer.data(), buffer.size(), &found) !=
            0 ||
        !found || !found->pw_dir || !*found->pw_dir)
        return std::nullopt;
    return fs::path(std::string(found->pw_dir) + rest);
#endif
}

QLabel* wrapped(QLabel* label, int width) {
    label->setWordWrap(true);
    label->setMaximumWidth(width);
    return label;
}

}  // namespace

// Turns the two typed texts into values fit to store, or gives nothing if either is unusable. It
// writes nothing itself, so save_settings can refuse before any setting changes.
std::optional<SettingsChoice> check_settings(const QString& limit, const QString& folder) {
    const QString digits = limit.trimmed();
    static const QRegularExpression whole(QStringLiteral("^[0-9]+$"));
    // Lets plain digits through and nothing else: an empty text, a sign, a decimal point or a unit
    // is refused before the number is read.
    if (!whole.match(digits).hasMatch()) return std::nullopt;
    bool ok = false;
    const unsigned long long kib = digits.toULongLong(&ok);
    // ok is false when the digits do not fit 64 bits, so a very long number is refused and does
    // not wrap into a small limit.
    if (!ok || kib > MAX_LIMIT_KIB) return std::nullopt;

    const std::optional<fs::path> typed = expand_home(folder);
    if (!typed || typed->empty()) return std::nullopt;
    std::error_code error;
    // A relative folder is taken from the process's current directory. Storing the absolute form
    // keeps its meaning when the client later starts elsewhere.
    const fs::path absolute = fs::absolute(*typed, error);
    if (error) return std::nullopt;
    // Follows links in the part that exists and accepts a missing remainder, so a folder yet to be
    // created is valid. The error_code forms turn failures into a refusal instead of an exception.
    fs::path resolved = fs::weakly_canonical(absolute, error);
    if (error || resolved.empty()) return std::nullopt;
    // A folder that does not exist yet keeps what was typed after its last
    // existing parent, separators at the end included: store it without them.
    resolved = resolved.lexically_normal();
    while (!resolved.has_filename() && resolved != resolved.root_path()) resolved = resolved.parent_path();
    // The top of a drive or file system is refused as an install folder.
    if (resolved == resolved.root_path()) return std::nullopt;
    // Stored as UTF-8 text, which is what the settings document holds.
    return SettingsChoice{kib, path_text(resolved).toStdString()};
}

SettingsView::SettingsView(App& app) : app_(app) {
    app.shell_view().add_section(QStringLiteral("Settings"), {[this](QWidget* area) { show(area); }, {}, {}});
}

void SettingsView::show(QWidget* area) {
    Json settings;
    {
        // Copies the settings under the lock and lets go of it, so the widgets are built from one
        // consistent state without holding up other threads.
        std::lock_guard guard(app_.state->lock);
        settings = app_.state->settings;
    }
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* panel = new QWidget(area);
    panel->setObjectName(QStringLiteral("settings_panel"));
    panel->setAttribute(Qt::WA_StyledBackground);
    // The selector names the panel, so its background does not spread to the widgets inside it.
    panel->setStyleSheet(QStringLiteral("#settings_panel { background: %1; }").arg(PANEL));
    auto* inner = new QVBoxLayout(panel);
    inner->setContentsMargins(24, 22, 24, 22);
    inner->setSpacing(0);
    inner->addWidget(App::label(panel, QStringLiteral("Download & installation"), 16));
    inner->addSpacing(12);
    inner->addWidget(wrapped(
        App::label(
            panel,
            QStringLiteral("Download limit in KiB/s (0 = unlimited). The lower server limit still applies."),
            10, MUTED),
        740));
    inner->addSpacing(4);
    auto* limit = new QLineEdit(panel);
    limit->setObjectName(QStringLiteral("settings_limit"));
    const Json& stored_limit = json_member(settings, "limit_kib");
    // A limit that is null shows as "0", which the text above the field explains as unlimited.
    limit->setText(stored_limit.is_null() ? QStringLiteral("0") : qtext(text_of(stored_limit)));
    // Room for about 20 average characters plus 20 pixels: at 8 pixels a character the field is
    // 180 wide.
    limit->setFixedWidth(limit->fontMetrics().averageCharWidth() * 20 + 20);
    inner->addWidget(limit, 0, Qt::AlignLeft);
    // save_settings reads the typed values through these members, so each build of the section
    // must set all three: limit, folder and tray.
    limit_entry_ = limit;

    inner->addSpacing(14);
    inner->addWidget(App::label(
        panel, QStringLiteral("Folder for new installs. Existing games keep their recorded paths."), 10,
        MUTED));
    inner->addSpacing(4);
    auto* folder_row = new QHBoxLayout();
    folder_row->setSpacing(10);
    auto* folder = new QLineEdit(panel);
    folder->setObjectName(QStringLiteral("settings_folder"));
    folder->setText(qtext(text_of(json_member(settings, "install_dir"))));
    folder_row->addWidget(folder, 1);
    folder_entry_ = folder;
    auto* choose = app_.button(panel, QStringLiteral("Choose…"), [this] { choose_folder(); });
    choose->setObjectName(QStringLiteral("settings_choose"));
    folder_row->addWidget(choose);
    inner->addLayout(folder_row);

    inner->addSpacing(16);
    auto* tray = new QCheckBox(QStringLiteral("Close to system tray (opt-in; requires tray support)"), panel);
    tray->setObjectName(QStringLiteral("settings_tray"));
    // The transparent border reserves the same 2 pixels the focus border takes, so the box does
    // not shift when it gains focus.
    tray->setStyleSheet(QStringLiteral("QCheckBox { color: %1; background: %2; }"
                                       " QCheckBox::indicator { background: %3; border: 1px solid %4; }"
                                       " QCheckBox::indicator:checked { background: %5; }"
                                       " QCheckBox { border: 2px solid transparent; padding: 2px; }"
                                       " QCheckBox:focus { border: 2px solid %5; }")
                            .arg(TEXT, PANEL, SIDE, LINE, GREEN));
    // Only a stored boolean true ticks the box; a missing value or the text "true" leaves it off.
    tray->setChecked(json_member(settings, "close_to_tray") == Json(true));
    inner->addWidget(tray);
    tray_check_ = tray;
    inner->addSpacing(16);
    auto* save = app_.button(
        panel, QStringLiteral("Save settings"), [this] { save_settings(); }, true);
    save->setObjectName(QStringLiteral("settings_save"));
    keyboard::name(limit, QStringLiteral("Download limit in KiB/s"));
    keyboard::name(folder, QStringLiteral("Folder for new installs"));
    // Return in the panel presses this button, so typing and clicking go through the same save
    // step.
    keyboard::submit_on_return(panel, save);
    inner->addWidget(save, 0, Qt::AlignLeft);
    column->addWidget(panel);

    column->addSpacing(18);
    column->addWidget(
        wrapped(App::label(area,
                           QStringLiteral("Session tokens are held in memory. Passwords are never "
                                          "saved. V1 settings were copied once into separate v2 "
                                          "storage."),
                           10, MUTED),
                820));
    column->addSpacing(18);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(0);
    // Makes a button in the bottom row and returns it, for a caller that has more to set on it.
    auto add = [&](const char* object, const QString& text, std::function<void()> action) {
        auto* made = app_.button(area, text, std::move(action));
        made->setObjectName(QLatin1String(object));
        buttons->addWidget(made);
        return made;
    };
    auto* sessions = add("settings_sessions", QStringLiteral("Manage sessions"), [this] { show_sessions(); });
    // Shows the user why the button is off; show_sessions also checks for offline on its own.
    if (app_.offline) offline::unavailable(sessions);
    buttons->addSpacing(8);
    add("settings_logs", QStringLiteral("Open logs"),
        [this] { app_.open_folder(app_.state->root / "logs"); });
    buttons->addSpacing(8);
    add("settings_data", QStringLiteral("Open v2 data"), [this] { app_.open_folder(app_.state->root); });
    buttons->addStretch(1);
    column->addLayout(buttons);

    column->addSpacing(20);
    auto* closing = wrapped(App::label(area,
                                       QStringLiteral("Preview ") + QLatin1String(VERSION) +
                                           QStringLiteral(" · Modrinth, CurseForge, Microsoft sign-in and "
                                                          "self-update are not enabled in this build."),
                                       10, MUTED),
                            820);
    closing->setObjectName(QStringLiteral("settings_closing"));
    column->addWidget(closing);
    column->addSpacing(20);
    column->addStretch(1);
}

void SettingsView::choose_folder() {
    if (!folder_entry_) return;
    const auto chosen =
        dialogs::pick_folder(app_.root, QStringLiteral("Folder for new installs"), folder_entry_->text());
    // No choice leaves the typed text alone. The field is tested again because time has passed in
    // the dialog.
    if (chosen && folder_entry_) folder_entry_->setText(*chosen);
}

// Checks the fields, writes the settings under the state's lock and applies the new limit once the
// save has succeeded. The transport counts in bytes, so 512 KiB/s becomes 524288. If saving
// throws, the limit in use and the status line stay as they were.
void SettingsView::save_settings() {
    if (!limit_entry_ || !folder_entry_ || !tray_check_) return;
    const auto choice = check_settings(limit_entry_->text(), folder_entry_->text());
    if (!choice) {
        app_.show_error(INVALID);
        return;
    }
    {
        // Held from the comparison to the end of the save, so no other holder of the lock sees
        // half-changed settings or a change that is about to be undone.
        std::lock_guard guard(app_.state->lock);
        const std::string stored = text_of(json_member(app_.state->settings, "install_dir"));
        // Only a changed folder has to wait for the queue. With the folder as stored, the limit
        // and the tray choice can be saved while jobs run.
        if (app_.jobs->busy() && choice->install_dir != stored) {
            app_.show_error(
                QStringLiteral("Wait for the queue to finish before changing the install folder."));
            return;
        }
        // A full copy, so that a failed save restores all three values together.
        const Json before = app_.state->settings;
        app_.state->settings["limit_kib"] = choice->limit_kib;
        app_.state->settings["install_dir"] = choice->install_dir;
        app_.state->settings["close_to_tray"] = tray_check_->isChecked();
        try {
            app_.state->save();
        } catch (...) {
            app_.state->settings = before;  // nothing may look saved that is not on disk
            throw;
        }
    }
    // A running download reads the limit before each block.
    app_.current_net()->limit_bps = choice->limit_kib * 1024;
    // Shows what was really stored: a typed "~/Games" is replaced by its full path.
    folder_entry_->setText(qtext(choice->install_dir));
    app_.set_status(QStringLiteral("Settings saved"));
}

// Fetches the list in the background, then opens the window with it. A call without a value opens
// an empty list.
void SettingsView::show_sessions() {
    if (app_.offline) return;  // sessions live on the server
    std::shared_ptr<Transport> net = app_.net;
    app_.async_call([net] { return net->api(endpoints::SESSIONS).value_or(Json::array()); },
                    [this](Json list) { open_sessions_window(list); });
}

void SettingsView::open_sessions_window(const Json& list) {
    // Empty when the transport holds no session id; then no row is marked as this app's.
    const std::string own = app_.net->session_id.get().value_or("");
    auto* window = app_.window(QStringLiteral("sessions_window"), QStringLiteral("Your sessions"), 720, 440);
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(20, 20, 20, 0);
    column->setSpacing(0);
    auto* table = App::table(window, QStringLiteral("session_table"),
                             {QStringLiteral("Device"), QStringLiteral("Session")});
    table->setColumnWidth(0, 360);
    keyboard::name(table, QStringLiteral("Your sessions"));
    // A reply that is no list still opens the window, with an empty table.
    if (list.is_array()) {
        for (const Json& record : list) {
            const std::string id = text_of(json_member(record, "id"));
            QString state;
            // Revoked is tested first, so this app's own session also shows as revoked once the
            // server says so.
            if (json_member(record, "revoked") == Json(true))
                state = QStringLiteral("Revoked");
            else if (!own.empty() && id == own)
                state = QStringLiteral("This app");
            else
                state = QStringLiteral("Active / expires ") + qtext(text_of(json_member(record, "expires")));
            // Passing the table as parent both appends the row and gives the table ownership of
            // it.
            auto* item = new QTreeWidgetItem(table, {qtext(text_of(json_member(record, "device"))), state});
            item->setData(0, ROW_ID, qtext(id));
        }
    }
    column->addWidget(table, 1);
    column->addSpacing(12);
    // The button's action holds a guarded pointer, so it does nothing if the window no longer
    // exists.
    QPointer<QWidget> self(window);
    auto* revoke = app_.button(window, QStringLiteral("Revoke selected"), [this, self] {
        if (self) revoke_session(self);
    });
    revoke->setObjectName(QStringLiteral("session_revoke"));
    column->addWidget(revoke, 0, Qt::AlignLeft);
    column->addSpacing(20);
    keyboard::show_centred(window, app_.root);
    table->setFocus(Qt::ActiveWindowFocusReason);
}

void SettingsView::revoke_session(QWidget* window) {
    auto* table = window->findChild<QTreeWidget*>(QStringLiteral("session_table"));
    if (!table || table->selectedItems().isEmpty()) return;
    // The id is copied out before the question appears, so the request does not depend on the
    // selection afterwards.
    const std::string id = table->selectedItems().first()->data(0, ROW_ID).toString().toStdString();
    if (!dialogs::ask_yes_no(window, QStringLiteral("Revoke session"),
                             QStringLiteral("Sign this session out?")))
        return;
    std::shared_ptr<Transport> net = app_.net;
    const std::string path = endpoints::session(id);
    QPointer<QWidget> self(window);
    // Runs after the DELETE call returns. The transport is captured too, so the id is compared
    // with the session of the connection that sent the request.
    app_.async_call([net, path] { net->api(path, "DELETE"); },
                    [this, self, id, net] {
                        // The user may have closed the window while the request ran.
                        if (self) self->close();
                        if (id == net->session_id.get().value_or("")) {
                            // Revoking the session in use leaves this client without a valid one,
                            // so it signs out and does not ask for the list again.
                            app_.sign_out(true);
                        } else {
                            // Fetches the list anew and opens a fresh window, so the table shows
                            // the server's state after the change.
                            show_sessions();
                        }
                    });
}

}  // namespace oxle
