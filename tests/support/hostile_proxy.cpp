/*
 * Routes five HTTP methods into handle(), which counts the request and then either writes a canned
 * reply or repeats the request to the upstream server and copies back the result. Tests set
 * replies and read counts from their own thread while the server's threads run handle(), so both
 * maps are used under mutex_.
 */
#include "support/hostile_proxy.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace oxle::test {

HostileProxy::HostileProxy(std::string upstream) : upstream_(std::move(upstream)) {
    auto pass = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.Get(".*", pass);
    server_.Post(".*", pass);
    server_.Put(".*", pass);
    server_.Patch(".*", pass);
    server_.Delete(".*", pass);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Thrown before thread_ starts: a throwing constructor skips the destructor, so a running
    // thread would never be joined.
    if (port_ <= 0) throw std::runtime_error("the hostile proxy could not bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server that is already listening.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HostileProxy::~HostileProxy() {
    server_.stop();
    thread_.join();
}

void HostileProxy::answer(const std::string& method, const std::string& path, HostileReply reply) {
    std::lock_guard lock(mutex_);
    canned_[method + " " + path] = std::move(reply);
}

void HostileProxy::clear() {
    std::lock_guard lock(mutex_);
    // The counts stay, so count() still includes earlier requests.
    canned_.clear();
}

int HostileProxy::count(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = counts_.find(method + " " + path);
    return found == counts_.end() ? 0 : found->second;
}

void HostileProxy::handle(const httplib::Request& req, httplib::Response& res) {
    const std::string key = req.method + " " + req.path;
    {
        // Held while the canned reply is copied, since `reply` refers into the map; released
        // before forwarding, so a slow upstream blocks neither answer() nor other requests.
        std::lock_guard lock(mutex_);
        ++counts_[key];
        if (auto found = canned_.find(key); found != canned_.end()) {
            const HostileReply& reply = found->second;
            res.status = reply.status;
            for (const auto& [name, value] : reply.headers) res.set_header(name, value);
            res.set_content(reply.body, reply.content_type);
            return;
        }
    }
    httplib::Client client(upstream_);
    client.set_read_timeout(60, 0);
    httplib::Headers headers;
    for (const char* name : {"Authorization", "User-Agent", "Accept", "Range"})
        if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
    // The target still has the query that the path lacks: "/a?x=1" is counted as "/a" but
    // forwarded whole.
    const std::string target = req.target.empty() ? req.path : req.target;
    const std::string type = req.get_header_value("Content-Type");
    auto result = [&] {
        if (req.method == "GET") return client.Get(target, headers);
        if (req.method == "POST") return client.Post(target, headers, req.body, type);
        if (req.method == "PUT") return client.Put(target, headers, req.body, type);
        if (req.method == "PATCH") return client.Patch(target, headers, req.body, type);
        return client.Delete(target, headers, req.body, type);
    }();
    // No reply at all from upstream, such as a refused connection or a read that timed out;
    // upstream error statuses are passed on below.
    if (!result) {
        res.status = 502;
        return;
    }
    res.status = result->status;
    res.body = result->body;
    for (const auto& [name, value] : result->headers)
        if (name == "Content-Type" || name == "Content-Disposition" || name == "Content-Range" ||
            name == "Location")
            res.set_header(name, value);
}

}  // namespace oxle::test
