#pragma once
// The administration tools: separate windows an administrator opens from the
// tool row of the Administration section. They edit and publish the
// server's documents (the catalogue and the two manifests), restore backups,
// show the server's status, browse its library files and upload new ones.
// Each tool window is a class of its own in its own files; AdminTools is the
// frame they share and the operations that open them.
//
// One AdminTools is made each time the Administration section is built and
// lives as long as the windows that hold it (they keep a shared_ptr).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>

#include "client/reply_memory.hpp"
#include "state/json.hpp"

class QListWidget;
class QWidget;

namespace oxle {

class App;

// The text to store in a document for a library file an administrator typed:
// "downloads/…", "covers/…" and "dependencies/…" (leading "/" ignored)
// become their library file address (endpoints::files); anything else
// (a URL, an already converted path, an empty text) stays as it is, trimmed.
// Applying it twice gives what applying it once gives.
QString asset(const QString& value);

// Sets a list's height to show its rows, at most `most` of them (then it scrolls).
void fit_rows(QListWidget* list, int most);

// A large document a worker is done with when this goes out of scope: it
// is freed there, and its pages handed back (release_freed_memory).
struct SpentDocument {
    std::optional<Json> json;
    ~SpentDocument();
};

class AdminTools : public std::enable_shared_from_this<AdminTools> {
  public:
    explicit AdminTools(App& app) : app(app) {}

    App& app;

    // Adds the row of five tool buttons to `parent`'s layout.
    void toolbar(QWidget* parent);
    // A new tool window owned by the main window: not modal, PANEL
    // background, `size` as "WIDTHxHEIGHT", object name `name`.
    QWidget* window(const QString& title, const QString& size = QStringLiteral("1000x700"),
                    const QString& name = QStringLiteral("tool_window"));

    // PUT the document `name` with the record's "revision"; `callback` gets
    // the server's reply (its "revision" is the caller's to keep). A failure
    // shows the request's message (over the window of `over` while it is
    // open) and leaves the caller as it was. With a `guard`, nothing runs
    // once that object is gone.
    void save_document(const std::string& name, const Json& record, Json document,
                       std::function<void(Json reply)> callback, QObject* guard = nullptr,
                       QWidget* over = nullptr);

    // ---- the tools ----
    void status();
    void json_editor(const std::string& name);
    void catalog();
    void catalog_window(Json record);
    // The form for one catalogue entry (its window is returned); `store`
    // receives the edited entry and answers whether it was accepted (the
    // form closes) or refused (the form stays open as it is).
    QWidget* game_form(const Json& game, std::function<bool(Json game)> store);
    void backups(const std::string& name);
    void files();
    void upload_result(const Json& result);
    void pending_uploads();
};

}  // namespace oxle
