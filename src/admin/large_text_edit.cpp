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
QString single_breaks(QString text) {
    if (text.contains(QLatin1Char('\r'))) {
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    }
    return text;
}

}  // namespace

void LargeTextEdit::setPlainText(QString text) {
    text_ = single_breaks(std::move(text));
    starts_.assign(1, 0);
    longest_line_ = 0;
    const QChar* data = text_.constData();
    const qsizetype size = text_.size();
    for (qsizetype at = 0; at < size; ++at) {
        if (data[at] != QLatin1Char('\n')) continue;
        longest_line_ = std::max(longest_line_, at - starts_.back());
        starts_.push_back(at + 1);
    }
    longest_line_ = std::max(longest_line_, size - starts_.back());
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
    return text_.mid(start, line_end(line) - start);
}

int LargeTextEdit::line_of(qsizetype position) const {
    return int(std::upper_bound(starts_.begin(), starts_.end(), position) - starts_.begin()) - 1;
}

qsizetype LargeTextEdit::line_end(int line) const {
    return std::size_t(line + 1) < starts_.size() ? starts_[std::size_t(line) + 1] - 1 : text_.size();
}

void LargeTextEdit::setCursorPosition(qsizetype position, bool keep_anchor) {
    cursor_ = std::clamp<qsizetype>(position, 0, text_.size());
    if (!keep_anchor) anchor_ = cursor_;
    goal_x_ = -1;
    if (!undo_.empty()) undo_.back().typed = false;
    cursor_moved();
}

QString LargeTextEdit::selectedText() const {
    return text_.mid(selection_start(), selection_end() - selection_start());
}

void LargeTextEdit::insertPlainText(const QString& text) {
    replace(selection_start(), selection_end() - selection_start(), single_breaks(text), false);
}

void LargeTextEdit::replace(qsizetype at, qsizetype length, const QString& text, bool typed) {
    if (length == 0 && text.isEmpty()) return;
    Edit edit{at, text_.mid(at, length), text, cursor_, anchor_, typed};
    Edit* last = undo_.empty() ? nullptr : &undo_.back();
    if (typed && last && last->typed && edit.removed.isEmpty() && last->at + last->inserted.size() == at &&
        !text.contains(QLatin1Char('\n')))
        last->inserted += text;
    else
        undo_.push_back(std::move(edit));
    redo_.clear();
    apply(at, length, text);
    cursor_ = anchor_ = at + text.size();
    goal_x_ = -1;
    emit textChanged();
    cursor_moved();
}

// Changes the text and keeps the line starts in step: the starts inside the
// removed span go, the later ones shift, the inserted text's breaks add theirs.
void LargeTextEdit::apply(qsizetype at, qsizetype length, const QString& text) {
    auto first = std::upper_bound(starts_.begin(), starts_.end(), at);
    auto last = std::upper_bound(first, starts_.end(), at + length);
    first = starts_.erase(first, last);
    const qsizetype shift = text.size() - length;
    for (auto later = first; later != starts_.end(); ++later) *later += shift;
    std::vector<qsizetype> added;
    for (qsizetype in = 0; in < text.size(); ++in)
        if (text[in] == QLatin1Char('\n')) added.push_back(at + in + 1);
    starts_.insert(first, added.begin(), added.end());
    text_.replace(at, length, text);
    adjust_scroll_bars();
    viewport()->update();
}

void LargeTextEdit::undo() {
    if (undo_.empty()) return;
    Edit edit = std::move(undo_.back());
    undo_.pop_back();
    apply(edit.at, edit.inserted.size(), edit.removed);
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
    apply(edit.at, edit.removed.size(), edit.inserted);
    cursor_ = anchor_ = edit.at + edit.inserted.size();
    goal_x_ = -1;
    edit.typed = false;
    undo_.push_back(std::move(edit));
    emit textChanged();
    cursor_moved();
}

void LargeTextEdit::selectAll() {
    anchor_ = 0;
    cursor_ = text_.size();
    goal_x_ = -1;
    cursor_moved();
}

void LargeTextEdit::copy() const {
    if (has_selection()) QGuiApplication::clipboard()->setText(selectedText());
}

void LargeTextEdit::cut() {
    if (!has_selection()) return;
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
    if (to != cursor_) replace(std::min(to, cursor_), std::abs(to - cursor_), {}, false);
}

qsizetype LargeTextEdit::moved(qsizetype from, Move move) {
    const int line = line_of(from);
    const qsizetype start = starts_[std::size_t(line)];
    const qsizetype end = line_end(line);
    const int column = int(from - start);
    auto vertical = [&](int target) -> qsizetype {
        if (target < 0) return 0;
        if (target >= lineCount()) return text_.size();
        if (goal_x_ < 0) goal_x_ = cursor_x();
        const auto layout = layout_line(target);
        return starts_[std::size_t(target)] + layout->lineAt(0).xToCursor(goal_x_);
    };
    switch (move) {
        case Move::left:
        case Move::word_left:
            if (from == start) return std::max<qsizetype>(from - 1, 0);
            return start + layout_line(line)->previousCursorPosition(column, move == Move::left
                                                                                 ? QTextLayout::SkipCharacters
                                                                                 : QTextLayout::SkipWords);
        case Move::right:
        case Move::word_right:
            if (from == end) return std::min(from + 1, text_.size());
            return start + layout_line(line)->nextCursorPosition(column, move == Move::right
                                                                             ? QTextLayout::SkipCharacters
                                                                             : QTextLayout::SkipWords);
        case Move::up:
            return vertical(line - 1);
        case Move::down:
            return vertical(line + 1);
        case Move::page_up:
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
            return text_.size();
    }
    return from;
}

}  // namespace oxle
