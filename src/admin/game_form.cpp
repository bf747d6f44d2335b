// The game form: its fields, the per-system build working copy, the wheel
// and saving the finished entry.
#include "admin/game_form.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "admin/admin_tools.hpp"
#include "client/dialogs.hpp"
#include "client/keyboard.hpp"
#include "client/long_text.hpp"
#include "client/main.hpp"
#include "package/entry_rules.hpp"

namespace oxle {

namespace {

// The chosen text is stored in the entry as it stands. An entry without a type is shown as
// "hosted".
const char* const GAME_TYPES[] = {"hosted", "minecraft", "steam"};

// The one-line fields of the entry, in the order of GameForm::fields_.
struct Field {
    // `key` is the entry's JSON member, `label` is both the caption and the accessible name, and
    // `name` is the widget's object name.
    const char* key;
    const char* label;
    const char* name;
};
constexpr Field FIELDS[] = {
    {"id", "Game ID (keep existing IDs stable)", "game_id"},
    {"name", "Display name", "game_name"},
    {"version", "Version", "game_version"},
    {"categories", "Categories (comma separated)", "game_categories"},
    {"cover", "Cover URL or library path, e.g. covers/game.png", "game_cover"},
    {"dependencies", "Dependency IDs (comma separated)", "game_dependencies"},
    {"runtime", "Java runtime override (blank uses instance.json)", "game_runtime"},
    {"steam_app_id", "Steam app ID (Steam entries only)", "game_steam_app_id"},
};
// These values index both FIELDS and `fields_`, so a new field goes at the same place in the enum
// and in the table. The enum is unscoped so that its values convert to an index without a cast.
enum FieldAt : std::size_t {
    F_ID,
    F_NAME,
    F_VERSION,
    F_CATEGORIES,
    F_COVER,
    F_DEPENDENCIES,
    F_RUNTIME,
    F_STEAM
};

// The rows must stand in the order of BUILD_KEYS. Labels and object names are taken from here,
// while reading and storing use BUILD_KEYS at the same index; a swapped row would put a value
// under the wrong member.
constexpr Field BUILD_FIELDS[] = {
    {"download", "Download URL or path, e.g. downloads/windows/Game.zip", "build_download"},
    {"sha256", "Package SHA-256", "build_sha256"},
    {"install_folder", "Install folder", "build_install_folder"},
    {"executable", "Executable relative to the install folder (blank for Minecraft)", "build_executable"},
    {"archive_type", "Archive type (zip / none)", "build_archive_type"},
    {"download_filename", "Raw-file download filename (optional)", "build_download_filename"},
};

// Text members stored as typed, or removed when left empty.
constexpr std::pair<const char*, int> PLAIN_MEMBERS[] = {{"id", F_ID},
                                                         {"name", F_NAME},
                                                         {"version", F_VERSION},
                                                         {"runtime", F_RUNTIME},
                                                         {"steam_app_id", F_STEAM}};

// A list shown as its items joined with ", "; any other value as its text.
QString list_text(const Json& entry, const char* key) {
    const Json& value = json_member(entry, key);
    // A value that is not a list, such as the text "action", is shown as it is. `list_of` then
    // saves it as a list of one item.
    if (!value.is_array()) return QString::fromStdString(text_of(value));
    QStringList items;
    for (const Json& item : value) items << QString::fromStdString(text_of(item));
    return items.join(QStringLiteral(", "));
}

// The comma-separated items of a field, trimmed, empty ones dropped.
Json list_of(const QString& text) {
    // " action, ,co-op," gives ["action", "co-op"]. A blank field gives an empty list, not a
    // missing member.
    Json items = Json::array();
    for (const QString& item : text.split(QLatin1Char(','))) {
        const QString trimmed = item.trimmed();
        if (!trimmed.isEmpty()) items.push_back(trimmed.toStdString());
    }
    return items;
}

// "12 / 200 characters", in the warning colour when over the limit.
void show_count(QLabel* label, const QString& text, std::size_t most) {
    if (!label) return;
    // The limit itself is still allowed: with a limit of 200, 200 characters keep the muted colour
    // and 201 turn to the warning colour.
    const std::size_t used = character_count(text.toStdString());
    label->setText(QStringLiteral("%1 / %2 characters").arg(used).arg(most));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(used > most ? WARN : MUTED)));
}

