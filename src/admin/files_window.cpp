// The server files window and the start of an upload.
#include "admin/files_window.hpp"

#include <filesystem>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "admin/admin_tools.hpp"
#include "client/dialogs.hpp"
#include "client/keyboard.hpp"
#include "client/main.hpp"
#include "client/native_path.hpp"
#include "jobs/jobs.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"
#include "transport/url.hpp"

namespace oxle {

// The prefix box offers these in this order, and the first one is the folder listed when the
// window opens. The length is repeated in the header's declaration, so adding a folder means
// changing both.
const char* const LIBRARY_PREFIXES[8] = {
    "downloads", "downloads/windows", "downloads/linux",        "downloads/macos",
    "covers",    "dependencies",      "dependencies/minecraft", "dependencies/microsoft"};

// The plain pointer needs no delete here: the constructor makes the object a child of the window
// it builds. `shared_from_this` requires that the tools are already held by a shared pointer.
void AdminTools::files() {
    auto* made = new FilesWindow(shared_from_this());
    made->window()->show();
}

FilesWindow::FilesWindow(std::shared_ptr<AdminTools> tools) : tools_(std::move(tools)) {
    App& app = tools_->app;
    window_ = tools_->window(QStringLiteral("Server files & verified uploads"), QStringLiteral("1000x650"),
                             QStringLiteral("files_window"));
    // From here the object is destroyed with its window, which is why the handlers below can
    // capture a plain `this`.
    setParent(window_);
    auto* column = new QVBoxLayout(window_);

    auto* top = new QHBoxLayout();
    prefix_ = new QComboBox(window_);
    prefix_->setObjectName(QStringLiteral("files_prefix"));
    prefix_->setEditable(true);
    // A folder typed by hand can be browsed, but pressing Return does not add it to the offered
    // list.
    prefix_->setInsertPolicy(QComboBox::NoInsert);
    for (const char* prefix : LIBRARY_PREFIXES) prefix_->addItem(QString::fromLatin1(prefix));
    prefix_->setCurrentIndex(0);
    prefix_->setMinimumWidth(320);
    prefix_->setAccessibleName(QStringLiteral("Library folder"));
    top->addWidget(prefix_);
    auto* browsing = app.button(window_, QStringLiteral("Browse"), [this] { browse(); });
    browsing->setObjectName(QStringLiteral("files_browse"));
    top->addWidget(browsing);
    keyboard::submit_on_return(prefix_, browsing);
    top->addStretch(1);
    column->addLayout(top);

    table_ = App::table(window_, QStringLiteral("files_table"),
                        {QStringLiteral("Path"), QStringLiteral("Kind"), QStringLiteral("Bytes")});
    table_->setAccessibleName(QStringLiteral("Library files"));
    table_->setColumnWidth(0, 580);
    connect(table_, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* row) { tools_->app.guarded([this, row] { open_item(row); }); });
    keyboard::act_on_return(table_, [this] {
        if (QTreeWidgetItem* row = table_->currentItem())
            tools_->app.guarded([this, row] { open_item(row); });
    });
    column->addWidget(table_, 1);

    auto* footer = new QHBoxLayout();
    auto* copying = app.button(window_, QStringLiteral("Copy selected path"), [this] { copy_selected(); });
    copying->setObjectName(QStringLiteral("files_copy"));
    footer->addWidget(copying);
    // This handler needs only the tools, not the window object. It holds them weakly, so the
    // button does not keep them alive, and a click after they are gone does nothing.
    std::weak_ptr<AdminTools> weak = tools_;
    auto* pending = app.button(window_, QStringLiteral("Pending uploads"), [weak] {
        if (auto tools = weak.lock()) tools->pending_uploads();
    });
    pending->setObjectName(QStringLiteral("files_pending"));
    footer->addWidget(pending);
    footer->addStretch(1);
    auto* uploading = app.button(
        window_, QStringLiteral("Upload file"), [this] { upload(); }, true);
    uploading->setObjectName(QStringLiteral("files_upload"));
    footer->addWidget(uploading);
    column->addLayout(footer);
    column->addWidget(App::label(window_,
                                 QStringLiteral("Upload under a versioned filename, then publish a "
                                                "catalogue/manifest "
                                                "edit. Game files stay untouched when an entry is removed."),
                                 10, MUTED));

    // Comes last because it reads the prefix box, and its reply fills the table.
    browse();
}

