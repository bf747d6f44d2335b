// Tickets: members write to the administrators and follow the conversation;
// administrators see every ticket, answer and set its status.
#include "tickets.hpp"
#include "http.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace oxle::server {

namespace {

// Checks, stores and returns conversations between members and administrators, held as one tickets
// row and one ticket_messages row per message. A handler first establishes who is calling, then
// checks the input and the write limits, and writes under the database lock. A new ticket and its
// first message go into one transaction; a reply adds a message and moves the ticket's updated
// time in the same way. Reading or answering a ticket by id goes through visible_ticket, while
// listing everyone's tickets or changing a status needs an administrator.
constexpr std::array<const char*, 3> KINDS{"bug", "game_request", "feature"};
constexpr std::array<const char*, 5> STATUSES{"new", "reviewing", "planned", "resolved", "declined"};
// Each text is bounded in characters for the writer and in bytes for the
// replies that carry it.
struct TextLimit {
    std::size_t characters;
    std::size_t bytes;
    bool line_breaks;  // the body may hold line breaks and tabs; no text holds other control characters
};
// Both bounds must hold. A subject of 200 two-byte letters takes exactly 400 bytes and passes,
// while 150 three-byte characters take 450 bytes and are refused although they are fewer than 200.
constexpr TextLimit SUBJECT{200, 400, false};
constexpr TextLimit BODY{20000, 40000, true};
constexpr std::size_t MAX_GAME_ID = 200;     // characters
constexpr std::int64_t MAX_MESSAGES = 2000;  // per ticket
// The message bodies of one conversation together. With JSON's escapes at
// most doubling them (control characters other than line breaks are
// refused) and the members around each message, a whole conversation stays
// well under the 8 MiB a client reads.
constexpr std::int64_t CONVERSATION_BYTES = 3 << 20;
// What a conversation reply carries at most: the newest messages that fit.
constexpr std::size_t CONVERSATION_REPLY = 7 << 20;
// The newest tickets a list holds; the whole count is in X-Total-Count.
constexpr int LIST_LIMIT = 1000;
// What one member may write: tickets and messages in a window of time, and open tickets.
constexpr std::int64_t WINDOW_SECONDS = 600;
constexpr std::int64_t TICKETS_PER_WINDOW = 10;
// The first message of a new ticket is a ticket_messages row too, so opening a ticket uses up one
// of these as well as one of the tickets.
constexpr std::int64_t MESSAGES_PER_WINDOW = 60;
constexpr std::int64_t OPEN_TICKETS = 100;

template <std::size_t N>
bool one_of(const std::array<const char*, N>& values, const std::string& value) {
    for (const char* v : values)
        if (value == v) return true;
    return false;
}

std::size_t characters(const std::string& text) {
    std::size_t n = 0;
    // Counts UTF-8 code points by skipping continuation bytes, which have the form 10xxxxxx. "é"
    // is C3 A9: C3 masked gives C0 and counts, A9 masked gives 80 and does not, so the result is
    // 1.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// An empty text is blank too, because the search then finds nothing.
bool blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// A required text member that is not blank and within `limit`.
std::string text_member(const json& body, const char* name, const TextLimit& limit) {
    std::string value = string_member(body, name);
    if (blank(value)) throw HttpError(400, std::string("The ") + name + " must not be empty.");
    if (characters(value) > limit.characters || value.size() > limit.bytes)
        throw HttpError(400, std::string("The ") + name + " must be at most " +
                                 std::to_string(limit.characters) + " characters (" +
                                 std::to_string(limit.bytes) + " bytes).");
    // The bytes are read as unsigned so that those of multi-byte characters, 0x80 and above, stay
    // out of the range below 0x20. As negative signed values they would be refused as control
    // characters.
    for (unsigned char c : value)
        if ((c < 0x20 || c == 0x7f) && !(limit.line_breaks && (c == '\n' || c == '\r' || c == '\t')))
            throw HttpError(400, std::string("The ") + name + " must not hold control characters.");
    return value;
}

// Seconds a member must wait before writing again, or 0; administrators are not limited.
std::int64_t wait_to_write(Context& ctx, const Caller& caller, const char* table, std::int64_t limit,
                           std::int64_t now) {
    if (caller.admin()) return 0;
    auto lock = ctx.db.lock();
    // A table name cannot be a bound parameter, so it is joined into the text; pass only fixed
    // names here, as the callers do. Everything else is bound.
    auto stmt = ctx.db.prepare(std::string("SELECT created FROM ") + table +
                               " WHERE user_id = ? AND created > ? ORDER BY created DESC LIMIT 1 OFFSET ?");
    // Skipping limit - 1 rows lands on the write that fills the quota. With a limit of 10 this is
    // the tenth newest in the window; if there is none, fewer than ten count and the member may
    // write. If it was created at 1000 and now is 1500, the wait is 1000 + 600 - 1500 = 100
    // seconds.
    stmt.with(caller.user_id, now - WINDOW_SECONDS, limit - 1);
    // The oldest write that counts leaves the window in this many seconds.
    return stmt.step() ? std::max<std::int64_t>(1, stmt.integer(0) + WINDOW_SECONDS - now) : 0;
}

[[noreturn]] void too_many(const std::string& what, std::int64_t wait) {
    // Rounds up to whole minutes for the sentence: 60 seconds give 1, 61 give 2. The exception
    // itself carries the exact seconds.
    std::int64_t minutes = (wait + 59) / 60;
    throw HttpError(429,
                    "You have sent " + what + " in a short time. Wait " + std::to_string(minutes) +
                        (minutes == 1 ? " minute" : " minutes") + " and try again.",
                    static_cast<int>(wait));
}

// Returns only when the member may open a ticket and throws 429 otherwise. The message quota is
// checked as well because the ticket brings its first message with it.
void check_new_ticket(Context& ctx, const Caller& caller, std::int64_t now) {
    if (auto wait = wait_to_write(ctx, caller, "tickets", TICKETS_PER_WINDOW, now))
        too_many("many new messages", wait);
    if (auto wait = wait_to_write(ctx, caller, "ticket_messages", MESSAGES_PER_WINDOW, now))
        too_many("many messages", wait);
    if (caller.admin()) return;
    auto lock = ctx.db.lock();
    // The closed statuses are named here and again in open_ticket_count, so a new status counts as
    // open in both until it is added to each list.
    auto open = ctx.db.prepare(
        "SELECT COUNT(*) FROM tickets WHERE user_id = ? AND status NOT IN ('resolved', 'declined')");
    open.with(caller.user_id).step();
    if (open.integer(0) >= OPEN_TICKETS)
        throw HttpError(429, "You have " + std::to_string(OPEN_TICKETS) +
                                 " open conversations. Add to one of them, or wait until an administrator "
                                 "closes some.");
}

// Reads the row by position, so it only fits a statement that begins with LIST_COLUMNS; a column
// added or moved there must be followed here.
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

// The left join keeps a ticket whose account row no longer exists, with an empty username. The
// text ends in a space so that callers can append their WHERE clause directly.
constexpr const char* LIST_COLUMNS =
    "SELECT t.id, t.subject, t.kind, t.status, t.game_id, t.created, t.updated, t.user_id, "
    "COALESCE(u.username, '') FROM tickets t LEFT JOIN users u ON u.id = t.user_id ";

struct TicketOwner {
    std::int64_t user_id = 0;
};

// The ticket's owner, or 404 when the ticket is missing or the caller may not see it.
TicketOwner visible_ticket(Context& ctx, const Caller& caller, std::int64_t id) {
    auto lock = ctx.db.lock();
    auto stmt = ctx.db.prepare("SELECT user_id FROM tickets WHERE id = ?");
    stmt.with(id);
    // Someone else's ticket reads as missing, so ids reveal nothing.
    if (!stmt.step() || (!caller.admin() && stmt.integer(0) != caller.user_id))
        throw HttpError(404, "Ticket not found.");
    return TicketOwner{stmt.integer(0)};
}

// The writer's name and role are stored with the message, so the conversation shows them as they
// were when it was written. This takes no lock itself: callers hold the database lock, which also
// keeps the message together with their other writes.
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
    std::string subject = text_member(body, "subject", SUBJECT);
    std::string text = text_member(body, "body", BODY);
    std::string game_id = optional_string(body, "game_id");
    // The id is bounded and checked for control characters but not looked up, so a ticket may name
    // a game the server does not have. An empty id passes.
    if (characters(game_id) > MAX_GAME_ID) throw HttpError(400, "The game id is too long.");
    for (unsigned char c : game_id)
        if (c < 0x20 || c == 0x7f) throw HttpError(400, "The game id must not hold control characters.");
    std::int64_t id = 0, now = now_seconds();
    check_new_ticket(ctx, caller, now);
    {
        // The lock is taken only after all input and quota checks have passed, and covers both
        // inserts up to the commit.
        auto lock = ctx.db.lock();
        Transaction tx(ctx.db);
        ctx.db
            .prepare(
                "INSERT INTO tickets (user_id, kind, subject, game_id, status, created, updated) VALUES (?, "
                "?, ?, "
                "?, 'new', ?, ?)")
            .with(caller.user_id, kind, subject, game_id, now, now)
            .run();
        // Must be read before add_message, whose own insert would change the last id.
        id = ctx.db.last_id();
        add_message(ctx, id, caller, text, now);
        tx.commit();
    }
    audit(ctx, caller.user_id, "ticket_created", "Ticket #" + std::to_string(id) + " (" + kind + ")");
    send_json(res, json{{"id", id}, {"subject", subject}, {"kind", kind}, {"status", "new"}}, 201);
}

// The newest tickets (of one member, or of all when `user_id` is 0), with
// the count of all of them in X-Total-Count.
void send_list(Context& ctx, Response& res, std::int64_t user_id) {
    json list = json::array();
    // One lock spans both queries, so the list and the total describe the same state.
    auto lock = ctx.db.lock();
    // Both variants hold exactly one placeholder, so the same binding serves either. With 0 the
    // condition becomes 0 = 0 and every ticket matches, which means a member's list depends on a
    // nonzero user id being passed.
    std::string where = user_id ? "WHERE t.user_id = ? " : "WHERE ? = 0 ";
    auto stmt = ctx.db.prepare(std::string(LIST_COLUMNS) + where + "ORDER BY t.id DESC LIMIT ?");
    stmt.with(user_id, LIST_LIMIT);
    while (stmt.step()) list.push_back(list_item(stmt, user_id == 0));
    // Counted without the limit: with 1500 tickets the reply lists 1000 and the header says 1500.
    auto total = ctx.db.prepare(user_id ? "SELECT COUNT(*) FROM tickets WHERE user_id = ?"
                                        : "SELECT COUNT(*) FROM tickets WHERE ? = 0");
    total.with(user_id).step();
    send_json(res, list);
    res.set_header("X-Total-Count", std::to_string(total.integer(0)));
}

void list_own(Context& ctx, const Request& req, Response& res) {
    send_list(ctx, res, authenticate(ctx, req).user_id);
}

void list_all(Context& ctx, const Request& req, Response& res) {
    require_admin(ctx, req);
    send_list(ctx, res, 0);
}

void get_ticket(Context& ctx, const Request& req, Response& res) {
    Caller caller = authenticate(ctx, req);
    std::int64_t id = id_param(req);
    // Called for its exception alone; the owner it returns is not needed here.
    visible_ticket(ctx, caller, id);
    auto lock = ctx.db.lock();
    auto stmt = ctx.db.prepare(std::string(LIST_COLUMNS) + "WHERE t.id = ?");
    stmt.with(id);
    // visible_ticket let go of the lock when it returned, so the ticket can have disappeared in
    // between.
    if (!stmt.step()) throw HttpError(404, "Ticket not found.");
    // Only administrators get the owner's id and name; for a member the ticket is their own.
    json ticket = list_item(stmt, caller.admin());
    // Newest first until the reply is full, then in the conversation's order:
    // a conversation written before its size was bounded still loads.
    std::vector<json> newest;
    std::size_t bytes = 0;
    std::int64_t total = 0;
    auto rows = ctx.db.prepare(
        "SELECT id, username, role, body, created FROM ticket_messages WHERE ticket_id = ? ORDER BY id DESC");
    rows.with(id);
    while (rows.step()) {
        // Counted before the size test, so the total includes messages that are left out of the
        // reply.
        ++total;
        if (bytes > CONVERSATION_REPLY) continue;
        json message{{"id", rows.integer(0)},
                     {"username", rows.text(1)},
                     {"role", rows.text(2)},
                     {"body", rows.text(3)},
                     {"created", iso_time(rows.integer(4))}};
        // Measures the message as indented JSON and adds 16 bytes of allowance for what surrounds
        // it in the array. The replace handler keeps invalid UTF-8 in a stored text from throwing
        // here.
        std::size_t size = message.dump(2, ' ', false, json::error_handler_t::replace).size() + 16;
        if (bytes + size > CONVERSATION_REPLY) {
            // Marks the reply as full by going one past the limit of 7340032. If 7300000 bytes are
            // used and the next message needs 50000, it and everything older is only counted, even
            // a short one that would still fit, so the reply has no gap in the middle.
            bytes = CONVERSATION_REPLY + 1;
            continue;
        }
        bytes += size;
        newest.push_back(std::move(message));
    }
    json messages = json::array();
    for (auto it = newest.rbegin(); it != newest.rend(); ++it) messages.push_back(std::move(*it));
    // A total larger than the number of messages sent tells the client that older ones were left
    // out.
    ticket["messages_total"] = total;
    ticket["messages"] = std::move(messages);
    send_json(res, ticket);
}

void post_reply(Context& ctx, const Request& req, Response& res) {
    Caller caller = authenticate(ctx, req);
    std::int64_t id = id_param(req);
    // Comes before the body is read, so a caller who may not see the ticket gets 404 whatever they
    // sent. The status is not looked at: a resolved or declined ticket still takes replies and
    // keeps its status.
    visible_ticket(ctx, caller, id);
    json body = body_object(req);
    std::string text = text_member(body, "body", BODY);
    std::int64_t now = now_seconds();
    if (auto wait = wait_to_write(ctx, caller, "ticket_messages", MESSAGES_PER_WINDOW, now))
        too_many("many messages", wait);
    {
        // Held from the count to the commit, so two replies arriving together cannot both take the
        // last free space.
        auto lock = ctx.db.lock();
        // LENGTH of a text counts characters; the cast to BLOB makes it count bytes, the unit of
        // text.size(). SUM over no rows is NULL, which COALESCE turns into 0.
        auto count = ctx.db.prepare(
            "SELECT COUNT(*), COALESCE(SUM(LENGTH(CAST(body AS BLOB))), 0) FROM ticket_messages WHERE "
            "ticket_id = ?");
        count.with(id).step();
        // The size limit is inclusive: with 3140000 bytes stored, a reply of 5728 reaches 3145728
        // exactly and is kept, while 5729 is refused.
        if (count.integer(0) >= MAX_MESSAGES ||
            count.integer(1) + static_cast<std::int64_t>(text.size()) > CONVERSATION_BYTES)
            throw HttpError(409, "This conversation is full. Please start a new message.");
        Transaction tx(ctx.db);
        add_message(ctx, id, caller, text, now);
        ctx.db.prepare("UPDATE tickets SET updated = ? WHERE id = ?").with(now, id).run();
        tx.commit();
    }
    // Only an administrator's reply leaves an audit event; a member's does not.
    if (caller.admin()) audit(ctx, caller.user_id, "ticket_replied", "Ticket #" + std::to_string(id));
    send_json(res, json{{"id", id}}, 201);
}

void patch_ticket(Context& ctx, const Request& req, Response& res) {
    Caller caller = require_admin(ctx, req);
    std::int64_t id = id_param(req);
    json body = body_object(req);
    std::string status = string_member(body, "status");
    // Any listed status may follow any other, so a closed ticket can be opened again.
    if (!one_of(STATUSES, status))
        throw HttpError(
            400, "The status must be \"new\", \"reviewing\", \"planned\", \"resolved\" or \"declined\".");
    {
        auto lock = ctx.db.lock();
        ctx.db.prepare("UPDATE tickets SET status = ?, updated = ? WHERE id = ?")
            .with(status, now_seconds(), id)
            .run();
        // Matched rows count even when the status stays the same, so 0 means that no such ticket
        // exists. It is read under the same lock, before another statement can replace the number.
        if (ctx.db.changes() == 0) throw HttpError(404, "Ticket not found.");
    }
    audit(ctx, caller.user_id, "ticket_status", "Ticket #" + std::to_string(id) + " set to " + status);
    send_json(res, json{{"id", id}, {"status", status}});
}

}  // namespace

