#pragma once
// Request plumbing shared by the areas: our own request and response types,
// the routing table, JSON in and out, errors as {"detail": ...}, and who is
// calling. Nothing here names the HTTP library underneath.
#include "server.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace oxle::server {

using json = nlohmann::ordered_json;

struct Request {
    std::string method;
    std::string path;                           // decoded, without the query
    std::map<std::string, std::string> params;  // decoded query parameters
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<std::string> matches;  // [0]: the path, then the route's captures
    std::string remote_address;
    // Who the request turned out to come from, for the access log.
    mutable std::int64_t user_id = 0;

    bool has_param(const std::string& name) const { return params.count(name) != 0; }
    std::string get_param_value(const std::string& name) const;
    // The first header of that name (case-insensitive), or empty.
    std::string header(const std::string& name) const;
};

struct Response {
    int status = 200;
    std::string body;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    // A file answer: the server sends `file_length` bytes from `file_offset`
    // of this open descriptor, which it then owns.
    int file_fd = -1;
    std::uint64_t file_offset = 0;
    std::uint64_t file_length = 0;
    // A file answer's speed ceiling in bytes a second; 0: as fast as it goes.
    std::uint64_t file_rate = 0;

    void set_content(std::string text, std::string type);
    void set_header(std::string name, std::string value);
    void send_file(int fd, std::uint64_t offset, std::uint64_t length, std::string type);
};

// Thrown inside a handler; becomes the status with {"detail": message}.
class HttpError : public std::runtime_error {
  public:
    HttpError(int status, const std::string& message, int retry_after = 0)
        : std::runtime_error(message), status(status), retry_after(retry_after) {}
    int status;
    int retry_after;  // seconds for a Retry-After header; 0: none
};

using Handler = std::function<void(const Request&, Response&)>;

// Takes a request body piece by piece as it arrives, so a large body is never
// held whole. Destroyed without `finish` when the body was cut or refused.
class BodySink {
  public:
    virtual ~BodySink() = default;
    // May throw HttpError: the rest of the body is dropped and the error answered.
    virtual void write(const char* data, std::size_t size) = 0;
    // The whole body came: answer.
    virtual void finish(const Request& req, Response& res) = 0;
};
// Runs once the headers are read. Returns the sink for the body, or null
// after putting an answer in the response (the body is then dropped); may
// throw HttpError.
using SinkOpener = std::function<std::unique_ptr<BodySink>(const Request&, Response&)>;

struct Route {
    std::string method;
    std::string literal;  // the whole path when the pattern has no captures
    std::regex pattern;
    // Runs where the request was read; for an offloaded route it only checks
    // and refuses cheaply before the costly part is queued.
    Handler handler;
    // When set, runs on the bounded pool for costly work (password hashing).
    Handler offloaded;
    std::size_t max_body = 8u << 20;
    // When set, the body goes to the sink this opens instead of `req.body`.
    SinkOpener stream;
    // What every path the pattern matches begins with, so most paths are
    // turned away without running the expression.
    std::string prefix{};
    // Takes a body without a token (sign-in and join); every other route's
    // body is refused before it is read unless the headers carry a valid token.
    bool open = false;
};

// Checks the headers' token before a body is read: the caller's id, or
// HttpError (401) to answer at once.
using Gate = std::function<std::int64_t(const Request&)>;

class Router {
  public:
    void add(Route route) { routes_.push_back(std::move(route)); }
    void set_gate(Gate gate) { gate_ = std::move(gate); }
    const Gate& gate() const { return gate_; }
    // Told of each streamed body taken whole: the caller, its bytes and the
    // seconds from its first byte to its last.
    using BodyRate = std::function<void(std::int64_t, std::uint64_t, double)>;
    void set_body_rate(BodyRate observer) { body_rate_ = std::move(observer); }
    const BodyRate& body_rate() const { return body_rate_; }
    // The route for the method and path with the captures in `matches`;
    // null when none (then `path_known` tells 405 from 404).
    const Route* find(const std::string& method, const std::string& path, std::vector<std::string>& matches,
                      bool& path_known) const;

  private:
    std::vector<Route> routes_;
    Gate gate_;
    BodyRate body_rate_;
};

// Runs a handler, turning HttpError and other failures into JSON errors;
// false when it failed.
bool run_handler(const Handler& handler, const Request& req, Response& res);
void send_error(Response& res, int status, const std::string& message, int retry_after = 0);

// Registers a handler whose HttpError and other failures become JSON errors.
void route(Router& router, const char* method, const char* pattern, Handler handler,
           std::size_t max_body = 8u << 20);
// A route whose `check` runs at once and whose `work` runs on the bounded pool
// for costly work; both may throw HttpError.
// An `open` one takes a body without a token.
void offloaded_route(Router& router, const char* method, const char* pattern, Handler check, Handler work,
                     std::size_t max_body, bool open = false);

// A route whose body is streamed to the sink `open` returns, up to `max_body` bytes.
void streamed_route(Router& router, const char* method, const char* pattern, SinkOpener open,
                    std::size_t max_body);

struct Caller {
    std::int64_t user_id = 0;
    std::string username;
    std::string role;
    std::int64_t session_id = 0;
    bool admin() const { return role == "admin"; }
};

// The caller of a request with a valid bearer token, or HttpError 401.
Caller authenticate(Context& ctx, const Request& req);
// As authenticate, and HttpError 403 unless the caller is an administrator.
Caller require_admin(Context& ctx, const Request& req);

// The body as a JSON object (nesting at most 64 levels), or HttpError 400.
json body_object(const Request& req);
// Typed members of a request body; a missing or mistyped member is a 400.
std::string string_member(const json& body, const char* name);
std::string optional_string(const json& body, const char* name, const std::string& fallback = {});

// Parses JSON from outside with the same depth cap; throws on bad input.
json parse_capped(const std::string& text);

void send_json(Response& res, const json& value, int status = 200);
void send_empty(Response& res);

// A path capture of digits as a number, or HttpError 404.
std::int64_t id_param(const Request& req, std::size_t index = 1);

std::int64_t now_seconds();
// Seconds since the epoch as "2026-12-15T07:55:00Z".
std::string iso_time(std::int64_t seconds);

// Control characters (and Unicode's line breaks) written as \xNN or \uNNNN,
// so a stored text can never start a line of its own where it is shown.
std::string escape_controls(const std::string& text);
bool has_controls(const std::string& text);

// Records an event; the detail is stored with its control characters escaped.
void audit(Context& ctx, std::int64_t user_id, const std::string& action, const std::string& detail);
// As audit, unless the same caller's same event (any detail when
// `any_detail`) was recorded in the last `seconds`: what a caller can repeat
// at will never floods the audit.
void audit_unless_recent(Context& ctx, std::int64_t user_id, const std::string& action,
                         const std::string& detail, std::int64_t seconds, bool any_detail = false);

}  // namespace oxle::server
