// libmicrohttpd under our request/response types: its epoll threads read
// requests and send answers, file answers go out with sendfile, costly routes
// run on a bounded pool while their connection is suspended, and a watchdog
// cuts connections that miss their header or body deadline.
#include "http_server.hpp"

#include "http_budget.hpp"
#include "pacing.hpp"
#include "work_pool.hpp"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace oxle::server {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t NO_DEADLINE = std::numeric_limits<std::int64_t>::max();

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// One client connection, from accept to close.
struct Connection {
    int fd = -1;
    std::atomic<std::int64_t> deadline_ms{NO_DEADLINE};
    std::string address;  // counted against its address's cap when not empty
};

// One request on a connection, from its headers to the end of its answer.
struct Exchange {
    Request req;
    Response res;
    const Route* route = nullptr;
    Connection* conn = nullptr;
    Clock::time_point start = Clock::now();
    std::string logged_target;
    int refused = 0;                 // a status to answer once the body is read
    std::unique_ptr<BodySink> sink;  // a streamed route's body goes here
    bool answered = false;           // the answer is ready; any body left is dropped
    std::uint64_t streamed = 0;      // body bytes handed to the sink
    Clock::time_point first_byte{}, last_byte{};
    bool offloaded = false;
    std::atomic<bool> done{false};
    int status = 0;
    std::uint64_t bytes = 0;
    std::uint64_t acked_before = 0;
    BodyBudget* budget = nullptr;  // what the body took from it, given back at the end
    std::int64_t budget_caller = 0;
    std::size_t budget_bytes = 0;
    ~Exchange() {
        if (res.file_fd >= 0) ::close(res.file_fd);
        if (budget) budget->give_back(budget_caller, budget_bytes);
    }
};

std::uint64_t bytes_acked(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
    return info.tcpi_bytes_acked;
}

