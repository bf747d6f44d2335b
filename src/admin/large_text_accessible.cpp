// The large text view as assistive technology sees it: an editable,
// multi-line text whose offsets count UTF-16 code units, with the events
// that tell a screen reader about edits, cursor moves and selections.
#include <algorithm>

#include <QAccessible>
#include <QAccessibleWidget>

#include "admin/large_text_edit.hpp"

namespace oxle {

namespace {

// Translates between the text view, which works in byte positions of UTF-8 text, and Qt's
// accessibility interfaces, which count UTF-16 code units. Queries convert an incoming offset with
// positionOfOffset and an outgoing position with characterOffset; points also pass between screen
// and viewport coordinates. Changes go through the view's own cursor and insert methods, so they
// get the same undo entries and signals as other edits. The view reports in the other direction
// through tell_change and tell_cursor, and a factory must be installed before Qt can find this
// adapter.
class LargeTextAccessible : public QAccessibleWidget,
                            public QAccessibleTextInterface,
                            public QAccessibleEditableTextInterface {
  public:
    explicit LargeTextAccessible(LargeTextEdit* edit) : QAccessibleWidget(edit, QAccessible::EditableText) {}

    // Qt asks for each optional interface by type. The casts are required because each base class
    // sits at its own address within the object, which a plain void pointer to this would miss.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        if (type == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = true;
        state.multiLine = true;
        state.selectableText = true;
        return state;
    }

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) return edit()->toPlainText();
        return QAccessibleWidget::text(kind);
    }

    // ---- selection and cursor ----
    void selection(int index, int* start, int* end) const override {
        *start = *end = 0;
        // The view has a single selection, index 0. Any other index, or no selection, reports the
        // empty range 0 to 0.
        if (index != 0 || selectionCount() == 0) return;
        const qsizetype cursor = edit()->characterOffset(edit()->cursorPosition());
        const qsizetype anchor = edit()->characterOffset(edit()->anchorPosition());
        *start = int(std::min(cursor, anchor));
        *end = int(std::max(cursor, anchor));
    }
    int selectionCount() const override {
        return edit()->cursorPosition() != edit()->anchorPosition() ? 1 : 0;
    }
    // With room for one selection, adding one replaces whatever was selected.
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    // Setting the cursor to where it already is drops the anchor onto it, which ends the selection
    // without moving.
    void removeSelection(int) override { edit()->setCursorPosition(edit()->cursorPosition()); }
    void setSelection(int, int start, int end) override {
        // The first call puts cursor and anchor at the start, the second moves the cursor and
        // leaves the anchor. Swapping them would put the cursor at the wrong end.
        edit()->setCursorPosition(edit()->positionOfOffset(start));
        edit()->setCursorPosition(edit()->positionOfOffset(end), true);
    }
    int cursorPosition() const override { return int(edit()->characterOffset(edit()->cursorPosition())); }
    void setCursorPosition(int position) override {
        edit()->setCursorPosition(edit()->positionOfOffset(position));
    }

    // ---- text ----
    QString text(int start, int end) const override {
        const std::string& all = edit()->utf8();
        const qsizetype from = edit()->positionOfOffset(start);
        // An end before the start is raised to the start, giving an empty string instead of a
        // negative length.
        const qsizetype to = std::max(from, edit()->positionOfOffset(end));
        return QString::fromUtf8(all.data() + from, to - from);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                         int* end) const override {
        // Other boundaries, such as words and sentences, are left to Qt's general implementation;
        // lines are cut here directly from the bytes.
        if (boundary != QAccessible::LineBoundary)
            return QAccessibleTextInterface::textAtOffset(offset, boundary, start, end);
        // The line holding the offset, with its line break.
        const std::string& all = edit()->utf8();
        const qsizetype at = edit()->positionOfOffset(offset);
        // Position 0 is handled apart because at - 1 would wrap around. When no earlier break
        // exists, rfind gives npos and adding 1 wraps to 0. In "ab\ncd", offset 3 finds the break
        // at 2 and starts at 3, while offset 2, the break itself, still belongs to the line
        // starting at 0.
        const std::size_t first = at == 0 ? 0 : all.rfind('\n', std::size_t(at) - 1) + 1;
        std::size_t last = all.find('\n', std::size_t(at));
        last = last == std::string::npos ? all.size() : last + 1;
        const QString line = QString::fromUtf8(all.data() + first, qsizetype(last - first));
        *start = int(edit()->characterOffset(qsizetype(first)));
        *end = *start + int(line.size());
        return line;
    }
    int characterCount() const override {
        return int(edit()->characterOffset(qsizetype(edit()->utf8().size())));
    }

    // ---- geometry ----
    QRect characterRect(int offset) const override {
        const QRect box = edit()->characterRect(edit()->positionOfOffset(offset));
        // The view answers in viewport coordinates, but assistive technology expects screen
        // coordinates.
        return QRect(edit()->viewport()->mapToGlobal(box.topLeft()), box.size());
    }
    int offsetAtPoint(const QPoint& point) const override {
        const QPoint inside = edit()->viewport()->mapFromGlobal(point);
        return int(edit()->characterOffset(edit()->positionAt(inside)));
    }
    void scrollToSubstring(int start, int) override {
        edit()->ensureVisible(edit()->positionOfOffset(start));
    }
    // There is no formatting to describe, so each offset is reported as a run of one with no
    // attributes.
    QString attributes(int offset, int* start, int* end) const override {
        *start = offset;
        *end = offset + 1;
        return {};
    }

    // ---- editing ----
    void deleteText(int start, int end) override { replaceText(start, end, {}); }
    void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
    // Deleting and inserting are both special cases of this: the first passes an empty text, the
    // second an empty range. The range is selected first because insertPlainText replaces the
    // selection.
    void replaceText(int start, int end, const QString& text) override {
        setSelection(0, start, end);
        edit()->insertPlainText(text);
    }

  private:
    LargeTextEdit* edit() const { return static_cast<LargeTextEdit*>(widget()); }
};

