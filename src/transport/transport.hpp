#pragma once
// The client's only road to the network. A Transport is bound to one validated
// server origin, carries the bearer token of the current sign-in in memory,
// performs every request to the library server (and the few downloads from
// outside HTTPS hosts), and turns failures into an ApiError whose message can
// be shown unchanged.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "state/errors.hpp"
#include "state/json.hpp"
#include "state/origin.hpp"
#include "transport/response.hpp"

namespace oxle {

class Job;

// The product name of every request's user agent, before "/" and VERSION.
inline constexpr const char* USER_AGENT_PRODUCT = "OxleLibrary";
// Largest JSON reply and default largest small file: 8 MiB.
inline constexpr std::size_t API_LIMIT = 8388608;
// Bytes of an error reply read while looking for its "detail".
inline constexpr std::size_t ERROR_BODY_LIMIT = 65536;
// Characters of a server "detail" kept as the message.
inline constexpr std::size_t DETAIL_LIMIT_CHARS = 500;
// The download loop's step.
inline constexpr std::size_t DOWNLOAD_CHUNK = 32768;
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{30000};
inline constexpr std::chrono::milliseconds DOWNLOAD_TIMEOUT{20000};
// The longest a whole JSON call or small fetch may take (a download's
// headers too), however steadily a server trickles bytes to stay under the
// idle time-out.
inline constexpr std::chrono::milliseconds CALL_DEADLINE{120000};

// Uploads: sizes accepted, the longest wait for one chunk's reply, the
// largest chunk reply read, the least time one chunk takes, the interval
// between status polls, and the step in which pause and cancel are seen
// while waiting.
inline constexpr std::uint64_t UPLOAD_LIMIT = 17179869184ULL;  // 16 GiB
inline constexpr std::chrono::milliseconds UPLOAD_CHUNK_TIMEOUT{60000};
inline constexpr std::size_t UPLOAD_REPLY_LIMIT = 65536;
inline constexpr std::chrono::milliseconds UPLOAD_LEAST_CHUNK_TIME{850};
inline constexpr std::chrono::milliseconds UPLOAD_POLL_INTERVAL{1500};
inline constexpr std::chrono::milliseconds UPLOAD_WAIT_STEP{50};
// The largest chunk a server may ask for; more would let a server make the
// client hold an arbitrary amount of memory.
inline constexpr std::uint64_t UPLOAD_CHUNK_LIMIT = 1ULL << 30;

inline constexpr const char* UPLOAD_SIZE_MESSAGE = "Uploads must be non-empty and no larger than 16 GiB.";
inline constexpr const char* UPLOAD_HASH_DETAIL = "Calculating local SHA-256 before upload.";
inline constexpr const char* UPLOAD_CHECK_DETAIL = "Server is checking the uploaded file.";
inline constexpr const char* UPLOAD_FAILED_MESSAGE = "Server verification failed.";

// An upload refused before it started, or one the server's check turned down.
class UploadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* UNREACHABLE_MESSAGE =
    "Could not reach the server. Check its address and your connection.";
// A JSON call's path that is not a plain path under "/api/v2/".
inline constexpr const char* INVALID_PATH_MESSAGE = "Invalid API path.";
// What every request of an offline transport fails with.
inline constexpr const char* OFFLINE_MESSAGE = "This needs the library server. Sign in to use it.";

// The host part of an origin known when building ("scheme://host[:port]").
constexpr std::string_view origin_host(std::string_view origin) {
    if (auto scheme = origin.find("://"); scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
    origin = origin.substr(0, origin.find_first_of("/?#"));
    if (auto at = origin.rfind('@'); at != std::string_view::npos) origin.remove_prefix(at + 1);
    if (!origin.empty() && origin.front() == '[') return origin.substr(1, origin.find(']') - 1);
    return origin.substr(0, origin.find(':'));
}

// The host of the built-in public origin. Absolute URLs on it are old-style
// links into the library; it deliberately does not follow server.json.
inline constexpr std::string_view LEGACY_HOST = origin_host(OXLE_PUBLIC_ORIGIN);

// What a sign-in fails with when "/api/v2/me" does not describe an account.
inline constexpr const char* USER_REPLY_MESSAGE = "The server did not describe the signed-in account.";
// Whether a "/api/v2/me" reply is an account the client can keep: an object
// whose "id" is a non-empty text or a whole number.
bool usable_user(const Json& user);

// What a reply fails with when it is not the JSON the call expects.
inline constexpr const char* UNREADABLE_REPLY_MESSAGE = "The server sent a reply that could not be read.";
// A server reply parsed as JSON with the nesting cap; text that is not
// JSON (or nests too deep) fails with ApiError(status,
// UNREADABLE_REPLY_MESSAGE), never with the parser's own text.
Json parse_reply(std::string_view text, int status);

// The user-facing sentence for an error status (the server's "detail" may
// replace it).
const char* status_message(int status);

// The "device" sent at sign-in: `host_name` cut to its first 80 characters,
// or "Oxle desktop" when it is empty.
std::string device_label(std::string_view host_name);
// This computer's network name ("" when unknown).
std::string host_name();

// A text shared between threads, read and replaced whole.
class SharedText {
  public:
    std::optional<std::string> get() const;
    void set(std::optional<std::string> value);
    void reset() { set(std::nullopt); }
    bool has_value() const { return get().has_value(); }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> value_;
};

class Transport {
  public:
    // Validates `origin` (OriginError on refusal); signed out, no speed limit.
    explicit Transport(std::string_view origin);
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Trust only the certificate authorities in this PEM file instead of the
    // system's store. Verification stays on; tests use it to trust a
    // throwaway authority. Call before the first request.
    void use_ca_file(const std::filesystem::path& pem_file);

    // Sends one request and returns the open response once its status and
    // headers have arrived. Requests to `origin` itself carry the token and
    // never follow redirects; others follow redirects to https only and never
    // carry the token. `body` is sent as JSON, `raw` as octet-stream bytes
    // read in place: they must stay valid until the response is closed.
    // Error statuses and refused redirects throw ApiError; an unreachable
    // server throws ApiError with status 0.
    std::unique_ptr<Response> _open(const std::string& url, const std::string& method = "GET",
                                    const std::optional<Json>& body = std::nullopt,
                                    std::chrono::milliseconds timeout = REQUEST_TIMEOUT,
                                    std::optional<std::string_view> raw = std::nullopt);

    // One JSON call to the server: `path` starts with "/api/v2/" (queries are
    // part of it). Returns the parsed reply, or nothing for an empty reply.
    std::optional<Json> api(const std::string& path, const std::string& method = "GET",
                            const std::optional<Json>& body = std::nullopt);

    // As api for a GET of a list the server may cut to its newest entries:
    // `total` gets the whole count from the reply's X-Total-Count, when sent.
    std::optional<Json> api_list(const std::string& path, std::optional<std::uint64_t>& total);

    // Signs in (or joins with a non-empty invitation code) and returns the
    // user object of "/api/v2/me". The password is not kept. When the lookup
    // fails or its reply is not a usable account, the new session is signed
    // out on the server and the token forgotten before the failure goes on.
    Json login(const std::string& username, const std::string& password, const std::string& invitation = "");

    // Ends the sign-in on the server when one is held; always forgets it here,
    // then rethrows a failure of the server call.
    void logout();

    // The URL to fetch for a reference (library file address, origin API
    // path, legacy-host link or outside https URL); ApiError(0, ...) otherwise.
    std::string asset_url(const std::string& value) const;

    // The whole content of a small file; more than `maximum` bytes fails with
    // "Resource is too large.". It does not take `file_lock`: a cover that
    // trickles in must never hold up the download a job is waiting for.
    // `stop`, when given, ends the fetch (Cancelled) within a tenth of a
    // second once it is true, as a cancelled job or a closing worker needs.
    std::string small_asset(const std::string& value, std::size_t maximum = API_LIMIT,
                            const std::function<bool()>& stop = {});

    // Streams a file into `destination` through "<destination>.part", honouring
    // the job's pause and cancel and the speed limit, and reporting progress.
    // On any failure the partial file is removed and `destination` untouched.
    void download(const std::string& value, const std::filesystem::path& destination, Job& job,
                  std::optional<std::uint64_t> maximum = std::nullopt);

    // Uploads the file at `local_path` to the library path `remote_path` as
    // a verified chunked upload, as a job on the worker: local SHA-256, then
    // chunks of the server's size paced to at least 0.85 s each and to the
    // speed limit, then the server's check. Returns the server's final status
    // record. Once the server created the pending upload it is always
    // deleted again before this returns or throws (that request's failure is
    // ignored). Throws UploadError, ApiError, Cancelled or the file's
    // std::system_error. Memory stays at one chunk.
    Json upload(const std::filesystem::path& local_path, const std::string& remote_path, Job& job);

    // Ends every request of this transport that is waiting on the network,
    // within a tenth of a second, with Cancelled, and fails later ones the
    // same way; only the sign-out of a session still goes out (bounded by
    // the call deadline), so stopping never leaves a session open. A sign-in
    // the member gave up on stops its transport so its call ends at once.
    void stop_requests() { stopping_ = true; }
    bool requests_stopped() const { return stopping_.load(); }

    // Whether `url` has this transport's scheme and authority (exact text).
    bool is_own(std::string_view url) const;

    const std::string origin;
    SharedText token;
    SharedText session_id;
    // One download at a time on this transport (small fetches do not take it).
    std::mutex file_lock;
    // Speed limit of downloads and uploads in bytes per second; 0 means unlimited.
    std::atomic<std::uint64_t> limit_bps{0};
    // Set for playing installed games while the server is down: no request
    // leaves this transport; each fails at once with ApiError(0,
    // OFFLINE_MESSAGE), before any connection is made.
    std::atomic<bool> offline{false};
    // The overall bound of each call (CALL_DEADLINE); tests shorten it.
    std::atomic<std::chrono::milliseconds> call_deadline{CALL_DEADLINE};

  private:
    // `json_text` is copied into the request; `raw` is borrowed.
    std::unique_ptr<Response> start(const std::string& url, const std::string& method,
                                    const std::string* json_text, std::optional<std::string_view> raw,
                                    std::chrono::milliseconds timeout, bool send_token);
    [[noreturn]] void fail_with_status(Response& response) const;
    // asset_url before its dot-segment check.
    std::string resolve_asset(const std::string& value) const;
    // The steps of upload() after the pending upload was created.
    void upload_chunks(const std::filesystem::path& local_path, const std::string& remote_path,
                       std::uint64_t size, const std::string& id, std::uint64_t chunk_bytes, Job& job);
    Json await_verdict(const std::string& remote_path, const std::string& id, Job& job);
    // POST the sign-out with the token held, even on a stopped transport.
    void sign_out_on_server();

    SharedText ca_file_;
    std::atomic<bool> stopping_{false};
};

}  // namespace oxle
