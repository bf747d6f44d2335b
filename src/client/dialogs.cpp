/*
 * Shows the client's message, question, text and file dialogs, or passes the same request to an
 * installed hook and shows nothing. Each function tests the hook first, so a hooked call creates
 * no box and leaves the dialog count alone. The blocking functions then set up two scope guards,
 * one counting the running loop and one returning activation to the window underneath, before they
 * run the dialog. The open_ functions return at once, so they use no count and hand activation
 * back from the box's finished signal. An event filter builds on the yes/no question to hold back
 * the closing of a window with unsaved work.
 */
#include "client/dialogs.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace oxle::dialogs {

namespace {
// A function-local static is built on first use, so a hook can be set even during static
// initialisation.
Hook& hook_slot() {
    static Hook slot;
    return slot;
}

// A plain int without a lock: it changes only around widget calls, which Qt allows on the GUI
// thread alone.
int& open_slot() {
    static int count = 0;
    return count;
}

// Counts one real dialog for as long as its loop runs.
struct Nested {
    Nested() { ++open_slot(); }
    ~Nested() { --open_slot(); }
    // A copy would lower the count a second time without having raised it.
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
};

// The window a box belongs to (the active one, for a box without a parent)
// gets the activation back once the box has gone: hiding a box does not hand
// it back on every system, and the main window must not take it.
class GiveBack {
  public:
    // Must be built before the box is shown. With no parent it records the active window, which a
    // moment later would be the box itself.
    explicit GiveBack(QWidget* parent) : window_(parent ? parent->window() : QApplication::activeWindow()) {}
    void operator()() const {
        if (!window_) return;
        // After the system has dealt with the box's own window going.
        QTimer::singleShot(0, window_.data(), [window = window_] {
            // The window may have been closed or hidden by the time the timer fires, and a hidden
            // one is left alone.
            if (window && window->isVisible()) window->activateWindow();
        });
    }

  private:
    QPointer<QWidget> window_;
};

// Declared ahead of a local box, so the box is destroyed first and the activation is queued after
// it, on an exception too.
struct GiveBackOnExit {
    explicit GiveBackOnExit(QWidget* parent) : give_back(parent) {}
    ~GiveBackOnExit() { give_back(); }
    GiveBackOnExit(const GiveBackOnExit&) = delete;
    GiveBackOnExit& operator=(const GiveBackOnExit&) = delete;
    GiveBack give_back;
};

// Only a refusal gives nullopt; an accepted empty text comes back as an empty string.
std::optional<QString> text_answer(const Answer& answer) {
    if (!answer.accepted) return std::nullopt;
    return answer.text;
}
}  // namespace

void set_hook(Hook hook) {
    hook_slot() = std::move(hook);
}
const Hook& hook() {
    return hook_slot();
}

int open_count() {
    return open_slot();
}

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::error:
            return "error";
        case Kind::information:
            return "information";
        case Kind::yes_no:
            return "yes_no";
        case Kind::text:
            return "text";
        case Kind::open_file:
            return "open_file";
        case Kind::save_file:
            return "save_file";
        case Kind::folder:
            return "folder";
        case Kind::action:
            return "action";
    }
    // Reached only by a value outside the enum. Without a default case, a compiler that checks
    // switches can point out a kind added later.
    return "unknown";
}

namespace {

// Messages carry server and file text, so a box never renders it as markup
// (QMessageBox otherwise guesses rich text from a leading tag).
void run_plain_box(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// Returns the box unshown, so the caller can add buttons before calling open(). The box deletes
// itself on closing, or goes earlier with its parent, so callers must not keep the pointer.
QMessageBox* open_plain_box(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                            const QString& text, QMessageBox::StandardButtons buttons) {
    auto* box = new QMessageBox(icon, title, text, buttons, parent);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QDialog::finished, box, [give_back = GiveBack(parent)](int) { give_back(); });
    return box;
}

}  // namespace

