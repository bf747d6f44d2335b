#pragma once
// Playing installed games while the library server cannot be reached. A
// sign-in that gets no reply offers the account that last signed in on that
// origin, if its saved catalogue reads well; opening it shows the shell with
// the installed entries only, over a transport that sends nothing. App::offline
// is the one switch: the screens ask it and turn their server actions off
// with `unavailable`, which says why.
#include <filesystem>
#include <optional>
#include <string>

#include <QString>

#include "state/json.hpp"

class QWidget;

namespace oxle {

class App;
class State;

namespace offline {

inline const QString STATUS_TEXT = QStringLiteral("Offline · installed games only");
inline const QString OFFER = QStringLiteral("Open installed games offline");
inline const QString WHY =
    QStringLiteral("Not available offline: this needs the library server. Sign in to use it.");
// The last account per origin, in the data root's "accounts" folder:
// {"origins": {origin: {"id", "username", "role"}}}.
inline constexpr const char* ACCOUNTS_FILE = "offline.json";

// What opening a saved account offline needs.
struct Account {
    std::string origin;
    Json user;     // "id", "username" and "role" as the last sign-in gave them
    Json catalog;  // the saved catalogue, checked
};

// Notes `user` as the last account on `origin` (its id, user name and role
// only). A failure is ignored: the sign-in it follows stands.
void remember_account(State& state, const std::string& origin, const Json& user) noexcept;

// The last account on `origin` with a saved catalogue that reads and passes
// the checks; nothing when there is none or anything about it is damaged.
std::optional<Account> saved_account(const State& state, const std::string& origin) noexcept;

// A JSON document read as a server reply is: at most API_LIMIT bytes, nesting
// capped. Throws when the file is missing, too large or not JSON.
Json read_limited(const std::filesystem::path& file);

// Whether `catalog` is a catalogue the library can show: an object whose
// "games", when present, is a list of objects each with a non-empty text "id".
bool usable_catalog(const Json& catalog);

// Whether the offline library lists `game`: installed here, or a Steam title
// (which the local Steam client starts).
bool listed(const App& app, const Json& game);

// Turns a control that needs the server off, with WHY as its tooltip.
void unavailable(QWidget* control);

}  // namespace offline
}  // namespace oxle
