#pragma once
// Plain-socket HTTP clients for the server load benchmark: each request is
// written and read by hand so the client costs little next to the server.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace oxle::bench {

using Clock = std::chrono::steady_clock;

// A TCP connection to 127.0.0.1:port from `from`; -1 on failure.
int connect_from(int port, const std::string& from, bool blocking = true);

// A keep-alive connection that sends GET requests and reads whole answers.
class KeepAlive {
  public:
    KeepAlive(int port, std::string from = "127.0.0.1");
    ~KeepAlive();
    // The status of one GET (0: failed); `bytes` gets the body length read.
    // Stops reading at `until`, then the connection is dropped.
    int get(const std::string& target, const std::string& headers, std::uint64_t& bytes,
            Clock::time_point until = Clock::time_point::max());
    int post(const std::string& target, const std::string& body, std::string& reply);

  private:
    int exchange(const std::string& request, std::uint64_t& bytes, std::string* keep,
                 Clock::time_point until);
    int port_;
    std::string from_;
    int fd_ = -1;
    std::string pending_;
    std::vector<char> buffer_;
};

double percentile(std::vector<double> values, double p);
// Resident and peak resident memory of a process, in KiB.
std::pair<long, long> memory_kib(int pid);

}  // namespace oxle::bench
