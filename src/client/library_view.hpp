#pragma once
// The library view, shown for the "Library" and "Minecraft" sections: the
// search box, the filter, the grouped or paged layout of game cards, paging,
// the wheel over the card area and the catalogue refresh.
#include <memory>
#include <set>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "state/json.hpp"

class QComboBox;
class QEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace oxle {

class App;
namespace library_model {
class GamesIndex;
}

class LibraryView : public QObject {
    Q_OBJECT
  public:
    // Registers the "Library" and "Minecraft" sections with the shell and
    // re-renders after every job while one of them shows.
    explicit LibraryView(App& app);
    ~LibraryView() override;

    // Builds the view into the shell's content area and renders the cards.
    void show(QWidget* content);
    // Section, search and filter applied to the frame's games, ordered; the
    // pointers point into App::games and are valid until it changes.
    std::vector<const Json*> filtered_games() const;
    // Lays the cards out again; `reset` goes back to the first page.
    void render_games(bool reset = false);
    // Fetches the catalogue and the collections again, then shows them.
    void refresh_catalog();
    // Switches between the grouped and the paged layout.
    void toggle_library_layout();
    // A group header's press: collapses or expands the group in place.
    void toggle_category(const QString& name);
    void turn_page(int amount);
    // Ctrl+F: shows a library section if none shows, then focuses the search.
    void focus_search();
    // The card area's new width: columns follow it.
    void resize_library_grid(int width);
    // A wheel event anywhere in the window: true when it scrolled the cards.
    bool scroll_library(QObject* watched, QEvent* event);

    // The member's choices; set_* take effect at the next render.
    const QString& filter() const { return filter_; }
    void set_filter(const QString& filter) { filter_ = filter; }
    const QString& search() const { return search_; }
    void set_search(const QString& search) { search_ = search; }
    bool grouped() const { return grouped_library_; }
    void set_grouped(bool grouped) { grouped_library_ = grouped; }
    int page() const { return page_; }
    // Cards per row of the last render.
    int columns() const { return grid_columns_; }
    bool collapsed(const QString& group) const { return collapsed_categories_.count(group) > 0; }
    // Restarted by every key in the search box; renders when it runs out.
    const QTimer& search_timer() const { return search_timer_; }

    // Per-entry search text, sort key and heading of the catalogue, built
    // by filtered_games (null before); forget_index drops it, as every new
    // visit of the section does.
    library_model::GamesIndex* index() const;
    void forget_index();

  private:
    void render_grouped_games(const std::vector<const Json*>& shown);

    App& app_;
    QString filter_ = QStringLiteral("All games");
    QString search_;
    int page_ = 0;
    bool grouped_library_ = true;
    std::set<QString> collapsed_categories_;
    int grid_columns_ = 0;
    QPointer<QScrollArea> card_area_;
    QPointer<QWidget> grid_frame_;
    QPointer<QWidget> library_footer_;
    QPointer<QLabel> page_label_;
    QPointer<QPushButton> previous_button_;
    QPointer<QPushButton> next_button_;
    QPointer<QLineEdit> search_entry_;
    QPointer<QComboBox> filter_chooser_;
    QTimer search_timer_;
    mutable std::shared_ptr<library_model::GamesIndex> index_;
};

}  // namespace oxle
