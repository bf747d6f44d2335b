#pragma once
// The server's log: standard error, or a file appended to that the operator
// can rotate (reopen() after the old file was moved away, on SIGHUP).
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

namespace oxle::server {

class Log {
  public:
    explicit Log(std::filesystem::path file = {});
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void line(const std::string& text);
    // Opens the file again by name; keeps the old one when that fails.
    void reopen();

  private:
    std::mutex mutex_;
    std::filesystem::path file_;
    std::FILE* out_ = nullptr;
};

}  // namespace oxle::server
