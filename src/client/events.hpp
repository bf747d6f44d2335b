#pragma once
// The one channel into the interface thread: any thread puts actions, only
// the poll loop takes them.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include <QObject>
#include <QPointer>

namespace oxle {

struct Event {
    std::function<void()> action;
    // Widgets the action addresses. When any of them has been destroyed by
    // the time the action is due, the action is skipped.
    std::vector<QPointer<QObject>> targets;

    bool targets_alive() const {
        for (const auto& target : targets)
            if (target.isNull()) return false;
        return true;
    }
};

// Unbounded, thread-safe, first in first out.
class EventQueue {
  public:
    void put(Event event) {
        std::lock_guard guard(mutex_);
        const bool was_empty = queue_.empty();
        queue_.push_back(std::move(event));
        // Only the first entry wakes the reader: it takes everything queued
        // behind it in the same pass.
        if (was_empty && wake_) wake_();
    }
    // Runs `wake` (under the queue's lock, so it must only post, never take)
    // whenever an entry arrives in an empty queue; an empty function stops it.
    // Once this returns with an empty function, no earlier wake is still running.
    void set_wake(std::function<void()> wake) {
        std::lock_guard guard(mutex_);
        wake_ = std::move(wake);
    }
    // Takes up to `limit` entries without waiting, oldest first.
    std::vector<Event> take(std::size_t limit) {
        std::lock_guard guard(mutex_);
        std::vector<Event> out;
        while (!queue_.empty() && out.size() < limit) {
            out.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        return out;
    }
    std::size_t size() const {
        std::lock_guard guard(mutex_);
        return queue_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::deque<Event> queue_;
    std::function<void()> wake_;
};

}  // namespace oxle
