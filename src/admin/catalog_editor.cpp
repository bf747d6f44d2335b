// The catalogue editor: opening it, its window, the draft and publishing.
#include "admin/catalog_editor.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "admin/admin_tools.hpp"
#include "admin/catalog_model.hpp"
#include "client/dialogs.hpp"
#include "client/main.hpp"
#include "package/entry_rules.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"

namespace oxle {

namespace {

// Keeps a draft of the server's catalogue, changes it through forms and publishes it whole. The
// constructor moves the fetched document into draft_ and gives its entries keys; keys_ runs
// parallel to the games array, so a form can find its entry after others have moved. Edits end in
// changed(), which marks the draft unpublished, hands the array to the model and has check_draft()
// list the problems. publish() refuses while problems are listed; otherwise it asks, then sends
// the draft with the last known revision.
const int COLUMN_WIDTHS[] = {260, 380, 120, 130};
// Problems listed at most; the rest are counted in the heading only.
constexpr std::size_t MOST_PROBLEMS = 200;

// An entry with no members, in the order a new entry shows them.
Json new_entry() {
    Json entry = Json::object();
    entry["id"] = "";
    entry["name"] = "";
    entry["type"] = "hosted";
    entry["version"] = "1.0";
    entry["builds"] = Json::object();
    return entry;
}

}  // namespace

void AdminTools::catalog() {
    auto net = app.net;
    // If the AdminTools is gone when the record arrives, no editor opens.
    std::weak_ptr<AdminTools> weak = weak_from_this();
    app.async_call([net] { return net->api(endpoints::admin_document("catalog")).value_or(Json::object()); },
                   [weak](Json record) {
                       if (auto tools = weak.lock()) tools->catalog_window(std::move(record));
                   });
}

void AdminTools::catalog_window(Json record) {
    QWidget* made = window(QStringLiteral("Catalogue editor · live server draft"), QStringLiteral("1120x750"),
                           QStringLiteral("catalog_editor"));
    // The window owns the editor as its QObject parent, so no pointer is kept here. The editor is
    // complete before the window is shown.
    new CatalogEditor(shared_from_this(), std::move(record), made);
    made->show();
}

// Sets up the draft first, then the widgets that read it. `record` is taken by value because its
// document is moved out rather than copied.
CatalogEditor::CatalogEditor(std::shared_ptr<AdminTools> tools, Json record, QWidget* window)
    : QObject(window), tools_(std::move(tools)), window_(window) {
    setObjectName(QStringLiteral("catalog_editor_state"));
    // The close check below may run when the editor object is already gone; it then answers false
    // and no question is asked.
    QPointer<CatalogEditor> self(this);
    dialogs::ask_before_closing(
        window, [self] { return self && self->unpublished_; }, QStringLiteral("Unpublished changes"),
        QStringLiteral("Close the catalogue editor? Its unpublished changes will be lost."));
    // The record keeps only what publishing needs; the document becomes the draft.
    record_ = Json::object();
    record_["revision"] = json_member(record, "revision");
    Json* document = nullptr;
    if (record.is_object())
        if (auto found = record.find("document"); found != record.end()) document = &*found;
    if (document && document->is_object()) {
        draft_ = std::move(*document);
        const Json* listed = json_find(draft_, "games");
        // A document without "games" counts as an empty catalogue; one whose "games" is not an
        // array counts as unreadable, as does a record without a document object. publish() words
        // its question by this flag.
        unreadable_ = listed && !listed->is_array();
    } else {
        draft_ = Json::object();
        unreadable_ = true;
    }
    // Three games get three consecutive keys in the order of the array. From here on keys_[n]
    // belongs to games()[n], and code that adds or removes an entry has to change both.
    if (const Json* listed = json_find(draft_, "games"); listed && listed->is_array())
        for (std::size_t at = 0; at < listed->size(); ++at) keys_.push_back(next_key_++);

    App& app = tools_->app;
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(18, 16, 18, 16);
    column->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->addWidget(App::label(
        window, QStringLiteral("Edit a draft, then publish it to the live catalogue."), 10, MUTED));
    header->addStretch(1);
    std::weak_ptr<AdminTools> weak = tools_;
    auto* backups = app.button(window, QStringLiteral("Backups / restore"), [weak] {
        if (auto tools = weak.lock()) tools->backups("catalog");
    });
    backups->setObjectName(QStringLiteral("catalog_backups"));
    header->addWidget(backups);
    column->addLayout(header);

    search_ = new QLineEdit(window);
    search_->setObjectName(QStringLiteral("catalog_search"));
    search_->setPlaceholderText(QStringLiteral("Search by id or name"));
    search_->setAccessibleName(QStringLiteral("Search the draft"));
    column->addWidget(search_);

    model_ = new CatalogModel(this);
    // Looked up with json_find() because games() would write an empty array into the draft before
    // an edit was made.
    const Json* listed = json_find(draft_, "games");
    // Static, so that the address given to the model stays valid after the constructor returns.
    static const Json none = Json::array();
    model_->set_games(listed && listed->is_array() ? listed : &none);
    table_ = new QTreeView(window);
    table_->setObjectName(QStringLiteral("catalog_table"));
    table_->setAccessibleName(QStringLiteral("Catalogue entries"));
    table_->setModel(model_);
    table_->setRootIsDecorated(false);
    table_->setItemsExpandable(false);
    table_->setUniformRowHeights(true);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->header()->setSectionsMovable(false);
    table_->header()->setStretchLastSection(false);
    for (int at = 0; at < int(std::size(COLUMN_WIDTHS)); ++at) table_->setColumnWidth(at, COLUMN_WIDTHS[at]);
    column->addWidget(table_, 1);
    connect(search_, &QLineEdit::textChanged, model_, [this](const QString& text) { model_->filter(text); });
    connect(table_, &QTreeView::doubleClicked, this,
            [this] { tools_->app.guarded([this] { edit_selected(); }); });
    // Return on a row edits it too; `activated` would also come with the
    // double click and open a second form.
    table_->installEventFilter(this);

    problems_heading_ = App::label(window, QString(), 10, WARN);
    problems_heading_->setObjectName(QStringLiteral("catalog_problems_heading"));
    column->addWidget(problems_heading_);
    problems_ = new QListWidget(window);
    problems_->setObjectName(QStringLiteral("catalog_problems"));
    problems_->setAccessibleName(QStringLiteral("Problems to mend before publishing"));
    problems_->setWordWrap(true);
    column->addWidget(problems_);
    // A problem's row opens its entry in a form, by double click or Return.
    connect(problems_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        tools_->app.guarded([this, item] {
            // The row number is the index into problem_positions_, which check_draft() fills in
            // step with the list. The bounds are tested before both lookups, and -1 covers a list
            // that is already destroyed.
            const int row = problems_ ? problems_->row(item) : -1;
            if (row < 0 || std::size_t(row) >= problem_positions_.size()) return;
            const std::size_t at = problem_positions_[std::size_t(row)];
            // The form gets a copy of the entry together with its key; the draft changes when the
            // form calls store().
            if (at < games().size()) open_form(games()[at], keys_[at]);
        });
    });

