// The tool row, tool windows, library path normalisation and publishing.
#include "admin/admin_tools.hpp"

#include <algorithm>

#include <QHBoxLayout>
#include <QLayout>
#include <QListWidget>
#include <QUrl>
#include <QWidget>

#include "client/main.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"

namespace oxle {

namespace {

// Turns typed library paths into file addresses, fits lists to their rows and provides the frame
// the tool windows share: the button row, window creation and the saving of documents. Toolbar
// buttons hold weak references, so a click after the AdminTools is gone does nothing.
// save_document() joins a document with its record's revision and sends both from a worker; the
// reply or the failure message comes back through callbacks.
const char* const LIBRARY_FOLDERS[] = {"downloads/", "covers/", "dependencies/"};

}  // namespace

// " /covers/a.png" is matched as "covers/a.png" and converted. Slashes are stripped on a copy, so
// a text outside the known folders, such as "/other/a.png", keeps its leading slash.
QString asset(const QString& value) {
    const QString trimmed = value.trimmed();
    QString path = trimmed;
    while (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
    for (const char* folder : LIBRARY_FOLDERS) {
        if (path.startsWith(QLatin1String(folder)))
            return QString::fromStdString(endpoints::files(path.toStdString()));
    }
    return trimmed;
}

// `most` must be at least 1, the lower bound of the clamp. With 10 rows and `most` 6 the first six
// heights are added up; an empty list gets the height of one text line.
void fit_rows(QListWidget* list, int most) {
    if (!list) return;
    const int rows = std::clamp(list->count(), 1, most);
    int height = 0;
    for (int row = 0; row < rows && row < list->count(); ++row) height += list->sizeHintForRow(row);
    if (list->count() == 0) height = list->fontMetrics().lineSpacing();
    list->setFixedHeight(height + 2 * list->frameWidth() + 6);
}

SpentDocument::~SpentDocument() {
    if (!json) return;
    // Members are destroyed after the destructor's body, so without this reset the document would
    // still be allocated when release_freed_memory() runs.
    json.reset();
    release_freed_memory();
}

void AdminTools::toolbar(QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("admin_toolbar"));
    row->setStyleSheet(QStringLiteral("#admin_toolbar { background: %1; }").arg(BG));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    std::weak_ptr<AdminTools> weak = weak_from_this();
    auto add = [&](const QString& text, const QString& name, std::function<void(AdminTools&)> open) {
        // "&" is a shortcut mark on a button; doubled, it shows as itself.
        QString shown = text;
        // "Files & uploads" is passed on as "Files && uploads"; replace() changes `shown` in
        // place, while `text` stays plain for the accessible name.
        auto* made = app.button(row, shown.replace(QLatin1Char('&'), QStringLiteral("&&")), [weak, open] {
            if (auto tools = weak.lock()) open(*tools);
        });
        made->setObjectName(name);
        made->setAccessibleName(text);
        line->addWidget(made);
    };
    add(QStringLiteral("Catalogue editor"), QStringLiteral("tool_catalog"),
        [](AdminTools& t) { t.catalog(); });
    add(QStringLiteral("Files & uploads"), QStringLiteral("tool_files"), [](AdminTools& t) { t.files(); });
    add(QStringLiteral("Dependencies"), QStringLiteral("tool_dependencies"),
        [](AdminTools& t) { t.json_editor("dependencies"); });
    add(QStringLiteral("Java runtimes"), QStringLiteral("tool_runtimes"),
        [](AdminTools& t) { t.json_editor("runtimes"); });
    add(QStringLiteral("Server status"), QStringLiteral("tool_status"), [](AdminTools& t) { t.status(); });
    line->addStretch(1);
    if (parent->layout()) parent->layout()->addWidget(row);
}

// "1120x750" gives 1120 by 750. Unless both parts are positive whole numbers, both defaults stay,
// so "1120x0" opens at 1000 by 700.
QWidget* AdminTools::window(const QString& title, const QString& size, const QString& name) {
    int width = 1000;
    int height = 700;
    const QStringList parts = size.split(QLatin1Char('x'));
    if (parts.size() == 2) {
        bool wide = false;
        bool high = false;
        const int w = parts[0].toInt(&wide);
        const int h = parts[1].toInt(&high);
        if (wide && high && w > 0 && h > 0) {
            width = w;
            height = h;
        }
    }
    return app.window(name, title, width, height);
}

void AdminTools::save_document(const std::string& name, const Json& record, Json document,
                               std::function<void(Json reply)> callback, QObject* guard, QWidget* over) {
    Json body = Json::object();
    body["revision"] = json_member(record, "revision");
    body["document"] = std::move(document);
    auto net = app.net;
    const std::string path = endpoints::admin_document(name);
    // The document moves into the worker rather than being copied twice
    // (into the worker, then into an optional for the request), and goes as
    // soon as the reply is in.
    app.async_call(
        [net, path, body = std::optional<Json>(std::move(body))]() mutable {
            // Takes the body out of the closure, which is why the lambda is mutable. The reply is
            // built before `sent` is destroyed, and a throwing request frees the document too.
            SpentDocument sent{std::move(body)};
            return net->api(path, "PUT", sent.json).value_or(Json::object());
        },
        [callback = std::move(callback)](Json reply) { callback(std::move(reply)); },
        [frame = &app, asking = QPointer<QWidget>(over)](const std::string& message) {
            // Goes through the App pointer rather than `this`, so a failure can be reported after
            // the AdminTools is gone.
            frame->report_error(message, asking);
        },
        guard);
}

}  // namespace oxle