void open_error(QWidget* parent, const QString& title, const QString& text) {
    if (hook()) {
        hook()(Request{Kind::error, title, text, {}, {}});
        return;
    }
    open_plain_box(QMessageBox::Critical, parent, title, text, QMessageBox::Ok)->open();
}

void open_info(QWidget* parent, const QString& title, const QString& text) {
    if (hook()) {
        hook()(Request{Kind::information, title, text, {}, {}});
        return;
    }
    open_plain_box(QMessageBox::Information, parent, title, text, QMessageBox::Ok)->open();
}

// With a hook set, `answered` runs before this function returns; with a real box it runs later, so
// whatever it captures must live until then.
void open_action(QWidget* parent, const QString& title, const QString& text, const QString& action,
                 std::function<void(bool)> answered) {
    if (hook()) {
        const bool chosen = hook()(Request{Kind::action, title, text, action, {}}).accepted;
        if (answered) answered(chosen);
        return;
    }
    QMessageBox* box = open_plain_box(QMessageBox::Warning, parent, title, text, QMessageBox::NoButton);
    QPushButton* chosen = box->addButton(action, QMessageBox::AcceptRole);
    chosen->setObjectName(QStringLiteral("dialog_action"));
    QPushButton* close = box->addButton(QMessageBox::Close);
    box->setDefaultButton(close);
    // Escape and the title bar's close button count as Close, so `answered` gets false for them.
    box->setEscapeButton(close);
    QObject::connect(box, &QDialog::finished, box, [box, chosen, answered = std::move(answered)](int) {
        if (!answered) return;
        try {
            answered(box->clickedButton() == chosen);
        } catch (...) {
            // The caller guards its own work; nothing leaves a slot.
        }
    });
    box->open();
}

void show_error(QWidget* parent, const QString& title, const QString& text) {
    if (hook()) {
        hook()(Request{Kind::error, title, text, {}, {}});
        return;
    }
    Nested nested;
    GiveBackOnExit give_back(parent);
    run_plain_box(QMessageBox::Critical, parent, title, text);
}

void show_info(QWidget* parent, const QString& title, const QString& text) {
    if (hook()) {
        hook()(Request{Kind::information, title, text, {}, {}});
        return;
    }
    Nested nested;
    GiveBackOnExit give_back(parent);
    run_plain_box(QMessageBox::Information, parent, title, text);
}

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    if (hook()) return hook()(Request{Kind::yes_no, title, text, {}, {}}).accepted;
    Nested nested;
    GiveBackOnExit give_back(parent);
    // Closing the box with Escape counts as No, the only button with a rejecting role, so only a
    // click on Yes gives true.
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

bool ask_action(QWidget* parent, const QString& title, const QString& text, const QString& action) {
    if (hook()) return hook()(Request{Kind::action, title, text, action, {}}).accepted;
    Nested nested;
    GiveBackOnExit give_back(parent);
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    QPushButton* chosen = box.addButton(action, QMessageBox::AcceptRole);
    chosen->setObjectName(QStringLiteral("dialog_action"));
    QPushButton* close = box.addButton(QMessageBox::Close);
    box.setDefaultButton(close);
    box.setEscapeButton(close);
    box.exec();
    // The result of exec() has no defined meaning for a custom button, so the clicked button
    // itself is compared.
    return box.clickedButton() == chosen;
}

