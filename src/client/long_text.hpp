#pragma once
// Long text from a server, shown without holding the interface thread.
// Laying out one line costs time that grows faster than its length (a
// message of 7 MB on one line took minutes), and a label lays out all of its
// text however little of it is on screen. So texts are broken into lines of
// at most DISPLAY_LINE characters for display, which a plain text box then
// lays out only where they are visible, and labels show a cut with the
// whole text a click away. The text itself is never changed: copying it
// gives it exactly as the server sent it.
#include <QString>

class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace oxle {

class App;

// The longest line shown, in UTF-16 code units.
inline constexpr qsizetype DISPLAY_LINE = 2000;

// `text` with every line longer than `most` broken for display: after the
// last blank within the limit, or at the limit when the line has none (never
// between the halves of a surrogate pair).
QString break_long_lines(const QString& text, qsizetype most = DISPLAY_LINE);

// The start of `text` for a label: at most `most` code units, ending at a
// blank when one is near the cut, followed by a no-break space and "…";
// `text` itself when it is
// short enough. A label's layout grows with its text, not faster, so a cut
// of a few thousand units needs no breaking.
QString display_cut(const QString& text, qsizetype most);

// Fills a read-only plain text box with `text`, its long lines broken.
// Returns whether any was, that is whether a selection copied from the box
// would differ from the text.
bool set_display_text(QPlainTextEdit* box, const QString& text);

// A read-only plain text box named `name` for reading a long text on a
// panel, wrapping at the window's width (anywhere in a word too long for it).
QPlainTextEdit* reading_box(QWidget* parent, const char* name);

// A button named `name` that puts `text` on the clipboard exactly as it is.
QPushButton* copy_text_button(App& app, QWidget* parent, const QString& label, QString text,
                              const char* name);

// A window titled `title` showing the whole `text` in a read-only plain text
// box, with "Copy all"; opened over the main window.
QWidget* whole_text_window(App& app, const QString& title, const QString& text);

}  // namespace oxle
