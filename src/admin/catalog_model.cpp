// The catalogue editor's table model.
#include "admin/catalog_model.hpp"

#include <QSize>

#include "client/palette.hpp"
#include "package/guard.hpp"

namespace oxle {

namespace {

// The entry fields shown, in column order, with the text shown when absent.
struct Column {
    const char* key;
    const char* heading;
    const char* fallback;
};
// The order here fixes the column numbers, which the editor's column widths follow. A fallback is
// only displayed: an entry without a type reads "hosted" but is not altered.
constexpr Column COLUMNS[] = {
    {"id", "Id", ""}, {"name", "Name", ""}, {"type", "Type", "hosted"}, {"version", "Version", ""}};

}  // namespace

void CatalogModel::set_games(const Json* games) {
    games_ = games;
    reindex();
}

void CatalogModel::reindex() {
    folded_.clear();
    if (games_ && games_->is_array()) {
        folded_.reserve(games_->size());
        // One folded text per entry, in the same order, so an index into folded_ is also a
        // position in "games".
        for (const Json& entry : *games_)
            folded_.push_back(case_fold(json_text(entry, "id") + " " + json_text(entry, "name")));
    }
    refill();
}

// The folded search is kept, so a later reindex applies the same filter to the changed entries.
void CatalogModel::filter(const QString& search) {
    search_ = case_fold(search.toStdString());
    refill();
}

void CatalogModel::refill() {
    beginResetModel();
    rows_.clear();
    // An empty search is found in every text and lists everything. If only entries 1 and 3 match,
    // rows_ is {1, 3} and row 1 stands for position 3.
    for (int at = 0; at < int(folded_.size()); ++at)
        if (folded_[std::size_t(at)].find(search_) != std::string::npos) rows_.push_back(at);
    endResetModel();
}

int CatalogModel::position(int row) const {
    return row >= 0 && row < int(rows_.size()) ? rows_[std::size_t(row)] : -1;
}

int CatalogModel::rowCount(const QModelIndex& parent) const {
    // The table is flat, so no row has children.
    return parent.isValid() ? 0 : int(rows_.size());
}

int CatalogModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(std::size(COLUMNS));
}

namespace {

// A tooltip guesses markup from its text, and catalogue text comes from the
// server: escaped inside a paragraph that keeps its blanks, the text shows as
// it is, tags and all, and nothing it names is loaded.
QString plain_tooltip(const QString& text) {
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

}  // namespace

QVariant CatalogModel::data(const QModelIndex& index, int role) const {
    const int at = position(index.row());
    if (at < 0 || !games_ || at >= int(games_->size())) return {};
    if (role == POSITION_ROLE) return at;
    if (role == Qt::SizeHintRole) return QSize(0, ROW_HEIGHT);
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    if (index.column() < 0 || index.column() >= int(std::size(COLUMNS))) return {};
    const Column& column = COLUMNS[index.column()];
    const QString text =
        QString::fromStdString(json_text((*games_)[std::size_t(at)], column.key, column.fallback));
    return role == Qt::ToolTipRole ? plain_tooltip(text) : text;
}

QVariant CatalogModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    if (section < 0 || section >= int(std::size(COLUMNS))) return {};
    return QString::fromLatin1(COLUMNS[section].heading);
}

}  // namespace oxle
