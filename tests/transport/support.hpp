#pragma once
// Shared pieces of the transport tests: an in-test HTTP(S) server on a
// loopback address and an OS-chosen port, a record of what it was sent, a
// port nothing listens on, and filler bytes.
// The TLS switch comes from the library's own build flags (pkg-config).
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/files.hpp"
#include "support/test_tls.hpp"
#include "support/waiting.hpp"

namespace oxle::test {

// What a server was sent, one entry per request.
struct Seen {
    std::string method;
    std::string target;  // path and query as sent
    std::string body;
    std::optional<std::string> authorization;
    std::optional<std::string> content_type;
    std::optional<std::string> user_agent;
    std::optional<std::string> accept_encoding;
    // When the request's headers had arrived (before its body was read).
    std::chrono::steady_clock::time_point at;
};

class TestServer {
  public:
    // Plain HTTP, or HTTPS when `tls` is given, on `host` and a free port.
    explicit TestServer(const std::string& host = "127.0.0.1", const TestTls* tls = nullptr) : host_(host) {
        if (tls) {
            server_ = std::make_unique<httplib::SSLServer>(tls->server_cert.string().c_str(),
                                                           tls->server_key.string().c_str());
        } else {
            server_ = std::make_unique<httplib::Server>();
        }
        scheme_ = tls ? "https" : "http";
        // Each request is routed on one thread, which notes when its headers
        // arrived; the body is read only after that.
        server_->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
            arrival() = std::chrono::steady_clock::now();
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // Recorded just before the reply is written, once the body has been read.
        server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            Seen seen;
            seen.at = arrival();
            seen.method = req.method;
            seen.target = req.target;
            seen.body = req.body;
            auto pick = [&](const char* name) -> std::optional<std::string> {
                if (!req.has_header(name)) return std::nullopt;
                return req.get_header_value(name);
            };
            seen.authorization = pick("Authorization");
            seen.content_type = pick("Content-Type");
            seen.user_agent = pick("User-Agent");
            seen.accept_encoding = pick("Accept-Encoding");
            std::lock_guard<std::mutex> guard(mutex_);
            seen_.push_back(std::move(seen));
        });
    }
    ~TestServer() { stop(); }

    httplib::Server& http() { return *server_; }

    // Starts serving; register handlers first.
    void start() {
        port_ = server_->bind_to_any_port(host_);
        if (port_ <= 0) throw std::runtime_error("Could not bind the test server to " + host_);
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::yield();
    }
    void stop() {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }

    int port() const { return port_; }
    // scheme://host:port
    std::string origin() const { return scheme_ + "://" + host_ + ":" + std::to_string(port_); }

    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return seen_;
    }
    std::size_t hits(const std::string& path_prefix) const {
        std::lock_guard<std::mutex> guard(mutex_);
        std::size_t n = 0;
        for (const auto& s : seen_) n += s.target.rfind(path_prefix, 0) == 0 ? 1 : 0;
        return n;
    }

  private:
    static std::chrono::steady_clock::time_point& arrival() {
        thread_local std::chrono::steady_clock::time_point at;
        return at;
    }

    std::string host_;
    std::string scheme_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
inline int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Deterministic filler bytes.
inline std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return out;
}

}  // namespace oxle::test
