#include "jobs/jobs.hpp"

#include "state/text.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace oxle {
namespace {

void name_this_thread() {
#if defined(_WIN32)
    ::SetThreadDescription(::GetCurrentThread(), L"oxle-install-queue");
#elif defined(__APPLE__)
    ::pthread_setname_np("oxle-install-queue");
#else
    // Linux keeps at most 15 characters of a thread name.
    ::pthread_setname_np(::pthread_self(), "oxle-install-qu");
#endif
}

}  // namespace

JobQueue::JobQueue(Changed changed) : changed(std::move(changed)) {
    worker_ = std::thread([this] { work(); });
}

JobQueue::~JobQueue() {
    stop();
    {
        // The queue is going away: a job still running (or paused inside a
        // checkpoint) is cancelled so the worker can end cleanly.
        std::lock_guard guard(lock);
        if (running_) {
            running_->cancel();
        }
    }
    join();
}

std::shared_ptr<Job> JobQueue::add(const std::string& key, const std::string& title, Job::Action action) {
    std::lock_guard guard(lock);
    for (const auto& job : jobs) {
        if (job->key == key && !job->finished()) {
            return job;
        }
    }
    auto job = std::make_shared<Job>(key, title, std::move(action));
    jobs.push_back(job);
    wake_.notify_all();
    return job;
}

bool JobQueue::busy() const {
    std::lock_guard guard(lock);
    for (const auto& job : jobs) {
        if (!job->finished()) {
            return true;
        }
    }
    return false;
}

std::vector<JobSnapshot> JobQueue::snapshots() const {
    std::lock_guard guard(lock);
    std::vector<JobSnapshot> out;
    out.reserve(jobs.size());
    for (const auto& job : jobs) {
        out.push_back(job->snapshot());
    }
    return out;
}

void JobQueue::cancel_all() {
    std::lock_guard guard(lock);
    for (const auto& job : jobs) {
        if (!job->finished()) {
            job->cancel();
        }
    }
}

std::vector<std::shared_ptr<Job>> JobQueue::list() const {
    std::lock_guard guard(lock);
    return jobs;
}

std::shared_ptr<Job> JobQueue::at(std::size_t index) const {
    std::lock_guard guard(lock);
    return index < jobs.size() ? jobs[index] : nullptr;
}

void JobQueue::stop() {
    stop_flag_.store(true);
    std::lock_guard guard(lock);
    wake_.notify_all();
}

void JobQueue::join() {
    std::lock_guard guard(join_mutex_);
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
        worker_.join();
    }
}

std::shared_ptr<Job> JobQueue::pick() {
    for (const auto& job : jobs) {
        std::lock_guard job_guard(job->lock);
        if (job->phase == PHASE_QUEUED && !job->paused && !is_terminal(job->state)) {
            return job;
        }
    }
    return nullptr;
}

void JobQueue::work() {
    name_this_thread();
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock guard(lock);
            if (stop_flag_.load()) {
                return;
            }
            job = pick();
            if (!job) {
                // New jobs and stop() wake this at once; a resumed job is
                // found at the latest 0.1 s later.
                wake_.wait_for(guard, std::chrono::milliseconds(100));
                continue;
            }
            running_ = job;
        }

        // Outside the queue lock: the operation may take as long as it needs.
        try {
            job->begin();
            job->run(*job);
            job->set_phase(PHASE_COMPLETE, job->current_detail());
        } catch (const Cancelled&) {
            job->set_phase(PHASE_CANCELLED, CANCELLED_DETAIL);
        } catch (const std::exception& error) {
            job->set_phase(PHASE_FAILED, first_characters(error.what(), DETAIL_LIMIT));
        } catch (...) {
            job->set_phase(PHASE_FAILED, "The operation failed.");
        }

        {
            std::lock_guard guard(lock);
            running_.reset();
        }
        try {
            if (changed) {
                changed();
            }
        } catch (...) {
            // The worker never stops because of a job or its listener.
        }
    }
}

}  // namespace oxle