// A counter under a field.
QLabel* counter(QWidget* parent, const char* name) {
    // Starts without text; `check_fields` fills it through `show_count`.
    QLabel* label = App::label(parent, QString(), 9, MUTED);
    label->setObjectName(QLatin1String(name));
    label->setAlignment(Qt::AlignRight);
    return label;
}

}  // namespace

// Gives the builds the form works on, as a copy. An entry with no builds but with a "download" of
// its own has its top-level build members gathered into a "windows" build, so they appear in the
// form like any other build. With neither, the result is an empty object.
Json working_builds(const Json& entry) {
    const Json& builds = json_member(entry, "builds");
    Json copy = builds.is_object() ? builds : Json::object();
    if (!copy.empty() || text_of(json_member(entry, "download")).empty()) return copy;
    Json windows = Json::object();
    for (const char* key : BUILD_KEYS)
        if (const Json* value = json_find(entry, key)) windows[key] = *value;
    copy["windows"] = std::move(windows);
    return copy;
}

// Merges the six field values, in BUILD_KEYS order, into one system's build. An empty download
// means there is nothing to take, and `builds` stays exactly as it was. That way, merely looking
// at a system without a build does not create one.
void take_build(Json& builds, const std::string& system, const std::array<QString, 6>& values) {
    if (values[0].isEmpty()) return;
    const Json* existing = json_find(builds, system.c_str());
    // Starting from a copy of the existing build keeps the members the form has no field for. A
    // stored value that is not an object is replaced by a fresh one.
    Json build = existing && existing->is_object() ? *existing : Json::object();
    for (std::size_t at = 0; at < values.size(); ++at)
        if (!values[at].isEmpty()) build[BUILD_KEYS[at]] = values[at].toStdString();
    // Must follow the loop above, which has just stored the download as typed; this replaces it
    // with the form `asset` gives.
    build["download"] = asset(values[0]).toStdString();
    // An emptied field removes its member, so no empty text is left in the build.
    for (std::size_t at = 0; at < values.size(); ++at)
        if (values[at].isEmpty()) build.erase(BUILD_KEYS[at]);
    builds[system] = std::move(build);
}

QWidget* AdminTools::game_form(const Json& game, std::function<bool(Json)> store) {
    QWidget* made = window(QStringLiteral("Game details · catalogue draft"), QStringLiteral("830x780"),
                           QStringLiteral("game_form"));
    // The form is a child of the window and is destroyed with it. `store` receives the finished
    // entry and returns whether it was accepted; on false the form stays open.
    new GameForm(shared_from_this(), game, std::move(store), made);
    made->show();
    return made;
}

