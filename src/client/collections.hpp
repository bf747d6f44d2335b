#pragma once
// The member's collections: the "Collections" section with its table and
// buttons, and the picker that adds a game to a collection or removes it.
// The list lives on the server; after every change it is read again.
#include <optional>

#include <QObject>
#include <QPointer>
#include <QTreeWidget>

#include "state/json.hpp"

namespace oxle {

class App;

class CollectionsView : public QObject {
    Q_OBJECT
  public:
    // Registers the "Collections" section and switches on the details
    // window's "Add to / remove from collection" button.
    explicit CollectionsView(App& app);

    void show(QWidget* content);
    // The record of the selected row ("collection_table"), or nothing.
    std::optional<Json> selected_collection() const;
    // Reads the list again; rebuilds the section when it shows.
    void sync_collections();
    void new_collection();
    void browse_collection();
    void rename_collection();
    void delete_collection();
    // The picker window ("collection_picker") for one catalogue entry; with
    // no collections the "New collection" prompt instead.
    void collection_picker(const Json& game);

  private:
    // PUT the collection `id` (0 makes one); on success the list is read again.
    void put_collection(const std::string& id, const QString& name, const Json& games);

    App& app_;
    QPointer<QTreeWidget> table_;
};

}  // namespace oxle
