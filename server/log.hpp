#pragma once
// The server's log: standard error, or a file appended to that the operator
// can rotate (reopen() after the old file was moved away, on SIGHUP).
#include <filesystem>
#include <shared_mutex>
#include <string>

namespace oxle::server {

class Log {
  public:
    explicit Log(std::filesystem::path file = {});
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // One write of the line and its end, so lines from several threads never
    // mix and writers do not queue behind each other.
    void line(const std::string& text);
    // Opens the file again by name; keeps the old one when that fails.
    void reopen();

  private:
    std::shared_mutex mutex_;  // shared while writing, exclusive while reopening
    std::filesystem::path file_;
    int fd_ = 2;  // standard error unless a file is given
};

// Where messages from anywhere in the server go (errors behind a 500,
// warnings): the log set here, or standard error while none is.
void set_message_log(Log* log);
void log_message(const std::string& text);

}  // namespace oxle::server
