// The game form: its fields, the per-system build working copy, the wheel
// and saving the finished entry.
#include "admin/game_form.hpp"

#include <algorithm>
#include <cstdlib>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "admin/admin_tools.hpp"
#include "client/dialogs.hpp"
#include "client/keyboard.hpp"
#include "client/main.hpp"

namespace oxle {

namespace {

const char* const GAME_TYPES[] = {"hosted", "minecraft", "steam"};

// The one-line fields of the entry, in the order of GameForm::fields_.
struct Field {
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
    if (!value.is_array()) return QString::fromStdString(text_of(value));
    QStringList items;
    for (const Json& item : value) items << QString::fromStdString(text_of(item));
    return items.join(QStringLiteral(", "));
}

// The comma-separated items of a field, trimmed, empty ones dropped.
Json list_of(const QString& text) {
    Json items = Json::array();
    for (const QString& item : text.split(QLatin1Char(','))) {
        const QString trimmed = item.trimmed();
        if (!trimmed.isEmpty()) items.push_back(trimmed.toStdString());
    }
    return items;
}

}  // namespace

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

void take_build(Json& builds, const std::string& system, const std::array<QString, 6>& values) {
    if (values[0].isEmpty()) return;
    const Json* existing = json_find(builds, system.c_str());
    Json build = existing && existing->is_object() ? *existing : Json::object();
    for (std::size_t at = 0; at < values.size(); ++at)
        if (!values[at].isEmpty()) build[BUILD_KEYS[at]] = values[at].toStdString();
    build["download"] = asset(values[0]).toStdString();
    for (std::size_t at = 0; at < values.size(); ++at)
        if (values[at].isEmpty()) build.erase(BUILD_KEYS[at]);
    builds[system] = std::move(build);
}

QWidget* AdminTools::game_form(const Json& game, std::function<bool(Json)> store) {
    QWidget* made = window(QStringLiteral("Game details · catalogue draft"), QStringLiteral("830x780"),
                           QStringLiteral("game_form"));
    new GameForm(shared_from_this(), game, std::move(store), made);
    made->show();
    return made;
}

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
    scroll_->verticalScrollBar()->setSingleStep(SCROLL_UNIT);
    auto* content = new QWidget(scroll_);
    content->setObjectName(QStringLiteral("game_form_content"));
    content->setStyleSheet(QStringLiteral("#game_form_content { background: %1; }").arg(PANEL));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(22, 18, 22, 18);
    column->setSpacing(4);

    auto entry = [&](std::size_t at, const QString& shown) {
        column->addWidget(App::label(content, QString::fromUtf8(FIELDS[at].label), 10, MUTED));
        auto* line = new QLineEdit(shown, content);
        line->setObjectName(QLatin1String(FIELDS[at].name));
        line->setAccessibleName(QString::fromUtf8(FIELDS[at].label));
        column->addWidget(line);
        column->addSpacing(6);
        fields_[at] = line;
    };
    for (std::size_t at : {F_ID, F_NAME, F_VERSION})
        entry(at, QString::fromStdString(json_text(game_, FIELDS[at].key)));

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
    description_->setTabChangesFocus(true);
    description_->setPlainText(QString::fromStdString(json_text(game_, "description")));
    description_->setFixedHeight(description_->fontMetrics().lineSpacing() * 4 + 16);
    column->addWidget(description_);
    column->addSpacing(14);

    build_fields(content);
    column->addStretch(1);
    scroll_->setWidget(content);
    outer->addWidget(scroll_, 1);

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

    show_build();

    // Only what the member types or chooses counts as an edit, never what
    // the form fills in itself.
    for (QLineEdit* line : window->findChildren<QLineEdit*>())
        connect(line, &QLineEdit::textEdited, this, [this] { edited_ = true; });
    description_->document()->setModified(false);
    QPointer<GameForm> self(this);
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
    for (QWidget* child : window->findChildren<QWidget*>()) child->installEventFilter(this);
}

QWidget* GameForm::build_fields(QWidget* content) {
    auto* column = static_cast<QVBoxLayout*>(content->layout());
    column->addWidget(
        App::label(content, QStringLiteral("Build being edited · other OS builds are retained"), 12, TEXT));
    system_ = new QComboBox(content);
    system_->setObjectName(QStringLiteral("build_os"));
    system_->setAccessibleName(QStringLiteral("Build being edited"));
    for (const char* system : BUILD_SYSTEMS) system_->addItem(QLatin1String(system));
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

void GameForm::show_build() {
    const Json& build = json_member(builds_, shown_.toStdString().c_str());
    for (std::size_t at = 0; at < build_.size(); ++at) {
        if (!build_[at]) continue;
        const char* fallback = std::string_view(BUILD_KEYS[at]) == "archive_type" ? "zip" : "";
        build_[at]->setText(QString::fromStdString(json_text(build, BUILD_KEYS[at], fallback)));
    }
}

void GameForm::take_shown_build() {
    std::array<QString, 6> values;
    for (std::size_t at = 0; at < build_.size(); ++at)
        if (build_[at]) values[at] = build_[at]->text().trimmed();
    take_build(builds_, shown_.toStdString(), values);
}

void GameForm::choose_system(const QString& system) {
    if (system == shown_) return;
    take_shown_build();
    shown_ = system;
    if (system_ && system_->currentText() != system) {
        const QSignalBlocker quiet(system_);
        system_->setCurrentText(system);
    }
    show_build();
}

Json GameForm::finished() {
    take_shown_build();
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
    if (!json_has(result, "id") || !json_has(result, "name")) {
        tools_->app.show_error_over(window_, QStringLiteral("Game ID and name are required."));
        return nullptr;
    }
    result["cover"] = asset(fields_[F_COVER] ? fields_[F_COVER]->text() : QString()).toStdString();
    result["description"] = description_ ? description_->toPlainText().toStdString() : std::string();
    result["categories"] = list_of(fields_[F_CATEGORIES] ? fields_[F_CATEGORIES]->text() : QString());
    result["dependencies"] = list_of(fields_[F_DEPENDENCIES] ? fields_[F_DEPENDENCIES]->text() : QString());
    result["builds"] = builds_;
    for (const char* key : BUILD_KEYS) result.erase(key);
    return result;
}

void GameForm::save() {
    Json result = finished();
    if (result.is_null()) return;
    if (!store_ || !store_(std::move(result)) || !window_) return;
    done_ = true;  // in the draft now: nothing to ask
    window_->close();
}

bool GameForm::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Wheel || !scroll_) return QObject::eventFilter(watched, event);
    const int delta = static_cast<QWheelEvent*>(event)->angleDelta().y();
    const int steps = std::max(1, std::abs(delta) / 120);
    QScrollBar* bar = scroll_->verticalScrollBar();
    bar->setValue(bar->value() + (delta > 0 ? -steps : steps) * SCROLL_UNIT);
    return true;
}

}  // namespace oxle
