#pragma once
// The single background worker that runs long operations one at a time, and
// the Job through which each operation reports its phase and progress and
// honours pause and cancel.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "state/errors.hpp"
#include "state/json.hpp"

namespace oxle {

// The phases a job moves through, as its state shows them. A paused job
// keeps its phase and shows STATE_PAUSED as its state.
inline constexpr const char* PHASE_QUEUED = "queued";
inline constexpr const char* PHASE_PREPARING = "preparing";
inline constexpr const char* PHASE_DOWNLOADING = "downloading";
inline constexpr const char* PHASE_UPLOADING = "uploading";
inline constexpr const char* PHASE_VERIFYING = "verifying";
inline constexpr const char* PHASE_EXTRACTING = "extracting";
inline constexpr const char* PHASE_RUNNING_INSTALLER = "running installer";
inline constexpr const char* PHASE_COMMITTING = "committing";
inline constexpr const char* PHASE_COMPLETE = "complete";
inline constexpr const char* PHASE_FAILED = "failed";
inline constexpr const char* PHASE_CANCELLED = "cancelled";
inline constexpr const char* STATE_PAUSED = "paused";

// Final phases. A job whose state is one of them is finished; all others are active.
inline constexpr std::array<std::string_view, 3> TERMINAL{PHASE_FAILED, PHASE_COMPLETE, PHASE_CANCELLED};
bool is_terminal(std::string_view phase);

// Detail of a job that ended by cancellation while (or just before) running.
inline constexpr const char* CANCELLED_DETAIL = "Cancelled. Existing installation preserved.";
// Longest failure message kept as a job's detail, in characters.
inline constexpr std::size_t DETAIL_LIMIT = 1000;

// A copy of a job's public fields, taken under its lock.
struct JobSnapshot {
    std::string key;
    std::string title;
    std::string state;
    std::string detail;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    double speed = 0;
    bool paused = false;
    // Keys, in order: key, title, state, detail, downloaded, total, speed, paused.
    Json to_json() const;
    bool operator==(const JobSnapshot&) const = default;
};

class Job {
  public:
    using Action = std::function<void(Job&)>;

    Job(std::string key, std::string title, Action run);
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Honours pause and cancel: throws Cancelled("Cancelled by you.") once
    // cancel_event is set; while paused, waits (waking at once on resume or
    // cancel, and re-checking at least every 50 ms). Call it before each unit
    // of work, without holding `lock`.
    void checkpoint();
    // Moves to phase `value` and replaces the detail. The state follows the
    // phase, or reads "paused" while paused (terminal phases always show).
    // A finished job never becomes active again.
    void set_phase(const std::string& value, const std::string& detail = {});
    // Sets downloaded, total and speed together.
    void progress(std::uint64_t done, std::uint64_t total, double speed);
    // Sets the detail line (a final result the operation leaves behind).
    void set_detail(const std::string& value);
    // Pauses or resumes; does nothing when finished or in "committing" or
    // "running installer".
    void toggle_pause();
    // Cancels this job as the downloads view does: sets cancel_event and,
    // when the job has not started, ends it at once as "cancelled".
    void cancel();
    // Waits up to `timeout` or until cancelled; returns whether cancelled.
    // For operations that must wait (a speed limit) without losing a cancel.
    bool wait_cancelled(std::chrono::nanoseconds timeout);

    JobSnapshot snapshot() const;
    std::string current_phase() const;
    std::string current_state() const;
    std::string current_detail() const;
    bool finished() const;  // state is in TERMINAL
    bool cancel_requested() const { return cancel_event.load(); }

    const std::string key;
    const std::string title;
    const Action run;

    // Guarded by `lock`.
    std::string state = PHASE_QUEUED;
    std::string detail;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    double speed = 0;
    bool paused = false;
    std::string phase = PHASE_QUEUED;

    // Set once the user asks to cancel; never cleared. Set it through
    // cancel() so a paused checkpoint wakes at once.
    std::atomic<bool> cancel_event{false};
    mutable std::recursive_mutex lock;

  private:
    friend class JobQueue;
    // The worker's start: checkpoint, then (atomically with respect to a
    // cancel) leave "queued" for "preparing".
    void begin();
    std::condition_variable_any wake_;
};

class JobQueue {
  public:
    using Changed = std::function<void()>;

    // Starts the worker thread ("oxle-install-queue"; Linux shows its first
    // 15 characters, "oxle-install-qu").
    explicit JobQueue(Changed changed = {});
    // Stops the worker; a job still running is cancelled so the worker can end.
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    // Returns the active job with this key, or appends and returns a new one.
    std::shared_ptr<Job> add(const std::string& key, const std::string& title, Job::Action action);
    // True while any job is active.
    bool busy() const;
    // Snapshots of every job, in the order added.
    std::vector<JobSnapshot> snapshots() const;
    // Cancels every active job (queued ones end at once, running ones at their
    // next checkpoint).
    void cancel_all();
    // A copy of the job list, in the order added (finished jobs included).
    std::vector<std::shared_ptr<Job>> list() const;
    // The job at `index` in list order, or null.
    std::shared_ptr<Job> at(std::size_t index) const;

    // Asks the worker to end after its current wait or its current job.
    // Returns at once; safe from any thread, including inside a job.
    void stop();
    bool stop_requested() const { return stop_flag_.load(); }
    // Waits for the worker thread to end (after stop()). Not from the worker.
    void join();

    // Run on the worker after each job ends (complete, cancelled, failed).
    // Exceptions from it are swallowed. Set at construction.
    const Changed changed;

    // Guards `jobs`. Taken before any job's lock, never after one.
    mutable std::recursive_mutex lock;
    std::vector<std::shared_ptr<Job>> jobs;

  private:
    void work();
    std::shared_ptr<Job> pick();

    std::shared_ptr<Job> running_;  // guarded by `lock`
    std::atomic<bool> stop_flag_{false};
    std::condition_variable_any wake_;
    std::mutex join_mutex_;
    std::thread worker_;
};

}  // namespace oxle
