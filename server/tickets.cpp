// Tickets: members write to the administrators and follow the conversation;
// administrators see every ticket, answer and set its status.
#include "tickets.hpp"
#include "http.hpp"

#include <array>
#include <optional>

namespace oxle::server {

namespace {

// The error message in post_ticket spells these values out, so the two must change together.
constexpr std::array<const char*, 3> KINDS{"bug", "game_request", "feature"};
// patch_ticket allows a move from any of these to any other and repeats the list in its error
// message. open_ticket_count leaves out the last two.
constexpr std::array<const char*, 5> STATUSES{"new", "reviewing", "planned", "resolved", "declined"};
constexpr std::size_t MAX_SUBJECT = 200;     // characters
constexpr std::size_t MAX_BODY = 20000;      // characters
constexpr std::size_t MAX_GAME_ID = 200;     // characters
constexpr std::int64_t MAX_MESSAGES = 2000;  // per ticket

// The std::string on one side makes == compare the text and not the pointers. The match is exact,
// so "Bug" is not "bug".
template <std::size_t N>
bool one_of(const std::array<const char*, N>& values, const std::string& value) {
    for (const char* v : values)
        if (value == v) return true;
    return false;
}

// Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10. The letter é
// is C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not, so the result is 1.
std::size_t characters(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// An empty string is blank too, since the search then finds nothing. Only ASCII whitespace is
// considered.
bool blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// A required text member that is not blank and at most `limit` characters.
std::string text_member(const json& body, const char* name, std::size_t limit) {
    std::string value = string_member(body, name);
    if (blank(value)) throw HttpError(400, std::string("The ") + name + " must not be empty.");
    if (characters(value) > limit)
        throw HttpError(
            400, std::string("The ") + name + " must be at most " + std::to_string(limit) + " characters.");
    // Not trimmed here: surrounding spaces count towards the limit and stay in the text.
    return value;
}

// Reads columns by position, so it must follow the order of LIST_COLUMNS.
json list_item(const Stmt& stmt, bool with_user) {
    json item{{"id", stmt.integer(0)},
              {"subject", stmt.text(1)},
              {"kind", stmt.text(2)},
              {"status", stmt.text(3)},
              {"game_id", stmt.text(4)},
              {"created", iso_time(stmt.integer(5))},
              {"updated", iso_time(stmt.integer(6))}};
    if (with_user) {
        item["user_id"] = stmt.integer(7);
        item["username"] = stmt.text(8);
    }
    return item;
}

// Callers append their own WHERE or ORDER BY, hence the space at the end. The left join keeps a
// ticket whose account row is gone, and COALESCE turns the missing name into an empty string.
constexpr const char* LIST_COLUMNS =
    "SELECT t.id, t.subject, t.kind, t.status, t.game_id, t.created, t.updated, t.user_id, "
    "COALESCE(u.username, '') FROM tickets t LEFT JOIN users u ON u.id = t.user_id ";

struct TicketOwner {
    std::int64_t user_id = 0;
};

// The ticket's owner, or 404 when the ticket is missing or the caller may not see it.
TicketOwner visible_ticket(Context& ctx, const Caller& caller, std::int64_t id) {
    // The lock is released on return, so callers take it again for their own statements.
    auto lock = ctx.db.lock();
    auto stmt = ctx.db.prepare("SELECT user_id FROM tickets WHERE id = ?");
    stmt.with(id);
    // Someone else's ticket reads as missing, so ids reveal nothing.
    if (!stmt.step() || (!caller.admin() && stmt.integer(0) != caller.user_id))
        throw HttpError(404, "Ticket not found.");
    return TicketOwner{stmt.integer(0)};
}

// Takes no lock itself: its callers already hold the database lock. The writer's name and role are
// copied into the row, so a message keeps them when the account changes later.
void add_message(Context& ctx, std::int64_t ticket, const Caller& caller, const std::string& body,
                 std::int64_t now) {
    ctx.db
        .prepare(
            "INSERT INTO ticket_messages (ticket_id, user_id, username, role, body, created) VALUES (?, ?, "
            "?, "
            "?, ?, ?)")
        .with(ticket, caller.user_id, caller.username, caller.role, body, now)
        .run();
}

void post_ticket(Context& ctx, const Request& req, Response& res) {
    Caller caller = authenticate(ctx, req);
    json body = body_object(req);
    std::string kind = string_member(body, "kind");
    if (!one_of(KINDS, kind))
        throw HttpError(400, "The kind must be \"bug\", \"game_request\" or \"feature\".");
    std::string subject = text_member(body, "subject", MAX_SUBJECT);
    std::string text = text_member(body, "body", MAX_BODY);
    // The game id may be left out, and only its length is checked, not whether such a game exists.
    std::string game_id = optional_string(body, "game_id");
    if (characters(game_id) > MAX_GAME_ID) throw HttpError(400, "The game id is too long.");
    // One time serves the ticket and its first message, so both carry the same creation time.
    std::int64_t id = 0, now = now_seconds();
    {
        auto lock = ctx.db.lock();
        // The ticket and its opening message are committed together.
        Transaction tx(ctx.db);
        ctx.db
            .prepare(
                "INSERT INTO tickets (user_id, kind, subject, game_id, status, created, updated) VALUES (?, "
                "?, ?, "
                "?, 'new', ?, ?)")
            .with(caller.user_id, kind, subject, game_id, now, now)
            .run();
        // Has to be read before add_message, which inserts a row of its own.
        id = ctx.db.last_id();
        add_message(ctx, id, caller, text, now);
        tx.commit();
    }
    audit(ctx, caller.user_id, "ticket_created", "Ticket #" + std::to_string(id) + " (" + kind + ")");
    send_json(res, json{{"id", id}, {"subject", subject}, {"kind", kind}, {"status", "new"}}, 201);
}

// Filters by the caller's own id for administrators too; list_all is the way to see the rest. A
// caller without tickets gets an empty array.
void list_own(Context& ctx, const Request& req, Response& res) {
    Caller caller = authenticate(ctx, req);
    json list = json::array();
    auto lock = ctx.db.lock();
    auto stmt = ctx.db.prepare(std::string(LIST_COLUMNS) + "WHERE t.user_id = ? ORDER BY t.id DESC");
    stmt.with(caller.user_id);
    while (stmt.step()) list.push_back(list_item(stmt, false));
    send_json(res, list);
}

void list_all(Context& ctx, const Request& req, Response& res) {
    // Called only for its refusal of anyone who is not an administrator, so the result is dropped.
    require_admin(ctx, req);
    json list = json::array();
    auto lock = ctx.db.lock();
    auto stmt = ctx.db.prepare(std::string(LIST_COLUMNS) + "ORDER BY t.id DESC");
    while (stmt.step()) list.push_back(list_item(stmt, true));
    send_json(res, list);
}

void get_ticket(Context& ctx, const Request& req, Response& res) {
    Caller caller = authenticate(ctx, req);
    std::int64_t id = id_param(req);
    // This settles access, because the queries below select by ticket id alone.
    visible_ticket(ctx, caller, id);
    auto lock = ctx.db.lock();
    auto stmt = ctx.db.prepare(std::string(LIST_COLUMNS) + "WHERE t.id = ?");
    stmt.with(id);
    // visible_ticket has given up its lock by now, so the ticket may have gone since and is tested
    // again.
    if (!stmt.step()) throw HttpError(404, "Ticket not found.");
    // Only administrators get the owner's id and name with the ticket.
    json ticket = list_item(stmt, caller.admin());
    json messages = json::array();
    auto rows = ctx.db.prepare(
        "SELECT id, username, role, body, created FROM ticket_messages WHERE ticket_id = ? ORDER BY id");
    rows.with(id);
    while (rows.step())
        messages.push_back(json{{"id", rows.integer(0)},
                                {"username", rows.text(1)},
                                {"role", rows.text(2)},
                                {"body", rows.text(3)},
                                {"created", iso_time(rows.integer(4))}});
    ticket["messages"] = std::move(messages);
    send_json(res, ticket);
}

void post_reply(Context& ctx, const Request& req, Response& res) {
    Caller caller = authenticate(ctx, req);
    std::int64_t id = id_param(req);
    visible_ticket(ctx, caller, id);
    json body = body_object(req);
    std::string text = text_member(body, "body", MAX_BODY);
    std::int64_t now = now_seconds();
    {
        auto lock = ctx.db.lock();
        auto count = ctx.db.prepare("SELECT COUNT(*) FROM ticket_messages WHERE ticket_id = ?");
        count.with(id).step();
        // Counted under the same lock as the insert, so two replies cannot both take the last
        // place. The opening message counts as well: at 1999 one more is accepted, and at 2000 the
        // answer is 409.
        if (count.integer(0) >= MAX_MESSAGES)
            throw HttpError(409, "This conversation is full. Please start a new message.");
        Transaction tx(ctx.db);
        add_message(ctx, id, caller, text, now);
        // Only the time moves; a reply to a resolved or declined ticket does not reopen it.
        ctx.db.prepare("UPDATE tickets SET updated = ? WHERE id = ?").with(now, id).run();
        tx.commit();
    }
    // Replies by members leave no audit entry.
    if (caller.admin()) audit(ctx, caller.user_id, "ticket_replied", "Ticket #" + std::to_string(id));
    send_json(res, json{{"id", id}}, 201);
}

void patch_ticket(Context& ctx, const Request& req, Response& res) {
    Caller caller = require_admin(ctx, req);
    std::int64_t id = id_param(req);
    json body = body_object(req);
    std::string status = string_member(body, "status");
    if (!one_of(STATUSES, status))
        throw HttpError(
            400, "The status must be \"new\", \"reviewing\", \"planned\", \"resolved\" or \"declined\".");
    {
        auto lock = ctx.db.lock();
        ctx.db.prepare("UPDATE tickets SET status = ?, updated = ? WHERE id = ?")
            .with(status, now_seconds(), id)
            .run();
        // The update doubles as the existence test: no changed row means no such ticket. The count
        // is read under the same lock, before another statement can replace it.
        if (ctx.db.changes() == 0) throw HttpError(404, "Ticket not found.");
    }
    // Reached only after a row was changed, so a refused or unmatched request is not audited.
    audit(ctx, caller.user_id, "ticket_status", "Ticket #" + std::to_string(id) + " set to " + status);
    send_json(res, json{{"id", id}, {"status", status}});
}

}  // namespace

// Counts by exclusion, so a status newly added to STATUSES is open until it is listed here.
std::int64_t open_ticket_count(Context& ctx) {
    auto lock = ctx.db.lock();
    auto stmt = ctx.db.prepare("SELECT COUNT(*) FROM tickets WHERE status NOT IN ('resolved', 'declined')");
    return stmt.step() ? stmt.integer(0) : 0;
}

// Adds a ticket without a request, for seeding. It does not repeat the kind, blank and length
// checks of post_ticket, so callers must pass values that would pass them.
std::int64_t seed_ticket(Context& ctx, std::int64_t user_id, const std::string& kind,
                         const std::string& subject, const std::string& body, const std::string& game_id) {
    Caller caller;
    {
        auto lock = ctx.db.lock();
        auto stmt = ctx.db.prepare("SELECT username, role FROM users WHERE id = ?");
        stmt.with(user_id);
        if (!stmt.step()) throw std::runtime_error("No such account for a ticket.");
        // The name and role come from the account row because add_message copies them into the
        // message.
        caller = Caller{user_id, stmt.text(0), stmt.text(1), 0};
    }
    auto lock = ctx.db.lock();
    std::int64_t now = now_seconds();
    ctx.db
        .prepare(
            "INSERT INTO tickets (user_id, kind, subject, game_id, status, created, updated) VALUES (?, ?, "
            "?, ?, "
            "'new', ?, ?)")
        .with(user_id, kind, subject, game_id, now, now)
        .run();
    std::int64_t id = ctx.db.last_id();
    add_message(ctx, id, caller, body, now);
    audit(ctx, user_id, "ticket_created", "Ticket #" + std::to_string(id) + " (" + kind + ")");
    return id;
}

void add_ticket_routes(Router& server, Context& ctx) {
    // The handlers keep this pointer, so the context must outlive the router.
    Context* c = &ctx;
    route(server, "POST", "/api/v2/tickets", [c](const auto& req, auto& res) { post_ticket(*c, req, res); });
    route(server, "GET", "/api/v2/tickets", [c](const auto& req, auto& res) { list_own(*c, req, res); });
    // The group takes a single path segment, since it cannot cross a slash; the replies address
    // therefore needs its own pattern. It also matches text that is not a number, so the pattern
    // alone does not validate the id.
    route(server, "GET", R"(/api/v2/tickets/([^/]+))",
          [c](const auto& req, auto& res) { get_ticket(*c, req, res); });
    route(server, "POST", R"(/api/v2/tickets/([^/]+)/replies)",
          [c](const auto& req, auto& res) { post_reply(*c, req, res); });
    route(server, "GET", "/api/v2/admin/tickets",
          [c](const auto& req, auto& res) { list_all(*c, req, res); });
    route(server, "PATCH", R"(/api/v2/admin/tickets/([^/]+))",
          [c](const auto& req, auto& res) { patch_ticket(*c, req, res); });
}

}  // namespace oxle::server
