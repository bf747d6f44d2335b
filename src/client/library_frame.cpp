// The grid frame of the library view: blocks of cards under their group
// headers, rows made only near the visible part of the card area.
#include <QScrollBar>

#include <algorithm>

#include "client/keyboard.hpp"
#include "client/library_frame.hpp"
#include "client/library_model.hpp"
#include "client/library_view.hpp"
#include "client/main.hpp"
#include "package/catalog.hpp"

namespace oxle::library_grid {

namespace {

// Height of `text` wrapped at TEXT_WRAP pixels, as a word-wrapping label lays it out.
int wrapped_height(const QFontMetrics& metrics, const QString& text) {
    if (!text.contains(QLatin1Char('\n')) && metrics.horizontalAdvance(text) <= TEXT_WRAP)
        return metrics.height();
    return metrics.boundingRect(QRect(0, 0, TEXT_WRAP, 1 << 20), Qt::AlignLeft | Qt::TextWordWrap, text)
        .height();
}

}  // namespace

void CardArea::scrollContentsBy(int, int) {
    if (on_scroll) on_scroll(verticalScrollBar()->value());
}

LibraryFrame::LibraryFrame(App& app, LibraryView& view, CardArea* area)
    : QWidget(area->viewport()), owner_(&view), app_(app), view_(view), area_(area) {
    setObjectName(QStringLiteral("grid_frame"));
    area_->on_scroll = [this](int value) { scroll_to(value); };
    area_->viewport()->installEventFilter(this);
    setStyleSheet(card_style());
    // An opaque frame lets scrolling move what is already painted and
    // paint only the strip that comes into view.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(QLatin1String(BG)));
    setPalette(palette);
    setAutoFillBackground(true);
    QFont title_font(FONT);
    title_font.setPointSize(11);
    QFont status_font(FONT);
    status_font.setPointSize(9);
    title_metrics_ = std::make_unique<QFontMetrics>(title_font);
    status_metrics_ = std::make_unique<QFontMetrics>(status_font);
    QPushButton* probe = app_.button(this, QStringLiteral("View game"), nullptr);
    probe->ensurePolished();
    button_height_ = probe->sizeHint().height();
    delete probe;
    show();
}

void LibraryFrame::reset(int columns) {
    for (Block& block : blocks_) {
        drop(block.header_button);
        for (auto& [row, cards] : block.live)
            for (auto& card : cards) drop(card);
    }
    blocks_.clear();
    drop(message_);
    columns_ = std::max(1, columns);
    width_ = reported_width_ > 0 ? reported_width_ : std::max(1, area_->viewport()->width());
}

void LibraryFrame::show_message() {
    message_ = App::label(this, QStringLiteral("No games match this view."), 14, MUTED);
    message_->setObjectName(QStringLiteral("empty_label"));
    message_->setAlignment(Qt::AlignCenter);
    message_->show();
}

void LibraryFrame::add_block(Block block) {
    if (block.header) {
        const QString name = block.name;
        const QString arrow = block.collapsed ? QStringLiteral("▸") : QStringLiteral("▾");
        // "&" would mark a shortcut key on a button ("Card & Board").
        QString shown = name;
        shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
        block.header_button = app_.button(
            this, arrow + QStringLiteral("  ") + shown + QStringLiteral("  (%1)").arg(block.entries.size()),
            [this, name] { view_.toggle_category(name); });
        block.header_button->setObjectName(QStringLiteral("group_header"));
        block.header_button->setProperty("group", name);
        keyboard::name(block.header_button,
                       QStringLiteral("%1, %2 games, %3")
                           .arg(name)
                           .arg(block.entries.size())
                           .arg(block.collapsed ? QStringLiteral("collapsed") : QStringLiteral("expanded")));
        keyboard_ready(block.header_button);
        block.header_button->show();
    }
    const int rows = int((block.entries.size() + std::size_t(columns_) - 1) / std::size_t(columns_));
    block.heights.assign(std::size_t(rows), 0);
    block.tops.assign(std::size_t(rows), 0);
    if (!block.collapsed) {
        for (int row = 0; row < rows; ++row) {
            int height = 0;
            for (int i = row * columns_; i < std::min<int>(int(block.entries.size()), (row + 1) * columns_);
                 ++i)
                height = std::max(height, card_height(block.entries[std::size_t(i)]));
            block.heights[std::size_t(row)] = height;
        }
    }
    blocks_.push_back(std::move(block));
}

// Positions everything after the blocks are in, then makes the visible cards.
void LibraryFrame::finish() {
    relayout();
    update_visible();
}

void LibraryFrame::set_width(int width) {
    if (!owner_) return;
    width = std::max(1, width);
    reported_width_ = width;
    if (width == width_) return;
    width_ = width;
    relayout();
    update_visible();
}

// Makes the cards of the rows near the view and drops those far from it.
void LibraryFrame::update_visible() {
    const library_model::GamesIndex* index = owner_ ? view_.index() : nullptr;
    if (!index || !index->same_storage(app_.games)) return;
    // Before the card area has its size, the cards would only be made again.
    if (reported_width_ <= 1) return;
    const int value = area_->verticalScrollBar()->value();
    const int view_height = std::max(1, area_->viewport()->height());
    const int margin = std::max(view_height / 2, 200);
    const int low = value - margin, high = value + view_height + margin;
    const int keep_low = low - view_height, keep_high = high + view_height;
    for (int pass = 0; pass < 4; ++pass) {
        bool grew = false;
        // Rows far from the view give their cards back first, so the rows
        // coming into view (in any group) can take them.
        for (Block& block : blocks_) {
            if (block.collapsed || block.eager) continue;
            for (auto it = block.live.begin(); it != block.live.end();) {
                const int top = block.tops[std::size_t(it->first)];
                const int bottom = top + block.heights[std::size_t(it->first)];
                if (bottom < keep_low || top > keep_high) {
                    for (auto& card : it->second) give_back(card);
                    it = block.live.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (Block& block : blocks_) {
            if (block.collapsed) continue;
            // First row whose bottom reaches the band, then on while rows start inside it.
            const int rows = int(block.tops.size());
            int row = 0;
            if (!block.eager) {
                auto first = std::upper_bound(block.tops.begin(), block.tops.end(), low);
                row = std::max(0, int(first - block.tops.begin()) - 1);
            }
            for (; row < rows; ++row) {
                const int top = block.tops[std::size_t(row)];
                if (!block.eager && top > high) break;
                if (!block.eager && top + block.heights[std::size_t(row)] < low) continue;
                if (!block.live.count(row)) grew |= make_row(block, row);
            }
        }
        if (!grew) break;
        relayout();
    }
    // Cards no row took go as the original ones would.
    for (auto& card : spare_) drop(card);
    spare_.clear();
}

void LibraryFrame::give_back(QPointer<QWidget>& card) {
    if (auto* kept = dynamic_cast<GameCard*>(card.data())) {
        kept->hide();
        spare_.emplace_back(kept);
        card = nullptr;
    } else {
        drop(card);
    }
}

// A card for the entry: one given back by a row out of view, else a new one.
QWidget* LibraryFrame::card_for(const Json& game, int row, int column) {
    while (!spare_.empty()) {
        QPointer<QWidget> kept = spare_.back();
        spare_.pop_back();
        if (auto* card = dynamic_cast<GameCard*>(kept.data())) {
            show_entry(app_, card, game, row, column);
            return card;
        }
    }
    GameCard* made = make_card(app_, game, row, column, this);
    keyboard_ready(made->view_game);
    return made;
}

// The height of a card for the entry: padding, cover, title, status line
// and button, as the card's own layout will place them.
int LibraryFrame::card_height(std::uint32_t index) {
    library_model::EntryFacts& facts = view_.index()->facts[index];
    if (facts.card_height >= 0) return facts.card_height;
    const Json& game = app_.games[index];
    const std::string version = text_of(json_member(game, "version"));
    auto known = status_heights_.find(version);
    if (known == status_heights_.end()) {
        // The tallest of the three forms the status line can take.
        const QString tail = QStringLiteral("  ·  ") + QString::fromStdString(version);
        int height = 0;
        for (const QString& first : {QStringLiteral("Installed"), QString::fromStdString(CURRENT_OS),
                                     QStringLiteral("No compatible build")})
            height = std::max(height, wrapped_height(*status_metrics_, first + tail));
        known = status_heights_.emplace(version, height).first;
    }
    const int status = known->second;
    facts.card_height = CARD_PADDING + COVER_SIZE.height + 10 +
                        wrapped_height(*title_metrics_, card_title(game)) + 4 + status + 10 + button_height_ +
                        CARD_PADDING;
    return facts.card_height;
}

// Makes one row's cards; true when they need more height than reserved.
bool LibraryFrame::make_row(Block& block, int row) {
    std::vector<QPointer<QWidget>>& cards = block.live[row];
    const int first = row * columns_;
    const int last = std::min<int>(int(block.entries.size()), first + columns_);
    int needed = block.heights[std::size_t(row)];
    for (int i = first; i < last; ++i) {
        QWidget* card = card_for(app_.games[block.entries[std::size_t(i)]], row, i - first);
        if (!card) continue;
        place(card, block, row, i - first);
        card->ensurePolished();
        if (QLayout* layout = card->layout())
            needed = std::max(needed, layout->hasHeightForWidth() ? layout->totalHeightForWidth(card->width())
                                                                  : layout->totalMinimumSize().height());
        card->show();
        cards.emplace_back(card);
    }
    if (needed > block.heights[std::size_t(row)]) {
        block.heights[std::size_t(row)] = needed;
        return true;
    }
    return false;
}

void LibraryFrame::place(QWidget* card, const Block& block, int row, int column) {
    const int width = column_width();
    card->setGeometry(column * width, shown_y(block.tops[std::size_t(row)]), std::max(1, width - CARD_GAP),
                      block.heights[std::size_t(row)]);
}

void LibraryFrame::relayout() {
    int y = 0;
    int message_top = 0;
    QSize message_size;
    if (message_) {
        message_size = message_->sizeHint();
        message_top = MESSAGE_GAP;
        y = MESSAGE_GAP + message_size.height() + MESSAGE_GAP;
    }
    for (Block& block : blocks_) {
        block.header_top = y;
        if (block.header_button) y += button_height_ + HEADER_GAP;
        if (!block.collapsed) {
            for (std::size_t row = 0; row < block.tops.size(); ++row) {
                block.tops[row] = y;
                y += block.heights[row] + CARD_GAP;
            }
        }
        if (block.header) y += SECTION_GAP;
    }
    logical_height_ = std::max(1, y);
    // The frame covers the viewport; the scroll bar spans the logical height.
    const int view_height = std::max(1, area_->viewport()->height());
    resize(width_, view_height);
    QScrollBar* bar = area_->verticalScrollBar();
    laying_out_ = true;
    bar->setPageStep(view_height);
    bar->setRange(0, std::max(0, logical_height_ - view_height));
    laying_out_ = false;
    offset_ = bar->value();
    if (message_)
        message_->setGeometry(std::max(0, (width_ - message_size.width()) / 2), shown_y(message_top),
                              message_size.width(), message_size.height());
    for (Block& block : blocks_) {
        if (block.header_button)
            block.header_button->setGeometry(0, shown_y(block.header_top), width_, button_height_);
        if (block.collapsed) continue;
        for (auto& [row, cards] : block.live)
            for (std::size_t column = 0; column < cards.size(); ++column)
                if (cards[column]) place(cards[column], block, row, int(column));
    }
}

void LibraryFrame::scroll_to(int value) {
    if (laying_out_ || value == offset_) return;
    const int moved = offset_ - value;
    offset_ = value;
    // Moves the children and what is painted; only the uncovered strip repaints.
    scroll(0, moved);
    update_visible();
}

void LibraryFrame::bring_into_view(int top, int height) {
    QScrollBar* bar = area_->verticalScrollBar();
    const int view_height = std::max(1, area_->viewport()->height());
    if (top < bar->value())
        bar->setValue(top);
    else if (top + height > bar->value() + view_height)
        bar->setValue(std::min(top, top + height - view_height));
}

}  // namespace oxle::library_grid
