#include "log.hpp"

#include <stdexcept>

namespace oxle::server {

Log::Log(std::filesystem::path file) : file_(std::move(file)) {
    if (file_.empty()) return;
    out_ = std::fopen(file_.c_str(), "ae");
    if (!out_) throw std::runtime_error("Cannot open the log file " + file_.string() + ".");
}

Log::~Log() {
    if (out_) std::fclose(out_);
}

void Log::line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::FILE* out = out_ ? out_ : stderr;
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

void Log::reopen() {
    std::lock_guard lock(mutex_);
    if (file_.empty()) return;
    std::FILE* fresh = std::fopen(file_.c_str(), "ae");
    if (!fresh) {
        std::fprintf(out_, "warning: cannot reopen the log file; still writing to the old one\n");
        std::fflush(out_);
        return;
    }
    std::fclose(out_);
    out_ = fresh;
}

}  // namespace oxle::server
