#pragma once
// An open HTTP response whose body the caller pulls in steps. The transfer
// only moves while the caller reads: libcurl is paused once a bounded amount
// is waiting, so a slow reader (a paused job, a speed limit) never makes the
// client hold more than about one receive buffer in memory.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxle {

// What to send. `headers` are complete "Name: value" lines.
struct RequestPlan {
    std::string url;
    std::string method = "GET";
    // The body: bytes the response keeps, or (when `payload` is empty) bytes
    // the caller keeps valid until the response is closed, sent without a copy.
    std::optional<std::string> payload;
    std::optional<std::string_view> borrowed_payload;
    std::vector<std::string> headers;
    // The longest wait for any byte (idle time).
    std::chrono::milliseconds timeout{30000};
    // When the whole exchange must be over, however steadily bytes trickle
    // in; none for no overall bound. Reached before the headers, the server
    // counts as unreachable; after them, reading fails with a time-out.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Asked at least every tenth of a second while waiting on the network;
    // once true, the exchange ends and waiting throws Cancelled.
    std::function<bool()> stop;
    std::optional<std::string> ca_file;
};

// A reply whose body was shorter or longer than its Content-Length.
class BodyLengthError : public std::runtime_error {
  public:
    BodyLengthError(const char* message, bool short_body)
        : std::runtime_error(message), short_body(short_body) {}
    const bool short_body;
};

class Response {
  public:
    // Sends `plan` and waits until the final reply's status and headers have
    // arrived (redirects are never followed here). Nothing answering, or a
    // failure before the status line, throws ApiError with status 0 and the
    // unreachable message; a failure after it throws std::runtime_error.
    static std::unique_ptr<Response> send(RequestPlan plan);

    ~Response();
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

    // The HTTP status of the final reply.
    int status() const { return status_; }
    // The URL this response came from.
    const std::string& url() const { return url_; }
    // The first value of header `name` (compared without case), if present.
    std::optional<std::string> header(std::string_view name) const;

    // Copies up to `size` body bytes into `out`: whatever has arrived,
    // waiting only while nothing has, so a trickling server never holds the
    // caller longer than its next byte; 0 once the body has ended. A body that ends shorter or longer than
    // its Content-Length throws BodyLengthError once its bytes have been read; any other transfer failure
    // throws std::runtime_error with the HTTP client's own text.
    std::size_t read(char* out, std::size_t size);
    // Reads until the body ends or `limit` bytes are held; never more.
    std::string read_up_to(std::size_t limit);
    // Replaces the overall deadline (none: no bound) for the rest of the body.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
    // Also ends the exchange (as RequestPlan::stop) once `stop` is true.
    void stop_when(std::function<bool()> stop) { extra_stop_ = std::move(stop); }
    // Ends the transfer; further reads return 0. Also done by the destructor.
    void close();

  private:
    struct Curl;
    explicit Response(RequestPlan&& plan);

    // Drives the transfer until `ready()` or the transfer ends.
    template <class Ready>
    void drive(Ready ready);
    bool pending_empty() const { return pending_pos_ >= pending_.size(); }
    void finish(int code);
    // Throws for a failed transfer, and for a body that ended at another
    // length than the one declared.
    void raise_if_failed() const;

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    static int on_debug(void* handle, int type, char* data, std::size_t size, void* self);

    std::unique_ptr<Curl> curl_;
    std::string url_;
    std::chrono::milliseconds timeout_;
    std::chrono::steady_clock::time_point activity_;  // the last byte received or sent
    long long delivered_ = 0;                         // request bytes the server has taken
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::function<bool()> stop_;
    std::function<bool()> extra_stop_;
    bool stopped_ = false;

    int status_ = 0;  // of the header block being read, then the final one
    bool status_seen_ = false;
    bool headers_done_ = false;
    std::vector<std::pair<std::string, std::string>> headers_;

    std::vector<char> pending_;  // received, not yet read
    std::size_t pending_pos_ = 0;
    bool paused_ = false;
    bool done_ = false;
    int result_ = 0;  // CURLcode once done
    bool timed_out_ = false;
    bool closed_ = false;
    std::uint64_t received_ = 0;             // body bytes handed over by libcurl
    std::optional<std::uint64_t> declared_;  // the final reply's Content-Length
    bool excess_ = false;                    // more came than was declared
};

}  // namespace oxle
