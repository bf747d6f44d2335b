/*
 * Turns the palette colours and one shared font family into Qt style sheets, one for the whole
 * application and small ones for single buttons and labels. FONT links the functions:
 * choose_font() sets it, and the sheet builders read it at the moment they run. choose_font()
 * therefore has to come before apply_theme() and before any button or label is styled, as a sheet
 * already built keeps the old family. It also needs an existing QApplication, because it asks Qt
 * for the installed fonts.
 */
#include <QApplication>
#include <QFontDatabase>
#include <QStyleFactory>

#include "client/palette.hpp"

namespace oxle {

QString FONT = QStringLiteral("Segoe UI");

// Takes the first family that is installed, in the order tested, and falls back to the
// application's default font. It both stores the choice in FONT and returns it.
QString choose_font() {
    const QStringList families = QFontDatabase::families();
    if (families.contains(QStringLiteral("Segoe UI"))) {
        FONT = QStringLiteral("Segoe UI");
    } else if (families.contains(QStringLiteral("DejaVu Sans"))) {
        FONT = QStringLiteral("DejaVu Sans");
    } else {
        FONT = QApplication::font().family();
    }
    return FONT;
}

// Fills a template whose @ names stand for colours and the font. The :focus rules take the 2px
// border out of the padding, so nothing moves when focus arrives: a line edit goes from 8px to 2 +
// 6, a combo box from 5px to 2 + 3. Check boxes hold a transparent 2px border for the same reason.
QString theme_style_sheet() {
    // One sheet for the whole application; per-widget sheets (labels and
    // buttons) only add their colours and sizes on top of it.
    QString css = QStringLiteral(R"css(
QWidget { color: @TEXT; font-family: "@FONT"; font-size: 10pt; }
QMainWindow, QScrollArea, QScrollArea > QWidget > QWidget { background: @BG; }
QDialog, QMessageBox, QInputDialog, QFileDialog { background: @PANEL; }
QLineEdit { background: @RAISED; color: @TEXT; border: none; padding: 8px;
  selection-background-color: @LINE; lineedit-password-character: 9679; }
QComboBox { background: @RAISED; color: @TEXT; border: none; padding: 5px; }
QComboBox:!editable, QComboBox:editable { background: @RAISED; color: @TEXT; }
QComboBox QAbstractItemView { background: @RAISED; color: @TEXT; border: none;
  selection-background-color: @LINE; }
QProgressBar { background: @SIDE; border: none; color: @TEXT; text-align: center; }
QProgressBar::chunk { background: @GREEN; }
QTableView, QTreeView, QListView { background: @PANEL; color: @TEXT; border: none;
  gridline-color: @PANEL; selection-background-color: @LINE; selection-color: @TEXT; }
QHeaderView { background: @RAISED; border: none; }
QHeaderView::section { background: @RAISED; color: @TEXT; padding: 8px; border: none; }
QTextEdit, QPlainTextEdit { background: @RAISED; color: @TEXT; border: none; }
QMenu { background: @PANEL; color: @TEXT; }
QMenu::item:selected { background: @LINE; }
QPushButton { background: @RAISED; color: @TEXT; border: none; padding: 9px 14px; }
QPushButton:pressed { background: @LINE; color: @TEXT; }
QCheckBox, QRadioButton { background: transparent; color: @TEXT; }
QScrollBar:vertical { background: @PANEL; width: 12px; margin: 0; }
QScrollBar:horizontal { background: @PANEL; height: 12px; margin: 0; }
QScrollBar::handle { background: @LINE; min-height: 24px; min-width: 24px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QToolTip { background: @PANEL; color: @TEXT; border: 1px solid @LINE; }
QLineEdit:focus { border: 2px solid @GREEN; padding: 6px; }
QComboBox:focus { border: 2px solid @GREEN; padding: 3px; }
QTextEdit:focus, QPlainTextEdit:focus { border: 2px solid @GREEN; }
QCheckBox, QRadioButton { border: 2px solid transparent; padding: 2px; }
QCheckBox:focus, QRadioButton:focus { border: 2px solid @GREEN; }
QTableView:focus, QTreeView:focus, QListView:focus { border: 2px solid @GREEN; }
QTableView::item:focus, QTreeView::item:focus, QListView::item:focus { border: 1px solid @GREEN; }
QPushButton:focus { border: 2px solid @GREEN; padding: 7px 12px; outline: none; }
)css");
    // These are plain text replacements, so no name may begin with another one. A new @TEXT_DIM,
    // for example, would be damaged by the @TEXT step unless it were replaced earlier.
    css.replace(QStringLiteral("@BG"), QLatin1String(BG));
    css.replace(QStringLiteral("@SIDE"), QLatin1String(SIDE));
    css.replace(QStringLiteral("@PANEL"), QLatin1String(PANEL));
    css.replace(QStringLiteral("@RAISED"), QLatin1String(RAISED));
    css.replace(QStringLiteral("@TEXT"), QLatin1String(TEXT));
    css.replace(QStringLiteral("@MUTED"), QLatin1String(MUTED));
    css.replace(QStringLiteral("@GREEN"), QLatin1String(GREEN));
    css.replace(QStringLiteral("@LINE"), QLatin1String(LINE));
    // Done last, so the font's name is not itself searched for the colour names.
    css.replace(QStringLiteral("@FONT"), FONT);
    return css;
}

void apply_theme(QApplication& app) {
    // create() returns null when the style is missing; the application then keeps its current
    // style and still gets the sheet.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);
    app.setStyleSheet(theme_style_sheet());
}

QString button_style(bool primary) {
    // One arg() call fills all seven markers in a single pass. A primary button gets GREEN with
    // SIDE text and a TEXT outline, an ordinary one RAISED with TEXT and a GREEN outline. With
    // focus, 2 + 7 and 2 + 12 add up to the normal padding of 9 and 14.
    return QStringLiteral(
               "QPushButton { background: %1; color: %2; border: none; padding: 9px 14px;"
               " font-family: \"%3\"; font-size: 10pt; }"
               " QPushButton:pressed { background: %4; color: %5; }"
               " QPushButton:disabled { color: %6; }"
               // The keyboard focus: a two-pixel outline inside the same outer
               // size, GREEN on ordinary buttons and TEXT on the GREEN ones.
               " QPushButton:focus { border: 2px solid %7; padding: 7px 12px; outline: none; }")
        .arg(primary ? GREEN : RAISED, primary ? SIDE : TEXT, FONT, LINE, TEXT, MUTED,
             primary ? TEXT : GREEN);
}

QString label_style(int size, const QString& color, const QString& bg) {
    // The first arg() fills %1 to %3, and the second puts the number into the lowest marker left,
    // %4, so their order matters. With size 10 and an empty bg, the label gets "10pt" and a
    // transparent background that lets its parent show through.
    return QStringLiteral("QLabel { color: %1; background: %2; font-family: \"%3\"; font-size: %4pt; }")
        .arg(color, bg.isEmpty() ? QStringLiteral("transparent") : bg, FONT)
        .arg(size);
}

}  // namespace oxle
