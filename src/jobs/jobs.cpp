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

void Job::checkpoint() { throw std::logic_error("not implemented"); }
void Job::set_phase(const std::string&, const std::string&) { throw std::logic_error("not implemented"); }
void Job::progress(std::uint64_t, std::uint64_t, double) { throw std::logic_error("not implemented"); }
void Job::set_detail(const std::string&) { throw std::logic_error("not implemented"); }
void Job::toggle_pause() { throw std::logic_error("not implemented"); }
void Job::cancel() { throw std::logic_error("not implemented"); }
bool Job::wait_cancelled(std::chrono::nanoseconds) { throw std::logic_error("not implemented"); }
JobSnapshot Job::snapshot() const { throw std::logic_error("not implemented"); }
std::string Job::current_phase() const { throw std::logic_error("not implemented"); }
std::string Job::current_state() const { throw std::logic_error("not implemented"); }
std::string Job::current_detail() const { throw std::logic_error("not implemented"); }
bool Job::finished() const { throw std::logic_error("not implemented"); }
void Job::begin() { throw std::logic_error("not implemented"); }

}  // namespace oxle