std::string address_text(const sockaddr* addr) {
    char text[INET6_ADDRSTRLEN] = "-";
    if (!addr) return text;
    if (addr->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
    else if (addr->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
    return text;
}

}  // namespace

struct HttpServer::Impl {
    const Router& router;
    HttpLimits limits;
    Log& log;
    MHD_Daemon* daemon = nullptr;
    std::unique_ptr<WorkPool> pool;
    std::unique_ptr<Pacer> pacer;  // resumes paced downloads
    std::string cert, key;         // kept alive for the library

    std::mutex mutex;                 // guards connections and stopping
    std::condition_variable changed;  // stopping was set
    std::unordered_set<Connection*> connections;
    std::map<std::string, unsigned> per_address;  // open connections from each address
    std::atomic<int> in_flight{0};
    std::condition_variable idle;  // in_flight dropped to 0
    bool stopping = false;
    std::thread watchdog;
    BodyBudget bodies{limits.body_memory, limits.caller_body_memory};
    // The listening socket handed back when accepting stops. The library's
    // event threads drop it from their epoll sets lazily, and closing it under
    // them makes the library abort, so it stays open (shut down) until the
    // daemon has stopped.
    int quiesced_fd = -1;

    Impl(const Router& r, HttpLimits l, Log& g) : router(r), limits(l), log(g) {}

    void watch();
    void begin(MHD_Connection* c, Exchange& ex, const char* url, const char* method);
    MHD_Result answer(MHD_Connection* c, Exchange& ex);
    MHD_Result send(MHD_Connection* c, Exchange& ex);
    void finish(Exchange& ex, MHD_RequestTerminationCode code);
    void open_stream(Exchange& ex);
    void admit_body(Exchange& ex);
    void stream(Exchange& ex, const char* data, std::size_t size);
    std::int64_t body_deadline(const Exchange& ex) const;
    bool trusted(const std::string& address) const {
        return std::find(limits.trusted_proxies.begin(), limits.trusted_proxies.end(), address) !=
               limits.trusted_proxies.end();
    }
    std::string client_address(MHD_Connection* c, const std::string& peer) const;
};

namespace {

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto& ex = *static_cast<Exchange*>(cls);
    ex.req.headers.emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

// With lengths, so a value with an encoded NUL arrives whole and is refused as such.
MHD_Result collect_param(void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value,
                         size_t value_size) {
    auto& ex = *static_cast<Exchange*>(cls);
    std::string name(key ? key : "", key ? key_size : 0);
    std::string text(value ? value : "", value ? value_size : 0);
    // Query values may carry secrets; only the library path is worth logging.
    ex.logged_target += ex.logged_target.find('?') == std::string::npos ? '?' : '&';
    ex.logged_target += name + "=" + (name == "path" ? text : "x");
    ex.req.params.emplace(std::move(name), std::move(text));
    return MHD_YES;
}

void on_connection(void* cls, MHD_Connection* c, void** context, MHD_ConnectionNotificationCode code) {
    auto& s = *static_cast<HttpServer::Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* conn = new Connection;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        conn->fd = info ? info->connect_fd : -1;
        conn->deadline_ms = now_ms() + s.limits.header_deadline.count() * 1000;
        info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        std::string address = address_text(info ? info->client_addr : nullptr);
        std::lock_guard lock(s.mutex);
        s.connections.insert(conn);
        *context = conn;
        // A reverse proxy carries many clients: only other addresses are capped.
        if (!s.trusted(address)) {
            unsigned& open = s.per_address[address];
            if (open >= s.limits.per_address) {
                ::shutdown(conn->fd, SHUT_RDWR);  // closed unanswered by the event loop
                if (open == 0) s.per_address.erase(address);
            } else {
                ++open;
                conn->address = std::move(address);
            }
        }
    } else if (auto* conn = static_cast<Connection*>(*context)) {
        // Called before the socket is closed, so the watchdog never touches a reused descriptor.
        std::lock_guard lock(s.mutex);
        if (!conn->address.empty()) {
            auto it = s.per_address.find(conn->address);
            if (it != s.per_address.end() && --it->second == 0) s.per_address.erase(it);
        }
        s.connections.erase(conn);
        delete conn;
        *context = nullptr;
    }
}

void on_completed(void* cls, MHD_Connection*, void** context, MHD_RequestTerminationCode code) {
    auto* ex = static_cast<Exchange*>(*context);
    if (!ex) return;
    static_cast<HttpServer::Impl*>(cls)->finish(*ex, code);
    delete ex;
    *context = nullptr;
}

MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                      const char* data, size_t* size, void** context) {
    auto& s = *static_cast<HttpServer::Impl*>(cls);
    auto* ex = static_cast<Exchange*>(*context);
    if (!ex) {
        ex = new Exchange;
        *context = ex;
        ++s.in_flight;
        s.begin(c, *ex, url, method);
        // A request refused on its headers is answered before any body is read.
        return ex->refused || ex->answered ? s.answer(c, *ex) : MHD_YES;
    }
    if (*size > 0 && ex->sink && !ex->refused && !ex->answered) {
        s.stream(*ex, data, *size);
        *size = 0;
        return MHD_YES;
    }
    if (*size > 0) {
        if (ex->answered) {
        } else if (!ex->refused && ex->req.body.size() + *size > ex->route->max_body)
            ex->refused = 413;
        else if (!ex->refused)
            ex->req.body.append(data, *size);
        *size = 0;
        return MHD_YES;
    }
    return s.answer(c, *ex);
}

}  // namespace

void HttpServer::Impl::begin(MHD_Connection* c, Exchange& ex, const char* url, const char* method) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    ex.conn = info ? static_cast<Connection*>(info->socket_context) : nullptr;
    if (ex.conn) ex.acked_before = bytes_acked(ex.conn->fd);
    info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    ex.req.remote_address = client_address(c, address_text(info ? info->client_addr : nullptr));
    ex.req.method = method ? method : "";
    ex.req.path = url ? url : "";
    ex.logged_target = ex.req.path;
    MHD_get_connection_values_n(c, MHD_GET_ARGUMENT_KIND, collect_param, &ex);
    auto headers = static_cast<std::size_t>(MHD_get_connection_values(c, MHD_HEADER_KIND, nullptr, nullptr));
    if (headers > limits.max_headers) {
        ex.refused = 431;
    } else {
        MHD_get_connection_values(c, MHD_HEADER_KIND, collect_header, &ex);
        bool known = false;
        ex.route = router.find(ex.req.method, ex.req.path, ex.req.matches, known);
        if (!ex.route) ex.refused = known ? 405 : 404;
    }
    if (!ex.refused) {
        std::string length = ex.req.header("Content-Length");
        if (!length.empty() &&
            (length.size() > 18 || length.find_first_not_of("0123456789") != std::string::npos ||
             std::stoull(length) > ex.route->max_body))
            ex.refused = 413;
    }
    if (!ex.refused) admit_body(ex);
    if (!ex.refused && !ex.answered && ex.route->stream) open_stream(ex);
    // From here the body, if any, must keep up a minimum rate; an answer being
    // computed or sent is bounded by the idle timeout instead.
    if (ex.conn) ex.conn->deadline_ms = body_deadline(ex);
}

