// The large text view on screen: painting the visible lines, the scroll
// bars, keys, the mouse, input methods and the context menu.
#include <algorithm>
#include <cmath>

#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextLayout>

#include "admin/large_text_edit.hpp"

namespace oxle {

namespace {

// The margin is part of one mapping that painting, hit testing and the boxes given to input
// methods share: a point at x in a line's layout appears at MARGIN - horizontal scroll + x, and a
// line's top at MARGIN + (line - vertical scroll) * line_height_. The horizontal bar counts pixels
// and the vertical one counts lines, so a change to either formula has to be made in all those
// places.
constexpr int MARGIN = 4;  // around the text, as the usual text widgets leave

// One row of the movement table in handle_key. The move is held as an int because Move is private
// to LargeTextEdit and can't be named out here; handle_key casts it back.
struct Binding {
    QKeySequence::StandardKey key;
    int move;  // a LargeTextEdit::Move
    bool select;
};

// Marks count so that a letter followed by a combining accent stays within one word.
bool is_word_character(QChar c) {
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c.isMark();
}

// Printable text that a key carries, with no modifier that makes it a command.
bool typed_text(const QKeyEvent* event) {
    const QString text = event->text();
    // Keys such as Backspace and Escape carry control characters as their text, which are not
    // printable and are turned down here; Tab is the one control character let through.
    if (text.isEmpty() || !(text.front().isPrint() || text.front() == QLatin1Char('\t'))) return false;
    const Qt::KeyboardModifiers commands = event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
    // Control or Meta makes a command, except Control together with Alt, which is how AltGr can
    // arrive. Ctrl+C is refused, while a Ctrl+Alt combination that yields "@" counts as typing.
    return !commands || event->modifiers().testFlags(Qt::ControlModifier | Qt::AltModifier);
}

}  // namespace

LargeTextEdit::LargeTextEdit(QWidget* parent) : QAbstractScrollArea(parent) {
    install_accessibility();
    setFocusPolicy(Qt::StrongFocus);
    // Without this attribute Qt sends the widget no input method events, and composed text could
    // not be entered.
    setAttribute(Qt::WA_InputMethodEnabled);
    viewport()->setCursor(Qt::IBeamCursor);
    horizontalScrollBar()->setSingleStep(20);
    // A null event asks only for the font to be measured, so the line height and the scroll ranges
    // are set from the real font before the first paint.
    changeEvent(nullptr);
}

LargeTextEdit::~LargeTextEdit() = default;

// Shapes the line afresh on each call and hands the layout to the caller. The cost grows with the
// line's length, so callers that need several measures keep the result. A QTextLine refers back
// into its layout, which must therefore outlive it.
std::unique_ptr<QTextLayout> LargeTextEdit::layout_line(int line) const {
    auto layout = std::make_unique<QTextLayout>(lineText(line), font(), viewport());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    // The composed text is not in text_; it is put only into the layout of the cursor's line,
    // underlined, at the cursor's column.
    if (!preedit_.isEmpty() && line == line_of(cursor_)) {
        const int at = column(line, cursor_);
        layout->setPreeditArea(at, preedit_);
        QTextCharFormat composing;
        composing.setFontUnderline(true);
        layout->setFormats({{at, int(preedit_.size()), composing}});
    }
    // Only one row is created, since lines don't wrap, and callers read lineAt(0) alone.
    layout->beginLayout();
    QTextLine row = layout->createLine();
    if (row.isValid()) row.setPosition(QPointF(0, 0));
    layout->endLayout();
    return layout;
}

int LargeTextEdit::visible_lines() const {
    // Counts the lines that fit whole: a height of 100 with lines of 16 gives (100 - 4) / 16 = 6.
    // The minimum of 1 keeps the page step and the scrolling arithmetic meaningful in a viewport
    // too small for a line.
    return std::max(1, (viewport()->height() - MARGIN) / line_height_);
}

qsizetype LargeTextEdit::positionAt(const QPoint& point) const {
    // Above the margin the row is -1, the line before the top one, which lets a drag reach text
    // that is scrolled off. The case is separate because integer division rounds towards zero:
    // (-10 - 4) / 16 would give 0.
    const int row = point.y() < MARGIN ? -1 : (point.y() - MARGIN) / line_height_;
    // Points past either end of the text fall on the first or the last line.
    const int line = std::clamp(verticalScrollBar()->value() + row, 0, lineCount() - 1);
    const qreal x = point.x() - MARGIN + horizontalScrollBar()->value();
    // xToCursor picks a column in UTF-16 code units, which position() turns into a byte position.
    // The temporary layout lives until the end of the full expression, long enough for its line to
    // be used.
    return position(line, layout_line(line)->lineAt(0).xToCursor(x));
}

// Measured from the start of the line's text, without margin or scroll offset; the caller adds
// those.
qreal LargeTextEdit::cursor_x() const {
    const int line = line_of(cursor_);
    return layout_line(line)->lineAt(0).cursorToX(column(line, cursor_));
}

void LargeTextEdit::adjust_scroll_bars() {
    const int shown = visible_lines();
    // The bar's value is the top line, so its maximum leaves the last page full: 1000 lines with
    // 40 shown scroll to 960 at most.
    verticalScrollBar()->setRange(0, std::max(0, lineCount() - shown));
    verticalScrollBar()->setPageStep(shown);
    // Real widths are known only for lines that have been laid out, so the longest line's
    // character count times the width of an "x" stands in for the rest. The larger of the two
    // wins.
    const qreal widest = std::max(widest_, qreal(longest_line_) * char_width_);
    const int width = viewport()->width();
    // Besides both margins, 2 pixels are left for the cursor after the end of the widest line.
    // With a widest line of 1000 in a viewport of 600 the maximum is 1000 + 8 + 2 - 600 = 410.
    horizontalScrollBar()->setRange(0, std::max(0, int(std::ceil(widest)) + 2 * MARGIN + 2 - width));
    horizontalScrollBar()->setPageStep(std::max(1, width));
}

void LargeTextEdit::ensureVisible(qsizetype position) {
    position = std::clamp<qsizetype>(position, 0, qsizetype(text_.size()));
    const int line = line_of(position);
    const int top = verticalScrollBar()->value();
    const int shown = visible_lines();
    if (line < top)
        verticalScrollBar()->setValue(line);
    else if (line >= top + shown)
        verticalScrollBar()->setValue(line - shown + 1);
    const auto layout = layout_line(line);
    const qreal x = layout->lineAt(0).cursorToX(column(line, position));
    // The range has to grow before the value is set below, because a scroll bar cuts a value off
    // at its maximum.
    if (layout->lineAt(0).naturalTextWidth() > widest_) {
        widest_ = layout->lineAt(0).naturalTextWidth();
        adjust_scroll_bars();
    }
    const int left = horizontalScrollBar()->value();
    // The same allowance as in adjust_scroll_bars, so the end of the widest line is just
    // reachable: in a viewport of 600 the room is 590, and x = 1000 scrolls to 410, the maximum
    // worked out there.
    const int room = viewport()->width() - 2 * MARGIN - 2;
    if (x < left)
        horizontalScrollBar()->setValue(int(x));
    else if (x > left + room)
        horizontalScrollBar()->setValue(int(std::ceil(x)) - room);
}

QRect LargeTextEdit::characterRect(qsizetype position) const {
    position = std::clamp<qsizetype>(position, 0, qsizetype(text_.size()));
    const int line = line_of(position);
    const auto layout = layout_line(line);
    const int at = column(line, position);
    const qreal x = layout->lineAt(0).cursorToX(at);
    // nextCursorPosition steps over a whole character, even one of several code units. At the end
    // of the line it stays where it is, and the minimum width of 1 below keeps the box from being
    // empty.
    const qreal next = layout->lineAt(0).cursorToX(layout->nextCursorPosition(at));
    const qreal left = MARGIN - horizontalScrollBar()->value();
    const qreal top = MARGIN + qreal(line - verticalScrollBar()->value()) * line_height_;
    return QRectF(left + x, top, std::max<qreal>(next - x, 1), line_height_).toAlignedRect();
}

void LargeTextEdit::cursor_moved() {
    // Starting from the visible phase keeps the cursor on screen while it is being moved, instead
    // of blinking away mid-step.
    blink_on_ = true;
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    // The flash time covers a full on and off cycle, so the timer runs at half of it: 1000 ms
    // toggles every 500. If it is zero or less no timer is started here, and the cursor stays
    // solid.
    if (hasFocus() && flash > 0) blink_.start(flash / 2, this);
    ensureVisible(cursor_);
    viewport()->update();
    // Told last, when the view has already scrolled, so a box asked for in response is computed
    // from the new scroll position.
    tell_cursor();
}

void LargeTextEdit::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Text));
    const QBrush highlight = palette().brush(QPalette::Highlight);
    QTextCharFormat selected;
    selected.setBackground(highlight);
    selected.setForeground(palette().brush(QPalette::HighlightedText));
    const qreal left = MARGIN - horizontalScrollBar()->value();
    const int top = verticalScrollBar()->value();
    // One line more than fits whole, for the one cut off at the bottom edge.
    const int last = std::min(lineCount(), top + visible_lines() + 1);
    bool widened = false;
    for (int line = top; line < last; ++line) {
        const QPointF at(left, MARGIN + qreal(line - top) * line_height_);
        const qsizetype start = starts_[std::size_t(line)];
        const qsizetype end = line_end(line);
        const auto layout = layout_line(line);
        const qreal width = layout->lineAt(0).naturalTextWidth();
        QList<QTextLayout::FormatRange> formats;
        // The start is compared with <= so that a selection of just the line break still counts
        // here, and the end with > so that one stopping at the line's start does not. For a line
        // at 10 to 15 with the next at 16, selecting 15 to 16 gives no text range but draws the
        // blank, and leaves the next line untouched.
        if (has_selection() && selection_start() <= end && selection_end() > start) {
            const qsizetype from = std::max(selection_start(), start);
            const qsizetype to = std::min(selection_end(), end);
            const int first = column(line, from);
            // Format ranges count UTF-16 code units while the selection counts bytes, so both ends
            // go through column().
            if (to > from) formats.append({first, column(line, to) - first, selected});
            // A selected line break shows as a selected blank after the text.
            if (selection_end() > end)
                painter.fillRect(QRectF(at.x() + width, at.y(), char_width_, line_height_), highlight);
        }
        layout->draw(&painter, at, formats);
        // A cursor at the line's end belongs to this line; the next line starts after the break,
        // so the cursor is not drawn twice.
        if (blink_on_ && hasFocus() && cursor_ >= start && cursor_ <= end)
            layout->drawCursor(&painter, at,
                               column(line, cursor_) + (preedit_.isEmpty() ? 0 : preedit_cursor_), 1);
        if (width > widest_) {
            widest_ = width;
            widened = true;
        }
    }
    // Changing the scroll bars can move or repaint the view, which must not happen in the middle
    // of painting, so the call waits for the event loop. With `this` as its context it is dropped
    // if the widget is destroyed first. widest_ only grows here, so repaints don't keep triggering
    // it.
    if (widened)
        QMetaObject::invokeMethod(
            this, [this] { adjust_scroll_bars(); }, Qt::QueuedConnection);
}

