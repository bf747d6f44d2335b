#pragma once
// The library view's card grid, shared by the view's files: the sizes of the
// layout, a game card, and the grid frame that places headers and cards.
//
// A catalogue can hold ten thousand entries and the grouped layout shows all
// of them, so the grid frame does not hold one widget per entry: every row of
// cards has a known height, the frame reserves the whole height, and cards are
// made only for the rows near the visible part of the card area. The frame
// itself is only as tall as the card area's viewport: the scroll bar runs over
// the logical height of all rows, which may be far above the 16,777,215 pixels
// Qt allows a widget, and the frame places what is near the view at its
// logical position less the scroll bar's value. Once a row
// is far from it, its cards are handed to the rows coming into view rather
// than deleted and made again, and all of a card's parts take their look from
// one style sheet on the frame. What the member sees and clicks is the same
// as if every card existed.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "state/json.hpp"

namespace oxle {

class App;
class LibraryView;

namespace library_grid {

inline constexpr int CARD_GAP = 12;      // space right of and below every card
inline constexpr int CARD_PADDING = 10;  // inside a card
inline constexpr int TEXT_WRAP = 180;
inline constexpr int HEADER_GAP = 10;
inline constexpr int SECTION_GAP = 18;
inline constexpr int MESSAGE_GAP = 50;
inline constexpr int UNLAID_COLUMNS = 4;

// The placeholder of a cover box; a press opens the game.
class CoverLabel final : public QLabel {
  public:
    using QLabel::QLabel;
    std::function<void()> on_press;

  protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// The scroll area of the card grid. It holds no scrolled widget: the frame
// fills the viewport and sets the scroll bar's range from its logical height.
class CardArea final : public QScrollArea {
  public:
    using QScrollArea::QScrollArea;
    // Set by the frame it shows.
    std::function<void(int)> on_scroll;

  protected:
    void scrollContentsBy(int dx, int dy) override;
};

// A card and its parts. A card whose row scrolled far out of view is given
// the next entry that comes into view instead of being deleted while another
// is made.
class GameCard final : public QFrame {
  public:
    using QFrame::QFrame;
    QVBoxLayout* box_layout = nullptr;
    CoverLabel* cover = nullptr;
    QLabel* title = nullptr;
    QLabel* status = nullptr;
    QPushButton* view_game = nullptr;
    // The entry as it was when the card showed it: the details window opened
    // from the card may outlive both the card and a refresh.
    std::shared_ptr<const Json> entry;
    // A cover may still arrive for the cover label: it is not given to
    // another entry, whose card would then show this one's cover.
    bool cover_asked = false;
};

// The title a card shows.
QString card_title(const Json& game);
// Every part of a card takes its look from this one sheet, by object name.
const QString& card_style();
// A new card for the entry under `parent`.
GameCard* make_card(App& app, const Json& game, int row, int column, QWidget* parent);
// Shows the entry on a card, new or given back from a row out of view.
void show_entry(App& app, GameCard* card, const Json& game, int row, int column);

// The grid frame: lays the headers, cards and the empty-view text out itself
// and makes cards only for the rows near the visible part of the card area.
class LibraryFrame final : public QWidget {
  public:
    struct Block {
        QString name;         // the group; empty for the paged grid
        bool header = false;  // a group of the grouped layout
        bool collapsed = false;
        bool eager = false;                  // every card at once (the paged grid: at most 8)
        std::vector<std::uint32_t> entries;  // positions in App::games
        std::vector<int> heights;            // per row of cards
        std::vector<int> tops;               // per row, logical (from the top of all rows)
        int header_top = 0;                  // logical
        QPointer<QPushButton> header_button;
        std::map<int, std::vector<QPointer<QWidget>>> live;  // row -> its cards
    };

    LibraryFrame(App& app, LibraryView& view, CardArea* area);

    // Empties the frame (the widgets go once control returns to the event
    // loop: a header's own click may be what asked for this).
    void reset(int columns);
    // The card area's width as its last size change reported it (0: none yet).
    int reported_width() const { return reported_width_; }
    void show_message();
    void add_block(Block block);
    // Positions everything after the blocks are in, then makes the visible cards.
    void finish();
    void set_width(int width);
    // Makes the cards of the rows near the view and drops those far from it.
    void update_visible();
    int columns() const { return columns_; }
    // The height of everything the frame lays out, which the scroll bar spans.
    int logical_height() const { return logical_height_; }

    // Keyboard: the first card (else header) in view takes the focus; the
    // header of group `name` takes it back after a collapse or an expansion.
    bool focus_first_visible(Qt::FocusReason reason);
    void focus_header(const QString& name);

  protected:
    // Arrow keys move between the cards and headers; Tab leaves the grid.
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

  private:
    // A place in the grid: a block's header (entry -1) or one of its entries.
    struct Spot {
        int block = -1;
        int entry = -1;
    };
    Spot spot_of(QWidget* widget) const;
    bool move_focus(QWidget* from, int key);
    bool focus_spot(Spot spot, Qt::FocusReason reason);
    void keyboard_ready(QWidget* control);
    template <class T>
    static void drop(QPointer<T>& widget) {
        if (widget) {
            widget->hide();
            widget->deleteLater();
        }
        widget = nullptr;
    }
    void give_back(QPointer<QWidget>& card);
    QWidget* card_for(const Json& game, int row, int column);
    int card_height(std::uint32_t index);
    bool make_row(Block& block, int row);
    int column_width() const { return std::max(1, width_ / columns_); }
    void place(QWidget* card, const Block& block, int row, int column);
    void relayout();
    // The scroll bar moved: what is shown moves with it.
    void scroll_to(int value);
    // Brings the logical band [top, top + height) into the view.
    void bring_into_view(int top, int height);
    // Widget y of a logical position.
    int shown_y(int top) const { return top - offset_; }

    QPointer<LibraryView> owner_;  // the widgets may outlive the view
    App& app_;
    LibraryView& view_;
    CardArea* area_;
    std::vector<Block> blocks_;
    QPointer<QLabel> message_;
    int columns_ = UNLAID_COLUMNS;
    int width_ = 1;
    int reported_width_ = 0;
    int logical_height_ = 1;
    int offset_ = 0;  // the scroll value the widgets are placed for
    bool laying_out_ = false;
    int button_height_ = 0;
    std::unique_ptr<QFontMetrics> title_metrics_, status_metrics_;
    std::unordered_map<std::string, int> status_heights_;  // by version text
    std::vector<QPointer<QWidget>> spare_;                 // hidden cards for the next rows
};

}  // namespace library_grid
}  // namespace oxle
