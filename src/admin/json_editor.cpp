// The JSON document editor.
#include "admin/json_editor.hpp"

#include <exception>
#include <filesystem>

#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "admin/admin_tools.hpp"
#include "client/dialogs.hpp"
#include "client/main.hpp"
#include "install/library.hpp"
#include "state/state.hpp"
#include "transport/transport.hpp"

namespace oxle {

namespace {

const char* const NOT_AN_OBJECT = "The document must be a JSON object.";

// The text as a file on this platform: CR LF line endings on Windows, LF
// elsewhere, UTF-8.
std::string platform_text(const QString& text) {
#ifdef Q_OS_WIN
    QString lines = text;
    lines.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return lines.toStdString();
#else
    return text.toStdString();
#endif
}

}  // namespace

QString display_name(const std::string& name) {
    QString shown = QString::fromStdString(name);
    if (!shown.isEmpty()) shown[0] = shown[0].toUpper();
    return shown;
}

QFont editor_font() {
    const QString preferred = QStringLiteral("Consolas");
    QFont font = QFontDatabase::families().contains(preferred)
                     ? QFont(preferred)
                     : QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(11);
    font.setStyleHint(QFont::Monospace);
    return font;
}

void AdminTools::json_editor(const std::string& name) {
    auto tools = shared_from_this();
    auto net = app.current_net();
    const std::string path = "/api/v2/admin/documents/" + name;
    app.async_call([net, path] { return net->api(path).value_or(Json::object()); },
                   [tools, name](Json record) {
                       auto* editor = new JsonEditor(tools, name, std::move(record));
                       editor->window()->show();
                   });
}

JsonEditor::JsonEditor(std::shared_ptr<AdminTools> tools, std::string name, Json record)
    : tools_(std::move(tools)), name_(std::move(name)), record_(std::move(record)) {
    window_ = tools_->window(display_name(name_) + QStringLiteral(" manifest editor"),
                             QStringLiteral("1000x700"), QStringLiteral("json_editor"));
    setParent(window_);
    build();
}

void JsonEditor::build() {
    App& app = tools_->app;
    auto* column = new QVBoxLayout(window_);

    auto* top = new QHBoxLayout();
    top->addWidget(App::label(
        window_, QStringLiteral("Advanced JSON editor · every published change is backed up."), 10, MUTED));
    top->addStretch(1);
    std::weak_ptr<AdminTools> weak = tools_;
    const std::string name = name_;
    auto* backups = app.button(window_, QStringLiteral("Backups / restore"), [weak, name] {
        if (auto tools = weak.lock()) tools->backups(name);
    });
    backups->setObjectName(QStringLiteral("json_backups"));
    top->addWidget(backups);
    column->addLayout(top);

    text_ = new QPlainTextEdit(window_);
    text_->setObjectName(QStringLiteral("json_text"));
    text_->setAccessibleName(display_name(name_) + QStringLiteral(" document"));
    // Tab leaves the text for the buttons; the text is indented with blanks.
    text_->setTabChangesFocus(true);
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The application's style sheet names a font for every widget; the
    // editor's own sheet puts the fixed-width one back.
    const QFont font = editor_font();
    text_->setFont(font);
    text_->setUndoRedoEnabled(true);
    text_->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: %1; color: %2; font-family: \"%3\"; font-size: %4pt; }")
            .arg(SIDE, TEXT, font.family())
            .arg(font.pointSize()));
    text_->setPlainText(QString::fromStdString(dump_document(json_member(record_, "document"))));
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
        document = parse_json_limited(text_->toPlainText().toStdString());
    } catch (const std::exception& failure) {
        app.show_error(QString::fromUtf8(failure.what()));
        return;
    }
    if (!document.is_object()) {
        app.show_error(QString::fromLatin1(NOT_AN_OBJECT));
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
    tools_->save_document(name_, record_, std::move(document), [self, tools, published](Json reply) {
        if (self) {
            self->record_["revision"] = json_member(reply, "revision");
            tools->app.set_status(published);
        }
        if (tools->app.library) tools->app.library->packages.clear_cache();
    });
}

void JsonEditor::export_draft() {
    const auto chosen = dialogs::save_file(window_, QStringLiteral("Export draft"),
                                           QString::fromStdString(name_) + QStringLiteral("-draft.json"),
                                           QStringLiteral("JSON files (*.json);;All files (*)"));
    if (!chosen) return;
    QString file = *chosen;
    if (QFileInfo(file).suffix().isEmpty()) file += QStringLiteral(".json");
    FileWriter().replace(std::filesystem::path(file.toStdString()), platform_text(text_->toPlainText()));
}

}  // namespace oxle
