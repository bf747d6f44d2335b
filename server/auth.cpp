#include "accounts.hpp"
#include "crypto.hpp"
#include "http.hpp"

#include <algorithm>

namespace oxle::server {

// ---- LoginLimiter ----

bool LoginLimiter::locked(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return false;
    if (it->second.failures < LIMIT) return false;
    if (Clock::now() < it->second.until) return true;
    entries_.erase(it);  // the lock has run out: start counting afresh
    return false;
}

void LoginLimiter::failed(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (entries_.size() > 100000) {
        // Bounded memory under a flood of names: forget names that are not
        // locked first, so a flood cannot lift the lock on one under attack.
        auto now = Clock::now();
        std::erase_if(entries_, [&](const auto& item) {
            return item.second.failures < LIMIT || item.second.until <= now;
        });
        if (entries_.size() > 100000) entries_.clear();
    }
    Entry& entry = entries_[name];
    if (++entry.failures >= LIMIT) entry.until = Clock::now() + LOCK;
}

void LoginLimiter::succeeded(const std::string& name) {
    std::lock_guard lock(mutex_);
    entries_.erase(name);
}

// ---- accounts ----

std::string normalise_username(const std::string& typed) {
    auto begin = typed.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    auto end = typed.find_last_not_of(" \t\r\n");
    std::string name = typed.substr(begin, end - begin + 1);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return name;
}

std::string username_problem(const std::string& name) {
    if (name.size() < 2 || name.size() > 32) return "Choose a username of 2 to 32 characters.";
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return "Use only letters, digits, dots, dashes and underscores in the username.";
    }
    return {};
}

std::string password_problem(const std::string& password) {
    if (password.size() < 8) return "Choose a password of at least 8 characters.";
    if (password.size() > 1024) return "Choose a password of at most 1024 characters.";
    return {};
}

std::int64_t create_user(Context& ctx, const std::string& name, const std::string& password,
                         const std::string& role) {
    std::string hash = hash_password(password, ctx.pbkdf2_iterations);
    auto lock = ctx.db.lock();
    ctx.db
        .prepare("INSERT INTO users (username, password_hash, role, enabled, created) VALUES (?, ?, ?, 1, ?)")
        .with(name, hash, role, now_seconds())
        .run();
    return ctx.db.last_id();
}

bool user_exists(Context& ctx, const std::string& name) {
    auto lock = ctx.db.lock();
    return ctx.db.prepare("SELECT 1 FROM users WHERE username = ?").with(name).step();
}

NewSession open_session(Context& ctx, std::int64_t user_id, const std::string& device) {
    NewSession session;
    session.token = new_token();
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
    stmt.bind(1, sha256_hex(normalise_code(code))).bind(2, role);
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
    if (device.empty()) device = "Unknown device";
    if (device.size() > 120) {
        std::size_t cut = 120;
        while (cut > 0 && (static_cast<unsigned char>(device[cut]) & 0xC0) == 0x80) --cut;
        device.resize(cut);
    }
    return device;
}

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
    static const std::string hash = hash_password("decoy password", ctx.pbkdf2_iterations);
    return hash;
}

void login(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    json body = body_object(req);
    std::string name = normalise_username(string_member(body, "username"));
    std::string password = string_member(body, "password");
    std::string device = clean_device(body);
    if (ctx.limiter.locked(name))
        throw HttpError(429, "Too many failed sign-ins for this account. Wait a minute and try again.");

    std::int64_t user_id = 0;
    std::string stored = decoy_hash(ctx);
    bool enabled = false;
    {
        auto lock = ctx.db.lock();
        auto stmt = ctx.db.prepare("SELECT id, password_hash, enabled FROM users WHERE username = ?");
        stmt.with(name);
        if (stmt.step()) {
            user_id = stmt.integer(0);
            stored = stmt.text(1);
            enabled = stmt.integer(2) != 0;
        }
    }
    bool good = verify_password(password, stored) && user_id != 0;
    if (!good) {
        ctx.limiter.failed(name);
        audit(ctx, user_id, "login_failed", "Failed sign-in from " + device);
        throw HttpError(401, "Incorrect username or password.");
    }
    ctx.limiter.succeeded(name);
    if (!enabled) {
        audit(ctx, user_id, "login_refused", "Sign-in to a disabled account from " + device);
        throw HttpError(403, "This account is disabled. Ask an administrator to enable it.");
    }
    NewSession session = open_session(ctx, user_id, device);
    audit(ctx, user_id, "login", "Signed in from " + device);
    send_json(res, session_reply(ctx, session, user_id));
}

