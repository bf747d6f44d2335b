// Collections: named lists of game ids that belong to one account.
#include "http.hpp"

namespace oxle::server {

namespace {

constexpr std::size_t MAX_NAME_BYTES = 200;
constexpr std::size_t MAX_GAMES = 10000;

json collection_record(std::int64_t id, const std::string& name, const std::string& games) {
    json list = json::array();
    try {
        list = json::parse(games);  // written by this server only
    } catch (const json::exception&) {
    }
    return json{{"id", id}, {"name", name}, {"games", list}};
}

void list_collections(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    Caller caller = authenticate(ctx, req);
    json list = json::array();
    auto lock = ctx.db.lock();
    auto stmt = ctx.db.prepare("SELECT id, name, games FROM collections WHERE user_id = ? ORDER BY id");
    stmt.with(caller.user_id);
    while (stmt.step()) list.push_back(collection_record(stmt.integer(0), stmt.text(1), stmt.text(2)));
    send_json(res, list);
}

void put_collection(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    Caller caller = authenticate(ctx, req);
    std::int64_t id = id_param(req);
    json body = body_object(req);
    std::string name = string_member(body, "name");
    if (name.find_first_not_of(" \t\r\n") == std::string::npos)
        throw HttpError(400, "Give the collection a name.");
    if (name.size() > MAX_NAME_BYTES) throw HttpError(400, "Collection names are limited to 200 bytes.");
    json games = json::array();
    if (auto it = body.find("games"); it != body.end() && !it->is_null()) {
        if (!it->is_array()) throw HttpError(400, "\"games\" must be a list of game ids.");
        if (it->size() > MAX_GAMES) throw HttpError(400, "A collection holds at most 10000 games.");
        for (const auto& game : *it) {
            if (!game.is_string() || game.get<std::string>().empty() || game.get<std::string>().size() > 200)
                throw HttpError(400, "\"games\" must be a list of game ids.");
        }
        games = *it;
    }
    std::string stored = games.dump();
    auto lock = ctx.db.lock();
    if (id == 0) {
        ctx.db.prepare("INSERT INTO collections (user_id, name, games) VALUES (?, ?, ?)")
            .with(caller.user_id, name, stored)
            .run();
        send_json(res, collection_record(ctx.db.last_id(), name, stored), 201);
        return;
    }
    ctx.db.prepare("UPDATE collections SET name = ?, games = ? WHERE id = ? AND user_id = ?")
        .with(name, stored, id, caller.user_id)
        .run();
    if (ctx.db.changes() == 0) throw HttpError(404, "Collection not found.");
    send_json(res, collection_record(id, name, stored));
}

void delete_collection(Context& ctx, const httplib::Request& req, httplib::Response& res) {
    Caller caller = authenticate(ctx, req);
    std::int64_t id = id_param(req);
    auto lock = ctx.db.lock();
    ctx.db.prepare("DELETE FROM collections WHERE id = ? AND user_id = ?").with(id, caller.user_id).run();
    if (ctx.db.changes() == 0) throw HttpError(404, "Collection not found.");
    send_empty(res);
}

}  // namespace

void add_collection_routes(httplib::Server& server, Context& ctx) {
    Context* c = &ctx;
    route(server, "GET", "/api/v2/collections",
          [c](const auto& req, auto& res) { list_collections(*c, req, res); });
    route(server, "PUT", R"(/api/v2/collections/([^/]+))",
          [c](const auto& req, auto& res) { put_collection(*c, req, res); });
    route(server, "DELETE", R"(/api/v2/collections/([^/]+))",
          [c](const auto& req, auto& res) { delete_collection(*c, req, res); });
}

}  // namespace oxle::server
