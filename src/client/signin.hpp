#pragma once
// The sign-in screen: server address, username, password and join code, and
// the sign-in itself on a background call.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QPushButton>

#include "client/offline.hpp"

namespace oxle {

class App;
class Transport;

class SignInScreen : public QObject {
    Q_OBJECT
  public:
    explicit SignInScreen(App& app);

    // Builds the screen into the frame's body, fields filled from the settings.
    void build(QWidget* body);
    // Checks the fields and signs in on a background call; the result goes
    // to App::signed_in, a refusal to the notice line.
    void start_sign_in();
    // Shows "Open installed games offline" for `account`, or hides it.
    void offer_offline(std::optional<offline::Account> account);
    // The offer's button: the shell over the offered account, offline.
    void open_offline();
    // "Cancel" while signing in: the background call's requests stop, the
    // screen takes a new attempt at once, and a late result is dropped (a
    // session it opened is signed out).
    void cancel_sign_in();

  private:
    // A sign-in that ended without a shell: the panel (if it still stands)
    // takes a new attempt and shows `message`.
    void sign_in_failed(const QPointer<QFrame>& panel, const std::string& message,
                        std::optional<offline::Account> account);

    App& app_;
    QPointer<QLineEdit> origin_entry_, username_entry_, password_entry_, join_entry_;
    QPointer<QLabel> notice_;
    QPointer<QPushButton> signin_button_;
    QPointer<QPushButton> cancel_button_;
    std::shared_ptr<Transport> running_;  // the sign-in's transport while it runs
    std::uint64_t attempt_ = 0;           // results of older attempts are dropped
    QPointer<QWidget> offer_row_;         // the offer's button with the space below it
    QPointer<QPushButton> offline_button_;
    std::shared_ptr<offline::Account> offered_;
    bool signing_in_ = false;
};

}  // namespace oxle