void accept_invitation(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    json body = body_object(req);
    std::string name = normalise_username(string_member(body, "username"));
    std::string password = string_member(body, "password");
    std::string code = normalise_code(string_member(body, "invitation"));
    std::string device = clean_device(body);
    const char* refused = "This join code is not valid, was already used or has expired.";
    if (code.empty() || code.size() > 200) throw HttpError(403, refused);
    if (auto problem = username_problem(name); !problem.empty()) throw HttpError(400, problem);
    if (auto problem = password_problem(password); !problem.empty()) throw HttpError(400, problem);

    std::string hash = hash_password(password, ctx.pbkdf2_iterations);
    std::int64_t user_id = 0;
    {
        auto lock = ctx.db.lock();
        Transaction tx(ctx.db);
        auto find = ctx.db.prepare(
            "SELECT id, role FROM invitations WHERE code_hash = ? AND used_by IS NULL "
            "AND expires > ?");
        find.with(sha256_hex(code), now_seconds());
        if (!find.step()) throw HttpError(403, refused);
        std::int64_t invitation = find.integer(0);
        std::string role = find.text(1);
        if (ctx.db.prepare("SELECT 1 FROM users WHERE username = ?").with(name).step())
            throw HttpError(409, "That username is already taken.");
        ctx.db
            .prepare(
                "INSERT INTO users (username, password_hash, role, enabled, created) VALUES (?, ?, ?, 1, ?)")
            .with(name, hash, role, now_seconds())
            .run();
        user_id = ctx.db.last_id();
        ctx.db.prepare("UPDATE invitations SET used_by = ? WHERE id = ? AND used_by IS NULL")
            .with(user_id, invitation)
            .run();
        if (ctx.db.changes() != 1) throw HttpError(403, refused);
        tx.commit();
    }
    NewSession session = open_session(ctx, user_id, device);
    audit(ctx, user_id, "invitation_accepted", "Joined as " + name + " from " + device);
    send_json(res, session_reply(ctx, session, user_id));
}

void me(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    Caller caller = authenticate(ctx, req);
    auto lock = ctx.db.lock();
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

void logout(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    Caller caller = authenticate(ctx, req);
    {
        auto lock = ctx.db.lock();
        ctx.db.prepare("UPDATE sessions SET revoked = 1 WHERE id = ?").with(caller.session_id).run();
    }
    audit(ctx, caller.user_id, "logout", "Signed out");
    send_empty(res);
}

void list_sessions(Context& ctx, const httplib::Request& req, httplib::Response& res) {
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

void revoke_session(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    Caller caller = authenticate(ctx, req);
    std::int64_t id = id_param(req);
    {
        auto lock = ctx.db.lock();
        ctx.db.prepare("UPDATE sessions SET revoked = 1 WHERE id = ? AND user_id = ?")
            .with(id, caller.user_id)
            .run();
        if (ctx.db.changes() == 0) throw HttpError(404, "Session not found.");
    }
    audit(ctx, caller.user_id, "session_revoked", "Revoked session " + std::to_string(id));
    send_empty(res);
}

}  // namespace

void add_auth_routes(httplib::Server& server, Context& ctx) {
    Context* c = &ctx;
    route(server, "POST", "/api/v2/login", [c](const auto& req, auto& res) { login(*c, req, res); });
    route(server, "POST", "/api/v2/invitations/accept",
          [c](const auto& req, auto& res) { accept_invitation(*c, req, res); });
    route(server, "GET", "/api/v2/me", [c](const auto& req, auto& res) { me(*c, req, res); });
    route(server, "POST", "/api/v2/logout", [c](const auto& req, auto& res) { logout(*c, req, res); });
    route(server, "GET", "/api/v2/sessions",
          [c](const auto& req, auto& res) { list_sessions(*c, req, res); });
    route(server, "DELETE", R"(/api/v2/sessions/([^/]+))",
          [c](const auto& req, auto& res) { revoke_session(*c, req, res); });
}

}  // namespace oxle::server
