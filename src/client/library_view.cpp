// The library view: search, filter, grouped and paged layouts, paging, the
// wheel and the catalogue refresh. The cards and the frame that places them
// live in library_card.cpp and library_frame.cpp, the choice of entries in
// library_filter.cpp.
#include "client/library_view.hpp"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>

#include "client/keyboard.hpp"
#include "client/library_frame.hpp"
#include "client/library_model.hpp"
#include "client/main.hpp"
#include "client/offline.hpp"
#include "client/shell.hpp"
#include "state/errors.hpp"
#include "state/state.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"

namespace oxle {

using library_grid::LibraryFrame;
using library_grid::UNLAID_COLUMNS;

namespace {

// The paged layout shows this many games on one page; the grouped layout ignores it and lists
// every entry.
constexpr int PAGE_SIZE = 8;
constexpr int COLUMN_DIVISOR = 232;
constexpr int MAX_COLUMNS = 6;
constexpr int SEARCH_DELAY_MS = 250;
constexpr int SCROLL_UNIT = 24;
// Qt reports one notch of an ordinary mouse wheel as an angle of 120; scroll_library() turns each
// full 120 into one SCROLL_UNIT.
constexpr int WHEEL_STEP = 120;
const QString ALL_GAMES = QStringLiteral("All games");

// Both sections are drawn by the same LibraryView. Timers, signals and resizes can arrive while
// another section is showing, so the drawing methods ask this first.
bool library_section(const QString& view) {
    return view == QLatin1String("Library") || view == QLatin1String("Minecraft");
}

// One column for every full COLUMN_DIVISOR of width, held between 1 and MAX_COLUMNS: 1000 gives 4,
// 200 divides to 0 and is raised to 1, and anything from 1392 up gives 6.
int columns_for(int width) {
    return std::clamp(width / COLUMN_DIVISOR, 1, MAX_COLUMNS);
}

// Reports the card area's new width.
class WidthWatch final : public QObject {
  public:
    WidthWatch(App& app, LibraryView& view, QObject* parent) : QObject(parent), app_(app), view_(&view) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The event is only observed: it still goes to the base class below, so the viewport
        // handles its own resize as usual.
        if (event->type() == QEvent::Resize && view_) {
            const int width = static_cast<QResizeEvent*>(event)->size().width();
            app_.guarded([this, width] { view_->resize_library_grid(width); });
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    App& app_;                    // used only while the view exists
    QPointer<LibraryView> view_;  // the widgets may outlive the view
};

// Restarts the search delay on every key release in the search box; Escape
// empties a search box that holds text.
class KeyWatch final : public QObject {
  public:
    KeyWatch(QTimer& timer, QObject* parent) : QObject(parent), timer_(&timer) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            auto* entry = qobject_cast<QLineEdit*>(watched);
            if (entry && !entry->text().isEmpty()) {
                // clear() emits textChanged, which empties the stored search, but not textEdited,
                // so the timer has to be started by hand. A delay of 0 renders as soon as control
                // is back in the event loop.
                entry->clear();
                if (timer_) timer_->start(0);
                // Swallows the Escape that emptied the box. With the box already empty the key
                // press travels on, so Escape keeps whatever other meaning it has.
                return true;
            }
        }
        // Starting a running timer restarts it, so fast typing leads to one render, 250 ms after
        // the last key is released.
        if (event->type() == QEvent::KeyRelease && timer_) timer_->start(SEARCH_DELAY_MS);
        return QObject::eventFilter(watched, event);
    }

  private:
    QPointer<QTimer> timer_;  // the widgets may outlive the view
};

// Tab into the card area enters the grid at the first card in view.
class GridEntry final : public QObject {
  public:
    GridEntry(QPointer<QWidget> frame, QObject* parent) : QObject(parent), frame_(std::move(frame)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusIn)
            if (auto* frame = dynamic_cast<LibraryFrame*>(frame_.data()))
                frame->focus_first_visible(static_cast<QFocusEvent*>(event)->reason());
        return QObject::eventFilter(watched, event);
    }

