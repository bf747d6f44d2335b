// Keyboard, focus and screen-reader helpers shared by every screen.
#include "client/keyboard.hpp"

#include <algorithm>

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShortcut>
#include <QWidget>

namespace oxle::keyboard {

namespace {

bool is_return(const QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<const QKeyEvent*>(event);
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && mods == Qt::NoModifier;
}

// Whether Return in this widget means "submit the form": one-line fields,
// closed choice boxes, spin boxes, check boxes and radio buttons.
bool submits(QObject* object) {
    if (auto* combo = qobject_cast<QComboBox*>(object)) return !combo->view()->isVisible();
    return qobject_cast<QLineEdit*>(object) || qobject_cast<QAbstractSpinBox*>(object) ||
           qobject_cast<QCheckBox*>(object) || qobject_cast<QRadioButton*>(object);
}

// Watches a form and the fields in it; new children are watched as they come.
class FormReturn final : public QObject {
  public:
    FormReturn(QWidget* form, QPushButton* primary) : QObject(form), form_(form), primary_(primary) {
        watch(form);
        const auto children = form->findChildren<QWidget*>();
        for (QWidget* child : children) watch(child);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ChildAdded) {
            if (auto* child = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child())) watch(child);
            return false;
        }
        if (!is_return(event) || !submits(watched)) return false;
        if (!primary_ || !primary_->isEnabled() || !primary_->isVisibleTo(form_)) return false;
        primary_->click();
        return true;
    }

  private:
    void watch(QWidget* widget) {
        widget->removeEventFilter(this);
        widget->installEventFilter(this);
    }
    QPointer<QWidget> form_;
    QPointer<QPushButton> primary_;
};

// Runs an action on Return over a row of its view.
class RowReturn final : public QObject {
  public:
    RowReturn(QAbstractItemView* view, std::function<void()> action)
        : QObject(view), view_(view), action_(std::move(action)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != view_ || !is_return(event) || !view_->currentIndex().isValid()) return false;
        // The row with the focus is the one acted on, selected or not yet.
        const QModelIndex current = view_->currentIndex();
        if (view_->selectionModel() &&
            !view_->selectionModel()->isRowSelected(current.row(), current.parent()))
            view_->selectionModel()->select(current,
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        // A copy: the action may ask a question whose own event loop sees
        // the view, and this filter with it, deleted.
        const std::function<void()> action = action_;
        action();
        return true;
    }

  private:
    QAbstractItemView* view_;
    std::function<void()> action_;
};

}  // namespace

void act_on_return(QAbstractItemView* view, std::function<void()> action) {
    view->installEventFilter(new RowReturn(view, std::move(action)));
}

bool press_focused_button(QObject* watched, QEvent* event) {
    if (!is_return(event)) return false;
    auto* button = qobject_cast<QPushButton*>(watched);
    if (!button || !button->hasFocus() || !button->isEnabled()) return false;
    // Buttons inside dialogs already press themselves on Return.
    if (button->autoDefault()) return false;
    button->click();
    return true;
}

void submit_on_return(QWidget* form, QPushButton* primary) {
    new FormReturn(form, primary);
}

void close_on_escape(QWidget* window) {
    auto* shortcut = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, window, [window] { window->close(); });
}

namespace {

// Centres a window whose frame is `frame` (outer size) on `anchor`, kept
// inside `area`; the window's own size shrinks to fit when it must.
void place(QWidget* window, QSize margins, const QRect& anchor, const QRect& area) {
    QSize frame = window->size() + margins;
    if (area.isValid()) frame = frame.boundedTo(area.size());
    if (frame - margins != window->size()) window->resize(frame - margins);
    QRect placed(QPoint(0, 0), frame);
    placed.moveCenter(anchor.center());
    if (area.isValid()) {
        placed.moveLeft(
            std::clamp(placed.left(), area.left(), std::max(area.left(), area.right() - frame.width() + 1)));
        placed.moveTop(
            std::clamp(placed.top(), area.top(), std::max(area.top(), area.bottom() - frame.height() + 1)));
    }
    window->move(placed.topLeft());
}

}  // namespace

void show_centred(QWidget* window, QWidget* over) {
    QScreen* screen = over ? over->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    const QRect anchor = over && over->isVisible() ? over->frameGeometry() : area;
    // The window frame is known only once the window shows: place it by its
    // inner size first, then again with the frame.
    place(window, QSize(0, 0), anchor, area);
    window->show();
    place(window, window->frameGeometry().size() - window->size(), anchor, area);
    window->raise();
    window->activateWindow();
}

namespace {

// Centres its window on `over` the first time the window shows, however it
// is shown, then goes.
class CentreOnShow : public QObject {
  public:
    CentreOnShow(QWidget* window, QWidget* over) : QObject(window), over_(over) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            auto* window = static_cast<QWidget*>(watched);
            QScreen* screen = over_ ? over_->screen() : nullptr;
            if (!screen) screen = QGuiApplication::primaryScreen();
            const QRect area = screen ? screen->availableGeometry() : QRect();
            const QRect anchor = over_ && over_->isVisible() ? over_->frameGeometry() : area;
            place(window, window->frameGeometry().size() - window->size(), anchor, area);
            window->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }

  private:
    QPointer<QWidget> over_;
};

}  // namespace

void centre_when_shown(QWidget* window, QWidget* over) {
    window->installEventFilter(new CentreOnShow(window, over));
}

namespace {

// Hands the keyboard back to its `over` window when its own window hides
// while it is (or was the last) active.
class FocusBack : public QObject {
  public:
    FocusBack(QWidget* window, QWidget* over) : QObject(window), over_(over) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Hide && over_ && over_->isVisible()) {
            QWidget* active = QApplication::activeWindow();
            if (active == watched || active == nullptr) {
                over_->raise();
                over_->activateWindow();
            }
        }
        return false;
    }

  private:
    QPointer<QWidget> over_;
};

}  // namespace

void focus_back_on_close(QWidget* window, QWidget* over) {
    window->installEventFilter(new FocusBack(window, over));
}

void tab_order(std::initializer_list<QWidget*> widgets) {
    QWidget* previous = nullptr;
    for (QWidget* widget : widgets) {
        if (!widget) continue;
        if (previous) QWidget::setTabOrder(previous, widget);
        previous = widget;
    }
}

void name(QWidget* widget, const QString& name, const QString& description) {
    widget->setAccessibleName(name);
    if (!description.isEmpty()) widget->setAccessibleDescription(description);
}

void announce(QLabel* label, const QString& text) {
    if (!label || label->text() == text) return;
    label->setText(text);
    if (!label->accessibleName().isEmpty()) label->setAccessibleName(text);
    QAccessibleEvent changed(label, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
}

}  // namespace oxle::keyboard
