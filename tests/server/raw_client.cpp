/*
 * Talks HTTP over a bare socket, so a test controls the source address and the exact bytes sent.
 * raw_post builds the request text and hands it to raw_request, which opens a client, sends, reads
 * until the server closes and splits the answer at the first blank line. The client owns one
 * descriptor from constructor to destructor. Each timed wait runs against a single steady-clock
 * deadline, so a slow trickle of data cannot stretch it.
 */
#include "raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace oxle::test {

RawClient::RawClient(int port, const std::string& from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    // Binding before connecting fixes the source address; the local port stays 0, so the kernel
    // picks a free one. The descriptor is closed by hand on failure because a destructor does not
    // run when its constructor throws.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot connect from " + from);
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error; without it SIGPIPE would end the test process.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string RawClient::read(std::size_t want, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::string out;
    char buffer[65536];
    while (out.size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        // Takes no more than is still wanted, so later bytes stay in the socket for the next call.
        ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, want - out.size()), 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

bool RawClient::closed_within(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        // Zero is an orderly close; a negative result, such as a reset, counts as closed too.
        if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
    }
}

std::string RawReply::header(const std::string& name) const {
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    // The line break in the key ties the name to the start of a line. Lowering keeps the length,
    // so positions found in h also fit head.
    std::string h = lower(head), key = "\r\n" + lower(name) + ":";
    auto at = h.find(key);
    if (at == std::string::npos) return {};
    auto start = at + key.size(), end = head.find("\r\n", start);
    // After the last header no line break follows: end is npos and substr stops at the end of
    // head.
    std::string value = head.substr(start, end - start);
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

RawReply raw_request(int port, const std::string& request, const std::string& from) {
    RawClient client(port, from);
    RawReply reply;
    // A server that refuses on the headers may answer and close before the
    // whole body is sent; its answer is still worth reading.
    client.send(request);
    std::string all = client.read(64u << 20, std::chrono::seconds(60));
    auto split = all.find("\r\n\r\n");
    if (all.rfind("HTTP/1.", 0) != 0 || split == std::string::npos) return reply;
    // In "HTTP/1.1 200 OK" the code is the three characters from index 9.
    reply.status = std::stoi(all.substr(9, 3));
    reply.head = all.substr(0, split);
    reply.body = all.substr(split + 4);
    return reply;
}

RawReply raw_post(int port, const std::string& path, const std::string& body, const std::string& from,
                  const std::string& token) {
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    return raw_request(port, request + "\r\n" + body, from);
}

}  // namespace oxle::test