// The folder is read from the box before the call starts, so the request lambda holds just the
// connection and a finished path and touches no widget. A request without a value becomes an empty
// object, which the listing shows as an empty table.
void FilesWindow::browse() {
    App& app = tools_->app;
    auto net = app.current_net();
    const std::string path = endpoints::admin_files(prefix_->currentText().toStdString());
    // The window may be closed before the reply arrives. The pointer is then null and the listing
    // is dropped.
    QPointer<FilesWindow> self(this);
    app.async_call([net, path] { return net->api(path).value_or(Json::object()); },
                   [self](Json listing) {
                       if (self) self->show_listing(listing);
                   },
                   nullptr, window_);
}

// Rows and `items_` are cleared and refilled together, because each row finds its item by index.
// The clearing precedes the array check, so a reply without a "files" array leaves no rows of the
// previous folder behind.
void FilesWindow::show_listing(const Json& listing) {
    table_->clear();
    items_.clear();
    const Json& files = json_member(listing, "files");
    if (!files.is_array()) return;
    for (const Json& item : files) {
        auto* row = new QTreeWidgetItem(table_);
        // Read before the item is appended, so the size is the index the item is about to get: 0
        // for the first row, 1 for the second.
        row->setData(0, Qt::UserRole, int(items_.size()));
        row->setText(0, QString::fromStdString(json_text(item, "path")));
        // Only a JSON true marks a folder. A missing member or the text "true" counts as a file,
        // and `open_item` applies the same test.
        row->setText(1, json_member(item, "directory") == Json(true) ? QStringLiteral("Folder")
                                                                     : QStringLiteral("File"));
        row->setText(2, QString::fromStdString(json_text(item, "bytes")));
        items_.push_back(item);
    }
}

// Opens folders and ignores files. The new path has to be in the prefix box before `browse` runs,
// since that is where `browse` reads it; the path need not be one of the offered folders.
void FilesWindow::open_item(QTreeWidgetItem* row) {
    const int position = row->data(0, Qt::UserRole).toInt();
    if (position < 0 || position >= int(items_.size())) return;
    const Json& item = items_[std::size_t(position)];
    if (json_member(item, "directory") != Json(true)) return;
    prefix_->setEditText(QString::fromStdString(json_text(item, "path")));
    browse();
}

// Copies the path of the first selected row. Without a selection the clipboard keeps what it had.
void FilesWindow::copy_selected() {
    const auto selected = table_->selectedItems();
    if (selected.isEmpty()) return;
    const int position = selected.front()->data(0, Qt::UserRole).toInt();
    if (position < 0 || position >= int(items_.size())) return;
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(json_text(items_[std::size_t(position)], "path")));
    tools_->app.set_status(QStringLiteral("Library path copied. Paste it into the catalogue editor."));
}

void FilesWindow::upload() {
    App& app = tools_->app;
    const auto local = dialogs::open_file(window_, QStringLiteral("Choose a game ZIP, runtime or cover"));
    if (!local) return;
    const QString file_name = QFileInfo(*local).fileName();
    // Trailing slashes go so that exactly one joins folder and file name: "covers//" and
    // "game.png" give "covers/game.png".
    QString folder = prefix_->currentText();
    while (folder.endsWith(QLatin1Char('/'))) folder.chop(1);
    const auto target =
        dialogs::ask_text(window_, QStringLiteral("Upload target"),
                          QStringLiteral("Library path (existing files are never overwritten):"),
                          folder + QLatin1Char('/') + file_name);
    // Cancelling either dialog, or emptying the target, ends here with nothing queued.
    if (!target || target->isEmpty()) return;

    // Remembers the sign-in that starts the upload. The finished job compares it with the current
    // one and shows no result when they differ.
    const std::uint64_t epoch = app.auth_epoch;
    auto net = app.current_net();
    auto events = app.events;
    // The job captures copies and shared pointers rather than `this`, because the window is closed
    // as soon as the job is queued.
    auto tools = tools_;
    const std::filesystem::path source = native_path(*local);
    const std::string remote = target->toStdString();
    const auto queued = app.add_job("upload:" + remote, "Upload · " + file_name.toStdString(),
                                    [net, events, tools, epoch, source, remote](Job& job) {
                                        Json result = net->upload(source, remote, job);
                                        // Only the interface thread opens windows, and only
                                        // for the sign-in that started the upload.
                                        events->put(Event{[tools, epoch, result] {
                                                              if (tools->app.auth_epoch == epoch)
                                                                  tools->upload_result(result);
                                                          },
                                                          {}});
                                    });
    // When the job is not accepted, the window stays open with its folder.
    if (!queued) return;
    // Closing may destroy this object, so no member is read afterwards; the navigation goes
    // through the local `app`.
    window_->close();
    app.navigate(QStringLiteral("Downloads"));
}

}  // namespace oxle