    status_ = App::label(window, QString::fromUtf8(unreadable_ ? UNREADABLE : UNCHANGED), 10, MUTED);
    status_->setObjectName(QStringLiteral("catalog_status"));
    column->addWidget(status_);

    auto* buttons = new QHBoxLayout;
    auto add = [&](const QString& text, const char* name, void (CatalogEditor::*action)(),
                   bool primary = false) {
        auto* made = app.button(
            window, text, [this, action] { (this->*action)(); }, primary);
        made->setObjectName(QLatin1String(name));
        buttons->addWidget(made);
        return made;
    };
    add(QStringLiteral("Add game"), "catalog_add", &CatalogEditor::add_game);
    add(QStringLiteral("Edit"), "catalog_edit", &CatalogEditor::edit_selected);
    add(QStringLiteral("Duplicate"), "catalog_duplicate", &CatalogEditor::duplicate_selected);
    add(QStringLiteral("Remove entry"), "catalog_remove", &CatalogEditor::remove_selected);
    buttons->addStretch(1);
    auto* advanced = app.button(window, QStringLiteral("Advanced JSON"), [weak] {
        if (auto tools = weak.lock()) tools->json_editor("catalog");
    });
    advanced->setObjectName(QStringLiteral("catalog_advanced"));
    buttons->addWidget(advanced);
    add(QStringLiteral("Publish catalogue"), "catalog_publish", &CatalogEditor::publish, true);
    column->addLayout(buttons);
    // Comes after the problem widgets are made, since check_draft() returns at once without them
    // and publish() would then find no problems recorded.
    check_draft();
    search_->setFocus();
}

