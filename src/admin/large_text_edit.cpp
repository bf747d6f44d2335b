// The large text view's text: line starts, changes, undo and redo, cursor
// movement and the clipboard.
#include "admin/large_text_edit.hpp"

#include <algorithm>

#include <QClipboard>
#include <QGuiApplication>
#include <QScrollBar>
#include <QTextLayout>

namespace oxle {

namespace {

// Line breaks as the view keeps them: "\r\n" and a lone "\r" become "\n".
std::string single_breaks(std::string text) {
    // Text without a CR is returned at once, sparing large documents the copy.
    if (text.find('\r') == std::string::npos) return text;
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\r') {
            kept += text[at];
        } else {
            kept += '\n';
            // The LF of a CR LF pair is skipped because its break was already written; "a\r\n\rb"
            // becomes "a\n\nb".
            if (at + 1 < text.size() && text[at + 1] == '\n') ++at;
        }
    }
    return kept;
}

// The length of the UTF-8 sequence a lead byte starts (1 for a stray byte),
// and how many UTF-16 code units it stands for.
int sequence_length(unsigned char lead) {
    // Bytes below 0xC0 are ASCII or stray continuation bytes. Each result is at least 1, so loops
    // stepping by it move forward even through malformed text.
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return lead < 0xF8 ? 4 : 1;
}

}  // namespace

void LargeTextEdit::setPlainText(const QString& text) {
    setUtf8(text.toStdString());
}

// Replaces the whole document and resets everything that holds positions in the old one. One pass
// over the bytes collects the line starts and the longest line, so later lookups need not search
// for breaks.
void LargeTextEdit::setUtf8(std::string text) {
    text_ = single_breaks(std::move(text));
    // The first line starts at 0 even in an empty text, so starts_ has at least one entry. A final
    // break opens an empty last line: "a\n" gives the starts 0 and 2.
    starts_.assign(1, 0);
    longest_line_ = 0;
    qsizetype characters = 0;
    const char* data = text_.data();
    const qsizetype size = qsizetype(text_.size());
    for (qsizetype at = 0; at < size; ++at) {
        const char byte = data[at];
        if (byte == '\n') {
            longest_line_ = std::max(longest_line_, characters);
            characters = 0;
            starts_.push_back(at + 1);
        } else if ((byte & 0xC0) != 0x80) {
            // Continuation bytes are passed over, so a two-byte "é" counts as one character.
            ++characters;
        }
    }
    longest_line_ = std::max(longest_line_, characters);
    // Stored edits refer to byte positions in the previous text and would corrupt the new one if
    // replayed.
    undo_.clear();
    redo_.clear();
    cursor_ = anchor_ = 0;
    goal_x_ = -1;
    widest_ = 0;
    adjust_scroll_bars();
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
    viewport()->update();
    emit textChanged();
}

QString LargeTextEdit::lineText(int line) const {
    if (line < 0 || line >= lineCount()) return {};
    const qsizetype start = starts_[std::size_t(line)];
    return QString::fromUtf8(text_.data() + start, line_end(line) - start);
}

int LargeTextEdit::line_of(qsizetype position) const {
    return int(std::upper_bound(starts_.begin(), starts_.end(), position) - starts_.begin()) - 1;
}

qsizetype LargeTextEdit::line_end(int line) const {
    // The end leaves out the line break, one byte before the next start; the last line runs to the
    // end of the text.
    return std::size_t(line + 1) < starts_.size() ? starts_[std::size_t(line) + 1] - 1
                                                  : qsizetype(text_.size());
}

// Converts a byte position within the line to the UTF-16 column that QTextLayout uses. A four-byte
// sequence counts as two units: after "aé" and an emoji, 1 + 2 + 4 bytes, the column is 1 + 1 + 2
// = 4.
int LargeTextEdit::column(int line, qsizetype position) const {
    int units = 0;
    for (qsizetype at = starts_[std::size_t(line)]; at < position;) {
        const int length = sequence_length(static_cast<unsigned char>(text_[std::size_t(at)]));
        units += length == 4 ? 2 : 1;
        at += length;
    }
    return units;
}

// The reverse of column(). A column past the line stops at its end, and one in the middle of a
// surrogate pair lands after the whole character, so the result does not split a sequence.
qsizetype LargeTextEdit::position(int line, int column) const {
    const qsizetype end = line_end(line);
    qsizetype at = starts_[std::size_t(line)];
    for (int units = 0; at < end && units < column;) {
        const int length = sequence_length(static_cast<unsigned char>(text_[std::size_t(at)]));
        units += length == 4 ? 2 : 1;
        at = std::min(at + length, end);
    }
    return at;
}

