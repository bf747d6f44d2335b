#pragma once
// The client's one log file: "client.log" in the data folder's "logs"
// folder, rotated by size with three older files kept (.1 newest, .3 oldest).
// Lines read "LEVEL:root:message" with no time stamp.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace oxle {

class RotatingLog {
  public:
    static constexpr std::uintmax_t MAX_BYTES = 1048576;
    static constexpr int BACKUPS = 3;

    // Creates `folder` when missing and opens (creating) "client.log" in it
    // for appending. Throws std::filesystem::filesystem_error or
    // std::runtime_error when the folder or the file cannot be made.
    explicit RotatingLog(const std::filesystem::path& folder, std::uintmax_t max_bytes = MAX_BYTES);

    // Appends "ERROR:root:{message}". Rotates first when the new line would
    // make the file reach the size limit. Failures to write are swallowed:
    // logging must never become a second failure.
    void error(const std::string& message);

    const std::filesystem::path file;

  private:
    void rotate();
    std::mutex mutex_;
    std::uintmax_t max_bytes_;
    std::ofstream out_;
};

}  // namespace oxle