  private:
    QPointer<QWidget> frame_;
};

// Null when the frame has been destroyed or none was made yet; callers then return or skip their
// work on the frame.
LibraryFrame* frame_of(const QPointer<QWidget>& grid_frame) {
    return dynamic_cast<LibraryFrame*>(grid_frame.data());
}

}  // namespace

// Registers one view for both sections, so the search text, filter, page and layout choice carry
// over from one to the other. Typing renders through the timer and starts at the first page; a
// change of jobs renders without a reset and keeps the page.
LibraryView::LibraryView(App& app) : app_(app) {
    search_timer_.setSingleShot(true);
    connect(&search_timer_, &QTimer::timeout, this, [this] { app_.guarded([this] { render_games(true); }); });
    for (const QString& section : {QStringLiteral("Library"), QStringLiteral("Minecraft")})
        app.shell_view().add_section(
            section, {[this](QWidget* area) { show(area); }, nullptr, [this] { refresh_catalog(); }});
    connect(&app, &App::jobs_changed, this, [this] {
        app_.guarded([this] {
            if (app_.user.is_null()) return;
            if (library_section(app_.view)) render_games();
        });
    });
}

LibraryView::~LibraryView() = default;

// Null after show() or forget_index() has dropped the index, until it is built again.
library_model::GamesIndex* LibraryView::index() const {
    return index_.get();
}

void LibraryView::forget_index() {
    index_.reset();
}

