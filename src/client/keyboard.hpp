#pragma once
// Keyboard, focus and screen-reader helpers every screen uses, so that each
// window behaves the same for a member without a mouse: Return presses the
// focused button (App installs that once for the whole application) and, in a
// form, its primary button; Escape closes a secondary window; windows open
// centred on the main window; controls carry names a screen reader can say.
#include <functional>
#include <initializer_list>

#include <QString>

class QAbstractItemView;
class QEvent;
class QLabel;
class QObject;
class QPushButton;
class QWidget;

namespace oxle::keyboard {

// Return or Enter on a focused push button presses it, as Space does. App
// calls this from its application-wide event filter; true when it consumed
// the event.
bool press_focused_button(QObject* watched, QEvent* event);

// Return or Enter in any one-line field, choice box or check box of `form`
// presses `primary` (when it is enabled and visible). Fields added to the
// form later are covered too. Multi-line text boxes keep Return for new lines.
void submit_on_return(QWidget* form, QPushButton* primary);

// Return or Enter on a row of a table or list selects the row with the focus
// and runs `action`, which does what a double click on the row does (or
// presses the button that acts on the selected row). A view's own
// "activated" signal is not used for this: it also comes with the double
// click, which would act twice.
void act_on_return(QAbstractItemView* view, std::function<void()> action);

// Escape closes `window` without acting, as its close button would. Dialogs
// (QDialog) already do this by themselves.
void close_on_escape(QWidget* window);

// Shows `window` centred on `over` (normally App::root) and on the same
// screen, kept wholly inside the screen's available area, then raises and
// activates it. The size is whatever the window was given before.
void show_centred(QWidget* window, QWidget* over);

// Centres `window` on `over` when it first shows, however it is shown
// (App::window does this for every secondary window).
void centre_when_shown(QWidget* window, QWidget* over);

// When `window` closes while it has the keyboard, `over` (normally
// App::root) becomes the active window again, so the keys go on where the
// member came from (desktops without a window manager do not do this
// themselves). A window the member left for another keeps its hands off.
void focus_back_on_close(QWidget* window, QWidget* over);

// The tab order of `widgets`, in this order (reading order on the screen).
void tab_order(std::initializer_list<QWidget*> widgets);

// Names `widget` for assistive technology: `name` says what it is or does in
// words (a symbol button "✓  Weekend picks" is named "Remove from Weekend
// picks"), `description` adds what a sighted member reads around it.
void name(QWidget* widget, const QString& name, const QString& description = {});

// Sets a status or queue label's text and, when it changed, tells assistive
// technology, so a screen reader announces the new state.
void announce(QLabel* label, const QString& text);

}  // namespace oxle::keyboard
