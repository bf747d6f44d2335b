#include "transport/response.hpp"

#include <curl/curl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "state/errors.hpp"
#include "transport/transport.hpp"

namespace oxle {
namespace {

// libcurl reads up to this much per receive call; large reads are what make
// loopback and LAN downloads fast.
constexpr long RECEIVE_BUFFER = 512 * 1024;
// Once this much is waiting to be read, libcurl is paused until it is.
constexpr std::size_t PAUSE_AT = 512 * 1024;

void init_curl_once() {
    // Responses may be created on several threads; call_once makes later arrivals wait until the
    // global setup has finished.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equal_no_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, so a char above 0x7F has to be widened
               // as unsigned.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Request bytes that have left this computer: those handed to the socket
// less those still waiting in its send queue, which over a slow link can
// hold seconds' worth after the last byte was handed over.
long long bytes_delivered(CURL* easy, curl_socket_t socket) {
    curl_off_t sent = 0;
    if (curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK) return 0;
    long long delivered = sent;
#ifdef SIOCOUTQ
    int queued = 0;
    if (socket != CURL_SOCKET_BAD && ::ioctl(socket, SIOCOUTQ, &queued) == 0) delivered -= queued;
#endif
    return delivered;
}

// Notes the socket of the transfer (each response makes its own connection).
int note_socket(void* socket, curl_socket_t fd, curlsocktype) {
    *static_cast<curl_socket_t*>(socket) = fd;
    return CURL_SOCKOPT_OK;
}

// A Content-Length as a whole number; nothing when absent or not one (the
// download refuses those itself).
std::optional<std::uint64_t> declared_length(const std::optional<std::string>& header) {
    if (!header || header->empty() || header->size() > 19 ||
        !std::all_of(header->begin(), header->end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    return std::stoull(*header);
}

}  // namespace

struct Response::Curl {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    curl_socket_t socket = CURL_SOCKET_BAD;
    std::string payload;
    char error[CURL_ERROR_SIZE] = {};

    ~Curl() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
    }
};

Response::Response(RequestPlan&& plan)
    : curl_(std::make_unique<Curl>()),
      url_(plan.url),
      timeout_(plan.timeout),
      deadline_(plan.deadline),
      stop_(std::move(plan.stop)) {
    init_curl_once();
    Curl& c = *curl_;
    c.multi = curl_multi_init();
    c.easy = curl_easy_init();
    if (!c.multi || !c.easy) throw std::runtime_error("Could not start an HTTP transfer.");
    for (const auto& line : plan.headers) {
        curl_slist* grown = curl_slist_append(c.headers, line.c_str());
        if (!grown) throw std::runtime_error("Could not start an HTTP transfer.");
        c.headers = grown;
    }
    CURL* e = c.easy;
    curl_easy_setopt(e, CURLOPT_URL, plan.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // The path goes out as written: libcurl would otherwise fold "/x/../y"
    // into "/y" and send the token to a path the caller never checked.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(plan.timeout.count()));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (plan.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, plan.ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, c.headers);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, c.error);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &note_socket);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &c.socket);
    // libcurl drops bytes beyond a Content-Length and only says so in its
    // informational text, which reaches us only with the verbose output on.
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &Response::on_debug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);

    if (plan.payload) {
        c.payload = std::move(*plan.payload);
        plan.borrowed_payload = c.payload;
    }
    if (plan.borrowed_payload) {
        // libcurl reads the bytes where they are (POSTFIELDS does not copy).
        const std::string_view body = *plan.borrowed_payload;
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
        if (plan.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, plan.method.c_str());
    } else if (plan.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (plan.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, plan.method.c_str());
    }
    if (curl_multi_add_handle(c.multi, e) != CURLM_OK)
        throw std::runtime_error("Could not start an HTTP transfer.");
}

Response::~Response() = default;

std::unique_ptr<Response> Response::send(RequestPlan plan) {
    std::unique_ptr<Response> response(new Response(std::move(plan)));
    response->drive([&] { return response->headers_done_; });
    if (response->stopped_) throw Cancelled();
    if (!response->headers_done_) {
        if (response->status_seen_ && !response->timed_out_) {
            // The server answered, then sent something libcurl refused.
            response->raise_if_failed();
            throw std::runtime_error("The server's reply ended before its headers did.");
        }
        throw ApiError(0, UNREACHABLE_MESSAGE);
    }
    return response;
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers_) {
        if (equal_no_case(key, name)) return value;
    }
    return std::nullopt;
}

template <class Ready>
void Response::drive(Ready ready) {
    if (!curl_) return;
    activity_ = std::chrono::steady_clock::now();
    while (!done_ && !ready()) {
        if (paused_) {
            paused_ = false;
            CURLcode rc = curl_easy_pause(curl_->easy, CURLPAUSE_CONT);
            if (rc != CURLE_OK) {
                finish(rc);
                break;
            }
            if (ready()) break;
        }
        int running = 0;
        CURLMcode mc = curl_multi_perform(curl_->multi, &running);
        if (mc != CURLM_OK) {
            finish(CURLE_RECV_ERROR);
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(curl_->multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) finish(msg->data.result);
        }
        // A body the server takes counts as progress: over a slow uplink a
        // large chunk takes longer than the time-out before any reply can come.
        if (long long delivered = bytes_delivered(curl_->easy, curl_->socket); delivered != delivered_) {
            delivered_ = delivered;
            activity_ = std::chrono::steady_clock::now();
        }
        if (done_ || ready() || paused_) continue;
        if ((stop_ && stop_()) || (extra_stop_ && extra_stop_())) {
            stopped_ = true;
            finish(CURLE_ABORTED_BY_CALLBACK);
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto idle = now - activity_;
        if (idle >= timeout_ || (deadline_ && now >= *deadline_)) {
            timed_out_ = true;
            finish(CURLE_OPERATION_TIMEDOUT);
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_ - idle);
        if (deadline_)
            left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - now));
        // Short waits, so a stop is seen within a tenth of a second.
        int wait = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count() + 1, 1, 100));
        curl_multi_poll(curl_->multi, nullptr, 0, wait, nullptr);
    }
}

