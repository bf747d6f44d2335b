/*
 * Finds the route for a method and path, runs its handler with failures turned into JSON errors,
 * and gives handlers shared ways to identify the caller, read JSON bodies, send answers and record
 * audit events. Handlers refuse a request by throwing HttpError, which run_handler catches and
 * passes to send_error. A bearer token is looked up by its hash in the session cache first and in
 * the database after a miss. Error text for the log and details for the audit table pass through
 * escape_controls before they are written.
 */
#include "http.hpp"

#include "crypto.hpp"
#include "log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace oxle::server {

namespace {
constexpr int MAX_DEPTH = 64;

// Not derived from json::exception, so body_object can tell excessive nesting from malformed JSON
// and word the two answers differently.
struct TooDeep : std::runtime_error {
    TooDeep() : std::runtime_error("JSON nesting is too deep.") {}
};
}  // namespace

std::string Request::get_param_value(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

std::string Request::header(const std::string& name) const {
    // The size test must come first: std::equal reads as many characters of `name` as `key` has.
    // The casts to unsigned char matter too, since tolower is undefined for negative values.
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return value;
    return {};
}

void Response::set_content(std::string text, std::string type) {
    body = std::move(text);
    content_type = std::move(type);
}

void Response::set_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
}

// From here the response owns `fd`; if the handler fails later, send_error closes it.
void Response::send_file(int fd, std::uint64_t offset, std::uint64_t length, std::string type) {
    file_fd = fd;
    file_offset = offset;
    file_length = length;
    content_type = std::move(type);
    body.clear();
}

const Route* Router::find(const std::string& method, const std::string& path,
                          std::vector<std::string>& matches, bool& path_known) const {
    path_known = false;
    std::smatch found;
    for (const Route& r : routes_) {
        // A literal route is settled by string comparison alone. For the others the cheap prefix
        // test runs first, and the expression only when the prefix fits, which also fills `found`.
        if (!r.literal.empty() ? path != r.literal
                               : path.compare(0, r.prefix.size(), r.prefix) != 0 ||
                                     !std::regex_match(path, found, r.pattern))
            continue;
        // Set before the method is compared, so a path registered only for GET and asked for with
        // POST returns null with `path_known` true. The search goes on, as a later route may have
        // the same path with the right method.
        path_known = true;
        if (r.method != method) continue;
        if (r.literal.empty())
            matches.assign(found.begin(), found.end());
        else
            matches.assign(1, path);
        return &r;
    }
    return nullptr;
}

void send_error(Response& res, int status, const std::string& message, int retry_after) {
    // A handler may fail after send_file, so the descriptor is closed here and reset to -1 to keep
    // it from being sent or closed again. Headers already set stay, which lets get_file attach
    // Content-Range to its 416.
    if (res.file_fd >= 0) ::close(res.file_fd);
    res.file_fd = -1;
    send_json(res, json{{"detail", message}}, status);
    if (retry_after > 0) res.set_header("Retry-After", std::to_string(retry_after));
}

bool run_handler(const Handler& handler, const Request& req, Response& res) {
    // HttpError derives from std::exception, so its clause must stay ahead of the general one, or
    // every deliberate refusal would become a 500.
    try {
        handler(req, res);
        return true;
    } catch (const HttpError& error) {
        send_error(res, error.status, error.what(), error.retry_after);
    } catch (const StorageFull& full) {
        send_error(res, 507, full.what());
    } catch (const std::exception& error) {
        // The reason goes to the operator's log, never to the caller.
        log_message(iso_time(now_seconds()) + " error: " + req.method + ' ' + escape_controls(req.path) +
                    ": " + escape_controls(error.what()));
        send_error(res, 500, "The server could not complete the request.");
    }
    return false;
}

