// Leaving: sign-out, the window's close request and the exit sequence that
// lets a running job stop at a safe point first.
#include <thread>

#include <QApplication>
#include <QDialog>
#include <QWidget>

#include "client/covers.hpp"
#include "client/dialogs.hpp"
#include "client/library_link.hpp"
#include "client/main.hpp"
#include "client/messages.hpp"
#include "client/pending_sessions.hpp"
#include "client/shell.hpp"
#include "client/tray.hpp"
#include "jobs/jobs.hpp"
#include "state/state.hpp"
#include "transport/transport.hpp"

namespace oxle {

namespace {

constexpr const char* SIGNING_OUT_REFUSAL = "Signing out: no new job can be queued.";
constexpr const char* EXITING_REFUSAL = "Oxle Library is exiting: no new job can be queued.";

// Windows that hold unsaved work close as their own close does, so each asks
// first; false when the member keeps one open.
bool close_unsaved_windows(QWidget* root) {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window == root || !window->isVisible() ||
            !window->property(dialogs::ASKS_BEFORE_CLOSING).toBool())
            continue;
        if (!window->close()) return false;
    }
    return true;
}

}  // namespace

QString App::job_refusal() const {
    if (stopping_ || closed) return QString::fromLatin1(EXITING_REFUSAL);
    if (signing_out_) return QString::fromLatin1(SIGNING_OUT_REFUSAL);
    return {};
}

std::shared_ptr<Job> App::add_job(const std::string& key, const std::string& title,
                                  std::function<void(Job&)> action) {
    const QString refusal = job_refusal();
    if (!refusal.isEmpty()) {
        show_error(refusal);
        return nullptr;
    }
    return jobs->add(key, title, std::move(action));
}

void App::sign_out(bool local) {
    if (signing_out_) return;  // one sign-out at a time
    // Decided before the server session ends, and no job is admitted from
    // here on: a job queued meanwhile would leave a member in the shell
    // whose session is already gone.
    if (jobs->busy()) {
        show_error(QStringLiteral("Finish or cancel queued jobs before signing out."));
        return;
    }
    // The compose window closes as its own close does, so its words are
    // kept as the draft; a draft that cannot be written keeps the member
    // signed in with the window open.
    if (!close_unsaved_windows(root)) return;
    if (!close_compose(false)) return;
    std::shared_ptr<Transport> leaving = net;
    if (local) {
        leaving->token.reset();
        leaving->session_id.reset();
        return_signed_out();
        return;
    }
    signing_out_ = true;
    async_call([leaving] { leaving->logout(); }, [this] { leave_after_logout(true); },
               [this](const std::string&) { leave_after_logout(false); });
}

void App::leave_after_logout(bool confirmed) {
    return_signed_out();
    if (!confirmed)
        show_error(QStringLiteral("Signed out locally. Server session revocation could not be confirmed."));
}

void App::return_signed_out() {
    ++auth_epoch;
    signing_out_ = false;
    close_other_windows();
    user = Json();
    games = Json::array();
    collections = Json::array();
    covers_->forget();
    shell_->forget();
    set_net(stored_transport());
    library = make_library(state, net);
    set_status(QStringLiteral("Sign in to your Oxle server"));
    login_screen();
}

void App::close_other_windows() {
    // A modal box runs its own event loop on the stack of whoever opened it,
    // often inside one of these windows: rejecting it lets that loop end,
    // and the window it sits in must outlive the loop.
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows) {
        if (window == root) continue;
        if (auto* dialog = qobject_cast<QDialog*>(window)) {
            if (dialog->isVisible()) dialog->reject();
        }
    }
    for (QWidget* window : windows) {
        // Only the client's own windows: menus, tool tips and dialogs belong
        // to their owners.
        if (window == root || window->windowType() != Qt::Window || qobject_cast<QDialog*>(window) ||
            !window->isVisible())
            continue;
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->hide();
        retired_.emplace_back(window);
    }
    sweep_retired();
}

void App::sweep_retired() {
    if (retired_.empty()) return;
    if (dialogs::open_count() > 0 || QApplication::activeModalWidget()) return;
    for (const QPointer<QWidget>& window : retired_)
        if (window) window->deleteLater();
    retired_.clear();
}

void App::on_close() {
    if (state->settings.value("close_to_tray", false) == true) {
        hide_to_tray();
    } else {
        exit_app();
    }
}

void App::hide_to_tray() {
    try {
        if (!tray) tray = std::make_unique<TrayIcon>(*this);
        tray->show();
        // With the window in the tray, closing some other window must not
        // end the program; finish_exit ends it instead.
        QApplication::setQuitOnLastWindowClosed(false);
    } catch (const std::exception&) {
        tray.reset();
        show_error(QStringLiteral("System tray support is unavailable. The window will stay open."));
        return;
    }
    root->hide();
}

void App::restore_window() {
    if (!root) return;
    root->showNormal();
    root->raise();
    root->activateWindow();
}

void App::toggle_all_jobs() {
    // The interface may add jobs meanwhile: walk the list under the queue's
    // lock, each job taking its own lock inside it.
    std::lock_guard guard(jobs->lock);
    for (const std::shared_ptr<Job>& job : jobs->jobs)
        if (!job->finished()) job->toggle_pause();
}

bool App::close_compose(bool exiting) {
    auto* messages = find_screen<MessagesView>();
    return !messages || messages->close_compose(exiting);
}

void App::exit_app() {
    if (stopping_) return;  // already waiting for the running job to stop
    // Before anything stops: once the workers are gone, a window that
    // refused its close would keep a process with no main window running.
    if (!close_compose(true)) return;
    if (!jobs->busy()) {
        finish_exit();
        return;
    }
    if (!dialogs::ask_yes_no(
            root, QStringLiteral("Active jobs"),
            QStringLiteral("Cancel queued jobs and exit once the active operation safely stops?")))
        return;
    stopping_ = true;
    jobs->cancel_all();
    set_status(QStringLiteral("Stopping safely…"));
    if (!jobs->busy()) {
        finish_exit();
        return;
    }
    exit_timer_.start();
}

void App::finish_exit() {
    closed = true;
    poll_timer_.stop();
    exit_timer_.stop();
    covers_->stop();
    jobs->stop();
    if (tray) tray->stop();
    // Best effort: the exit never waits for the server. The sessions of
    // sign-ins still on their way go too.
    std::vector<std::shared_ptr<Transport>> leaving = pending_sessions->exiting();
    leaving.push_back(net);
    std::thread([leaving] {
        for (const std::shared_ptr<Transport>& session : leaving) {
            try {
                session->logout();
            } catch (...) {
            }
        }
    }).detach();
    closing_ = true;
    if (root && !in_close_event_) root->close();
    // The event loop ends here whatever other window is still open, so the
    // entry returns and no process stays behind.
    QCoreApplication::exit(0);
}

}  // namespace oxle
