/*
 * Prepares long text for plain text boxes and labels while leaving the caller's string as it was.
 * Both ways of shortening share one helper that picks where a piece ends: the line breaker calls
 * it repeatedly along each long line, the label cut calls it once. The window at the end combines
 * the rest, filling its box with the broken text but handing the unbroken one to its copy button.
 */
#include "client/long_text.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/keyboard.hpp"
#include "client/main.hpp"

namespace oxle {
namespace {

// Where to end a piece of a long line that starts at `start`: after the last
// blank within `most` units, else at `most`, moved back off a low surrogate.
qsizetype piece_end(const QString& text, qsizetype start, qsizetype most) {
    // The caller must have more than `most` units left from `start`, since text[limit] is read
    // below.
    const qsizetype limit = start + most;
    // Only the later half is searched, so a blank near the start can't leave a tiny piece. With
    // `most` 10, "abcdefgh ijklm" ends at 9, keeping the blank on the first piece.
    for (qsizetype at = limit; at > start + most / 2; --at)
        if (text[at - 1] == QLatin1Char(' ') || text[at - 1] == QLatin1Char('\t')) return at;
    qsizetype end = limit;
    if (text[end].isLowSurrogate() && end - 1 > start) --end;
    return end;
}

}  // namespace

QString break_long_lines(const QString& text, qsizetype most) {
    // At 1 a surrogate pair could not be kept whole, as each piece must advance by at least one
    // unit.
    if (most < 2) most = 2;
    // Most texts have no long line: hand them back as they are.
    qsizetype run = 0;
    bool long_line = false;
    for (const QChar c : text) {
        run = c == QLatin1Char('\n') ? 0 : run + 1;
        if (run > most) {
            long_line = true;
            break;
        }
    }
    if (!long_line) return text;
    QString out;
    out.reserve(text.size() + text.size() / most + 1);
    qsizetype line_start = 0;
    while (line_start <= text.size()) {
        qsizetype line_end = text.indexOf(QLatin1Char('\n'), line_start);
        if (line_end < 0) line_end = text.size();
        qsizetype at = line_start;
        // Strictly greater: a rest of exactly `most` units stays whole, and piece_end may read the
        // unit after the limit.
        while (line_end - at > most) {
            const qsizetype end = piece_end(text, at, most);
            out += QStringView(text).mid(at, end - at);
            out += QLatin1Char('\n');
            at = end;
        }
        out += QStringView(text).mid(at, line_end - at);
        // The last line has no newline of its own, so none is added.
        if (line_end < text.size()) out += QLatin1Char('\n');
        line_start = line_end + 1;
    }
    return out;
}

QString display_cut(const QString& text, qsizetype most) {
    if (text.size() <= most) return text;
    // The no-break space and ellipsis come on top of `most`.
    QString head = text.left(piece_end(text, 0, most));
    while (!head.isEmpty() && head.back().isSpace()) head.chop(1);
    // A no-break space keeps the ellipsis on the line it ends.
    return head + QStringLiteral("\u00a0…");
}

bool set_display_text(QPlainTextEdit* box, const QString& text) {
    const QString shown = break_long_lines(text);
    // Breaking only ever inserts newlines, so equal sizes mean equal texts.
    const bool broken = shown.size() != text.size();
    box->setPlainText(shown);
    return broken;
}

QPushButton* copy_text_button(App& app, QWidget* parent, const QString& label, QString text,
                              const char* name) {
    // The lambda owns its text, so the caller's string may go before the button is pressed.
    QPushButton* button =
        app.button(parent, label, [text = std::move(text)] { QGuiApplication::clipboard()->setText(text); });
    button->setObjectName(QLatin1String(name));
    return button;
}

QPlainTextEdit* reading_box(QWidget* parent, const char* name) {
    auto* box = new QPlainTextEdit(parent);
    box->setObjectName(QLatin1String(name));
    box->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: none; padding: 20px;"
                       " font-family: \"%3\"; font-size: 10pt; }")
            .arg(PANEL, TEXT, FONT));
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    box->setReadOnly(true);
    return box;
}

QWidget* whole_text_window(App& app, const QString& title, const QString& text) {
    QWidget* window = app.window(QStringLiteral("whole_text_window"), title, 660, 520);
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(0, 0, 0, 12);
    auto* box = reading_box(window, "whole_text");
    set_display_text(box, text);
    keyboard::name(box, title);
    column->addWidget(box, 1);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(20, 0, 20, 0);
    row->addStretch(1);
    // Takes `text` rather than the box's content, which may hold inserted newlines.
    row->addWidget(copy_text_button(app, window, QStringLiteral("Copy all"), text, "whole_text_copy"));
    column->addLayout(row);
    keyboard::show_centred(window, app.root);
    box->setFocus(Qt::ActiveWindowFocusReason);
    return window;
}

}  // namespace oxle
