#pragma once
// The HTTP(S) server under the routes: event-driven, so a slow or idle client
// holds no thread, with bounds on every connection. The library behind it is
// named only in http_server.cpp.
#include "http.hpp"
#include "log.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace oxle::server {

struct HttpLimits {
    unsigned max_connections = 4000;             // open connections in all
    unsigned per_address = 100;                  // open connections from one client address
    std::size_t max_headers = 100;               // header lines in one request
    std::size_t header_memory = 32 * 1024;       // request line, headers and read buffer
    std::chrono::seconds header_deadline{10};    // from connecting (or the last answer) to the full headers
    std::size_t min_body_rate = 32 * 1024;       // bytes a second a request body must keep up, after that
    unsigned idle_timeout = 30;                  // seconds without any progress
    std::size_t body_memory = 128u << 20;        // request bodies held, all connections together
    std::size_t caller_body_memory = 32u << 20;  // request bodies held for one caller (or all strangers)
    // Peers (reverse proxies) whose X-Forwarded-For names the client; the
    // per-address connection cap does not apply to them. Addresses as text.
    std::vector<std::string> trusted_proxies{};
    unsigned event_threads = 4;
    unsigned hash_threads = 0;  // 0: one per processor
    std::size_t hash_queue = 64;
};

class HttpServer {
  public:
    HttpServer(const Router& router, HttpLimits limits, Log& log);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Serves on host:port (0: any free port) over TLS when the PEM texts are
    // given; returns the port. Throws with one sentence when it cannot.
    int start(const std::string& host, int port, const std::string& cert_pem, const std::string& key_pem);
    // Closes the listening socket; requests already begun carry on.
    void stop_accepting();
    // Waits until no request is in flight or `deadline`; true when none is.
    bool wait_idle(std::chrono::steady_clock::time_point deadline);
    // Ends every connection and joins the threads.
    void stop();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace oxle::server