// Builds the widgets of a visit from the state kept in the view (search_, filter_,
// grouped_library_) and stores them in members that the other methods check before use. The order
// matters: stored values go into the widgets before their signals are connected, and the first
// render comes last.
void LibraryView::show(QWidget* area) {
    if (!area) return;
    index_.reset();  // a new visit reads the catalogue afresh
    // A widget can have only one layout; Qt would refuse to install the new column while the old
    // one is still set.
    delete area->layout();
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* top = new QWidget(area);
    auto* bar = new QHBoxLayout(top);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(0);
    search_entry_ = new QLineEdit(top);
    search_entry_->setObjectName(QStringLiteral("library_search"));
    keyboard::name(search_entry_, QStringLiteral("Search games"));
    // Set before textChanged is connected, so restoring the text does not count as a change.
    search_entry_->setText(search_);
    search_entry_->setMinimumWidth(search_entry_->fontMetrics().averageCharWidth() * 30);
    // Only records the text, for typing and for clear() alike; the render is left to the timer.
    connect(search_entry_, &QLineEdit::textChanged, this, [this](const QString& typed) { search_ = typed; });
    // A paste through the context menu counts as typing too.
    connect(search_entry_, &QLineEdit::textEdited, this, [this] { search_timer_.start(SEARCH_DELAY_MS); });
    search_entry_->installEventFilter(new KeyWatch(search_timer_, search_entry_));
    // A delay still running from an earlier visit would render a second time, as this method ends
    // with a render of its own.
    search_timer_.stop();
    bar->addWidget(search_entry_, 1);
    bar->addSpacing(10);

    filter_chooser_ = new QComboBox(top);
    filter_chooser_->setObjectName(QStringLiteral("library_filter"));
    keyboard::name(filter_chooser_, QStringLiteral("Show"));
    filter_chooser_->setEditable(false);
    filter_chooser_->setMinimumContentsLength(24);
    // The width follows the 24 characters set above instead of the longest option, so a long
    // collection name cannot stretch the bar.
    filter_chooser_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // The choices are gathered anew on each visit, which is how collections fetched by a refresh
    // get into the list.
    QStringList options{ALL_GAMES, QStringLiteral("Installed"), QStringLiteral("Favourites"),
                        QStringLiteral("Recently played")};
    if (app_.collections.is_array())
        for (const Json& collection : app_.collections)
            options << library_model::COLLECTION_PREFIX + library_model::collection_name(collection);
    filter_chooser_->addItems(options);
    filter_chooser_->setCurrentText(options.contains(filter_) ? filter_ : ALL_GAMES);
    // textActivated comes only from the user's choice, not from setCurrentText() above, so
    // building the bar does not trigger a render.
    connect(filter_chooser_, &QComboBox::textActivated, this, [this](const QString& chosen) {
        app_.guarded([this, chosen] {
            filter_ = chosen;
            render_games(true);
        });
    });
    bar->addWidget(filter_chooser_);
    bar->addStretch(0);
    auto* layout_toggle =
        app_.button(top, grouped_library_ ? QStringLiteral("Grouped") : QStringLiteral("Grid"),
                    [this] { toggle_library_layout(); });
    layout_toggle->setObjectName(QStringLiteral("library_layout"));
    bar->addSpacing(10);
    bar->addWidget(layout_toggle);
    bar->addSpacing(6);
    auto* refresh = app_.button(top, QStringLiteral("Refresh"), [this] { refresh_catalog(); });
    refresh->setObjectName(QStringLiteral("library_refresh"));
    if (app_.offline) offline::unavailable(refresh);
    bar->addWidget(refresh);
    column->addWidget(top);
    column->addSpacing(16);

    card_area_ = new library_grid::CardArea(area);
    card_area_->setObjectName(QStringLiteral("card_area"));
    card_area_->setFrameShape(QFrame::NoFrame);
    // Reached with Tab but not by a click. GridEntry, installed below, then hands the focus on to
    // a card.
    card_area_->setFocusPolicy(Qt::TabFocus);
    keyboard::name(card_area_, QStringLiteral("Games"));
    card_area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Always shown, so its coming and going never changes the column count.
    card_area_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    card_area_->verticalScrollBar()->setSingleStep(SCROLL_UNIT);
    auto* frame = new LibraryFrame(app_, *this, static_cast<library_grid::CardArea*>(card_area_.data()));
    grid_frame_ = frame;
    // Watches the viewport rather than the area itself, because its width leaves out the scroll
    // bar and is what the columns really have.
    card_area_->viewport()->installEventFilter(new WidthWatch(app_, *this, card_area_));
    card_area_->installEventFilter(new GridEntry(frame, card_area_));
    column->addWidget(card_area_, 1);

    library_footer_ = new QWidget(area);
    library_footer_->setObjectName(QStringLiteral("library_footer"));
    auto* footer = new QHBoxLayout(library_footer_);
    footer->setContentsMargins(0, 12, 0, 12);
    footer->setSpacing(0);
    auto* previous = app_.button(library_footer_, QStringLiteral("← Previous"), [this] { turn_page(-1); });
    previous->setObjectName(QStringLiteral("library_previous"));
    keyboard::name(previous, QStringLiteral("Previous page"));
    previous_button_ = previous;
    footer->addWidget(previous);
    footer->addSpacing(16);
    // Left empty here; render_games() writes the count and page into it.
    page_label_ = App::label(library_footer_, {}, 10, MUTED);
    page_label_->setObjectName(QStringLiteral("page_line"));
    footer->addWidget(page_label_);
    footer->addStretch(1);
    auto* next = app_.button(library_footer_, QStringLiteral("Next →"), [this] { turn_page(1); });
    next->setObjectName(QStringLiteral("library_next"));
    keyboard::name(next, QStringLiteral("Next page"));
    next_button_ = next;
    footer->addWidget(next);
    column->addWidget(library_footer_);

    // Must stay last: the render fills the frame, the page label and both page buttons, which all
    // have to exist by now.
    render_games(true);
}

