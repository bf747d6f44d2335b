// The offline library: the saved account per origin, reading its catalogue
// back with the limits of a server reply, and entering and leaving the
// offline shell.
#include "client/offline.hpp"

#include <fstream>
#include <mutex>
#include <stdexcept>

#include <QWidget>

#include "client/library_link.hpp"
#include "client/main.hpp"
#include "install/library.hpp"
#include "jobs/jobs.hpp"
#include "state/state.hpp"
#include "transport/transport.hpp"

namespace oxle {

namespace fs = std::filesystem;

namespace offline {

namespace {

// Records which account last signed in on an origin and turns that record, with the account's
// saved catalogue, into an offline session. `remember_account` writes the index file and
// `saved_account` reads it back, giving an `Account` only if index and catalogue both pass their
// checks. `read_limited` reports trouble by throwing, and both of these absorb it.
// `App::open_offline` then swaps in a transport marked offline and builds the shell from the
// account, and `App::leave_offline` returns to the signed-out state.
fs::path accounts_file(const State& state) {
    return state.root / "accounts" / ACCOUNTS_FILE;
}

// The user fields the offline shell shows; the id names the account folder.
Json kept_fields(const Json& user) {
    Json kept = Json::object();
    for (const char* key : {"id", "username", "role"})
        if (const Json* value = json_find(user, key)) kept[key] = *value;
    return kept;
}

// Both text and whole-number ids occur: "ab" and 7 pass, while "", 7.5 and null do not.
bool usable_id(const Json& id) {
    return (id.is_string() && !id.get<std::string>().empty()) || id.is_number_integer();
}

}  // namespace

Json read_limited(const fs::path& file) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    if (error) throw std::runtime_error("The file cannot be read.");
    if (size > API_LIMIT) throw std::runtime_error("The file is too large.");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("The file cannot be opened.");
    // One byte more than it claimed, so a file that grew meanwhile is still refused.
    std::string text(std::size_t(size) + 1, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    // Asking for one byte too many normally runs into the end of the file, which sets the fail bit
    // but not the bad bit, so only `bad()` means a real read error. For a claimed size of 100, 101
    // bytes are asked for: 100 arriving is fine, 101 is refused below.
    if (in.bad()) throw std::runtime_error("The file cannot be read.");
    text.resize(std::size_t(in.gcount()));
    if (text.size() > size) throw std::runtime_error("The file changed while it was read.");
    return parse_json_limited(text);
}

bool usable_catalog(const Json& catalog) {
    if (!catalog.is_object()) return false;
    const Json* games = json_find(catalog, "games");
    if (!games) return true;
    if (!games->is_array()) return false;
    for (const Json& entry : *games) {
        const Json& id = json_member(entry, "id");
        if (!entry.is_object() || !id.is_string() || id.get<std::string>().empty()) return false;
    }
    return true;
}

void remember_account(State& state, const std::string& origin, const Json& user) noexcept {
    try {
        // Held across the read, the change and the write, so two callers sharing this state cannot
        // drop each other's entry.
        std::lock_guard guard(state.lock);
        Json index;
        try {
            index = read_limited(accounts_file(state));
        } catch (const std::exception&) {
            index = Json::object();  // none yet, or damaged: start afresh
        }
        if (!index.is_object()) index = Json::object();
        // A missing "origins" comes back as null and is replaced too; entries for other origins in
        // a good index are kept.
        if (!index["origins"].is_object()) index["origins"] = Json::object();
        index["origins"][origin] = kept_fields(user);
        fs::create_directories(accounts_file(state).parent_path());
        state.write(accounts_file(state), index);
    } catch (...) {
        // Only the offline offer depends on it.
    }
}

std::optional<Account> saved_account(const State& state, const std::string& origin) noexcept {
    try {
        const Json index = read_limited(accounts_file(state));
        const Json& user = json_member(json_member(index, "origins"), origin.c_str());
        // The id must be usable before `account_folder_name` builds a path from this record.
        if (!user.is_object() || !usable_id(json_member(user, "id"))) return std::nullopt;
        const fs::path catalog_file =
            state.root / "accounts" / State::account_folder_name(origin, user) / "catalog.json";
        Json catalog = read_limited(catalog_file);
        if (!usable_catalog(catalog)) return std::nullopt;
        return Account{origin, kept_fields(user), std::move(catalog)};
    } catch (...) {
        return std::nullopt;
    }
}

bool listed(const App& app, const Json& game) {
    if (json_member(game, "type") == Json("steam")) return true;
    // Without a library only the Steam titles accepted above are listed.
    return app.library && app.library->installed(game);
}

void unavailable(QWidget* control) {
    if (!control) return;
    control->setEnabled(false);
    control->setToolTip(WHY);
}

}  // namespace offline

void App::open_offline(const offline::Account& account) {
    ++auth_epoch;  // anything still on its way from before is dropped
    auto transport = std::make_shared<Transport>(account.origin);
    // Marked before `set_net` publishes it, so no other user of the shared transport gets it
    // without the flag.
    transport->offline = true;
    // Carries the download limit over from the previous transport; 0, meaning unlimited, when
    // there was none.
    transport->limit_bps = net ? net->limit_bps.load() : 0;
    set_net(std::move(transport));
    user = account.user;
    collections = Json::array();
    // Has to follow `set_net`, so that the library is made with the offline transport.
    library = make_library(state, net);
    const Json* listed = json_find(account.catalog, "games");
    games = listed ? *listed : Json::array();
    // Set before `shell()`, because screens read it while they are being built; the settings
    // section turns a button off by it.
    offline = true;
    shell();
}

void App::leave_offline() {
    // Refusing here, before anything changes, leaves the offline shell and its queue as they were.
    if (jobs->busy()) {
        show_error(QStringLiteral("Finish or cancel queued jobs before signing in."));
        return;
    }
    offline = false;
    return_signed_out();
}

}  // namespace oxle