std::int64_t open_ticket_count(Context& ctx) {
    auto lock = ctx.db.lock();
    auto stmt = ctx.db.prepare("SELECT COUNT(*) FROM tickets WHERE status NOT IN ('resolved', 'declined')");
    return stmt.step() ? stmt.integer(0) : 0;
}

// Writes directly, without the text checks, quotas and size limits of the request handlers, so the
// caller must pass a valid kind and texts.
std::int64_t seed_ticket(Context& ctx, std::int64_t user_id, const std::string& kind,
                         const std::string& subject, const std::string& body, const std::string& game_id) {
    Caller caller;
    {
        auto lock = ctx.db.lock();
        auto stmt = ctx.db.prepare("SELECT username, role FROM users WHERE id = ?");
        stmt.with(user_id);
        // There is no request to answer here, hence a plain runtime error instead of an HttpError.
        if (!stmt.step()) throw std::runtime_error("No such account for a ticket.");
        // Stands in for a signed-in caller so that add_message can record the account's real name
        // and role.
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
    // The handlers run after this function has returned, so they copy a pointer to the context;
    // the context must outlive the router.
    Context* c = &ctx;
    route(server, "POST", "/api/v2/tickets", [c](const auto& req, auto& res) { post_ticket(*c, req, res); });
    route(server, "GET", "/api/v2/tickets", [c](const auto& req, auto& res) { list_own(*c, req, res); });
    // The id pattern stops at a slash, so it covers one path segment and does not take in the
    // replies path below.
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
