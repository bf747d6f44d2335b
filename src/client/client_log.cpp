/*
 * Appends error lines to a log file and shifts it into numbered backups as it nears a size limit.
 * One mutex covers the size check, the shift and the write, so lines from several threads never
 * interleave.
 */
#include "client/client_log.hpp"

#include <stdexcept>
#include <system_error>

namespace oxle {

namespace fs = std::filesystem;

RotatingLog::RotatingLog(const fs::path& folder, std::uintmax_t max_bytes)
    : file(folder / "client.log"), max_bytes_(max_bytes) {
    fs::create_directories(folder);
    out_.open(file, std::ios::binary | std::ios::app);
    if (!out_) throw std::runtime_error("Could not open the client log.");
}

// The caller must hold mutex_; locking it again here would deadlock.
void RotatingLog::rotate() {
    out_.close();
    std::error_code ignored;
    const auto numbered = [this](int n) { return fs::path(file.string() + "." + std::to_string(n)); };
    fs::remove(numbered(BACKUPS), ignored);
    // Works from the oldest down so no backup is overwritten: .2 becomes .3, then .1 becomes .2,
    // which frees .1 for the live file.
    for (int n = BACKUPS - 1; n >= 1; --n) {
        if (fs::exists(numbered(n), ignored)) fs::rename(numbered(n), numbered(n + 1), ignored);
    }
    fs::rename(file, numbered(1), ignored);
    out_.clear();
    out_.open(file, std::ios::binary | std::ios::app);
}

void RotatingLog::error(const std::string& message) {
    std::lock_guard guard(mutex_);
    const std::string line = "ERROR:root:" + message + "\n";
    std::error_code ec;
    const std::uintmax_t size = fs::exists(file, ec) ? fs::file_size(file, ec) : 0;
    // An empty file is never rotated, so a line longer than the limit still gets written.
    if (!ec && size > 0 && size + line.size() >= max_bytes_) rotate();
    if (!out_.is_open()) {
        out_.clear();
        out_.open(file, std::ios::binary | std::ios::app);
    }
    out_ << line;
    out_.flush();
    if (!out_) out_.clear();
}

}  // namespace oxle
