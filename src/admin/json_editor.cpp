// The JSON document editor.
#include "admin/json_editor.hpp"

#include <exception>
#include <filesystem>

#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "admin/admin_tools.hpp"
#include "admin/large_text_edit.hpp"
#include "client/dialogs.hpp"
#include "client/main.hpp"
#include "client/native_path.hpp"
#include "install/library.hpp"
#include "state/state.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"

namespace oxle {

namespace {

// Loads an administered document, lets it be edited as JSON text, and publishes it or writes it to
// a draft file. AdminTools fetches the record in the background and hands the prepared text and
// revision to a JsonEditor, which is owned by its window. Publishing parses the text, asks for
// confirmation and sends the document with the revision kept in record_; a successful reply
// replaces that revision. Exporting skips the parsing and writes the text as it stands.
const char* const NOT_AN_OBJECT = "The document must be a JSON object.";

// Writes the text as a file on this platform: CR LF line endings on
// Windows, LF (the text as it stands) elsewhere, UTF-8.
void write_platform_text(const std::filesystem::path& file, const std::string& text) {
#ifdef Q_OS_WIN
    std::string lines;
    lines.reserve(text.size());
    for (char c : text) {
        // A CR goes in front of each LF, so "a\nb" becomes "a\r\nb". The text must hold bare LF
        // breaks on entry, as the text view keeps them; an existing CR LF would gain a second CR.
        if (c == '\n') lines += '\r';
        lines += c;
    }
    FileWriter().replace(file, lines);
#else
    FileWriter().replace(file, text);
#endif
}

}  // namespace

QString display_name(const std::string& name) {
    QString shown = QString::fromStdString(name);
    // Indexing the first character needs a non-empty string, so an empty name is returned
    // unchanged.
    if (!shown.isEmpty()) shown[0] = shown[0].toUpper();
    return shown;
}

QFont editor_font() {
    const QString preferred = QStringLiteral("Consolas");
    QFont font = QFontDatabase::families().contains(preferred)
                     ? QFont(preferred)
                     : QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(11);
    // The style hint steers Qt to another monospaced family if the named one cannot be matched.
    font.setStyleHint(QFont::Monospace);
    return font;
}

EditorDocument editor_document(const Json& record) {
    EditorDocument loaded;
    // The new record leaves out the document itself, so the editor does not hold the parsed JSON
    // next to its text.
    loaded.record = Json::object();
    loaded.record["revision"] = json_member(record, "revision");
    loaded.text = dump_document(json_member(record, "document"));
    return loaded;
}

void AdminTools::json_editor(const std::string& name) {
    auto tools = shared_from_this();
    auto net = app.current_net();
    const std::string path = endpoints::admin_document(name);
    // The text is made with the fetch, off the interface thread. The parsed
    // record goes before the window is built, so the window's own memory
    // does not come on top of it.
    app.async_call(
        [net, path] {
            SpentDocument spent;
            spent.json = net->api(path).value_or(Json::object());
            return editor_document(*spent.json);
        },
        [tools, name](EditorDocument loaded) {
            auto* editor = new JsonEditor(tools, name, std::move(loaded));
            editor->window()->show();
        });
}

JsonEditor::JsonEditor(std::shared_ptr<AdminTools> tools, std::string name, EditorDocument loaded)
    : tools_(std::move(tools)), name_(std::move(name)), record_(std::move(loaded.record)) {
    window_ = tools_->window(display_name(name_) + QStringLiteral(" manifest editor"),
                             QStringLiteral("1000x700"), QStringLiteral("json_editor"));
    setParent(window_);
    build(std::move(loaded.text));
    kept_hash_ = std::hash<std::string>{}(text_->utf8());
    QPointer<JsonEditor> self(this);
    dialogs::ask_before_closing(
        window_,
        [self] {
            return self && self->text_ && std::hash<std::string>{}(self->text_->utf8()) != self->kept_hash_;
        },
        QStringLiteral("Unpublished changes"),
        QStringLiteral("Close the editor? Its unpublished changes will be lost."));
}

void JsonEditor::build(std::string text) {
    App& app = tools_->app;
    auto* column = new QVBoxLayout(window_);

    auto* top = new QHBoxLayout();
    top->addWidget(App::label(
        window_, QStringLiteral("Advanced JSON editor · every published change is backed up."), 10, MUTED));
    top->addStretch(1);
    // The backups button captures a weak pointer and a copy of the name, not the editor. The
    // handler then does not keep the tools alive, and a click after they are gone does nothing.
    std::weak_ptr<AdminTools> weak = tools_;
    const std::string name = name_;
    auto* backups = app.button(window_, QStringLiteral("Backups / restore"), [weak, name] {
        if (auto tools = weak.lock()) tools->backups(name);
    });
    backups->setObjectName(QStringLiteral("json_backups"));
    top->addWidget(backups);
    column->addLayout(top);

    text_ = new LargeTextEdit(window_);
    text_->setObjectName(QStringLiteral("json_text"));
    text_->setAccessibleName(display_name(name_) + QStringLiteral(" document"));
    // Tab leaves the text for the buttons; the text is indented with blanks.
    text_->setTabChangesFocus(true);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The application's style sheet names a font for every widget; the
    // editor's own sheet puts the fixed-width one back.
    const QFont font = editor_font();
    text_->setFont(font);
    // The selector matches the object name set above, so renaming the widget would drop these
    // rules. The first arg call fills %1 to %3 in one pass and the second fills %4 with the point
    // size.
    text_->setStyleSheet(
        QStringLiteral("#json_text { background: %1; color: %2; font-family: \"%3\"; font-size: %4pt; }")
            .arg(SIDE, TEXT, font.family())
            .arg(font.pointSize()));
    text_->setUtf8(std::move(text));
    column->addWidget(text_, 1);

    auto* controls = new QHBoxLayout();
    auto* exporting = app.button(window_, QStringLiteral("Export draft"), [this] { export_draft(); });
    exporting->setObjectName(QStringLiteral("json_export"));
    controls->addWidget(exporting);
    controls->addWidget(App::label(
        window_, QStringLiteral("Conflicting edits are rejected. Reload by reopening this window."), 10,
        MUTED));
    controls->addStretch(1);
    auto* publishing = app.button(
        window_, QStringLiteral("Publish changes"), [this] { publish(); }, true);
    publishing->setObjectName(QStringLiteral("json_publish"));
    controls->addWidget(publishing);
    column->addLayout(controls);

    text_->setFocus();
}

void JsonEditor::publish() {
    App& app = tools_->app;
    Json document;
    try {
        document = parse_json_limited(text_->utf8());
    } catch (const std::exception& failure) {
        app.show_error_over(window_, QString::fromUtf8(failure.what()));
        return;
    }
    if (!document.is_object()) {
        app.show_error_over(window_, QString::fromLatin1(NOT_AN_OBJECT));
        return;
    }
    const QString question =
        QStringLiteral("Publish %1 to the live library? New operations will use these settings.")
            .arg(QString::fromStdString(name_));
    if (!dialogs::ask_yes_no(window_, QStringLiteral("Publish manifest"), question)) return;
    QPointer<JsonEditor> self(this);
    auto tools = tools_;
    const QString published = display_name(name_) + QStringLiteral(" manifest published; backup saved.");
    // No guard: the manifest cache is emptied even when the window was
    // closed while the publish ran.
    const std::size_t published_hash = std::hash<std::string>{}(text_->utf8());
    tools_->save_document(
        name_, record_, std::move(document),
        [self, tools, published, published_hash](Json reply) {
            if (self) {
                self->kept_hash_ = published_hash;
                self->record_["revision"] = json_member(reply, "revision");
                tools->app.set_status(published);
            }
            if (tools->app.library) tools->app.library->packages.clear_cache();
        },
        nullptr, window_);
}

void JsonEditor::export_draft() {
    const auto chosen = dialogs::save_file(window_, QStringLiteral("Export draft"),
                                           QString::fromStdString(name_) + QStringLiteral("-draft.json"),
                                           QStringLiteral("JSON files (*.json);;All files (*)"));
    if (!chosen) return;
    QString file = *chosen;
    if (QFileInfo(file).suffix().isEmpty()) file += QStringLiteral(".json");
    write_platform_text(native_path(file), text_->utf8());
}

}  // namespace oxle
