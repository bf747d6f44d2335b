#pragma once
// Every modal dialog of the client goes through these functions, so tests
// (and headless runs) can answer them through one hook instead of a window.
#include <functional>
#include <optional>

#include <QString>

class QWidget;

namespace oxle::dialogs {

enum class Kind { error, information, yes_no, text, open_file, save_file, folder, action };

struct Request {
    Kind kind;
    QString title;
    QString text;         // message, or the prompt of a text / file / folder dialog
    QString initial;      // pre-filled text, suggested file name or starting folder; an action's button
    QString filter;       // file name filter of a file dialog
    bool secret = false;  // text prompt whose characters are hidden
};

struct Answer {
    bool accepted = false;  // yes, OK, a file or folder chosen
    QString text;           // the typed text or the chosen path
};

using Hook = std::function<Answer(const Request&)>;

// While a hook is set, no dialog is shown: each request goes to the hook and
// its answer is returned. Pass an empty function to show real dialogs again.
void set_hook(Hook hook);
const Hook& hook();

const char* kind_name(Kind kind);

// How many real modal dialogs are running their own event loop right now.
// While any is, windows that might hold one must not be destroyed.
int open_count();

void show_error(QWidget* parent, const QString& title, const QString& text);
void show_info(QWidget* parent, const QString& title, const QString& text);
bool ask_yes_no(QWidget* parent, const QString& title, const QString& text);
// A warning with two buttons, `action` ("dialog_action") and "Close"
// (the default); true when the member chose `action`.
bool ask_action(QWidget* parent, const QString& title, const QString& text, const QString& action);
// Boxes that return at once. Each opens modal to `parent`'s window and runs
// no loop of its own, so a result shown from background work never holds the
// poll loop that delivered it. Through the hook they are answered at once.
void open_error(QWidget* parent, const QString& title, const QString& text);
void open_info(QWidget* parent, const QString& title, const QString& text);
// Like ask_action; `answered` runs with the choice once the box is closed
// (never, when the box goes with its parent unanswered).
void open_action(QWidget* parent, const QString& title, const QString& text, const QString& action,
                 std::function<void(bool)> answered);
// While `unsaved()` holds, closing `window` (Escape, its close button or a
// close from the program) first asks `question` under `title`; "No" keeps
// the window open. Without unsaved work it closes at once.
// The property ask_before_closing sets on its window, so a sign-out can close
// such windows as their own close does, question included.
inline constexpr const char* ASKS_BEFORE_CLOSING = "oxle_asks_before_closing";
void ask_before_closing(QWidget* window, std::function<bool()> unsaved, const QString& title,
                        const QString& question);
std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& prompt,
                                const QString& initial = {}, bool secret = false);
std::optional<QString> open_file(QWidget* parent, const QString& title, const QString& filter = {},
                                 const QString& folder = {});
std::optional<QString> save_file(QWidget* parent, const QString& title, const QString& suggested,
                                 const QString& filter = {});
std::optional<QString> pick_folder(QWidget* parent, const QString& title, const QString& folder = {});

}  // namespace oxle::dialogs