void LargeTextEdit::scrollContentsBy(int, int) {
    // Repaints everything rather than shifting the pixels, since the vertical distance is in
    // lines, not pixels.
    viewport()->update();
}

void LargeTextEdit::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    // Both ranges and both page steps depend on the size of the viewport.
    adjust_scroll_bars();
}

void LargeTextEdit::changeEvent(QEvent* event) {
    if (event) QAbstractScrollArea::changeEvent(event);
    // Other changes need no new measures; the constructor's null event passes through to them.
    if (event && event->type() != QEvent::FontChange) return;
    const QFontMetricsF metrics(font());
    // Rounded up to whole pixels so that rows don't overlap, and at least 1 because other methods
    // divide by it.
    line_height_ = std::max(1, int(std::ceil(metrics.height())));
    char_width_ = metrics.horizontalAdvance(QLatin1Char('x'));
    // The widths found so far belong to the old font; painting and ensureVisible gather new ones.
    widest_ = 0;
    adjust_scroll_bars();
    viewport()->update();
}

bool LargeTextEdit::event(QEvent* event) {
    // Accepting the override makes Qt deliver the key as an ordinary key press instead of firing a
    // shortcut of the window that uses the same keys, such as its own Undo.
    if (event->type() == QEvent::ShortcutOverride && is_edit_key(static_cast<QKeyEvent*>(event))) {
        event->accept();
        return true;
    }
    // Unless Tab moves the focus on, it inserts a tab here.
    if (event->type() == QEvent::KeyPress && !tab_changes_focus_) {
        // This has to come before the base class, whose event handler uses Tab to move the focus
        // and would not pass it to keyPressEvent. Shift+Tab is left to the base, so it still
        // leaves the widget.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab && !(key->modifiers() & ~Qt::KeypadModifier)) {
            keyPressEvent(key);
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

// Decides which keys are claimed from the window's shortcuts; handle_key decides what they do. A
// key added there may also need a place here, or a shortcut could take it first.
bool LargeTextEdit::is_edit_key(QKeyEvent* event) const {
    static const QKeySequence::StandardKey commands[] = {QKeySequence::Undo,
                                                         QKeySequence::Redo,
                                                         QKeySequence::Copy,
                                                         QKeySequence::Cut,
                                                         QKeySequence::Paste,
                                                         QKeySequence::SelectAll,
                                                         QKeySequence::Delete,
                                                         QKeySequence::DeleteEndOfWord,
                                                         QKeySequence::DeleteStartOfWord,
                                                         QKeySequence::MoveToNextWord,
                                                         QKeySequence::MoveToPreviousWord,
                                                         QKeySequence::MoveToStartOfDocument,
                                                         QKeySequence::MoveToEndOfDocument,
                                                         QKeySequence::SelectNextWord,
                                                         QKeySequence::SelectPreviousWord,
                                                         QKeySequence::SelectStartOfDocument,
                                                         QKeySequence::SelectEndOfDocument};
    for (QKeySequence::StandardKey command : commands)
        if (event->matches(command)) return true;
    const int key = event->key();
    // Qt numbers the arrow keys and Page Up and Page Down consecutively, so the range covers these
    // six. The keys in this test are claimed whatever the modifiers.
    if (key == Qt::Key_Backspace || key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Home ||
        key == Qt::Key_End || (key >= Qt::Key_Left && key <= Qt::Key_PageDown))
        return true;
    // Stricter than typed_text alone, which lets Alt through: a letter with Alt is not claimed, so
    // menu mnemonics keep working.
    return typed_text(event) && !(event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier));
}

void LargeTextEdit::keyPressEvent(QKeyEvent* event) {
    if (handle_key(event))
        event->accept();
    else
        QAbstractScrollArea::keyPressEvent(event);
}

// Tries commands first, then deletion, Return, the movement table, Tab and finally printable text,
// so a key that is bound to a command is never inserted as text. False means the key is not for
// the editor, and keyPressEvent passes it on to the scroll area.
bool LargeTextEdit::handle_key(QKeyEvent* event) {
    // The first matching row wins. Line and block bindings lead to the same moves, since an
    // unwrapped line is its own block; which keys match depends on the platform.
    static const Binding moves[] = {
        {QKeySequence::MoveToNextChar, int(Move::right), false},
        {QKeySequence::MoveToPreviousChar, int(Move::left), false},
        {QKeySequence::SelectNextChar, int(Move::right), true},
        {QKeySequence::SelectPreviousChar, int(Move::left), true},
        {QKeySequence::MoveToNextWord, int(Move::word_right), false},
        {QKeySequence::MoveToPreviousWord, int(Move::word_left), false},
        {QKeySequence::SelectNextWord, int(Move::word_right), true},
        {QKeySequence::SelectPreviousWord, int(Move::word_left), true},
        {QKeySequence::MoveToNextLine, int(Move::down), false},
        {QKeySequence::MoveToPreviousLine, int(Move::up), false},
        {QKeySequence::SelectNextLine, int(Move::down), true},
        {QKeySequence::SelectPreviousLine, int(Move::up), true},
        {QKeySequence::MoveToNextPage, int(Move::page_down), false},
        {QKeySequence::MoveToPreviousPage, int(Move::page_up), false},
        {QKeySequence::SelectNextPage, int(Move::page_down), true},
        {QKeySequence::SelectPreviousPage, int(Move::page_up), true},
        {QKeySequence::MoveToStartOfLine, int(Move::home), false},
        {QKeySequence::MoveToEndOfLine, int(Move::end), false},
        {QKeySequence::SelectStartOfLine, int(Move::home), true},
        {QKeySequence::SelectEndOfLine, int(Move::end), true},
        {QKeySequence::MoveToStartOfBlock, int(Move::home), false},
        {QKeySequence::MoveToEndOfBlock, int(Move::end), false},
        {QKeySequence::SelectStartOfBlock, int(Move::home), true},
        {QKeySequence::SelectEndOfBlock, int(Move::end), true},
        {QKeySequence::MoveToStartOfDocument, int(Move::top), false},
        {QKeySequence::MoveToEndOfDocument, int(Move::bottom), false},
        {QKeySequence::SelectStartOfDocument, int(Move::top), true},
        {QKeySequence::SelectEndOfDocument, int(Move::bottom), true},
    };
    if (event->matches(QKeySequence::Undo)) return undo(), true;
    if (event->matches(QKeySequence::Redo)) return redo(), true;
    if (event->matches(QKeySequence::Copy)) return copy(), true;
    if (event->matches(QKeySequence::Cut)) return cut(), true;
    if (event->matches(QKeySequence::Paste)) return paste(), true;
    if (event->matches(QKeySequence::SelectAll)) return selectAll(), true;
    if (event->matches(QKeySequence::DeleteEndOfWord)) return remove_selection_or(Move::word_right), true;
    if (event->matches(QKeySequence::DeleteStartOfWord)) return remove_selection_or(Move::word_left), true;
    if (event->matches(QKeySequence::Delete)) return remove_selection_or(Move::right), true;
    // Shift is ignored, so Backspace works while it is held; with other modifiers the key is a
    // word deletion matched above or falls through.
    if (event->key() == Qt::Key_Backspace && !(event->modifiers() & ~Qt::ShiftModifier))
        return remove_selection_or(Move::left), true;
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // A line break is undone on its own, apart from the typing around it.
        replace(selection_start(), selection_end() - selection_start(), "\n", false);
        return true;
    }
    for (const Binding& binding : moves) {
        if (!event->matches(binding.key)) continue;
        const auto move = Move(binding.move);
        const bool vertical =
            move == Move::up || move == Move::down || move == Move::page_up || move == Move::page_down;
        qsizetype to = moved(cursor_, move);  // a vertical move sets where it aims
        // The aim is saved before setCursorPosition and put back after it, so a run of vertical
        // moves keeps to the same x even across shorter lines, whatever that call does to goal_x_.
        const qreal goal = goal_x_;
        // Left and right without shift leave a selection at its own edge.
        if (!binding.select && has_selection() && (move == Move::left || move == Move::right))
            to = move == Move::left ? selection_start() : selection_end();
        setCursorPosition(to, binding.select);
        if (vertical) goal_x_ = goal;
        return true;
    }
    if (event->key() == Qt::Key_Tab && !(event->modifiers() & ~Qt::KeypadModifier) && !tab_changes_focus_) {
        // Marked as typed, so a tab joins the typing around it in the undo history, unlike a line
        // break.
        replace(selection_start(), selection_end() - selection_start(), "\t", true);
        return true;
    }
    if (typed_text(event)) {
        replace(selection_start(), selection_end() - selection_start(), event->text().toStdString(), true);
        return true;
    }
    return false;
}

