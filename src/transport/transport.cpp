#include "transport/transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#ifdef _WIN32
#include <cstdlib>
#else
#include <unistd.h>
#endif

#include "state/version.hpp"
#include "transport/endpoints.hpp"
#include "transport/request_body.hpp"
#include "transport/url.hpp"

namespace oxle {
namespace {

// Set while this thread sends a sign-out, which a stop does not end.
thread_local bool signing_out = false;

// Outside hosts may redirect a download this many times.
constexpr int MAX_REDIRECTS = 10;

// The result points into the argument's characters, so it must not outlive them.
std::string_view trim_space(std::string_view s) {
    auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The absolute URL a Location header points at, or nothing if it cannot be
// understood.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    // Setting a second URL on the same handle resolves it against the first: a base path of /a/b
    // with the location c gives /a/c. Any scheme is accepted here, since the caller checks it.
    CURLU* url = curl_url();
    if (!url) return std::nullopt;
    std::optional<std::string> out;
    if (curl_url_set(url, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
            out = text;
        }
        // The text was allocated by libcurl and must be released by it, after the copy into out. A
        // null pointer is fine.
        curl_free(text);
    }
    curl_url_cleanup(url);
    return out;
}

}  // namespace

bool usable_user(const Json& user) {
    if (!user.is_object()) return false;
    auto id = user.find("id");
    if (id == user.end()) return false;
    // The id names the account's folder: a text or a whole number, never empty.
    if (id->is_string()) return !id->get_ref<const std::string&>().empty();
    return id->is_number_integer() || id->is_number_unsigned();
}

const char* status_message(int status) {
    switch (status) {
        case 401:
            return "Your session expired or was revoked. Sign in again.";
        case 403:
            return "Access denied.";
        case 404:
            return "The requested item was not found.";
        case 429:
            return "Server request limit reached. Please wait before retrying.";
        default:
            return "Server request failed.";
    }
}

std::string device_label(std::string_view name) {
    // host_name returns an empty string when it fails, so a sign-in still carries a label.
    if (name.empty()) return "Oxle desktop";
    return first_characters(name, 80);
}

std::string host_name() {
#ifdef _WIN32
    const char* name = std::getenv("COMPUTERNAME");
    return name ? name : "";
#else
    char buffer[256] = {};
    // One byte of the zeroed buffer is held back, so the name stays terminated even if it was cut
    // to fit.
    if (gethostname(buffer, sizeof buffer - 1) != 0) return "";
    return buffer;
#endif
}

std::optional<std::string> SharedText::get() const {
    // The caller gets its own copy, made under the lock, so a later set on another thread cannot
    // change it.
    std::lock_guard<std::mutex> guard(mutex_);
    return value_;
}

void SharedText::set(std::optional<std::string> value) {
    std::lock_guard<std::mutex> guard(mutex_);
    value_ = std::move(value);
}

// Inside the initialiser the argument is the parameter, not the member of the same name; the
// member holds what validate_origin returns.
Transport::Transport(std::string_view origin) : origin(validate_origin(origin)) {}

void Transport::use_ca_file(const std::filesystem::path& pem_file) {
    ca_file_.set(pem_file.string());
}

// Decides whether a request may carry the token. The scheme must match as well as the host part,
// so http and https on one host count as different, and a URL without a host is never our own.
bool Transport::is_own(std::string_view url) const {
    UrlParts target = split_url(url);
    UrlParts mine = split_url(origin);
    return target.has_netloc && target.scheme == mine.scheme && target.netloc == mine.netloc;
}

std::unique_ptr<Response> Transport::start(const std::string& url, const std::string& method,
                                           const std::string* json_text, std::optional<std::string_view> raw,
                                           std::chrono::milliseconds timeout, bool send_token) {
    if (offline.load()) throw ApiError(0, OFFLINE_MESSAGE);
    if (stopping_.load() && !signing_out) throw Cancelled();
    // The last guard for the token: a dot segment could make an own request
    // reach a path outside the API (callers refuse these earlier with their
    // own message).
    if (send_token && has_dot_segment(split_url(url).path)) throw ApiError(0, INVALID_PATH_MESSAGE);
    RequestPlan plan;
    plan.url = url;
    plan.method = method;
    plan.timeout = timeout;
    // An upload's chunk may rightly take long on a slow link; it is paced
    // and cancelled by its job instead.
    if (!raw) plan.deadline = std::chrono::steady_clock::now() + call_deadline.load();
    if (!signing_out) plan.stop = [this] { return stopping_.load(); };
    plan.ca_file = ca_file_.get();
    plan.headers.push_back(std::string("User-Agent: ") + USER_AGENT_PRODUCT + "/" + VERSION);
    plan.headers.push_back("Accept-Encoding: identity");
    // libcurl would otherwise announce large bodies and wait for a go-ahead.
    plan.headers.push_back("Expect:");
    if (send_token) {
        if (auto held = token.get()) plan.headers.push_back("Authorization: Bearer " + *held);
    }
    if (json_text) {
        plan.payload = *json_text;
        plan.headers.push_back("Content-Type: application/json");
    } else if (raw) {
        plan.borrowed_payload = raw;
        plan.headers.push_back("Content-Type: application/octet-stream");
    } else {
        // A bodiless POST carries no form content type either.
        plan.headers.push_back("Content-Type:");
    }
    return Response::send(std::move(plan));
}

std::unique_ptr<Response> Transport::_open(const std::string& url, const std::string& method,
                                           const std::optional<Json>& body, std::chrono::milliseconds timeout,
                                           std::optional<std::string_view> raw) {
    std::optional<std::string> payload;
    if (body) {
        payload = request_body_text(*body);
        // A JSON body takes precedence over raw bytes when both are given.
        raw.reset();
    }
    // Requests to our own origin never follow a redirect, so the token never
    // travels anywhere else; other hosts may redirect, but only to https.
    const bool own = is_own(url);
    // Ownership was settled by the first URL and is not worked out again per hop, so another host
    // that redirects to our origin still gets a request without the token.
    std::string current = url;
    std::string current_method = method;
    for (int hop = 0;; ++hop) {
        auto response = start(current, current_method, payload ? &*payload : nullptr, raw, timeout, own);
        const int status = response->status();
        if (!own && status >= 300 && status < 400) {
            // A 3xx reply without a Location, such as 304, falls through and is reported as a
            // failure.
            if (auto location = response->header("Location")) {
                auto target = resolve_location(current, *location);
                if (!target || split_url(*target).scheme != "https") {
                    throw ApiError(status, "Refused an insecure download redirect.");
                }
                // Hops 0 to 9 are followed, which makes ten redirects; an eleventh is reported by
                // its status.
                if (hop < MAX_REDIRECTS) {
                    // Ends the old transfer before the next one is opened.
                    response.reset();
                    current = *target;
                    // These cases go on as a GET without a body, while 307 and 308 repeat the
                    // method and body unchanged.
                    if (status == 303 || ((status == 301 || status == 302) && current_method == "POST")) {
                        current_method = "GET";
                        payload.reset();
                        raw.reset();
                    }
                    continue;
                }
            }
        }
        // For our own origin this includes every 3xx reply.
        if (status >= 300) fail_with_status(*response);
        return response;
    }
}

// Always throws. The server's own "detail" text is preferred over the fixed message, but only if
// the body is a JSON object with a string there. A body cut at the limit usually fails to parse
// and leaves the fixed message.
void Transport::fail_with_status(Response& response) const {
    const int status = response.status();
    std::string message = status_message(status);
    try {
        std::string text = response.read_up_to(ERROR_BODY_LIMIT);
        Json reply = parse_json_limited(text);
        if (reply.is_object()) {
            auto detail = reply.find("detail");
            if (detail != reply.end() && detail->is_string()) {
                message = first_characters(detail->get_ref<const std::string&>(), DETAIL_LIMIT_CHARS);
            }
        }
    } catch (const std::exception&) {
        // Unreadable or not the JSON we look for: the status message stands.
    }
    response.close();
    // Thrown outside the try block, which would otherwise swallow it.
    throw ApiError(status, message);
}

std::optional<Json> Transport::api(const std::string& path, const std::string& method,
                                   const std::optional<Json>& body) {
    if (path.rfind("/api/v2/", 0) != 0 || has_control_or_blank(path) || split_url(path).has_netloc ||
        has_dot_segment(path)) {
        throw ApiError(0, INVALID_PATH_MESSAGE);
    }
    auto response = _open(origin + path, method, body, REQUEST_TIMEOUT);
    std::string text = response->read_up_to(API_LIMIT + 1);
    const int status = response->status();
    response->close();
    if (text.size() > API_LIMIT) throw ApiError(status, "API response is too large.");
    if (text.empty()) return std::nullopt;
    return parse_reply(text, status);
}

Json parse_reply(std::string_view text, int status) {
    try {
        return parse_json_limited(text);
    } catch (const std::exception&) {
        // The parser's own text quotes the server's bytes over several
        // lines; the member gets one sentence instead.
        throw ApiError(status, UNREADABLE_REPLY_MESSAGE);
    }
}

std::optional<Json> Transport::api_list(const std::string& path, std::optional<std::uint64_t>& total) {
    total.reset();
    if (path.rfind("/api/v2/", 0) != 0 || has_control_or_blank(path) || split_url(path).has_netloc) {
        throw ApiError(0, "Invalid API path.");
    }
    auto response = _open(origin + path, "GET", std::nullopt, REQUEST_TIMEOUT);
    std::string text = response->read_up_to(API_LIMIT + 1);
    const int status = response->status();
    const std::optional<std::string> count = response->header("X-Total-Count");
    response->close();
    if (text.size() > API_LIMIT) throw ApiError(status, "API response is too large.");
    // Only a plain decimal count is taken; anything else reads as no count.
    if (count && !count->empty() && count->size() <= 18 &&
        count->find_first_not_of("0123456789") == std::string::npos)
        total = std::stoull(*count);
    if (text.empty()) return std::nullopt;
    return parse_json_limited(text);
}

Json Transport::login(const std::string& username, const std::string& password,
                      const std::string& invitation) {
    Json body = Json::object();
    body["username"] = ascii_lower(trim_space(username));
    body["password"] = password;
    body["device"] = device_label(host_name());
    std::string endpoint = endpoints::LOGIN;
    // A join code of blanks still joins (with an empty code), so the server
    // refuses it instead of the client quietly signing in another way.
    if (!invitation.empty()) {
        body["invitation"] = std::string(trim_space(invitation));
        endpoint = endpoints::INVITATION_ACCEPT;
    }
    std::optional<Json> reply = api(endpoint, "POST", body);
    body = Json();

    const Json* access = nullptr;
    const Json* session = nullptr;
    if (reply && reply->is_object()) {
        if (auto it = reply->find("access_token"); it != reply->end()) access = &*it;
        if (auto it = reply->find("session_id"); it != reply->end()) session = &*it;
    }
    // The token goes into a header: it must be plain printable text.
    bool usable = access && access->is_string() && !access->get_ref<const std::string&>().empty() &&
                  !has_control_or_blank(access->get_ref<const std::string&>()) && session &&
                  (session->is_string() || session->is_number_integer() || session->is_number_unsigned());
    if (!usable) throw ApiError(0, "The server's sign-in reply did not include a session.");
    token.set(access->get<std::string>());
    session_id.set(session->is_string() ? session->get<std::string>() : session->dump());

    try {
        std::optional<Json> user = api(endpoints::ME);
        if (!user || !usable_user(*user)) throw ApiError(0, USER_REPLY_MESSAGE);
        return std::move(*user);
    } catch (...) {
        // The session exists on the server now: end it there before the
        // token is forgotten, or it would stay open with nobody to use it.
        try {
            sign_out_on_server();
        } catch (...) {
            // The lookup's failure is the one to report.
        }
        token.reset();
        throw;
    }
}

void Transport::logout() {
    if (!token.has_value()) {
        session_id.reset();
        return;
    }
    try {
        sign_out_on_server();
    } catch (...) {
        token.reset();
        session_id.reset();
        throw;
    }
    token.reset();
    session_id.reset();
}

void Transport::sign_out_on_server() {
    struct Exempt {
        Exempt() { signing_out = true; }
        ~Exempt() { signing_out = false; }
    } exempt;
    api(endpoints::LOGOUT, "POST");
}

}  // namespace oxle
