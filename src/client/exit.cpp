// Leaving: sign-out, the window's close request and the exit sequence that
// lets a running job stop at a safe point first.
#include <thread>

#include <QApplication>
#include <QWidget>

#include "client/covers.hpp"
#include "client/dialogs.hpp"
#include "client/library_link.hpp"
#include "client/main.hpp"
#include "client/shell.hpp"
#include "jobs/jobs.hpp"
#include "state/state.hpp"
#include "transport/transport.hpp"

namespace oxle {

void App::sign_out(bool local) {
    if (jobs->busy()) {
        show_error(QStringLiteral("Finish or cancel queued jobs before signing out."));
        return;
    }
    std::shared_ptr<Transport> leaving = net;
    if (local) {
        leaving->token.reset();
        leaving->session_id.reset();
        return_signed_out();
        return;
    }
    async_call([leaving] { leaving->logout(); }, [this] { return_signed_out(); },
               [this](const std::string&) {
                   return_signed_out();
                   show_error(QStringLiteral(
                       "Signed out locally. Server session revocation could not be confirmed."));
               });
}

void App::return_signed_out() {
    ++auth_epoch;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window != root && window->isWindow() && window->isVisible()) window->deleteLater();
    }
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

void App::on_close() {
    if (state->settings.value("close_to_tray", false) == true) {
        hide_to_tray();
    } else {
        exit_app();
    }
}

void App::hide_to_tray() {
    // The tray icon is not part of this build: the window stays open.
    tray = nullptr;
    show_error(QStringLiteral("System tray support is unavailable. The window will stay open."));
}

void App::exit_app() {
    if (stopping_) return;  // already waiting for the running job to stop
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
    tray = nullptr;
    // Best effort: the exit never waits for the server.
    std::shared_ptr<Transport> leaving = net;
    std::thread([leaving] {
        try {
            leaving->logout();
        } catch (...) {
        }
    }).detach();
    closing_ = true;
    if (root && !in_close_event_) root->close();
}

}  // namespace oxle