void LargeTextEdit::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(event);
    // With Shift the anchor stays and the selection stretches to the click; without it the
    // selection is dropped.
    setCursorPosition(positionAt(event->position().toPoint()), event->modifiers() & Qt::ShiftModifier);
    dragging_ = true;
}

void LargeTextEdit::mouseMoveEvent(QMouseEvent* event) {
    // Both conditions are needed: dragging_ says that the press began a selection here, and the
    // button state stops the drag if the release was never delivered.
    if (dragging_ && (event->buttons() & Qt::LeftButton))
        setCursorPosition(positionAt(event->position().toPoint()), true);
}

void LargeTextEdit::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) dragging_ = false;
}

void LargeTextEdit::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const qsizetype at = positionAt(event->position().toPoint());
    const int line = line_of(at);
    const QString text = lineText(line);
    // Columns are UTF-16 code units, so they index the QString directly; position() turns the
    // results back into bytes. In "foo bar" a double click at column 5 widens to 4 and 7,
    // selecting "bar".
    int from = column(line, at);
    int to = from;
    while (from > 0 && is_word_character(text[from - 1])) --from;
    while (to < text.size() && is_word_character(text[to])) ++to;
    if (from == to && to < text.size()) ++to;  // not in a word: the character itself
    // The first call sets the anchor at the word's start and the second stretches from it, so the
    // cursor ends up after the word and the order matters.
    setCursorPosition(position(line, from));
    setCursorPosition(position(line, to), true);
    // Moving the mouse before the button is released then leaves the word selected instead of
    // starting a drag.
    dragging_ = false;
}