// `builds_` is computed from `game_`, so `game_` must stay declared before it in the class, as
// members are initialised in declaration order. An entry that is not an object is edited as an
// empty one.
GameForm::GameForm(std::shared_ptr<AdminTools> tools, Json game, Store store, QWidget* window)
    : QObject(window),
      tools_(std::move(tools)),
      game_(game.is_object() ? std::move(game) : Json::object()),
      builds_(working_builds(game_)),
      store_(std::move(store)),
      window_(window) {
    setObjectName(QStringLiteral("game_form_state"));
    App& app = tools_->app;
    auto* outer = new QVBoxLayout(window);
    outer->setContentsMargins(0, 0, 0, 12);

    scroll_ = new QScrollArea(window);
    scroll_->setObjectName(QStringLiteral("game_form_scroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setFocusPolicy(Qt::NoFocus);  // Tab goes to the fields, not to their frame
    scroll_->setWidgetResizable(true);     // the content keeps the window's width
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // One step of the scroll bar moves as far as one wheel notch does in `eventFilter`.
    scroll_->verticalScrollBar()->setSingleStep(SCROLL_UNIT);
    auto* content = new QWidget(scroll_);
    content->setObjectName(QStringLiteral("game_form_content"));
    // Selecting by object name limits the background to the content widget; a bare rule would also
    // apply to the fields inside it.
    content->setStyleSheet(QStringLiteral("#game_form_content { background: %1; }").arg(PANEL));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(22, 18, 22, 18);
    column->setSpacing(4);

    // Adds label, line and spacing for one field and records the line in `fields_`. The calls
    // below set the order on screen; the index decides which member the field belongs to.
    auto entry = [&](std::size_t at, const QString& shown) {
        column->addWidget(App::label(content, QString::fromUtf8(FIELDS[at].label), 10, MUTED));
        auto* line = new QLineEdit(shown, content);
        line->setObjectName(QLatin1String(FIELDS[at].name));
        line->setAccessibleName(QString::fromUtf8(FIELDS[at].label));
        column->addWidget(line);
        column->addSpacing(6);
        fields_[at] = line;
    };
    for (std::size_t at : {F_ID, F_NAME, F_VERSION}) {
        entry(at, QString::fromStdString(json_text(game_, FIELDS[at].key)));
        // `entry` ends with a spacing item, so inserting one before the end puts the counter
        // directly under the line. After the ID and name there are six items, and the counter goes
        // in at index 5, ahead of the name's spacing.
        if (at == F_NAME)
            column->insertWidget(column->count() - 1, name_count_ = counter(content, "game_name_count"));
    }

    column->addWidget(App::label(content, QStringLiteral("Game type"), 10, MUTED));
    type_ = new QComboBox(content);
    type_->setObjectName(QStringLiteral("game_type"));
    type_->setAccessibleName(QStringLiteral("Game type"));
    for (const char* kind : GAME_TYPES) type_->addItem(QLatin1String(kind));
    const QString kind = QString::fromStdString(json_text(game_, "type", "hosted"));
    // A type this form does not offer is shown, and kept, as it is.
    if (type_->findText(kind) < 0) type_->addItem(kind);
    type_->setCurrentText(kind);
    column->addWidget(type_);
    column->addSpacing(6);

    entry(F_CATEGORIES, list_text(game_, "categories"));
    entry(F_COVER, QString::fromStdString(json_text(game_, "cover")));
    entry(F_DEPENDENCIES, list_text(game_, "dependencies"));
    for (std::size_t at : {F_RUNTIME, F_STEAM})
        entry(at, QString::fromStdString(json_text(game_, FIELDS[at].key)));

    column->addWidget(App::label(content, QStringLiteral("Description"), 10, MUTED));
    description_ = new QPlainTextEdit(content);
    description_->setObjectName(QStringLiteral("game_description"));
    description_->setAccessibleName(QStringLiteral("Description"));
    description_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Tab moves on to the next field instead of typing a tab character.
    description_->setTabChangesFocus(true);
    // A line of megabytes would be laid out whole even in four visible lines.
    // A description with a line past what members may be given is shown with
    // its long lines broken, and stays as loaded until it is edited; any
    // other is shown as it is, so editing never adds a line break.
    const QString loaded = QString::fromStdString(json_text(game_, "description"));
    // Breaking adds characters, so a different size means that at least one line was over the
    // limit.
    description_broken_ =
        break_long_lines(loaded, qsizetype(MAX_DESCRIPTION_CHARACTERS)).size() != loaded.size();
    description_->setPlainText(description_broken_ ? break_long_lines(loaded) : loaded);
    // `description_text` returns the loaded text of a broken description for as long as this flag
    // is off, so it has to be clear before the first check reads it.
    description_->document()->setModified(false);
    description_->setFixedHeight(description_->fontMetrics().lineSpacing() * 4 + 16);
    column->addWidget(description_);
    description_count_ = counter(content, "game_description_count");
    column->addWidget(description_count_);
    column->addSpacing(14);

    build_fields(content);
    column->addStretch(1);
    scroll_->setWidget(content);
    outer->addWidget(scroll_, 1);

    // What members could not use, listed as the fields change; below the
    // scrolling fields, so it stays in view.
    problems_ = new QListWidget(window);
    problems_->setObjectName(QStringLiteral("game_form_problems"));
    problems_->setAccessibleName(QStringLiteral("Problems to mend before publishing"));
    problems_->setWordWrap(true);
    problems_->setFocusPolicy(Qt::NoFocus);
    problems_->setStyleSheet(QStringLiteral("QListWidget { color: %1; margin: 0 22px; }").arg(WARN));
    outer->addWidget(problems_);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(22, 0, 22, 0);
    buttons->addStretch(1);
    auto* cancel = app.button(window, QStringLiteral("Cancel"), [this] {
        done_ = true;  // "Cancel" itself says to drop the changes
        if (window_) window_->close();
    });
    cancel->setObjectName(QStringLiteral("game_cancel"));
    buttons->addWidget(cancel);
    auto* save_button = app.button(
        window, QStringLiteral("Save to draft"), [this] { save(); }, true);
    save_button->setObjectName(QStringLiteral("game_save"));
    save_button->setDefault(true);
    buttons->addWidget(save_button);
    outer->addLayout(buttons);
    // Return in any one-line field or choice saves, as the default button.
    keyboard::submit_on_return(window, save_button);
    if (fields_[F_ID]) fields_[F_ID]->setFocus();

    // The build fields are filled before `watch_fields` runs its first check, which would
    // otherwise see them empty. The change signals are not connected yet, so filling them starts
    // no timer.
    show_build();
    watch_fields();

    // Only what the member types or chooses counts as an edit, never what
    // the form fills in itself.
    for (QLineEdit* line : window->findChildren<QLineEdit*>())
        connect(line, &QLineEdit::textEdited, this, [this] { edited_ = true; });
    description_->document()->setModified(false);
    // The question may be asked when the form is already gone; the null pointer then means there
    // is nothing unsaved.
    QPointer<GameForm> self(this);
    // `textEdited` covers the one-line fields only. The description is judged by its modified flag
    // and the type by comparison with this text, so choosing another type and then the first one
    // again counts as no change.
    const QString kind_shown = type_->currentText();
    const auto unsaved = [self, kind_shown] {
        if (!self || self->done_) return false;
        return self->edited_ || (self->description_ && self->description_->document()->isModified()) ||
               (self->type_ && self->type_->currentText() != kind_shown);
    };
    dialogs::ask_before_closing(
        window, unsaved, QStringLiteral("Unsaved changes"),
        QStringLiteral("Close this form? Its changes are not in the draft yet and will be lost."));
    // Wheel events anywhere over the form scroll the fields.
    window->installEventFilter(this);
    // Runs after all fields, lists and buttons are made, since a widget added later would not get
    // the filter.
    for (QWidget* child : window->findChildren<QWidget*>()) child->installEventFilter(this);
}

// Needs `content` to have its QVBoxLayout already, as the cast does not check it. The lines are
// created blank, and `show_build` fills them.
QWidget* GameForm::build_fields(QWidget* content) {
    auto* column = static_cast<QVBoxLayout*>(content->layout());
    column->addWidget(
        App::label(content, QStringLiteral("Build being edited · other OS builds are retained"), 12, TEXT));
    system_ = new QComboBox(content);
    system_->setObjectName(QStringLiteral("build_os"));
    system_->setAccessibleName(QStringLiteral("Build being edited"));
    for (const char* system : BUILD_SYSTEMS) system_->addItem(QLatin1String(system));
    // Set before the signal is connected, so this first choice does not run `choose_system`.
    system_->setCurrentText(shown_);
    connect(system_, &QComboBox::currentTextChanged, this, [this](const QString& system) {
        tools_->app.guarded([this, system] { choose_system(system); });
    });
    column->addWidget(system_);
    column->addSpacing(6);
    for (std::size_t at = 0; at < build_.size(); ++at) {
        column->addWidget(App::label(content, QString::fromUtf8(BUILD_FIELDS[at].label), 10, MUTED));
        auto* line = new QLineEdit(content);
        line->setObjectName(QLatin1String(BUILD_FIELDS[at].name));
        line->setAccessibleName(QString::fromUtf8(BUILD_FIELDS[at].label));
        column->addWidget(line);
        column->addSpacing(6);
        build_[at] = line;
    }
    return system_;
}

// Fills the fields from the working copy for the system in `shown_`. A system without a build
// shows blanks and "zip" as archive type; as the download is blank, `take_build` stores nothing
// for it when the member moves on.
void GameForm::show_build() {
    const Json& build = json_member(builds_, shown_.toStdString().c_str());
    for (std::size_t at = 0; at < build_.size(); ++at) {
        if (!build_[at]) continue;
        const char* fallback = std::string_view(BUILD_KEYS[at]) == "archive_type" ? "zip" : "";
        build_[at]->setText(QString::fromStdString(json_text(build, BUILD_KEYS[at], fallback)));
    }
}

void GameForm::take_shown_build() {
    take_build(builds_, shown_.toStdString(), shown_values());
}

void GameForm::choose_system(const QString& system) {
    if (system == shown_) return;
    // The fields still hold the previous system's values, so they are taken before `shown_`
    // changes. In the other order, a Windows package would be stored under Linux, for example.
    take_shown_build();
    shown_ = system;
    if (system_ && system_->currentText() != system) {
        // When the call did not come from the box, the box is brought in line with its signals
        // blocked, so that it does not call back into this method.
        const QSignalBlocker quiet(system_);
        system_->setCurrentText(system);
    }
    show_build();
}

std::array<QString, 6> GameForm::shown_values() const {
    std::array<QString, 6> values;
    for (std::size_t at = 0; at < build_.size(); ++at)
        if (build_[at]) values[at] = build_[at]->text().trimmed();
    return values;
}

// Builds the entry from the loaded one plus the fields, without changing the form. Starting from
// `game_` keeps members the form does not show. The plain members and the type are removed when
// blank, while cover, description, both lists and builds are written even when empty.
Json GameForm::assembled(Json builds) const {
    Json result = game_;
    for (const auto& [key, at] : PLAIN_MEMBERS) {
        const QString text =
            fields_[std::size_t(at)] ? fields_[std::size_t(at)]->text().trimmed() : QString();
        if (text.isEmpty())
            result.erase(key);
        else
            result[key] = text.toStdString();
    }
    const QString kind = type_ ? type_->currentText().trimmed() : QString();
    if (kind.isEmpty())
        result.erase("type");
    else
        result["type"] = kind.toStdString();
    result["cover"] = asset(fields_[F_COVER] ? fields_[F_COVER]->text() : QString()).toStdString();
    result["description"] = description_text().toStdString();
    result["categories"] = list_of(fields_[F_CATEGORIES] ? fields_[F_CATEGORIES]->text() : QString());
    result["dependencies"] = list_of(fields_[F_DEPENDENCIES] ? fields_[F_DEPENDENCIES]->text() : QString());
    result["builds"] = std::move(builds);
    // A finished entry carries its build members under "builds" only. `working_builds` has already
    // copied top-level ones into "windows" where the entry had no builds.
    for (const char* key : BUILD_KEYS) result.erase(key);
    return result;
}

// Takes the shown build into the working copy for good, then requires an ID and a name.
// `assembled` drops both when blank, so a name of spaces counts as missing. Other problems are
// listed in the form but do not stop the save; a null result tells `save` to stay open.
Json GameForm::finished() {
    take_shown_build();
    Json result = assembled(builds_);
    if (!json_has(result, "id") || !json_has(result, "name")) {
        tools_->app.show_error_over(window_, QStringLiteral("Game ID and name are required."));
        return nullptr;
    }
    return result;
}

QString GameForm::description_text() const {
    if (!description_) return {};
    // The field shows added line breaks in this case. Reading it back would save them, so the
    // loaded text is returned until the member edits it.
    if (description_broken_ && !description_->document()->isModified())
        return QString::fromStdString(json_text(game_, "description"));
    return description_->toPlainText();
}

void GameForm::watch_fields() {
    check_timer_ = new QTimer(this);
    // Each change restarts the timer, so a burst of typing leads to one check, 150 ms after the
    // last keystroke, instead of one per key.
    check_timer_->setSingleShot(true);
    check_timer_->setInterval(150);
    connect(check_timer_, &QTimer::timeout, this,
            [this] { tools_->app.guarded([this] { check_fields(); }); });
    auto later = [this] { check_timer_->start(); };
    for (auto* line : window_->findChildren<QLineEdit*>()) {
        // Qt cuts a field silently at 32,767 characters; the limits are
        // shown and checked instead, so nothing typed or loaded is lost.
        line->setMaxLength(std::numeric_limits<int>::max());
        connect(line, &QLineEdit::textChanged, this, later);
    }
    if (description_) connect(description_, &QPlainTextEdit::textChanged, this, later);
    if (type_) connect(type_, &QComboBox::currentTextChanged, this, later);
    // The first check runs at once, so problems of the loaded entry and the counters show before
    // anything is typed.
    check_fields();
}

QStringList GameForm::problem_lines() const {
    QStringList lines;
    // Checks what saving would produce now, but merges the shown build into a copy. A half-typed
    // build therefore never enters `builds_` just because the timer fired.
    for (const EntryProblem& problem : entry_problems(assembled([this] {
                                                          Json builds = builds_;
                                                          take_build(builds, shown_.toStdString(),
                                                                     shown_values());
                                                          return builds;
                                                      }()),
                                                      0, true))
        lines << QString::fromStdString(problem.field + ": " + problem.message);
    return lines;
}

void GameForm::check_fields() {
    // The name is counted trimmed, as it is stored, and the description as it would be saved,
    // without the line breaks added for display.
    show_count(name_count_, fields_[F_NAME] ? fields_[F_NAME]->text().trimmed() : QString(),
               MAX_NAME_CHARACTERS);
    show_count(description_count_, description_text(), MAX_DESCRIPTION_CHARACTERS);
    if (!problems_) return;
    const QStringList lines = problem_lines();
    problems_->clear();
    problems_->addItems(lines);
    fit_rows(problems_, 4);
    // With no problems the list is hidden and its room goes to the fields.
    problems_->setVisible(!lines.isEmpty());
}

// The form closes only once the entry is accepted. A refusal by `store_` leaves it open with
// everything typed, and the window is tested after the call because it may be gone by then.
void GameForm::save() {
    Json result = finished();
    if (result.is_null()) return;
    if (!store_ || !store_(std::move(result)) || !window_) return;
    done_ = true;  // in the draft now: nothing to ask
    window_->close();
}

// Handles the wheel for the window and its widgets, and lets other events through. Returning true
// keeps the event from the widget under the pointer, so scrolling past a choice box does not
// change its value.
bool GameForm::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Wheel || !scroll_) return QObject::eventFilter(watched, event);
    const int delta = static_cast<QWheelEvent*>(event)->angleDelta().y();
    // A usual notch is 120: a delta of 240 gives two steps up, and a small one of -30, which
    // divides to 0, still gives one step down.
    const int steps = std::max(1, std::abs(delta) / 120);
    QScrollBar* bar = scroll_->verticalScrollBar();
    bar->setValue(bar->value() + (delta > 0 ? -steps : steps) * SCROLL_UNIT);
    return true;
}

}  // namespace oxle
