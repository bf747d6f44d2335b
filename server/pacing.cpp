/*
 * Runs callbacks at set times on one thread, and works out how much a paced transfer may have
 * sent. Callers put callbacks in a time-ordered map and signal the thread, which sleeps until the
 * earliest is due. After a stop the thread drains the map without waiting, and a later callback
 * runs on its caller's own thread.
 */
#include "pacing.hpp"

namespace oxle::server {

// thread_ is the last member declared, so the mutex, map and flag exist before run() uses them.
Pacer::Pacer() : thread_([this] { run(); }) {}

Pacer::~Pacer() {
    stop();
}

void Pacer::at(Clock::time_point when, std::function<void()> wake) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            waiting_.emplace(when, std::move(wake));
            changed_.notify_all();
            return;
        }
    }
    wake();  // stopped: nothing may stay asleep
}

void Pacer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Pacer::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (waiting_.empty()) {
            if (stopping_) return;
            changed_.wait(lock);
            continue;
        }
        auto first = waiting_.begin();
        if (!stopping_ && first->first > Clock::now()) {
            changed_.wait_until(lock, first->first);
            continue;
        }
        auto wake = std::move(first->second);
        waiting_.erase(first);
        // Unlocked during the call, so a wake-up may itself call at() without deadlock.
        lock.unlock();
        wake();
        lock.lock();
    }
}

std::uint64_t paced_allowance(std::uint64_t rate, Pacer::Clock::duration elapsed) {
    // At a rate of 1000, one second elapsed gives 1250000 microseconds and so 1250 bytes.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() + 250000;
    return static_cast<std::uint64_t>(static_cast<long double>(rate) * static_cast<long double>(micros) /
                                      1e6L);
}

}  // namespace oxle::server
