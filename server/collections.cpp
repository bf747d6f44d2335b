// Collections: named lists of game ids that belong to one account.
#include "http.hpp"

#include <algorithm>

namespace oxle::server {

namespace {

// Bounds that keep one member's collections reply well under the client's
// 8 MiB reply cap: 50 collections of 500 ids of at most 128 bytes each come
// to under 7 MiB even with every character escaped and indented.
constexpr std::size_t MAX_NAME_BYTES = 200;
constexpr std::size_t MAX_GAMES = 500;
constexpr std::size_t MAX_ID_BYTES = 128;
constexpr std::int64_t MAX_COLLECTIONS = 50;

bool game_id_ok(const json& game) {
    if (!game.is_string()) return false;
    const auto& text = game.get_ref<const std::string&>();
    if (text.empty() || text.size() > MAX_ID_BYTES) return false;
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

json collection_record(std::int64_t id, const std::string& name, const std::string& games) {
    json list = json::array();
    try {
        // Text that does not parse leaves `list` as the empty array set above, so one such row
        // does not fail the whole reply.
        list = json::parse(games);  // written by this server only
    } catch (const json::exception&) {
    }
    return json{{"id", id}, {"name", name}, {"games", list}};
}

void list_collections(Context& ctx, const Request& req, Response& res) {
    Caller caller = authenticate(ctx, req);
    json list = json::array();
    auto lock = ctx.db.lock();
    // The lock is declared before the statement, so the statement is finalised first, while the
    // mutex is still held.
    auto stmt = ctx.db.prepare("SELECT id, name, games FROM collections WHERE user_id = ? ORDER BY id");
    stmt.with(caller.user_id);
    while (stmt.step()) list.push_back(collection_record(stmt.integer(0), stmt.text(1), stmt.text(2)));
    send_json(res, list);
}

void put_collection(Context& ctx, const Request& req, Response& res) {
    Caller caller = authenticate(ctx, req);
    std::int64_t id = id_param(req);
    json body = body_object(req);
    std::string name = string_member(body, "name");
    if (name.find_first_not_of(" \t\r\n") == std::string::npos)
        throw HttpError(400, "Give the collection a name.");
    if (name.size() > MAX_NAME_BYTES) throw HttpError(400, "Collection names are limited to 200 bytes.");
    if (has_controls(name)) throw HttpError(400, "Collection names must not hold control characters.");
    // A missing or null "games" keeps this empty array. An update writes it over the stored list,
    // so a client that only renames must send the games along.
    json games = json::array();
    if (auto it = body.find("games"); it != body.end() && !it->is_null()) {
        if (!it->is_array()) throw HttpError(400, "\"games\" must be a list of game ids.");
        // Checked before the ids, so the scan below looks at 500 elements at most.
        if (it->size() > MAX_GAMES) throw HttpError(413, "A collection holds at most 500 games.");
        if (!std::all_of(it->begin(), it->end(), game_id_ok))
            throw HttpError(400, "\"games\" must be a list of game ids of at most 128 bytes.");
        games = *it;
    }
    std::string stored = games.dump();
    // Taken after validation and held to the end. No other request can then insert between the
    // count and the insert, and last_id() and changes() still speak of this request's write, as
    // both report on the shared connection.
    auto lock = ctx.db.lock();
    // Id 0 asks for a new collection; another id replaces the name and games of an existing one.
    if (id == 0) {
        auto count = ctx.db.prepare("SELECT COUNT(*) FROM collections WHERE user_id = ?");
        count.with(caller.user_id).step();
        // With 49 collections the insert below makes the 50th; with 50 it is refused.
        if (count.integer(0) >= MAX_COLLECTIONS)
            throw HttpError(409, "You have reached the limit of 50 collections. Delete one to make another.");
        ctx.db.prepare("INSERT INTO collections (user_id, name, games) VALUES (?, ?, ?)")
            .with(caller.user_id, name, stored)
            .run();
        send_json(res, collection_record(ctx.db.last_id(), name, stored), 201);
        return;
    }
    // Matching on the owner too means another member's collection changes no row and gets the same
    // 404 as an id that does not exist. Saving identical values still counts as a change.
    ctx.db.prepare("UPDATE collections SET name = ?, games = ? WHERE id = ? AND user_id = ?")
        .with(name, stored, id, caller.user_id)
        .run();
    if (ctx.db.changes() == 0) throw HttpError(404, "Collection not found.");
    send_json(res, collection_record(id, name, stored));
}

void delete_collection(Context& ctx, const Request& req, Response& res) {
    Caller caller = authenticate(ctx, req);
    std::int64_t id = id_param(req);
    auto lock = ctx.db.lock();
    ctx.db.prepare("DELETE FROM collections WHERE id = ? AND user_id = ?").with(id, caller.user_id).run();
    // No row matched: the id is unknown, belongs to someone else or was deleted before.
    if (ctx.db.changes() == 0) throw HttpError(404, "Collection not found.");
    send_empty(res);
}

}  // namespace

void add_collection_routes(Router& server, Context& ctx) {
    // The handlers keep this pointer for as long as the routes exist, so the context must outlive
    // the router.
    Context* c = &ctx;
    route(server, "GET", "/api/v2/collections",
          [c](const auto& req, auto& res) { list_collections(*c, req, res); });
    route(server, "PUT", R"(/api/v2/collections/([^/]+))",
          [c](const auto& req, auto& res) { put_collection(*c, req, res); });
    route(server, "DELETE", R"(/api/v2/collections/([^/]+))",
          [c](const auto& req, auto& res) { delete_collection(*c, req, res); });
}

}  // namespace oxle::server
