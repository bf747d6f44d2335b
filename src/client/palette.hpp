#pragma once
// Colours, the font family and the theme every screen of the client shares.
#include <QString>

class QApplication;

namespace oxle {

// Every colour of the interface.
inline constexpr const char* BG = "#0b2024";      // window, content and header background
inline constexpr const char* SIDE = "#09191d";    // sidebar, text on primary buttons, progress trough
inline constexpr const char* PANEL = "#123035";   // panels, dialogs, tables, menus
inline constexpr const char* RAISED = "#193b40";  // fields, ordinary buttons, table headings
inline constexpr const char* TEXT = "#e6efec";    // normal text
inline constexpr const char* MUTED = "#a3bbb8";   // secondary text and notices
inline constexpr const char* GREEN = "#4eab4d";   // primary buttons, selected section, progress
inline constexpr const char* LINE = "#285157";    // pressed buttons, selected rows
inline constexpr const char* WARN = "#ef8a80";    // a warning that blocks an action (too little space)

// Height of a table row in pixels (style sheets cannot set it on item views).
inline constexpr int ROW_HEIGHT = 34;

// Font family of every label, button and themed widget. "Segoe UI" until
// choose_font() picks the family this computer actually has.
extern QString FONT;

// "Segoe UI" when installed, else "DejaVu Sans" when installed, else the
// toolkit's default family. Stores the choice in FONT and returns it.
QString choose_font();

// The one application style sheet, built from the palette and FONT.
QString theme_style_sheet();

// Fusion style plus theme_style_sheet() for the whole application.
void apply_theme(QApplication& app);

// Style sheet of a button made by App::button: primary buttons GREEN with
// SIDE text, the others RAISED with TEXT text; LINE with TEXT while pressed.
QString button_style(bool primary);

// Style sheet of a label: FONT at `size` points in `color`, on `bg`
// (transparent when empty, so the parent's background shows through).
QString label_style(int size, const QString& color, const QString& bg);

}  // namespace oxle
