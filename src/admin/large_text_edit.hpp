#pragma once
// An editable plain-text view for documents of hundreds of thousands of
// lines. The text is kept as one UTF-8 string with the offset of every line
// start beside it; only the lines on screen are ever laid out, so giving it a
// 7 MiB document costs a scan for line breaks rather than a text block, a
// layout and their bookkeeping per line (what a QPlainTextEdit pays, in time
// and in memory), and the text takes its UTF-8 size rather than twice that.
// Lines never wrap; the view scrolls by lines vertically and by pixels
// horizontally. Positions count bytes of the UTF-8 text and always fall
// between characters.
//
// Editing works as in the usual text widgets: typing and input methods,
// Return, Tab, Backspace and Delete (also by words), the platform's movement
// and selection keys, the mouse (click, shift-click, drag, double click for
// a word), select all, cut, copy and paste through the clipboard, undo and
// redo (consecutive typing undone at once), and a context menu with those.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QString>

class QTextLayout;

namespace oxle {

class LargeTextEdit : public QAbstractScrollArea {
    Q_OBJECT
    Q_PROPERTY(QString plainText READ toPlainText WRITE setPlainText USER true)

  public:
    explicit LargeTextEdit(QWidget* parent = nullptr);
    ~LargeTextEdit() override;

    // Replaces the whole text; the cursor goes to the start and the undo
    // history starts afresh. `setUtf8` takes the string over without a copy.
    void setPlainText(const QString& text);
    void setUtf8(std::string text);
    // The text as it stands: a wide copy, or the view's own UTF-8.
    QString toPlainText() const { return QString::fromStdString(text_); }
    const std::string& utf8() const { return text_; }

    int lineCount() const { return int(starts_.size()); }
    // The text of a line, without its line break.
    QString lineText(int line) const;
    qsizetype cursorPosition() const { return cursor_; }
    // The selection's other end (the cursor's own position without one).
    qsizetype anchorPosition() const { return anchor_; }
    // Moves the cursor; with `keep_anchor` the selection stretches to it.
    void setCursorPosition(qsizetype position, bool keep_anchor = false);
    QString selectedText() const;
    bool isUndoAvailable() const { return !undo_.empty(); }
    bool isRedoAvailable() const { return !redo_.empty(); }
    // Whether Tab moves the focus on (true) or inserts a tab (the default).
    void setTabChangesFocus(bool on) { tab_changes_focus_ = on; }
    bool tabChangesFocus() const { return tab_changes_focus_; }

    // ---- for assistive technology, which counts UTF-16 code units ----
    // The code units before `position`, and the position after `offset` units.
    qsizetype characterOffset(qsizetype position) const;
    qsizetype positionOfOffset(qsizetype offset) const;
    // The position nearest a point of the viewport, and the box of the
    // character at `position` there.
    qsizetype positionAt(const QPoint& point) const;
    QRect characterRect(qsizetype position) const;
    // Scrolls so that `position` is on screen.
    void ensureVisible(qsizetype position);

    // Replaces the selection (or inserts at the cursor) with `text`.
    void insertPlainText(const QString& text);
    void undo();
    void redo();
    void selectAll();
    void cut();
    void copy() const;
    void paste();

  signals:
    void textChanged();

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

  private:
    // One change of the text, as undo and redo replay it.
    struct Edit {
        qsizetype at = 0;
        std::string removed;
        std::string inserted;
        qsizetype cursor = 0;  // cursor and anchor before the change
        qsizetype anchor = 0;
        bool typed = false;  // consecutive typing merges into one edit
    };
    enum class Move {
        left,
        right,
        word_left,
        word_right,
        up,
        down,
        page_up,
        page_down,
        home,
        end,
        top,
        bottom
    };

    // ---- the text (large_text_edit.cpp) ----
    int line_of(qsizetype position) const;
    qsizetype line_end(int line) const;
    // A position as UTF-16 code units from its line's start, and back.
    int column(int line, qsizetype position) const;
    qsizetype position(int line, int column) const;
    void replace(qsizetype at, qsizetype length, const std::string& text, bool typed);
    void apply(qsizetype at, qsizetype length, const std::string& text);
    void remove_selection_or(Move move);
    qsizetype moved(qsizetype from, Move move);
    bool has_selection() const { return cursor_ != anchor_; }
    qsizetype selection_start() const { return std::min(cursor_, anchor_); }
    qsizetype selection_end() const { return std::max(cursor_, anchor_); }

    // ---- assistive technology (large_text_accessible.cpp) ----
    static void install_accessibility();
    void tell_cursor();
    // Before `length` bytes at `at` are replaced with `inserted`.
    void tell_change(qsizetype at, qsizetype length, const std::string& inserted);

    // ---- the view (large_text_edit_view.cpp) ----
    std::unique_ptr<QTextLayout> layout_line(int line) const;
    int visible_lines() const;
    int line_height() const { return line_height_; }
    qreal cursor_x() const;
    void adjust_scroll_bars();
    void cursor_moved();
    bool handle_key(QKeyEvent* event);
    bool is_edit_key(QKeyEvent* event) const;

    std::string text_;
    std::vector<qsizetype> starts_{0};
    qsizetype cursor_ = 0;
    bool tab_changes_focus_ = false;
    qsizetype anchor_ = 0;
    qreal goal_x_ = -1;  // where up and down aim, once set by them
    std::vector<Edit> undo_;
    std::vector<Edit> redo_;

    int line_height_ = 16;
    qreal char_width_ = 8;
    qsizetype longest_line_ = 0;  // in characters, as found by the load
    qreal widest_ = 0;            // in pixels, widened as lines are painted
    QString preedit_;             // what an input method is composing, shown at the cursor
    int preedit_cursor_ = 0;
    bool dragging_ = false;
    bool blink_on_ = false;
    QBasicTimer blink_;
};

}  // namespace oxle