namespace {
// Most paths are plain text: compared as such, they cost no regular expression.
std::string literal_of(const char* pattern) {
    // One special character is enough to rule a pattern out, even a lone '.', so "/api/v2/files"
    // is kept as a literal while a path with a dot goes through the expression.
    std::string p = pattern;
    return p.find_first_of("()[]{}.*+?|^$\\") == std::string::npos ? p : std::string();
}

// The plain text every match of `pattern` begins with.
std::string prefix_of(const char* pattern) {
    std::string p = pattern;
    if (p.find('|') != std::string::npos) return {};  // an alternative may begin otherwise
    // For example, "/a/(x)" gives "/a/", and "/ab?c" gives "/a" because the b may be absent. A '+'
    // takes nothing away, as its character must occur at least once.
    std::size_t special = p.find_first_of("()[]{}.*+?^$\\");
    std::string prefix = p.substr(0, special);
    // A quantifier makes the character before it optional.
    if (special != std::string::npos && std::string("?*{").find(p[special]) != std::string::npos &&
        !prefix.empty())
        prefix.pop_back();
    return prefix;
}

// The expression is compiled once, at registration, so a malformed pattern throws std::regex_error
// there and not during a request.
Route route_for(const char* method, const char* pattern, std::size_t max_body) {
    Route r;
    r.method = method;
    r.literal = literal_of(pattern);
    r.pattern = std::regex(pattern);
    r.prefix = prefix_of(pattern);
    r.max_body = max_body;
    return r;
}
}  // namespace

void route(Router& router, const char* method, const char* pattern, Handler handler, std::size_t max_body) {
    Route r = route_for(method, pattern, max_body);
    r.handler = std::move(handler);
    router.add(std::move(r));
}

void offloaded_route(Router& router, const char* method, const char* pattern, Handler check, Handler work,
                     std::size_t max_body, bool open) {
    Route r = route_for(method, pattern, max_body);
    r.open = open;
    r.handler = std::move(check);
    r.offloaded = std::move(work);
    router.add(std::move(r));
}

void streamed_route(Router& router, const char* method, const char* pattern, SinkOpener open,
                    std::size_t max_body) {
    Route r = route_for(method, pattern, max_body);
    r.stream = std::move(open);
    router.add(std::move(r));
}

Caller authenticate(Context& ctx, const Request& req) {
    static const std::string prefix = "Bearer ";
    std::string header = req.header("Authorization");
    // The `<=` also refuses a header that holds the prefix and no token after it.
    if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0)
        throw HttpError(401, "Sign in to continue.");
    std::string token_hash = sha256_hex(std::string_view(header).substr(prefix.size()));
    std::int64_t now = now_seconds();
    auto session = ctx.sessions.find(token_hash, now);
    if (!session) {
        // Read before the query and handed to store with the entry: a version read afterwards
        // could not reveal a session change made while the query ran.
        std::uint64_t version = ctx.sessions.version();
        auto lock = ctx.db.lock();
        auto stmt = ctx.db.prepare(
            "SELECT s.id, u.id, u.username, u.role, s.expires FROM sessions s JOIN users u ON u.id = "
            "s.user_id "
            "WHERE s.token_hash = ? AND s.revoked = 0 AND s.expires > ? AND u.enabled = 1");
        stmt.with(token_hash, now);
        // An unknown token, a revoked or expired session and a disabled user all yield no row, so
        // the caller gets the same answer for each.
        if (!stmt.step()) throw HttpError(401, "Your session expired or was revoked. Sign in again.");
        // The values follow the column order of the SELECT; change both together.
        session = SessionCache::Entry{stmt.integer(0), stmt.integer(1), stmt.text(2), stmt.text(3),
                                      stmt.integer(4)};
        ctx.sessions.store(token_hash, *session, version);
    }
    Caller caller;
    caller.session_id = session->session_id;
    caller.user_id = session->user_id;
    caller.username = std::move(session->username);
    caller.role = std::move(session->role);
    // Set before any role check, so a request that require_admin refuses still carries its
    // caller's id.
    req.user_id = caller.user_id;
    return caller;
}

Caller require_admin(Context& ctx, const Request& req) {
    Caller caller = authenticate(ctx, req);
    // The final `true` ignores the detail when looking for a recent event, so trying many
    // different paths still records one refusal per period.
    if (!caller.admin()) {
        // Worth an administrator's notice, once in ten minutes per member so it cannot flood the audit.
        audit_unless_recent(ctx, caller.user_id, "admin_refused",
                            "Refused " + req.method + " " + req.path + " to " + caller.username, 600, true);
        throw HttpError(403, "Administrator rights are required.");
    }
    return caller;
}

json parse_capped(const std::string& text) {
    // The outermost object or array starts at depth 0, so the 64th level arrives as depth 63 and
    // passes, and the 65th arrives as 64 and throws. Throwing during the parse stops it before
    // deeper levels are built.
    json::parser_callback_t guard = [](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= MAX_DEPTH)
            throw TooDeep();
        return true;
    };
    return json::parse(text, guard);
}

