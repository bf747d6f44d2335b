// Administrator operations on accounts, invitations and the audit trail.
#include "accounts.hpp"
#include "http.hpp"

namespace oxle::server {

namespace {

// Issues a join code in plain text once: create_invitation() stores only its hash, and the audit
// line names the role but not the code, so a lost code cannot be looked up again.
void post_invitation(Context& ctx, const Request& req, Response& res) {
    Caller caller = require_admin(ctx, req);
    json body = body_object(req);
    std::string role = optional_string(body, "role", "member");
    if (role != "member" && role != "admin")
        throw HttpError(400, "\"role\" must be \"member\" or \"admin\".");
    std::int64_t hours = 24;
    // A null "expires_hours" counts as a missing one, so both give the 24 hours set above.
    if (auto it = body.find("expires_hours"); it != body.end() && !it->is_null()) {
        if (!it->is_number_integer()) throw HttpError(400, "\"expires_hours\" must be a whole number.");
        hours = it->get<std::int64_t>();
        // The range is checked before any arithmetic: at most 2160 hours, or 7,776,000 seconds, is
        // ever added to the clock.
        if (hours < 1 || hours > 24 * 90) throw HttpError(400, "\"expires_hours\" must be from 1 to 2160.");
    }
    std::string code = create_invitation(ctx, caller.user_id, role, hours);
    audit(ctx, caller.user_id, "invitation_created", "Invitation for the role " + role);
    send_json(res,
              json{{"invitation", code}, {"role", role}, {"expires", iso_time(now_seconds() + hours * 3600)}},
              201);
}

void list_users(Context& ctx, const Request& req, Response& res) {
    require_admin(ctx, req);
    json list = json::array();
    auto lock = ctx.db.lock();
    auto stmt = ctx.db.prepare("SELECT id, username, role, enabled, created FROM users ORDER BY id");
    while (stmt.step()) {
        list.push_back(json{{"id", stmt.integer(0)},
                            {"username", stmt.text(1)},
                            {"role", stmt.text(2)},
                            {"enabled", stmt.integer(3) != 0},
                            {"created", iso_time(stmt.integer(4))}});
    }
    send_json(res, list);
}

// Enables or disables one account. The checks, the change and the ending of sessions share one
// transaction, so a refusal at any step leaves before the commit.
void patch_user(Context& ctx, const Request& req, Response& res) {
    Caller caller = require_admin(ctx, req);
    std::int64_t id = id_param(req);
    json body = body_object(req);
    auto it = body.find("enabled");
    if (it == body.end() || !it->is_boolean())
        throw HttpError(400, "The request needs \"enabled\" as true or false.");
    bool enabled = it->get<bool>();
    // Refused before the database is touched. Enabling oneself passes here, but the check of the
    // caller's own row below still applies.
    if (id == caller.user_id && !enabled) throw HttpError(409, "You cannot disable your own account.");
    // Declared outside the block because the audit event and the reply need it after the lock is
    // gone.
    std::string name;
    {
        auto lock = ctx.db.lock();
        Transaction tx(ctx.db);
        // Checked with the change, so two administrators disabling each
        // other at once cannot both pass: the second finds itself disabled.
        auto self = ctx.db.prepare("SELECT enabled FROM users WHERE id = ?");
        self.with(caller.user_id);
        if (!self.step() || self.integer(0) == 0)
            throw HttpError(403, "Your account is disabled. Ask another administrator to enable it.");
        auto find = ctx.db.prepare("SELECT username, role, enabled FROM users WHERE id = ?");
        find.with(id);
        if (!find.step()) throw HttpError(404, "Account not found.");
        name = find.text(0);
        // Only disabling an administrator who is still enabled can reduce their number. Members,
        // and administrators already disabled, skip the count.
        if (!enabled && find.text(1) == "admin" && find.integer(2) != 0) {
            auto others =
                ctx.db.prepare("SELECT COUNT(*) FROM users WHERE role = 'admin' AND enabled = 1 AND id != ?");
            // COUNT(*) yields a row even when nothing matches, so the result of step() needs no
            // check. With two enabled administrators the count is 1 and the change passes; with
            // one it is 0.
            others.with(id).step();
            if (others.integer(0) == 0)
                throw HttpError(409, "The last enabled administrator cannot be disabled.");
        }
        ctx.db.prepare("UPDATE users SET enabled = ? WHERE id = ?").with(enabled ? 1 : 0, id).run();
        // A disabled account loses its sessions at once, not only at their expiry.
        if (!enabled) ctx.db.prepare("UPDATE sessions SET revoked = 1 WHERE user_id = ?").with(id).run();
        tx.commit();
    }
    // Written after the commit, so a refused change leaves no such event.
    audit(ctx, caller.user_id, enabled ? "user_enabled" : "user_disabled", name);
    send_json(res, json{{"id", id}, {"username", name}, {"enabled", enabled}});
}

// Pages backwards through the audit, newest first. With ids 1 to 700 and no gaps, the first call
// returns 700 to 501, and "before=501" then returns 500 to 301.
void list_audit(Context& ctx, const Request& req, Response& res) {
    require_admin(ctx, req);
    std::int64_t before = 0;
    if (req.has_param("before")) {
        std::string text = req.get_param_value("before");
        // Eighteen digits fit a signed 64-bit integer, so std::stoll below can neither overflow
        // nor meet a sign or a blank.
        if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
            throw HttpError(400, "\"before\" must be an event id.");
        before = std::stoll(text);
    }
    json list = json::array();
    auto lock = ctx.db.lock();
    auto stmt = ctx.db.prepare(
        "SELECT id, user_id, action, detail, created FROM audit WHERE (? = 0 OR id < ?) ORDER BY id DESC "
        "LIMIT 200");
    // Bound twice, once for each placeholder: the first switches the filter off at 0, the second
    // sets the limit.
    stmt.with(before, before);
    while (stmt.step()) {
        json event{{"id", stmt.integer(0)}};
        // Events without a user keep a JSON null, which a plain integer read would not tell apart
        // from an id.
        event["user_id"] = stmt.is_null(1) ? json(nullptr) : json(stmt.integer(1));
        event["action"] = stmt.text(2);
        event["detail"] = stmt.text(3);
        event["created"] = iso_time(stmt.integer(4));
        list.push_back(std::move(event));
    }
    send_json(res, list);
}

}  // namespace

void add_admin_routes(Router& server, Context& ctx) {
    // The handlers keep this pointer, so the context must outlive the router.
    Context* c = &ctx;
    route(server, "POST", "/api/v2/admin/invitations",
          [c](const auto& req, auto& res) { post_invitation(*c, req, res); });
    route(server, "GET", "/api/v2/admin/users",
          [c](const auto& req, auto& res) { list_users(*c, req, res); });
    route(server, "PATCH", R"(/api/v2/admin/users/([^/]+))",
          [c](const auto& req, auto& res) { patch_user(*c, req, res); });
    route(server, "GET", "/api/v2/admin/audit",
          [c](const auto& req, auto& res) { list_audit(*c, req, res); });
}

}  // namespace oxle::server
