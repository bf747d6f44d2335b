#pragma once
// A plain TCP client for what an HTTP library will not do: connect from a
// chosen loopback address, send a request byte by byte or malformed, and read
// the raw answer with a deadline.
#include <chrono>
#include <string>

namespace oxle::test {

class RawClient {
  public:
    // Connects to 127.0.0.1:port from `from` (any address of 127.0.0.0/8).
    explicit RawClient(int port, const std::string& from = "127.0.0.1");
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // False when the server has closed the connection.
    bool send(const std::string& bytes);
    // Reads until `want` bytes in all came, the end of the stream or `wait` passed.
    std::string read(std::size_t want, std::chrono::milliseconds wait);
    // True when the server closed the connection within `wait` (anything sent is read and dropped).
    bool closed_within(std::chrono::milliseconds wait);

  private:
    int fd_ = -1;
};

struct RawReply {
    int status = 0;  // 0: no answer
    std::string head;
    std::string body;
    std::string header(const std::string& name) const;  // case-insensitive, or empty
};

// Sends one request (which should ask for "Connection: close") and reads the answer to its end.
RawReply raw_request(int port, const std::string& request, const std::string& from = "127.0.0.1");
// A JSON POST from `from` with an optional bearer token.
RawReply raw_post(int port, const std::string& path, const std::string& body, const std::string& from,
                  const std::string& token = {});

}  // namespace oxle::test
