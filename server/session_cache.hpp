#pragma once
// Who a bearer token belongs to, kept in memory so that a signed-in request
// needs no database lookup. Any change to an account or a session row empties
// it, through the database's own change reports, so a sign-out, a revoked
// session or a disabled account refuses the very next request.
#include "db.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace oxle::server {

class SessionCache {
  public:
    // Only live sessions are kept, so only signed-in members can fill it.
    static constexpr std::size_t MAX_ENTRIES = 10000;

    struct Entry {
        std::int64_t session_id = 0;
        std::int64_t user_id = 0;
        std::string username;
        std::string role;
        std::int64_t expires = 0;  // seconds since the epoch
    };

    // The session of a token hash while it has not expired at `now`.
    std::optional<Entry> find(const std::string& token_hash, std::int64_t now);
    // Read before asking the database, then handed to `store`: an entry read
    // while a change was being written is not kept. Writers change rows under
    // the database lock, which the reader's lookup waits for.
    std::uint64_t version();
    void store(const std::string& token_hash, Entry entry, std::uint64_t version);
    void clear();
    // Empties the cache whenever a row of the accounts or sessions tables is
    // updated or deleted through `db`.
    void watch(Db& db);

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::uint64_t version_ = 0;
};

}  // namespace oxle::server
