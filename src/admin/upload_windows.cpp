// The upload result and pending uploads windows.
#include "admin/upload_windows.hpp"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "admin/admin_desk.hpp"
#include "admin/admin_tools.hpp"
#include "client/dialogs.hpp"
#include "client/keyboard.hpp"
#include "client/main.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"
#include "transport/url.hpp"

namespace oxle {

// Shows the outcome of a finished upload, and lists the uploads still pending on the server so
// that one can be discarded. Each window is run by a helper object that makes itself a child of
// the window it builds, so it lives as long as that window and nobody else has to delete it. The
// helper holds the tools by shared pointer, which keeps them alive while the window exists. A
// discard goes to the server, and on success the old list is closed and requested anew rather than
// edited in place.
void AdminTools::upload_result(const Json& result) {
    auto* made = new UploadResultWindow(shared_from_this(), result);
    made->window()->show();
}

UploadResultWindow::UploadResultWindow(std::shared_ptr<AdminTools> tools, const Json& result)
    : tools_(std::move(tools)) {
    App& app = tools_->app;
    window_ = tools_->window(QStringLiteral("Upload verified and published"), QStringLiteral("760x330"),
                             QStringLiteral("upload_result"));
    // From here the window owns this object and deletes it with itself, which is why the caller
    // can let go of the bare pointer.
    setParent(window_);
    auto* column = new QVBoxLayout(window_);
    auto* grid = new QGridLayout();
    struct Row {
        const char* heading;
        const char* key;
        const char* name;
    };
    // Each row gives the visible heading, the key in the upload record and the object name; the
    // copy button's name is the last one with "_copy" added, as in result_sha256_copy.
    const Row rows[] = {{"Library path", "path", "result_path"}, {"SHA-256", "sha256", "result_sha256"}};
    int line = 0;
    for (const Row& row : rows) {
        grid->addWidget(App::label(window_, QString::fromLatin1(row.heading)), line, 0);
        auto* value = new QLineEdit(QString::fromStdString(json_text(result, row.key)), window_);
        value->setObjectName(QLatin1String(row.name));
        value->setReadOnly(true);
        value->setAccessibleName(QString::fromLatin1(row.heading));
        // Setting the text leaves the cursor at its end; moving it back shows the beginning of a
        // path too long for the field.
        value->setCursorPosition(0);
        grid->addWidget(value, line, 1);
        // Captured by value, so the click needs neither the field nor the record, which is only a
        // reference held during construction.
        const QString text = value->text();
        auto* copy = app.button(window_, QStringLiteral("Copy"), [text] {
            QClipboard* clipboard = QApplication::clipboard();
            clipboard->clear();
            clipboard->setText(text);
        });
        copy->setObjectName(QLatin1String(row.name) + QStringLiteral("_copy"));
        copy->setAccessibleName(QStringLiteral("Copy ") + QLatin1String(row.heading));
        grid->addWidget(copy, line, 2);
        ++line;
    }
    // The value column takes all spare width, while headings and buttons keep their own.
    grid->setColumnStretch(1, 1);
    column->addLayout(grid);
    auto* note = App::label(
        window_,
        QStringLiteral("Paste the path and hash into the catalogue or runtime/dependency manifest. "
                       "Uploading does not change the catalogue automatically."),
        10, MUTED);
    note->setWordWrap(true);
    column->addWidget(note);
    std::weak_ptr<AdminTools> weak = tools_;
    auto* catalog = app.button(window_, QStringLiteral("Catalogue editor"), [weak] {
        if (auto tools = weak.lock()) tools->catalog();
    });
    catalog->setObjectName(QStringLiteral("result_catalog"));
    auto* controls = new QHBoxLayout();
    controls->addWidget(catalog);
    controls->addStretch(1);
    column->addLayout(controls);
    column->addStretch(1);
}

void AdminTools::pending_uploads() {
    // A strong reference, so the tools last until the reply has been handled, even if nothing else
    // holds them by then.
    auto tools = shared_from_this();
    auto net = app.current_net();
    app.async_call(
        [net] {
            // Stays empty unless the call fills it in, and is then passed on as a JSON null, which
            // keeps "no count given" distinct from a count of 0.
            std::optional<std::uint64_t> total;
            Json listed = net->api_list(endpoints::ADMIN_UPLOADS, total).value_or(Json::array());
            // The work hands over a single value, so the list and the count travel in one object
            // and are taken apart again by the reply handler.
            Json reply = Json::object();
            reply["uploads"] = std::move(listed);
            reply["total"] = total ? Json(*total) : Json();
            return reply;
        },
        [tools](Json reply) {
            auto* made = new PendingUploadsWindow(tools, reply["uploads"], reply["total"]);
            made->window()->show();
        });
}

PendingUploadsWindow::PendingUploadsWindow(std::shared_ptr<AdminTools> tools, const Json& uploads,
                                           const Json& total)
    : tools_(std::move(tools)) {
    App& app = tools_->app;
    window_ = tools_->window(QStringLiteral("Your pending uploads"), QStringLiteral("800x440"),
                             QStringLiteral("pending_uploads"));
    setParent(window_);
    auto* column = new QVBoxLayout(window_);
    table_ = App::table(window_, QStringLiteral("pending_table"),
                        {QStringLiteral("Path"), QStringLiteral("State"), QStringLiteral("Bytes")});
    table_->setAccessibleName(QStringLiteral("Pending uploads"));
    table_->setColumnWidth(0, 460);
    // A reply of another type leaves the table empty, and the window opens all the same.
    if (uploads.is_array()) {
        for (const Json& upload : uploads) {
            auto* row = new QTreeWidgetItem(table_);
            // The id is kept as hidden data on the first column, beside the path shown there;
            // discard_selected reads it back from the same column and role.
            row->setData(0, Qt::UserRole, QString::fromStdString(json_text(upload, "id")));
            row->setText(0, QString::fromStdString(json_text(upload, "path")));
            row->setText(1, QString::fromStdString(json_text(upload, "state")));
            // Both are raw byte counts, not scaled: an offset of 512 in a file of 2048 reads "512
            // / 2048".
            row->setText(
                2, QString::fromStdString(json_text(upload, "offset") + " / " + json_text(upload, "size")));
        }
    }
    column->addWidget(table_, 1);
    // An empty note means there is nothing to tell, and no label is made.
    if (const QString note = capped_list_note(uploads, total, "pending uploads"); !note.isEmpty()) {
        auto* capped = App::label(window_, note, 10, MUTED);
        capped->setObjectName(QStringLiteral("pending_capped"));
        capped->setTextFormat(Qt::PlainText);
        column->addWidget(capped);
    }
    auto* controls = new QHBoxLayout();
    controls->addStretch(1);
    // The bare this is usable here because the button and this object are both children of the
    // same window.
    auto* discard =
        app.button(window_, QStringLiteral("Cancel / clear selected"), [this] { discard_selected(); });
    discard->setObjectName(QStringLiteral("pending_discard"));
    controls->addWidget(discard);
    // Return in the table goes through the button's own click, so keyboard and mouse take the same
    // path with the same question.
    keyboard::act_on_return(table_, [discard] { discard->click(); });
    column->addLayout(controls);
}

void PendingUploadsWindow::discard_selected() {
    // The table allows a single selected row, so the first entry is the whole selection.
    const auto selected = table_->selectedItems();
    if (selected.isEmpty()) return;
    const std::string id = selected.front()->data(0, Qt::UserRole).toString().toStdString();
    if (!dialogs::ask_yes_no(window_, QStringLiteral("Discard upload"),
                             QStringLiteral("Discard this pending upload? Published files are kept.")))
        return;
    App& app = tools_->app;
    auto net = app.current_net();
    // The handlers capture these copies instead of this object, which is deleted with its window
    // and may be gone when the server answers. The guarded pointer turns null once the window is
    // destroyed, and that is what the handlers test or pass on.
    auto tools = tools_;
    QPointer<QWidget> window = window_;
    const std::string path = endpoints::admin_upload(id);
    // No guard: a refused discard is shown even when the window was closed
    // meanwhile (over the main window then); a fresh list replaces only an
    // open window.
    app.async_call([net, path] { net->api(path, "DELETE"); },
                   [tools, window] {
                       if (!window) return;
                       // The outdated list closes first; the new one appears in a window of its
                       // own once its request is answered. The tools captured here stay valid
                       // although the closing window takes its helper along.
                       window->close();
                       tools->pending_uploads();
                   },
                   [tools, window](const std::string& message) { tools->app.report_error(message, window); });
}

}  // namespace oxle
