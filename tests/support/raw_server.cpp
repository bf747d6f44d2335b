/*
 * Accepts loopback connections on one thread and gives each its own thread, where serve() reads
 * the request head, records its target and hands the connection to the script. The stopping flag,
 * set under mutex_, ties it together: stop() shuts down the open sockets and wakes pauses, then
 * joins the acceptor before the connection threads.
 */
#include "support/raw_server.hpp"

#include <algorithm>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace oxle::test {

std::string RawConnection::target() const {
    const auto first = request_.find(' ');
    if (first == std::string::npos) return {};
    const auto second = request_.find(' ', first + 1);
    // For "GET /api/v2/me HTTP/1.1" the spaces are at 3 and 14, giving 10 characters from index 4.
    return request_.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        if (server_.stopping_.load()) return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool RawConnection::pause(std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> lock(server_.mutex_);
    // wait_for returns the flag's value, so a spurious wakeup doesn't cut the interval short.
    return !server_.stopped_.wait_for(lock, interval, [this] { return server_.stopping_.load(); });
}

bool RawConnection::trickle(std::string_view bytes, std::chrono::milliseconds interval) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!send(bytes.substr(i, 1))) return false;
        // No wait follows the last byte: 3 bytes take two intervals.
        if (i + 1 < bytes.size() && !pause(interval)) return false;
    }
    return true;
}

RawServer::RawServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) throw std::runtime_error("Could not open the raw test server's socket.");
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 from the zeroed address lets the system choose; getsockname reads the choice back.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener_);
        throw std::runtime_error("Could not bind the raw test server.");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
    stop();
}

std::vector<std::string> RawServer::targets() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return targets_;
}

void RawServer::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopping_.exchange(true)) return;
        // Shut down but not closed: serve() still uses the descriptor and closes it itself.
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    stopped_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        threads.swap(threads_);
    }
    // Joined without the mutex, which serve() takes before it ends; holding it here would
    // deadlock.
    for (auto& thread : threads) thread.join();
}

void RawServer::accept_loop() {
    while (!stopping_.load()) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) continue;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> guard(mutex_);
        // Checked again under the mutex: stop() may already have walked open_, and would miss a
        // socket added now.
        if (stopping_.load()) {
            ::close(fd);
            break;
        }
        ++accepted_;
        open_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void RawServer::serve(int fd) {
    RawConnection connection(*this, fd);
    // The head, up to its blank line (bounded); a body is left unread.
    char buffer[4096];
    while (connection.request_.find("\r\n\r\n") == std::string::npos && connection.request_.size() < 65536) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        connection.request_.append(buffer, static_cast<std::size_t>(n));
    }
    if (auto end = connection.request_.find("\r\n\r\n"); end != std::string::npos) {
        // Keeps the last header line's CRLF and drops the blank line and any body bytes read with
        // it.
        connection.request_.resize(end + 2);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            targets_.push_back(connection.target());
        }
        try {
            script_(connection);
        } catch (...) {
            // A script that throws just ends its connection.
        }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // Leaves the list before the close, under one lock, so stop() never shuts down a reused
    // descriptor number.
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

std::string reply_head(int status, const std::vector<std::string>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Reply\r\n";
    for (const auto& line : headers) out += line + "\r\n";
    return out + "\r\n";
}

}  // namespace oxle::test
