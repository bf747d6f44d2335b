/*
 * Handles accounts, sessions, join codes and the slowing of repeated failures. Sign-in and joining
 * run in two steps: a cheap check refuses bad requests first, and only then does the costly
 * hashing run. The second step reads the request again and takes nothing from the first. Both feed
 * one limiter, which counts failures in memory by address and by address with name. Passwords,
 * tokens and join codes reach the database only as hashes, and password hashing is done outside
 * the database lock so other requests need not wait for it.
 */
#include "accounts.hpp"
#include "crypto.hpp"
#include "http.hpp"

#include <algorithm>

namespace oxle::server {

// ---- LoginLimiter ----

namespace {
// The prefixes "a " and "n " keep the two kinds of key apart in the one map they share.
std::string address_key(const std::string& address) {
    return "a " + address;
}
std::string name_key(const std::string& address, const std::string& name) {
    return "n " + address + " " + name;
}
}  // namespace

// Returns 0 when the key is free, otherwise the seconds left, rounded down plus one: 59.4 seconds
// give 60. The extra second keeps a lock about to end from being reported as 0. The caller must
// hold the mutex.
int LoginLimiter::wait(const std::string& key, Clock::time_point now) {
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.until <= now) return 0;
    auto left = std::chrono::duration_cast<std::chrono::seconds>(it->second.until - now).count();
    return static_cast<int>(left) + 1;
}

// Either lock is enough to refuse, so the longer one is reported. Asking changes no count.
int LoginLimiter::wait_seconds(const std::string& address, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    return std::max(wait(address_key(address), now), wait(name_key(address, name), now));
}

// Records one failure and locks the key for LOCK once `limit` is reached. The caller must hold the
// mutex.
void LoginLimiter::count(const std::string& key, int limit, Clock::time_point now) {
    // Only a new key needs room. One already in the map is counted even when the map is full.
    if (entries_.size() >= MAX_ENTRIES && !entries_.count(key)) {
        // Forget what no longer matters first, then anything not locking now.
        std::erase_if(entries_, [&](const auto& item) { return item.second.last + LOCK <= now; });
        // The second pass gives up streaks still being counted, but no lock in force. If that
        // frees nothing, the new failure goes unrecorded and memory stays bounded.
        if (entries_.size() >= MAX_ENTRIES)
            std::erase_if(entries_, [&](const auto& item) { return item.second.until <= now; });
        if (entries_.size() >= MAX_ENTRIES) return;  // every entry is a live lock: keep them
    }
    Entry& entry = entries_[key];
    if (entry.last + LOCK <= now) entry.failures = 0;  // an old streak no longer counts
    entry.last = now;
    // With a limit of 5, the fifth failure locks. A failure during the lock, from a request
    // already under way, extends it. Lock and streak both end LOCK after the last failure, so the
    // next one after that counts as the first again.
    if (++entry.failures >= limit) entry.until = now + LOCK;
}

// Each failure counts twice: against the address, which catches one client trying many names, and
// against the name at that address.
void LoginLimiter::failed(const std::string& address, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    count(address_key(address), ADDRESS_LIMIT, now);
    count(name_key(address, name), NAME_LIMIT, now);
}

// Clears only the name's count. The address keeps its own, or a client could wipe its failures on
// other names by signing in to an account of its own now and then.
void LoginLimiter::succeeded(const std::string& address, const std::string& name) {
    std::lock_guard lock(mutex_);
    entries_.erase(name_key(address, name));
}

std::size_t LoginLimiter::size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// ---- accounts ----

std::string normalise_username(const std::string& typed) {
    auto begin = typed.find_first_not_of(" \t\r\n");
    // Blank input gives an empty name, which username_problem() refuses as too short.
    if (begin == std::string::npos) return {};
    auto end = typed.find_last_not_of(" \t\r\n");
    std::string name = typed.substr(begin, end - begin + 1);
    // Changes only A to Z, whatever the locale. Other bytes pass through and are refused later by
    // username_problem().
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return name;
}

// Expects a name already normalised, as capitals are refused here: "Anna" fails, "anna" passes.
std::string username_problem(const std::string& name) {
    if (name.size() < 2 || name.size() > 32) return "Choose a username of 2 to 32 characters.";
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return "Use only letters, digits, dots, dashes and underscores in the username.";
    }
    return {};
}