// Handles both the main Return key and the keypad's Enter. Returning true consumes the key press,
// so the table does not act on it as well.
bool CatalogEditor::eventFilter(QObject* watched, QEvent* event) {
    if (watched == table_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            tools_->app.guarded([this] { edit_selected(); });
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

QTreeView* CatalogEditor::table() const {
    return table_;
}

QString CatalogEditor::status_text() const {
    return status_ ? status_->text() : QString();
}

// Not a plain getter: a missing or non-array "games" is replaced in the draft by an empty array.
// It relies on draft_ being an object, which the constructor sees to.
Json& CatalogEditor::games() {
    Json& listed = draft_["games"];
    if (!listed.is_array()) listed = Json::array();
    return listed;
}

// Gives the position in the draft, not the row on screen. With a search that leaves only the entry
// at position 5, row 0 is selected and 5 is returned. Without a selection the result is -1, which
// callers must test before indexing.
int CatalogEditor::selected_position() const {
    if (!table_ || !table_->selectionModel()) return -1;
    const QModelIndexList rows = table_->selectionModel()->selectedRows();
    if (rows.isEmpty()) return -1;
    return model_->position(rows.first().row());
}

// Turns a key back into today's position, or -1 if the entry has been removed since the key was
// handed out.
int CatalogEditor::position_of(std::uint64_t key) const {
    for (std::size_t at = 0; at < keys_.size(); ++at)
        if (keys_[at] == key) return int(at);
    return -1;
}

QStringList CatalogEditor::problem_lines() const {
    QStringList lines;
    for (int row = 0; problems_ && row < problems_->count(); ++row) lines << problems_->item(row)->text();
    return lines;
}

// Rebuilds the problem list from the draft. publish() trusts the result without checking again, so
// this has to run after each change; changed() sees to that.
void CatalogEditor::check_draft() {
    if (!problems_ || !problems_heading_) return;
    static const Json none = Json::array();
    const Json* listed = json_find(draft_, "games");
    // Asks for one problem more than is listed: 201 results read "more than 200 problems", while
    // exactly 200 are given as a number.
    const std::vector<EntryProblem> found =
        catalogue_problems(listed ? *listed : none, true, MOST_PROBLEMS + 1);
    // List and positions are emptied and refilled together, so that row n of one matches index n
    // of the other.
    problems_->clear();
    problem_positions_.clear();
    for (std::size_t at = 0; at < found.size() && at < MOST_PROBLEMS; ++at) {
        problems_->addItem(QString::fromStdString(problem_text(found[at])));
        problem_positions_.push_back(found[at].position);
    }
    problem_count_ = found.size() > MOST_PROBLEMS ? QStringLiteral("more than %1 problems").arg(MOST_PROBLEMS)
                     : found.size() == 1          ? QStringLiteral("1 problem")
                                                  : QStringLiteral("%1 problems").arg(found.size());
    problems_heading_->setText(
        QStringLiteral("The draft has %1 to mend before publishing (double-click one to "
                       "edit its entry):")
            .arg(problem_count_));
    // Measures the rows just added, so it has to follow the loop. Beyond six rows the list
    // scrolls.
    fit_rows(problems_, 6);
    problems_heading_->setVisible(!found.empty());
    problems_->setVisible(!found.empty());
}

// Call this once the games array and keys_ agree again: the model gets the changed array here, and
// its positions are used to index both.
void CatalogEditor::changed(const QString& status) {
    unpublished_ = true;
    if (status_) status_->setText(status);
    model_->set_games(&games());
    check_draft();
}

// Puts a finished form's entry into the draft, or returns false if another entry has the same id.
// With keys 4, 7, 9 a form for key 7 replaces position 1. If that entry was removed meanwhile, the
// edit is appended under its old key, giving 4, 9, 7. Without a key the entry is appended under a
// new one.
bool CatalogEditor::store(Json game, std::optional<std::uint64_t> key) {
    Json& listed = games();
    const int target = key ? position_of(*key) : -1;
    const Json* id = json_find(game, "id");
    for (std::size_t at = 0; at < listed.size(); ++at) {
        // The entry being replaced is skipped, otherwise saving it with its id unchanged would be
        // refused as a duplicate. A game without an id is not compared.
        if (int(at) == target || !id) continue;
        const Json* other = json_find(listed[at], "id");
        if (other && *other == *id) {
            // Over the game form that asked, which is the active window.
            QWidget* asking = QApplication::activeWindow();
            tools_->app.show_error_over(asking ? asking : window_.data(),
                                        QStringLiteral("Another game already uses that ID."));
            return false;
        }
    }
    if (target >= 0) {
        listed[std::size_t(target)] = std::move(game);
    } else {
        listed.push_back(std::move(game));
        // Reusing the key lets the form that holds it find the entry again.
        keys_.push_back(key ? *key : next_key_++);
    }
    changed(QString::fromUtf8(CHANGED));
    return true;
}

// The form is tied to a key rather than a position, because positions shift when entries are
// removed while it is open. Without a key, a successful store() adds a new entry.
void CatalogEditor::open_form(Json game, std::optional<std::uint64_t> key) {
    QPointer<CatalogEditor> self(this);
    // If the editor is gone, the form is told the entry was refused and store() is not called.
    QWidget* form = tools_->game_form(std::move(game), [self, key](Json finished) {
        return self && self->store(std::move(finished), key);
    });
    // A form stores into this draft only; it goes when the draft goes.
    if (form) connect(this, &QObject::destroyed, form, &QWidget::close);
}

void CatalogEditor::add_game() {
    open_form(new_entry(), std::nullopt);
}

void CatalogEditor::edit_selected() {
    const int at = selected_position();
    if (at < 0) return;
    open_form(games()[std::size_t(at)], keys_[std::size_t(at)]);
}

// Opens a form on a copy; nothing joins the draft until that form is stored. An entry "abc" is
// offered as "abc-copy", and duplicating it a second time is refused by store() until the id is
// changed. An entry that is not an object starts from an empty one.
void CatalogEditor::duplicate_selected() {
    const int at = selected_position();
    if (at < 0) return;
    Json copy = games()[std::size_t(at)];
    if (!copy.is_object()) copy = Json::object();
    copy["id"] = json_text(copy, "id") + "-copy";
    copy["name"] = json_text(copy, "name") + " (copy)";
    open_form(std::move(copy), std::nullopt);
}

void CatalogEditor::remove_selected() {
    const int at = selected_position();
    if (at < 0) return;
    // The key is noted before the question, because the position may no longer fit once it is
    // answered.
    const std::uint64_t key = keys_[std::size_t(at)];
    if (!dialogs::ask_yes_no(window_, QStringLiteral("Remove catalogue entry"),
                             QStringLiteral("Remove this entry from the draft? Uploaded files and player "
                                            "installations are kept.")))
        return;
    // Looked up afresh: if an earlier entry went in the meantime, the entry noted at 5 is now at
    // 4. If it is gone itself, there is nothing left to remove.
    const int now = position_of(key);
    if (now < 0) return;
    // Both erasures use the same index; leaving one out would pair the later entries with the
    // wrong keys.
    games().erase(std::size_t(now));
    keys_.erase(keys_.begin() + now);
    changed(QString::fromUtf8(CHANGED));
}

void CatalogEditor::publish() {
    // Members could not use an entry with a problem: nothing is published
    // while one remains.
    if (!problem_positions_.empty()) {
        tools_->app.show_error_over(
            window_, QStringLiteral("The draft has %1 to mend before publishing; each is listed in "
                                    "the editor with its entry and field.")
                         .arg(problem_count_));
        return;
    }
    const QString question =
        unreadable_
            ? QStringLiteral(
                  "The stored catalogue could not be read. Replace it with this draft and "
                  "publish it to everyone? A backup is retained automatically.")
            : QStringLiteral("Publish this catalogue to everyone? A backup is retained automatically.");
    if (!dialogs::ask_yes_no(window_, QStringLiteral("Publish catalogue"), question)) return;
    // No guard: a publish that ends after the editor closed still reloads
    // the library, and a refusal is still shown (over the main window then).
    QPointer<CatalogEditor> self(this);
    // A shared reference held by the reply handler, so refresh_catalog() can be reached after the
    // editor has gone.
    auto tools = tools_;
    // The draft is passed as a copy, since the editor stays open and goes on working with its own.
    tools_->save_document(
        "catalog", record_, draft_,
        [self, tools](Json reply) {
            if (self) {
                self->unpublished_ = false;
                // The next publish from this window has to carry the revision this one produced,
                // not the one the editor was opened with.
                self->record_["revision"] = json_member(reply, "revision");
                self->unreadable_ = false;
                if (self->status_) self->status_->setText(QString::fromUtf8(PUBLISHED));
            }
            tools->app.refresh_catalog();
        },
        nullptr, window_);
}

}  // namespace oxle
