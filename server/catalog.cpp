// The catalogue of games and the server documents behind it.
#include "documents.hpp"

namespace oxle::server {

// Revision and body come from one row read under the lock, so they belong together. An empty
// result means that no row has this name.
std::optional<Document> load_document(Context& ctx, const std::string& name) {
    auto lock = ctx.db.lock();
    auto stmt = ctx.db.prepare("SELECT revision, body FROM documents WHERE name = ?");
    stmt.with(name);
    if (!stmt.step()) return std::nullopt;
    return Document{stmt.integer(0), stmt.text(1)};
}

// A new name starts at revision 1 and a stored revision 4 becomes 5, even when the body is
// unchanged. It opens its own transaction, and SQLite refuses a BEGIN inside another, so don't
// call it while a Transaction is open.
std::int64_t store_document(Context& ctx, const std::string& name, const json& value) {
    auto lock = ctx.db.lock();
    // Taken before the revision is read, so no other connection can write between the read and the
    // upsert and lead to the same number twice.
    Transaction tx(ctx.db);
    std::int64_t revision = 1;
    auto current = ctx.db.prepare("SELECT revision FROM documents WHERE name = ?");
    if (current.with(name).step()) revision = current.integer(0) + 1;
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default would throw.
    ctx.db
        .prepare(
            "INSERT INTO documents (name, revision, body, updated) VALUES (?, ?, ?, ?) "
            "ON CONFLICT(name) DO UPDATE SET revision = excluded.revision, body = excluded.body, "
            "updated = excluded.updated")
        .with(name, revision, value.dump(2, ' ', false, json::error_handler_t::replace), now_seconds())
        .run();
    tx.commit();
    return revision;
}

namespace {

void get_catalog(Context& ctx, const Request& req, Response& res) {
    authenticate(ctx, req);
    auto doc = load_document(ctx, "catalog");
    res.status = 200;
    // Before a catalogue is stored, clients get a valid empty list instead of an error.
    res.set_content(doc ? doc->body : std::string("{\n  \"games\": []\n}"), "application/json");
}

}  // namespace

void add_catalog_routes(Router& server, Context& ctx) {
    // The handler keeps this pointer, so the context must outlive the router.
    Context* c = &ctx;
    route(server, "GET", "/api/v2/catalog", [c](const auto& req, auto& res) { get_catalog(*c, req, res); });
}

}  // namespace oxle::server
