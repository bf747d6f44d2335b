/*
 * Checks both bounds and raises both counters under one lock, so concurrent requests cannot
 * jointly overshoot; give_back lowers them again.
 */
#include "http_budget.hpp"

#include <algorithm>

namespace oxle::server {

bool BodyBudget::take(std::int64_t caller, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    std::size_t& mine = callers_[caller];
    // Compares against the room left because adding a huge size could wrap: with total 100 and 70
    // held, 40 exceeds 30.
    if (bytes > total_ - held_ || bytes > per_caller_ - mine) {
        // Drops the zero entry that operator[] inserts for a new caller.
        if (mine == 0) callers_.erase(caller);
        return false;
    }
    mine += bytes;
    held_ += bytes;
    return true;
}

void BodyBudget::give_back(std::int64_t caller, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    auto it = callers_.find(caller);
    if (it == callers_.end()) return;
    it->second -= std::min(it->second, bytes);
    held_ -= std::min(held_, bytes);
    if (it->second == 0) callers_.erase(it);
}

std::size_t BodyBudget::held() {
    std::lock_guard lock(mutex_);
    return held_;
}

}  // namespace oxle::server
