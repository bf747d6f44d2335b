#pragma once
// Request plumbing shared by the areas: JSON in and out, errors as
// {"detail": ...}, and who is calling.
#include "server.hpp"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace oxle::server {

using json = nlohmann::ordered_json;

// Thrown inside a handler; becomes the status with {"detail": message}.
class HttpError : public std::runtime_error {
  public:
    HttpError(int status, const std::string& message) : std::runtime_error(message), status(status) {}
    int status;
};

struct Caller {
    std::int64_t user_id = 0;
    std::string username;
    std::string role;
    std::int64_t session_id = 0;
    bool admin() const { return role == "admin"; }
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Registers a handler whose HttpError and other failures become JSON errors.
void route(httplib::Server& server, const char* method, const char* pattern, Handler handler);

// The caller of a request with a valid bearer token, or HttpError 401.
Caller authenticate(Context& ctx, const httplib::Request& req);
// As authenticate, and HttpError 403 unless the caller is an administrator.
Caller require_admin(Context& ctx, const httplib::Request& req);

// The body as a JSON object (nesting at most 64 levels), or HttpError 400.
json body_object(const httplib::Request& req);
// Typed members of a request body; a missing or mistyped member is a 400.
std::string string_member(const json& body, const char* name);
std::string optional_string(const json& body, const char* name, const std::string& fallback = {});

// Parses JSON from outside with the same depth cap; throws on bad input.
json parse_capped(const std::string& text);

void send_json(httplib::Response& res, const json& value, int status = 200);
void send_empty(httplib::Response& res);

// A path capture of digits as a number, or HttpError 404.
std::int64_t id_param(const httplib::Request& req, std::size_t index = 1);

std::int64_t now_seconds();
// Seconds since the epoch as "2026-12-15T07:55:00Z".
std::string iso_time(std::int64_t seconds);

void audit(Context& ctx, std::int64_t user_id, const std::string& action, const std::string& detail);

}  // namespace oxle::server