// The upper limit bounds the hashing work, and check_login() relies on it: a longer password
// cannot belong to an account made by joining.
std::string password_problem(const std::string& password) {
    if (password.size() < 8) return "Choose a password of at least 8 characters.";
    if (password.size() > 1024) return "Choose a password of at most 1024 characters.";
    return {};
}

std::int64_t create_user(Context& ctx, const std::string& name, const std::string& password,
                         const std::string& role) {
    // Hashing is slow on purpose, so it is done before the lock is taken.
    std::string hash = hash_password(password, ctx.pbkdf2_iterations);
    auto lock = ctx.db.lock();
    ctx.db
        .prepare("INSERT INTO users (username, password_hash, role, enabled, created) VALUES (?, ?, ?, 1, ?)")
        .with(name, hash, role, now_seconds())
        .run();
    // Read under the same lock as the insert, so no other insert can come between and change the
    // id.
    return ctx.db.last_id();
}

bool user_exists(Context& ctx, const std::string& name) {
    auto lock = ctx.db.lock();
    return ctx.db.prepare("SELECT 1 FROM users WHERE username = ?").with(name).step();
}

NewSession open_session(Context& ctx, std::int64_t user_id, const std::string& device) {
    NewSession session;
    // The token itself leaves only through the returned struct. The table gets its SHA-256, so
    // reading the database yields nothing one could sign in with.
    session.token = new_token();
    // Valid for 30 days. The deletion below waits another 30 after expiry, so the row of a session
    // opened on day 0 can go after day 60.
    session.expires = now_seconds() + SESSION_SECONDS;
    auto lock = ctx.db.lock();
    // Sessions that ran out long ago are of no use to anyone: drop them.
    ctx.db.prepare("DELETE FROM sessions WHERE expires < ?").with(now_seconds() - SESSION_SECONDS).run();
    ctx.db
        .prepare(
            "INSERT INTO sessions (user_id, token_hash, device, created, expires) VALUES (?, ?, ?, ?, ?)")
        .with(user_id, sha256_hex(session.token), device, now_seconds(), session.expires)
        .run();
    session.id = ctx.db.last_id();
    return session;
}

std::string create_invitation(Context& ctx, std::int64_t created_by, const std::string& role,
                              std::int64_t hours) {
    std::string code = new_code(7);
    auto lock = ctx.db.lock();
    auto stmt = ctx.db.prepare(
        "INSERT INTO invitations (code_hash, role, created_by, created, expires) VALUES (?, ?, ?, ?, ?)");
    // The code is normalised before hashing, as check_join() does with typed input. Both sides
    // must use the same form, or no code would ever match.
    stmt.bind(1, sha256_hex(normalise_code(code))).bind(2, role);
    // A creator of 0 means no account and is stored as NULL.
    if (created_by)
        stmt.bind(3, created_by);
    else
        stmt.bind_null(3);
    stmt.bind(4, now_seconds()).bind(5, now_seconds() + hours * 3600);
    stmt.run();
    return code;
}

