#pragma once
// The "Settings" section (download limit, folder for new installs, close to
// tray, the log and data folders) and the sessions window that lists the
// member's server sessions and revokes them.
#include <filesystem>
#include <optional>
#include <string>

#include <QCheckBox>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QString>

#include "state/json.hpp"

namespace oxle {

class App;

inline constexpr unsigned long long MAX_LIMIT_KIB = 1048576;

// The settings the Save button stores, once checked.
struct SettingsChoice {
    unsigned long long limit_kib = 0;
    std::string install_dir;  // absolute, links resolved
};

// Checks the limit text and the folder text as the Save button does; nothing
// when either is refused (a limit outside 0 to 1,048,576, a folder that
// cannot be resolved or is a file-system root).
std::optional<SettingsChoice> check_settings(const QString& limit, const QString& folder);

class SettingsView : public QObject {
    Q_OBJECT
  public:
    // Registers the "Settings" section with the shell.
    explicit SettingsView(App& app);

    void show(QWidget* content);
    // The folder picker behind "Choose…".
    void choose_folder();
    // "Save settings": checks, stores and applies the limit at once.
    void save_settings();
    // Fetches the sessions, then opens "sessions_window".
    void show_sessions();
    // "Revoke selected" in the sessions window `window`.
    void revoke_session(QWidget* window);

  private:
    void open_sessions_window(const Json& list);

    App& app_;
    QPointer<QLineEdit> limit_entry_;
    QPointer<QLineEdit> folder_entry_;
    QPointer<QCheckBox> tray_check_;
};

}  // namespace oxle
