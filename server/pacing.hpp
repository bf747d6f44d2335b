#pragma once
// Wake-ups at given times on one thread: a paced download that got ahead of
// its speed ceiling is resumed here when its time comes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace oxle::server {

class Pacer {
  public:
    using Clock = std::chrono::steady_clock;
    Pacer();
    ~Pacer();
    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;

    // Runs `wake` on the pacer's thread at `when`, or at `stop` if that comes first.
    void at(Clock::time_point when, std::function<void()> wake);
    // Runs every waiting wake-up now and ends the thread.
    void stop();
    bool stopped() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

  private:
    void run();
    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<Clock::time_point, std::function<void()>> waiting_;
    bool stopping_ = false;
    std::thread thread_;
};

// Bytes a download paced at `rate` bytes a second may have sent `elapsed`
// after its start, with a quarter second of head start.
std::uint64_t paced_allowance(std::uint64_t rate, Pacer::Clock::duration elapsed);

}  // namespace oxle::server
