#include "upload_pace.hpp"

#include <algorithm>

namespace oxle::server {

std::uint64_t ChunkPace::chunk_bytes(std::int64_t user, std::uint64_t largest) {
    std::lock_guard lock(mutex_);
    auto it = rates_.find(user);
    if (it == rates_.end()) return std::min(FIRST, largest);
    double wanted = it->second * CHUNK_SECONDS;
    auto bytes = static_cast<std::uint64_t>(std::min(wanted, static_cast<double>(largest)));
    // Whole MiB when it is that large, so chunks stay aligned to the client's reads.
    if (bytes >= SMALLEST) bytes -= bytes % SMALLEST;
    return std::clamp(bytes, std::min(SMALLEST, largest), largest);
}

void ChunkPace::measured(std::int64_t user, std::uint64_t bytes, double seconds) {
    if (user == 0 || seconds <= 0) return;
    std::lock_guard lock(mutex_);
    if (rates_.size() >= MAX_ENTRIES && !rates_.count(user)) rates_.clear();
    rates_[user] = static_cast<double>(bytes) / seconds;
}

}  // namespace oxle::server
