#include "http.hpp"

#include "crypto.hpp"

#include <ctime>
#include <iostream>

namespace oxle::server {

namespace {
constexpr int MAX_DEPTH = 64;

struct TooDeep : std::runtime_error {
    TooDeep() : std::runtime_error("JSON nesting is too deep.") {}
};

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, json{{"detail", message}}, status);
}
}  // namespace

void route(httplib::Server& server, const char* method, const char* pattern, Handler handler) {
    auto wrapped = [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        try {
            handler(req, res);
        } catch (const HttpError& error) {
            send_error(res, error.status, error.what());
        } catch (const std::exception& error) {
            // The reason goes to the operator's log, never to the caller.
            std::cerr << "error: " << req.method << ' ' << req.path << ": " << error.what() << std::endl;
            send_error(res, 500, "The server could not complete the request.");
        }
    };
    std::string m = method;
    if (m == "GET")
        server.Get(pattern, wrapped);
    else if (m == "POST")
        server.Post(pattern, wrapped);
    else if (m == "PUT")
        server.Put(pattern, wrapped);
    else if (m == "PATCH")
        server.Patch(pattern, wrapped);
    else if (m == "DELETE")
        server.Delete(pattern, wrapped);
    else
        throw std::logic_error("unknown method " + m);
}

Caller authenticate(Context& ctx, const httplib::Request& req) {
    static const std::string prefix = "Bearer ";
    std::string header = req.get_header_value("Authorization");
    if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0)
        throw HttpError(401, "Sign in to continue.");
    std::string token_hash = sha256_hex(std::string_view(header).substr(prefix.size()));
    auto lock = ctx.db.lock();
    auto stmt = ctx.db.prepare(
        "SELECT s.id, u.id, u.username, u.role FROM sessions s JOIN users u ON u.id = s.user_id "
        "WHERE s.token_hash = ? AND s.revoked = 0 AND s.expires > ? AND u.enabled = 1");
    stmt.with(token_hash, now_seconds());
    if (!stmt.step()) throw HttpError(401, "Your session expired or was revoked. Sign in again.");
    Caller caller;
    caller.session_id = stmt.integer(0);
    caller.user_id = stmt.integer(1);
    caller.username = stmt.text(2);
    caller.role = stmt.text(3);
    return caller;
}

Caller require_admin(Context& ctx, const httplib::Request& req) {
    Caller caller = authenticate(ctx, req);
    if (!caller.admin()) throw HttpError(403, "Administrator rights are required.");
    return caller;
}

json parse_capped(const std::string& text) {
    json::parser_callback_t guard = [](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= MAX_DEPTH)
            throw TooDeep();
        return true;
    };
    return json::parse(text, guard);
}

json body_object(const httplib::Request& req) {
    json body;
    try {
        body = parse_capped(req.body);
    } catch (const TooDeep&) {
        throw HttpError(400, "The request body is nested too deeply.");
    } catch (const json::exception&) {
        throw HttpError(400, "The request body is not valid JSON.");
    }
    if (!body.is_object()) throw HttpError(400, "The request body must be a JSON object.");
    return body;
}

std::string string_member(const json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || !it->is_string())
        throw HttpError(400, std::string("The request needs \"") + name + "\" as text.");
    return it->get<std::string>();
}

std::string optional_string(const json& body, const char* name, const std::string& fallback) {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return fallback;
    if (!it->is_string()) throw HttpError(400, std::string("\"") + name + "\" must be text.");
    return it->get<std::string>();
}

void send_json(httplib::Response& res, const json& value, int status) {
    res.status = status;
    res.set_content(value.dump(2, ' ', false, json::error_handler_t::replace), "application/json");
}

void send_empty(httplib::Response& res) {
    res.status = 204;
    res.body.clear();
}

std::int64_t id_param(const httplib::Request& req, std::size_t index) {
    if (req.matches.size() <= index) throw HttpError(404, "The requested item was not found.");
    std::string text = req.matches[index];
    if (text.empty() || text.size() > 18) throw HttpError(404, "The requested item was not found.");
    for (char c : text)
        if (c < '0' || c > '9') throw HttpError(404, "The requested item was not found.");
    return std::stoll(text);
}

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::string iso_time(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

void audit(Context& ctx, std::int64_t user_id, const std::string& action, const std::string& detail) {
    auto lock = ctx.db.lock();
    auto stmt = ctx.db.prepare("INSERT INTO audit (user_id, action, detail, created) VALUES (?, ?, ?, ?)");
    if (user_id)
        stmt.bind(1, user_id);
    else
        stmt.bind_null(1);
    stmt.bind(2, action).bind(3, detail).bind(4, now_seconds());
    stmt.run();
}

}  // namespace oxle::server
