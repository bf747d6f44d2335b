#include "jobs/jobs.hpp"

namespace oxle {

bool is_terminal(std::string_view phase) {
    for (auto t : TERMINAL) {
        if (t == phase) {
            return true;
        }
    }
    return false;
}

Json JobSnapshot::to_json() const {
    Json out = Json::object();
    out["key"] = key;
    out["title"] = title;
    out["state"] = state;
    out["detail"] = detail;
    out["downloaded"] = downloaded;
    out["total"] = total;
    out["speed"] = speed;
    out["paused"] = paused;
    return out;
}

Job::Job(std::string key, std::string title, Action run)
    : key(std::move(key)), title(std::move(title)), run(std::move(run)) {}

void Job::checkpoint() {
    std::unique_lock guard(lock);
    for (;;) {
        if (cancel_event.load()) {
            throw Cancelled("Cancelled by you.");
        }
        if (!paused) {
            return;
        }
        // Resume and cancel() wake this at once; a cancel_event set directly
        // is still seen within 50 ms.
        wake_.wait_for(guard, std::chrono::milliseconds(50));
    }
}

void Job::set_phase(const std::string& value, const std::string& new_detail) {
    std::lock_guard guard(lock);
    // A finished job stays finished: only the worker's own final word may
    // replace another final phase (a cancel that raced with its start).
    if (is_terminal(phase) && !is_terminal(value)) {
        return;
    }
    phase = value;
    if (is_terminal(value)) {
        state = value;
    } else {
        state = paused ? STATE_PAUSED : value;
    }
    detail = new_detail;
    wake_.notify_all();
}

void Job::progress(std::uint64_t done, std::uint64_t expected, double bytes_per_second) {
    std::lock_guard guard(lock);
    downloaded = done;
    total = expected;
    speed = bytes_per_second;
}

void Job::set_detail(const std::string& value) {
    std::lock_guard guard(lock);
    detail = value;
}

void Job::toggle_pause() {
    std::lock_guard guard(lock);
    if (is_terminal(state) || phase == PHASE_COMMITTING || phase == PHASE_RUNNING_INSTALLER) {
        return;
    }
    paused = !paused;
    state = paused ? STATE_PAUSED : phase;
    wake_.notify_all();
}

void Job::cancel() {
    std::lock_guard guard(lock);
    if (is_terminal(state)) {
        return;  // finished jobs ignore a cancel
    }
    cancel_event.store(true);
    if (phase == PHASE_QUEUED) {
        set_phase(PHASE_CANCELLED);  // never started: ends at once, with no detail
    }
    wake_.notify_all();
}

bool Job::wait_cancelled(std::chrono::nanoseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock guard(lock);
    while (!cancel_event.load()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        // Bounded slices so a cancel_event set without cancel() is still seen.
        wake_.wait_for(guard,
                       std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(50)));
    }
    return true;
}

JobSnapshot Job::snapshot() const {
    std::lock_guard guard(lock);
    return JobSnapshot{key, title, state, detail, downloaded, total, speed, paused};
}

std::string Job::current_phase() const {
    std::lock_guard guard(lock);
    return phase;
}

std::string Job::current_state() const {
    std::lock_guard guard(lock);
    return state;
}

std::string Job::current_detail() const {
    std::lock_guard guard(lock);
    return detail;
}

bool Job::finished() const {
    std::lock_guard guard(lock);
    return is_terminal(state);
}

void Job::begin() {
    checkpoint();
    std::lock_guard guard(lock);
    // Checked again under the lock: a cancel that saw the job still queued
    // has already ended it, and must not be undone by "preparing".
    if (cancel_event.load()) {
        throw Cancelled("Cancelled by you.");
    }
    set_phase(PHASE_PREPARING);
}

}  // namespace oxle