void LargeTextEdit::contextMenuEvent(QContextMenuEvent* event) {
    // popup() returns at once, so the menu has to outlive this method; it is allocated on the heap
    // and deletes itself on closing. Which entries are enabled is settled once, as the menu opens.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(tr("&Undo"), QKeySequence::Undo, this, &LargeTextEdit::undo)
        ->setEnabled(isUndoAvailable());
    menu->addAction(tr("&Redo"), QKeySequence::Redo, this, &LargeTextEdit::redo)
        ->setEnabled(isRedoAvailable());
    menu->addSeparator();
    menu->addAction(tr("Cu&t"), QKeySequence::Cut, this, &LargeTextEdit::cut)->setEnabled(has_selection());
    menu->addAction(tr("&Copy"), QKeySequence::Copy, this, &LargeTextEdit::copy)->setEnabled(has_selection());
    menu->addAction(tr("&Paste"), QKeySequence::Paste, this, &LargeTextEdit::paste)
        ->setEnabled(!QGuiApplication::clipboard()->text().isEmpty());
    menu->addAction(tr("Delete"), this, [this] { remove_selection_or(Move::right); })
        ->setEnabled(has_selection());
    menu->addSeparator();
    menu->addAction(tr("Select All"), QKeySequence::SelectAll, this, &LargeTextEdit::selectAll)
        ->setEnabled(!text_.empty());
    menu->popup(event->globalPos());
}

