#pragma once
// An ordered log the job tests' threads append to and the test thread waits
// on, with the shared hang deadline (nothing is timed).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/waiting.hpp"

namespace oxle::test {

// An ordered log that threads append to and the test waits on.
class Log {
  public:
    void add(const std::string& entry) {
        std::lock_guard guard(mutex_);
        entries_.push_back(entry);
        cv_.notify_all();
    }
    std::vector<std::string> entries() {
        std::lock_guard guard(mutex_);
        return entries_;
    }
    std::size_t count(const std::string& entry) {
        std::lock_guard guard(mutex_);
        return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
    }
    // Waits until `entry` has been logged at least `times` times.
    bool wait_for(const std::string& entry, std::size_t times = 1) {
        std::unique_lock guard(mutex_);
        return cv_.wait_for(guard, HANG, [&] {
            return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry)) >= times;
        });
    }
    // Waits until `condition` holds, re-checking on every log entry and
    // every few milliseconds (for changes that log nothing).
    bool until(const std::function<bool()>& condition) {
        auto deadline = std::chrono::steady_clock::now() + HANG;
        std::unique_lock guard(mutex_);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            cv_.wait_for(guard, std::chrono::milliseconds(5));
        }
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> entries_;
};

}  // namespace oxle::test
