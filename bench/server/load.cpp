/*
 * Opens TCP connections from chosen loopback addresses and speaks HTTP/1.1 over them by hand, with
 * small helpers for percentiles and process memory. GET and POST build a request string and share
 * one exchange, which connects if needed, sends, reads up to the blank line and then takes the
 * counted body. The socket and the bytes read ahead carry over between requests, so one object
 * handles one request at a time and must not be shared between threads. A broken or closing
 * connection is dropped, and the next request opens another.
 */
#include "load.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace oxle::bench {

int connect_from(int port, const std::string& from, bool blocking) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    remote.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Binding first fixes the source address; the local port stays 0, so the kernel picks one.
    // EINPROGRESS is the normal result of a non-blocking connect, so that descriptor is returned
    // while still connecting.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

KeepAlive::KeepAlive(int port, std::string from) : port_(port), from_(std::move(from)), buffer_(1 << 20) {}

KeepAlive::~KeepAlive() {
    if (fd_ >= 0) ::close(fd_);
}

int KeepAlive::get(const std::string& target, const std::string& headers, std::uint64_t& bytes,
                   Clock::time_point until) {
    // The blank line that ends the head is added directly after `headers`, so a non-empty value
    // must end in its own line break.
    return exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n", bytes, nullptr,
                    until);
}

int KeepAlive::post(const std::string& target, const std::string& body, std::string& reply) {
    std::uint64_t bytes = 0;
    return exchange("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                    bytes, &reply, Clock::time_point::max());
}

int KeepAlive::exchange(const std::string& request, std::uint64_t& bytes, std::string* keep,
                        Clock::time_point until) {
    bytes = 0;
    // The second attempt is for a send that fails or a connection that ends with nothing received.
    // Once part of an answer has arrived, a break counts as a failure.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (fd_ < 0) {
            fd_ = connect_from(port_, from_);
            // Leftover bytes belong to the old connection and would be taken for the start of the
            // new answer.
            pending_.clear();
            if (fd_ < 0) return 0;
        }
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            ::close(fd_);
            fd_ = -1;
            continue;  // a kept connection the server closed: once more on a new one
        }
        // Head.
        std::size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
            if (n <= 0) break;
            pending_.append(buffer_.data(), static_cast<std::size_t>(n));
        }
        if (end == std::string::npos) {
            ::close(fd_);
            fd_ = -1;
            if (attempt == 0 && pending_.empty()) continue;
            return 0;
        }
        // "HTTP/1.1 " is nine characters, so the status code starts at offset 9.
        int status = std::atoi(pending_.c_str() + 9);
        std::string head = pending_.substr(0, end);
        // Header names may come in either case, so the search runs on a lowered copy. An answer
        // without a content-length is taken to have no body.
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::uint64_t length = 0;
        if (auto at = head.find("content-length:"); at != std::string::npos)
            length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
        bool closing = head.find("connection: close") != std::string::npos;
        pending_.erase(0, end + 4);
        // The head may arrive with body bytes behind it. With a length of 1000 and 300 bytes
        // already here, the loop below reads the other 700.
        std::uint64_t have = std::min<std::uint64_t>(pending_.size(), length);
        if (keep) keep->assign(pending_, 0, have);
        pending_.erase(0, have);
        bytes = have;
        while (bytes < length) {
            if (Clock::now() >= until) {
                ::close(fd_);
                // The rest of the body is still on its way, so the connection cannot be used
                // again. The caller gets the real status and the bytes counted so far.
                fd_ = -1;
                return status;
            }
            // Asks for no more than the body still lacks.
            ssize_t n =
                ::recv(fd_, buffer_.data(), std::min<std::uint64_t>(buffer_.size(), length - bytes), 0);
            if (n <= 0) {
                ::close(fd_);
                fd_ = -1;
                return 0;
            }
            if (keep) keep->append(buffer_.data(), static_cast<std::size_t>(n));
            bytes += static_cast<std::uint64_t>(n);
        }
        if (closing) {
            ::close(fd_);
            fd_ = -1;
        }
        return status;
    }
    return 0;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Rounds to the nearest rank: for 200 values and p = 0.99 it is 197.01 + 0.5, so index 197. p
    // = 1.0 gives the largest value.
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

std::pair<long, long> memory_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long rss = 0, peak = 0;
    // Goes through the file word by word, so the number follows its key directly. If the process
    // is gone, both figures stay 0.
    while (in >> key) {
        if (key == "VmRSS:") in >> rss;
        if (key == "VmHWM:") in >> peak;
    }
    return {rss, peak};
}

}  // namespace oxle::bench