qsizetype LargeTextEdit::characterOffset(qsizetype position) const {
    position = std::clamp<qsizetype>(position, 0, qsizetype(text_.size()));
    qsizetype units = 0;
    for (qsizetype at = 0; at < position; ++at) {
        const auto byte = static_cast<unsigned char>(text_[std::size_t(at)]);
        // Counting lead bytes needs no sequence lengths: each adds one unit, or two from 0xF0 up,
        // where characters need a surrogate pair.
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

// The reverse of characterOffset: zero or negative offsets give 0 and offsets past the text give
// its size. Both scan from the beginning, so their cost grows with the position.
qsizetype LargeTextEdit::positionOfOffset(qsizetype offset) const {
    const qsizetype size = qsizetype(text_.size());
    qsizetype at = 0;
    for (qsizetype units = 0; at < size && units < offset;) {
        const int length = sequence_length(static_cast<unsigned char>(text_[std::size_t(at)]));
        units += length == 4 ? 2 : 1;
        at = std::min(at + length, size);
    }
    return at;
}

void LargeTextEdit::setCursorPosition(qsizetype position, bool keep_anchor) {
    cursor_ = std::clamp<qsizetype>(position, 0, qsizetype(text_.size()));
    if (!keep_anchor) anchor_ = cursor_;
    goal_x_ = -1;
    // Placing the cursor ends the current typing run, so characters typed afterwards become their
    // own undo step even at the same spot.
    if (!undo_.empty()) undo_.back().typed = false;
    cursor_moved();
}

QString LargeTextEdit::selectedText() const {
    return QString::fromUtf8(text_.data() + selection_start(), selection_end() - selection_start());
}

void LargeTextEdit::insertPlainText(const QString& text) {
    replace(selection_start(), selection_end() - selection_start(), single_breaks(text.toStdString()), false);
}

// Records one edit and carries it out. The entry must be built before apply() because it needs the
// removed text and the old cursor and anchor.
void LargeTextEdit::replace(qsizetype at, qsizetype length, const std::string& text, bool typed) {
    if (length == 0 && text.empty()) return;
    Edit edit{at, text_.substr(std::size_t(at), std::size_t(length)), text, cursor_, anchor_, typed};
    Edit* last = undo_.empty() ? nullptr : &undo_.back();
    // Typing joins the previous entry when it continues exactly where that one ended. "a" typed at
    // 5 and "b" at 6 become one entry "ab", since 5 + 1 = 6. Replacing a selection or typing a
    // line break starts a new entry.
    if (typed && last && last->typed && edit.removed.empty() &&
        last->at + qsizetype(last->inserted.size()) == at && text.find('\n') == std::string::npos)
        last->inserted += text;
    else
        undo_.push_back(std::move(edit));
    // A new edit makes the undone ones unusable, as their positions belong to a text that no
    // longer comes about.
    redo_.clear();
    apply(at, length, text);
    cursor_ = anchor_ = at + qsizetype(text.size());
    goal_x_ = -1;
    emit textChanged();
    cursor_moved();
}

// Changes the text and keeps the line starts in step: the starts inside the
// removed span go, the later ones shift, the inserted text's breaks add theirs.
void LargeTextEdit::apply(qsizetype at, qsizetype length, const std::string& text) {
    // This comes first because it reads the removed bytes from text_, which the replace below
    // overwrites.
    tell_change(at, length, text);
    // A start lies one past its break, so the starts to drop are those above at, up to and
    // including at + length. In "ab\ncd\nef" (starts 0, 3, 6), removing 3 bytes at 1 drops 3 and
    // shifts 6 to 3, which fits "ad\nef".
    auto first = std::upper_bound(starts_.begin(), starts_.end(), at);
    auto last = std::upper_bound(first, starts_.end(), at + length);
    first = starts_.erase(first, last);
    const qsizetype shift = qsizetype(text.size()) - length;
    for (auto later = first; later != starts_.end(); ++later) *later += shift;
    std::vector<qsizetype> added;
    for (std::size_t in = 0; in < text.size(); ++in)
        if (text[in] == '\n') added.push_back(at + qsizetype(in) + 1);
    // The new starts go in where the old ones were erased, which keeps the list sorted for the
    // binary searches.
    starts_.insert(first, added.begin(), added.end());
    text_.replace(std::size_t(at), std::size_t(length), text);
    adjust_scroll_bars();
    viewport()->update();
}

void LargeTextEdit::undo() {
    if (undo_.empty()) return;
    Edit edit = std::move(undo_.back());
    undo_.pop_back();
    // Undoing swaps the roles: the inserted span is replaced by the removed text. apply() is
    // called directly, not replace(), which would record a new edit and clear redo_.
    apply(edit.at, qsizetype(edit.inserted.size()), edit.removed);
    cursor_ = edit.cursor;
    anchor_ = edit.anchor;
    goal_x_ = -1;
    redo_.push_back(std::move(edit));
    emit textChanged();
    cursor_moved();
}

void LargeTextEdit::redo() {
    if (redo_.empty()) return;
    Edit edit = std::move(redo_.back());
    redo_.pop_back();
    apply(edit.at, qsizetype(edit.removed.size()), edit.inserted);
    cursor_ = anchor_ = edit.at + qsizetype(edit.inserted.size());
    goal_x_ = -1;
    // A redone entry is closed to further typing, so the next character can be undone without it.
    edit.typed = false;
    undo_.push_back(std::move(edit));
    emit textChanged();
    cursor_moved();
}

void LargeTextEdit::selectAll() {
    anchor_ = 0;
    cursor_ = qsizetype(text_.size());
    goal_x_ = -1;
    cursor_moved();
}

void LargeTextEdit::copy() const {
    if (has_selection()) QGuiApplication::clipboard()->setText(selectedText());
}

void LargeTextEdit::cut() {
    if (!has_selection()) return;
    // The copy has to come first, since it reads the selection that the next line removes.
    copy();
    replace(selection_start(), selection_end() - selection_start(), {}, false);
}

void LargeTextEdit::paste() {
    const QString pasted = QGuiApplication::clipboard()->text();
    if (!pasted.isEmpty()) insertPlainText(pasted);
}

// Backspace, Delete and their word forms: the selection when there is one,
// otherwise from the cursor to where `move` would take it.
void LargeTextEdit::remove_selection_or(Move move) {
    if (has_selection()) {
        replace(selection_start(), selection_end() - selection_start(), {}, false);
        return;
    }
    const qsizetype to = moved(cursor_, move);
    // The target may lie on either side of the cursor, hence the minimum and the absolute
    // distance. At the edge of the text the move leads nowhere and no edit is recorded.
    if (to != cursor_) replace(std::min(to, cursor_), std::abs(to - cursor_), {}, false);
}

// Computes where a move leads without setting the cursor; the vertical moves may fill in goal_x_.
qsizetype LargeTextEdit::moved(qsizetype from, Move move) {
    const int line = line_of(from);
    const qsizetype start = starts_[std::size_t(line)];
    const qsizetype end = line_end(line);
    const qsizetype size = qsizetype(text_.size());
    auto vertical = [&](int target) -> qsizetype {
        if (target < 0) return 0;
        if (target >= lineCount()) return size;
        // The horizontal goal is taken once and kept over successive vertical moves, so passing a
        // short line does not lose the original x. Other cursor changes reset it to -1.
        if (goal_x_ < 0) goal_x_ = cursor_x();
        return position(target, layout_line(target)->lineAt(0).xToCursor(goal_x_));
    };
    // The layout steps in UTF-16 columns over a single line, so the position is converted on the
    // way in and out. Its character mode treats a letter and its combining marks as one step.
    auto along = [&](bool forward, QTextLayout::CursorMode mode) {
        const auto layout = layout_line(line);
        const int from_column = column(line, from);
        return position(line, forward ? layout->nextCursorPosition(from_column, mode)
                                      : layout->previousCursorPosition(from_column, mode));
    };
    switch (move) {
        case Move::left:
            // A line's layout knows nothing of its neighbours, so at its start the move steps back
            // over the one-byte break to the previous line's end. The maximum keeps it at 0 on the
            // first line.
            return from == start ? std::max<qsizetype>(from - 1, 0)
                                 : along(false, QTextLayout::SkipCharacters);
        case Move::word_left:
            return from == start ? std::max<qsizetype>(from - 1, 0) : along(false, QTextLayout::SkipWords);
        case Move::right:
            return from == end ? std::min(from + 1, size) : along(true, QTextLayout::SkipCharacters);
        case Move::word_right:
            return from == end ? std::min(from + 1, size) : along(true, QTextLayout::SkipWords);
        case Move::up:
            return vertical(line - 1);
        case Move::down:
            return vertical(line + 1);
        case Move::page_up:
            // Clamping keeps a page move on the first or last line at the goal x, whereas a single
            // step up or down beyond them goes to the very start or end of the text.
            return vertical(std::max(line - visible_lines(), 0));
        case Move::page_down:
            return vertical(std::min(line + visible_lines(), lineCount() - 1));
        case Move::home:
            return start;
        case Move::end:
            return end;
        case Move::top:
            return 0;
        case Move::bottom:
            return size;
    }
    return from;
}

}  // namespace oxle