namespace {
bool has_body(const Request& req) {
    std::string length = req.header("Content-Length");
    return !req.header("Transfer-Encoding").empty() || (!length.empty() && length != "0");
}
}  // namespace

// A body is read only for a caller whose token the headers carry (unless the
// route takes strangers) and only while the memory for it is there: every
// other body is answered at once, without reading a byte of it.
void HttpServer::Impl::admit_body(Exchange& ex) {
    if (!has_body(ex.req)) return;
    std::int64_t caller = 0;
    if (!ex.route->open && router.gate()) {
        bool known =
            run_handler([&](const Request& req, Response&) { caller = router.gate()(req); }, ex.req, ex.res);
        if (!known) {
            ex.answered = true;
            return;
        }
    }
    if (ex.route->stream) return;  // goes to its sink piece by piece, never held whole
    std::string length = ex.req.header("Content-Length");
    std::size_t bytes = ex.req.header("Transfer-Encoding").empty() ? std::stoull(length) : ex.route->max_body;
    if (!bodies.take(caller, bytes)) {
        send_error(ex.res, 503, "The server is busy receiving other requests. Try again in a moment.", 2);
        ex.answered = true;
        return;
    }
    ex.budget = &bodies;
    ex.budget_caller = caller;
    ex.budget_bytes = bytes;
}

namespace {
MHD_Result collect_forwarded(void* cls, MHD_ValueKind, const char* key, const char* value) {
    if (key && value && ::strcasecmp(key, "X-Forwarded-For") == 0) {
        auto& list = *static_cast<std::string*>(cls);
        list += (list.empty() ? "" : ",") + std::string(value);
    }
    return MHD_YES;
}

// An address in its one canonical text, or empty when it is none.
std::string canonical_address(std::string text) {
    auto begin = text.find_first_not_of(" \t");
    auto end = text.find_last_not_of(" \t");
    text = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
    in6_addr v6{};
    in_addr v4{};
    char out[INET6_ADDRSTRLEN] = {};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return ::inet_ntop(AF_INET, &v4, out, sizeof out);
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return ::inet_ntop(AF_INET6, &v6, out, sizeof out);
    return {};
}
}  // namespace

// The client behind a trusted proxy: the last address its X-Forwarded-For
// names that is not itself a trusted proxy (those before it could be forged
// by the client). Anyone else is taken at its own address.
std::string HttpServer::Impl::client_address(MHD_Connection* c, const std::string& peer) const {
    if (!trusted(peer)) return peer;
    std::string list;
    MHD_get_connection_values(c, MHD_HEADER_KIND, collect_forwarded, &list);
    std::vector<std::string> hops;
    for (std::size_t start = 0; start <= list.size() && !list.empty();) {
        std::size_t comma = std::min(list.find(',', start), list.size());
        hops.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    std::string client = peer;
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
        std::string address = canonical_address(*hop);
        if (address.empty()) break;  // not understood: the proxy answers for it
        client = address;
        if (!trusted(address)) break;
    }
    return client;
}

void HttpServer::Impl::open_stream(Exchange& ex) {
    bool opened = run_handler(
        [&ex](const Request& req, Response& res) { ex.sink = ex.route->stream(req, res); }, ex.req, ex.res);
    if (!opened || !ex.sink) {
        ex.sink.reset();
        ex.answered = true;
    }
}

