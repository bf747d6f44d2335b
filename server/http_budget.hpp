#pragma once
// The bytes request bodies may hold in memory while they arrive: a bound for
// all connections together and one for each caller, so neither strangers nor
// one member can make the server hold more than that.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace oxle::server {

class BodyBudget {
  public:
    BodyBudget(std::size_t total, std::size_t per_caller) : total_(total), per_caller_(per_caller) {}
    // Takes `bytes` for `caller` (0: not signed in); false, taking nothing, when over a bound.
    bool take(std::int64_t caller, std::size_t bytes);
    void give_back(std::int64_t caller, std::size_t bytes);
    std::size_t held();

  private:
    std::mutex mutex_;
    std::size_t total_, per_caller_;
    std::size_t held_ = 0;
    std::map<std::int64_t, std::size_t> callers_;
};

}  // namespace oxle::server
