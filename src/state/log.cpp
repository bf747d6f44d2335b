/*
 * Sends each warning to one shared sink, or to standard error while none is set.
 */
#include "state/log.hpp"

#include <iostream>
#include <mutex>
#include <utility>

namespace oxle {
namespace {

std::mutex& sink_lock() {
    static std::mutex lock;
    return lock;
}

LogSink& current_sink() {
    static LogSink sink;
    return sink;
}

}  // namespace

void set_log_sink(LogSink sink) {
    std::lock_guard guard(sink_lock());
    current_sink() = std::move(sink);
}

void log_warning(std::string_view logger, std::string_view message) {
    // Held while the sink runs, so a sink must not log or replace itself: that would lock the same
    // mutex twice.
    std::lock_guard guard(sink_lock());
    if (current_sink()) {
        current_sink()("WARNING", logger, message);
    } else {
        std::cerr << "WARNING:" << logger << ':' << message << '\n';
    }
}

}  // namespace oxle