namespace {

// Filters the close events of one window and is its child, so the window must outlive a question
// that is still running.
class ClosingQuestion : public QObject {
  public:
    ClosingQuestion(QWidget* window, std::function<bool()> unsaved, QString title, QString question)
        : QObject(window),
          unsaved_(std::move(unsaved)),
          title_(std::move(title)),
          question_(std::move(question)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        // The widget test is what makes the casts to QWidget below valid.
        if (event->type() != QEvent::Close || !watched->isWidgetType()) return false;
        bool keep = asking_;  // a second close while the question is open waits for its answer
        if (!keep) {
            try {
                if (unsaved_ && unsaved_()) {
                    // Set before the question's loop starts, because that loop can deliver another
                    // Close. That second close finds asking_ true, is ignored and opens no second
                    // box; a Yes to the first then lets the first close through.
                    asking_ = true;
                    keep = !ask_yes_no(static_cast<QWidget*>(watched), title_, question_);
                    asking_ = false;
                }
            } catch (...) {
                asking_ = false;
                keep = true;  // when in doubt, the work stays
            }
        }
        if (!keep) {
            keep_boxes(static_cast<QWidget*>(watched));
            return false;
        }
        // Ignoring the event keeps the window open, and returning true stops it from reaching the
        // window's own close handler.
        event->ignore();
        return true;
    }

    // A box a result opened over the window while it was asking goes to the
    // window below instead of with the closing one.
    static void keep_boxes(QWidget* window) {
        // Without a parent window there is nowhere to move the boxes, so they stay with the
        // closing window.
        QWidget* below = window->parentWidget();
        if (!below) return;
        for (QMessageBox* box : window->findChildren<QMessageBox*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!box->isVisible()) continue;
            // Passing the flags keeps the box a separate window instead of an embedded child.
            // setParent hides it, hence the open() that follows, which also makes it modal to its
            // new parent.
            box->setParent(below->window(), box->windowFlags());
            box->open();
        }
    }

  private:
    std::function<bool()> unsaved_;
    QString title_;
    QString question_;
    bool asking_ = false;
};

}  // namespace

void ask_before_closing(QWidget* window, std::function<bool()> unsaved, const QString& title,
                        const QString& question) {
    window->installEventFilter(new ClosingQuestion(window, std::move(unsaved), title, question));
    window->setProperty(ASKS_BEFORE_CLOSING, true);
}

std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& prompt,
                                const QString& initial, bool secret) {
    if (hook()) return text_answer(hook()(Request{Kind::text, title, prompt, initial, {}, secret}));
    bool ok = false;
    Nested nested;
    GiveBackOnExit give_back(parent);
    const QString value = QInputDialog::getText(
        parent, title, prompt, secret ? QLineEdit::Password : QLineEdit::Normal, initial, &ok);
    // `ok` tells a cancel from an empty text that was confirmed; the value alone could not.
    if (!ok) return std::nullopt;
    return value;
}

std::optional<QString> open_file(QWidget* parent, const QString& title, const QString& filter,
                                 const QString& folder) {
    if (hook()) return text_answer(hook()(Request{Kind::open_file, title, {}, folder, filter}));
    Nested nested;
    GiveBackOnExit give_back(parent);
    const QString chosen = QFileDialog::getOpenFileName(parent, title, folder, filter);
    // Qt reports a cancelled file dialog as an empty path, so empty means no choice here, as in
    // the two functions below.
    if (chosen.isEmpty()) return std::nullopt;
    return chosen;
}

std::optional<QString> save_file(QWidget* parent, const QString& title, const QString& suggested,
                                 const QString& filter) {
    if (hook()) return text_answer(hook()(Request{Kind::save_file, title, {}, suggested, filter}));
    Nested nested;
    GiveBackOnExit give_back(parent);
    const QString chosen = QFileDialog::getSaveFileName(parent, title, suggested, filter);
    if (chosen.isEmpty()) return std::nullopt;
    return chosen;
}

std::optional<QString> pick_folder(QWidget* parent, const QString& title, const QString& folder) {
    if (hook()) return text_answer(hook()(Request{Kind::folder, title, {}, folder, {}}));
    Nested nested;
    GiveBackOnExit give_back(parent);
    const QString chosen = QFileDialog::getExistingDirectory(parent, title, folder);
    if (chosen.isEmpty()) return std::nullopt;
    return chosen;
}

}  // namespace oxle::dialogs