json body_object(const Request& req) {
    json body;
    try {
        body = parse_capped(req.body);
    } catch (const TooDeep&) {
        throw HttpError(400, "The request body is nested too deeply.");
    } catch (const json::exception&) {
        throw HttpError(400, "The request body is not valid JSON.");
    }
    // Text such as `[1]` or `5` is valid JSON but has no members; refusing it here lets
    // string_member and optional_string look up names directly.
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
    // A missing member and an explicit null both give the fallback, while an empty string counts
    // as given and is returned as it is.
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return fallback;
    if (!it->is_string()) throw HttpError(400, std::string("\"") + name + "\" must be text.");
    return it->get<std::string>();
}

void send_json(Response& res, const json& value, int status) {
    res.status = status;
    // With `replace`, bytes that are not valid UTF-8 become the replacement character. The default
    // would throw, and send_error calls this from inside run_handler's catch clauses, where
    // nothing would catch it.
    res.set_content(value.dump(2, ' ', false, json::error_handler_t::replace), "application/json");
}

void send_empty(Response& res) {
    res.status = 204;
    res.body.clear();
    res.content_type.clear();
}

std::int64_t id_param(const Request& req, std::size_t index) {
    if (req.matches.size() <= index) throw HttpError(404, "The requested item was not found.");
    std::string text = req.matches[index];
    // Eighteen digits reach at most 999999999999999999, which fits in 64 bits, so stoll below
    // cannot overflow. The digit check also turns away signs and spaces, which stoll would accept.
    if (text.empty() || text.size() > 18) throw HttpError(404, "The requested item was not found.");
    for (char c : text)
        if (c < '0' || c > '9') throw HttpError(404, "The requested item was not found.");
    return std::stoll(text);
}

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::string iso_time(std::int64_t seconds) {
    // Every access log line asks for the current second, and the C library
    // converts times under one process-wide lock: each thread keeps its last answer.
    thread_local std::int64_t last_seconds = -1;
    thread_local std::string last_text;
    if (seconds == last_seconds) return last_text;
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    last_seconds = seconds;
    last_text = buffer;
    return last_text;
}

std::string escape_controls(const std::string& text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            out += {'\\', 'x', hex[c >> 4], hex[c & 15]};
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            out += "\\u0085";
            ++i;
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool has_controls(const std::string& text) {
    // Every escape is longer than the bytes it replaces (one becomes four, two or three become
    // six), so the sizes are equal exactly when nothing was escaped.
    return escape_controls(text).size() != text.size();
}

void audit(Context& ctx, std::int64_t user_id, const std::string& action, const std::string& text) {
    std::string detail = escape_controls(text);
    // audit_unless_recent calls this while holding the same lock, so the code relies on a thread
    // being able to take it again.
    auto lock = ctx.db.lock();
    auto stmt = ctx.db.prepare("INSERT INTO audit (user_id, action, detail, created) VALUES (?, ?, ?, ?)");
    // An id of 0 means no user and is stored as NULL.
    if (user_id)
        stmt.bind(1, user_id);
    else
        stmt.bind_null(1);
    stmt.bind(2, action).bind(3, detail).bind(4, now_seconds());
    stmt.run();
}

void audit_unless_recent(Context& ctx, std::int64_t user_id, const std::string& action,
                         const std::string& detail, std::int64_t seconds, bool any_detail) {
    // Held across both the look-up and the insert, so two threads cannot both find nothing recent
    // and record the event twice.
    auto lock = ctx.db.lock();
    // `IS` also matches NULL with NULL, which `=` would not, so events without a user are limited
    // as well.
    auto recent = ctx.db.prepare(
        "SELECT 1 FROM audit WHERE created >= ? AND user_id IS ? AND action = ? AND (? OR detail = ?) LIMIT "
        "1");
    recent.bind(1, now_seconds() - seconds);
    if (user_id)
        recent.bind(2, user_id);
    else
        recent.bind_null(2);
    // The detail is compared in its escaped form because that is how audit stores it; the raw text
    // would miss earlier rows that contained control characters.
    recent.bind(3, action).bind(4, any_detail ? 1 : 0).bind(5, escape_controls(detail));
    if (recent.step()) return;
    audit(ctx, user_id, action, detail);
}

}  // namespace oxle::server
