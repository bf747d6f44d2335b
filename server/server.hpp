#pragma once
// What every area of the server shares: its options, its context and the
// functions that add each area's operations to the HTTP server.
#include "db.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace httplib {
class Server;
}

namespace oxle::server {

struct Options {
    std::filesystem::path data;
    std::filesystem::path library;  // empty: <data>/library
    std::string host = "127.0.0.1";
    int port = 8097;
    std::string tls_cert;
    std::string tls_key;
    std::string admin;  // administrator created on first start
    bool demo = false;
    int pbkdf2_iterations = 0;  // 0: PBKDF2_ITERATIONS
};

// Failed sign-ins per user name. After `LIMIT` failures in a row the name is
// refused with 429 for `LOCK`, whatever password comes.
class LoginLimiter {
  public:
    static constexpr int LIMIT = 5;
    static constexpr std::chrono::seconds LOCK{60};
    using Clock = std::chrono::steady_clock;

    bool locked(const std::string& name);
    void failed(const std::string& name);
    void succeeded(const std::string& name);

  private:
    struct Entry {
        int failures = 0;
        Clock::time_point until{};
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

struct Context {
    Db& db;
    std::filesystem::path data;
    std::filesystem::path library;  // resolved, absolute
    int pbkdf2_iterations;
    LoginLimiter limiter;
};

void add_auth_routes(httplib::Server& server, Context& ctx);
void add_admin_routes(httplib::Server& server, Context& ctx);
void add_catalog_routes(httplib::Server& server, Context& ctx);
void add_collection_routes(httplib::Server& server, Context& ctx);
void add_file_routes(httplib::Server& server, Context& ctx);

// Adds every operation; the one place to list a new area.
void add_routes(httplib::Server& server, Context& ctx);

}  // namespace oxle::server
