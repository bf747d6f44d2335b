#pragma once
// What every area of the server shares: its options, its context and the
// functions that add each area's operations to the HTTP server.
#include "db.hpp"
#include "session_cache.hpp"
#include "upload_pace.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace oxle::server {

class Router;

struct Options {
    std::filesystem::path data;
    std::filesystem::path library;  // empty: <data>/library
    std::string host = "127.0.0.1";
    int port = 8097;
    std::string tls_cert;
    std::string tls_key;
    std::string admin;  // administrator created on first start
    bool demo = false;
    int pbkdf2_iterations = 0;                       // 0: PBKDF2_ITERATIONS
    std::filesystem::path log;                       // empty: standard error
    int retention_days = 90;                         // audit events and ended sessions
    std::int64_t download_limit_kib = 0;             // per download; 0: none
    std::uint64_t max_upload_bytes = 16ULL << 30;    // largest file an upload may declare
    std::uint64_t upload_chunk_bytes = 64ULL << 20;  // largest chunk size handed to uploaders
    int document_backups = 50;                       // backups kept per administered document
    std::vector<std::string> trusted_proxies;        // peers whose X-Forwarded-For names the client
    bool help = false;
    bool version = false;
};

// Failed sign-ins, counted per client address and name and per address
// alone. A name is refused only to the address that failed it, so guessing
// from elsewhere never locks a member out; an address that fails too often
// is slowed for every name. Memory stays bounded at MAX_ENTRIES keys.
class LoginLimiter {
  public:
    static constexpr int NAME_LIMIT = 5;      // failures for one name from one address
    static constexpr int ADDRESS_LIMIT = 20;  // failures from one address, any name
    static constexpr std::chrono::seconds LOCK{60};
    static constexpr std::size_t MAX_ENTRIES = 10000;
    using Clock = std::chrono::steady_clock;

    // Seconds before `address` may try `name` again; 0 when it may now.
    int wait_seconds(const std::string& address, const std::string& name);
    void failed(const std::string& address, const std::string& name);
    void succeeded(const std::string& address, const std::string& name);
    std::size_t size();

  private:
    struct Entry {
        int failures = 0;
        Clock::time_point last{};
        Clock::time_point until{};
    };
    void count(const std::string& key, int limit, Clock::time_point now);
    int wait(const std::string& key, Clock::time_point now);
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

struct Context {
    Db& db;
    std::filesystem::path data;
    std::filesystem::path library;  // resolved, absolute
    int pbkdf2_iterations;
    LoginLimiter limiter;
    SessionCache sessions{};              // watches `db` once the server runs
    std::int64_t download_limit_bps = 0;  // 0: none
    std::uint64_t max_upload_bytes = 16ULL << 30;
    std::uint64_t upload_chunk_bytes = 64ULL << 20;  // the largest; each uploader gets what its link carries
    ChunkPace chunk_pace{};
    int document_backups = 50;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::shared_ptr<struct UploadStore> uploads{};  // set by add_upload_routes
    int library_fd = -1;                            // `library` held open: every write goes beneath it
};

void add_auth_routes(Router& router, Context& ctx);
void add_admin_routes(Router& router, Context& ctx);
void add_catalog_routes(Router& router, Context& ctx);
void add_collection_routes(Router& router, Context& ctx);
void add_file_routes(Router& router, Context& ctx);
void add_ticket_routes(Router& router, Context& ctx);
void add_document_routes(Router& router, Context& ctx);
void add_upload_routes(Router& router, Context& ctx);

// Adds every operation; the one place to list a new area.
void add_routes(Router& router, Context& ctx);

}  // namespace oxle::server
