/*
 * Lets a test block until another thread has made something true, either through a latch that
 * stays open or by polling a condition, giving up after HANG.
 */
#include "support/waiting.hpp"

#include <thread>

namespace oxle::test {

void Gate::open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    cv_.notify_all();
}

bool Gate::is_open() {
    std::lock_guard guard(mutex_);
    return open_;
}

bool Gate::wait() {
    std::unique_lock guard(mutex_);
    // The predicate lets a gate that is already open return at once.
    return cv_.wait_for(guard, HANG, [&] { return open_; });
}

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + HANG;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace oxle::test
