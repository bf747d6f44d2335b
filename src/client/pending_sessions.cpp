/*
 * Keeps sign-ins that race with the exit from leaving a session open. One mutex guards both the
 * flag and the list.
 */
#include "client/pending_sessions.hpp"

#include <algorithm>

#include "transport/transport.hpp"

namespace oxle {

void PendingSessions::begin(const std::shared_ptr<Transport>& net) {
    std::lock_guard guard(lock_);
    running_.push_back(net);
}

bool PendingSessions::obtained(const std::shared_ptr<Transport>& net) {
    {
        // The lock covers just the flag, so the logout below does not hold up other callers.
        std::lock_guard guard(lock_);
        if (!exiting_) return true;
    }
    try {
        net->logout();
    } catch (...) {
        // Best effort, as every sign-out at exit.
    }
    return false;
}

void PendingSessions::end(const std::shared_ptr<Transport>& net) {
    std::lock_guard guard(lock_);
    running_.erase(std::remove(running_.begin(), running_.end(), net), running_.end());
}

std::vector<std::shared_ptr<Transport>> PendingSessions::exiting() {
    std::lock_guard guard(lock_);
    exiting_ = true;
    // Hands the list over and leaves it empty.
    return std::exchange(running_, {});
}

}  // namespace oxle
