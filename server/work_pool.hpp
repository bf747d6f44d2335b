#pragma once
// A fixed set of threads for costly work (password hashing) with a bounded
// queue, so such work never runs on the threads that read requests and a
// flood of it is refused instead of piling up.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace oxle::server {

class WorkPool {
  public:
    // `threads` workers run at a lower scheduling priority than the request threads.
    WorkPool(unsigned threads, std::size_t max_queued);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // False, and `job` not taken, when the queue is full or the pool stopped.
    bool submit(std::function<void()> job);
    // Finishes every queued job, then joins the workers.
    void stop();

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::size_t max_queued_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace oxle::server