void HttpServer::Impl::stream(Exchange& ex, const char* data, std::size_t size) {
    if (ex.streamed + size > ex.route->max_body) {
        ex.sink.reset();
        send_error(ex.res, 413, "The request is too large.");
        ex.answered = true;
        return;
    }
    if (ex.streamed == 0) ex.first_byte = Clock::now();
    ex.last_byte = Clock::now();
    ex.streamed += size;
    bool written =
        run_handler([&](const Request&, Response&) { ex.sink->write(data, size); }, ex.req, ex.res);
    if (!written) {
        ex.sink.reset();  // rolls back what it took
        ex.answered = true;
    }
}

std::int64_t HttpServer::Impl::body_deadline(const Exchange& ex) const {
    std::string length = ex.req.header("Content-Length");
    bool chunked = !ex.req.header("Transfer-Encoding").empty();
    if (ex.refused || (!chunked && (length.empty() || length == "0"))) return NO_DEADLINE;
    std::uint64_t bytes = chunked || ex.refused ? ex.route->max_body : std::stoull(length);
    return now_ms() + limits.header_deadline.count() * 1000 +
           static_cast<std::int64_t>(bytes * 1000 / limits.min_body_rate);
}

MHD_Result HttpServer::Impl::answer(MHD_Connection* c, Exchange& ex) {
    if (ex.offloaded) return ex.done ? send(c, ex) : MHD_YES;  // the pool resumes us when done
    if (ex.answered) return send(c, ex);
    if (ex.sink) {
        bool taken = run_handler([&ex](const Request& req, Response& res) { ex.sink->finish(req, res); },
                                 ex.req, ex.res);
        ex.sink.reset();
        // Bodies too small to tell a link's rate say nothing of it.
        if (taken && ex.streamed >= 256 * 1024 && router.body_rate())
            router.body_rate()(ex.req.user_id, ex.streamed,
                               std::chrono::duration<double>(ex.last_byte - ex.first_byte).count());
        return send(c, ex);
    }
    if (ex.refused) {
        static const std::map<int, const char*> sentences = {{404, "The requested item was not found."},
                                                             {405, "That method is not allowed here."},
                                                             {413, "The request is too large."},
                                                             {431, "The request has too many headers."}};
        send_error(ex.res, ex.refused, sentences.at(ex.refused));
        return send(c, ex);
    }
    bool passed = run_handler(ex.route->handler, ex.req, ex.res);
    if (!passed || !ex.route->offloaded) return send(c, ex);
    ex.offloaded = true;
    MHD_suspend_connection(c);
    bool queued = pool->submit([c, &ex] {
        run_handler(ex.route->offloaded, ex.req, ex.res);
        ex.done = true;
        MHD_resume_connection(c);
    });
    if (!queued) {
        send_error(ex.res, 503, "The server is busy signing in others. Try again in a moment.", 2);
        ex.done = true;
        MHD_resume_connection(c);
    }
    return MHD_YES;
}

namespace {

// A file answer under a speed ceiling: when it is ahead of its allowance the
// connection is suspended and the pacer resumes it when the time has come,
// so no event thread ever waits.
struct PacedFile {
    HttpServer::Impl* server;
    MHD_Connection* connection;
    int fd;
    std::uint64_t offset;
    std::uint64_t rate;
    Clock::time_point start = Clock::now();
};

ssize_t read_paced(void* cls, std::uint64_t pos, char* buf, size_t max) {
    auto& p = *static_cast<PacedFile*>(cls);
    std::uint64_t allowed = paced_allowance(p.rate, Clock::now() - p.start);
    std::size_t want = max;
    if (!p.server->pacer->stopped()) {
        std::uint64_t step = std::min<std::uint64_t>(max, std::max<std::uint64_t>(p.rate / 20, 4096));
        if (pos + step > allowed) {
            auto wait = std::chrono::microseconds((pos + step - allowed) * 1000000 / p.rate + 1);
            MHD_suspend_connection(p.connection);
            MHD_Connection* c = p.connection;
            p.server->pacer->at(Clock::now() + wait, [c] { MHD_resume_connection(c); });
            return 0;
        }
        want = static_cast<std::size_t>(std::min<std::uint64_t>(max, allowed - pos));
    }
    ssize_t got = ::pread(p.fd, buf, want, static_cast<off_t>(p.offset + pos));
    return got > 0 ? got : MHD_CONTENT_READER_END_WITH_ERROR;
}

void free_paced(void* cls) {
    auto* p = static_cast<PacedFile*>(cls);
    ::close(p->fd);
    delete p;
}

}  // namespace