// Redraws the cards from the current filter, search and page. The frame is driven in a fixed
// sequence: reset() with the column count, then a message or blocks of entry positions, then
// finish(). With `reset` the view returns to the first page; otherwise page_ is kept as far as the
// number of pages allows.
void LibraryView::render_games(bool reset) {
    LibraryFrame* frame = frame_of(grid_frame_);
    if (!library_section(app_.view) || !frame) return;
    ++app_.generation;  // covers asked for by the previous render are stale now
    // Until the card area reports its size, it has none yet (four columns).
    const int width = frame->reported_width();
    const bool laid_out = width > 1;
    const int columns = laid_out ? columns_for(width) : UNLAID_COLUMNS;
    frame->reset(columns);
    if (reset) page_ = 0;

    // These point into app_.games itself, so they hold only until that list is replaced or
    // changed; use them within this render and do not store them.
    const std::vector<const Json*> shown = filtered_games();
    const int count = int(shown.size());
    // Groups appear only under "All games". With any other filter the paged layout is used, even
    // while the toggle says Grouped.
    const bool grouped = grouped_library_ && filter_ == ALL_GAMES;
    if (library_footer_) library_footer_->setVisible(!grouped);
    // Rounds up: 17 games give (17 + 7) / 8 = 3 pages. No games still count as one page, so the
    // label reads "Page 1 of 1" and the clamp below has a valid range.
    const int pages = std::max(1, (count + PAGE_SIZE - 1) / PAGE_SIZE);
    // The one place where page_ is brought into range. turn_page() relies on it, and so does a
    // list that got shorter: page_ 4 with 17 games becomes 2, the last page.
    page_ = std::clamp(page_, 0, pages - 1);
    if (page_label_)
        page_label_->setText(
            QStringLiteral("%1 games  ·  Page %2 of %3").arg(count).arg(page_ + 1).arg(pages));
    if (previous_button_) previous_button_->setEnabled(page_ > 0);
    if (next_button_) next_button_->setEnabled(page_ < pages - 1);
    // Remembered so that resize_library_grid() can tell whether a new width changes the number of
    // columns.
    grid_columns_ = columns;
    card_area_->verticalScrollBar()->setValue(0);

    if (grouped) {
        render_grouped_games(shown);
        return;
    }
    if (shown.empty()) {
        frame->show_message();
    } else {
        LibraryFrame::Block block;
        block.eager = true;
        // The list is one contiguous array, so the distance from its first element is the entry's
        // position. Taking element 0 is valid because a non-empty `shown` means the list has
        // entries.
        const Json* base = &app_.games[0];
        for (int i = page_ * PAGE_SIZE; i < std::min(count, page_ * PAGE_SIZE + PAGE_SIZE); ++i)
            block.entries.push_back(std::uint32_t(shown[std::size_t(i)] - base));
        frame->add_block(std::move(block));
    }
    frame->finish();
}

// Called by render_games() after it has reset the frame and chosen the entries. index_ must exist
// and describe the present app_.games, since headings are looked up by an entry's position in that
// list.
void LibraryView::render_grouped_games(const std::vector<const Json*>& shown) {
    LibraryFrame* frame = frame_of(grid_frame_);
    if (!frame) return;
    if (shown.empty()) {
        frame->show_message();
        frame->finish();
        return;
    }
    // Groups in order of first appearance, then by folded name with "Other Games" last.
    const auto& facts = index_->facts;
    const Json* base = &app_.games[0];
    std::vector<std::pair<QString, std::vector<std::uint32_t>>> groups;
    std::map<QString, std::size_t> position;
    for (const Json* game : shown) {
        const auto index = std::uint32_t(game - base);
        const QString& name = facts[index].group;
        // emplace() leaves an existing name alone and returns its slot, so `at->second` is the
        // right group whether or not it was just added. Entries keep the order of `shown` within
        // their group.
        auto [at, added] = position.emplace(name, groups.size());
        if (added) groups.emplace_back(name, std::vector<std::uint32_t>{});
        groups[at->second].second.push_back(index);
    }
    // Pairs each group's folded name with its slot, so folding happens once per group and not in
    // every comparison.
    std::vector<std::pair<std::string, std::size_t>> order;
    for (std::size_t i = 0; i < groups.size(); ++i)
        order.emplace_back(library_model::fold(groups[i].first.toStdString()), i);
    std::stable_sort(order.begin(), order.end(), [&groups](const auto& a, const auto& b) {
        const bool a_last = groups[a.second].first == library_model::OTHER_GAMES;
        const bool b_last = groups[b.second].first == library_model::OTHER_GAMES;
        // When just one of the two is "Other Games", `a` comes first exactly if `b` is that one.
        if (a_last != b_last) return b_last;
        return a.first < b.first;
    });
    for (const auto& [key, i] : order) {
        LibraryFrame::Block block;
        block.name = groups[i].first;
        block.header = true;
        block.collapsed = collapsed_categories_.count(block.name) > 0;
        // Each group occurs once in `order`, so its entries can be moved out; the name was copied
        // above and stays in place.
        block.entries = std::move(groups[i].second);
        frame->add_block(std::move(block));
    }
    frame->finish();
}

