/*
 * Appends whole lines to one descriptor, standard error or a file. Writers share the lock, and
 * only reopen() takes it exclusively, so the descriptor is not closed under a running write.
 * log_message() goes through the registered log, which is held by plain pointer and must stay
 * alive while it is set.
 */
#include "log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace oxle::server {

namespace {

int open_log(const std::filesystem::path& file) {
    return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;  // nowhere left to tell
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

Log::Log(std::filesystem::path file) : file_(std::move(file)) {
    if (file_.empty()) return;
    fd_ = open_log(file_);
    if (fd_ < 0) throw std::runtime_error("Cannot open the log file " + file_.string() + ".");
}

Log::~Log() {
    // Descriptors 0 to 2 are left open, so standard error outlives the log.
    if (fd_ > 2) ::close(fd_);
}

void Log::line(const std::string& text) {
    std::string whole = text + '\n';
    std::shared_lock lock(mutex_);
    write_all(fd_, whole);
}

void Log::reopen() {
    std::unique_lock lock(mutex_);
    if (file_.empty()) return;
    // The new file is opened before the old one is closed, so there is a working descriptor
    // throughout.
    int fresh = open_log(file_);
    if (fresh < 0) {
        write_all(fd_, "warning: cannot reopen the log file; still writing to the old one\n");
        return;
    }
    ::close(fd_);
    fd_ = fresh;
}

namespace {
std::atomic<Log*> message_log{nullptr};
}  // namespace

void set_message_log(Log* log) {
    message_log = log;
}

void log_message(const std::string& text) {
    if (Log* log = message_log.load())
        log->line(text);
    else
        write_all(2, text + '\n');
}

}  // namespace oxle::server
