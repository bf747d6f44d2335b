#pragma once
// Helpers of the keyboard and screen-reader suites: key presses on whatever
// has the focus, what a screen reader says for a widget, and one check of a
// window's keyboard shape (first focus, Tab order, Return, Escape, names)
// that the member's and the administration's windows share.
#include <algorithm>
#include <memory>
#include <vector>

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include "support.hpp"

namespace oxle::test {

inline void flush() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

inline QWidget* focused() {
    return QApplication::focusWidget();
}

inline QString focused_name() {
    return focused() ? focused()->objectName() : QStringLiteral("(nothing)");
}

// Presses a key on whatever has the keyboard focus (or, in a window with
// nothing focusable, on the active window), as a member would.
inline void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = focused() ? focused() : QApplication::activeWindow();
    QVERIFY2(target, "nothing has the keyboard focus");
    QTest::keyClick(target, key, modifiers);
    flush();
}

// Tab from the focused control `count` times; the object names passed.
inline QStringList tab_walk(int count, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QStringList names;
    for (int i = 0; i < count; ++i) {
        press(Qt::Key_Tab, modifiers);
        names << focused_name();
    }
    return names;
}

inline QString spoken(QObject* object) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(object);
    return face ? face->text(QAccessible::Name) : QString();
}

inline QAccessible::Role role(QObject* object) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(object);
    return face ? face->role() : QAccessible::NoRole;
}

// The column names a screen reader reads for a table.
inline QStringList spoken_columns(QObject* table) {
    QStringList columns;
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(table);
    if (!face || !face->tableInterface()) return columns;
    for (int c = 0; c < face->tableInterface()->columnCount(); ++c)
        columns << face->tableInterface()->columnDescription(c);
    return columns;
}

// The column headings a sighted member reads above a table.
inline QStringList shown_columns(QAbstractItemView* table) {
    QStringList columns;
    if (!table->model()) return columns;
    for (int c = 0; c < table->model()->columnCount(); ++c)
        columns << table->model()->headerData(c, Qt::Horizontal).toString();
    return columns;
}

// Whether `window` sits centred on `over`, moved only as far as it takes to
// keep it wholly on the screen, give or take the window frame.
inline bool centred_on(QWidget* window, QWidget* over) {
    const QRect area = over->screen()->availableGeometry();
    QRect expected(QPoint(0, 0), window->frameGeometry().size());
    expected.moveCenter(over->frameGeometry().center());
    expected.moveLeft(
        std::clamp(expected.left(), area.left(), std::max(area.left(), area.right() - expected.width() + 1)));
    expected.moveTop(
        std::clamp(expected.top(), area.top(), std::max(area.top(), area.bottom() - expected.height() + 1)));
    if ((window->frameGeometry().topLeft() - expected.topLeft()).manhattanLength() <= 6) return true;
    qWarning() << "window" << window->frameGeometry() << "expected" << expected << "over"
               << over->frameGeometry();
    return false;
}

// Every control of `window` a member can reach with Tab has a name in words
// and its role, and every table names its columns as it heads them.
inline void check_names(QWidget* window) {
    const auto widgets = window->findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        if (!widget->isVisibleTo(window) || !(widget->focusPolicy() & Qt::TabFocus)) continue;
        if (widget->focusProxy()) continue;  // the proxy is the control
        const QString name = spoken(widget);
        const bool words = std::any_of(name.begin(), name.end(), [](QChar c) { return c.isLetter(); });
        QVERIFY2(words, qPrintable(QStringLiteral("%1 (%2) has no name in words: \"%3\"")
                                       .arg(widget->objectName(), widget->metaObject()->className(), name)));
        QVERIFY2(role(widget) != QAccessible::NoRole && role(widget) != QAccessible::Client,
                 qPrintable(widget->objectName()));
        if (auto* table = qobject_cast<QAbstractItemView*>(widget))
            QCOMPARE(spoken_columns(table), shown_columns(table));
    }
}

// One window's keyboard shape, a row of a suite's table.
struct WindowKeys {
    QString focus;      // what has the focus once it opened
    QStringList tabs;   // Tab from there, round to the first focus again
    QString return_in;  // where Return is pressed
    QString presses;    // the button Return presses there; empty: none
};

// Watches every push button of a window for clicks.
class ButtonClicks {
  public:
    explicit ButtonClicks(QWidget* window) {
        for (QPushButton* button : window->findChildren<QPushButton*>())
            spies_.push_back(
                {button->objectName(), std::make_unique<QSignalSpy>(button, &QPushButton::clicked)});
    }
    // The buttons clicked so far, by object name.
    QStringList clicked() const {
        QStringList names;
        for (const auto& [name, spy] : spies_)
            if (!spy->isEmpty()) names << name;
        return names;
    }

  private:
    std::vector<std::pair<QString, std::unique_ptr<QSignalSpy>>> spies_;
};

// Checks the focus, names and Tab order of the open `window`, saves its
// picture with the focus showing, then presses Return where the row says and
// checks which button that pressed. The window may be gone afterwards.
inline void check_window_keys(QWidget* window, const WindowKeys& keys, const QString& screen) {
    QVERIFY(window);
    QTRY_COMPARE(QApplication::activeWindow(), window);
    // Once the window is active its first control has the focus.
    QCOMPARE(focused_name(), keys.focus.isEmpty() ? QStringLiteral("(nothing)") : keys.focus);
    check_names(window);
    if (QTest::currentTestFailed()) return;
    QCOMPARE(tab_walk(int(keys.tabs.size())), keys.tabs);
    if (!keys.tabs.isEmpty()) {
        QStringList back = keys.tabs;
        std::reverse(back.begin(), back.end());
        back.removeFirst();
        back << keys.focus;
        QCOMPARE(tab_walk(int(back.size()), Qt::ShiftModifier), back);
    }
    save_screen(window, screen);
    if (keys.return_in.isEmpty()) return;
    auto* target = window->findChild<QWidget*>(keys.return_in);
    QVERIFY2(target, qPrintable(keys.return_in));
    target->setFocus(Qt::TabFocusReason);
    // A row to act on: Space selects the row the focus is on.
    if (auto* view = qobject_cast<QAbstractItemView*>(target); view && view->model()->rowCount() > 0)
        press(Qt::Key_Space);
    ButtonClicks clicks(window);
    press(Qt::Key_Return);
    QCOMPARE(clicks.clicked(), keys.presses.isEmpty() ? QStringList() : QStringList{keys.presses});
}

// Escape on the first control closes the window without pressing anything.
inline void check_escape_closes(QWidget* window, const WindowKeys& keys) {
    QVERIFY(window);
    QTRY_COMPARE(QApplication::activeWindow(), window);
    if (!keys.focus.isEmpty()) QCOMPARE(focused_name(), keys.focus);
    QPointer<QWidget> alive(window);
    ButtonClicks clicks(window);
    press(Qt::Key_Escape);
    QTRY_VERIFY(!alive || !alive->isVisible());
    QCOMPARE(clicks.clicked(), QStringList());
}

}  // namespace oxle::test