// erase() returns 0 for a name that was not collapsed, and only then is it inserted. The scroll
// position and focus are read before render_games(), which resets the frame and scrolls to the
// top.
void LibraryView::toggle_category(const QString& name) {
    if (!collapsed_categories_.erase(name)) collapsed_categories_.insert(name);
    // The view stays where it was: the same distance from the top.
    const int top = card_area_ ? card_area_->verticalScrollBar()->value() : 0;
    // The press may have come from the keyboard: the header keeps the focus.
    const bool had_focus = grid_frame_ && grid_frame_->isAncestorOf(QApplication::focusWidget());
    render_games(false);
    // The scroll bar limits the value to its range, so after collapsing a long group the view ends
    // up at the nearest position that still exists.
    if (card_area_) card_area_->verticalScrollBar()->setValue(top);
    if (LibraryFrame* frame = frame_of(grid_frame_); frame && had_focus) frame->focus_header(name);
}

void LibraryView::toggle_library_layout() {
    grouped_library_ = !grouped_library_;
    // The button's text is chosen in show(), so a plain render would change the cards but leave
    // the old label.
    app_.navigate(app_.view);
}

// The frame is told every width, but a full render happens only when the column count changes:
// from 900 to 927 it stays at 3, and 928 makes it 4.
void LibraryView::resize_library_grid(int width) {
    LibraryFrame* frame = frame_of(grid_frame_);
    if (!library_section(app_.view) || !frame) return;
    frame->set_width(width);
    if (columns_for(width) != grid_columns_) render_games(false);
}

// Returns true when the wheel event was dealt with here, and false to let it take its normal
// course.
bool LibraryView::scroll_library(QObject* watched, QEvent* event) {
    if (!library_section(app_.view) || !card_area_) return false;
    if (event->type() != QEvent::Wheel) return false;  // Qt reports the wheel only as wheel events
    bool over_cards = false;
    // The wheel usually lands on a card or something inside it, so the parents are climbed until
    // the card area is found. A watched object that is no widget ends the loop at once.
    for (auto* widget = qobject_cast<QWidget*>(watched); widget; widget = widget->parentWidget()) {
        if (widget == card_area_) {
            over_cards = true;
            break;
        }
    }
    if (!over_cards) return false;
    const QPoint angle = static_cast<QWheelEvent*>(event)->angleDelta();
    const int delta = angle.y();
    // A sideways or empty wheel event (a touchpad starting or ending a
    // gesture) is not a step down.
    if (delta == 0) return true;
    // Whole notches, but at least one: 240 gives 2 units, or 48 on the scroll bar, while a fine
    // touchpad step of 30 divides to 0 and still moves by 24. A positive delta scrolls up.
    const int units = std::max(1, std::abs(delta) / WHEEL_STEP);
    QScrollBar* bar = card_area_->verticalScrollBar();
    bar->setValue(bar->value() + (delta > 0 ? -units : units) * SCROLL_UNIT);
    return true;
}