namespace {

// Files up to this size are read whole and sent with their head in one write:
// for them a separate sendfile costs a second system call and segment.
constexpr std::uint64_t SMALL_FILE = 64 * 1024;

// Moves a small file answer's bytes into the body; false when the file did not read whole.
bool read_small_file(Response& res) {
    std::string bytes(res.file_length, '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
        ssize_t got = ::pread(res.file_fd, bytes.data() + have, bytes.size() - have,
                              static_cast<off_t>(res.file_offset + have));
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
    }
    ::close(res.file_fd);
    res.file_fd = -1;
    res.body = std::move(bytes);
    return true;
}

}  // namespace

MHD_Result HttpServer::Impl::send(MHD_Connection* c, Exchange& ex) {
    Response& res = ex.res;
    MHD_Response* r = nullptr;
    if (res.file_fd >= 0 && res.file_rate == 0 && res.file_length <= SMALL_FILE) read_small_file(res);
    if (res.file_fd >= 0 && res.file_rate > 0) {
        auto* paced = new PacedFile{this, c, res.file_fd, res.file_offset, res.file_rate};
        r = MHD_create_response_from_callback(res.file_length, 64 * 1024, read_paced, paced, free_paced);
        if (r)
            res.file_fd = -1;  // closed with the response
        else
            delete paced;
        ex.bytes = res.file_length;
    } else if (res.file_fd >= 0) {
        r = MHD_create_response_from_fd_at_offset64(res.file_length, res.file_fd,
                                                    static_cast<std::int64_t>(res.file_offset));
        if (r) res.file_fd = -1;  // the library closes it with the response
        ex.bytes = res.file_length;
    } else {
        r = MHD_create_response_from_buffer(res.body.size(), res.body.data(), MHD_RESPMEM_MUST_COPY);
        ex.bytes = res.body.size();
    }
    if (!r) return MHD_NO;
    if (!res.content_type.empty()) MHD_add_response_header(r, "Content-Type", res.content_type.c_str());
    for (const auto& [name, value] : res.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
    ex.status = res.status;
    MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(res.status), r);
    MHD_destroy_response(r);
    return queued;
}

void HttpServer::Impl::finish(Exchange& ex, MHD_RequestTerminationCode code) {
    bool cut = code != MHD_REQUEST_TERMINATED_COMPLETED_OK;
    std::uint64_t bytes = ex.bytes;
    if (cut) {
        std::uint64_t acked = ex.conn ? bytes_acked(ex.conn->fd) : 0;
        bytes = acked > ex.acked_before ? acked - ex.acked_before : 0;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ex.start).count();
    // Whatever the client sent is logged on one line with control bytes escaped.
    std::string target;
    for (unsigned char ch : ex.logged_target) {
        static constexpr char hex[] = "0123456789ABCDEF";
        if (ch < 0x20 || ch == 0x7f || ch == ' ')
            target += {'%', hex[ch >> 4], hex[ch & 15]};
        else
            target += static_cast<char>(ch);
    }
    std::string user = ex.req.user_id ? std::to_string(ex.req.user_id) : "-";
    log.line(iso_time(now_seconds()) + ' ' + ex.req.remote_address + " user=" + user + ' ' + ex.req.method +
             ' ' + target + ' ' + (ex.status ? std::to_string(ex.status) : "-") + (cut ? " cut " : " ") +
             std::to_string(bytes) + ' ' + std::to_string(ms) + "ms");
    // The next request on this connection must send its headers in time too.
    if (ex.conn) ex.conn->deadline_ms = now_ms() + limits.header_deadline.count() * 1000;
    if (--in_flight == 0) {
        std::lock_guard lock(mutex);  // so a waiter between its check and its wait still hears it
        idle.notify_all();
    }
}

void HttpServer::Impl::watch() {
    std::unique_lock lock(mutex);
    while (!stopping) {
        // Woken only to stop: each request's end must not cost a scan.
        changed.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping; });
        std::int64_t now = now_ms();
        for (Connection* conn : connections) {
            if (conn->deadline_ms > now) continue;
            conn->deadline_ms = NO_DEADLINE;
            // The event loop sees the end of the stream and closes the connection itself.
            ::shutdown(conn->fd, SHUT_RDWR);
        }
    }
}

