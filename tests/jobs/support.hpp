#pragma once
// Thread helpers for the job tests: gates the operations wait on and a
// condition the test thread waits on, always with a deadline that only
// guards against hangs (nothing is timed).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace oxle::test {

// Long enough never to matter on a loaded machine; reaching it is a hang.
inline constexpr auto HANG = std::chrono::seconds(30);

// A one-way gate: threads wait until it opens.
class Gate {
  public:
    void open() {
        std::lock_guard guard(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool is_open() {
        std::lock_guard guard(mutex_);
        return open_;
    }
    // Returns false when the deadline passed first.
    bool wait() {
        std::unique_lock guard(mutex_);
        return cv_.wait_for(guard, HANG, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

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