QAccessibleInterface* make_accessible(const QString& key, QObject* object) {
    // Qt calls the factory with class names, and a null result lets it try other factories. The
    // name test must precede the cast, which is unchecked.
    if (key == QLatin1String(LargeTextEdit::staticMetaObject.className()) && object && object->isWidgetType())
        return new LargeTextAccessible(static_cast<LargeTextEdit*>(object));
    return nullptr;
}

}  // namespace

void LargeTextEdit::install_accessibility() {
    // The static's initialiser runs once, so repeated calls register the factory a single time.
    static const bool installed = [] {
        QAccessible::installFactory(make_accessible);
        return true;
    }();
    (void)installed;
}

void LargeTextEdit::tell_cursor() {
    // Without an active client the method returns before characterOffset, which scans the text
    // from its beginning.
    if (!QAccessible::isActive()) return;
    if (has_selection()) {
        QAccessibleTextSelectionEvent selected(this, int(characterOffset(selection_start())),
                                               int(characterOffset(selection_end())));
        selected.setCursorPosition(int(characterOffset(cursor_)));
        QAccessible::updateAccessibility(&selected);
    } else {
        QAccessibleTextCursorEvent moved(this, int(characterOffset(cursor_)));
        QAccessible::updateAccessibility(&moved);
    }
}

void LargeTextEdit::tell_change(qsizetype at, qsizetype length, const std::string& inserted) {
    if (!QAccessible::isActive()) return;
    const int offset = int(characterOffset(at));
    // The removed text is still read from text_, so this must run before the change is applied, as
    // apply() does.
    QAccessibleTextUpdateEvent changed(this, offset, QString::fromUtf8(text_.data() + at, length),
                                       QString::fromStdString(inserted));
    QAccessible::updateAccessibility(&changed);
}

}  // namespace oxle
