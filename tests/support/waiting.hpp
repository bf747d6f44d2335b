#pragma once
// Waiting on other threads and processes without timing anything: every wait
// has a deadline, but the deadline only ends hangs; reaching it is a failure.
// Also the text of the failure an action ends with.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

namespace oxle::test {

// Long enough never to matter on a loaded machine under the sanitizers.
inline constexpr auto HANG = std::chrono::seconds(120);

// A one-way gate: threads wait until it opens.
class Gate {
  public:
    void open();
    bool is_open();
    // Returns false when the hang deadline passed first.
    bool wait();

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Waits until `condition` holds, looking again every millisecond; false when
// the hang deadline passed first.
bool eventually(const std::function<bool()>& condition);

// What `action` failed with: the message of the `Failure` it threw, or
// `none` when it returned. Other exceptions pass through.
template <class Failure = std::exception>
std::string message_of(const std::function<void()>& action, const std::string& none = "(no failure)") {
    try {
        action();
    } catch (const Failure& failure) {
        return failure.what();
    }
    return none;
}

}  // namespace oxle::test
