/*
 * Keeps sessions by token hash in memory under one mutex. A caller that misses takes the version,
 * reads the database and stores the result with that version. A clear in between raises the
 * version, so the outdated result is dropped.
 */
#include "session_cache.hpp"

namespace oxle::server {

std::optional<SessionCache::Entry> SessionCache::find(const std::string& token_hash, std::int64_t now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(token_hash);
    if (it == entries_.end()) return std::nullopt;
    // An entry that expires at 100 is found at 99 and erased at 100.
    if (it->second.expires <= now) {
        entries_.erase(it);
        return std::nullopt;
    }
    return it->second;
}

std::uint64_t SessionCache::version() {
    std::lock_guard lock(mutex_);
    return version_;
}

void SessionCache::store(const std::string& token_hash, Entry entry, std::uint64_t version) {
    std::lock_guard lock(mutex_);
    if (version != version_) return;
    // Replacing a token already held does not grow the map, so it never triggers the clear.
    if (entries_.size() >= MAX_ENTRIES && !entries_.count(token_hash)) {
        // Rare: as many live sessions as that in use at once. Start afresh.
        entries_.clear();
    }
    entries_.insert_or_assign(token_hash, std::move(entry));
}

void SessionCache::clear() {
    std::lock_guard lock(mutex_);
    ++version_;
    entries_.clear();
}

// The callback keeps `this`, so the cache must outlive the reports from `db`.
void SessionCache::watch(Db& db) {
    db.watch_changes([this](std::string_view table) {
        if (table == "users" || table == "sessions") clear();
    });
}

}  // namespace oxle::server
