// Demo conversations and history: a second member, tickets from both members
// with replies, and enough past audit events to fill more than one page.
#include "accounts.hpp"
#include "crypto.hpp"
#include "http.hpp"
#include "seed.hpp"
#include "tickets.hpp"

namespace oxle::server {

namespace {

// Fills the demo server with a second member, four tickets and a run of audit events. seed_ticket
// returns the id that reply and set_status then use, so a ticket must exist before it is answered
// or moved on. Those two helpers take the database lock for a single statement, while the audit
// loop holds it across one transaction. The second member's password is returned to the caller at
// the end.
void reply(Context& ctx, std::int64_t ticket, std::int64_t user_id, const std::string& name,
           const std::string& role, const std::string& body) {
    auto lock = ctx.db.lock();
    ctx.db
        .prepare(
            "INSERT INTO ticket_messages (ticket_id, user_id, username, role, body, created) VALUES (?, ?, "
            "?, "
            "?, ?, ?)")
        .with(ticket, user_id, name, role, body, now_seconds())
        .run();
}

// The status is stored as given, and an id that matches no ticket changes nothing and raises no
// error.
void set_status(Context& ctx, std::int64_t ticket, const char* status) {
    auto lock = ctx.db.lock();
    ctx.db.prepare("UPDATE tickets SET status = ? WHERE id = ?").with(status, ticket).run();
}

}  // namespace

std::string seed_demo_conversations(Context& ctx, std::int64_t member, std::int64_t admin,
                                    const std::string& admin_name) {
    std::string second_password = new_password();
    std::int64_t second = create_user(ctx, DEMO_SECOND_MEMBER, second_password, "member");

    // The last argument is the id of the game concerned, as in the demo catalogue, or empty text
    // when the ticket is about no single game.
    std::int64_t crash = seed_ticket(ctx, member, "bug", "Ember Keep stops at the loading screen",
                                     "After the last update the game stops at 80 %.\nLog attached below:\n"
                                     "  renderer: fallback to software",
                                     "ember-keep");
    reply(ctx, crash, admin, admin_name, "admin", "Thanks, we are looking at the new build.");
    set_status(ctx, crash, "reviewing");
    seed_ticket(ctx, member, "game_request", "Please add more co-op games", "Something for four players?",
                "");
    std::int64_t idea = seed_ticket(ctx, second, "feature", "Sort the library by size",
                                    "It would help to find what takes the most space.", "");
    set_status(ctx, idea, "planned");
    std::int64_t done = seed_ticket(ctx, second, "bug", "Cover of Harbor Lights is sideways",
                                    "The picture shows rotated.", "harbor-lights");
    reply(ctx, done, admin, admin_name, "admin", "Fixed in the library; refresh to see it.");
    set_status(ctx, done, "resolved");

    // Recent history, enough for more than one page of the audit.
    {
        // Taken before the transaction and so released after it. The 230 rows are committed
        // together instead of one by one.
        auto lock = ctx.db.lock();
        Transaction tx(ctx.db);
        // The first event is 13800 seconds old and the rest follow a minute apart, so the last, at
        // i = 229, is one minute old and none lies in the future.
        std::int64_t start = now_seconds() - 230 * 60;
        for (int i = 0; i < 230; ++i) {
            // Odd steps are logins and even ones downloads. Every third event, from i = 0, belongs
            // to the second member: 77 of the 230. For i = 8 the member fetches package-1.zip.
            bool login = i % 2 != 0;
            std::string detail = login ? std::string("Signed in from demo desktop")
                                       : "downloads/demo/package-" + std::to_string(i % 7) + ".zip";
            ctx.db.prepare("INSERT INTO audit (user_id, action, detail, created) VALUES (?, ?, ?, ?)")
                .with(i % 3 ? member : second, login ? "login" : "file_access", detail,
                      static_cast<std::int64_t>(start + i * 60))
                .run();
        }
        tx.commit();
    }
    return second_password;
}

}  // namespace oxle::server
