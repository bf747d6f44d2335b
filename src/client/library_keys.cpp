// The card grid from the keyboard: the grid is one stop of the Tab order,
// entered at the first card in view; arrow keys move between cards and group
// headers in reading order, scrolling the card into view and turning the page
// of the paged grid; Return or Space presses the focused card's "View game".
#include <QKeyEvent>
#include <QScrollBar>

#include <algorithm>

#include "client/library_frame.hpp"
#include "client/library_view.hpp"

namespace oxle::library_grid {

void LibraryFrame::keyboard_ready(QWidget* control) {
    if (!control) return;
    // Out of the Tab order: Tab reaches the grid through the card area.
    control->setFocusPolicy(Qt::ClickFocus);
    control->removeEventFilter(this);
    control->installEventFilter(this);
}

LibraryFrame::Spot LibraryFrame::spot_of(QWidget* widget) const {
    for (int b = 0; b < int(blocks_.size()); ++b) {
        const Block& block = blocks_[std::size_t(b)];
        if (widget && widget == block.header_button) return {b, -1};
        for (const auto& [row, cards] : block.live)
            for (std::size_t column = 0; column < cards.size(); ++column)
                if (cards[column] && (cards[column] == widget || cards[column]->isAncestorOf(widget)))
                    return {b, row * columns_ + int(column)};
    }
    return {};
}

bool LibraryFrame::focus_spot(Spot spot, Qt::FocusReason reason) {
    if (spot.block < 0 || spot.block >= int(blocks_.size())) return false;
    Block& block = blocks_[std::size_t(spot.block)];
    if (spot.entry < 0) {
        if (!block.header_button) return false;
        block.header_button->setFocus(reason);
        bring_into_view(block.header_top, button_height_);
        return true;
    }
    if (block.collapsed || spot.entry >= int(block.entries.size())) return false;
    const int row = spot.entry / columns_;
    const int column = spot.entry % columns_;
    // Bring the row near the view, so the frame makes its cards.
    bring_into_view(block.tops[std::size_t(row)], block.heights[std::size_t(row)]);
    update_visible();
    auto live = block.live.find(row);
    if (live == block.live.end() || column >= int(live->second.size())) return false;
    auto* card = dynamic_cast<GameCard*>(live->second[std::size_t(column)].data());
    if (!card) return false;
    card->view_game->setFocus(reason);
    bring_into_view(block.tops[std::size_t(row)], block.heights[std::size_t(row)]);
    return true;
}

bool LibraryFrame::focus_first_visible(Qt::FocusReason reason) {
    const int value = area_->verticalScrollBar()->value();
    Spot header;
    for (int b = 0; b < int(blocks_.size()); ++b) {
        const Block& block = blocks_[std::size_t(b)];
        if (header.block < 0 && block.header_button && block.header_top + button_height_ > value)
            header = {b, -1};
        if (block.collapsed) continue;
        for (std::size_t row = 0; row < block.tops.size(); ++row) {
            if (block.tops[row] + block.heights[row] < value) continue;
            return focus_spot({b, int(row) * columns_}, reason);
        }
    }
    return focus_spot(header, reason);
}

void LibraryFrame::focus_header(const QString& name) {
    for (int b = 0; b < int(blocks_.size()); ++b)
        if (blocks_[std::size_t(b)].header && blocks_[std::size_t(b)].name == name) {
            focus_spot({b, -1}, Qt::OtherFocusReason);
            return;
        }
}

bool LibraryFrame::move_focus(QWidget* from, int key) {
    const Spot here = spot_of(from);
    if (here.block < 0) return false;
    const Block& block = blocks_[std::size_t(here.block)];
    const int count = block.collapsed ? 0 : int(block.entries.size());
    const bool forward = key == Qt::Key_Right || key == Qt::Key_Down;
    const int step = key == Qt::Key_Up || key == Qt::Key_Down ? columns_ : 1;
    // The neighbour inside the same block.
    if (here.entry >= 0) {
        int next = forward ? here.entry + step : here.entry - step;
        // Down from a row above a shorter last row lands on its last card.
        if (forward && next >= count && here.entry / columns_ < (count - 1) / columns_) next = count - 1;
        if (next >= 0 && next < count) return focus_spot({here.block, next}, Qt::OtherFocusReason);
    } else if (forward && count > 0) {
        return focus_spot({here.block, 0}, Qt::OtherFocusReason);
    }
    // Past the block's edge: the paged grid turns the page.
    if (block.eager) {
        const int page = owner_ ? view_.page() : 0;
        if (!owner_) return false;
        view_.turn_page(forward ? 1 : -1);
        if (view_.page() == page) return focus_spot(here, Qt::OtherFocusReason);
        if (blocks_.empty()) return false;
        const int last = int(blocks_.front().entries.size()) - 1;
        return focus_spot({0, forward ? 0 : std::max(0, last)}, Qt::OtherFocusReason);
    }
    // The grouped grid: a card goes back to its own header, a header to the
    // previous group's last card; forward goes on to the next group's header.
    if (!forward) {
        if (here.entry >= 0) return focus_spot({here.block, -1}, Qt::OtherFocusReason);
        if (here.block == 0) return true;
        const Block& previous = blocks_[std::size_t(here.block - 1)];
        if (previous.collapsed || previous.entries.empty())
            return focus_spot({here.block - 1, -1}, Qt::OtherFocusReason);
        return focus_spot({here.block - 1, int(previous.entries.size()) - 1}, Qt::OtherFocusReason);
    }
    if (here.block + 1 < int(blocks_.size())) return focus_spot({here.block + 1, -1}, Qt::OtherFocusReason);
    return true;  // the last card of the last group keeps the focus
}

bool LibraryFrame::eventFilter(QObject* watched, QEvent* event) {
    // A taller or shorter view changes the scroll range and the rows in view.
    if (event->type() == QEvent::Resize && watched == area_->viewport()) {
        if (owner_) {
            relayout();
            update_visible();
        }
        return QWidget::eventFilter(watched, event);
    }
    if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return QWidget::eventFilter(watched, event);
    switch (key->key()) {
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Up:
        case Qt::Key_Down:
            if (auto* widget = qobject_cast<QWidget*>(watched)) move_focus(widget, key->key());
            return true;
        default:
            return QWidget::eventFilter(watched, event);
    }
}

bool LibraryFrame::focusNextPrevChild(bool next) {
    // Tab and Shift+Tab leave the grid for the control after or before the
    // card area, as if the grid were one control.
    QWidget* window = area_->window();
    QWidget* candidate = area_;
    for (int guard = 0; guard < 10000; ++guard) {
        candidate = next ? candidate->nextInFocusChain() : candidate->previousInFocusChain();
        if (!candidate || candidate == area_) return false;
        const bool tabbable = (candidate->focusPolicy() & Qt::TabFocus) == Qt::TabFocus;
        if (tabbable && candidate->isEnabled() && candidate->isVisibleTo(window) &&
            candidate->window() == window && !area_->isAncestorOf(candidate)) {
            candidate->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    return false;
}

}  // namespace oxle::library_grid
