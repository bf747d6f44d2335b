#pragma once
// The catalogue editor's table: the draft's entries that match the search,
// one row each, with the entry's position in the draft as the row's
// identity. Only the visible rows are ever asked for their texts, and the
// folded search text of every entry is kept, so a catalogue of ten thousand
// entries refills on each keystroke without building a widget per row.
#include <string>
#include <vector>

#include <QAbstractTableModel>

#include "state/json.hpp"

namespace oxle {

class CatalogModel : public QAbstractTableModel {
  public:
    // The role under which every cell gives its row's position in "games".
    static constexpr int POSITION_ROLE = Qt::UserRole + 1;

    explicit CatalogModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    // Shows the entries of `games` (an array owned by the caller, which must
    // outlive this model or be replaced first). Every change of that array
    // is followed by a call to `reindex`.
    void set_games(const Json* games);
    // Folds the search texts again after the entries changed, and refills.
    void reindex();
    // Lists the entries whose "id", a blank and "name" contain `search`,
    // both after full case folding.
    void filter(const QString& search);

    // The position in "games" of a listed row, or -1.
    int position(int row) const;
    int listed() const { return int(rows_.size()); }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  private:
    void refill();

    const Json* games_ = nullptr;
    std::vector<std::string> folded_;
    std::string search_;
    std::vector<int> rows_;
};

}  // namespace oxle
