// The large text view the JSON editor shows documents in, driven with real
// key, mouse and input method events: editing, undo and redo, selection,
// the clipboard, the cursor's way through lines and the scroll bars, and a
// document of a quarter of a million lines kept in step through edits.
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QInputMethodEvent>
#include <QScrollBar>
#include <QTextLayout>
#include <QtTest>

#include "admin/large_text_edit.hpp"
#include "support.hpp"

using namespace oxle;

namespace {

// One key press for the tables below. The modifiers default to none, so {Qt::Key_X} is the plain
// key and a second value is given for chords such as Shift+Right.
struct Key {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
};

// A view on screen with the keyboard focus, holding `text`.
struct View {
    // The widget gets a fixed font and size and is shown with focus before any text arrives, so a
    // page has a definite height and the key events find the view ready. The text goes in through
    // setPlainText, which counts as a load and not as an edit that can be undone.
    explicit View(const QString& text) {
        view.setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        view.resize(600, 300);
        view.show();
        view.activateWindow();
        view.setFocus();
        view.setPlainText(text);
    }
    void press(const std::vector<Key>& keys) {
        for (const Key& key : keys) QTest::keyClick(&view, key.key, key.modifiers);
    }
    // Where in the viewport the character at `position` of `line` starts.
    QPoint point(int line, int column) {
        // The line is laid out again with the view's own font and paint device, so x comes from
        // real text shaping and not from column times a character width. The column counts UTF-16
        // units of the line, unlike cursorPosition(), which counts UTF-8 bytes.
        QTextLayout layout(view.lineText(line), view.font(), view.viewport());
        layout.beginLayout();
        QTextLine row = layout.createLine();
        layout.endLayout();
        // The vertical scroll bar is read as the index of the first line shown, while the
        // horizontal one below is subtracted as pixels.
        const int top = view.verticalScrollBar()->value();
        const int height = QFontMetrics(view.font()).height();
        return QPoint(4 + int(row.cursorToX(column)) + 1 - view.horizontalScrollBar()->value(),
                      4 + (line - top) * height + height / 2);
    }
    LargeTextEdit view;
};

}  // namespace

// QtTest keeps column values in a QVariant, so the vector needs a metatype for addColumn and
// QFETCH. The macro specialises a Qt template and has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(std::vector<Key>)

class LargeTextTest : public QObject {
    Q_OBJECT

