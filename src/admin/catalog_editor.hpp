#pragma once
// The catalogue editor: a window holding a draft of the server's catalogue
// document, where an administrator adds, edits, duplicates and removes
// entries (each in a game form) and publishes the whole draft in one change
// carrying the revision the window loaded.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include "state/json.hpp"

class QLabel;
class QLineEdit;
class QListWidget;
class QTreeView;
class QWidget;

namespace oxle {

class AdminTools;
class CatalogModel;

class CatalogEditor : public QObject {
    Q_OBJECT
  public:
    // Builds the editor into `window` (which owns it) for a document record.
    CatalogEditor(std::shared_ptr<AdminTools> tools, Json record, QWidget* window);

    static constexpr const char* UNCHANGED = "No unpublished changes.";
    static constexpr const char* CHANGED = "Unpublished changes · publish when ready.";
    static constexpr const char* PUBLISHED = "Published successfully · backup saved.";
    // The stored document is no catalogue: the draft starts empty and
    // publishing it replaces what is stored only after a question saying so.
    static constexpr const char* UNREADABLE =
        "The stored catalogue could not be read · publishing replaces it.";

    // ---- what the buttons do ----
    void add_game();
    void edit_selected();
    void duplicate_selected();
    void remove_selected();
    void publish();

    // ---- what tests read ----
    const Json& draft() const { return draft_; }
    const Json& record() const { return record_; }
    CatalogModel& model() { return *model_; }
    QTreeView* table() const;
    QString status_text() const;
    // The problems listed under the table, one line each ("Entry 3 ("alpha"),
    // builds.linux.sha256: ..."), in draft order.
    QStringList problem_lines() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Stores a finished entry: a new one (no key) is appended, an edited one
    // replaces the entry `key` names wherever it now stands (appended when it
    // was removed meanwhile). Refuses an "id" another entry uses.
    bool store(Json game, std::optional<std::uint64_t> key);
    Json& games();
    int selected_position() const;
    int position_of(std::uint64_t key) const;
    void open_form(Json game, std::optional<std::uint64_t> key);
    void changed(const QString& status);
    // Checks the whole draft with the entry rules and fills the problem list.
    void check_draft();

    std::shared_ptr<AdminTools> tools_;
    Json record_;
    Json draft_;
    // One key per entry of "games", in the same order: forms find the
    // entry they edit by it, whatever was removed before it meanwhile.
    std::vector<std::uint64_t> keys_;
    std::uint64_t next_key_ = 0;
    bool unreadable_ = false;  // until published over
    QPointer<QWidget> window_;
    QPointer<QLineEdit> search_;
    QPointer<QTreeView> table_;
    QPointer<QLabel> status_;
    QPointer<QLabel> problems_heading_;
    QPointer<QListWidget> problems_;
    // The draft position of each listed problem, row by row.
    std::vector<std::size_t> problem_positions_;
    QString problem_count_;  // "3 problems"
    CatalogModel* model_ = nullptr;
    // Stores or removals since the draft was loaded or last published.
    bool unpublished_ = false;
};

}  // namespace oxle
