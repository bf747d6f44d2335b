#pragma once
// The chunk size handed to an uploader, from the rate its earlier chunks
// arrived at: a chunk should take about CHUNK_SECONDS on its link, so a slow
// uplink finishes each one well inside a client's one-minute chunk time-out
// while a fast one gets large chunks and few requests.
#include <cstdint>
#include <map>
#include <mutex>

namespace oxle::server {

class ChunkPace {
  public:
    static constexpr std::uint64_t FIRST = 4u << 20;     // nothing measured yet: 34 s at 1 Mbit/s
    static constexpr std::uint64_t SMALLEST = 1u << 20;  // 8.4 s at 1 Mbit/s
    static constexpr double CHUNK_SECONDS = 15;
    static constexpr std::size_t MAX_ENTRIES = 1000;

    // For a new upload by `user`, at most `largest`.
    std::uint64_t chunk_bytes(std::int64_t user, std::uint64_t largest);
    // `bytes` of a chunk from `user` arrived over `seconds`.
    void measured(std::int64_t user, std::uint64_t bytes, double seconds);

  private:
    std::mutex mutex_;
    std::map<std::int64_t, double> rates_;  // bytes a second, per uploader
};

}  // namespace oxle::server