  private slots:
    // Each row starts with a text and a cursor, sends `typed` first and `keys` after it, and names
    // the text and cursor that must result. The column names must match the QFETCH names in
    // keys_edit_the_text.
    void keys_edit_the_text_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<int>("cursor");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<std::vector<Key>>("keys");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("at");
        // Rows are written as UTF-8 literals and converted here, which lets the non-ASCII ones
        // stay readable in the table.
        const auto row = [](const char* name, const char* start, int cursor, const char* typed,
                            std::vector<Key> keys, const char* expected, int at) {
            QTest::newRow(name) << QString::fromUtf8(start) << cursor << QString::fromUtf8(typed) << keys
                                << QString::fromUtf8(expected) << at;
        };
        // Positions count bytes of the UTF-8 text: "é" takes two, "☕" three.
        row("typing", "ab", 1, "xé☕", {}, "axé☕b", 7);
        // The cursor goes from 0 to 2, to 5 and back to 2. The x lands there and moves it to 3, so
        // a step that went by single bytes would end inside a character.
        row("left and right step over whole characters", "é☕", 0, "",
            {{Qt::Key_Right}, {Qt::Key_Right}, {Qt::Key_Left}, {Qt::Key_X}}, "éx☕", 3);
        row("return splits a line", "abcd", 2, "", {{Qt::Key_Return}}, "ab\ncd", 3);
        row("backspace at a line start joins", "ab\ncd", 3, "", {{Qt::Key_Backspace}}, "abcd", 2);
        row("delete at a line end joins", "ab\ncd", 2, "", {{Qt::Key_Delete}}, "abcd", 2);
        // Tab has to reach the text here, where a plain widget would hand the keyboard focus on.
        row("tab is typed", "ab", 1, "", {{Qt::Key_Tab}}, "a\tb", 2);
        // The selection covers bytes 1 to 3, "bc". Typing removes it and puts x at its start,
        // which leaves the cursor at 2.
        row("shift+right selects, typing replaces", "abcd", 1, "",
            {{Qt::Key_Right, Qt::ShiftModifier}, {Qt::Key_Right, Qt::ShiftModifier}, {Qt::Key_X}}, "axd", 2);
        // The empty text that remains still has one line, which the line count check in
        // keys_edit_the_text relies on.
        row("select all and delete", "ab\ncd\nef", 4, "",
            {{Qt::Key_A, Qt::ControlModifier}, {Qt::Key_Delete}}, "", 0);
        row("ctrl+backspace removes a word", "alpha beta", 10, "", {{Qt::Key_Backspace, Qt::ControlModifier}},
            "alpha ", 6);
        // Two steps with Shift move the cursor from 3 to 1. The plain Left then drops the
        // selection and stays at 1 instead of going on to 0, so x goes in after "a".
        row("left ends a selection at its start", "abcd", 3, "",
            {{Qt::Key_Left, Qt::ShiftModifier},
             {Qt::Key_Left, Qt::ShiftModifier},
             {Qt::Key_Left},
             {Qt::Key_X}},
            "axbcd", 2);
        // Column 4 is cut to 1 on the short line, yet the next Down returns to column 4. The third
        // line starts at byte 9, so the cursor is at 13 before the y and at 14 after it.
        row("up and down keep the column over a short line", "abcdef\nx\nabcdef", 4, "",
            {{Qt::Key_Down}, {Qt::Key_Down}, {Qt::Key_Y}}, "abcdef\nx\nabcdyef", 14);
        row("home and end", "ab\ncd", 4, "", {{Qt::Key_Home}, {Qt::Key_X}, {Qt::Key_End}, {Qt::Key_Y}},
            "ab\nxcdy", 7);
        row("ctrl+end and ctrl+home", "ab\ncd", 1, "",
            {{Qt::Key_End, Qt::ControlModifier},
             {Qt::Key_X},
             {Qt::Key_Home, Qt::ControlModifier},
             {Qt::Key_Y}},
            "yab\ncdx", 1);
        row("up on the first line goes to the start", "abc", 2, "", {{Qt::Key_Up}, {Qt::Key_X}}, "xabc", 1);
        // The line break is one byte and one step: Right goes from 1 to 2, the start of the second
        // line.
        row("right crosses a line break", "a\nb", 1, "", {{Qt::Key_Right}, {Qt::Key_X}}, "a\nxb", 3);
    }
    void keys_edit_the_text() {
        QFETCH(QString, start);
        QFETCH(int, cursor);
        QFETCH(QString, typed);
        QFETCH(std::vector<Key>, keys);
        QFETCH(QString, expected);
        QFETCH(int, at);
        View view(start);
        view.view.setCursorPosition(cursor);
        // Characters are sent as key events that carry only text, with key code 0, since é and ☕
        // have no simple key to click. One event holds one UTF-16 unit, so a `typed` value must
        // stay clear of characters that need a surrogate pair.
        for (QChar c : typed) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(&view.view, &press);
        }
        view.press(keys);
        QCOMPARE(view.view.toPlainText(), expected);
        QCOMPARE(view.view.cursorPosition(), qsizetype(at));
        QCOMPARE(view.view.lineCount(), int(expected.count(QLatin1Char('\n'))) + 1);
        // Every change undoes back to the start and redoes to the end.
        for (int step = 0; step < 20 && view.view.isUndoAvailable(); ++step)
            QTest::keyClick(&view.view, Qt::Key_Z, Qt::ControlModifier);
        // The loop stops at 20 steps so that a view that always reports undo as available fails
        // here instead of hanging. A row therefore must not make more than 20 undo steps.
        QCOMPARE(view.view.toPlainText(), start);
        for (int step = 0; step < 20 && view.view.isRedoAvailable(); ++step)
            QTest::keyClick(&view.view, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(view.view.toPlainText(), expected);
    }

    // The checks build on each other: the undo table needs exactly the three changes typed before
    // it, and the last check needs the redo step that the table leaves over.
    void typing_undoes_at_once_and_loading_is_not_undone() {
        View view(QStringLiteral("{\n}"));
        QVERIFY(!view.view.isUndoAvailable());
        QTest::keyClick(&view.view, Qt::Key_Z, Qt::ControlModifier);  // nothing before the load
        QCOMPARE(view.view.toPlainText(), QStringLiteral("{\n}"));
        view.view.setCursorPosition(1);
        // Six characters typed in a row become one undo step. Return makes a second one and "two"
        // a third, as the table below shows by taking them back one at a time.
        QTest::keyClicks(&view.view, QStringLiteral("\"a\": 1"));
        QTest::keyClick(&view.view, Qt::Key_Return);
        QTest::keyClicks(&view.view, QStringLiteral("two"));
        QCOMPARE(view.view.toPlainText(), QStringLiteral("{\"a\": 1\ntwo\n}"));
        // The first three undos take back "two", the line break and the first run. The fourth
        // finds nothing left and must not change the text. Two redos follow, one with each
        // shortcut, and bring back the run and the break but not "two".
        const struct {
            Qt::Key key;
            Qt::KeyboardModifiers modifiers;
            const char* text;
        } steps[] = {{Qt::Key_Z, Qt::ControlModifier, "{\"a\": 1\n\n}"},
                     {Qt::Key_Z, Qt::ControlModifier, "{\"a\": 1\n}"},
                     {Qt::Key_Z, Qt::ControlModifier, "{\n}"},
                     {Qt::Key_Z, Qt::ControlModifier, "{\n}"},
                     {Qt::Key_Y, Qt::ControlModifier, "{\"a\": 1\n}"},
                     {Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, "{\"a\": 1\n\n}"}};
        for (const auto& step : steps) {
            QTest::keyClick(&view.view, step.key, step.modifiers);
            QCOMPARE(view.view.toPlainText(), QString::fromUtf8(step.text));
        }
        // A new change drops what could be redone.
        QTest::keyClicks(&view.view, QStringLiteral("z"));
        // The redo of "two" was still waiting when z was typed, so this shows that the edit
        // dropped it.
        QVERIFY(!view.view.isRedoAvailable());
    }

    void clipboard_cut_copy_and_paste() {
        View view(QStringLiteral("alpha beta"));
        view.view.setCursorPosition(0);
        // A word step to the right takes the space after the word along, hence "alpha " with its
        // blank.
        view.press({{Qt::Key_Right, Qt::ControlModifier | Qt::ShiftModifier}});
        QCOMPARE(view.view.selectedText(), QStringLiteral("alpha "));
        // End drops the selection before the paste. Without it the copied text would replace
        // itself and the document would look unchanged.
        view.press({{Qt::Key_C, Qt::ControlModifier}, {Qt::Key_End}, {Qt::Key_V, Qt::ControlModifier}});
        QCOMPARE(view.view.toPlainText(), QStringLiteral("alpha betaalpha "));
        view.press({{Qt::Key_Home}, {Qt::Key_Right, Qt::ShiftModifier}, {Qt::Key_X, Qt::ControlModifier}});
        QCOMPARE(view.view.toPlainText(), QStringLiteral("lpha betaalpha "));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("a"));
        // Pasted line breaks of any platform become the view's own.
        QGuiApplication::clipboard()->setText(QStringLiteral("1\r\n2\r3"));
        // The cut left the cursor at 0, so the paste goes in front. "\r\n" counts as one break and
        // the lone "\r" as another, which gives three lines.
        view.press({{Qt::Key_V, Qt::ControlModifier}});
        QCOMPARE(view.view.toPlainText(), QStringLiteral("1\n2\n3lpha betaalpha "));
        QCOMPARE(view.view.lineCount(), 3);
    }

    void mouse_places_and_selects() {
        View view(QStringLiteral("first line\nsecond words here\nthïrd wörd"));
        // This moves the cursor, so it has to come before the first click that is checked.
        save_screen_once(view);
        QTest::mouseClick(view.view.viewport(), Qt::LeftButton, {}, view.point(1, 3));
        // The first line takes ten bytes and its break one, so the second line starts at 11.
        QCOMPARE(view.view.cursorPosition(), qsizetype(11 + 3));
        // Shift keeps the click at byte 14 as the anchor and moves only the other end, across the
        // line break.
        QTest::mouseClick(view.view.viewport(), Qt::LeftButton, Qt::ShiftModifier, view.point(2, 2));
        QCOMPARE(view.view.selectedText(), QStringLiteral("ond words here\nth"));
        QTest::mouseDClick(view.view.viewport(), Qt::LeftButton, {}, view.point(1, 9));
        QCOMPARE(view.view.selectedText(), QStringLiteral("words"));
        // Column 8 is the "r" after the "ö", so the word search has to go back over a two-byte
        // character to find the start.
        QTest::mouseDClick(view.view.viewport(), Qt::LeftButton, {}, view.point(2, 8));
        QCOMPARE(view.view.selectedText(), QStringLiteral("wörd"));
        QTest::mouseClick(view.view.viewport(), Qt::LeftButton, {}, view.point(2, 3));
        QCOMPARE(view.view.cursorPosition(), qsizetype(11 + 18 + 4));  // after "thï", two bytes
        // A drag from the first line into the third.
        QTest::mousePress(view.view.viewport(), Qt::LeftButton, {}, view.point(0, 6));
        // A move has no button of its own, hence NoButton, but the left button is in the held set,
        // which makes it a drag. The release comes at the same point, so it leaves the selection's
        // end where the move put it.
        QMouseEvent drag(QEvent::MouseMove, view.point(2, 1),
                         view.view.viewport()->mapToGlobal(view.point(2, 1)), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(view.view.viewport(), &drag);
        QTest::mouseRelease(view.view.viewport(), Qt::LeftButton, {}, view.point(2, 1));
        QCOMPARE(view.view.selectedText(), QStringLiteral("line\nsecond words here\nt"));
    }

    void input_method_text_is_typed() {
        View view(QStringLiteral("ab"));
        view.view.setCursorPosition(1);
        // While composing, the text stays as it is.
        QInputMethodEvent composing(QStringLiteral("にほ"), {});
        QApplication::sendEvent(&view.view, &composing);
        test::save_screen(&view.view, QStringLiteral("large_text_composing"));
        QCOMPARE(view.view.toPlainText(), QStringLiteral("ab"));
        // An event with an empty preedit ends the composing, and its commit string goes in at the
        // cursor as typed text.
        QInputMethodEvent composed;
        composed.setCommitString(QStringLiteral("日本"));
        QApplication::sendEvent(&view.view, &composed);
        QCOMPARE(view.view.toPlainText(), QStringLiteral("a日本b"));
        // Input methods count UTF-16 units: "a日本" is 3 of them, though the cursor stands at byte
        // 7. The call goes through QWidget, where inputMethodQuery is public.
        QCOMPARE(static_cast<QWidget&>(view.view).inputMethodQuery(Qt::ImCursorPosition).toInt(), 3);
        QCOMPARE(static_cast<QWidget&>(view.view).inputMethodQuery(Qt::ImSurroundingText).toString(),
                 QStringLiteral("a日本b"));
    }

    // Accessibility offsets are UTF-16 units and the view's positions are UTF-8 bytes, so each
    // call here crosses that conversion. The sample has characters of one, two, three and four
    // bytes, and its 14 units put the second line at 4 and the third at 11.
    void assistive_technology_reads_and_edits_in_code_units() {
        View view(QStringLiteral("añb\n☕ line\n𝄞x"));  // "𝄞" is two UTF-16 code units
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&view.view);
        QVERIFY(face != nullptr);
        QCOMPARE(face->role(), QAccessible::EditableText);
        QVERIFY(face->state().editable && face->state().multiLine);
        QAccessibleTextInterface* text = face->textInterface();
        QVERIFY(text != nullptr);
        const QString all = view.view.toPlainText();
        QCOMPARE(text->characterCount(), int(all.size()));
        QCOMPARE(text->text(0, text->characterCount()), all);
        QCOMPARE(text->text(4, 10), all.mid(4, 6));

        text->setCursorPosition(6);
        QCOMPARE(text->cursorPosition(), 6);
        // Offset 6 is the "l" of "line". In bytes that is 5 for the first line with its break, 3
        // for "☕" and 1 for the space, so 9.
        QCOMPARE(view.view.cursorPosition(), qsizetype(QStringLiteral("añb\n☕ ").toUtf8().size()));
        int start = -1;
        int end = -1;
        // A line includes its break, so the range ends at 11, where the next line starts.
        QCOMPARE(text->textAtOffset(6, QAccessible::LineBoundary, &start, &end), QStringLiteral("☕ line\n"));
        QCOMPARE(start, 4);
        QCOMPARE(end, 11);
        text->setSelection(0, 1, 3);
        QCOMPARE(view.view.selectedText(), QStringLiteral("ñb"));
        QCOMPARE(text->selectionCount(), 1);
        text->selection(0, &start, &end);
        QCOMPARE(start, 1);
        QCOMPARE(end, 3);
        // Going from a character to its rectangle and back to an offset checks that both calls use
        // the same coordinates.
        const QRect box = text->characterRect(0);
        QCOMPARE(text->offsetAtPoint(box.center()), 0);

        // Edits through the interface.
        face->editableTextInterface()->insertText(int(all.size()) - 1, QStringLiteral("y"));
        // The insertion came first and near the end, between "𝄞" and "x", so offset 0 still means
        // the "a" that is deleted here.
        face->editableTextInterface()->deleteText(0, 1);
        QCOMPARE(view.view.toPlainText(), QStringLiteral("ñb\n☕ line\n𝄞yx"));
        face->editableTextInterface()->replaceText(0, 2, QStringLiteral("é"));
        QCOMPARE(view.view.toPlainText(), QStringLiteral("é\n☕ line\n𝄞yx"));
        // The count has to follow the edits: one unit more, one less, then two replaced by one,
        // which turns 14 into 13.
        QCOMPARE(text->characterCount(), int(view.view.toPlainText().size()));
    }

    void a_quarter_million_lines_stay_in_step() {
        QString text;
        const int lines = 250000;
        // Each entry ends in a break and the closing brace follows the last one, so the document
        // has one line more than `lines`.
        for (int line = 0; line < lines; ++line) text += QStringLiteral("  \"line %1\": true,\n").arg(line);
        text += QStringLiteral("}");
        View view(text);
        QCOMPARE(view.view.lineCount(), lines + 1);
        QCOMPARE(view.view.toPlainText(), text);
        QCOMPARE(view.view.lineText(lines - 1), QStringLiteral("  \"line %1\": true,").arg(lines - 1));

        // To the end: the view scrolls there; a line broken and joined
        // again in the middle keeps every later line where it was.
        view.press({{Qt::Key_End, Qt::ControlModifier}});
        QCOMPARE(view.view.verticalScrollBar()->value(), view.view.verticalScrollBar()->maximum());
        // The scroll range counts lines. Its maximum falls short of the line count by about what
        // fits in the window, which is far below 100 lines at a height of 300 pixels.
        QVERIFY(view.view.verticalScrollBar()->maximum() > lines - 100);
        // The quotes make the match unique, and 5 steps over the quote and "line". The text is
        // plain ASCII, so an index into the QString is also the byte position the view expects.
        const qsizetype middle = text.indexOf(QStringLiteral("\"line 125000\"")) + 5;
        view.view.setCursorPosition(middle);
        QVERIFY(view.view.verticalScrollBar()->value() <= 125000);
        view.press({{Qt::Key_Return}});
        QCOMPARE(view.view.lineCount(), lines + 2);
        QCOMPARE(view.view.lineText(125000), QStringLiteral("  \"line"));
        QCOMPARE(view.view.lineText(125001), QStringLiteral(" 125000\": true,"));
        // The last entry has moved from index lines - 1 to lines, which shows that the split
        // shifted the lines far behind it.
        QCOMPARE(view.view.lineText(lines), QStringLiteral("  \"line %1\": true,").arg(lines - 1));
        view.press({{Qt::Key_Backspace}, {Qt::Key_PageDown}, {Qt::Key_X}});
        QCOMPARE(view.view.lineCount(), lines + 1);
        const int shown = view.view.verticalScrollBar()->pageStep();
        QCOMPARE(view.view.lineText(125000 + shown),
                 QStringLiteral("  \"linex %1\": true,").arg(125000 + shown));
        // One undo is enough for the full text: it takes back the x, and the Return and Backspace
        // before it had already cancelled out.
        QTest::keyClick(&view.view, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(view.view.toPlainText(), text);
        view.press({{Qt::Key_Home, Qt::ControlModifier}});
        QCOMPARE(view.view.verticalScrollBar()->value(), 0);
    }

  private:
    static void save_screen_once(View& view) {
        // Byte 17 is just after "second" on the second line of the text in
        // mouse_places_and_selects. The cursor is left there, so callers must set their own
        // position afterwards.
        view.view.setCursorPosition(0);
        view.view.setCursorPosition(17, true);
        test::save_screen(&view.view, QStringLiteral("large_text_view"));
    }
};

QTEST_MAIN(LargeTextTest)
#include "large_text_test.moc"