void LargeTextEdit::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    // Restarts the blinking, which depends on the focus, and also scrolls the cursor back on
    // screen.
    cursor_moved();
}

void LargeTextEdit::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    blink_.stop();
    blink_on_ = false;
    viewport()->update();
}

void LargeTextEdit::timerEvent(QTimerEvent* event) {
    // The timer's id tells the blinking apart from timers of the base class, which must still get
    // their events.
    if (event->timerId() != blink_.timerId()) return QAbstractScrollArea::timerEvent(event);
    blink_on_ = !blink_on_;
    viewport()->update();
}

void LargeTextEdit::inputMethodEvent(QInputMethodEvent* event) {
    // Each event carries the whole composition, so it replaces the previous one; an empty string
    // ends it. The composing cursor sits at the end unless an attribute places it.
    preedit_ = event->preeditString();
    preedit_cursor_ = int(preedit_.size());
    for (const QInputMethodEvent::Attribute& attribute : event->attributes())
        if (attribute.type == QInputMethodEvent::Cursor) preedit_cursor_ = attribute.start;
    viewport()->update();
    // By now preedit_ holds the new state, so lines laid out during the replacement don't show the
    // old composition beside the committed text. The commit counts as typing for undo.
    if (!event->commitString().isEmpty())
        replace(selection_start(), selection_end() - selection_start(), event->commitString().toStdString(),
                true);
    event->accept();
}

