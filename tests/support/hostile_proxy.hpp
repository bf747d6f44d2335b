#pragma once
// A server on 127.0.0.1 in front of the reference server that passes every
// request on unchanged except those it was told to answer itself, with any
// status, content type, headers and bytes: the hostile replies the client
// must survive. Free of Qt and of any test framework, like the rest of the
// support library.
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace oxle::test {

// A reply the proxy sends instead of the reference server's.
struct HostileReply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    httplib::Headers headers;  // extra headers (a Location for a redirect)
};

class HostileProxy {
  public:
    explicit HostileProxy(std::string upstream);
    ~HostileProxy();
    HostileProxy(const HostileProxy&) = delete;
    HostileProxy& operator=(const HostileProxy&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Answers "METHOD path" (the path without its query) with `reply` from now on.
    void answer(const std::string& method, const std::string& path, HostileReply reply);
    // Passes every request on again.
    void clear();
    // How many requests for "METHOD path" the proxy has seen.
    int count(const std::string& method, const std::string& path) const;

  private:
    void handle(const httplib::Request& req, httplib::Response& res);

    std::string upstream_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, HostileReply> canned_;
    std::map<std::string, int> counts_;
};

}  // namespace oxle::test