void Response::finish(int code) {
    done_ = true;
    result_ = code;
}

void Response::raise_if_failed() const {
    if (closed_) return;
    if (stopped_) throw Cancelled();
    if (result_ == CURLE_OK || result_ == CURLE_PARTIAL_FILE) {
        // Half a file is not a file: a body that stopped short of its
        // declared length (or ran past it) is a failed reply.
        if (excess_ || (declared_ && received_ > *declared_))
            throw BodyLengthError("The server sent more than the reply's declared length.", false);
        if (declared_ && received_ < *declared_)
            throw BodyLengthError("The server's reply ended before its declared length.", true);
        if (result_ == CURLE_OK) return;
    }
    if (timed_out_) throw std::runtime_error(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    if (curl_ && curl_->error[0] != '\0') throw std::runtime_error(curl_->error);
    throw std::runtime_error(curl_easy_strerror(static_cast<CURLcode>(result_)));
}

std::size_t Response::read(char* out, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        // Wait only for the first bytes: what has arrived goes back at once.
        if (pending_empty() && filled > 0) break;
        if (pending_empty() && !done_) drive([this] { return !pending_empty(); });
        if (pending_empty()) {
            // Bytes already handed over count first; a failure shows on the next read.
            if (filled == 0) raise_if_failed();
            break;
        }
        std::size_t n = std::min(size - filled, pending_.size() - pending_pos_);
        std::memcpy(out + filled, pending_.data() + pending_pos_, n);
        pending_pos_ += n;
        filled += n;
    }
    return filled;
}

// Unlike read, a failure throws at once and the bytes gathered so far are lost. Stopping at the
// limit leaves the rest of the body unread and raises nothing.
std::string Response::read_up_to(std::size_t limit) {
    std::string out;
    // Sized once from the declared length, so growing never holds two copies.
    if (auto declared = header("Content-Length");
        declared && !declared->empty() && declared->size() <= 19 &&
        std::all_of(declared->begin(), declared->end(), [](unsigned char c) { return std::isdigit(c); })) {
        // Nineteen digits always fit in 64 unsigned bits, so stoull cannot overflow. The limit
        // caps the reservation whatever length the server declares.
        out.reserve(static_cast<std::size_t>(std::min<unsigned long long>(std::stoull(*declared), limit)));
    }
    while (out.size() < limit) {
        if (pending_empty() && !done_) drive([this] { return !pending_empty(); });
        if (pending_empty()) {
            raise_if_failed();
            break;
        }
        std::size_t n = std::min(limit - out.size(), pending_.size() - pending_pos_);
        out.append(pending_.data() + pending_pos_, n);
        pending_pos_ += n;
    }
    return out;
}

void Response::close() {
    curl_.reset();
    closed_ = true;
    done_ = true;
    result_ = CURLE_OK;
    pending_.clear();
    pending_.shrink_to_fit();
    pending_pos_ = 0;
}

std::size_t Response::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* r = static_cast<Response*>(self);
    std::size_t n = size * count;
    r->activity_ = std::chrono::steady_clock::now();
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
        // A new header block (an interim 1xx reply comes before the final one).
        r->headers_.clear();
        r->status_ = 0;
        auto space = line.find(' ');
        if (space != std::string_view::npos && space + 4 <= line.size()) {
            std::string_view code = line.substr(space + 1, 3);
            if (std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); })) {
                r->status_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
            }
        }
        r->status_seen_ = true;
    } else if (trim(line).empty()) {
        if (r->status_ >= 200) {
            r->headers_done_ = true;
            r->declared_ = declared_length(r->header("Content-Length"));
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        r->headers_.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
    }
    return n;
}

std::size_t Response::on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* r = static_cast<Response*>(self);
    std::size_t n = size * count;
    r->activity_ = std::chrono::steady_clock::now();
    if (r->pending_empty()) {
        r->pending_.clear();
        r->pending_pos_ = 0;
    } else if (r->pending_.size() - r->pending_pos_ >= PAUSE_AT) {
        // Enough is waiting: libcurl keeps this piece and stops receiving
        // until the reader has caught up.
        r->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    r->pending_.insert(r->pending_.end(), data, data + n);
    r->received_ += n;
    return n;
}

int Response::on_debug(void*, int type, char* data, std::size_t size, void* self) {
    if (type != CURLINFO_TEXT) return 0;
    constexpr std::string_view EXCESS = "Excess found";
    if (std::string_view(data, size).substr(0, EXCESS.size()) == EXCESS)
        static_cast<Response*>(self)->excess_ = true;
    return 0;
}

}  // namespace oxle