void LibraryView::focus_search() {
    // From another section the search box must be built first; the check below covers the case
    // where there is still none.
    if (!library_section(app_.view)) app_.navigate(QStringLiteral("Library"));
    if (!search_entry_) return;
    search_entry_->setFocus(Qt::ShortcutFocusReason);
    search_entry_->selectAll();
}

// Does no range check of its own; render_games() clamps the page before using it.
void LibraryView::turn_page(int amount) {
    page_ += amount;
    render_games(false);
}

// ---- refresh ----

void LibraryView::refresh_catalog() {
    // The button is marked unavailable when offline, but this method is also reached through the
    // section handler and App::refresh_catalog().
    if (app_.offline) return;  // the saved catalogue is all there is
    app_.set_status(QStringLiteral("Refreshing catalogue…"));
    // The request works on its own copies of these pointers and of the path, so it reads no App
    // member while it runs, and both objects live until it is done.
    std::shared_ptr<Transport> transport = app_.current_net();
    std::shared_ptr<State> state = app_.state;
    const std::filesystem::path saved = state->account_file(app_.user, "catalog.json");
    app_.async_call(
        [transport, state, saved] {
            // A catalogue without "games" is accepted and later becomes an empty list; "games" of
            // a type other than array is refused.
            auto catalog = transport->api(endpoints::CATALOG);
            if (!catalog || !catalog->is_object() ||
                (catalog->contains("games") && !(*catalog)["games"].is_array()))
                throw ApiError(0, "The server sent a catalogue this client cannot read.");
            // Fetched before anything is written, so a failure here leaves the saved catalogue as
            // it was.
            auto listed = transport->api(endpoints::COLLECTIONS);
            if (!listed || !listed->is_array())
                throw ApiError(0, "The server sent collections this client cannot read.");
            // Saved here, so the interface thread can move the list out of
            // the reply instead of holding a second copy of a large catalogue.
            std::string unsaved;
            // A failed save does not lose the refresh: the message travels with the result and the
            // new catalogue is still shown.
            try {
                state->write(saved, *catalog);
            } catch (const std::exception& failure) {
                unsaved = failure.what();
            }
            return std::make_tuple(std::move(*catalog), std::move(*listed), std::move(unsaved));
        },
        [this](std::tuple<Json, Json, std::string> result) {
            auto& [catalog, listed, unsaved] = result;
            app_.collections = std::move(listed);
            app_.games = catalog.contains("games") ? std::move(catalog["games"]) : Json::array();
            // Frees what is left of the reply now, before the redraw.
            catalog = Json();
            // The count is what the view can show: entries that are no
            // catalogue entry at all are said to be unreadable, not counted.
            std::size_t usable = 0;
            for (const Json& game : app_.games) usable += game.is_object() ? 1 : 0;
            QString refreshed = QStringLiteral("Catalogue refreshed · %1 games").arg(usable);
            // With 100 entries of which 2 are not objects, the line says 98 games and 2 entries
            // that could not be read.
            if (usable < app_.games.size())
                refreshed +=
                    QStringLiteral(" · %1 entries could not be read").arg(app_.games.size() - usable);
            app_.set_status(refreshed);
            // A render alone would redraw the cards but leave the old collections in the filter
            // list, which only show() fills.
            if (library_section(app_.view)) app_.navigate(app_.view);
            if (!unsaved.empty()) app_.show_error(unsaved);
        });
}

// ---- the frame's named operations ----

std::vector<const Json*> App::filtered_games() const {
    // The pointers lead into the catalogue list and become invalid once a refresh replaces it.
    return library_view_->filtered_games();
}

QString App::primary_category(const Json& game) {
    // Runs without a memo, so the heading is worked out afresh on every call; GamesIndex keeps the
    // results for a whole catalogue.
    return library_model::primary_category(game);
}

void App::render_games(bool reset) {
    library_view_->render_games(reset);
}

void App::refresh_catalog() {
    library_view_->refresh_catalog();
}

}  // namespace oxle
