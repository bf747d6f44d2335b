#pragma once
// A loopback server that answers with bytes a script writes itself, for the
// replies a well-behaved HTTP library never sends: bodies shorter or longer
// than their Content-Length, replies that trickle a byte at a time, endless
// interim "100 Continue" lines. Each connection runs its script on its own
// thread; stopping the server wakes every script's waits and closes every
// connection, so no script outlives it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace oxle::test {

class RawServer;

// One accepted connection, as its script sees it.
class RawConnection {
  public:
    // The request's line and headers, as sent (up to the blank line).
    const std::string& request() const { return request_; }
    // The request line's target ("/api/v2/me").
    std::string target() const;
    // Writes all of `bytes`; false once the client went or the server stops.
    bool send(std::string_view bytes);
    // Waits `interval` unless the server stops first; false when it stopped.
    bool pause(std::chrono::milliseconds interval);
    // Sends `bytes` one byte per `interval` until done, the client goes or
    // the server stops; true when every byte went.
    bool trickle(std::string_view bytes, std::chrono::milliseconds interval);

  private:
    friend class RawServer;
    RawConnection(RawServer& server, int fd) : server_(server), fd_(fd) {}
    RawServer& server_;
    int fd_;
    std::string request_;
};

class RawServer {
  public:
    using Script = std::function<void(RawConnection&)>;
    // Listens on 127.0.0.1 and a free port; `script` answers each request.
    explicit RawServer(Script script);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Connections accepted so far.
    std::size_t accepted() const { return accepted_.load(); }
    // Request targets seen, in order.
    std::vector<std::string> targets() const;
    // Ends every script and connection; also done by the destructor.
    void stop();

  private:
    friend class RawConnection;
    void accept_loop();
    void serve(int fd);

    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> accepted_{0};
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    std::vector<int> open_;
    std::vector<std::string> targets_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A complete reply head: status line, the given header lines and a blank line.
std::string reply_head(int status, const std::vector<std::string>& headers);

}  // namespace oxle::test