HttpServer::HttpServer(const Router& router, HttpLimits limits, Log& log)
    : impl_(std::make_unique<Impl>(router, limits, log)) {}

HttpServer::~HttpServer() {
    stop();
}

namespace {

// A listening socket made here, so any host form and port 0 work alike.
int listen_socket(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string where = host + ":" + std::to_string(port);
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        throw std::runtime_error("Cannot listen on " + where + ": unknown address.");
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) throw std::runtime_error("Cannot listen on " + where + ".");
    return fd;
}

// The library aborts on an internal fault; say which before it does.
void library_fault(void*, const char* file, unsigned int line, const char* reason) {
    log_message(std::string("HTTP library fault at ") + (file ? file : "?") + ":" + std::to_string(line) +
                ": " + (reason ? reason : "?"));
    std::abort();
}

int bound_port(int fd) {
    sockaddr_storage addr{};
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

int HttpServer::start(const std::string& host, int port, const std::string& cert_pem,
                      const std::string& key_pem) {
    Impl& s = *impl_;
    bool tls = !cert_pem.empty();
    if (tls && MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
        throw std::runtime_error("This build of the HTTP library cannot serve HTTPS.");
    s.cert = cert_pem;
    s.key = key_pem;
    MHD_set_panic_func(library_fault, nullptr);
    int fd = listen_socket(host, port);
    int actual = bound_port(fd);
    unsigned hashers =
        s.limits.hash_threads ? s.limits.hash_threads : std::max(1u, std::thread::hardware_concurrency());
    s.pool = std::make_unique<WorkPool>(hashers, s.limits.hash_queue);
    s.pacer = std::make_unique<Pacer>();
    // Turbo: try reads, writes and accepts before asking epoll (the listening socket is non-blocking).
    unsigned flags =
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO;
    if (tls) flags |= MHD_USE_TLS;
    MHD_OptionItem tls_options[] = {
        {tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END, 0, const_cast<char*>(s.cert.c_str())},
        {tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, 0, const_cast<char*>(s.key.c_str())},
        {MHD_OPTION_END, 0, nullptr}};
    s.daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, on_request, &s, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_THREAD_POOL_SIZE,
        s.limits.event_threads, MHD_OPTION_CONNECTION_LIMIT, s.limits.max_connections,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, s.limits.header_memory, MHD_OPTION_CONNECTION_TIMEOUT,
        s.limits.idle_timeout, MHD_OPTION_NOTIFY_CONNECTION, on_connection, &s, MHD_OPTION_NOTIFY_COMPLETED,
        on_completed, &s, MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u, MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1,
        MHD_OPTION_ARRAY, tls_options, MHD_OPTION_END);
    if (!s.daemon) {
        ::close(fd);
        s.pool.reset();
        throw std::runtime_error(tls ? "Cannot start HTTPS: check the TLS certificate and key."
                                     : "Cannot start serving on " + host + ".");
    }
    s.watchdog = std::thread([&s] { s.watch(); });
    return actual;
}

void HttpServer::stop_accepting() {
    if (!impl_->daemon) return;
    MHD_socket fd = MHD_quiesce_daemon(impl_->daemon);
    if (fd == MHD_INVALID_SOCKET) return;
    ::shutdown(fd, SHUT_RDWR);  // refuses new connections at once
    impl_->quiesced_fd = fd;
}

bool HttpServer::wait_idle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(impl_->mutex);
    return impl_->idle.wait_until(lock, deadline, [&] { return impl_->in_flight == 0; });
}

void HttpServer::stop() {
    Impl& s = *impl_;
    if (!s.daemon) return;
    if (s.pool) s.pool->stop();    // suspended requests get their answers first
    if (s.pacer) s.pacer->stop();  // and paced downloads are resumed
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
    }
    s.changed.notify_all();
    if (s.watchdog.joinable()) s.watchdog.join();
    MHD_stop_daemon(s.daemon);
    s.daemon = nullptr;
    if (s.quiesced_fd >= 0) ::close(s.quiesced_fd);
    s.quiesced_fd = -1;
    s.pool.reset();
    s.pacer.reset();
}

}  // namespace oxle::server