namespace {

// What a device name may be: trimmed, never empty, at most 120 bytes cut on a character boundary.
std::string clean_device(const json& body) {
    std::string device = optional_string(body, "device", "Unknown device");
    auto begin = device.find_first_not_of(" \t\r\n");
    device = begin == std::string::npos
                 ? ""
                 : device.substr(begin, device.find_last_not_of(" \t\r\n") - begin + 1);
    // Trimming may have left nothing, so the default is applied a second time.
    if (device.empty()) device = "Unknown device";
    // Shown in session lists and the audit, where a line break could pass for an event of its own.
    device = escape_controls(device);
    // Measured after escaping, which can lengthen the text.
    if (device.size() > 120) {
        // Steps back over UTF-8 continuation bytes, which have the form 10xxxxxx. If a three-byte
        // character fills bytes 119 to 121, byte 120 is a continuation, the cut moves to 119 and
        // the whole character is dropped.
        std::size_t cut = 120;
        while (cut > 0 && (static_cast<unsigned char>(device[cut]) & 0xC0) == 0x80) --cut;
        device.resize(cut);
    }
    return device;
}

// Builds the answer shared by sign-in and joining, the one place the token is shown. The session
// id goes out as a string, as in the session list, while the user id is a number.
json session_reply(Context& ctx, const NewSession& session, std::int64_t user_id) {
    auto lock = ctx.db.lock();
    auto stmt = ctx.db.prepare("SELECT username, role FROM users WHERE id = ?");
    stmt.with(user_id);
    stmt.step();
    return json{{"access_token", session.token},
                {"token_type", "bearer"},
                {"session_id", std::to_string(session.id)},
                {"expires", iso_time(session.expires)},
                {"user", {{"id", user_id}, {"username", stmt.text(0)}, {"role", stmt.text(1)}}}};
}

// Hashing a throwaway password makes a sign-in for an unknown name cost as
// much as one for a real account, so timing does not tell names apart.
const std::string& decoy_hash(Context& ctx) {
    // Made once, on the first call, and safe with several threads since C++11. It uses the same
    // iteration count as new passwords, so checking against it takes as long.
    static const std::string hash = hash_password("decoy password", ctx.pbkdf2_iterations);
    return hash;
}

constexpr std::size_t SIGN_IN_BODY = 64 * 1024;
// One text for an unknown name, a wrong password and a disabled account, so the answer does not
// tell them apart.
constexpr const char* WRONG_SIGN_IN = "Incorrect username or password.";
constexpr const char* BAD_CODE = "This join code is not valid, was already used or has expired.";

void refuse_if_slowed(Context& ctx, const Request& req, const std::string& name) {
    if (int wait = ctx.limiter.wait_seconds(req.remote_address, name); wait > 0)
        throw HttpError(429,
                        "Too many failed attempts from this address. Wait " + std::to_string(wait) +
                            " seconds and try again.",
                        wait);
}

// Checked where the request was read, before any costly work is queued: a
// name no account can have is refused without a lookup or any bookkeeping.
void check_login(Context& ctx, const Request& req, Response&) {
    json body = body_object(req);
    std::string name = normalise_username(string_member(body, "username"));
    std::string password = string_member(body, "password");
    // These refusals skip the limiter, as no account was really tried.
    if (!username_problem(name).empty() || password.size() > 1024) throw HttpError(401, WRONG_SIGN_IN);
    refuse_if_slowed(ctx, req, name);
}

// Verifies the password and opens a session. It starts from the decoy hash and replaces it only
// when the name is found, so both cases run the same verification.
void login(Context& ctx, const Request& req, Response& res) {
    json body = body_object(req);
    std::string name = normalise_username(string_member(body, "username"));
    std::string password = string_member(body, "password");
    std::string device = clean_device(body);

    // Stays 0 for an unknown name, which the test after verification depends on.
    std::int64_t user_id = 0;
    std::string stored = decoy_hash(ctx);
    bool enabled = false;
    {
        // The lock covers only the lookup and is released before the slow verification.
        auto lock = ctx.db.lock();
        auto stmt = ctx.db.prepare("SELECT id, password_hash, enabled FROM users WHERE username = ?");
        stmt.with(name);
        if (stmt.step()) {
            user_id = stmt.integer(0);
            stored = stmt.text(1);
            enabled = stmt.integer(2) != 0;
        }
    }
    // verify_password() must stand first: with the operands swapped, an unknown name would skip
    // the hashing and answer noticeably faster.
    bool good = verify_password(password, stored) && user_id != 0;
    // A disabled account answers as a wrong password does, and counts as a
    // failure alike: any other answer would tell a guesser the password was right.
    if (!good || !enabled) {
        ctx.limiter.failed(req.remote_address, name);
        // Only the audit tells the cases apart: "login_refused" means the password was right but
        // the account is disabled. The client gets the same 401 either way.
        if (good)
            audit(ctx, user_id, "login_refused", "Sign-in to a disabled account from " + device);
        else
            audit(ctx, user_id, "login_failed",
                  "Failed sign-in from " + device + " at " + req.remote_address);
        throw HttpError(401, WRONG_SIGN_IN);
    }
    ctx.limiter.succeeded(req.remote_address, name);
    req.user_id = user_id;
    NewSession session = open_session(ctx, user_id, device);
    audit(ctx, user_id, "login", "Signed in from " + device);
    send_json(res, session_reply(ctx, session, user_id));
}

// The fields of a join request after clean-up: name and code normalised, device trimmed and
// bounded, password untouched.
struct JoinRequest {
    std::string name, password, code, device;
};

// The join code first, so a wrong code costs no hashing; wrong codes count
// against the address like failed sign-ins.
JoinRequest check_join(Context& ctx, const Request& req) {
    json body = body_object(req);
    JoinRequest j{normalise_username(string_member(body, "username")), string_member(body, "password"),
                  normalise_code(string_member(body, "invitation")), clean_device(body)};
    // Takes the place of a user name in the limiter. No acceptable name contains a line break or a
    // space, so wrong join codes cannot lock a real account's sign-in, though they do count
    // against the address.
    static const std::string join = "\njoin code";
    refuse_if_slowed(ctx, req, join);
    bool known = false;
    // An empty or overlong code skips the lookup but is still counted as a wrong one below.
    if (!j.code.empty() && j.code.size() <= 200) {
        auto lock = ctx.db.lock();
        known =
            ctx.db
                .prepare("SELECT 1 FROM invitations WHERE code_hash = ? AND used_by IS NULL AND expires > ?")
                .with(sha256_hex(j.code), now_seconds())
                .step();
    }
    if (!known) {
        ctx.limiter.failed(req.remote_address, join);
        throw HttpError(403, BAD_CODE);
    }
    // Reached only with a valid code, so someone without one cannot use the answers to find out
    // which names are taken.
    if (auto problem = username_problem(j.name); !problem.empty()) throw HttpError(400, problem);
    if (auto problem = password_problem(j.password); !problem.empty()) throw HttpError(400, problem);
    if (user_exists(ctx, j.name)) throw HttpError(409, "That username is already taken.");
    return j;
}

void accept_invitation(Context& ctx, const Request& req, Response& res) {
    // Checked again, because the code may have been used or have expired while this request waited
    // its turn.
    JoinRequest j = check_join(ctx, req);
    std::string hash = hash_password(j.password, ctx.pbkdf2_iterations);
    std::int64_t user_id = 0, invitation = 0;
    std::string role;
    {
        auto lock = ctx.db.lock();
        // The earlier checks ran without a lock held until now, and hashing took time, so code and
        // name are both looked up again inside the transaction. Account and used code are then
        // committed together or not at all.
        Transaction tx(ctx.db);
        auto find = ctx.db.prepare(
            "SELECT id, role FROM invitations WHERE code_hash = ? AND used_by IS NULL "
            "AND expires > ?");
        find.with(sha256_hex(j.code), now_seconds());
        if (!find.step()) throw HttpError(403, BAD_CODE);
        invitation = find.integer(0);
        role = find.text(1);
        if (ctx.db.prepare("SELECT 1 FROM users WHERE username = ?").with(j.name).step())
            throw HttpError(409, "That username is already taken.");
        ctx.db
            .prepare(
                "INSERT INTO users (username, password_hash, role, enabled, created) VALUES (?, ?, ?, 1, ?)")
            .with(j.name, hash, role, now_seconds())
            .run();
        user_id = ctx.db.last_id();
        ctx.db.prepare("UPDATE invitations SET used_by = ? WHERE id = ? AND used_by IS NULL")
            .with(user_id, invitation)
            .run();
        // The update matches only an unused invitation, so exactly one row must change. Otherwise
        // the throw skips the commit and the new account is not kept.
        if (ctx.db.changes() != 1) throw HttpError(403, BAD_CODE);
        tx.commit();
    }
    req.user_id = user_id;
    // Opened after the commit, once the account it belongs to is permanent.
    NewSession session = open_session(ctx, user_id, j.device);
    audit(ctx, user_id, "invitation_accepted",
          "Joined as " + j.name + " with the role " + role + " through invitation #" +
              std::to_string(invitation) + " from " + j.device);
    send_json(res, session_reply(ctx, session, user_id));
}

void me(Context& ctx, const Request& req, Response& res) {
    Caller caller = authenticate(ctx, req);
    auto lock = ctx.db.lock();
    // The caller record supplies the other fields, so only the creation time is fetched.
    auto stmt = ctx.db.prepare("SELECT created FROM users WHERE id = ?");
    stmt.with(caller.user_id);
    stmt.step();
    send_json(res, json{{"id", caller.user_id},
                        {"username", caller.username},
                        {"role", caller.role},
                        {"enabled", true},
                        {"created", iso_time(stmt.integer(0))},
                        {"session_id", std::to_string(caller.session_id)}});
}

void logout(Context& ctx, const Request& req, Response& res) {
    Caller caller = authenticate(ctx, req);
    {
        auto lock = ctx.db.lock();
        // Ends just the session that made the request; the user's other devices stay signed in.
        // The row is kept and appears as revoked in the session list until it expires.
        ctx.db.prepare("UPDATE sessions SET revoked = 1 WHERE id = ?").with(caller.session_id).run();
    }
    audit(ctx, caller.user_id, "logout", "Signed out");
    send_empty(res);
}

// Lists the caller's unexpired sessions, revoked ones included, newest first and at most 200.
// "current" marks the one making this request.
void list_sessions(Context& ctx, const Request& req, Response& res) {
    Caller caller = authenticate(ctx, req);
    json list = json::array();
    auto lock = ctx.db.lock();
    auto stmt = ctx.db.prepare(
        "SELECT id, device, created, expires, revoked FROM sessions WHERE user_id = ? AND expires > ? "
        "ORDER BY id DESC LIMIT 200");
    stmt.with(caller.user_id, now_seconds());
    while (stmt.step()) {
        list.push_back(json{{"id", std::to_string(stmt.integer(0))},
                            {"device", stmt.text(1)},
                            {"created", iso_time(stmt.integer(2))},
                            {"expires", iso_time(stmt.integer(3))},
                            {"revoked", stmt.integer(4) != 0},
                            {"current", stmt.integer(0) == caller.session_id}});
    }
    send_json(res, list);
}

void revoke_session(Context& ctx, const Request& req, Response& res) {
    Caller caller = authenticate(ctx, req);
    std::int64_t id = id_param(req);
    {
        auto lock = ctx.db.lock();
        // The user id in the condition limits this to the caller's own sessions. Another user's
        // session changes no row and gives the same 404 as one that does not exist.
        ctx.db.prepare("UPDATE sessions SET revoked = 1 WHERE id = ? AND user_id = ?")
            .with(id, caller.user_id)
            .run();
        if (ctx.db.changes() == 0) throw HttpError(404, "Session not found.");
    }
    audit(ctx, caller.user_id, "session_revoked", "Revoked session " + std::to_string(id));
    send_empty(res);
}

}  // namespace