// The cursor's line serves as the surrounding text, and the cursor and anchor are given as UTF-16
// columns within it, so these three answers must keep referring to the same line.
QVariant LargeTextEdit::inputMethodQuery(Qt::InputMethodQuery query) const {
    const int line = line_of(cursor_);
    const qsizetype start = starts_[std::size_t(line)];
    switch (query) {
        case Qt::ImEnabled:
            return true;
        case Qt::ImFont:
            return font();
        case Qt::ImCursorRectangle: {
            const QPointF at(MARGIN - horizontalScrollBar()->value() + cursor_x(),
                             MARGIN + qreal(line - verticalScrollBar()->value()) * line_height_);
            // The box is computed in viewport coordinates and shifted by the viewport's place to
            // be in those of the widget.
            return QRectF(at + viewport()->pos(), QSizeF(1, line_height_));
        }
        case Qt::ImCursorPosition:
            return column(line, cursor_);
        case Qt::ImAnchorPosition:
            // An anchor on another line is brought to the nearer end of this one: for a line at
            // 100 to 120, an anchor at 50 becomes 100 and is reported as column 0.
            return column(line, std::clamp(anchor_, start, line_end(line)));
        case Qt::ImSurroundingText:
            return lineText(line);
        case Qt::ImCurrentSelection:
            return selectedText();
        default:
            return QAbstractScrollArea::inputMethodQuery(query);
    }
}

}  // namespace oxle
