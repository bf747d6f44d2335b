#pragma once
// The game form: one catalogue entry's common fields and one operating
// system's build at a time. Members of the entry that the form does not
// show (a changelog, tutorial worlds, architecture variants of a build) are
// carried over unchanged, and builds of the other systems are kept as they
// were unless their own fields are edited.
#include <array>
#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>

#include "state/json.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QScrollArea;
class QTimer;
class QWidget;

namespace oxle {

class AdminTools;

// The systems a build is kept for, in the order the form offers them.
inline constexpr const char* BUILD_SYSTEMS[] = {"windows", "linux", "macos"};

// The build fields of a system, in the order the form shows them.
inline constexpr const char* BUILD_KEYS[] = {"download",   "sha256",       "install_folder",
                                             "executable", "archive_type", "download_filename"};

// The working copy of an entry's builds: a copy of "builds", or, for an
// entry in the older flat form (no builds, a non-empty top-level
// "download"), a "windows" build made of its top-level build fields.
Json working_builds(const Json& entry);

// Takes the six typed values (trimmed by the caller) of `system` into
// `builds`: nothing changes while the download is empty; otherwise the
// system's build gets every non-empty value, the download through `asset`,
// and loses every key whose value was empty. Other keys stay.
void take_build(Json& builds, const std::string& system, const std::array<QString, 6>& values);

class GameForm : public QObject {
    Q_OBJECT
  public:
    using Store = std::function<bool(Json game)>;

    // Builds the form into `window` (which owns it) for a copy of an entry.
    GameForm(std::shared_ptr<AdminTools> tools, Json game, Store store, QWidget* window);

    // Pixels one scroll unit moves the fields.
    static constexpr int SCROLL_UNIT = 20;

    // "Save to draft": builds the finished entry and hands it to `store`;
    // the window closes when it is accepted.
    void save();
    // Shows another system's build after taking the shown one in.
    void choose_system(const QString& system);

    // ---- what tests read ----
    const Json& builds() const { return builds_; }
    QString shown_system() const { return shown_; }
    // The entry as the fields now stand, checked with the entry rules and
    // the editors' limits: one "field: sentence" line per problem.
    QStringList problem_lines() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* build_fields(QWidget* content);
    void show_build();
    void take_shown_build();
    std::array<QString, 6> shown_values() const;
    // The entry the fields describe, with `builds` as its builds.
    Json assembled(Json builds) const;
    // The finished entry, or null when the id or name is missing.
    Json finished();
    // The description as it will be stored: as loaded while its shown, broken
    // lines are unedited, else the box's text.
    QString description_text() const;
    // Counters and the problem list, after the fields settle.
    void watch_fields();
    void check_fields();

    std::shared_ptr<AdminTools> tools_;
    Json game_;
    Json builds_;
    QString shown_ = QStringLiteral("windows");
    Store store_;
    QPointer<QWidget> window_;
    QPointer<QScrollArea> scroll_;
    QPointer<QComboBox> type_;
    QPointer<QComboBox> system_;
    QPointer<QPlainTextEdit> description_;
    bool description_broken_ = false;  // long lines of the description are shown broken
    // id, name, version, categories, cover, dependencies, runtime, steam_app_id
    std::array<QPointer<QLineEdit>, 8> fields_;
    std::array<QPointer<QLineEdit>, 6> build_;
    QPointer<QLabel> name_count_;
    QPointer<QLabel> description_count_;
    QPointer<QListWidget> problems_;
    QTimer* check_timer_ = nullptr;
    // Whether the member typed or chose anything since the form opened.
    bool edited_ = false;
    // Saved into the draft, or cancelled: the form closes without a question.
    bool done_ = false;
};

}  // namespace oxle