void add_auth_routes(Router& server, Context& ctx) {
    Context* c = &ctx;
    // The check runs first and the costly step is queued only if it does not throw. Both see the
    // same request, with its body limited to 64 KiB.
    offloaded_route(
        server, "POST", "/api/v2/login", [c](const auto& req, auto& res) { check_login(*c, req, res); },
        [c](const auto& req, auto& res) { login(*c, req, res); }, SIGN_IN_BODY, true);
    // The result of check_join() is dropped here because accept_invitation() builds its own.
    offloaded_route(
        server, "POST", "/api/v2/invitations/accept", [c](const auto& req, auto&) { check_join(*c, req); },
        [c](const auto& req, auto& res) { accept_invitation(*c, req, res); }, SIGN_IN_BODY, true);
    route(server, "GET", "/api/v2/me", [c](const auto& req, auto& res) { me(*c, req, res); });
    route(server, "POST", "/api/v2/logout", [c](const auto& req, auto& res) { logout(*c, req, res); });
    route(server, "GET", "/api/v2/sessions",
          [c](const auto& req, auto& res) { list_sessions(*c, req, res); });
    route(server, "DELETE", R"(/api/v2/sessions/([^/]+))",
          [c](const auto& req, auto& res) { revoke_session(*c, req, res); });
}

}  // namespace oxle::server
