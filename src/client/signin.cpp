// The sign-in screen, the sign-in itself on a background call, and adopting
// a successful sign-in.
#include <QGridLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "client/signin.hpp"

#include "client/keyboard.hpp"
#include "client/library_link.hpp"
#include "client/main.hpp"
#include "client/offline.hpp"
#include "client/pending_sessions.hpp"
#include "state/errors.hpp"
#include "state/state.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"

namespace oxle {

namespace {

// signed_in() compares the name's size in bytes with this; a longer name leaves the previously
// stored one in place.
constexpr std::size_t REMEMBERED_NAME = 256;  // bytes

QString setting_text(const Json& settings, const char* key) {
    // `contains` must come first, because reading a missing key from a const Json is undefined. A
    // missing or wrongly typed setting simply leaves the entry empty.
    if (!settings.contains(key) || !settings[key].is_string()) return {};
    return QString::fromStdString(settings[key].get<std::string>());
}

std::string trimmed(const QString& text) {
    return text.trimmed().toStdString();
}

// Runs the whole sign-in on the new transport. Any failure after the sign-in
// itself signs the new session out again, so nothing stays open on the server.
SignIn sign_in_call(std::shared_ptr<Transport> net, const std::string& username, const std::string& password,
                    const std::string& invitation) {
    // Collects everything the shell needs before anything is handed over: account, catalogue, then
    // collections. The caller gets either a complete result or an exception, and App is not
    // touched here.
    SignIn result;
    result.net = net;
    try {
        result.user = net->login(username, password, invitation);
        auto catalog = net->api(endpoints::CATALOG);
        // A catalogue without "games" is accepted, and signed_in() then uses an empty list. Only a
        // "games" that is present but no array is refused.
        if (!catalog || !catalog->is_object() ||
            (catalog->contains("games") && !(*catalog)["games"].is_array())) {
            // Status 0 is also what an unreachable server gives, so start_sign_in() compares the
            // message as well before it looks for an offline account.
            throw ApiError(0, "The server sent a catalogue this client cannot read.");
        }
        result.catalog = std::move(*catalog);
        auto collections = net->api(endpoints::COLLECTIONS);
        if (!collections || !collections->is_array()) {
            throw ApiError(0, "The server sent collections this client cannot read.");
        }
        result.collections = std::move(*collections);
    } catch (...) {
        // Also after a cancel, which stopped every other request.
        try {
            // A failed login lands here too, so this may run without a session having been opened.
            net->logout();
        } catch (...) {
            // The first failure is the one the user needs to see.
        }
        // Rethrows the first failure with its own type, which the ApiError handler in
        // start_sign_in() depends on.
        throw;
    }
    return result;
}

}  // namespace

SignInScreen::SignInScreen(App& app) : app_(app) {}

void SignInScreen::build(QWidget* body) {
    signing_in_ = false;  // a fresh panel after a sign-out takes submits again
    running_.reset();
    App::clear(body);
    ++app_.generation;
    auto* outer = new QGridLayout(body);
    outer->setContentsMargins(0, 0, 0, 0);

    auto* panel = new QFrame(body);
    panel->setObjectName(QStringLiteral("signin_panel"));
    panel->setStyleSheet(QStringLiteral("#signin_panel { background: %1; }").arg(PANEL));
    panel->setFixedWidth(550);
    outer->addWidget(panel, 0, 0, Qt::AlignCenter);

    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(36, 30, 36, 30);
    column->setSpacing(0);

    column->addWidget(App::label(panel, QStringLiteral("OXLE  /  LIBRARY"), 24));
    column->addWidget(App::label(panel, QStringLiteral("Your games. Your collection."), 12, MUTED));
    column->addSpacing(18);

    // Adds a caption and its field to the column, with `below` pixels of space after them. It
    // captures by reference, so it may only be used while build() runs.
    auto entry = [&](const QString& caption, const QString& name, const QString& text, bool secret,
                     int below) {
        column->addWidget(App::label(panel, caption, 10, MUTED));
        column->addSpacing(4);
        auto* field = new QLineEdit(text, panel);
        field->setObjectName(name);
        if (secret) field->setEchoMode(QLineEdit::Password);
        column->addWidget(field);
        column->addSpacing(below);
        return field;
    };
    origin_entry_ = entry(QStringLiteral("Server address"), QStringLiteral("origin_entry"),
                          setting_text(app_.state->settings, "origin"), false, 12);
    username_entry_ = entry(QStringLiteral("Username"), QStringLiteral("username_entry"),
                            setting_text(app_.state->settings, "username"), false, 12);
    // The password and the join code start empty and hidden; unlike the address and the name, they
    // are not filled from the settings.
    password_entry_ = entry(QStringLiteral("Password"), QStringLiteral("password_entry"), {}, true, 12);
    join_entry_ =
        entry(QStringLiteral("Join code (new accounts only)"), QStringLiteral("join_entry"), {}, true, 18);

    notice_ = App::label(panel, QStringLiteral("Passwords and sessions stay in memory. Sign in each time."),
                         10, MUTED);
    notice_->setObjectName(QStringLiteral("notice"));
    notice_->setWordWrap(true);
    notice_->setMaximumWidth(470);
    notice_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(notice_);
    column->addSpacing(14);

    // Offered only after a sign-in that got no reply (offer_offline).
    offer_row_ = new QWidget(panel);
    // The space below the button belongs to this row, so hiding the row leaves no gap in the
    // panel.
    auto* offer = new QVBoxLayout(offer_row_);
    offer->setContentsMargins(0, 0, 0, 10);
    offline_button_ = app_.button(offer_row_, offline::OFFER, [this] { open_offline(); });
    offline_button_->setObjectName(QStringLiteral("offline_button"));
    offer->addWidget(offline_button_);
    offer_row_->hide();
    column->addWidget(offer_row_);
    offered_.reset();

    // The button's parent must stay the panel itself: start_sign_in(), cancel_sign_in() and
    // sign_in_failed() find or recognise the panel through parentWidget().
    signin_button_ = app_.button(
        panel, QStringLiteral("Sign in / Join library"), [this] { start_sign_in(); }, true);
    signin_button_->setObjectName(QStringLiteral("signin_button"));
    column->addWidget(signin_button_);
    // Offered only while a sign-in runs, which a slow server may hold.
    cancel_button_ = app_.button(panel, QStringLiteral("Cancel"), [this] { cancel_sign_in(); });
    cancel_button_->setObjectName(QStringLiteral("signin_cancel"));
    cancel_button_->hide();
    column->addSpacing(6);
    column->addWidget(cancel_button_);
    column->addSpacing(14);

    auto* footer =
        App::label(panel,
                   QStringLiteral("v") + QLatin1String(VERSION) +
                       QStringLiteral("  ·  Server records sign-ins, file access and submissions."),
                   9, MUTED);
    footer->setObjectName(QStringLiteral("footer"));
    footer->setWordWrap(true);
    footer->setMaximumWidth(470);
    column->addWidget(footer);

    keyboard::name(origin_entry_, QStringLiteral("Server address"));
    keyboard::name(username_entry_, QStringLiteral("Username"));
    keyboard::name(password_entry_, QStringLiteral("Password"));
    keyboard::name(join_entry_, QStringLiteral("Join code (new accounts only)"));
    keyboard::submit_on_return(panel, signin_button_);
    username_entry_->setFocus();
}

void SignInScreen::start_sign_in() {
    // The entries are QPointers and turn null once their widgets are deleted, so a call that
    // arrives after the screen has gone ends here.
    if (!username_entry_ || !password_entry_ || !origin_entry_ || !join_entry_) return;
    // A second submit while one sign-in runs (Return pressed twice) would open
    // a server session that nothing ever uses.
    if (signing_in_) return;
    offer_offline(std::nullopt);  // an offer stands for the attempt that made it
    // Only this check trims: a name of blanks counts as empty, but the name is sent as typed. The
    // password is not trimmed, so one made of spaces is let through.
    if (trimmed(username_entry_->text()).empty() || password_entry_->text().isEmpty()) {
        notice_->setText(QStringLiteral("Enter your username and password."));
        return;
    }
    // Each attempt gets a transport of its own. `app_.net` stays as it is until signed_in() adopts
    // the new one, so a failed attempt changes nothing there.
    std::shared_ptr<Transport> fresh;
    try {
        // The constructor throws for an address it refuses; its message goes to the notice line,
        // and the button has not been disabled yet.
        fresh = std::make_shared<Transport>(origin_entry_->text().toStdString());
    } catch (const std::exception& refused) {
        notice_->setText(QString::fromStdString(refused.what()));
        return;
    }
    // Carries the current transfer limit over to the new transport, since signed_in() will replace
    // the old one with it.
    fresh->limit_bps = app_.net ? app_.net->limit_bps.load() : 0;
    // The fields are read here, on the interface thread; the background call works on these copies
    // and touches no widget.
    const std::string username = username_entry_->text().toStdString();
    const std::string password = password_entry_->text().toStdString();
    const std::string invitation = join_entry_->text().toStdString();
    signin_button_->setEnabled(false);
    signing_in_ = true;
    running_ = fresh;
    // The callbacks compare their captured number with `attempt_`. Say this is attempt 1: a cancel
    // makes the counter 2 and the next submit 3, so a late result of attempt 1 matches neither and
    // is not adopted.
    const std::uint64_t attempt = ++attempt_;
    cancel_button_->show();
    notice_->setText(QStringLiteral("Signing in…"));

    // Remembers which panel this attempt belongs to, so that its failure is not shown on a panel
    // built later.
    QPointer<QFrame> panel = qobject_cast<QFrame*>(signin_button_->parentWidget());
    // Filled on the background thread when no reply came: the saved account
    // of that origin, looked up there so the interface never reads the file.
    auto unreachable = std::make_shared<std::optional<offline::Account>>();
    std::shared_ptr<const State> state = app_.state;
    std::shared_ptr<PendingSessions> pending = app_.pending_sessions;
    // Registered before the background call starts; both callbacks pair it with `end`, also for an
    // attempt that was cancelled.
    pending->begin(fresh);
    app_.async_call(
        [fresh, username, password, invitation, state, unreachable, pending] {
            try {
                SignIn result = sign_in_call(fresh, username, password, invitation);
                // Still on the background thread: a refusal here turns a finished sign-in into a
                // failure, so the failure callback runs and nothing is adopted.
                if (!pending->obtained(fresh)) throw Cancelled("The client is exiting.");
                return result;
            } catch (const ApiError& failure) {
                // Status 0 alone is not enough, as sign_in_call() also uses it for replies it
                // cannot read. Only the exact "unreachable" message leads to an offline offer. The
                // account is stored before the rethrow, and the failure callback reads it
                // afterwards.
                if (failure.status == 0 && std::string(failure.what()) == UNREACHABLE_MESSAGE)
                    *unreachable = offline::saved_account(*state, fresh->origin);
                throw;
            }
        },
        [this, panel, fresh, attempt, pending](SignIn result) {
            pending->end(fresh);
            if (attempt != attempt_) {
                // Cancelled, yet it got through: end the session it opened.
                app_.async_call([fresh] { fresh->logout(); }, [] {}, [](const std::string&) {});
                return;
            }
            try {
                // May throw, for instance on an account reply that is not usable, and is therefore
                // caught here, where the session can still be ended and the panel given back.
                app_.signed_in(std::move(result));
            } catch (const std::exception& refused) {
                // Nothing was adopted: the session goes, the screen stays usable.
                app_.async_call([fresh] { fresh->logout(); }, [] {}, [](const std::string&) {});
                // No account is passed, so no offline offer appears: the server did answer.
                sign_in_failed(panel, refused.what(), std::nullopt);
            }
        },
        [this, panel, unreachable, attempt, pending, fresh](const std::string& message) {
            pending->end(fresh);
            if (attempt != attempt_) return;  // cancelled: the screen moved on
            sign_in_failed(panel, message, std::move(*unreachable));
        });
}

void SignInScreen::cancel_sign_in() {
    if (!signing_in_) return;
    // Raising the counter is what disowns the running attempt: whichever callback comes later sees
    // a different number and leaves the screen alone.
    ++attempt_;
    if (running_) running_->stop_requests();
    // Drops only the screen's reference; the background call holds its own shared pointer, so the
    // transport lives until that call and its callbacks are done.
    running_.reset();
    sign_in_failed(signin_button_ ? QPointer<QFrame>(qobject_cast<QFrame*>(signin_button_->parentWidget()))
                                  : QPointer<QFrame>(),
                   "Sign-in cancelled.", std::nullopt);
}

void SignInScreen::sign_in_failed(const QPointer<QFrame>& panel, const std::string& message,
                                  std::optional<offline::Account> account) {
    // Ends quietly if the panel was deleted, or if the screen was rebuilt and the present button
    // sits in another panel. Otherwise an old failure would clear fields the user is filling in
    // again.
    if (!panel || !signin_button_ || signin_button_->parentWidget() != panel) return;
    signing_in_ = false;
    running_.reset();
    signin_button_->setEnabled(true);
    if (cancel_button_) cancel_button_->hide();
    // The secrets are cleared after a failure or a cancel, while the address and the name stay for
    // the next try.
    password_entry_->clear();
    join_entry_->clear();
    notice_->setText(QString::fromStdString(message));
    offer_offline(std::move(account));
}

void SignInScreen::offer_offline(std::optional<offline::Account> account) {
    // The stored account and the visible row change together: no account means a null pointer and
    // a hidden row, which open_offline() relies on.
    offered_ = account ? std::make_shared<offline::Account>(std::move(*account)) : nullptr;
    if (offer_row_) offer_row_->setVisible(offered_ != nullptr);
}

void SignInScreen::open_offline() {
    if (!offered_ || signing_in_) return;
    // The local pointer keeps the account alive through the call below, even though `offered_` is
    // emptied first so that a second click finds no offer.
    const std::shared_ptr<offline::Account> account = offered_;
    offered_.reset();
    app_.open_offline(*account);
}

void App::signed_in(SignIn result) {
    // The account must name its folder before anything is adopted; a reply
    // that cannot throws here, with the old transport and epoch in place.
    if (!usable_user(result.user)) throw ApiError(0, USER_REPLY_MESSAGE);
    // Called only for its exception; the folder name it returns is not used here.
    State::account_folder_name(result.net->origin, result.user);
    ++auth_epoch;
    offline = false;
    // Must precede the lines below that read `net`: the library is made on the new transport, and
    // the settings take their origin from it.
    set_net(result.net);
    user = std::move(result.user);
    collections = std::move(result.collections);
    library = make_library(state, net);
    // Takes a copy, so `result.catalog` is still whole when it is written to the account's file
    // below.
    games = result.catalog.contains("games") ? result.catalog["games"] : Json::array();
    {
        // Held over both settings and the save, so another holder of this lock does not meet the
        // new address with the old name. The block ends before shell() builds the interface.
        std::lock_guard guard(state->lock);
        // Stores the address as the transport holds it, not the text from the entry; the next
        // sign-in screen is filled with this.
        state->settings["origin"] = net->origin;
        // A name no one types (a hostile server's megabyte) is not put into
        // the next sign-in screen's entry.
        if (user.contains("username") && user["username"].is_string() &&
            user["username"].get_ref<const std::string&>().size() <= REMEMBERED_NAME)
            state->settings["username"] = user["username"];
        state->save();
        // Uses the member `user`, because `result.user` was moved from above.
        state->write(state->account_file(user, "catalog.json"), result.catalog);
        offline::remember_account(*state, net->origin, user);
    }
    shell();
}

void App::login_screen() {
    // The same SignInScreen object is used again each time, which is why build() resets the state
    // of the previous attempt itself.
    sign_in_->build(body);
}

}  // namespace oxle
