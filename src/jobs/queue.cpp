#include "jobs/jobs.hpp"

namespace oxle {

JobQueue::JobQueue(Changed changed) : changed(std::move(changed)) {}
JobQueue::~JobQueue() = default;
std::shared_ptr<Job> JobQueue::add(const std::string&, const std::string&, Job::Action) {
    throw std::logic_error("not implemented");
}
bool JobQueue::busy() const { throw std::logic_error("not implemented"); }
std::vector<JobSnapshot> JobQueue::snapshots() const { throw std::logic_error("not implemented"); }
void JobQueue::cancel_all() { throw std::logic_error("not implemented"); }
std::vector<std::shared_ptr<Job>> JobQueue::list() const { throw std::logic_error("not implemented"); }
std::shared_ptr<Job> JobQueue::at(std::size_t) const { throw std::logic_error("not implemented"); }
void JobQueue::stop() { throw std::logic_error("not implemented"); }
void JobQueue::join() { throw std::logic_error("not implemented"); }
void JobQueue::work() {}
std::shared_ptr<Job> JobQueue::pick() { return nullptr; }

}  // namespace oxle
